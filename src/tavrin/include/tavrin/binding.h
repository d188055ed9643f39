// The glue between a transport connection, the JSON-RPC connection and a
// session: connect binds a new session before the first message is read;
// the canceller acts on "notifications/cancelled" the moment it is read;
// readerPath decides which requests take the fast path; call and cancelCall
// send this side's requests and tell the peer when this side gives up on
// one; handleNotify and handleSend push outgoing messages through the
// session's sending chain; startKeepalive pings the peer.
//
// Who decides what on the fast path of a request:
//   - readerPath (here), from the request's row and the receiving chain:
//     whether it may be handled on the connection's reader task, and
//     whether it gets its row's fixed answer without gate and dispatch
//     (the session handler's Handler::FixedAnswer, which the connection
//     writes as it is);
//   - the JSON-RPC connection (jsonrpc2/conn.h), from its own state only:
//     whether nothing is ahead of such a request, so that it can run on the
//     reader task now, in its turn; it hands that turn (jsonrpc2::ReaderTurn)
//     to the answer's write;
//   - the standard-stream connection (transport.h): when output written in
//     the turn of its own Read leaves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/coro.h>
#include <tavrin/base/error.h>
#include <tavrin/base/log.h>
#include <tavrin/jsonrpc2/conn.h>
#include <tavrin/jsonrpc2/jsonrpc2.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/dispatch.h>
#include <tavrin/meta.h>
#include <tavrin/transport.h>

namespace tavrin {

class ServerSession;
struct ServerOptions;
struct ServerSessionState;

// ErrConnectionClosed: an outgoing call met a connection that is closing.
extern const base::Error ErrConnectionClosed;  // "connection closed"

// binder is what a server offers connect: make and register the session of
// a new connection, and forget it once the connection has ended.
class binder {
 public:
  virtual ~binder() = default;
  // transport_conn is the transport connection, rpc_conn the JSON-RPC
  // connection over it. state may be null (a fresh session); on_close may
  // be empty.
  virtual std::shared_ptr<ServerSession> bind(std::shared_ptr<tavrin::TransportConnection> transport_conn,
                                              std::shared_ptr<jsonrpc2::Connection> rpc_conn,
                                              const ServerSessionState* state, std::function<void()> on_close) = 0;
  // Called with the connection's state lock held: must not call back into
  // the connection.
  virtual void disconnect(const std::shared_ptr<ServerSession>& session) = 0;
  // plainChain reports whether the receiving chain holds only the engine's
  // own middleware, which never waits: then a request whose handler never
  // waits cannot wait on its way to it either. readerPath asks, on the
  // reader task, for every request that could take the fast path.
  virtual bool plainChain() const { return false; }
};

// readerPath is the one place that decides which requests take the fast
// path, from their row (methodInfo) and the receiving chain:
//   - onReader: the request may be handled on the connection's reader task
//     (its row has onReaderFlag, the chain is plain, and the application
//     has no handler of its own for it, appHandler); the answer is the tag
//     the connection's Handler::Inline gives (0: the ordinary way);
//   - fixedAnswer: a call so tagged that has no params gets its row's
//     fixed result straight away, without gate and dispatch (while the
//     chain is still plain). Only such calls can get one: a fixed result
//     belongs to a row answered on the reader, and a chain never becomes
//     plain again once middleware is added.
// It reads the receiving table once, when it is made, and the chain for
// every decision. Thread safety: const after construction; table, chain
// and options must outlive it (the server outlives its sessions).
class readerPath {
 public:
  readerPath(const methodInfoMap& table, const binder& chain, const ServerOptions* options);

  unsigned onReader(const jsonrpc2::Request& req) const;
  // The answer for req, which onReader tagged tag, or null when it goes to
  // the gate.
  const jsonrpc2::Payload* fixedAnswer(const jsonrpc2::Request& req, unsigned tag) const;

 private:
  // The rows with onReaderFlag: a few, found faster by a scan than by the
  // table's lookup, those with a fixed result first. A request's tag is
  // its row's place here, plus one.
  struct entry {
    std::string_view method;
    const methodInfo* row;
  };

  std::vector<entry> rows_;
  const binder& chain_;
  const ServerOptions* options_;  // null: no application handlers
};

// cancellationPropagator is the optional ability of a transport connection
// to have the connection context's cancellation reach request contexts.
class cancellationPropagator {
 public:
  virtual ~cancellationPropagator() = default;
  virtual bool propagateCancellation() const = 0;
};

// canceller is the preempter of every connection: it cancels the call that
// a "notifications/cancelled" names at once, on the reader task, before the
// next message is read, and passes every request on.
class canceller final : public jsonrpc2::Preempter {
 public:
  jsonrpc2::Outcome Preempt(const base::Context& ctx, const jsonrpc2::Request& req) override;
  // Only cancellation notices; every other request passes untouched.
  bool Wants(const jsonrpc2::Request& req) const override;

