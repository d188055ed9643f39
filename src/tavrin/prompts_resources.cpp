/*
 * Keeps the registry of prompts, resources and resource templates and answers the requests that
 * list, get, read or complete them. Registration checks its arguments, joins a definition and its
 * handler in one shared entry and passes the insertion to the subscription hub, which ties it to a
 * list-changed notification. Get and read requests find their entry under the server lock, release
 * it, and then call the handler, whose result is checked and, for resources, completed before it
 * is returned. List requests build their page entirely under that same lock.
 */
#include <tavrin/prompts_resources.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include <tavrin/base/ascii.h>
#include <tavrin/base/format.h>
#include <tavrin/base/log.h>
#include <tavrin/json/json.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/mrtr.h>
#include <tavrin/tavrindebug/tavrindebug.h>
#include <tavrin/uritemplate/uritemplate.h>
#include <tavrin/methods.h>

#include "notify.h"
#include "server_parts.h"

namespace tavrin {

// The code a switch brings back for an unknown resource.
constexpr int64_t kCodeCustomResourceNotFound = -32002;

// Chosen once, when this constant is initialised, so flipping the switch later changes nothing
// here.
const int64_t CodeResourceNotFound =
    tavrindebug::Enabled(tavrindebug::kCustomResNotFoundErrCode) ? kCodeCustomResourceNotFound : jsonrpc2::kCodeInvalidParams;

// Its data is written by the JSON writer, so that any URI, control
// characters and invalid UTF-8 included, gives valid JSON.
base::Error ResourceNotFoundError(std::string_view uri) {
  json::Writer w;
  w.BeginObject();
  w.Key("uri");
  w.String(uri);
  w.EndObject();
  return jsonrpc2::NewWireError(CodeResourceNotFound, "Resource not found", json::RawMessage{w.Take()});
}

namespace {

constexpr std::string_view kCacheScopePublic = "public";

// misuse stops the program: the embedding code registered something unusable.
[[noreturn]] void misuse(const std::string& message) { base::Abort(message); }

// hasScheme reports whether uri starts with a URI scheme and its ":".
bool hasScheme(std::string_view uri) {
  if (uri.empty() || !base::ascii::IsLetter(uri[0])) return false;
  for (size_t i = 1; i < uri.size(); ++i) {
    char c = uri[i];
    if (c == ':') return true;
    if (!base::ascii::IsAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // The text ended without a colon, as in "readme".
  return false;
}

// listFeatures is the one algorithm of the three list handlers: the page of
// the registry that the params' cursor asks for, cacheable by anyone.
template <class T, class P, class R, class SetPage>
base::Result<std::shared_ptr<R>> listFeatures(detail::serverParts& server, featureSet<T>& set, P* params,
                                              SetPage&& set_page) {
  // Held until the page is complete, so a concurrent registration cannot change the set halfway
  // through; set_page therefore has to be quick and must not take the lock again.
  std::lock_guard lock(server.mu);
  // Without params there is no cursor: the first page.
  auto result = paginateList(set, server.options().PageSize, params, std::make_shared<R>(),
                             std::forward<SetPage>(set_page));
  // On failure there is no result object to mark as cacheable, so the error goes back first.
  if (!result) return result;
  (*result)->CacheScope = std::string(kCacheScopePublic);
  return result;
}

// definitions lists the registered definitions as they are: a listing only
// writes them.
template <class D, class E, class Get>
std::vector<std::shared_ptr<D>> definitions(const std::vector<std::shared_ptr<E>>& page, Get get) {
  // The cast drops const because the result types hold pointers to mutable definitions. The
  // objects are still the registered ones, shared with the registry, so writing through this list
  // would change what later requests see.
  std::vector<std::shared_ptr<D>> out;
  out.reserve(page.size());
  for (const auto& entry : page) out.push_back(std::const_pointer_cast<D>(get(*entry)));
  return out;
}

}  // namespace

namespace detail {

// Each set gets the function that derives an entry's key, and lookups by name or URI rely on that
// key. Templates are keyed by their text, so two differently written templates may both match one
// URI.
featureRegistry::featureRegistry(serverParts& server)
    : server_(server),
      prompts_([](const serverPrompt& p) { return p.prompt->Name; }),
      tools_([](const serverTool& t) { return t.tool->Name; }),
      resources_([](const serverResource& r) { return r.resource->URI; }),
      resourceTemplates_([](const serverResourceTemplate& t) { return t.resourceTemplate->URITemplate; }) {}

// Starts from the configured capabilities, or from logging alone, and adds what the registry
// implies without replacing an entry that was set explicitly. With nothing configured and one
// prompt registered, the outcome is logging plus prompts with ListChanged.
std::shared_ptr<ServerCapabilities> featureRegistry::capabilities() const {
  const ServerOptions& opts = server_.options();
  std::lock_guard lock(server_.mu);
  std::shared_ptr<ServerCapabilities> caps;
  if (opts.Capabilities) {
    // A copy, so that the additions below do not leak into the server's options.
    caps = opts.Capabilities->clone();
  } else {
    caps = std::make_shared<ServerCapabilities>();
    caps->Logging = LoggingCapabilities{};
  }
  if ((opts.HasTools || tools_.len() > 0) && !caps->Tools) caps->Tools = ToolCapabilities{.ListChanged = true};
  if ((opts.HasPrompts || prompts_.len() > 0) && !caps->Prompts) {
    caps->Prompts = PromptCapabilities{.ListChanged = true};
  }
  if (opts.HasResources || resources_.len() > 0 || resourceTemplates_.len() > 0) {
    if (!caps->Resources) caps->Resources = ResourceCapabilities{.ListChanged = true};
    // Applies to explicitly configured resource capabilities as well, but is skipped while no
    // resource or template is registered and HasResources is off.
    if (opts.SubscribeHandler) caps->Resources->Subscribe = true;
  }
  if (opts.CompletionHandler && !caps->Completions) caps->Completions = CompletionCapabilities{};
  return caps;
}

// ---- registration ----

void featureRegistry::addPrompt(std::shared_ptr<const Prompt> p, AnyPromptHandler h) {
  // The definition is tested first because the message for a missing handler reads its name.
  if (!p) misuse("AddPrompt: nil prompt");
  if (!h) misuse(base::Sprintf("AddPrompt %q: nil handler", p->Name));
  auto entry = std::make_shared<serverPrompt>(serverPrompt{std::move(p), std::move(h)});
  server_.subscriptions.changeAndNotify(methods::kNotificationsPromptsListChanged, [&] { return prompts_.add({entry}); });
}

void featureRegistry::addResource(std::shared_ptr<const Resource> r, AnyResourceHandler h) {
  if (!r) misuse("AddResource: nil resource");
  if (!h) misuse(base::Sprintf("AddResource %q: nil handler", r->URI));
  // Checked at registration, so a relative URI such as "docs/a" stops the program at startup
  // rather than failing on some later read.
  if (!hasScheme(r->URI)) misuse(base::Sprintf("AddResource: resource URI %q is not absolute", r->URI));
  auto entry = std::make_shared<serverResource>(serverResource{std::move(r), std::move(h)});
  server_.subscriptions.changeAndNotify(methods::kNotificationsResourcesListChanged, [&] { return resources_.add({entry}); });
}

void featureRegistry::addResourceTemplate(std::shared_ptr<const ResourceTemplate> t, AnyResourceHandler h) {
  if (!t) misuse("AddResourceTemplate: nil resource template");
  if (!h) misuse(base::Sprintf("AddResourceTemplate %q: nil handler", t->URITemplate));
  // The parsed form is dropped; parsing here only proves the text valid, and matching later starts
  // from the text again.
  if (auto parsed = uritemplate::Template::Parse(t->URITemplate); !parsed) {
    misuse(base::Sprintf("AddResourceTemplate: invalid URI template %q: %v", t->URITemplate, parsed.error()));
  }
  auto entry = std::make_shared<serverResourceTemplate>(serverResourceTemplate{std::move(t), std::move(h)});
  // Templates share the notification of plain resources.
  server_.subscriptions.changeAndNotify(methods::kNotificationsResourcesListChanged,
                                        [&] { return resourceTemplates_.add({entry}); });
}

bool serverResourceTemplate::Matches(std::string_view uri) const {
  return resourceTemplate && uritemplate::Matches(resourceTemplate->URITemplate, uri);
}

// ---- lists ----

base::Result<std::shared_ptr<ListPromptsResult>> featureRegistry::listPrompts(const base::Context&,
                                                                     const ServerRequest<ListPromptsParams>& req) {
  return listFeatures<serverPrompt, ListPromptsParams, ListPromptsResult>(
      server_, prompts_, req.Params.get(), [](ListPromptsResult& r, std::vector<std::shared_ptr<serverPrompt>> page) {
        r.Prompts = definitions<Prompt>(page, [](const serverPrompt& e) { return e.prompt; });
      });
}

base::Result<std::shared_ptr<ListResourcesResult>> featureRegistry::listResources(
    const base::Context&, const ServerRequest<ListResourcesParams>& req) {
  return listFeatures<serverResource, ListResourcesParams, ListResourcesResult>(
      server_, resources_, req.Params.get(),
      [](ListResourcesResult& r, std::vector<std::shared_ptr<serverResource>> page) {
        r.Resources = definitions<Resource>(page, [](const serverResource& e) { return e.resource; });
      });
}

base::Result<std::shared_ptr<ListResourceTemplatesResult>> featureRegistry::listResourceTemplates(
    const base::Context&, const ServerRequest<ListResourceTemplatesParams>& req) {
  return listFeatures<serverResourceTemplate, ListResourceTemplatesParams, ListResourceTemplatesResult>(
      server_, resourceTemplates_, req.Params.get(),
      [](ListResourceTemplatesResult& r, std::vector<std::shared_ptr<serverResourceTemplate>> page) {
        r.ResourceTemplates =
            definitions<ResourceTemplate>(page, [](const serverResourceTemplate& e) { return e.resourceTemplate; });
      });
}

// ---- prompts ----

base::Task<base::Result<std::shared_ptr<GetPromptResult>>> featureRegistry::getPrompt(
    const base::Context& ctx, const ServerRequest<GetPromptParams>& req) {
  // Without params the name is empty and normally ends in the unknown prompt error below.
  const std::string name = req.Params ? req.Params->Name : std::string();
  std::shared_ptr<serverPrompt> prompt;
  {
    // The scope ends the lock before the co_await: a handler may suspend or run long, and the
    // mutex must not stay held meanwhile. The shared pointer keeps the entry alive even if it
    // leaves the registry during the call.
    std::lock_guard lock(server_.mu);
    prompt = prompts_.get(name);
  }
  if (!prompt) {
    co_return base::Unexpected(
        jsonrpc2::NewWireError(jsonrpc2::kCodeInvalidParams, base::Sprintf("unknown prompt %q", name)));
  }
  auto res = co_await prompt->handler.Call(ctx, req);
  if (!res) co_return res;
  // A reply needs a result; a handler that gives neither one nor an error
  // is at fault.
  if (!*res) co_return base::Unexpected(base::Errorf("getting prompt %q: prompt handler returned nil result", name));
  // An error here replaces the handler's result.
  if (base::Error err = handleMultiRoundTripResult(req.Session, server_.logger(), **res)) {
    co_return base::Unexpected(err);
  }
  co_return res;
}

// ---- resources ----

std::optional<resourceLookup> featureRegistry::lookupResourceHandler(std::string_view uri) {
  std::lock_guard lock(server_.mu);
  if (auto r = resources_.get(uri)) return resourceLookup{r->handler, r->resource->MIMEType};
  std::optional<resourceLookup> found;
  // Returning true moves on to the next template and false ends the walk, so the first match in
  // the set's order is used.
  resourceTemplates_.all([&](const std::shared_ptr<serverResourceTemplate>& t) {
    if (!t->Matches(uri)) return true;
    found = resourceLookup{t->handler, t->resourceTemplate->MIMEType};
    return false;
  });
  return found;
}

base::Task<base::Result<std::shared_ptr<ReadResourceResult>>> featureRegistry::readResource(
    const base::Context& ctx, const ServerRequest<ReadResourceParams>& req) {
  const std::string uri = req.Params ? req.Params->URI : std::string();
  std::optional<resourceLookup> found = lookupResourceHandler(uri);
  if (!found) co_return base::Unexpected(ResourceNotFoundError(uri));
  auto res = co_await found->handler.Call(ctx, req);
  if (!res) co_return res;
  // This points to the handler's own object, so the fields filled in below are written there and
  // not to a copy.
  std::shared_ptr<ReadResourceResult> result = *res;
  if (!result) {
    co_return base::Unexpected(base::Errorf("reading resource %s: read handler returned nil information", uri));
  }
  if (base::Error err = handleMultiRoundTripResult(req.Session, server_.logger(), *result)) {
    co_return base::Unexpected(err);
  }
  // Overwrites any scope the handler chose, and comes before the early return so that requests for
  // input carry it too.
  result->CacheScope = std::string(kCacheScopePublic);
  // A result that asks for input carries no contents yet. Classic sessions
  // get no result kind, so the input requests themselves say so: the
  // fallback for those clients needs this result to come back as it is.
  if (result->ResultType() == kResultTypeInputRequired || result->InputRequests) co_return result;
  // Absent contents are an error, while a list that is present but empty is a valid reply.
  if (!result->Contents) {
    co_return base::Unexpected(base::Errorf("reading resource %s: read handler returned nil information", uri));
  }
  for (const std::shared_ptr<ResourceContents>& c : *result->Contents) {
    if (!c) continue;
    if (c->URI.empty()) c->URI = uri;
    if (c->MIMEType.empty()) c->MIMEType = found->mimeType;
  }
  co_return result;
}

// ---- completion ----

base::Result<std::shared_ptr<CompleteResult>> featureRegistry::complete(const base::Context& ctx,
                                                               const ServerRequest<CompleteParams>& req) {
  // Read at every call: the switches are fixed before the first request.
  if (!tavrindebug::Enabled(tavrindebug::kDisableCompleteParamsValidation)) {
    // These checks precede the search for a handler, so a malformed request gets invalid params
    // even from a server without completion.
    if (!req.Params || !req.Params->Ref) {
      return base::Unexpected(base::Errorf("%w: missing required 'ref' field", jsonrpc2::ErrInvalidParams));
    }
    if (req.Params->Argument.Name.empty()) {
      return base::Unexpected(base::Errorf("%w: missing required 'argument.name' field", jsonrpc2::ErrInvalidParams));
    }
  }
  // With validation switched off, the handler may receive a request whose Params is null.
  if (const auto& h = server_.options().CompletionHandler) return h(ctx, req);
  return base::Unexpected(jsonrpc2::ErrMethodNotFound);
}

}  // namespace detail
}  // namespace tavrin
