/*
 * Runs the server's end of one client session, from admitting a request to shaping its reply.
 * handle and handleNow take the same path: gate checks the request against protocol version and
 * session state, admitted prepares the handler's context, the method's handler runs, and answer
 * turns its result into the payload. The session's state sits in state_ under mu_, and changes to
 * it go through updateState, which also tells the transport which version was asked for. Classic
 * clients must send initialize and then initialized; a request in the new protocol carries that
 * information itself, and gate stores it in place of the handshake.
 */
#include <tavrin/session.h>

#include <algorithm>
#include <utility>

#include <tavrin/base/format.h>
#include <tavrin/jsonrpc2/jsonrpc2.h>
#include <tavrin/binding.h>
#include <tavrin/methods.h>
#include <tavrin/server.h>

#include "server_parts.h"

namespace tavrin {

// Versions are matched as whole strings, so a date between two entries, such as "2025-07-01", is
// not supported. Clients see the list in the error data for an unsupported version. The transport
// keeps a list of its own with the same dates, so a change here has to be made there too.
const std::vector<std::string> supportedProtocolVersions = {
    std::string(kProtocolVersion20260728), std::string(kProtocolVersion20251125),
    std::string(kProtocolVersion20250618), std::string(kProtocolVersion20250326),
    std::string(kProtocolVersion20241105),
};

// admitted stores the request's id under this key, so code below a handler can find it through the
// context.
const base::ContextKey<jsonrpc2::ID> idContextKey;

namespace {

bool isSupportedVersion(std::string_view v) {
  return std::find(supportedProtocolVersions.begin(), supportedProtocolVersions.end(), v) !=
         supportedProtocolVersions.end();
}

base::Error unsupportedVersionError(const std::string& requested) {
  UnsupportedProtocolVersionData data{supportedProtocolVersions, requested};
  auto raw = json::Marshal(data);
  // The record holds strings only; it always encodes.
  return jsonrpc2::NewWireError(CodeUnsupportedProtocolVersion, "unsupported protocol version",
                                json::RawMessage(raw ? std::move(*raw) : std::string()));
}

// An empty string means that no initialize params are stored yet; ioConn::sessionUpdated then
// assumes 2025-03-26.
std::string requestedVersionOf(const ServerSessionState& s) {
  return s.InitializeParams ? s.InitializeParams->ProtocolVersion : std::string();
}

}  // namespace

// A transport that does not implement ProtocolVersionSupporter gets the full list. Otherwise the
// versions it accepts keep their order from supportedProtocolVersions.
std::vector<std::string> filterSupportedVersions(const Transport& t) {
  const auto* supporter = dynamic_cast<const ProtocolVersionSupporter*>(&t);
  if (supporter == nullptr) return supportedProtocolVersions;
  std::vector<std::string> out;
  for (const std::string& v : supportedProtocolVersions) {
    if (supporter->SupportsProtocolVersion(v)) out.push_back(v);
  }
  return out;
}

// The work is done on a local copy of the metadata that is set back at the end, so each early
// return leaves the result as it was. A server info entry that the handler wrote itself is kept.
void annotateServerInfo(Result* result, const std::shared_ptr<const Implementation>& impl) {
  if (result == nullptr || !impl || dynamic_cast<emptyResult*>(result) != nullptr) return;
  Meta meta = result->GetMeta();
  if (!meta) meta.emplace();
  std::string key(kMetaServerInfo);
  if (meta->count(key) != 0) return;
  json::Value info;
  // An identity of plain strings always encodes; were it not to, the result
  // goes out without the annotation.
  if (auto text = json::Marshal(*impl)) {
    if (auto v = json::Parse(*text)) info = std::move(*v);
  }
  if (info.is_null()) return;
  meta->emplace(std::move(key), std::move(info));
  result->SetMeta(std::move(meta));
}

// ---- ServerSession ----

ServerSession::ServerSession(PrivateTag, detail::serverParts* srv, std::shared_ptr<tavrin::TransportConnection> transport_conn,
                             std::shared_ptr<jsonrpc2::Connection> rpc_conn, std::function<void()> close_cb)
    : onClose_(std::move(close_cb)),
      server_(srv),
      transportConn_(std::move(transport_conn)),
      stateListener_(dynamic_cast<serverConnection*>(transportConn_.get())),
      conn_(std::move(rpc_conn)) {}

// Destruction does not go through Close, so onClose_ is not run from here; the owner has to close
// the session first if it needs that callback.
ServerSession::~ServerSession() = default;

Server& ServerSession::getServer() const { return server_->owner(); }

std::string ServerSession::ID() const { return transportConn_ ? transportConn_->SessionID() : std::string(); }

std::shared_ptr<const MethodHandler> ServerSession::receivingMethodHandler() const {
  return server_->receivingMethodHandler();
}
std::shared_ptr<const MethodHandler> ServerSession::sendingMethodHandler() const {
  return server_->sendingMethodHandler();
}
const methodInfoMap& ServerSession::receivingMethodInfos() const { return server_->receivingMethodInfos(); }
const methodInfoMap& ServerSession::sendingMethodInfos() const { return clientMethodInfos(); }

std::shared_ptr<const tavrin::InitializeParams> ServerSession::InitializeParams() const {
  std::lock_guard lock(mu_);
  return state_.InitializeParams;
}

// The copy is a consistent snapshot, but the params records inside it are held by shared pointer
// and are the same objects the session holds.
ServerSessionState ServerSession::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// True once the initialized notification has been accepted. Params that gate stores for a
// new-protocol request do not make it true.
bool ServerSession::hasInitialized() const {
  std::lock_guard lock(mu_);
  return state_.InitializedParams != nullptr;
}

std::vector<std::string> ServerSession::supportedVersionsCopy() const {
  std::lock_guard lock(mu_);
  return supportedVersions_;
}

void ServerSession::setSupportedVersions(std::vector<std::string> versions) {
  std::lock_guard lock(mu_);
  supportedVersions_ = std::move(versions);
}

void ServerSession::setKeepaliveCancel(std::function<void()> cancel) {
  std::lock_guard lock(keepaliveMu_);
  keepaliveCancel_ = std::move(cancel);
}

// The callback is copied under the lock and run after it is released, so it may itself take
// keepaliveMu_. It stays stored, so a second Close runs it again and it must bear repeated calls.
void ServerSession::stopKeepalive() {
  std::function<void()> stop;
  {
    std::lock_guard lock(keepaliveMu_);
    stop = keepaliveCancel_;
  }
  if (stop) stop();
}

// change runs with mu_ held, so it must be short and must not call methods that lock mu_, such as
// State. The transport is told after every change, even one that left the version alone, such as a
// new log level.
void ServerSession::updateState(const std::function<void(ServerSessionState&)>& change) {
  // updateMu_ keeps the transport's view in the order of the changes; the
  // session lock itself is not held while the transport is told.
  std::lock_guard order(updateMu_);
  std::string requested;
  {
    std::lock_guard lock(mu_);
    change(state_);
    // Copied while mu_ is held, since state_ may change again once the lock is gone.
    requested = requestedVersionOf(state_);
  }
  if (stateListener_ != nullptr) stateListener_->sessionUpdated(requested);
}

// The keepalive stops before the connection goes down, so that it does not ping a closed
// connection. The error returned is the connection's own.
base::Error ServerSession::Close() {
  stopKeepalive();
  base::Error err = conn_ ? conn_->Close() : base::Error();
  bool expected = false;
  // The exchange succeeds for one caller, so repeated or concurrent calls to Close run onClose_ a
  // single time.
  if (onClose_ && calledOnClose_.compare_exchange_strong(expected, true)) onClose_();
  return err;
}

base::Error ServerSession::Wait() { return conn_ ? conn_->Wait() : base::Error(); }

// The request holds the session through shared_from_this, which keeps it alive while the reply is
// awaited; the session must therefore be owned by a shared_ptr.
base::Task<base::Error> ServerSession::PingAsync(const base::Context& ctx, std::shared_ptr<PingParams> params) {
  auto req = std::make_shared<ServerRequest<PingParams>>(shared_from_this(), std::move(params));
  const std::string method(methods::kPing);
  auto res = co_await handleSendAsync<emptyResult>(ctx, method, req);
  co_return res ? base::Error() : res.error();
}

base::Error ServerSession::Ping(const base::Context& ctx, std::shared_ptr<PingParams> params) {
  return base::SyncWait(PingAsync(ctx, std::move(params)));
}

// ---- the gate ----

base::Result<ServerSession::gatePass> ServerSession::gate(const jsonrpc2::Request& req) {
  const std::string& method = req.Method;
  const std::shared_ptr<const tavrin::InitializeParams> init_params = InitializeParams();
  // Looked up once: the gate's rules come from the row, and dispatch gets it.
  const methodInfo* row = findMethodInfo(receivingMethodInfos(), method);
  // A method without a row has no flags, so it counts as neither classic-only, new-only, handshake
  // nor sequential, and dispatch receives the null row.
  const methodFlags flags = row != nullptr ? row->flags : 0;

  auto vm = validateRequestMeta(req);
  if (!vm) return base::Unexpected(vm.error());
  const bool new_protocol = vm->usesNewProtocol;
  // The version is judged before the method: a request that names an unknown version gets the
  // version error with the supported list, even if its method was removed too. This relies on
  // validateRequestMeta filling initializeParams whenever usesNewProtocol is set.
  if (new_protocol) {
    const std::string& requested = vm->initializeParams->ProtocolVersion;
    if (!isSupportedVersion(requested)) return base::Unexpected(unsupportedVersionError(requested));
  }

  if (new_protocol && (flags & classicOnlyFlag) != 0) {
    server_->logger()->Error("method removed in the new protocol", {{"method", method}});
    return base::Unexpected(jsonrpc2::NewWireError(jsonrpc2::kCodeMethodNotFound,
                                                   base::Sprintf("%q is not supported in the new protocol", method)));
  }
  if (!new_protocol && (flags & newOnlyFlag) != 0) {
    return base::Unexpected(jsonrpc2::NewWireError(
        jsonrpc2::kCodeMethodNotFound,
        base::Sprintf("%q is only supported in protocol version >= %s", method, kProtocolVersion20260728)));
  }

  // Handshake methods pass in any state; a method without a row meets the
  // initialisation error first, like any other.
  if ((flags & handshakeFlag) == 0 && !init_params) {
    if (!new_protocol) {
      server_->logger()->Error("method invalid during initialization", {{"method", method}});
      return base::Unexpected(base::Errorf("method %q is invalid during session initialization", method));
    }
    // The first such request supplies the session's initialize params from its own metadata. Later
    // ones find init_params set and skip this step, so the stored params stay those of the first.
    std::shared_ptr<tavrin::InitializeParams> synthesized = vm->initializeParams;
    updateState([&](ServerSessionState& s) { s.InitializeParams = synthesized; });
  }
  return gatePass{row, new_protocol, std::move(vm->logLevel)};
}

// A new-protocol request brings its log level along, and it is set before the handler runs so that
// the handler's messages already obey it. The level is stored on the session and holds until the
// next change.
base::Context ServerSession::admitted(const base::Context& ctx, const jsonrpc2::Request& req, const gatePass& pass) {
  base::Context hctx = base::WithValue(ctx, idContextKey, req.ID);
  if (pass.newProtocol) {
    auto level_params = std::make_shared<SetLoggingLevelParams>();
    level_params->Level = pass.logLevel;
    (void)setLevel(hctx, level_params);
  }
  return hctx;
}

// Errors go out unmarked. For the new protocol the result type and server info are written into
// the result object itself, which has to happen before toPayload consumes it.
jsonrpc2::Outcome ServerSession::answer(const gatePass& pass, MethodResult res) {
  if (!res) return res.error();
  std::shared_ptr<Result>& result = *res;
  if (pass.newProtocol && result) {
    if (auto* complete = dynamic_cast<completeResultResponse*>(result.get())) {
      complete->setResultType(std::string(kResultTypeComplete));
    }
    annotateServerInfo(result.get(), server_->implementation());
  }
  return toPayload(std::move(result));
}

// ctx and req are references used after suspension points, so the caller must keep both alive
// until the task ends. gate runs before the detach, so its state changes happen in the order the
// messages arrive.
base::Task<jsonrpc2::Outcome> ServerSession::handle(const base::Context& ctx, const jsonrpc2::Request& req,
                                                    jsonrpc2::Releaser release) {
  auto pass = gate(req);
  if (!pass) co_return pass.error();
  // Past the gate, every call but a sequential one lets the next message
  // start, and goes on off the handler task.
  const methodFlags flags = pass->row != nullptr ? pass->row->flags : 0;
  if (req.IsCall() && (flags & sequentialFlag) == 0) co_await release.Detach();
  base::Context hctx = admitted(ctx, req, *pass);
  MethodResult res = co_await handleReceive(hctx, *this, req, pass->row);
  co_return answer(*pass, std::move(res));
}

// The same steps as handle without suspending: the outcome is ready on return, and the handler
// runs through the server's plain chain.
jsonrpc2::Outcome ServerSession::handleNow(const base::Context& ctx, const jsonrpc2::Request& req) {
  auto pass = gate(req);
  if (!pass) return pass.error();
  // Handled in its turn on the reader, such a request holds no place in
  // the queue: there is nothing to release.
  base::Context hctx = admitted(ctx, req, *pass);
  return answer(*pass, handleReceiveNow(hctx, *this, req, pass->row, server_->chains.plain()));
}

// ---- lifecycle handlers ----

base::Result<std::shared_ptr<InitializeResult>> ServerSession::initialize(
    const base::Context& ctx, const std::shared_ptr<tavrin::InitializeParams>& params) {
  bool duplicate = false;
  // Test and store happen in one updateState call, so of two initialize requests racing each other
  // one is sure to be refused.
  updateState([&](ServerSessionState& s) {
    if (s.InitializeParams) {
      duplicate = true;
      return;
    }
    s.InitializeParams = params;
  });
  if (duplicate) {
    server_->logger()->Error("duplicate initialize request");
    return base::Unexpected(base::Errorf("duplicate %q received", methods::kInitialize));
  }
  std::string version = params ? params->ProtocolVersion : std::string();
  // A supported classic version such as 2025-06-18 is echoed back. An unknown or missing one
  // becomes the fallback, and so does a new-protocol version, although it is in the list. state_
  // keeps what the client asked for, not this answer.
  if (!isSupportedVersion(version) || isNewProtocolVersion(version)) version = std::string(kFallbackProtocolVersion);

  auto result = std::make_shared<InitializeResult>();
  result->ProtocolVersion = std::move(version);
  result->Capabilities = server_->capabilities();
  result->Instructions = server_->options().Instructions;
  result->ServerInfo = std::make_shared<Implementation>(*server_->implementation());
  return result;
}

base::Error ServerSession::initialized(const base::Context& ctx, const std::shared_ptr<InitializedParams>& in) {
  std::shared_ptr<InitializedParams> params = in ? in : std::make_shared<InitializedParams>();
  bool hasInit = false;
  bool had_initialized = false;
  // The outcome is only recorded here; logging and the user's handler follow once the locks are
  // released, so that handler may query the session and finds hasInitialized true.
  updateState([&](ServerSessionState& s) {
    hasInit = s.InitializeParams != nullptr;
    had_initialized = s.InitializedParams != nullptr;
    if (hasInit && !had_initialized) s.InitializedParams = params;
  });
  if (hasInit && had_initialized) {
    server_->logger()->Error("duplicate initialized notification");
    return base::Errorf("duplicate %q received", methods::kNotificationsInitialized);
  }
  if (!hasInit) {
    server_->logger()->Error("initialized before initialize");
    return base::Errorf("%q before %q", methods::kNotificationsInitialized, methods::kInitialize);
  }
  if (const auto& h = server_->options().InitializedHandler) {
    h(ctx, ServerRequest<InitializedParams>(shared_from_this(), params));
  }
  server_->logger()->Info("session initialized");
  return {};
}

base::Result<std::shared_ptr<emptyResult>> ServerSession::ping(const base::Context&,
                                                               const std::shared_ptr<PingParams>&) {
  return std::make_shared<emptyResult>();
}

base::Result<std::shared_ptr<emptyResult>> ServerSession::setLevel(
    const base::Context&, const std::shared_ptr<SetLoggingLevelParams>& params) {
  // Missing params reset the level to the default LoggingLevel.
  LoggingLevel level = params ? params->Level : LoggingLevel();
  updateState([&](ServerSessionState& s) { s.LogLevel = level; });
  server_->logger()->Info("client log level set", {{"level", level}});
  return std::make_shared<emptyResult>();
}

base::Error ServerSession::cancel(const base::Context&, const std::shared_ptr<CancelledParams>&) {
  // The cancellation itself happened when the notice was read.
  return {};
}

// The records' accessors read a session's initialize params through this.
std::shared_ptr<const InitializeParams> sessionInitializeParams(const ServerSession& session) {
  return session.InitializeParams();
}

Session* asSession(ServerSession& session) { return &session; }

}  // namespace tavrin
