// A server's session with one client: its lifecycle state, the gate every
// incoming message passes before its method handler, and the lifecycle
// methods ("initialize", "notifications/initialized", "server/discover",
// "ping", "logging/setLevel", "notifications/cancelled").
//
// A session is spoken to in one of two ways, decided per request: the
// classic handshake ("initialize", then "notifications/initialized"), or
// the new protocol, where every request carries its version, the client's
// identity and capabilities in "_meta" and the first such request makes the
// session usable.
//
// Thread safety: several requests of one session run in their handlers at
// once; the session lock mu guards state and supportedVersions and is held
// only for a copy or a change. The server lock may be held while a session
// lock is taken, never the reverse.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include <tavrin/json/record.h>
#include <tavrin/jsonrpc2/conn.h>
#include <tavrin/jsonrpc2/jsonrpc2.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/dispatch.h>
#include <tavrin/meta.h>
#include <tavrin/protocol.h>
#include <tavrin/protocol_features.h>
#include <tavrin/transport.h>

namespace tavrin {

class Server;
namespace detail {
class serverParts;
class sessionList;
}  // namespace detail

// The protocol versions the engine knows, newest first.
inline constexpr std::string_view kProtocolVersion20260728 = "2026-07-28";
inline constexpr std::string_view kProtocolVersion20251125 = "2025-11-25";
inline constexpr std::string_view kProtocolVersion20250618 = "2025-06-18";
inline constexpr std::string_view kProtocolVersion20250326 = "2025-03-26";
inline constexpr std::string_view kProtocolVersion20241105 = "2024-11-05";
extern const std::vector<std::string> supportedProtocolVersions;
// The version "initialize" answers when it cannot echo the client's.
inline constexpr std::string_view kFallbackProtocolVersion = kProtocolVersion20251125;

// ServerSessionState is a session's lifecycle record. InitializeParams holds
// the version the client asked for, not the one the server answered. The
// records it points to are never changed once stored.
struct ServerSessionState {
  std::shared_ptr<tavrin::InitializeParams> InitializeParams;    // "initializeParams"
  std::shared_ptr<tavrin::InitializedParams> InitializedParams;  // "initializedParams"
  LoggingLevel LogLevel;                                         // "logLevel"
};
constexpr auto JSONFields(json::Tag<ServerSessionState>) {
  return json::Fields(json::Field("initializeParams", &ServerSessionState::InitializeParams),
                      json::Field("initializedParams", &ServerSessionState::InitializedParams),
                      json::Field("logLevel", &ServerSessionState::LogLevel));
}

// UnsupportedProtocolVersion is -32022, the code of the unsupported-version error.
inline constexpr int64_t CodeUnsupportedProtocolVersion = -32022;

// idContextKey holds the JSON-RPC id of the request a handler serves.
extern const base::ContextKey<jsonrpc2::ID> idContextKey;

// ProtocolVersionSupporter is the optional ability of a transport to say
// which protocol versions it carries.
class ProtocolVersionSupporter {
 public:
  virtual ~ProtocolVersionSupporter() = default;
  virtual bool SupportsProtocolVersion(std::string_view version) const = 0;
};

// filterSupportedVersions: the versions of supportedProtocolVersions that
// the transport supports, in list order (all of them when it cannot say).
std::vector<std::string> filterSupportedVersions(const Transport& t);

// annotateServerInfo puts the server's identity under
// "io.tavrin/serverInfo" in the result's metadata, unless the key is there
// already. Null results, a null identity and emptyResult are left alone.
void annotateServerInfo(Result* result, const std::shared_ptr<const Implementation>& impl);

class ServerSession final : public Session, public std::enable_shared_from_this<ServerSession> {
  struct PrivateTag {};

 public:
  // Sessions are made by the server's session list when a connection binds.
  ServerSession(PrivateTag, detail::serverParts* server, std::shared_ptr<tavrin::TransportConnection> transport_conn,
                std::shared_ptr<jsonrpc2::Connection> rpc_conn, std::function<void()> on_close);
  ~ServerSession() override;
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // ---- public operations ----

  // Close stops keep-alive, closes the connection and waits until it has
  // ended; returns the connection's close result. The close callback runs
  // once, whatever the number of calls.
  base::Error Close();
  // Wait waits until the connection has ended and says why (nil after a
  // clean end of input).
  base::Error Wait();
  // InitializeParams: the params the session was initialised with, or null
  // on a fresh session.
  std::shared_ptr<const tavrin::InitializeParams> InitializeParams() const;
  // The session's current state (a copy).
  ServerSessionState State() const;

  // Server-initiated requests. Ping never fails on the new-protocol check.
  // Each comes in two forms: the ...Async one is a coroutine that holds no
  // thread while it waits for the client (ctx lives until the task has
  // ended), for asynchronous handlers; the plain one waits on the calling
  // thread, for synchronous handlers (never call it on the coroutine pool).
  base::Task<base::Error> PingAsync(const base::Context& ctx, std::shared_ptr<PingParams> params);
  base::Error Ping(const base::Context& ctx, std::shared_ptr<PingParams> params);
  // Defined by the server-initiated request support.
  base::Task<base::Result<std::shared_ptr<ListRootsResult>>> ListRootsAsync(const base::Context& ctx,
                                                                            std::shared_ptr<ListRootsParams> params);
  base::Result<std::shared_ptr<ListRootsResult>> ListRoots(const base::Context& ctx,
                                                           std::shared_ptr<ListRootsParams> params);
  base::Task<base::Result<std::shared_ptr<CreateMessageWithToolsResult>>> CreateMessageWithToolsAsync(
      const base::Context& ctx, std::shared_ptr<CreateMessageWithToolsParams> params);
  base::Result<std::shared_ptr<CreateMessageWithToolsResult>> CreateMessageWithTools(
      const base::Context& ctx, std::shared_ptr<CreateMessageWithToolsParams> params);
  base::Task<base::Result<std::shared_ptr<ElicitResult>>> ElicitAsync(const base::Context& ctx,
                                                                      std::shared_ptr<ElicitParams> params);
  base::Result<std::shared_ptr<ElicitResult>> Elicit(const base::Context& ctx,
                                                     std::shared_ptr<ElicitParams> params);

