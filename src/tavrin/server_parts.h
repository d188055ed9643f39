// The parts a Server is made of, each the owner of its own state:
//
// - sessionList: the connected sessions; the binder of every connection,
//   and the session-level methods that need the server ("server/discover",
//   "notifications/roots/list_changed");
// - featureRegistry: the four feature sets (tools, prompts, resources,
//   resource templates), their registration, the advertised capabilities
//   and the feature methods ("tools/*", "prompts/*", "resources/list",
//   "resources/templates/list", "resources/read", "completion/complete");
// - subscriptionHub: the change-subscription maps, the resource
//   subscriptions and the debounce timers of list-changed notifications,
//   with "resources/subscribe", "resources/unsubscribe" and
//   "subscriptions/listen";
// - dispatchChains: the server's method table and the heads of its sending
//   and receiving chains.
//
// Locks: all the parts' state is guarded by the one server lock mu of
// serverParts, so that what crosses parts stays one step: a registration
// changes a feature set and arms its timer together, a disconnect drops a
// session from the list and from every subscription map together, and a
// subscription is recorded only for a session still listed. A method whose
// name ends in "Locked" expects mu to be held; every other method takes it
// itself when it needs it. A session lock may be taken while mu is held,
// never the reverse. No handler of the application's runs under mu.
//
// Private to the engine: the engine's code and tests reach a server's parts
// through partsOf.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include <tavrin/base/log.h>
#include <tavrin/base/timer.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/binding.h>
#include <tavrin/dispatch.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/server.h>
#include <tavrin/session.h>

#include "feature_set.h"

namespace tavrin::detail {

class serverParts;

// The registry entries besides serverTool. A registered definition must not
// be changed.
struct serverPrompt {
  std::shared_ptr<const Prompt> prompt;
  AnyPromptHandler handler;
};
struct serverResource {
  std::shared_ptr<const Resource> resource;
  AnyResourceHandler handler;
};
struct serverResourceTemplate {
  std::shared_ptr<const ResourceTemplate> resourceTemplate;
  AnyResourceHandler handler;
  // Matches reports whether the template matches the whole uri.
  bool Matches(std::string_view uri) const;
};

// resourceLookup is what lookupResourceHandler finds for a URI: the read
// handler, and the MIME type that read contents without one get.
struct resourceLookup {
  AnyResourceHandler handler;
  std::string mimeType;
};

// sessionIDs maps a session to the JSON-RPC id of the request through which
// it subscribed.
using sessionIDs = std::map<std::shared_ptr<ServerSession>, jsonrpc2::ID>;

// changeKind names the three kinds of list-changed notification.
enum class changeKind { kTools, kPrompts, kResources };

// changeNotification is one row of the table of list-changed notifications.
struct changeNotification {
  std::string_view method;
  changeKind kind;
  // A fresh, empty params record (one per recipient that gets metadata of
  // its own, so no recipient sees another's).
  std::shared_ptr<Params> (*newParams)();
  // The request that carries params to a session's sending chain.
  std::shared_ptr<Request> (*newRequest)(std::shared_ptr<ServerSession> session, std::shared_ptr<Params> params);
  // Whether base capabilities let this kind of change be announced: true
  // unless caps has an entry for the kind whose ListChanged is false.
  bool (*announced)(const ServerCapabilities& caps);
};

// changeNotificationParams finds the row of a list-changed notification,
// or null for any other method.
const changeNotification* changeNotificationParams(std::string_view method);

class sessionList final : public binder {
 public:
  explicit sessionList(serverParts& server) : server_(server) {}

  // binder: bind makes and lists the session of a new connection;
  // disconnect forgets it, with its subscriptions, and stops keep-alive.
  std::shared_ptr<ServerSession> bind(std::shared_ptr<tavrin::TransportConnection> transport_conn,
                                      std::shared_ptr<jsonrpc2::Connection> conn, const ServerSessionState* state,
                                      std::function<void()> on_close) override;
  void disconnect(const std::shared_ptr<ServerSession>& ss) override;
  bool plainChain() const override;

