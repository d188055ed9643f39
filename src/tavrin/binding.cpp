#include <tavrin/binding.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <tavrin/base/format.h>
#include <tavrin/base/task.h>
#include <tavrin/base/timer.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/client_requests.h>
#include <tavrin/methods.h>
#include <tavrin/protocol.h>
#include <tavrin/server.h>
#include <tavrin/session.h>

#include "server_parts.h"

namespace tavrin {

const base::Error ErrConnectionClosed = base::New("connection closed");

namespace {

constexpr auto kCancelNoticeLimit = std::chrono::seconds(5);

// sameName compares two names of the same size n without a call: on the
// reader's fast path a library memcmp would cost more than the comparison
// of a short name itself. Loads overlap, and never leave the names.
bool sameName(const char* a, const char* b, size_t n) {
  auto load8 = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  auto load4 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (n >= 8) {
    if (load8(a) != load8(b) || load8(a + n - 8) != load8(b + n - 8)) return false;
    return n <= 16 || std::memcmp(a + 8, b + 8, n - 16) == 0;
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// sessionHandler passes every request to the session's gate, except what
// its readerPath answers itself, and tells the connection what readerPath
// lets run on the reader task.
class sessionHandler final : public jsonrpc2::Handler {
 public:
  sessionHandler(std::weak_ptr<ServerSession> session, readerPath path)
      : session_(std::move(session)), path_(std::move(path)) {}

  // Every request goes through the session's gate; the connection only
  // ever calls the asynchronous form.
  jsonrpc2::Outcome Handle(const base::Context& ctx, const jsonrpc2::Request& req) override {
    return base::SyncWait(HandleAsync(ctx, req, jsonrpc2::Releaser()));
  }
  base::Task<jsonrpc2::Outcome> HandleAsync(const base::Context& ctx, const jsonrpc2::Request& req,
                                            jsonrpc2::Releaser release) override {
    auto ss = session_.lock();
    if (!ss) co_return jsonrpc2::ErrServerClosing;
    co_return co_await ss->handle(ctx, req, std::move(release));
  }
  unsigned Inline(const jsonrpc2::Request& req) const override { return path_.onReader(req); }
  // A fixed answer needs no session: once the session is gone the
  // connection is closing, and refuses the answer anyway.
  const jsonrpc2::Payload* FixedAnswer(const jsonrpc2::Request& req, unsigned tag) const override {
    return path_.fixedAnswer(req, tag);
  }
  jsonrpc2::Outcome HandleInline(const base::Context& ctx, const jsonrpc2::Request& req, unsigned tag) override {
    if (const jsonrpc2::Payload* answer = path_.fixedAnswer(req, tag)) return *answer;
    auto ss = session_.lock();
    if (!ss) return jsonrpc2::ErrServerClosing;
    return ss->handleNow(ctx, req);
  }

 private:
  std::weak_ptr<ServerSession> session_;
  readerPath path_;
};

}  // namespace

readerPath::readerPath(const methodInfoMap& table, const binder& chain, const ServerOptions* options)
    : chain_(chain), options_(options) {
  for (const auto& [method, row] : table) {
    if (row.has(onReaderFlag)) rows_.push_back({method, &row});
  }
  // Rows with a fixed result first: theirs are the calls that come in
  // floods (a client's pings).
  std::stable_partition(rows_.begin(), rows_.end(), [](const entry& e) { return bool(e.row->fixedResult); });
}

unsigned readerPath::onReader(const jsonrpc2::Request& req) const {
  const std::string& method = req.Method;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const std::string_view name = rows_[i].method;
    if (name.size() != method.size() || !sameName(name.data(), method.data(), name.size())) continue;
    const methodInfo& row = *rows_[i].row;
    if (!chain_.plainChain()) return 0;
    if (row.appHandler != nullptr && options_ != nullptr && row.appHandler(*options_)) return 0;
    return static_cast<unsigned>(i + 1);
  }
  return 0;
}

const jsonrpc2::Payload* readerPath::fixedAnswer(const jsonrpc2::Request& req, unsigned tag) const {
  if (tag == 0 || tag > rows_.size()) return nullptr;
  const methodInfo& row = *rows_[tag - 1].row;
  // Without params a request carries no metadata, so it is a classic one;
  // the row's fixed result is for exactly those (see checkRow). Middleware
  // added since the tag was given may wait: then the gate it is.
  if (!row.fixedResult || !req.IsCall() || !req.Params.empty() || !chain_.plainChain()) return nullptr;
  return &row.fixedResult;
}

bool canceller::Wants(const jsonrpc2::Request& req) const { return req.Method == methods::kNotificationsCancelled; }

jsonrpc2::Outcome canceller::Preempt(const base::Context& ctx, const jsonrpc2::Request& req) {
  if (req.Method == methods::kNotificationsCancelled) {
    CancelledParams params;
    // Empty params do not decode either: such a notice cancels nothing.
    if (base::Error err = json::Unmarshal(req.Params.view(), params)) return err;
    auto id = jsonrpc2::MakeID(params.RequestID);
    if (!id) return id.error();
    // Cancelled here, on the reader task, before anything read later is
    // accepted: a cancellation handed to a task of its own could land after
    // the peer has reused the id for a new call, and cancel that one.
    // Cancelling only runs the request context's (tiny) callbacks.
    if (auto c = conn.lock()) c->Cancel(*id);
  }
  return jsonrpc2::ErrNotHandled;
}

base::Result<std::shared_ptr<ServerSession>> connect(const base::Context& ctx, Transport& t, binder& b,
                                                     const ServerSessionState* state,
                                                     std::function<void()> on_close,
                                                     std::shared_ptr<base::Logger> logger,
                                                     bool finish_calls_at_end_of_input) {
  if (!logger) logger = base::DiscardLogger();
  auto connected = t.Connect(ctx);
  if (!connected) return base::Unexpected(connected.error());
  std::shared_ptr<tavrin::TransportConnection> transport_conn = std::move(*connected);

  auto preempter = std::make_shared<canceller>();
  // The session slot is shared by the bind step and OnDone; the connection
  // keeps only weak references to the session, which owns the connection.
  auto slot = std::make_shared<std::weak_ptr<ServerSession>>();
  std::shared_ptr<ServerSession> session;

  jsonrpc2::ConnectionConfig cfg;
  cfg.Reader = transport_conn;
  cfg.Writer = transport_conn;
  cfg.Closer = transport_conn;
  cfg.Preempter = preempter;
  cfg.Bind = [&](const std::shared_ptr<jsonrpc2::Connection>& conn) -> std::shared_ptr<jsonrpc2::Handler> {
    session = b.bind(transport_conn, conn, state, std::move(on_close));
    *slot = session;
    preempter->conn = conn;
    preempter->bound = true;
    return std::make_shared<sessionHandler>(
        session, readerPath(session->receivingMethodInfos(), b, &session->serverState().options()));
  };
  cfg.OnDone = [&b, slot] {
    if (auto ss = slot->lock()) b.disconnect(ss);
  };
  cfg.OnInternalError = [logger](const base::Error& err) {
    logger->Error("jsonrpc2 internal error", {{"error", err}});
  };
  if (const auto* p = dynamic_cast<const cancellationPropagator*>(transport_conn.get())) {
    cfg.PropagateCancellation = p->propagateCancellation();
  }
  cfg.FinishCallsAtEndOfInput = finish_calls_at_end_of_input;

  std::shared_ptr<jsonrpc2::Connection> conn = jsonrpc2::NewConnection(ctx, std::move(cfg));
  if (!preempter->bound) internalPanic("unbound preempter");
  (void)conn;  // the session owns it
  return session;
}

namespace {

// callOutcome turns what became of a call into call's error (see there).
base::Error callOutcome(const base::Context& ctx, jsonrpc2::Connection& conn, std::string_view method,
                        const std::shared_ptr<jsonrpc2::AsyncCall>& c, base::Error err, Result* result) {
  if (!err && result != nullptr) err = result->UnmarshalJSON(c->response().Result.view());
  if (base::Is(err, jsonrpc2::ErrClientClosing) || base::Is(err, jsonrpc2::ErrServerClosing)) {
    return base::Errorf("%w: calling %q: %v", ErrConnectionClosed, method, err);
  }
  if (ctx.Done()) {
    base::Error cancel_err = cancelCall(ctx, conn, c);
    return base::Join({ctx.Err(), cancel_err});
  }
  if (err) return base::Errorf("calling %q: %w", method, err);
  return {};
}

}  // namespace

base::Error call(const base::Context& ctx, jsonrpc2::Connection& conn, std::string_view method,
                 const jsonrpc2::Payload& params, Result* result) {
  std::shared_ptr<jsonrpc2::AsyncCall> c = conn.Call(ctx, method, params);
  base::Error err = c->Await(ctx);
  return callOutcome(ctx, conn, method, c, std::move(err), result);
}

base::Task<base::Error> awaitCall(const base::Context& ctx, std::shared_ptr<jsonrpc2::AsyncCall> c) {
  if (c->IsReady()) co_return c->response().Error;
  co_return co_await base::SuspendCancellable<base::Error>(
      // The hook runs on the call itself, which it need not keep.
      ctx, [&](auto done) { c->OnComplete([done, call = c.get()] { done(call->response().Error); }); },
      [&] { return ctx.Err(); });
}

base::Task<base::Error> callAsync(const base::Context& ctx, jsonrpc2::Connection& conn, std::string_view method,
                                  const jsonrpc2::Payload& params, Result* result) {
  std::shared_ptr<jsonrpc2::AsyncCall> c = conn.Call(ctx, method, params);
  base::Error err = co_await awaitCall(ctx, c);
  co_return callOutcome(ctx, conn, method, c, std::move(err), result);
}

base::Error cancelCall(const base::Context& ctx, jsonrpc2::Connection& conn,
                       const std::shared_ptr<jsonrpc2::AsyncCall>& c) {
  auto [nctx, release] = base::WithTimeout(base::WithoutCancel(ctx), kCancelNoticeLimit);
  CancelledParams params;
  params.Reason = ctx.Err().Message();
  params.RequestID = jsonrpc2::IDToJSON(c->id());
  base::Error err = conn.Notify(nctx, methods::kNotificationsCancelled, jsonrpc2::Payload::Of(std::move(params)));
  conn.Retire(c, ctx.Err());
  release();
  return err;
}

void callSubscriptionsListen(const base::Context& ctx, const std::shared_ptr<jsonrpc2::Connection>& conn,
                             std::string_view method, const jsonrpc2::Payload& params) {
  std::shared_ptr<jsonrpc2::AsyncCall> c = conn->Call(ctx, method, params);
  // The task ends when ctx does or when the call is answered, whichever
  // comes first; it owns everything it touches.
  base::Go([ctx, conn, c] {
    (void)c->Await(ctx);
    if (ctx.Done() && !c->IsReady()) (void)cancelCall(ctx, *conn, c);
  });
}

namespace {
std::shared_ptr<const MethodHandler> sendingChainOf(const std::shared_ptr<Request>& req, std::string_view who) {
  Session* session = req ? req->GetSession() : nullptr;
  if (session == nullptr) internalPanic(std::string(who) + ": request without a session");
  return session->sendingMethodHandler();
}
}  // namespace

base::Task<base::Error> handleNotifyAsync(const base::Context& ctx, const std::string& method,
                                          const std::shared_ptr<Request>& req) {
  std::shared_ptr<const MethodHandler> head = sendingChainOf(req, "handleNotify");
  auto res = co_await (*head)(ctx, method, req);
  co_return res ? base::Error() : res.error();
}

base::Error handleNotify(const base::Context& ctx, const std::string& method, const std::shared_ptr<Request>& req) {
  return base::SyncWait(handleNotifyAsync(ctx, method, req));
}

base::Task<base::Result<std::shared_ptr<Result>>> handleSendAnyAsync(const base::Context& ctx,
                                                                     const std::string& method,
                                                                     const std::shared_ptr<Request>& req) {
  std::shared_ptr<const MethodHandler> head = sendingChainOf(req, "handleSend");
  co_return co_await (*head)(ctx, method, req);
}

base::Result<std::shared_ptr<Result>> handleSendAny(const base::Context& ctx, const std::string& method,
                                                    const std::shared_ptr<Request>& req) {
  return base::SyncWait(handleSendAnyAsync(ctx, method, req));
}

namespace {

// keepaliveLoop is keep-alive's coroutine: it holds no thread between its
// pings, nor while one waits for its answer. Ticks come at a fixed interval
// from the start; ticks missed while a ping was out are dropped.
base::Task<void> keepaliveLoop(std::shared_ptr<keepaliveSession> session, std::chrono::nanoseconds interval,
                               int64_t threshold, std::shared_ptr<base::Logger> log, base::Context stop) {
  // Locals, not parameters: they go when the loop ends, before its owner
  // is told that it has.
  std::shared_ptr<keepaliveSession> s = std::move(session);
  std::shared_ptr<base::Logger> logger = std::move(log);
  const base::Context ctx = std::move(stop);
  base::Clock::time_point next = base::Clock::now() + interval;
  int64_t failures = 0;
  while (!co_await base::SleepUntil(ctx, next)) {
    const auto now = base::Clock::now();
    next += ((now - next) / interval + 1) * interval;
    auto limited = base::WithTimeout(ctx, std::chrono::nanoseconds(interval.count() / 2));
    base::Error err = co_await s->keepalivePing(limited.first);
    limited.second();
    if (!err) {
      failures = 0;
      continue;
    }
    if (ctx.Done()) break;  // stopped while pinging: nothing to report
    // A peer without "ping" is not a failing peer.
    if (base::Is(err, jsonrpc2::ErrMethodNotFound)) break;
    ++failures;
    if (failures >= threshold) {
      logger->Error("keepalive ping failed; closing session",
                    {{"error", err}, {"consecutiveFailures", failures}, {"failureThreshold", threshold}});
      // Closing waits for the connection to end.
      co_await base::Blocking([&] { (void)s->keepaliveClose(); });
      break;
    }
    logger->Warning("keepalive ping failed; tolerating below threshold",
                    {{"error", err}, {"consecutiveFailures", failures}, {"failureThreshold", threshold}});
  }
}

}  // namespace

void startKeepalive(std::shared_ptr<keepaliveSession> s, std::chrono::nanoseconds interval, int64_t threshold,
                    const std::function<void(std::function<void()>)>& store_stop,
                    std::shared_ptr<base::Logger> logger, base::WaitGroup* done) {
  // Not derived from any request: keep-alive lives as long as the session.
  auto stopper = base::WithCancel(base::Context::Background());
  base::Context ctx = stopper.first;
  base::CancelFunc cancel = stopper.second;
  store_stop([cancel] { cancel(); });
  if (threshold < 1) threshold = 1;
  if (!logger) logger = base::DiscardLogger();
  if (done != nullptr) done->Add(1);
  base::Spawn(keepaliveLoop(std::move(s), interval, threshold, std::move(logger), std::move(ctx)), [cancel, done] {
    cancel();
    if (done != nullptr) done->Done();
  });
}

}  // namespace tavrin
