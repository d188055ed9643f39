/*
 * Builds a server from its parts and carries a connection from start to end. Connect hands the
 * session list to the connection code as binder; bind creates and lists the session, and
 * disconnect later removes it together with its subscriptions. Run is Connect followed by a wait
 * for that one session. The session list and the chain heads are guarded by the one server mutex,
 * which is released before sessions are closed or application handlers run. Background work is
 * counted in tasks_, so the destructor can wait for it before the parts go away.
 */
#include <tavrin/server.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <tavrin/base/format.h>
#include <tavrin/base/log.h>
#include <tavrin/base/random.h>
#include <tavrin/binding.h>
#include <tavrin/mrtr.h>

#include "server_parts.h"

namespace tavrin {
namespace {

constexpr int64_t kDefaultPageSize = 1000;

// misuse stops the program: the embedding code used the engine wrongly.
[[noreturn]] void misuse(const std::string& message) { base::Abort(message); }

// checkedOptions is the copy of the options a server keeps, with the
// defaults filled in; misuse aborts.
ServerOptions checkedOptions(const Implementation* impl, const ServerOptions* given) {
  if (impl == nullptr) misuse("nil Implementation");
  // Work on a copy, so later changes to the caller's struct don't reach the server. Null options
  // and a PageSize of 0 both end up with 1000; 25 stays 25; -1 aborts.
  ServerOptions opts;
  if (given != nullptr) opts = *given;
  if (opts.PageSize < 0) misuse(base::Sprintf("invalid page size %d", opts.PageSize));
  if (opts.PageSize == 0) opts.PageSize = kDefaultPageSize;
  // The two subscription handlers come as a pair: either one alone aborts, while neither is fine.
  if (opts.SubscribeHandler && !opts.UnsubscribeHandler) misuse("SubscribeHandler requires UnsubscribeHandler");
  if (opts.UnsubscribeHandler && !opts.SubscribeHandler) misuse("UnsubscribeHandler requires SubscribeHandler");
  if (!opts.GetSessionID) opts.GetSessionID = detail::randomSessionID;
  if (!opts.Logger) opts.Logger = base::DiscardLogger();
  return opts;
}

// sessionPinger is what keep-alive sees of a session. It holds the session
// until keep-alive ends (closing or disconnecting the session ends it).
class sessionPinger final : public keepaliveSession {
 public:
  explicit sessionPinger(std::shared_ptr<ServerSession> ss) : ss_(std::move(ss)) {}
  base::Task<base::Error> keepalivePing(const base::Context& ctx) override { return ss_->PingAsync(ctx, nullptr); }
  base::Error keepaliveClose() override { return ss_->Close(); }

