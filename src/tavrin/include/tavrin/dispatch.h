// Method tables and request dispatch.
//
// Every protocol method is one row of one of two static tables: the methods
// a server receives (serverMethodInfos) and the methods a client receives,
// which a server uses as the table of what it may send (clientMethodInfos).
// A row holds every fact about its method: its flags (notification, params
// optional, classic-only or new-only, handshake, sequential, answered on
// the reader, may answer with input requests), its fixed answer if it has
// one, how to decode the params, how to wrap them into a request, which
// handler serves it and how to make an empty result record for a reply.
// Adding a method is its row, its records and its handler; the code that
// acts on a fact reads it from the row:
//   - checkRequest and the params decoders: notificationFlag, paramsOptionalFlag;
//   - the session gate (session.h): classicOnlyFlag, newOnlyFlag, handshakeFlag,
//     sequentialFlag;
//   - the fast path (readerPath, binding.h): onReaderFlag, fixedResult, appHandler;
//   - the multi-round-trip fallback (mrtr.h): inputRequestsFlag;
//   - defaultSendingMethodHandler: notificationFlag.
//
// Dispatch of one incoming request: checkRequest finds the row, the row
// decodes the params, the session's receiving chain (middleware around
// defaultReceivingMethodHandler) gets the wrapped request, and the row's
// handler answers.
//
// Handlers are coroutines (MethodHandler gives a base::Task): a request that
// waits holds no thread. A row whose handler answers without waiting
// (every engine method but the three that call an application's feature
// handler) is written as a plain function (handleNow) and its coroutine
// form made from it; when its row says the application may handle the
// method too with a synchronous handler of its own (appHandler), that form
// runs it on the growable pool (base::Blocking), as any synchronous
// handler of the application's runs.
//
// Thread safety: the tables are built once, before first use, and only
// read afterwards. Handlers run concurrently.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/coro.h>
#include <tavrin/base/error.h>
#include <tavrin/base/format.h>
#include <tavrin/json/json.h>
#include <tavrin/jsonrpc2/conn.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/meta.h>
#include <tavrin/protocol.h>

namespace tavrin {

class Server;
class ServerSession;
struct ServerOptions;
class ClientSession;

// MethodResult is what a handler returns: a result (null for notifications)
// or an error.
using MethodResult = base::Result<std::shared_ptr<Result>>;

// MethodHandler serves one request: (context, method, request) → the task
// of its result. Handlers, middleware and the default handlers all have
// this form. The arguments are borrowed: the caller keeps them alive until
// the task has ended, so a handler may use them across its waits, and
// passes them (or values of its own that outlive the call) on. A handler
// must not block its thread: to call code that may, it awaits
// base::Blocking. A middleware written as a coroutine lambda keeps what it
// captures in the lambda (the chain keeps the lambda alive):
//
//   server.AddReceivingMiddleware({[](tavrin::MethodHandler next) -> tavrin::MethodHandler {
//     return [next](const tavrin::Context& ctx, const std::string& method,
//                   const std::shared_ptr<tavrin::Request>& req) -> tavrin::base::Task<tavrin::MethodResult> {
//       auto res = co_await next(ctx, method, req);
//       co_return res;
//     };
//   }});
using MethodHandler = std::function<base::Task<MethodResult>(const base::Context&, const std::string&,
                                                             const std::shared_ptr<Request>&)>;

// syncMethodHandler is a handler that answers at once, on the calling
// thread: the form of a row's handler that never waits (handleNow).
using syncMethodHandler =
    std::function<MethodResult(const base::Context&, const std::string&, const std::shared_ptr<Request>&)>;

// A Middleware wraps a handler into another.
using Middleware = std::function<MethodHandler(MethodHandler)>;

// methodFlags bits of a row.
using methodFlags = unsigned;
// The method is a notification: it must come without an id and gets no reply.
inline constexpr methodFlags notificationFlag = 1;
// "params" may be absent or null; the handler then gets null params.
inline constexpr methodFlags paramsOptionalFlag = 2;
// Gone from the new protocol: a new-protocol request for it is refused
// (method not found).
inline constexpr methodFlags classicOnlyFlag = 4;
// Only in the new protocol: a classic request for it is refused (method
// not found).
inline constexpr methodFlags newOnlyFlag = 8;
// Part of the handshake: admitted before the session is initialised (in
// the protocol the method belongs to).
inline constexpr methodFlags handshakeFlag = 16;
// Its handler never waits for anything (a lock held briefly at most), so
// while the receiving chain holds only the engine's own middleware the
// request may be handled on the connection's reader task, with the row's
// handleNow (unless appHandler says otherwise).
inline constexpr methodFlags onReaderFlag = 32;
// Its handler may answer with input requests; for classic clients the
// multi-round-trip fallback carries them out and retries the request.
inline constexpr methodFlags inputRequestsFlag = 64;
// A call handled to its end before the next message is taken up, so that
// every later message sees the state it leaves ("initialize"). Other calls
// let the next message start once they have passed the gate; notifications
// are always handled to their end.
inline constexpr methodFlags sequentialFlag = 128;

class Session;

// methodExtras are a row's facts beyond its flags (see methodInfo).
struct methodExtras {
  std::string_view fixedResult = {};
  bool (*appHandler)(const ServerOptions&) = nullptr;
};

namespace detail {
// asyncOf is the coroutine form of a row's handleNow: it runs now at once,
// or on the growable pool when appHandler reports, from the options of the
// request's server, that the application's own handler takes part.
MethodHandler asyncOf(syncMethodHandler now, bool (*app_handler)(const ServerOptions&));
}  // namespace detail

// methodInfo is one row of a method table.
struct methodInfo {
  bool has(methodFlags f) const { return (flags & f) != 0; }

