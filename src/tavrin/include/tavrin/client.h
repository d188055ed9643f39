// The client: its identity, its options (the handlers that answer a
// server's requests and take its notifications, keep-alive) and its roots.
// Connect gives a ClientSession (client_session.h) with one server:
//
//   tavrin::ClientOptions opts;
//   opts.LoggingMessageHandler = [](const base::Context&, const tavrin::ClientRequest<LoggingMessageParams>& r) {...};
//   std::shared_ptr<tavrin::Client> client = tavrin::NewClient(impl, &opts);
//   auto session = client->Connect(ctx, transport);
//   if (!session) return session.error();
//   auto tools = (*session)->ListTools(ctx);
//
// The capabilities a client declares follow from the handlers it was given:
// sampling with either sampling handler (and its "tools" with the
// multi-block one), elicitation (forms) with an elicitation handler, and
// always roots, since every client answers "roots/list" from its roots.
//
// Thread safety: every public operation may be called from any thread. The
// handlers run on the session's connection tasks, requests concurrently
// with each other, notifications one at a time in arrival order; they may
// call the session's operations (in their waiting form).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/coro.h>
#include <tavrin/base/error.h>
#include <tavrin/base/log.h>
#include <tavrin/protocol.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/transport.h>

namespace tavrin {

class ClientSession;

// ---- handlers ----

// CreateMessageHandler answers "sampling/createMessage" with one block per
// message. A request whose messages hold several blocks fails before it
// reaches this handler ("message has %d content blocks; use
// CreateMessageWithToolsHandler to support multiple content").
using CreateMessageHandler = std::function<base::Result<std::shared_ptr<CreateMessageResult>>(
    const base::Context&, const ClientRequest<CreateMessageParams>&)>;
// CreateMessageWithToolsHandler answers sampling with multi-block messages
// and tools. When both sampling handlers are set, this one is used.
using CreateMessageWithToolsHandler = std::function<base::Result<std::shared_ptr<CreateMessageWithToolsResult>>(
    const base::Context&, const ClientRequest<CreateMessageWithToolsParams>&)>;
using ElicitationHandler = std::function<base::Result<std::shared_ptr<ElicitResult>>(
    const base::Context&, const ClientRequest<ElicitParams>&)>;
// A notification handler; its failures have nowhere to go, so it has none.
template <class P>
using ClientNotificationHandler = std::function<void(const base::Context&, const ClientRequest<P>&)>;

// ---- options ----

struct ClientOptions {
  // Sampling and elicitation. Without them the client declares neither and
  // answers such requests as unknown methods.
  tavrin::CreateMessageHandler CreateMessageHandler;
  tavrin::CreateMessageWithToolsHandler CreateMessageWithToolsHandler;
  tavrin::ElicitationHandler ElicitationHandler;
  // Notifications from the server.
  ClientNotificationHandler<ToolListChangedParams> ToolListChangedHandler;
  ClientNotificationHandler<PromptListChangedParams> PromptListChangedHandler;
  ClientNotificationHandler<ResourceListChangedParams> ResourceListChangedHandler;
  ClientNotificationHandler<ResourceUpdatedNotificationParams> ResourceUpdatedHandler;
  ClientNotificationHandler<LoggingMessageParams> LoggingMessageHandler;
  ClientNotificationHandler<ProgressNotificationParams> ProgressNotificationHandler;
  ClientNotificationHandler<ElicitationCompleteParams> ElicitationCompleteHandler;
  // Base capabilities; the declared set starts from a copy of it (so URL
  // elicitation, say, is declared here).
  std::shared_ptr<const ClientCapabilities> Capabilities;
  // The protocol version to ask for; empty: the newest the engine knows.
  // Must be one of supportedProtocolVersions.
  std::string ProtocolVersion;
  // When positive, each session pings its server at this interval, and is
  // closed after KeepAliveFailureThreshold consecutive failures (below 1: 1).
  std::chrono::nanoseconds KeepAlive{0};
  int64_t KeepAliveFailureThreshold = 0;
  // How many times one call is sent again with answers to the server's
  // input requests before it fails; 0 means 8.
  int MaxInputRounds = 0;
  // Receives the engine's own log records; null: discard them.
  std::shared_ptr<base::Logger> Logger;
};

// ---- the client ----

class Client final : public std::enable_shared_from_this<Client> {
  struct PrivateTag {};

