/*
 * Builds the server's and the client's tables of JSON-RPC methods and moves requests through them
 * in both directions. An incoming request is matched to its row, checked for id and params,
 * decoded, wrapped in a Request and sent down the session's receiving chain;
 * defaultReceivingMethodHandler then calls the row's handler, while handleReceiveNow can call the
 * row's direct handler without the chain. An outgoing request ends in defaultSendingMethodHandler,
 * which sends it over the session's connection and has the reply decoded. The tables are built and
 * checked once and only read afterwards, so lookups take no lock.
 */
#include <tavrin/dispatch.h>

#include <initializer_list>
#include <utility>

#include <tavrin/base/format.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/binding.h>
#include <tavrin/client.h>
#include <tavrin/client_session.h>
#include <tavrin/methods.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/server.h>
#include <tavrin/session.h>
#include <tavrin/tavrindebug/tavrindebug.h>

#include "client_dispatch.h"
#include "server_parts.h"

namespace tavrin {
namespace {

// The "initialize" row decodes with the records' own decoder: the params
// arrive in the new-protocol capability form, and its errors carry no code.
methodInfo initializeMethodInfo(methodInfo info) {
  // Only the params decoder is replaced; the handler and flags that newServerMethodInfo set stay
  // as they are. The decoder's error is passed on unwrapped, and prepareRequest later adds the
  // method's name to it.
  info.unmarshalParams = [](std::string_view raw) -> base::Result<std::shared_ptr<Params>> {
    auto p = decodeInitializeParams(raw);
    if (!p) return base::Unexpected(p.error());
    return orZero(std::move(*p));
  };
  return info;
}

// Whether the application handles a method too, with a handler of its own
// in the options (appHandler of the method's row).
bool hasInitializedHandler(const ServerOptions& opts) { return static_cast<bool>(opts.InitializedHandler); }
bool hasCompletionHandler(const ServerOptions& opts) { return static_cast<bool>(opts.CompletionHandler); }
bool hasSubscribeHandler(const ServerOptions& opts) { return static_cast<bool>(opts.SubscribeHandler); }
bool hasUnsubscribeHandler(const ServerOptions& opts) { return static_cast<bool>(opts.UnsubscribeHandler); }
bool hasRootsListChangedHandler(const ServerOptions& opts) { return static_cast<bool>(opts.RootsListChangedHandler); }
bool hasProgressNotificationHandler(const ServerOptions& opts) {
  return static_cast<bool>(opts.ProgressNotificationHandler);
}

// checkRow stops the program on a row whose facts contradict each other.
void checkRow(std::string_view method, const methodInfo& info) {
  auto bad = [&](std::string_view why) { internalPanic(base::Sprintf("method table: %s: %s", method, why)); };
  const bool notification = info.has(notificationFlag);
  if (info.fixedResult) {
    // The short-cut skips the gate: only a classic handshake call without
    // params is sure to pass it unchanged.
    if (notification || info.has(newOnlyFlag) || !info.has(paramsOptionalFlag) || !info.has(handshakeFlag) ||
        !info.has(onReaderFlag)) {
      bad("a fixed result needs a classic handshake request with optional params, answered on the reader");
    }
  }
  // A row with neither form of handler passes these checks: it can still describe a method for
  // sending, and defaultReceivingMethodHandler answers ErrNotHandled for it.
  const bool served = info.handleMethod || info.handleNow;
  // The chain's default handler calls handleMethod only, so a row with just handleNow would work
  // on the reader and be refused everywhere else.
  if (served && !info.handleMethod) bad("no coroutine form of the handler");
  if (info.appHandler != nullptr && !info.handleNow) bad("appHandler is for handlers that never wait");
  // Without handleNow, handleReceiveNow would fall back to SyncWait and hold up the reader task
  // until the handler is done.
  if (info.has(onReaderFlag) && served && !info.handleNow) bad("a row answered on the reader needs handleNow");
  // The reader path skips the chain, so nothing on the way may act on it.
  if (info.has(onReaderFlag) && info.has(inputRequestsFlag)) bad("input requests are not answered on the reader");
  if (info.has(classicOnlyFlag) && info.has(newOnlyFlag)) bad("classic-only and new-only");
  // defaultSendingMethodHandler returns right after Notify and never looks at newResult for a
  // notification.
  if (notification && info.newResult != nullptr) bad("a notification has no result");
  if (notification && info.has(sequentialFlag)) bad("notifications are sequential anyway");
}

// The name is only a view, which is enough because tableOf copies it into the map's key.
struct namedRow {
  std::string_view method;
  methodInfo info;
};

// Leaked on purpose: the tables stay valid for tasks still running while
// the process exits.
const methodInfoMap* tableOf(std::initializer_list<namedRow> rows) {
  auto* table = new methodInfoMap;
  for (const namedRow& r : rows) {
    checkRow(r.method, r.info);
    // emplace keeps the first row and reports false for a repeated key; unchecked, the second row
    // would vanish without a trace.
    if (!table->emplace(std::string(r.method), r.info).second) {
      internalPanic(base::Sprintf("method table: %s twice", r.method));
    }
  }
  return table;
}

// On the reader: "ping" answers at once; "initialize" takes the session's
// and the server's locks, briefly; "notifications/initialized" only records
// the session's state unless the application handles it too, and handled
// there it never leaves pings queued behind it.
const methodInfoMap* buildServerMethodInfos() {
  constexpr methodFlags kN = notificationFlag;
  constexpr methodFlags kO = paramsOptionalFlag;
  constexpr methodFlags kClassic = classicOnlyFlag;
  constexpr methodFlags kNewOnly = newOnlyFlag;
  constexpr methodFlags kHandshake = handshakeFlag;
  constexpr methodFlags kReader = onReaderFlag;
  constexpr methodFlags kInputs = inputRequestsFlag;
  constexpr methodFlags kSequential = sequentialFlag;
  using SS = ServerSession;
  using SL = detail::sessionList;
  using FR = detail::featureRegistry;
  using SH = detail::subscriptionHub;
  namespace m = methods;
  // A row with flags 0 is a call that needs both an id and params. A fixed result has to satisfy
  // checkRow: the kPing row has one because it is no notification, is not new-only, and carries
  // the optional-params, handshake and reader flags. Dropping any of those three flags from it
  // stops the program while the table is built.
  return tableOf({
      {m::kCompletionComplete,
       newServerMethodInfo(detail::partMethod(&FR::complete), 0, {.appHandler = &hasCompletionHandler})},
      {m::kServerDiscover, newServerMethodInfo(detail::partMethod(&SL::discover), kO | kNewOnly | kHandshake)},
      {m::kInitialize,
       initializeMethodInfo(
           newServerMethodInfo(serverSessionMethod(&SS::initialize), kClassic | kHandshake | kSequential | kReader))},
      {m::kPing,
       newServerMethodInfo(serverSessionMethod(&SS::ping), kO | kClassic | kHandshake | kReader, {.fixedResult = "{}"})},
      {m::kPromptsList, newServerMethodInfo(detail::partMethod(&FR::listPrompts), kO)},
      {m::kPromptsGet, newServerMethodInfo(detail::partMethod(&FR::getPrompt), kInputs)},
      {m::kToolsList, newServerMethodInfo(detail::partMethod(&FR::listTools), kO)},
      {m::kToolsCall, newServerMethodInfo(detail::partMethod(&FR::callTool), kInputs)},
      {m::kResourcesList, newServerMethodInfo(detail::partMethod(&FR::listResources), kO)},
      {m::kResourcesTemplatesList, newServerMethodInfo(detail::partMethod(&FR::listResourceTemplates), kO)},
      {m::kResourcesRead, newServerMethodInfo(detail::partMethod(&FR::readResource), kInputs)},
      {m::kLoggingSetLevel, newServerMethodInfo(serverSessionMethod(&SS::setLevel), kClassic | kHandshake)},
      {m::kResourcesSubscribe, newServerMethodInfo(detail::partMethod(&SH::subscribe), kClassic | kHandshake,
                                                   {.appHandler = &hasSubscribeHandler})},
      {m::kSubscriptionsListen, newServerMethodInfo(detail::partMethod(&SH::subscriptionsListen), 0)},
      {m::kResourcesUnsubscribe, newServerMethodInfo(detail::partMethod(&SH::unsubscribe), kClassic | kHandshake,
                                                     {.appHandler = &hasUnsubscribeHandler})},
      {m::kNotificationsCancelled, newServerMethodInfo(serverSessionMethod(&SS::cancel), kN | kO)},
      {m::kNotificationsInitialized,
       newServerMethodInfo(serverSessionMethod(&SS::initialized), kN | kO | kClassic | kHandshake | kReader,
                           {.appHandler = &hasInitializedHandler})},
      {m::kNotificationsRootsListChanged,
       newServerMethodInfo(detail::partMethod(&SL::callRootsListChangedHandler), kN | kO | kClassic | kHandshake,
                           {.appHandler = &hasRootsListChangedHandler})},
      {m::kNotificationsProgress, newServerMethodInfo(serverSessionMethod(&SS::callProgressNotificationHandler), kN,
                                                      {.appHandler = &hasProgressNotificationHandler})},
  });
}

const methodInfoMap* buildClientMethodInfos() {
  constexpr methodFlags kN = notificationFlag;
  constexpr methodFlags kO = paramsOptionalFlag;
  using CS = ClientSession;
  using C = Client;
  namespace m = methods;
  // The completion row gives only its params and result types, with no handler function, while the
  // others pair a handler with their flags. No row here names the reader flag or an appHandler, so
  // those parts of checkRow matter for the server's table.
  return tableOf({
      {m::kCompletionComplete, newClientMethodInfo<CompleteParams, CompleteResult>(0)},
      {m::kPing, newClientMethodInfo(clientSessionMethod(&CS::ping), kO)},
      {m::kRootsList, newClientMethodInfo(clientMethod(&C::listRoots), kO)},
      {m::kSamplingCreateMessage, newClientMethodInfo(clientMethod(&C::createMessage), 0)},
      {m::kElicitationCreate, newClientMethodInfo(clientMethod(&C::elicit), kO)},
      {m::kNotificationsCancelled, newClientMethodInfo(clientSessionMethod(&CS::cancel), kN | kO)},
      {m::kNotificationsToolsListChanged, newClientMethodInfo(clientMethod(&C::callToolListChangedHandler), kN | kO)},
      {m::kNotificationsPromptsListChanged, newClientMethodInfo(clientMethod(&C::callPromptListChangedHandler), kN | kO)},
      {m::kNotificationsResourcesListChanged,
       newClientMethodInfo(clientMethod(&C::callResourceListChangedHandler), kN | kO)},
      {m::kNotificationsResourcesUpdated, newClientMethodInfo(clientMethod(&C::callResourceUpdatedHandler), kN | kO)},
      {m::kNotificationsMessage, newClientMethodInfo(clientMethod(&C::callLoggingMessageHandler), kN)},
      {m::kNotificationsProgress, newClientMethodInfo(clientMethod(&C::callProgressNotificationHandler), kN)},
      {m::kNotificationsElicitationComplete,
       newClientMethodInfo(clientMethod(&C::callElicitationCompleteHandler), kN | kO)},
      {m::kNotificationsSubscriptionsAcknowledged,
       newClientMethodInfo(clientSessionMethod(&CS::subscriptionsAcknowledged), kN | kO)},
  });
}

}  // namespace

// Built during static initialisation, before main; the accessors also
// build them on a first use that comes earlier.
const methodInfoMap& serverMethodInfos() {
  // A function-local static is initialised once even when threads race to it, and later calls only
  // read the pointer.
  static const methodInfoMap* table = buildServerMethodInfos();
  return *table;
}
const methodInfoMap& clientMethodInfos() {
  static const methodInfoMap* table = buildClientMethodInfos();
  return *table;
}
namespace {
// The comma expression calls both accessors for their side effect, so a contradictory or repeated
// row stops the program at start-up and not at the first request.
[[maybe_unused]] const bool kTablesBuilt = (serverMethodInfos(), clientMethodInfos(), true);
}  // namespace

namespace detail {

void badRequestType(std::string_view method, std::string_view want) {
  internalPanic(base::Sprintf("%s: request does not hold %s params", method, want));
}

base::Error unmarshalParamsError(std::string_view raw, std::string_view type_name, const base::Error& err) {
  // Read at every call: the switches are fixed before the first request.
  if (tavrindebug::Enabled(tavrindebug::kNoWrapInvalidParams)) {
    return base::Errorf("unmarshaling %q into a %s: %w", raw, type_name, err);
  }
  return base::Errorf("%w: unmarshaling %q into a %s: %w", jsonrpc2::ErrInvalidParams, raw, type_name, err);
}

// Absent params count as an invalid request, whereas params that are present but do not decode are
// reported by unmarshalParamsError as invalid params.
base::Error missingParamsError() {
  return base::Errorf("%w: missing required \"params\"", jsonrpc2::ErrInvalidRequest);
}

// Turns an error-only outcome into a MethodResult. No error becomes a success holding a null
// Result, which toPayload in turn maps to an empty payload.
MethodResult toMethodResult(base::Error err) {
  if (err) return base::Unexpected(std::move(err));
  return std::shared_ptr<Result>();
}

// Makes the coroutine form of a handler that has only a direct form. The captures live in the
// returned closure and not in the coroutine's frame, so the closure must outlive every task
// started from it, as must ctx, method and req, which are taken by reference.
MethodHandler asyncOf(syncMethodHandler now, bool (*app_handler)(const ServerOptions&)) {
  return [now = std::move(now), app_handler](const base::Context& ctx, const std::string& method,
                                            const std::shared_ptr<Request>& req) -> base::Task<MethodResult> {
    if (app_handler != nullptr) {
      Session* session = req ? req->GetSession() : nullptr;
      // A session without a server side leaves ss null, and the handler then runs directly below.
      std::shared_ptr<ServerSession> ss = session != nullptr ? session->serverSession() : nullptr;
      // The application's handler may block: a thread of its own for it.
      if (ss && app_handler(ss->serverState().options())) {
        // Capturing by reference works here because this coroutine stays suspended, with its
        // arguments alive, until the blocking call has finished.
        co_return co_await base::Blocking([&] { return now(ctx, method, req); });
      }
    }
    co_return now(ctx, method, req);
  };
}

// A missing session is treated as a programming error and not as bad input from the peer, so
// callers get a reference and need no null check.
Server& serverOf(const std::string& method, const ServerSession* session) {
  if (session == nullptr) internalPanic(method + ": request without a server session");
  return session->getServer();
}

ServerSession& sessionOf(const std::string& method, ServerSession* session) {
  if (session == nullptr) internalPanic(method + ": request without a server session");
  return *session;
}

}  // namespace detail

// The pointer leads into the table itself and is valid as long as the table; null means the method
// is unknown.
const methodInfo* findMethodInfo(const methodInfoMap& table, std::string_view method) {
  auto it = table.find(method);
  return it == table.end() ? nullptr : &it->second;
}

base::Result<const methodInfo*> checkRequest(const jsonrpc2::Request& req, const methodInfoMap& table) {
  return checkRequest(req, findMethodInfo(table, req.Method));
}

// Checks run from the general to the particular: known method, then id, then params. For example,
// "notifications/cancelled" with an id fails as "unexpected id", "ping" without one as "missing
// id", and a kToolsCall request with an id but no params as missing params. The classic-only and
// new-only flags are not looked at here.
base::Result<const methodInfo*> checkRequest(const jsonrpc2::Request& req, const methodInfo* row) {
  if (row == nullptr) {
    return base::Unexpected(base::Errorf("%w: %q unsupported", jsonrpc2::ErrNotHandled, req.Method));
  }
  const methodInfo& info = *row;
  bool notification = info.has(notificationFlag);
  if (notification && req.ID.IsValid()) {
    return base::Unexpected(base::Errorf("%w: unexpected id for %q", jsonrpc2::ErrInvalidRequest, req.Method));
  }
  if (!notification && !req.ID.IsValid()) {
    return base::Unexpected(base::Errorf("%w: missing id for %q", jsonrpc2::ErrInvalidRequest, req.Method));
  }
  if (!info.has(paramsOptionalFlag) && req.Params.empty()) {
    return base::Unexpected(detail::missingParamsError());
  }
  return &info;
}

// Not a coroutine itself: the row is looked up at the call, and the returned task still refers to
// ctx, session and req, which must live until it has ended.
base::Task<MethodResult> handleReceive(const base::Context& ctx, Session& session, const jsonrpc2::Request& req) {
  return handleReceive(ctx, session, req, findMethodInfo(session.receivingMethodInfos(), req.Method));
}

namespace {

// prepared is a request past checkRequest and decoding, wrapped for the
// chain.
base::Result<std::shared_ptr<Request>> prepareRequest(Session& session, const jsonrpc2::Request& req,
                                                      const methodInfo* row) {
  auto info = checkRequest(req, row);
  if (!info) return base::Unexpected(info.error());
  // The decoder runs even when the row let absent params through, so it must cope with empty text.
  auto params = (*info)->unmarshalParams(req.Params.view());
  // The cause is wrapped with %w, so a caller can still recognise ErrInvalidParams beneath the
  // added method name.
  if (!params) return base::Unexpected(base::Errorf("handling '%s': %w", req.Method, params.error()));
  std::shared_ptr<RequestExtra> extra;
  // The pointer form of any_cast gives null instead of throwing when Extra is empty or holds
  // another type; the request then gets a null extra.
  if (const auto* e = std::any_cast<std::shared_ptr<RequestExtra>>(&req.Extra)) extra = *e;
  return (*info)->newRequest(session, std::move(*params), std::move(extra));
}

}  // namespace

base::Task<MethodResult> handleReceive(const base::Context& ctx, Session& session, const jsonrpc2::Request& req,
                                       const methodInfo* row) {
  auto request = prepareRequest(session, req, row);
  if (!request) co_return base::Unexpected(request.error());
  // Read once: the request keeps the head it read.
  std::shared_ptr<const MethodHandler> head = session.receivingMethodHandler();
  // Awaiting here, instead of returning the inner task, keeps head and request alive in this frame
  // until the chain is done, even if the session's chain is replaced meanwhile.
  co_return co_await (*head)(ctx, req.Method, *request);
}

MethodResult handleReceiveNow(const base::Context& ctx, Session& session, const jsonrpc2::Request& req,
                              const methodInfo* row, bool plain_chain) {
  // An unknown method also goes this way and comes back as the ErrNotHandled error of
  // checkRequest.
  if (!plain_chain || row == nullptr || !row->handleNow) {
    // Middleware came in after the request was let onto this path: the
    // chain it is, on a thread that may wait for it.
    return base::SyncWait(handleReceive(ctx, session, req, row));
  }
  auto request = prepareRequest(session, req, row);
  if (!request) return base::Unexpected(request.error());
  // Bypasses both the chain and defaultReceivingMethodHandler, so whatever middleware would do
  // does not happen for this request.
  return row->handleNow(ctx, req.Method, *request);
}

// Looks the row up again by the method name it is given, so middleware that forwards another name
// reaches that name's handler. An unknown name and a row without a handler get the same
// ErrNotHandled.
base::Task<MethodResult> defaultReceivingMethodHandler(const base::Context& ctx, const std::string& method,
                                                       const std::shared_ptr<Request>& req) {
  Session* session = req ? req->GetSession() : nullptr;
  if (session == nullptr) co_return base::Unexpected(jsonrpc2::ErrNotHandled);
  const methodInfoMap& table = session->receivingMethodInfos();
  auto it = table.find(method);
  if (it == table.end() || !it->second.handleMethod) co_return base::Unexpected(jsonrpc2::ErrNotHandled);
  co_return co_await it->second.handleMethod(ctx, method, req);
}

base::Task<MethodResult> defaultSendingMethodHandler(const base::Context& ctx, const std::string& method,
                                                     const std::shared_ptr<Request>& req) {
  Session* session = req ? req->GetSession() : nullptr;
  if (session == nullptr) co_return base::Unexpected(jsonrpc2::ErrNotHandled);
  const methodInfoMap& table = session->sendingMethodInfos();
  auto it = table.find(method);
  if (it == table.end()) co_return base::Unexpected(jsonrpc2::ErrNotHandled);
  // The shared pointer keeps the connection object alive while the reply is awaited, even if the
  // session lets go of it.
  std::shared_ptr<jsonrpc2::Connection> conn = session->getConn();
  if (!conn) co_return base::Unexpected(ErrConnectionClosed);
  const Params* params = req->GetParams();
  jsonrpc2::Payload payload;
  // paramsPayload holds a bare pointer to params owned by req, so req must outlive the send. Null
  // params leave the payload empty instead of sending a JSON null.
  if (params != nullptr) payload = jsonrpc2::Payload::Of(paramsPayload{params});
  if (it->second.has(notificationFlag)) {
    co_return detail::toMethodResult(conn->Notify(ctx, method, payload));
  }
  // Without a factory there is no object of the right type to decode the reply into, so the call
  // is refused before anything is sent.
  if (it->second.newResult == nullptr) co_return base::Unexpected(jsonrpc2::ErrNotHandled);
  // The empty result is made first because callAsync fills it through a bare pointer; this local
  // owns it during the wait, and on an error it is dropped.
  std::shared_ptr<Result> result = it->second.newResult();
  if (base::Error err = co_await callAsync(ctx, *conn, method, payload, result.get())) co_return base::Unexpected(err);
  co_return result;
}

// Wraps from last to first so that the first middleware ends up outermost. With mw = {A, B} and
// slot H, the loop makes B(H) and then A(B(H)), so a request meets A, B, H. A later call wraps
// around everything already in the slot, and an empty list leaves it unchanged.
void addMiddleware(MethodHandler& slot, const std::vector<Middleware>& mw) {
  for (auto it = mw.rbegin(); it != mw.rend(); ++it) slot = (*it)(std::move(slot));
}

void EncodeJSON(json::Writer& w, const resultPayload& p) {
  if (!p.result) {
    w.Null();
    return;
  }
  auto text = p.result->MarshalJSON();
  if (!text) {
    // An encoding failure is recorded in the writer, so whoever finishes the payload sees the
    // error.
    w.Fail(text.error());
    return;
  }
  // The record's text already carries its own escaping: records with an
  // encoder of their own wrote it HTML-safe, the others plain. Usually it
  // is the whole payload, and is then taken over rather than copied.
  w.set_html_safe(false);
  w.AdoptRawCompact(std::move(*text));
}

void EncodeJSON(json::Writer& w, const paramsPayload& p) {
  if (p.params == nullptr) {
    w.Null();
    return;
  }
  auto text = p.params->MarshalJSON();
  if (!text) {
    w.Fail(text.error());
    return;
  }
  // Switched off before the text goes in, as for results: the text is already complete JSON with
  // its own escaping.
  w.set_html_safe(false);
  w.RawCompact(*text);
}

// The payload shares ownership of the result, so it can be encoded after the caller has let go. A
// null result gives an empty payload and so never reaches the null branch of the result encoder.
jsonrpc2::Payload toPayload(std::shared_ptr<const Result> result) {
  if (!result) return {};
  return jsonrpc2::Payload::Of(resultPayload{std::move(result)});
}

}  // namespace tavrin
