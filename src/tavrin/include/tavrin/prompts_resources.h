// Prompts, resources, resource templates and completion on the server.
//
// The registries are feature sets of Server (server.h), filled by
// AddPrompt, AddResource and AddResourceTemplate, which announce the change
// through changeAndNotify ("notifications/prompts/list_changed", or
// "notifications/resources/list_changed" for resources and templates). The
// handlers of "prompts/list", "prompts/get", "resources/list",
// "resources/templates/list", "resources/read" and "completion/complete" are
// Server members defined in prompts_resources.cpp.
//
// Locks: the list handlers hold the server lock for their whole run, so a
// page is cut from one state of its registry. getPrompt and readResource
// hold it only for the lookup and call the user's handler without it, so a
// handler may itself use the server (register, list) without deadlock.
//
// Registration aborts on an unusable definition (the embedding code's
// mistake): a null definition or handler, a resource URI without a scheme,
// a URI template that does not parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tavrin/server.h>

namespace tavrin {

// CodeResourceNotFound is the code of the "Resource not found" error of
// "resources/read": -32602 (invalid params), or -32002 when the switch
// "customresnotfounderrcode" is on. Fixed at start-up.
extern const int64_t CodeResourceNotFound;

// resourceLookup is what lookupResourceHandler finds for a URI: the read
// handler, and the MIME type that read contents without one get.
struct resourceLookup {
  ResourceHandler handler;
  std::string mimeType;
};

// lookupResourceHandler finds the handler for uri: the resource registered
// under exactly that URI, else the first template (in ascending order of
// the template texts) that matches the whole URI; nothing when neither
// exists. Takes the server lock.
std::optional<resourceLookup> lookupResourceHandler(Server& server, std::string_view uri);

}  // namespace tavrin