 public:
  // Aborts on a null identity ("nil Implementation") or a protocol version
  // the engine does not know.
  Client(PrivateTag, std::shared_ptr<const Implementation> impl, const ClientOptions* opts);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  friend std::shared_ptr<Client> NewClient(std::shared_ptr<const Implementation> impl, const ClientOptions* opts);

  // Connect connects t and sets the session up: in the new protocol with
  // "server/discover", else with "initialize" and
  // "notifications/initialized". The version asked for is the options'
  // (the newest by default); a server that answers with the
  // unsupported-version error is asked again with the newest version both
  // know, and a server that does not know "server/discover" is asked with
  // "initialize". The transport's error is returned unchanged; a failed
  // set-up closes the session and returns its error.
  base::Result<std::shared_ptr<ClientSession>> Connect(const base::Context& ctx, Transport& t);
  // ConnectAsync connects t at once (t need not outlive the call); the
  // set-up is the task's.
  base::Task<base::Result<std::shared_ptr<ClientSession>>> ConnectAsync(base::Context ctx, Transport& t);

  // AddRoots adds roots (a root replaces the one with its URI) and
  // RemoveRoots removes the roots with these URIs; when that changes the
  // list, every classic-protocol session sends
  // "notifications/roots/list_changed".
  void AddRoots(const std::vector<std::shared_ptr<Root>>& roots);
  void RemoveRoots(const std::vector<std::string>& uris);
  // Roots: the current roots, ordered by URI.
  std::vector<std::shared_ptr<Root>> Roots() const;

  // The sessions connected now, in connection order.
  std::vector<std::shared_ptr<ClientSession>> Sessions() const;

  // ---- engine internals ----

  const ClientOptions& options() const { return opts_; }
  const std::shared_ptr<const Implementation>& implementation() const { return impl_; }
  const std::shared_ptr<base::Logger>& logger() const { return opts_.Logger; }
  // capabilities: what this client declares when speaking version.
  ClientCapabilities capabilities(std::string_view version) const;
  int maxInputRounds() const;
  void removeSession(const ClientSession* session);

  // The handlers of the client table.
  base::Result<std::shared_ptr<ListRootsResult>> listRoots(const base::Context& ctx,
                                                           const ClientRequest<ListRootsParams>& req);
  base::Result<std::shared_ptr<CreateMessageWithToolsResult>> createMessage(
      const base::Context& ctx, const ClientRequest<CreateMessageWithToolsParams>& req);
  base::Result<std::shared_ptr<ElicitResult>> elicit(const base::Context& ctx, const ClientRequest<ElicitParams>& req);
  base::Error callToolListChangedHandler(const base::Context& ctx, const ClientRequest<ToolListChangedParams>& req);
  base::Error callPromptListChangedHandler(const base::Context& ctx,
                                           const ClientRequest<PromptListChangedParams>& req);
  base::Error callResourceListChangedHandler(const base::Context& ctx,
                                             const ClientRequest<ResourceListChangedParams>& req);
  base::Error callResourceUpdatedHandler(const base::Context& ctx,
                                         const ClientRequest<ResourceUpdatedNotificationParams>& req);
  base::Error callLoggingMessageHandler(const base::Context& ctx, const ClientRequest<LoggingMessageParams>& req);
  base::Error callProgressNotificationHandler(const base::Context& ctx,
                                              const ClientRequest<ProgressNotificationParams>& req);
  base::Error callElicitationCompleteHandler(const base::Context& ctx,
                                             const ClientRequest<ElicitationCompleteParams>& req);

 private:
  // rootsChanged tells the classic sessions that the roots changed.
  void rootsChanged();

  std::shared_ptr<const Implementation> impl_;
  ClientOptions opts_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Root>> roots_;  // by URI; guarded by mu_
  // Sessions are owned by their users; guarded by mu_. The plain pointer
  // names an entry without making a reference: a reference made here could
  // end up the session's last, and destroy it under mu_.
  std::vector<std::pair<const ClientSession*, std::weak_ptr<ClientSession>>> sessions_;
};

// NewClient makes a client; opts may be null (no handlers).
std::shared_ptr<Client> NewClient(std::shared_ptr<const Implementation> impl, const ClientOptions* opts = nullptr);

}  // namespace tavrin