 private:
  std::shared_ptr<ServerSession> ss_;
};

}  // namespace

namespace detail {

std::string randomSessionID() {
  // 26 characters from a 32-symbol alphabet carry 5 bits each, so there are 2^130 possible ids. A
  // failure of the random source aborts, since there is no error return to report it through.
  auto id = base::RandomText(26, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  if (!id) misuse(base::Sprintf("randomSessionID: %v", id.error()));
  return std::move(*id);
}

// ---- serverParts ----

serverParts::serverParts(Server& owner, std::shared_ptr<const Implementation> impl, const ServerOptions* opts)
    : owner_(owner),
      impl_(std::move(impl)),
      opts_(checkedOptions(impl_.get(), opts)),
      sessions(*this),
      features(*this),
      subscriptions(*this),
      chains(*this) {}

// Gives mutable parts even for a const Server, because constness doesn't pass through the pointer
// that holds them. That lets the const-taking helpers below reach every part.
serverParts& partsOf(const Server& s) { return *s.parts_; }

std::shared_ptr<ServerCapabilities> capabilities(const Server& s) { return partsOf(s).capabilities(); }

std::shared_ptr<serverTool> getServerTool(const Server& s, std::string_view name) {
  return partsOf(s).features.getServerTool(name);
}

base::Result<std::shared_ptr<ListToolsResult>> listTools(const Server& s, const base::Context& ctx,
                                                         const ServerRequest<ListToolsParams>& req) {
  return partsOf(s).features.listTools(ctx, req);
}

// ---- dispatchChains ----

dispatchChains::dispatchChains(serverParts& server)
    : server_(server),
      sendingMethodHandler_(std::make_shared<const MethodHandler>(defaultSendingMethodHandler)),
      receivingMethodHandler_(std::make_shared<const MethodHandler>(defaultReceivingMethodHandler)),
      receiveMethods_(serverMethodInfos()) {
  // addReceiving locks the server mutex, so that must already be constructed; it is declared ahead
  // of the parts. The call also clears plain_, which is why the flag is set to true only
  // afterwards: the engine's own middleware doesn't count.
  addReceiving({serverMultiRoundTripMiddleware});
  plain_.store(true);
}

// The lock covers only the copy of the pointer. The caller then shares ownership of that head, so
// a request under way finishes on it even if middleware is added meanwhile.
std::shared_ptr<const MethodHandler> dispatchChains::receiving() const {
  std::lock_guard lock(server_.mu);
  return receivingMethodHandler_;
}

std::shared_ptr<const MethodHandler> dispatchChains::sending() const {
  std::lock_guard lock(server_.mu);
  return sendingMethodHandler_;
}

// Copies the current head, wraps the copy and swaps the pointer; the old handler is never altered,
// as requests may still be using it. A later call wraps outside an earlier one: adding {A, B} and
// then {C} runs C, A, B, then the engine's own middleware. Even an empty list clears plain_.
void dispatchChains::addReceiving(const std::vector<Middleware>& mw) {
  std::lock_guard lock(server_.mu);
  plain_.store(false);
  MethodHandler h = *receivingMethodHandler_;
  addMiddleware(h, mw);
  receivingMethodHandler_ = std::make_shared<const MethodHandler>(std::move(h));
}

// ---- sessionList ----

std::shared_ptr<ServerSession> sessionList::bind(std::shared_ptr<tavrin::TransportConnection> transport_conn,
                                                 std::shared_ptr<jsonrpc2::Connection> conn,
                                                 const ServerSessionState* state, std::function<void()> on_close) {
  if (!transport_conn || !conn) misuse("nil connection");
  auto ss = std::make_shared<ServerSession>(ServerSession::PrivateTag{}, &server_, std::move(transport_conn),
                                            std::move(conn), std::move(on_close));
  if (state != nullptr) {
    // Only these three fields are carried over from a resumed state. They are set before the
    // session is listed, so nobody who finds it through the list sees it without them.
    ServerSessionState given = *state;
    ss->updateState([&](ServerSessionState& s) {
      s.InitializeParams = given.InitializeParams;
      s.InitializedParams = given.InitializedParams;
      s.LogLevel = given.LogLevel;
    });
  }
  {
    std::lock_guard lock(server_.mu);
    sessions_.push_back(ss);
  }
  server_.logger()->Info("server session connected", {{"session_id", ss->ID()}});
  return ss;
}

void sessionList::disconnect(const std::shared_ptr<ServerSession>& ss) {
  {
    // Both removals happen under one hold of the lock, so no other holder sees a session that is
    // unlisted but still subscribed. The erase keeps the remaining sessions in connection order
    // and does nothing if ss is already gone.
    std::lock_guard lock(server_.mu);
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), ss), sessions_.end());
    server_.subscriptions.forgetLocked(ss);
  }
  // Nothing is left to ping once the connection has ended.
  ss->stopKeepalive();
  server_.logger()->Info("server session disconnected", {{"session_id", ss->ID()}});
}

// Reads an atomic flag, so this takes no lock.
bool sessionList::plainChain() const { return server_.chains.plain(); }

// Returns a copy that shares ownership, so callers can loop over it, and even close sessions,
// without holding the lock that disconnect needs.
std::vector<std::shared_ptr<ServerSession>> sessionList::snapshot() const {
  std::lock_guard lock(server_.mu);
  return sessions_;
}

