// The server: its identity, options, registered features (tools, prompts,
// resources, resource templates) and connected sessions.
//
// A program builds one Server, registers its features, and runs it over a
// transport until the session ends:
//
//   tavrin::Server server(impl, nullptr);
//   server.AddTool(...);
//   tavrin::Error err = server.Run(ctx, transport);
//
// Thread safety: every public operation may be called from any thread; no
// handler of the application's runs under the server's own lock, so a
// handler may itself register features. The server must outlive its
// sessions (Run returns only once its session has ended).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/coro.h>
#include <tavrin/base/error.h>
#include <tavrin/base/log.h>
#include <tavrin/base/task.h>
#include <tavrin/common.h>
#include <tavrin/dispatch.h>
#include <tavrin/protocol.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/session.h>
#include <tavrin/transport.h>

namespace tavrin {

class SchemaCache;  // the shared cache of tool schemas (typed tools)

namespace detail {
class serverParts;  // what a Server holds (private to the engine)
serverParts& partsOf(const Server& s);
}  // namespace detail

// ---- handlers of features ----

// A feature handler comes in one of two shapes: synchronous (it returns its
// result; it may block, and runs on the growable pool, one thread for it
// while it runs) or asynchronous (it returns at once a base::Task of its
// result, and holds no thread while it waits). Its context is cancelled
// when the call is; a handler that waits must then end soon. ctx and the
// request live until the handler's task has ended.
//
// ToolHandler: a raw tool handler.
using ToolHandler = std::function<base::Result<std::shared_ptr<CallToolResult>>(
    const base::Context&, const ServerRequest<CallToolParamsRaw>&)>;
using AsyncToolHandler = std::function<base::Task<base::Result<std::shared_ptr<CallToolResult>>>(
    const base::Context&, const ServerRequest<CallToolParamsRaw>&)>;
using PromptHandler = std::function<base::Result<std::shared_ptr<GetPromptResult>>(
    const base::Context&, const ServerRequest<GetPromptParams>&)>;
using AsyncPromptHandler = std::function<base::Task<base::Result<std::shared_ptr<GetPromptResult>>>(
    const base::Context&, const ServerRequest<GetPromptParams>&)>;
using ResourceHandler = std::function<base::Result<std::shared_ptr<ReadResourceResult>>(
    const base::Context&, const ServerRequest<ReadResourceParams>&)>;
using AsyncResourceHandler = std::function<base::Task<base::Result<std::shared_ptr<ReadResourceResult>>>(
    const base::Context&, const ServerRequest<ReadResourceParams>&)>;

// FeatureHandler holds a feature handler of either shape, told apart by
// what it returns: registration takes any callable of the one or the
// other (or null, which registration refuses).
template <class R, class Req>
class FeatureHandler {
 public:
  using Value = base::Result<std::shared_ptr<R>>;
  using Sync = std::function<Value(const base::Context&, const Req&)>;
  using Async = std::function<base::Task<Value>(const base::Context&, const Req&)>;