  // The sessions connected now, in connection order.
  std::vector<std::shared_ptr<ServerSession>> snapshot() const;
  const std::vector<std::shared_ptr<ServerSession>>& listLocked() const { return sessions_; }
  bool containsLocked(const std::shared_ptr<ServerSession>& ss) const;

  // The handlers of "server/discover" and "notifications/roots/list_changed".
  base::Result<std::shared_ptr<DiscoverResult>> discover(const base::Context& ctx,
                                                         const ServerRequest<DiscoverParams>& req);
  base::Error callRootsListChangedHandler(const base::Context& ctx,
                                          const ServerRequest<RootsListChangedParams>& req);

 private:
  serverParts& server_;
  std::vector<std::shared_ptr<ServerSession>> sessions_;  // guarded by mu
};

class featureRegistry {
 public:
  explicit featureRegistry(serverParts& server);

  // Registration; each announces its change through the subscription hub.
  // An unusable definition aborts (the embedding code's mistake); an
  // invalid tool name is only logged.
  void addTool(std::shared_ptr<const Tool> t, AnyToolHandler h);
  void addPrompt(std::shared_ptr<const Prompt> p, AnyPromptHandler h);
  void addResource(std::shared_ptr<const Resource> r, AnyResourceHandler h);
  void addResourceTemplate(std::shared_ptr<const ResourceTemplate> t, AnyResourceHandler h);

  // capabilities: what to advertise now, computed afresh.
  std::shared_ptr<ServerCapabilities> capabilities() const;
  // getServerTool: the entry registered under name, or null.
  std::shared_ptr<serverTool> getServerTool(std::string_view name) const;
  // lookupResourceHandler finds the handler for uri: the resource
  // registered under exactly that URI, else the first template (in
  // ascending order of the template texts) that matches the whole URI.
  std::optional<resourceLookup> lookupResourceHandler(std::string_view uri);

  // The handlers. The list handlers hold mu for their whole run, so a page
  // is cut from one state of its set; the others hold it only for the
  // lookup and call the application's handler without it. The three that
  // call a feature's handler are coroutines: they wait for it holding no
  // thread (a synchronous one runs on the growable pool).
  base::Result<std::shared_ptr<ListToolsResult>> listTools(const base::Context& ctx,
                                                           const ServerRequest<ListToolsParams>& req);
  base::Task<base::Result<std::shared_ptr<CallToolResult>>> callTool(const base::Context& ctx,
                                                         const ServerRequest<CallToolParamsRaw>& req);
  base::Result<std::shared_ptr<ListPromptsResult>> listPrompts(const base::Context& ctx,
                                                               const ServerRequest<ListPromptsParams>& req);
  base::Task<base::Result<std::shared_ptr<GetPromptResult>>> getPrompt(const base::Context& ctx,
                                                           const ServerRequest<GetPromptParams>& req);
  base::Result<std::shared_ptr<ListResourcesResult>> listResources(const base::Context& ctx,
                                                                   const ServerRequest<ListResourcesParams>& req);
  base::Result<std::shared_ptr<ListResourceTemplatesResult>> listResourceTemplates(
      const base::Context& ctx, const ServerRequest<ListResourceTemplatesParams>& req);
  base::Task<base::Result<std::shared_ptr<ReadResourceResult>>> readResource(const base::Context& ctx,
                                                                 const ServerRequest<ReadResourceParams>& req);
  base::Result<std::shared_ptr<CompleteResult>> complete(const base::Context& ctx,
                                                         const ServerRequest<CompleteParams>& req);

 private:
  serverParts& server_;
  // Guarded by mu.
  featureSet<serverPrompt> prompts_;
  featureSet<serverTool> tools_;
  featureSet<serverResource> resources_;
  featureSet<serverResourceTemplate> resourceTemplates_;
};

class subscriptionHub {
 public:
  explicit subscriptionHub(serverParts& server) : server_(server) {}