bool sessionList::containsLocked(const std::shared_ptr<ServerSession>& ss) const {
  return std::find(sessions_.begin(), sessions_.end(), ss) != sessions_.end();
}

base::Result<std::shared_ptr<DiscoverResult>> sessionList::discover(const base::Context&,
                                                                    const ServerRequest<DiscoverParams>& req) {
  ServerSession& ss = *req.Session;
  // A session with no version list of its own offers every version the engine supports.
  std::vector<std::string> versions = ss.supportedVersionsCopy();
  if (versions.empty()) versions = supportedProtocolVersions;

  // Builds the record an initialize request would have left, from what this request says about its
  // client. Capabilities or client info that the request lacks stay unset. A repeated discover
  // replaces the earlier record whole.
  auto params = std::make_shared<tavrin::InitializeParams>();
  params->ProtocolVersion = req.ProtocolVersion();
  if (auto caps = req.ClientCapabilities()) params->Capabilities = std::make_shared<ClientCapabilities>(*caps);
  if (auto info = req.ClientInfo()) params->ClientInfo = std::make_shared<Implementation>(*info);
  ss.updateState([&](ServerSessionState& s) { s.InitializeParams = params; });

  auto result = std::make_shared<DiscoverResult>();
  result->SupportedVersions = std::move(versions);
  // Computing the capabilities takes the server mutex, which isn't recursive, so discover must not
  // be called with it held.
  result->Capabilities = server_.capabilities();
  result->Instructions = server_.options().Instructions;
  result->CacheScope = "public";
  result->TTLMs = 0;
  return result;
}

// Having no handler counts as success, and the handler has no way to report a failure.
base::Error sessionList::callRootsListChangedHandler(const base::Context& ctx,
                                                     const ServerRequest<RootsListChangedParams>& req) {
  if (const auto& h = server_.options().RootsListChangedHandler) h(ctx, req);
  return {};
}

}  // namespace detail

// ---- Server ----

Server::Server(std::shared_ptr<const Implementation> impl, const ServerOptions* opts)
    : parts_(std::make_unique<detail::serverParts>(*this, std::move(impl), opts)) {}

// The order matters. Closing the sessions lets the counted tasks finish, the wait then blocks
// until they have, and only after that are the timers retired. The parts are still alive
// throughout, since members are destroyed after this body. Close errors are dropped, as nobody is
// left to receive them.
Server::~Server() {
  // Keep-alive tasks end once their sessions are closed or gone.
  std::vector<std::shared_ptr<ServerSession>> left = parts_->sessions.snapshot();
  for (const auto& ss : left) (void)ss->Close();
  left.clear();
  tasks_.Wait();
  // Timers go outside the lock: a firing timer's callback takes it.
  auto timers = parts_->subscriptions.retireTimers();
  timers.clear();
}

std::unique_ptr<Server> NewServer(std::shared_ptr<const Implementation> impl, const ServerOptions* opts) {
  return std::make_unique<Server>(std::move(impl), opts);
}

void Server::AddReceivingMiddleware(const std::vector<Middleware>& mw) { parts_->chains.addReceiving(mw); }

void Server::AddTool(std::shared_ptr<const Tool> t, AnyToolHandler h) {
  parts_->features.addTool(std::move(t), std::move(h));
}

void Server::AddPrompt(std::shared_ptr<const Prompt> p, AnyPromptHandler h) {
  parts_->features.addPrompt(std::move(p), std::move(h));
}

void Server::AddResource(std::shared_ptr<const Resource> r, AnyResourceHandler h) {
  parts_->features.addResource(std::move(r), std::move(h));
}

void Server::AddResourceTemplate(std::shared_ptr<const ResourceTemplate> t, AnyResourceHandler h) {
  parts_->features.addResourceTemplate(std::move(t), std::move(h));
}

