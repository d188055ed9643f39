// Prompts, resources, resource templates and completion on the server.
//
// An application registers them with Server::AddPrompt, AddResource and
// AddResourceTemplate; the server answers "prompts/list", "prompts/get",
// "resources/list", "resources/templates/list" and "resources/read" from
// them, and "completion/complete" through the options' CompletionHandler.
// A read handler that finds nothing (a template's handler asked for a name
// it does not know) answers with the error the server gives for an unknown
// URI: ResourceNotFoundError(uri).
#pragma once

#include <cstdint>
#include <string_view>

#include <tavrin/common.h>

namespace tavrin {

// CodeResourceNotFound is the code of the "Resource not found" error of
// "resources/read": -32602 (invalid params), or -32002 when the switch
// "customresnotfounderrcode" is on. Fixed at start-up.
extern const int64_t CodeResourceNotFound;

// ResourceNotFoundError is the JSON-RPC error of a read that finds nothing:
// code CodeResourceNotFound, message "Resource not found", data {"uri": uri}.
Error ResourceNotFoundError(std::string_view uri);

}  // namespace tavrin