  // changeAndNotify applies change (true: something changed) under mu and
  // schedules the list-changed notification named by notification: a burst
  // of changes closer together than the debounce delay gives one
  // notification, that long after the last change.
  void changeAndNotify(std::string_view notification, const std::function<bool()>& change);
  // notifySessions sends the notification now: one plain notification to
  // each classic session, in session-list order, then one with the
  // subscription id to each session listening for it. A failed send is
  // logged as a warning "calling %s: %v"; the others are still served.
  void notifySessions(std::string_view notification);
  // notifySubscribedSessions sends row's notification to each listening
  // session, each with a fresh params record carrying its listen id.
  void notifySubscribedSessions(const sessionIDs& listeners, const changeNotification& row);

  // notifyResourceUpdated sends "notifications/resources/updated" to each
  // session subscribed to params.URI, with the subscription's id for the
  // sessions of the new protocol (Server::ResourceUpdated).
  void notifyResourceUpdated(const base::Context& ctx, const ResourceUpdatedNotificationParams& params);

  // allowedSubscriptions grants what was requested and the current
  // capabilities allow. Takes mu (through the capabilities).
  NotificationSubscriptions allowedSubscriptions(const NotificationSubscriptions& requested) const;
  // listen records the session, under the listen request's id, in each
  // change map that granted names.
  void listen(const NotificationSubscriptions& granted, const std::shared_ptr<ServerSession>& ss,
              const jsonrpc2::ID& id);
  // recordResourceSubscription records the session's subscription to uri
  // under id (replacing an earlier id), unless the session has meanwhile
  // disconnected: nothing would ever remove it again.
  void recordResourceSubscription(const std::string& uri, const std::shared_ptr<ServerSession>& ss,
                                  const jsonrpc2::ID& id);
  // forgetLocked drops the session from every subscription map; empty
  // per-URI maps stay in place.
  void forgetLocked(const std::shared_ptr<ServerSession>& ss);
  // retireTimers stops the pending timers and hands them over, to be
  // destroyed outside mu (a firing timer's callback takes it).
  std::map<std::string, std::shared_ptr<base::Timer>, std::less<>> retireTimers();

  // What the bookkeeping holds now (copies, taken under mu).
  sessionIDs changeListeners(std::string_view notification) const;
  std::map<std::string, sessionIDs, std::less<>> resourceSubscriptions() const;
  std::shared_ptr<base::Timer> pendingTimer(std::string_view notification) const;
  std::vector<std::string> pendingNotifications() const;

  // The handlers.
  base::Result<std::shared_ptr<emptyResult>> subscribe(const base::Context& ctx,
                                                       const ServerRequest<SubscribeParams>& req);
  base::Result<std::shared_ptr<emptyResult>> unsubscribe(const base::Context& ctx,
                                                         const ServerRequest<UnsubscribeParams>& req);
  // A coroutine: the listen call is held open holding no thread.
  base::Task<base::Result<std::shared_ptr<SubscriptionsListenResult>>> subscriptionsListen(
      const base::Context& ctx, const ServerRequest<SubscriptionsListenParams>& req);

 private:
  sessionIDs& listenersLocked(changeKind kind) { return changeSubscriptions_[static_cast<size_t>(kind)]; }

  serverParts& server_;
  // Guarded by mu. The change maps, by changeKind.
  std::array<sessionIDs, 3> changeSubscriptions_;
  std::map<std::string, sessionIDs, std::less<>> resourceSubscriptions_;
  // Pending list-changed notifications. Never destroy a timer while holding
  // mu: its callback takes mu.
  std::map<std::string, std::shared_ptr<base::Timer>, std::less<>> pendingNotifications_;
};

class dispatchChains {
 public:
  explicit dispatchChains(serverParts& server);

  // The heads of the chains; a request keeps the head it read.
  std::shared_ptr<const MethodHandler> receiving() const;
  std::shared_ptr<const MethodHandler> sending() const;
  // addReceiving wraps the receiving chain (mw[0] outermost).
  void addReceiving(const std::vector<Middleware>& mw);
  // plain reports whether the receiving chain holds only the engine's own
  // middleware.
  bool plain() const { return plain_.load(std::memory_order_relaxed); }
  const methodInfoMap& methods() const { return receiveMethods_; }