void Server::ResourceUpdated(const base::Context& ctx, const ResourceUpdatedNotificationParams& params) {
  parts_->subscriptions.notifyResourceUpdated(ctx, params);
}

std::vector<std::shared_ptr<ServerSession>> Server::Sessions() const { return parts_->sessions.snapshot(); }

// Blocks until the session ends and returns its final error, or the context's error if the context
// ends first. A failed connect returns at once.
base::Error Server::Run(const base::Context& ctx, Transport& t) {
  const std::shared_ptr<base::Logger>& log = parts_->logger();
  log->Info("server run start");
  auto connected = Connect(ctx, t);
  if (!connected) {
    log->Error("server connect failed", {{"error", connected.error()}});
    return connected.error();
  }
  std::shared_ptr<ServerSession> ss = std::move(*connected);

  if (!ctx.StopToken().stop_possible()) {
    // Nothing can cancel the run: wait right here, with no task to start
    // (on a busy machine a new thread can take a while to get going).
    base::Error err = ss->Wait();
    ss.reset();
    if (err) {
      log->Error("server session ended with error", {{"error", err}});
    } else {
      log->Info("server session ended");
    }
    return err;
  }

  // The waiting task hands over the connection's final error.
  struct ending {
    base::Event ended;
    base::Error err;
  };
  // Shared by Run and the task, because Run may wake and return while the task is still inside
  // Raise.
  auto end = std::make_shared<ending>();
  // Count the task before starting it; otherwise the destructor's wait could see zero and return
  // while the task still needs this server.
  tasks_.Add(1);
  base::Go([this, end, waiting = ss]() mutable {
    // Store the error and let go of the session before raising the event: Run reads err as soon as
    // it wakes, and by then the task no longer keeps the session alive.
    end->err = waiting->Wait();
    waiting.reset();
    end->ended.Raise();
    tasks_.Done();
  });

  // False means the context ended first. Closing the session makes the task's wait return, and the
  // second wait, which has no context, holds Run until that has happened. The caller gets the
  // context's error, not the session's.
  if (!end->ended.Wait(ctx)) {
    (void)ss->Close();
    end->ended.Wait();
    log->Error("server run cancelled", {{"error", ctx.Err()}});
    return ctx.Err();
  }
  if (end->err) {
    log->Error("server session ended with error", {{"error", end->err}});
  } else {
    log->Info("server session ended");
  }
  return end->err;
}

// sopts may be null: the session then starts with no earlier state and no close callback.
base::Result<std::shared_ptr<ServerSession>> Server::Connect(const base::Context& ctx, Transport& t,
                                                             const ServerSessionOptions* sopts) {
  const ServerOptions& opts = parts_->options();
  opts.Logger->Info("server connecting");
  const ServerSessionState* state = sopts != nullptr ? sopts->State.get() : nullptr;
  std::function<void()> on_close = sopts != nullptr ? sopts->OnClose : nullptr;
  auto connected = connect(ctx, t, parts_->sessions, state, std::move(on_close), opts.Logger,
                           opts.FinishCallsAtEndOfInput);
  if (!connected) {
    opts.Logger->Error("server connect error", {{"error", connected.error()}});
    return base::Unexpected(connected.error());
  }
  std::shared_ptr<ServerSession> ss = std::move(*connected);
  // discover offers this transport-filtered list instead of the full one.
  ss->setSupportedVersions(filterSupportedVersions(t));
  // An interval of zero or less leaves keep-alive off. Passing tasks_ lets the destructor wait for
  // the keep-alive task, and the stop function stored in the session is how disconnect ends it.
  if (opts.KeepAlive.count() > 0) {
    startKeepalive(
        std::make_shared<sessionPinger>(ss), opts.KeepAlive, opts.KeepAliveFailureThreshold,
        [&ss](std::function<void()> stop) { ss->setKeepaliveCancel(std::move(stop)); }, opts.Logger, &tasks_);
  }
  return ss;
}

}  // namespace tavrin