  FeatureHandler() = default;
  FeatureHandler(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <class F>
    requires(std::is_invocable_v<const F&, const base::Context&, const Req&> &&
             !std::is_same_v<std::decay_t<F>, FeatureHandler>)
  FeatureHandler(F f) {  // NOLINT(google-explicit-constructor)
    if constexpr (base::IsTask<std::invoke_result_t<const F&, const base::Context&, const Req&>>) {
      async_ = Async(std::move(f));
    } else {
      sync_ = Sync(std::move(f));
    }
  }

  explicit operator bool() const { return static_cast<bool>(sync_) || static_cast<bool>(async_); }
  bool IsAsync() const { return static_cast<bool>(async_); }

  // Call runs the handler as a task: an asynchronous one as it is, a
  // synchronous one on the growable pool (base::Blocking), going on there.
  // The handler must outlive the task.
  base::Task<Value> Call(const base::Context& ctx, const Req& req) const {
    if (async_) co_return co_await async_(ctx, req);
    co_return co_await base::Blocking([&] { return sync_(ctx, req); });
  }
  // operator() runs the handler and waits for it on the calling thread (for
  // tests, and code on a thread that may block; never on the coroutine
  // pool, which an asynchronous handler may need).
  Value operator()(const base::Context& ctx, const Req& req) const {
    if (sync_) return sync_(ctx, req);
    return base::SyncWait(async_(ctx, req));
  }

 private:
  Sync sync_;
  Async async_;
};

// What registration takes: a handler of either shape.
using AnyToolHandler = FeatureHandler<CallToolResult, ServerRequest<CallToolParamsRaw>>;
using AnyPromptHandler = FeatureHandler<GetPromptResult, ServerRequest<GetPromptParams>>;
using AnyResourceHandler = FeatureHandler<ReadResourceResult, ServerRequest<ReadResourceParams>>;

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
  // For scripted use (a file of requests piped in): when input ends while
  // calls are still being handled, let them finish and write their answers,
  // and end the run without error. Off: those calls are cancelled, their
  // answers refused, and Run returns "server is closing: EOF". Either way
  // nothing more is read, and calls this side makes to the client fail at
  // once ("client is closing: EOF"); an open "subscriptions/listen" ends
  // with its result.
  bool FinishCallsAtEndOfInput = false;
};

// ServerSessionOptions: what Connect may hand to the new session.
struct ServerSessionOptions {
  // A state to start from (e.g. a session moved between processes).
  std::shared_ptr<const ServerSessionState> State;
  // Run once when the session is closed.
  std::function<void()> OnClose;
};

class Server final {
 public:
  // Aborts on misuse: "nil Implementation", "invalid page size %d",
  // "SubscribeHandler requires UnsubscribeHandler", "UnsubscribeHandler
  // requires SubscribeHandler".
  Server(std::shared_ptr<const Implementation> impl, const ServerOptions* opts);
  ~Server();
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

  // Registration, at any time, before or while sessions run; connected
  // clients are told of the change. An unusable definition or a null
  // handler aborts; a tool name outside [A-Za-z0-9_.-]{1,128} is only
  // logged, at error level.
  // Each takes a handler of either shape (see ToolHandler above).
  void AddTool(std::shared_ptr<const Tool> t, AnyToolHandler h);
  void AddPrompt(std::shared_ptr<const Prompt> p, AnyPromptHandler h);
  // The URI must be absolute (have a scheme).
  void AddResource(std::shared_ptr<const Resource> r, AnyResourceHandler h);
  // The URI template must parse.
  void AddResourceTemplate(std::shared_ptr<const ResourceTemplate> t, AnyResourceHandler h);

  // ResourceUpdated tells the clients subscribed to params.URI (through
  // "resources/subscribe" or an open "subscriptions/listen") that the
  // resource has changed: one "notifications/resources/updated" to each,
  // now, within ctx. A session of the new protocol gets the id of the
  // request that subscribed it under "io.tavrin/subscriptionId". A failed
  // send is logged as a warning "calling %s: %v"; the others are still
  // served.
  void ResourceUpdated(const base::Context& ctx, const ResourceUpdatedNotificationParams& params);

  // The sessions connected now, in connection order.
  std::vector<std::shared_ptr<ServerSession>> Sessions() const;

 private:
  friend detail::serverParts& detail::partsOf(const Server& s);

  std::unique_ptr<detail::serverParts> parts_;
  // Tasks the server starts (Run's waiting task, keep-alive); the destructor
  // waits for them.
  base::WaitGroup tasks_;
};

// NewServer is the constructor as a function.
std::unique_ptr<Server> NewServer(std::shared_ptr<const Implementation> impl, const ServerOptions* opts);

namespace detail {

// A registry entry of the tool set. A registered definition must not be
// changed.
struct serverTool {
  std::shared_ptr<const Tool> tool;
  AnyToolHandler handler;
};

// A look inside a server for the engine's tests, benchmarks and fuzz
// targets; not for applications. capabilities is what the server advertises
// now; getServerTool the entry registered under name, or null; listTools
// the "tools/list" handler.
std::shared_ptr<ServerCapabilities> capabilities(const Server& s);
std::shared_ptr<serverTool> getServerTool(const Server& s, std::string_view name);
base::Result<std::shared_ptr<ListToolsResult>> listTools(const Server& s, const base::Context& ctx,
                                                         const ServerRequest<ListToolsParams>& req);

// randomSessionID is the default session-identifier generator.
std::string randomSessionID();

}  // namespace detail

}  // namespace tavrin