  // Set once by the bind step; the connection owns the canceller.
  std::weak_ptr<jsonrpc2::Connection> conn;
  bool bound = false;
};

// connect connects t and builds the JSON-RPC connection whose bind step
// makes the session through b. The transport's error is returned unchanged.
// finish_calls_at_end_of_input lets the calls still in flight when the input
// ends finish and be answered (jsonrpc2::ConnectionConfig).
base::Result<std::shared_ptr<ServerSession>> connect(const base::Context& ctx, Transport& t, binder& b,
                                                     const ServerSessionState* state,
                                                     std::function<void()> on_close,
                                                     std::shared_ptr<base::Logger> logger,
                                                     bool finish_calls_at_end_of_input = false);

// call sends method with params and waits for the reply, decoded into
// result (when given). Errors: "%w: calling %q: %v" over ErrConnectionClosed
// when the connection is closing; the context's error (joined with the
// cancellation notice's send error) when ctx ended; "calling %q: %w" for an
// error reply or a result that does not decode.
base::Error call(const base::Context& ctx, jsonrpc2::Connection& conn, std::string_view method,
                 const jsonrpc2::Payload& params, Result* result);

// callAsync is call as a coroutine: it holds no thread while it waits for
// the reply. ctx, method, params and result live until the task has ended.
base::Task<base::Error> callAsync(const base::Context& ctx, jsonrpc2::Connection& conn, std::string_view method,
                                  const jsonrpc2::Payload& params, Result* result);
// awaitCall waits for c's response or ctx's end, holding no thread: the
// response's error (nil for a result), or ctx's error (the call stays
// outstanding).
base::Task<base::Error> awaitCall(const base::Context& ctx, std::shared_ptr<jsonrpc2::AsyncCall> c);

// cancelCall tells the peer that this side gave up on c (with a 5-second
// limit of its own), then answers c locally with ctx's error.
base::Error cancelCall(const base::Context& ctx, jsonrpc2::Connection& conn,
                       const std::shared_ptr<jsonrpc2::AsyncCall>& c);

// callSubscriptionsListen sends a long-lived listen call and cancels it
// when ctx ends; the waiting task ends with it.
void callSubscriptionsListen(const base::Context& ctx, const std::shared_ptr<jsonrpc2::Connection>& conn,
                             std::string_view method, const jsonrpc2::Payload& params);

// handleNotify sends a notification through the session's sending chain.
// The ...Async forms are coroutines that hold no thread while they wait
// (their arguments live until the task has ended); the plain forms wait on
// the calling thread, which must not be one of the coroutine pool's.
base::Task<base::Error> handleNotifyAsync(const base::Context& ctx, const std::string& method,
                                          const std::shared_ptr<Request>& req);
base::Error handleNotify(const base::Context& ctx, const std::string& method, const std::shared_ptr<Request>& req);

// handleSend sends a request through the session's sending chain and
// returns its reply as R; a reply of another type is a programming error.
base::Task<base::Result<std::shared_ptr<Result>>> handleSendAnyAsync(const base::Context& ctx,
                                                                     const std::string& method,
                                                                     const std::shared_ptr<Request>& req);
base::Result<std::shared_ptr<Result>> handleSendAny(const base::Context& ctx, const std::string& method,
                                                    const std::shared_ptr<Request>& req);
namespace detail {
template <class R>
base::Result<std::shared_ptr<R>> replyAs(base::Result<std::shared_ptr<Result>> res, const std::string& method) {
  if (!res) return base::Unexpected(res.error());
  auto typed = std::dynamic_pointer_cast<R>(*res);
  if (*res && !typed) internalPanic("handleSend: reply of an unexpected type for " + method);
  return typed;
}
}  // namespace detail
template <class R>
base::Task<base::Result<std::shared_ptr<R>>> handleSendAsync(const base::Context& ctx, const std::string& method,
                                                             const std::shared_ptr<Request>& req) {
  co_return detail::replyAs<R>(co_await handleSendAnyAsync(ctx, method, req), method);
}
template <class R>
base::Result<std::shared_ptr<R>> handleSend(const base::Context& ctx, const std::string& method,
                                            const std::shared_ptr<Request>& req) {
  return detail::replyAs<R>(handleSendAny(ctx, method, req), method);
}

// keepaliveSession is what keep-alive needs of a session.
class keepaliveSession {
 public:
  virtual ~keepaliveSession() = default;
  // A coroutine: ctx lives until its task has ended.
  virtual base::Task<base::Error> keepalivePing(const base::Context& ctx) = 0;
  // Closing may wait (for the session's connection to end).
  virtual base::Error keepaliveClose() = 0;
};

// startKeepalive pings s every interval (each ping limited to half the
// interval) from a coroutine of its own, which holds no thread between
// pings; store_stop receives the function that stops it. After threshold consecutive failures (below 1: 1) the session
// is closed; a peer without "ping" (method not found) ends keep-alive
// quietly. done, when given, is told when the task has ended.
void startKeepalive(std::shared_ptr<keepaliveSession> s, std::chrono::nanoseconds interval, int64_t threshold,
                    const std::function<void(std::function<void()>)>& store_stop,
                    std::shared_ptr<base::Logger> logger, base::WaitGroup* done = nullptr);

}  // namespace tavrin
