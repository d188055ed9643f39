// Placeholder definitions of the server's feature handlers. Each is replaced
// by the real definition in the file of its feature (tools, prompts and
// resources, subscriptions, server-initiated requests, multi-round-trip);
// delete a stub here when its real definition lands.
#include "tavrin/server.h"

namespace tavrin {
namespace {

base::Error notYet(std::string_view what) { return base::Errorf("%s: not implemented yet", what); }

}  // namespace

// ---- prompts, resources, completion ----

void Server::AddPrompt(std::shared_ptr<const Prompt>, PromptHandler) {}
void Server::AddResource(std::shared_ptr<const Resource>, ResourceHandler) {}
void Server::AddResourceTemplate(std::shared_ptr<const ResourceTemplate>, ResourceHandler) {}
bool serverResourceTemplate::Matches(std::string_view) const { return false; }

base::Result<std::shared_ptr<ListPromptsResult>> Server::listPrompts(const base::Context&,
                                                                     const ServerRequest<ListPromptsParams>&) {
  return base::Unexpected(notYet("prompts/list"));
}
base::Result<std::shared_ptr<GetPromptResult>> Server::getPrompt(const base::Context&,
                                                                 const ServerRequest<GetPromptParams>&) {
  return base::Unexpected(notYet("prompts/get"));
}
base::Result<std::shared_ptr<ListResourcesResult>> Server::listResources(const base::Context&,
                                                                         const ServerRequest<ListResourcesParams>&) {
  return base::Unexpected(notYet("resources/list"));
}
base::Result<std::shared_ptr<ListResourceTemplatesResult>> Server::listResourceTemplates(
    const base::Context&, const ServerRequest<ListResourceTemplatesParams>&) {
  return base::Unexpected(notYet("resources/templates/list"));
}
base::Result<std::shared_ptr<ReadResourceResult>> Server::readResource(const base::Context&,
                                                                       const ServerRequest<ReadResourceParams>&) {
  return base::Unexpected(notYet("resources/read"));
}
base::Result<std::shared_ptr<CompleteResult>> Server::complete(const base::Context&,
                                                               const ServerRequest<CompleteParams>&) {
  return base::Unexpected(notYet("completion/complete"));
}

}  // namespace tavrin
