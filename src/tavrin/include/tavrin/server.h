// The server: its identity, options, registered features (tools, prompts,
// resources, resource templates), connected sessions with their
// subscriptions, and the method-dispatch chains.
//
// A program builds one Server, registers its features, and runs it over a
// transport until the session ends:
//
//   tavrin::Server server(impl, nullptr);
//   server.AddTool(...);
//   base::Error err = server.Run(ctx, transport);
//
// Thread safety: every public operation may be called from any thread. The
// server lock mu guards the feature sets, the session list, the
// subscription maps, the pending notification timers and the chain heads;
// no tool handler runs under it. The server must outlive its sessions (Run
// returns only once its session has ended).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include <tavrin/base/log.h>
#include <tavrin/base/task.h>
#include <tavrin/base/timer.h>
#include <tavrin/jsonrpc2/conn.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/binding.h>
#include <tavrin/dispatch.h>
#include <tavrin/features.h>
#include <tavrin/protocol.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/session.h>
#include <tavrin/transport.h>

namespace tavrin {

class SchemaCache;  // the shared cache of tool schemas (typed tools)

// ---- handlers of features ----

// ToolHandler: a raw tool handler; the context is cancelled when the call is.
using ToolHandler = std::function<base::Result<std::shared_ptr<CallToolResult>>(
    const base::Context&, const ServerRequest<CallToolParamsRaw>&)>;
using PromptHandler = std::function<base::Result<std::shared_ptr<GetPromptResult>>(
    const base::Context&, const ServerRequest<GetPromptParams>&)>;
using ResourceHandler = std::function<base::Result<std::shared_ptr<ReadResourceResult>>(
    const base::Context&, const ServerRequest<ReadResourceParams>&)>;

// The registry entries. A registered definition must not be changed.
struct serverTool {
  std::shared_ptr<const Tool> tool;
  ToolHandler handler;
};
struct serverPrompt {
  std::shared_ptr<const Prompt> prompt;
  PromptHandler handler;
};
struct serverResource {
  std::shared_ptr<const Resource> resource;
  ResourceHandler handler;
};
struct serverResourceTemplate {
  std::shared_ptr<const ResourceTemplate> resourceTemplate;
  ResourceHandler handler;
  // Matches reports whether the template matches the whole uri.
  bool Matches(std::string_view uri) const;
};

// ---- options ----

struct ServerOptions {
  // Returned as "instructions" by "initialize" and "server/discover".
  std::string Instructions;
  // Receives the engine's own log records; null: discard them.
  std::shared_ptr<base::Logger> Logger;
  // Called once per session when its "notifications/initialized" is accepted.
  std::function<void(const base::Context&, const ServerRequest<InitializedParams>&)> InitializedHandler;
  // Largest number of items in one list page; 0 means 1000, negative aborts.
  int64_t PageSize = 0;
  std::function<void(const base::Context&, const ServerRequest<RootsListChangedParams>&)> RootsListChangedHandler;
  std::function<void(const base::Context&, const ServerRequest<ProgressNotificationParams>&)>
      ProgressNotificationHandler;
  // Answers "completion/complete"; its presence is advertised.
  std::function<base::Result<std::shared_ptr<CompleteResult>>(const base::Context&,
                                                              const ServerRequest<CompleteParams>&)>
      CompletionHandler;
  // When positive, each session pings its client at this interval.
  std::chrono::nanoseconds KeepAlive{0};
  // Consecutive failed pings after which the session is closed (below 1: 1).
  int64_t KeepAliveFailureThreshold = 0;
  // Accept "resources/subscribe" and "resources/unsubscribe"; both or neither.
  std::function<base::Error(const base::Context&, const ServerRequest<SubscribeParams>&)> SubscribeHandler;
  std::function<base::Error(const base::Context&, const ServerRequest<UnsubscribeParams>&)> UnsubscribeHandler;
  // Base capabilities; the advertised set starts from a copy of it.
  std::shared_ptr<const ServerCapabilities> Capabilities;
  // Advertise the feature even when none is registered.
  bool HasPrompts = false;
  bool HasResources = false;
  bool HasTools = false;
  std::shared_ptr<tavrin::SchemaCache> SchemaCache;
  // Session identifiers for transports that assign them; default: 26
  // random characters of "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567".
  std::function<std::string()> GetSessionID;
};

// ServerSessionOptions: what Connect may hand to the new session.
struct ServerSessionOptions {
  // A state to start from (e.g. a session moved between processes).
  std::shared_ptr<const ServerSessionState> State;
  // Run once when the session is closed.
  std::function<void()> onClose;
};

// The default session-identifier generator.
std::string randomSessionID();

class Server final : public binder {
 public:
  // Aborts on misuse: "nil Implementation", "invalid page size %d",
  // "SubscribeHandler requires UnsubscribeHandler", "UnsubscribeHandler
  // requires SubscribeHandler".
  Server(std::shared_ptr<const Implementation> impl, const ServerOptions* opts);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Run serves one session over t until it ends (nil after a clean end of
  // input) or ctx is cancelled (the session is closed; ctx's error).
  base::Error Run(const base::Context& ctx, Transport& t);
  // Connect connects t and binds a new session to it.
  base::Result<std::shared_ptr<ServerSession>> Connect(const base::Context& ctx, Transport& t,
                                                       const ServerSessionOptions* opts = nullptr);
  // AddReceivingMiddleware wraps the receiving chain; the first of mw is
  // the outermost, and every call wraps around everything added before.
  void AddReceivingMiddleware(const std::vector<Middleware>& mw);

  // Registration. AddTool aborts on an unusable definition.
  void AddTool(std::shared_ptr<const Tool> t, ToolHandler h);
  void AddPrompt(std::shared_ptr<const Prompt> p, PromptHandler h);
  void AddResource(std::shared_ptr<const Resource> r, ResourceHandler h);
  void AddResourceTemplate(std::shared_ptr<const ResourceTemplate> t, ResourceHandler h);

  // The sessions connected now, in connection order.
  std::vector<std::shared_ptr<ServerSession>> Sessions() const;

  // ---- engine internals ----

  // capabilities: what to advertise now (computed afresh, under mu).
  std::shared_ptr<ServerCapabilities> capabilities() const;
  const ServerOptions& options() const { return opts; }
  const std::shared_ptr<const Implementation>& implementation() const { return impl; }
  const std::shared_ptr<base::Logger>& logger() const { return opts.Logger; }
  const methodInfoMap& receivingMethodInfos() const { return receiveMethods; }
  std::shared_ptr<const MethodHandler> receivingMethodHandler() const;
  std::shared_ptr<const MethodHandler> sendingMethodHandler() const;

  // binder: called by the binding step of connect.
  std::shared_ptr<ServerSession> bind(std::shared_ptr<tavrin::Connection> mcpConn,
                                      std::shared_ptr<jsonrpc2::Connection> conn, const ServerSessionState* state,
                                      std::function<void()> onClose) override;
  void disconnect(const std::shared_ptr<ServerSession>& ss) override;
  bool plainChain() const override { return plainReceiving_.load(std::memory_order_relaxed); }

  // The method handlers of the server table. Each lives with its feature.
  base::Result<std::shared_ptr<DiscoverResult>> discover(const base::Context& ctx,
                                                         const ServerRequest<DiscoverParams>& req);
  // Tools.
  base::Result<std::shared_ptr<ListToolsResult>> listTools(const base::Context& ctx,
                                                           const ServerRequest<ListToolsParams>& req);
  base::Result<std::shared_ptr<CallToolResult>> callTool(const base::Context& ctx,
                                                         const ServerRequest<CallToolParamsRaw>& req);
  // getServerTool: the entry registered under name, or null.
  std::shared_ptr<serverTool> getServerTool(std::string_view name) const;
  // Prompts, resources, completion.
  base::Result<std::shared_ptr<ListPromptsResult>> listPrompts(const base::Context& ctx,
                                                               const ServerRequest<ListPromptsParams>& req);
  base::Result<std::shared_ptr<GetPromptResult>> getPrompt(const base::Context& ctx,
                                                           const ServerRequest<GetPromptParams>& req);
  base::Result<std::shared_ptr<ListResourcesResult>> listResources(const base::Context& ctx,
                                                                   const ServerRequest<ListResourcesParams>& req);
  base::Result<std::shared_ptr<ListResourceTemplatesResult>> listResourceTemplates(
      const base::Context& ctx, const ServerRequest<ListResourceTemplatesParams>& req);
  base::Result<std::shared_ptr<ReadResourceResult>> readResource(const base::Context& ctx,
                                                                 const ServerRequest<ReadResourceParams>& req);
  base::Result<std::shared_ptr<CompleteResult>> complete(const base::Context& ctx,
                                                         const ServerRequest<CompleteParams>& req);
  // Change notifications and subscriptions.
  base::Result<std::shared_ptr<emptyResult>> subscribe(const base::Context& ctx,
                                                       const ServerRequest<SubscribeParams>& req);
  base::Result<std::shared_ptr<emptyResult>> unsubscribe(const base::Context& ctx,
                                                         const ServerRequest<UnsubscribeParams>& req);
  base::Result<std::shared_ptr<SubscriptionsListenResult>> subscriptionsListen(
      const base::Context& ctx, const ServerRequest<SubscriptionsListenParams>& req);
  // changeAndNotify applies change (true: something changed) under mu and
  // schedules the list-changed notification named by notification.
  void changeAndNotify(std::string_view notification, const std::function<bool()>& change);
  // Client notifications.
  base::Error callRootsListChangedHandler(const base::Context& ctx,
                                          const ServerRequest<RootsListChangedParams>& req);

 private:
  friend class ServerSession;

  // Fields, in order.
  std::shared_ptr<const Implementation> impl;
  ServerOptions opts;

 public:
  // The server lock, and what it guards. Public for the feature handlers.
  mutable std::mutex mu;
  featureSet<serverPrompt> prompts;
  featureSet<serverTool> tools;
  featureSet<serverResource> resources;
  featureSet<serverResourceTemplate> resourceTemplates;
  std::vector<std::shared_ptr<ServerSession>> sessions;

 private:
  std::shared_ptr<const MethodHandler> sendingMethodHandler_;
  std::shared_ptr<const MethodHandler> receivingMethodHandler_;
  // The receiving chain holds only the engine's own middleware.
  std::atomic<bool> plainReceiving_{false};

 public:
  using sessionIDs = std::map<std::shared_ptr<ServerSession>, jsonrpc2::ID>;
  sessionIDs toolChangeSubscriptions;
  sessionIDs promptChangeSubscriptions;
  sessionIDs resourceChangeSubscriptions;
  std::map<std::string, sessionIDs, std::less<>> resourceSubscriptions;
  // Pending list-changed notifications. Never destroy a timer while holding
  // mu: its callback takes mu.
  std::map<std::string, std::shared_ptr<base::Timer>, std::less<>> pendingNotifications;

 private:
  methodInfoMap receiveMethods;  // filled once by the constructor

  // Tasks the server starts (Run's waiting task, keep-alive); the destructor
  // waits for them.
  base::WaitGroup tasks_;
};

// NewServer is the constructor as a function.
std::unique_ptr<Server> NewServer(std::shared_ptr<const Implementation> impl, const ServerOptions* opts);

// serverMultiRoundTripMiddleware is the multi-round-trip fallback for
// classic-protocol clients, installed by the constructor as the innermost
// receiving middleware.
MethodHandler serverMultiRoundTripMiddleware(MethodHandler next);

}  // namespace tavrin