  methodFlags flags = 0;
  // The answer the handler always gives a call without params ("ping": {}),
  // or none. Such a call passes the gate in any state (the row is a
  // handshake method of the classic protocol, params optional), so while
  // the receiving chain is plain it gets this answer without gate and
  // dispatch.
  jsonrpc2::Payload fixedResult;
  // Whether the application handles the method too, with a synchronous
  // handler of its own in the server options that may block: the row's
  // handler then runs on the growable pool, and a row answered on the
  // reader takes the ordinary way instead. Null: it never does.
  bool (*appHandler)(const ServerOptions&) = nullptr;
  // Decodes the raw "params" (empty when absent) into the row's record.
  std::function<base::Result<std::shared_ptr<Params>>(std::string_view raw)> unmarshalParams;
  // Wraps decoded params (null when absent) for handlers.
  std::shared_ptr<Request> (*newRequest)(Session& session, std::shared_ptr<Params> params,
                                         std::shared_ptr<RequestExtra> extra) = nullptr;
  // The handler, as dispatch calls it (server rows; null on client rows).
  MethodHandler handleMethod;
  // The same handler as a plain function, for rows whose handler never
  // waits; null for the others. The reader path calls it directly.
  syncMethodHandler handleNow;
  // A fresh empty result record, into which a reply is decoded (sending side
  // only). Null for notifications.
  std::shared_ptr<Result> (*newResult)() = nullptr;
};

using methodInfoMap = std::map<std::string, methodInfo, std::less<>>;

// findMethodInfo: method's row in table, or null.
const methodInfo* findMethodInfo(const methodInfoMap& table, std::string_view method);

// Session is what dispatch sees of a server or client session.
class Session {
 public:
  virtual ~Session() = default;
  // The session identifier ("" over standard streams).
  virtual std::string ID() const = 0;
  virtual std::shared_ptr<jsonrpc2::Connection> getConn() const = 0;
  // The heads of the session's handler chains; a request keeps the head it
  // read even when middleware is added meanwhile.
  virtual std::shared_ptr<const MethodHandler> receivingMethodHandler() const = 0;
  virtual std::shared_ptr<const MethodHandler> sendingMethodHandler() const = 0;
  // The tables; they never change once the session exists.
  virtual const methodInfoMap& receivingMethodInfos() const = 0;
  virtual const methodInfoMap& sendingMethodInfos() const = 0;
  // The server session behind this session, or null on a client.
  virtual std::shared_ptr<ServerSession> serverSession() { return nullptr; }
  // The client session behind this session, or null on a server.
  virtual std::shared_ptr<ClientSession> clientSession() { return nullptr; }
};

// The two tables.
const methodInfoMap& serverMethodInfos();
const methodInfoMap& clientMethodInfos();

// checkRequest finds req's row in table. Errors: "%w: %q unsupported" over
// ErrNotHandled (no row); "%w: unexpected id for %q" and "%w: missing id for
// %q" over ErrInvalidRequest; "%w: missing required \"params\"" over
// ErrInvalidRequest (required params absent).
base::Result<const methodInfo*> checkRequest(const jsonrpc2::Request& req, const methodInfoMap& table);
// The same checks against a row found already (null: the method has none).
base::Result<const methodInfo*> checkRequest(const jsonrpc2::Request& req, const methodInfo* row);

// handleReceive dispatches one incoming request on session: check, decode
// (failures read "handling '%s': %w"), wrap, then the session's receiving
// chain. ctx, session and req live until the task has ended.
base::Task<MethodResult> handleReceive(const base::Context& ctx, Session& session, const jsonrpc2::Request& req);
// The same with req's row in the session's receiving table looked up
// already (null: the method has none), as the gate has it.
base::Task<MethodResult> handleReceive(const base::Context& ctx, Session& session, const jsonrpc2::Request& req,
                                       const methodInfo* row);
// handleReceiveNow is handleReceive on the calling thread, for a request of
// a row with handleNow while the chain is plain (the reader path): the
// row's handler is then what the chain would call. A chain that stopped
// being plain meanwhile is run, and waited for, after all.
MethodResult handleReceiveNow(const base::Context& ctx, Session& session, const jsonrpc2::Request& req,
                              const methodInfo* row, bool plain_chain);

// The innermost handler of every receiving chain: the row's handler.
base::Task<MethodResult> defaultReceivingMethodHandler(const base::Context& ctx, const std::string& method,
                                                       const std::shared_ptr<Request>& req);
// The handler every outgoing request and notification passes through:
// notifications (rows with notificationFlag) are sent as they are and give
// a null result; requests are called and their reply decoded into the row's
// result record. It holds no thread while it waits for the reply.
base::Task<MethodResult> defaultSendingMethodHandler(const base::Context& ctx, const std::string& method,
                                                     const std::shared_ptr<Request>& req);

// addMiddleware wraps slot with mw: mw[0] becomes the outermost, seeing each
// request first and its result last.
void addMiddleware(MethodHandler& slot, const std::vector<Middleware>& mw);

// ---- rows ----

// typedMethodHandler is an adapted handler that remembers its params and
// result records (R is void for notifications): a coroutine (fn), or a
// handler that never waits (now), whose coroutine form the row makes.
template <class P, class R>
struct typedMethodHandler {
  MethodHandler fn;
  syncMethodHandler now;
};

// orZero gives typed params as Params, null staying null.
template <class P>
std::shared_ptr<Params> orZero(std::shared_ptr<P> p) {
  if (!p) return nullptr;
  return std::shared_ptr<Params>(std::move(p));
}

namespace detail {
[[noreturn]] void badRequestType(std::string_view method, std::string_view want);
base::Error unmarshalParamsError(std::string_view raw, std::string_view type_name, const base::Error& err);
base::Error missingParamsError();
MethodResult toMethodResult(base::Error err);
}  // namespace detail

// unmarshalParamsFor is the params decoder of every row but "initialize":
// absent params stay null; JSON null leaves the record null; decoding
// failures read "%w: unmarshaling %q into a %T: %w" over ErrInvalidParams
// (without it under the switch "nowrapinvalidparams"); null where params
// are required fails with "%w: missing required \"params\"" over
// ErrInvalidRequest.
template <class P>
base::Result<std::shared_ptr<Params>> unmarshalParamsFor(std::string_view raw, methodFlags flags) {
  std::shared_ptr<P> p;
  if (!raw.empty()) {
    if (base::Error err = json::Unmarshal(raw, p)) {
      return base::Unexpected(detail::unmarshalParamsError(raw, recordTypeName<P>(), err));
    }
  }
  if ((flags & paramsOptionalFlag) != 0 || p) return orZero(std::move(p));
  return base::Unexpected(detail::missingParamsError());
}

// newServerRequestFor wraps params into a ServerRequest<P>.
template <class P>
std::shared_ptr<Request> newServerRequestFor(Session& session, std::shared_ptr<Params> params,
                                             std::shared_ptr<RequestExtra> extra) {
  std::shared_ptr<P> typed;
  if (params) {
    typed = std::dynamic_pointer_cast<P>(params);
    if (!typed) detail::badRequestType("newRequest", recordTypeName<P>());
  }
  return std::make_shared<ServerRequest<P>>(session.serverSession(), std::move(typed), std::move(extra));
}

template <class R>
std::shared_ptr<Result> newResultFor() {
  return std::make_shared<R>();
}

// newMethodInfo is the generic row constructor. h is the handler's
// coroutine form, or null when now, the handler that never waits, gives it.
template <class P, class R>
methodInfo newMethodInfo(MethodHandler h, syncMethodHandler now, methodFlags flags,
                         std::shared_ptr<Request> (*new_request)(Session&, std::shared_ptr<Params>,
                                                                std::shared_ptr<RequestExtra>),
                         methodExtras extras = {}) {
  methodInfo info;
  info.flags = flags;
  if (!extras.fixedResult.empty()) info.fixedResult = jsonrpc2::Payload::Raw(std::string(extras.fixedResult));
  info.appHandler = extras.appHandler;
  info.unmarshalParams = [flags](std::string_view raw) { return unmarshalParamsFor<P>(raw, flags); };
  info.newRequest = new_request;
  if (!h && now) h = detail::asyncOf(now, extras.appHandler);
  info.handleMethod = std::move(h);
  info.handleNow = std::move(now);
  if constexpr (!std::is_void_v<R>) info.newResult = &newResultFor<R>;
  return info;
}

// newServerMethodInfo: a server row; requests are ServerRequest<P> with the
// transport's extras.
template <class P, class R>
methodInfo newServerMethodInfo(typedMethodHandler<P, R> h, methodFlags flags, methodExtras extras = {}) {
  return newMethodInfo<P, R>(std::move(h.fn), std::move(h.now), flags, &newServerRequestFor<P>, extras);
}

// newClientRequestFor wraps params into a ClientRequest<P>.
template <class P>
std::shared_ptr<Request> newClientRequestFor(Session& session, std::shared_ptr<Params> params,
                                             std::shared_ptr<RequestExtra>) {
  std::shared_ptr<P> typed;
  if (params) {
    typed = std::dynamic_pointer_cast<P>(params);
    if (!typed) detail::badRequestType("newRequest", recordTypeName<P>());
  }
  return std::make_shared<ClientRequest<P>>(session.clientSession(), std::move(typed));
}

// newClientMethodInfo: a client row; requests are ClientRequest<P>. On a
// server the row only says what may be sent and into which record the
// reply is decoded; on a client its handler serves the server's message.
template <class P, class R>
methodInfo newClientMethodInfo(typedMethodHandler<P, R> h, methodFlags flags) {
  return newMethodInfo<P, R>(std::move(h.fn), std::move(h.now), flags, &newClientRequestFor<P>);
}
// A client row without a handler: the client answers it as an unknown method.
template <class P, class R>
methodInfo newClientMethodInfo(methodFlags flags) {
  return newMethodInfo<P, R>(nullptr, nullptr, flags, &newClientRequestFor<P>);
}

// ---- adapters ----

namespace detail {
template <class P>
const ServerRequest<P>& asServerRequest(const std::string& method, const std::shared_ptr<Request>& req) {
  auto* typed = dynamic_cast<const ServerRequest<P>*>(req.get());
  if (typed == nullptr) badRequestType(method, recordTypeName<P>());
  return *typed;
}
Server& serverOf(const std::string& method, const ServerSession* session);
}  // namespace detail

namespace detail {
template <class R>
MethodResult toMethodResult(base::Result<std::shared_ptr<R>> res) {
  if (!res) return base::Unexpected(res.error());
  return std::shared_ptr<Result>(std::move(*res));
}
}  // namespace detail

namespace detail {
ServerSession& sessionOf(const std::string& method, ServerSession* session);
}  // namespace detail

// serverSessionMethod adapts a ServerSession member taking only the params
// (null when the request had none).
template <class P, class R>
typedMethodHandler<P, R> serverSessionMethod(
    base::Result<std::shared_ptr<R>> (ServerSession::*f)(const base::Context&, const std::shared_ptr<P>&)) {
  return {nullptr, [f](const base::Context& ctx, const std::string& method, const std::shared_ptr<Request>& req) -> MethodResult {
    const ServerRequest<P>& r = detail::asServerRequest<P>(method, req);
    return detail::toMethodResult((detail::sessionOf(method, r.Session.get()).*f)(ctx, r.Params));
  }};
}
template <class P>
typedMethodHandler<P, void> serverSessionMethod(base::Error (ServerSession::*f)(const base::Context&,
                                                                                 const std::shared_ptr<P>&)) {
  return {nullptr, [f](const base::Context& ctx, const std::string& method, const std::shared_ptr<Request>& req) -> MethodResult {
    const ServerRequest<P>& r = detail::asServerRequest<P>(method, req);
    return detail::toMethodResult((detail::sessionOf(method, r.Session.get()).*f)(ctx, r.Params));
  }};
}

// ---- payloads ----

// resultPayload carries a handler's result to the connection, which encodes
// it when it writes the response: with the record's own JSON form, HTML-safe
// only for records that have an encoder of their own.
struct resultPayload {
  std::shared_ptr<const Result> result;
};
void EncodeJSON(json::Writer& w, const resultPayload& p);

// paramsPayload carries outgoing params for the duration of one send.
struct paramsPayload {
  const Params* params = nullptr;
};
void EncodeJSON(json::Writer& w, const paramsPayload& p);

// toPayload: the absent Payload for a null result.
jsonrpc2::Payload toPayload(std::shared_ptr<const Result> result);

}  // namespace tavrin