  // ---- Session ----
  std::string ID() const override;
  std::shared_ptr<jsonrpc2::Connection> getConn() const override { return conn_; }
  std::shared_ptr<const MethodHandler> receivingMethodHandler() const override;
  std::shared_ptr<const MethodHandler> sendingMethodHandler() const override;
  const methodInfoMap& receivingMethodInfos() const override;
  const methodInfoMap& sendingMethodInfos() const override;
  std::shared_ptr<ServerSession> serverSession() override { return shared_from_this(); }

  // ---- engine internals ----

  // handle is the gate: the session's request handler for its connection
  // (behind readerPath, binding.h). Its rules come from the request's row:
  // classicOnlyFlag and newOnlyFlag refuse a method in the other protocol,
  // handshakeFlag admits it before initialisation, and a call is released
  // (release) to run concurrently once past the gate unless it has
  // sequentialFlag; it then goes on on the coroutine pool. ctx and req live
  // until the task has ended.
  base::Task<jsonrpc2::Outcome> handle(const base::Context& ctx, const jsonrpc2::Request& req,
                                       jsonrpc2::Releaser release);
  // handleNow is the gate for a request readerPath lets run on the reader:
  // the same rules, then the row's handler on the calling thread.
  jsonrpc2::Outcome handleNow(const base::Context& ctx, const jsonrpc2::Request& req);

  // The lifecycle handlers (rows of the server table).
  base::Result<std::shared_ptr<InitializeResult>> initialize(const base::Context& ctx,
                                                             const std::shared_ptr<tavrin::InitializeParams>& params);
  base::Error initialized(const base::Context& ctx, const std::shared_ptr<InitializedParams>& params);
  base::Result<std::shared_ptr<emptyResult>> ping(const base::Context& ctx, const std::shared_ptr<PingParams>& params);
  base::Result<std::shared_ptr<emptyResult>> setLevel(const base::Context& ctx,
                                                      const std::shared_ptr<SetLoggingLevelParams>& params);
  base::Error cancel(const base::Context& ctx, const std::shared_ptr<CancelledParams>& params);
  // Defined by the server-initiated request support.
  base::Error callProgressNotificationHandler(const base::Context& ctx,
                                              const std::shared_ptr<ProgressNotificationParams>& params);

  // updateState applies change to the state under the lock, then tells the
  // transport connection (outside the lock, in the order of the changes).
  void updateState(const std::function<void(ServerSessionState&)>& change);
  // hasInitialized: "notifications/initialized" was accepted.
  bool hasInitialized() const;
  // The protocol versions this session's transport supports.
  std::vector<std::string> supportedVersionsCopy() const;
  void setSupportedVersions(std::vector<std::string> versions);
  // setKeepaliveCancel stores the function that stops keep-alive;
  // stopKeepalive calls it, if there is one.
  void setKeepaliveCancel(std::function<void()> cancel);
  void stopKeepalive();

  Server& getServer() const;
  // The state of the owning server, for the engine's own code.
  detail::serverParts& serverState() const { return *server_; }
  const std::shared_ptr<tavrin::TransportConnection>& transportConn() const { return transportConn_; }

 private:
  friend class detail::sessionList;

  // gatePass is what the gate found for a request it lets through.
  struct gatePass {
    const methodInfo* row;  // null: the method has none
    bool newProtocol;
    LoggingLevel logLevel;  // the new protocol's, for setLevel
  };
  // gate checks req (metadata, version rules, lifecycle), initialising the
  // session for a new-protocol request; an error is the answer.
  base::Result<gatePass> gate(const jsonrpc2::Request& req);
  // admitted is the handler's context (with the request id), after the new
  // protocol's log level is set.
  base::Context admitted(const base::Context& ctx, const jsonrpc2::Request& req, const gatePass& pass);
  // answer annotates a new-protocol result and hands it to the connection.
  jsonrpc2::Outcome answer(const gatePass& pass, MethodResult res);

  // Fields, in order.
  std::atomic<bool> calledOnClose_{false};
  std::function<void()> onClose_;
  detail::serverParts* server_;
  std::shared_ptr<tavrin::TransportConnection> transportConn_;
  serverConnection* stateListener_ = nullptr;  // transportConn_'s sessionUpdated, if it has one
  std::mutex keepaliveMu_;
  std::function<void()> keepaliveCancel_;  // guarded by keepaliveMu_
  mutable std::mutex mu_;
  std::vector<std::string> supportedVersions_;  // guarded by mu_
  ServerSessionState state_;                    // guarded by mu_
  std::mutex updateMu_;  // orders state notifications to the transport
  // Last: destroyed first, so that a connection still running when the
  // session goes finds every other member alive.
  std::shared_ptr<jsonrpc2::Connection> conn_;
};

}  // namespace tavrin