 private:
  serverParts& server_;
  std::shared_ptr<const MethodHandler> sendingMethodHandler_;    // guarded by mu
  std::shared_ptr<const MethodHandler> receivingMethodHandler_;  // guarded by mu
  std::atomic<bool> plain_{false};
  methodInfoMap receiveMethods_;  // filled once, then only read
};

// serverParts is everything a Server holds.
class serverParts {
 public:
  serverParts(Server& owner, std::shared_ptr<const Implementation> impl, const ServerOptions* opts);
  serverParts(const serverParts&) = delete;
  serverParts& operator=(const serverParts&) = delete;

  Server& owner() const { return owner_; }
  // Fixed at construction.
  const std::shared_ptr<const Implementation>& implementation() const { return impl_; }
  const ServerOptions& options() const { return opts_; }
  const std::shared_ptr<base::Logger>& logger() const { return opts_.Logger; }

  // What a session reads of its server.
  std::shared_ptr<ServerCapabilities> capabilities() const { return features.capabilities(); }
  std::shared_ptr<const MethodHandler> receivingMethodHandler() const { return chains.receiving(); }
  std::shared_ptr<const MethodHandler> sendingMethodHandler() const { return chains.sending(); }
  const methodInfoMap& receivingMethodInfos() const { return chains.methods(); }

  // The server lock; it guards the state of every part.
  mutable std::mutex mu;

 private:
  Server& owner_;
  const std::shared_ptr<const Implementation> impl_;
  const ServerOptions opts_;

 public:
  sessionList sessions;
  featureRegistry features;
  subscriptionHub subscriptions;
  dispatchChains chains;
};

serverParts& partsOf(const Server& s);
inline featureRegistry& featuresOf(const Server& s) { return partsOf(s).features; }

// partOf gives the part of the server that serves a request.
template <class Part>
Part& partOf(serverParts& parts);
template <>
inline sessionList& partOf<sessionList>(serverParts& parts) {
  return parts.sessions;
}
template <>
inline featureRegistry& partOf<featureRegistry>(serverParts& parts) {
  return parts.features;
}
template <>
inline subscriptionHub& partOf<subscriptionHub>(serverParts& parts) {
  return parts.subscriptions;
}

// partMethod adapts a handler of one of the parts, taking the whole
// request, for a row of the server table: one that never waits, or a
// coroutine.
template <class Part, class P, class R>
typedMethodHandler<P, R> partMethod(base::Result<std::shared_ptr<R>> (Part::*f)(const base::Context&,
                                                                                const ServerRequest<P>&)) {
  return {nullptr, [f](const base::Context& ctx, const std::string& method, const std::shared_ptr<Request>& req) -> MethodResult {
    const ServerRequest<P>& r = asServerRequest<P>(method, req);
    return toMethodResult((partOf<Part>(partsOf(serverOf(method, r.Session.get()))).*f)(ctx, r));
  }};
}
template <class Part, class P, class R>
typedMethodHandler<P, R> partMethod(base::Task<base::Result<std::shared_ptr<R>>> (Part::*f)(const base::Context&,
                                                                                            const ServerRequest<P>&)) {
  return {[f](const base::Context& ctx, const std::string& method,
              const std::shared_ptr<Request>& req) -> base::Task<MethodResult> {
            const ServerRequest<P>& r = asServerRequest<P>(method, req);
            co_return toMethodResult(co_await (partOf<Part>(partsOf(serverOf(method, r.Session.get()))).*f)(ctx, r));
          },
          nullptr};
}
// The same for a notification handler, which returns only an error.
template <class Part, class P>
typedMethodHandler<P, void> partMethod(base::Error (Part::*f)(const base::Context&, const ServerRequest<P>&)) {
  return {nullptr, [f](const base::Context& ctx, const std::string& method, const std::shared_ptr<Request>& req) -> MethodResult {
    const ServerRequest<P>& r = asServerRequest<P>(method, req);
    return toMethodResult((partOf<Part>(partsOf(serverOf(method, r.Session.get()))).*f)(ctx, r));
  }};
}

}  // namespace tavrin::detail
