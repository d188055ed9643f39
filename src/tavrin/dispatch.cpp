#include <tavrin/dispatch.h>

#include <utility>

#include <tavrin/base/format.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/binding.h>
#include <tavrin/client.h>
#include <tavrin/client_session.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/server.h>
#include <tavrin/session.h>
#include <tavrin/tavrindebug/tavrindebug.h>

#include "client_dispatch.h"

namespace tavrin {
namespace {

constexpr std::string_view kNotificationPrefix = "notifications/";

// The "initialize" row decodes with the records' own decoder: the params
// arrive in the new-protocol capability form, and its errors carry no code.
methodInfo initializeMethodInfo() {
  methodInfo info = newServerMethodInfo(serverSessionMethod(&ServerSession::initialize), 0);
  info.unmarshalParams = [](std::string_view raw) -> base::Result<std::shared_ptr<Params>> {
    auto p = decodeInitializeParams(raw);
    if (!p) return base::Unexpected(p.error());
    return orZero(std::move(*p));
  };
  return info;
}

// Leaked on purpose: the tables stay valid for tasks still running while
// the process exits.
const methodInfoMap* buildServerMethodInfos() {
  constexpr methodFlags N = notificationFlag;
  constexpr methodFlags O = paramsOptionalFlag;
  using SS = ServerSession;
  using S = Server;
  return new methodInfoMap{
      {"completion/complete", newServerMethodInfo(serverMethod(&S::complete), 0)},
      {"server/discover", newServerMethodInfo(serverMethod(&S::discover), O)},
      {"initialize", initializeMethodInfo()},
      {"ping", newServerMethodInfo(serverSessionMethod(&SS::ping), O)},
      {"prompts/list", newServerMethodInfo(serverMethod(&S::listPrompts), O)},
      {"prompts/get", newServerMethodInfo(serverMethod(&S::getPrompt), 0)},
      {"tools/list", newServerMethodInfo(serverMethod(&S::listTools), O)},
      {"tools/call", newServerMethodInfo(serverMethod(&S::callTool), 0)},
      {"resources/list", newServerMethodInfo(serverMethod(&S::listResources), O)},
      {"resources/templates/list", newServerMethodInfo(serverMethod(&S::listResourceTemplates), O)},
      {"resources/read", newServerMethodInfo(serverMethod(&S::readResource), 0)},
      {"logging/setLevel", newServerMethodInfo(serverSessionMethod(&SS::setLevel), 0)},
      {"resources/subscribe", newServerMethodInfo(serverMethod(&S::subscribe), 0)},
      {"subscriptions/listen", newServerMethodInfo(serverMethod(&S::subscriptionsListen), 0)},
      {"resources/unsubscribe", newServerMethodInfo(serverMethod(&S::unsubscribe), 0)},
      {"notifications/cancelled", newServerMethodInfo(serverSessionMethod(&SS::cancel), N | O)},
      {"notifications/initialized", newServerMethodInfo(serverSessionMethod(&SS::initialized), N | O)},
      {"notifications/roots/list_changed", newServerMethodInfo(serverMethod(&S::callRootsListChangedHandler), N | O)},
      {"notifications/progress", newServerMethodInfo(serverSessionMethod(&SS::callProgressNotificationHandler), N)},
  };
}

const methodInfoMap* buildClientMethodInfos() {
  constexpr methodFlags N = notificationFlag;
  constexpr methodFlags O = paramsOptionalFlag;
  using CS = ClientSession;
  using C = Client;
  return new methodInfoMap{
      {"completion/complete", newClientMethodInfo<CompleteParams, CompleteResult>(0)},
      {"ping", newClientMethodInfo(clientSessionMethod(&CS::ping), O)},
      {"roots/list", newClientMethodInfo(clientMethod(&C::listRoots), O)},
      {"sampling/createMessage", newClientMethodInfo(clientMethod(&C::createMessage), 0)},
      {"elicitation/create", newClientMethodInfo(clientMethod(&C::elicit), O)},
      {"notifications/cancelled", newClientMethodInfo(clientSessionMethod(&CS::cancel), N | O)},
      {"notifications/tools/list_changed", newClientMethodInfo(clientMethod(&C::callToolListChangedHandler), N | O)},
      {"notifications/prompts/list_changed",
       newClientMethodInfo(clientMethod(&C::callPromptListChangedHandler), N | O)},
      {"notifications/resources/list_changed",
       newClientMethodInfo(clientMethod(&C::callResourceListChangedHandler), N | O)},
      {"notifications/resources/updated", newClientMethodInfo(clientMethod(&C::callResourceUpdatedHandler), N | O)},
      {"notifications/message", newClientMethodInfo(clientMethod(&C::callLoggingMessageHandler), N)},
      {"notifications/progress", newClientMethodInfo(clientMethod(&C::callProgressNotificationHandler), N)},
      {"notifications/elicitation/complete",
       newClientMethodInfo(clientMethod(&C::callElicitationCompleteHandler), N | O)},
      {"notifications/subscriptions/acknowledged",
       newClientMethodInfo(clientSessionMethod(&CS::subscriptionsAcknowledged), N | O)},
  };
}

}  // namespace

// Built during static initialisation, before main; the accessors also
// build them on a first use that comes earlier.
const methodInfoMap& serverMethodInfos() {
  static const methodInfoMap* table = buildServerMethodInfos();
  return *table;
}
const methodInfoMap& clientMethodInfos() {
  static const methodInfoMap* table = buildClientMethodInfos();
  return *table;
}
namespace {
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

base::Error missingParamsError() {
  return base::Errorf("%w: missing required \"params\"", jsonrpc2::ErrInvalidRequest);
}

MethodResult toMethodResult(base::Error err) {
  if (err) return base::Unexpected(std::move(err));
  return std::shared_ptr<Result>();
}

Server& serverOf(const std::string& method, const ServerSession* session) {
  if (session == nullptr) internalPanic(method + ": request without a server session");
  return session->getServer();
}

ServerSession& sessionOf(const std::string& method, ServerSession* session) {
  if (session == nullptr) internalPanic(method + ": request without a server session");
  return *session;
}

}  // namespace detail

base::Result<const methodInfo*> checkRequest(const jsonrpc2::Request& req, const methodInfoMap& table) {
  auto it = table.find(req.Method);
  if (it == table.end()) {
    return base::Unexpected(base::Errorf("%w: %q unsupported", jsonrpc2::ErrNotHandled, req.Method));
  }
  const methodInfo& info = it->second;
  bool notification = (info.flags & notificationFlag) != 0;
  if (notification && req.ID.IsValid()) {
    return base::Unexpected(base::Errorf("%w: unexpected id for %q", jsonrpc2::ErrInvalidRequest, req.Method));
  }
  if (!notification && !req.ID.IsValid()) {
    return base::Unexpected(base::Errorf("%w: missing id for %q", jsonrpc2::ErrInvalidRequest, req.Method));
  }
  if ((info.flags & paramsOptionalFlag) == 0 && req.Params.empty()) {
    return base::Unexpected(detail::missingParamsError());
  }
  return &info;
}

MethodResult handleReceive(const base::Context& ctx, Session& session, const jsonrpc2::Request& req) {
  auto info = checkRequest(req, session.receivingMethodInfos());
  if (!info) return base::Unexpected(info.error());
  auto params = (*info)->unmarshalParams(req.Params.view());
  if (!params) return base::Unexpected(base::Errorf("handling '%s': %w", req.Method, params.error()));
  std::shared_ptr<const MethodHandler> head = session.receivingMethodHandler();
  std::shared_ptr<RequestExtra> extra;
  if (const auto* e = std::any_cast<std::shared_ptr<RequestExtra>>(&req.Extra)) extra = *e;
  std::shared_ptr<Request> request = (*info)->newRequest(session, std::move(*params), std::move(extra));
  return (*head)(ctx, req.Method, request);
}

MethodResult defaultReceivingMethodHandler(const base::Context& ctx, const std::string& method,
                                           const std::shared_ptr<Request>& req) {
  Session* session = req ? req->GetSession() : nullptr;
  if (session == nullptr) return base::Unexpected(jsonrpc2::ErrNotHandled);
  const methodInfoMap& table = session->receivingMethodInfos();
  auto it = table.find(method);
  if (it == table.end() || !it->second.handleMethod) return base::Unexpected(jsonrpc2::ErrNotHandled);
  return it->second.handleMethod(ctx, method, req);
}

MethodResult defaultSendingMethodHandler(const base::Context& ctx, const std::string& method,
                                         const std::shared_ptr<Request>& req) {
  Session* session = req ? req->GetSession() : nullptr;
  if (session == nullptr) return base::Unexpected(jsonrpc2::ErrNotHandled);
  const methodInfoMap& table = session->sendingMethodInfos();
  auto it = table.find(method);
  if (it == table.end()) return base::Unexpected(jsonrpc2::ErrNotHandled);
  std::shared_ptr<jsonrpc2::Connection> conn = session->getConn();
  if (!conn) return base::Unexpected(ErrConnectionClosed);
  const Params* params = req->GetParams();
  jsonrpc2::Payload payload;
  if (params != nullptr) payload = jsonrpc2::Payload::Of(paramsPayload{params});
  if (std::string_view(method).starts_with(kNotificationPrefix)) {
    return detail::toMethodResult(conn->Notify(ctx, method, payload));
  }
  if (it->second.newResult == nullptr) return base::Unexpected(jsonrpc2::ErrNotHandled);
  std::shared_ptr<Result> result = it->second.newResult();
  if (base::Error err = call(ctx, *conn, method, payload, result.get())) return base::Unexpected(err);
  return result;
}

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
  w.set_html_safe(false);
  w.RawCompact(*text);
}

jsonrpc2::Payload toPayload(std::shared_ptr<const Result> result) {
  if (!result) return {};
  return jsonrpc2::Payload::Of(resultPayload{std::move(result)});
}

}  // namespace tavrin
