#include <tavrin/server.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <tavrin/base/format.h>
#include <tavrin/base/random.h>

namespace tavrin {
namespace {

constexpr int64_t kDefaultPageSize = 1000;

// misuse stops the program: the embedding code used the engine wrongly.
[[noreturn]] void misuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// sessionPinger is what keep-alive sees of a session. It holds the session
// until keep-alive ends (closing or disconnecting the session ends it).
class sessionPinger final : public keepaliveSession {
 public:
  explicit sessionPinger(std::shared_ptr<ServerSession> ss) : ss_(std::move(ss)) {}
  base::Error keepalivePing(const base::Context& ctx) override { return ss_->Ping(ctx, nullptr); }
  base::Error keepaliveClose() override { return ss_->Close(); }

 private:
  std::shared_ptr<ServerSession> ss_;
};

}  // namespace

std::string randomSessionID() {
  auto id = base::RandomText(26, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  if (!id) misuse(base::Sprintf("randomSessionID: %v", id.error()));
  return std::move(*id);
}

Server::Server(std::shared_ptr<const Implementation> implementation, const ServerOptions* options)
    : impl(std::move(implementation)),
      prompts([](const serverPrompt& p) { return p.prompt->Name; }),
      tools([](const serverTool& t) { return t.tool->Name; }),
      resources([](const serverResource& r) { return r.resource->URI; }),
      resourceTemplates([](const serverResourceTemplate& t) { return t.resourceTemplate->URITemplate; }) {
  if (!impl) misuse("nil Implementation");
  if (options != nullptr) opts = *options;
  if (opts.PageSize < 0) misuse(base::Sprintf("invalid page size %d", opts.PageSize));
  if (opts.PageSize == 0) opts.PageSize = kDefaultPageSize;
  if (opts.SubscribeHandler && !opts.UnsubscribeHandler) misuse("SubscribeHandler requires UnsubscribeHandler");
  if (opts.UnsubscribeHandler && !opts.SubscribeHandler) misuse("UnsubscribeHandler requires SubscribeHandler");
  if (!opts.GetSessionID) opts.GetSessionID = randomSessionID;
  if (!opts.Logger) opts.Logger = base::DiscardLogger();
  receiveMethods = serverMethodInfos();
  sendingMethodHandler_ = std::make_shared<const MethodHandler>(defaultSendingMethodHandler);
  receivingMethodHandler_ = std::make_shared<const MethodHandler>(defaultReceivingMethodHandler);
  AddReceivingMiddleware({serverMultiRoundTripMiddleware});
  plainReceiving_.store(true);
}

Server::~Server() {
  // Keep-alive tasks end once their sessions are closed or gone.
  std::vector<std::shared_ptr<ServerSession>> left;
  {
    std::lock_guard lock(mu);
    left = sessions;
  }
  for (const auto& ss : left) (void)ss->Close();
  left.clear();
  tasks_.Wait();
  // Timers go outside the lock: a firing timer's callback takes it.
  std::map<std::string, std::shared_ptr<base::Timer>, std::less<>> timers;
  {
    std::lock_guard lock(mu);
    timers.swap(pendingNotifications);
  }
  timers.clear();
}

std::unique_ptr<Server> NewServer(std::shared_ptr<const Implementation> impl, const ServerOptions* opts) {
  return std::make_unique<Server>(std::move(impl), opts);
}

std::shared_ptr<ServerCapabilities> Server::capabilities() const {
  std::lock_guard lock(mu);
  std::shared_ptr<ServerCapabilities> caps;
  if (opts.Capabilities) {
    caps = opts.Capabilities->clone();
  } else {
    caps = std::make_shared<ServerCapabilities>();
    caps->Logging = LoggingCapabilities{};
  }
  if ((opts.HasTools || tools.len() > 0) && !caps->Tools) caps->Tools = ToolCapabilities{.ListChanged = true};
  if ((opts.HasPrompts || prompts.len() > 0) && !caps->Prompts) {
    caps->Prompts = PromptCapabilities{.ListChanged = true};
  }
  if (opts.HasResources || resources.len() > 0 || resourceTemplates.len() > 0) {
    if (!caps->Resources) caps->Resources = ResourceCapabilities{.ListChanged = true};
    if (opts.SubscribeHandler) caps->Resources->Subscribe = true;
  }
  if (opts.CompletionHandler && !caps->Completions) caps->Completions = CompletionCapabilities{};
  return caps;
}

std::shared_ptr<const MethodHandler> Server::receivingMethodHandler() const {
  std::lock_guard lock(mu);
  return receivingMethodHandler_;
}

std::shared_ptr<const MethodHandler> Server::sendingMethodHandler() const {
  std::lock_guard lock(mu);
  return sendingMethodHandler_;
}

void Server::AddReceivingMiddleware(const std::vector<Middleware>& mw) {
  std::lock_guard lock(mu);
  plainReceiving_.store(false);
  MethodHandler h = *receivingMethodHandler_;
  addMiddleware(h, mw);
  receivingMethodHandler_ = std::make_shared<const MethodHandler>(std::move(h));
}

std::vector<std::shared_ptr<ServerSession>> Server::Sessions() const {
  std::lock_guard lock(mu);
  return sessions;
}

base::Error Server::Run(const base::Context& ctx, Transport& t) {
  opts.Logger->Info("server run start");
  auto connected = Connect(ctx, t);
  if (!connected) {
    opts.Logger->Error("server connect failed", {{"error", connected.error()}});
    return connected.error();
  }
  std::shared_ptr<ServerSession> ss = std::move(*connected);

  if (!ctx.StopToken().stop_possible()) {
    // Nothing can cancel the run: wait right here, with no task to start
    // (on a busy machine a new thread can take a while to get going).
    base::Error err = ss->Wait();
    ss.reset();
    if (err) {
      opts.Logger->Error("server session ended with error", {{"error", err}});
    } else {
      opts.Logger->Info("server session ended");
    }
    return err;
  }

  // The waiting task hands over the connection's final error.
  struct ending {
    base::Event ended;
    base::Error err;
  };
  auto end = std::make_shared<ending>();
  tasks_.Add(1);
  base::Go([this, end, waiting = ss]() mutable {
    end->err = waiting->Wait();
    waiting.reset();
    end->ended.Raise();
    tasks_.Done();
  });

  if (!end->ended.Wait(ctx)) {
    (void)ss->Close();
    end->ended.Wait();
    opts.Logger->Error("server run cancelled", {{"error", ctx.Err()}});
    return ctx.Err();
  }
  if (end->err) {
    opts.Logger->Error("server session ended with error", {{"error", end->err}});
  } else {
    opts.Logger->Info("server session ended");
  }
  return end->err;
}

base::Result<std::shared_ptr<ServerSession>> Server::Connect(const base::Context& ctx, Transport& t,
                                                             const ServerSessionOptions* sopts) {
  opts.Logger->Info("server connecting");
  const ServerSessionState* state = sopts != nullptr ? sopts->State.get() : nullptr;
  std::function<void()> onClose = sopts != nullptr ? sopts->onClose : nullptr;
  auto connected = connect(ctx, t, *this, state, std::move(onClose), opts.Logger);
  if (!connected) {
    opts.Logger->Error("server connect error", {{"error", connected.error()}});
    return base::Unexpected(connected.error());
  }
  std::shared_ptr<ServerSession> ss = std::move(*connected);
  ss->setSupportedVersions(filterSupportedVersions(t));
  if (opts.KeepAlive.count() > 0) {
    startKeepalive(
        std::make_shared<sessionPinger>(ss), opts.KeepAlive, opts.KeepAliveFailureThreshold,
        [&ss](std::function<void()> stop) { ss->setKeepaliveCancel(std::move(stop)); }, opts.Logger, &tasks_);
  }
  return ss;
}

std::shared_ptr<ServerSession> Server::bind(std::shared_ptr<tavrin::Connection> mcpConn,
                                            std::shared_ptr<jsonrpc2::Connection> conn,
                                            const ServerSessionState* state, std::function<void()> onClose) {
  if (!mcpConn || !conn) misuse("nil connection");
  auto ss = std::make_shared<ServerSession>(ServerSession::PrivateTag{}, this, std::move(mcpConn), std::move(conn),
                                            std::move(onClose));
  if (state != nullptr) {
    ServerSessionState given = *state;
    ss->updateState([&](ServerSessionState& s) {
      s.InitializeParams = given.InitializeParams;
      s.InitializedParams = given.InitializedParams;
      s.LogLevel = given.LogLevel;
    });
  }
  {
    std::lock_guard lock(mu);
    sessions.push_back(ss);
  }
  opts.Logger->Info("server session connected", {{"session_id", ss->ID()}});
  return ss;
}

void Server::disconnect(const std::shared_ptr<ServerSession>& ss) {
  {
    std::lock_guard lock(mu);
    sessions.erase(std::remove(sessions.begin(), sessions.end(), ss), sessions.end());
    for (auto& [uri, subscribers] : resourceSubscriptions) subscribers.erase(ss);
    toolChangeSubscriptions.erase(ss);
    promptChangeSubscriptions.erase(ss);
    resourceChangeSubscriptions.erase(ss);
  }
  // Nothing is left to ping once the connection has ended.
  std::function<void()> stop;
  {
    std::lock_guard lock(ss->keepaliveMu);
    stop = ss->keepaliveCancel;
  }
  if (stop) stop();
  opts.Logger->Info("server session disconnected", {{"session_id", ss->ID()}});
}

}  // namespace tavrin
