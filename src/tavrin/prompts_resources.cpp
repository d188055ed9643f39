#include <tavrin/prompts_resources.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <tavrin/base/format.h>
#include <tavrin/json/json.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/mrtr.h>
#include <tavrin/notify.h>
#include <tavrin/tavrindebug/tavrindebug.h>
#include <tavrin/uritemplate/uritemplate.h>

namespace tavrin {

const int64_t CodeResourceNotFound =
    tavrindebug::Enabled(tavrindebug::kCustomResNotFoundErrCode) ? -32002 : -32602;

namespace {

constexpr int64_t kCodeInvalidParams = -32602;
constexpr std::string_view kCacheScopePublic = "public";

// misuse stops the program: the embedding code registered something unusable.
[[noreturn]] void misuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// hasScheme reports whether uri starts with a URI scheme and its ":".
bool hasScheme(std::string_view uri) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (uri.empty() || !alpha(uri[0])) return false;
  for (size_t i = 1; i < uri.size(); ++i) {
    char c = uri[i];
    if (c == ':') return true;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// resourceNotFound is the error of a read that finds nothing. Its data is
// {"uri": uri} written by the JSON writer, so that any URI, control
// characters and invalid UTF-8 included, gives valid JSON.
base::Error resourceNotFound(std::string_view uri) {
  json::Writer w;
  w.BeginObject();
  w.Key("uri");
  w.String(uri);
  w.EndObject();
  return jsonrpc2::NewWireError(CodeResourceNotFound, "Resource not found", json::RawMessage{w.Take()});
}

// listFeatures is the one algorithm of the three list handlers: the page of
// the registry that the params' cursor asks for, cacheable by anyone.
template <class T, class P, class R, class SetPage>
base::Result<std::shared_ptr<R>> listFeatures(Server& server, featureSet<T>& set, P* params, SetPage&& setPage) {
  std::lock_guard lock(server.mu);
  // Without params there is no cursor: the first page.
  auto result = paginateList(set, server.options().PageSize, params, std::make_shared<R>(),
                             std::forward<SetPage>(setPage));
  if (!result) return result;
  (*result)->CacheScope = std::string(kCacheScopePublic);
  return result;
}

// definitions lists the registered definitions as they are: a listing only
// writes them.
template <class D, class E, class Get>
std::vector<std::shared_ptr<D>> definitions(const std::vector<std::shared_ptr<E>>& page, Get get) {
  std::vector<std::shared_ptr<D>> out;
  out.reserve(page.size());
  for (const auto& entry : page) out.push_back(std::const_pointer_cast<D>(get(*entry)));
  return out;
}

}  // namespace

// ---- registration ----

void Server::AddPrompt(std::shared_ptr<const Prompt> p, PromptHandler h) {
  if (!p) misuse("AddPrompt: nil prompt");
  if (!h) misuse(base::Sprintf("AddPrompt %q: nil handler", p->Name));
  auto entry = std::make_shared<serverPrompt>(serverPrompt{std::move(p), std::move(h)});
  changeAndNotify(kMethodPromptListChanged, [&] { return prompts.add({entry}); });
}

void Server::AddResource(std::shared_ptr<const Resource> r, ResourceHandler h) {
  if (!r) misuse("AddResource: nil resource");
  if (!h) misuse(base::Sprintf("AddResource %q: nil handler", r->URI));
  if (!hasScheme(r->URI)) misuse(base::Sprintf("AddResource: resource URI %q is not absolute", r->URI));
  auto entry = std::make_shared<serverResource>(serverResource{std::move(r), std::move(h)});
  changeAndNotify(kMethodResourceListChanged, [&] { return resources.add({entry}); });
}

void Server::AddResourceTemplate(std::shared_ptr<const ResourceTemplate> t, ResourceHandler h) {
  if (!t) misuse("AddResourceTemplate: nil resource template");
  if (!h) misuse(base::Sprintf("AddResourceTemplate %q: nil handler", t->URITemplate));
  if (auto parsed = uritemplate::Template::Parse(t->URITemplate); !parsed) {
    misuse(base::Sprintf("AddResourceTemplate: invalid URI template %q: %v", t->URITemplate, parsed.error()));
  }
  auto entry = std::make_shared<serverResourceTemplate>(serverResourceTemplate{std::move(t), std::move(h)});
  changeAndNotify(kMethodResourceListChanged, [&] { return resourceTemplates.add({entry}); });
}

bool serverResourceTemplate::Matches(std::string_view uri) const {
  return resourceTemplate && uritemplate::Matches(resourceTemplate->URITemplate, uri);
}

// ---- lists ----

base::Result<std::shared_ptr<ListPromptsResult>> Server::listPrompts(const base::Context&,
                                                                     const ServerRequest<ListPromptsParams>& req) {
  return listFeatures<serverPrompt, ListPromptsParams, ListPromptsResult>(
      *this, prompts, req.Params.get(), [](ListPromptsResult& r, std::vector<std::shared_ptr<serverPrompt>> page) {
        r.Prompts = definitions<Prompt>(page, [](const serverPrompt& e) { return e.prompt; });
      });
}

base::Result<std::shared_ptr<ListResourcesResult>> Server::listResources(
    const base::Context&, const ServerRequest<ListResourcesParams>& req) {
  return listFeatures<serverResource, ListResourcesParams, ListResourcesResult>(
      *this, resources, req.Params.get(),
      [](ListResourcesResult& r, std::vector<std::shared_ptr<serverResource>> page) {
        r.Resources = definitions<Resource>(page, [](const serverResource& e) { return e.resource; });
      });
}

base::Result<std::shared_ptr<ListResourceTemplatesResult>> Server::listResourceTemplates(
    const base::Context&, const ServerRequest<ListResourceTemplatesParams>& req) {
  return listFeatures<serverResourceTemplate, ListResourceTemplatesParams, ListResourceTemplatesResult>(
      *this, resourceTemplates, req.Params.get(),
      [](ListResourceTemplatesResult& r, std::vector<std::shared_ptr<serverResourceTemplate>> page) {
        r.ResourceTemplates =
            definitions<ResourceTemplate>(page, [](const serverResourceTemplate& e) { return e.resourceTemplate; });
      });
}

// ---- prompts ----

base::Result<std::shared_ptr<GetPromptResult>> Server::getPrompt(const base::Context& ctx,
                                                                 const ServerRequest<GetPromptParams>& req) {
  const std::string name = req.Params ? req.Params->Name : std::string();
  std::shared_ptr<serverPrompt> prompt;
  {
    std::lock_guard lock(mu);
    prompt = prompts.get(name);
  }
  if (!prompt) return base::Unexpected(jsonrpc2::NewWireError(kCodeInvalidParams, base::Sprintf("unknown prompt %q", name)));
  auto res = prompt->handler(ctx, req);
  if (!res) return res;
  // A reply needs a result; a handler that gives neither one nor an error
  // is at fault.
  if (!*res) return base::Unexpected(base::Errorf("getting prompt %q: prompt handler returned nil result", name));
  if (base::Error err = handleMultiRoundTripResult(req.Session, opts.Logger, **res)) return base::Unexpected(err);
  return res;
}

// ---- resources ----

std::optional<resourceLookup> lookupResourceHandler(Server& server, std::string_view uri) {
  std::lock_guard lock(server.mu);
  if (auto r = server.resources.get(uri)) return resourceLookup{r->handler, r->resource->MIMEType};
  std::optional<resourceLookup> found;
  server.resourceTemplates.all([&](const std::shared_ptr<serverResourceTemplate>& t) {
    if (!t->Matches(uri)) return true;
    found = resourceLookup{t->handler, t->resourceTemplate->MIMEType};
    return false;
  });
  return found;
}

base::Result<std::shared_ptr<ReadResourceResult>> Server::readResource(const base::Context& ctx,
                                                                       const ServerRequest<ReadResourceParams>& req) {
  const std::string uri = req.Params ? req.Params->URI : std::string();
  std::optional<resourceLookup> found = lookupResourceHandler(*this, uri);
  if (!found) return base::Unexpected(resourceNotFound(uri));
  auto res = found->handler(ctx, req);
  if (!res) return res;
  std::shared_ptr<ReadResourceResult> result = *res;
  if (!result) {
    return base::Unexpected(base::Errorf("reading resource %s: read handler returned nil information", uri));
  }
  if (base::Error err = handleMultiRoundTripResult(req.Session, opts.Logger, *result)) return base::Unexpected(err);
  result->CacheScope = std::string(kCacheScopePublic);
  // A result that asks for input carries no contents yet. Classic sessions
  // get no result kind, so the input requests themselves say so: the
  // fallback for those clients needs this result to come back as it is.
  if (result->ResultType() == resultTypeInputRequired || result->InputRequests) return result;
  if (!result->Contents) {
    return base::Unexpected(base::Errorf("reading resource %s: read handler returned nil information", uri));
  }
  for (const std::shared_ptr<ResourceContents>& c : *result->Contents) {
    if (!c) continue;
    if (c->URI.empty()) c->URI = uri;
    if (c->MIMEType.empty()) c->MIMEType = found->mimeType;
  }
  return result;
}

// ---- completion ----

base::Result<std::shared_ptr<CompleteResult>> Server::complete(const base::Context& ctx,
                                                               const ServerRequest<CompleteParams>& req) {
  // Read at every call: the switches are fixed before the first request.
  if (!tavrindebug::Enabled(tavrindebug::kDisableCompleteParamsValidation)) {
    if (!req.Params || !req.Params->Ref) {
      return base::Unexpected(base::Errorf("%w: missing required 'ref' field", jsonrpc2::ErrInvalidParams));
    }
    if (req.Params->Argument.Name.empty()) {
      return base::Unexpected(base::Errorf("%w: missing required 'argument.name' field", jsonrpc2::ErrInvalidParams));
    }
  }
  if (opts.CompletionHandler) return opts.CompletionHandler(ctx, req);
  return base::Unexpected(jsonrpc2::ErrMethodNotFound);
}

}  // namespace tavrin
