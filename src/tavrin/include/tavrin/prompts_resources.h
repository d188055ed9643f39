// Prompts, resources, resource templates and completion on the server.
//
// An application registers them with Server::AddPrompt, AddResource and
// AddResourceTemplate; the server answers "prompts/list", "prompts/get",
// "resources/list", "resources/templates/list" and "resources/read" from
// them, and "completion/complete" through the options' CompletionHandler.
// A read handler that finds nothing may answer with the same error the
// server gives for an unknown URI, whose code is CodeResourceNotFound.
#pragma once

#include <cstdint>

#include <tavrin/common.h>

namespace tavrin {

// CodeResourceNotFound is the code of the "Resource not found" error of
// "resources/read": -32602 (invalid params), or -32002 when the switch
// "customresnotfounderrcode" is on. Fixed at start-up.
extern const int64_t CodeResourceNotFound;

}  // namespace tavrin
