/*
 * Connects a client to servers and answers what they send back. Connecting opens the transport,
 * builds a session and starts its jsonrpc2 connection before returning a task, which then does the
 * set-up and starts keep-alive; incoming requests go through clientHandler to the session. The
 * session list and the roots share mu_, which is released before a connection is started or a
 * roots notice is sent, since both can lead back to code that takes it. Notices of changed lists
 * or resources clear cached results before the user's handler runs.
 */
#include <tavrin/client.h>

#include <algorithm>
#include <utility>

#include <tavrin/base/format.h>
#include <tavrin/jsonrpc2/conn.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/binding.h>
#include <tavrin/client_session.h>
#include <tavrin/session.h>

#include "cache.h"
#include "client_methods.h"

namespace tavrin {
namespace {

constexpr auto kRootsNoticeLimit = std::chrono::seconds(5);
constexpr int kDefaultMaxInputRounds = 8;

// clientHandler passes every request of the server to the session.
class clientHandler final : public jsonrpc2::Handler {
 public:
  // Takes a weak reference because the connection holds this handler and the session holds the
  // connection; a strong one would close a cycle and keep all three alive.
  explicit clientHandler(std::weak_ptr<ClientSession> session) : session_(std::move(session)) {}

  // The locked pointer keeps the session alive for the whole call. A request that arrives after
  // the session is gone gets ErrClientClosing.
  jsonrpc2::Outcome Handle(const base::Context& ctx, const jsonrpc2::Request& req) override {
    std::shared_ptr<ClientSession> cs = session_.lock();
    if (!cs) return jsonrpc2::ErrClientClosing;
    jsonrpc2::Outcome out = cs->handle(ctx, req);
    // The user may have let the session go meanwhile, leaving this the last
    // reference: the session (and with it the connection) must never be
    // destroyed on one of the connection's own tasks.
    base::Go([cs = std::move(cs)] {});
    return out;
  }

 private:
  std::weak_ptr<ClientSession> session_;
};

// notImplemented: a request the client has no handler for; the connection
// answers it as method not found.
base::Error notImplemented(std::string_view what) {
  return base::Errorf("%w: client does not support %s", jsonrpc2::ErrMethodNotFound, what);
}

// callHandler hands a notification to its handler, if there is one; one
// that came without params gets an empty record, as requests do, so that a
// handler never meets a null one.
template <class P>
void callHandler(const ClientNotificationHandler<P>& h, const base::Context& ctx, const ClientRequest<P>& req) {
  if (!h) return;
  if (!req.Params) {
    h(ctx, ClientRequest<P>(req.Session, std::make_shared<P>()));
    return;
  }
  h(ctx, req);
}

}  // namespace

// Copies the options, so the caller's may go away afterwards. A null Implementation or an unknown
// protocol version panics, while an empty version passes unchecked. From here on the logger is
// never null, and the other methods use it without testing.
Client::Client(PrivateTag, std::shared_ptr<const Implementation> impl, const ClientOptions* opts)
    : impl_(std::move(impl)) {
  if (!impl_) internalPanic("nil Implementation");
  if (opts != nullptr) opts_ = *opts;
  if (!opts_.ProtocolVersion.empty() && !clientMethods::isKnownVersion(opts_.ProtocolVersion)) {
    internalPanic(base::Sprintf("unknown protocol version %q", opts_.ProtocolVersion));
  }
  if (!opts_.Logger) opts_.Logger = base::DiscardLogger();
}

// The client must be owned by a shared_ptr, because ConnectAsync calls shared_from_this and
// weak_from_this.
std::shared_ptr<Client> NewClient(std::shared_ptr<const Implementation> impl, const ClientOptions* opts) {
  return std::make_shared<Client>(Client::PrivateTag{}, std::move(impl), opts);
}

namespace {

// Takes session and context by value, so that they live in the coroutine's frame: the client's own
// list holds the session weakly and would not keep it alive while set-up is suspended.
base::Task<base::Result<std::shared_ptr<ClientSession>>> setUp(std::shared_ptr<ClientSession> session,
                                                              base::Context ctx) {
  // On failure the session is closed here, since the caller gets no session to close. Close's own
  // error is ignored in favour of the one that made set-up fail.
  if (base::Error err = co_await ClientSession::setUpAsync(session, ctx)) {
    (void)session->Close();
    co_return base::Unexpected(err);
  }
  // Started after set-up has succeeded, so no ping goes out from here during it.
  session->startKeepalive();
  co_return session;
}

// Wraps an error in a task, because ConnectAsync is a plain function and cannot co_return one
// itself.
base::Task<base::Result<std::shared_ptr<ClientSession>>> failed(base::Error err) {
  co_return base::Unexpected(std::move(err));
}

}  // namespace

base::Result<std::shared_ptr<ClientSession>> Client::Connect(const base::Context& ctx, Transport& t) {
  return base::SyncWait(ConnectAsync(ctx, t));
}

// Not a coroutine: everything up to the call of setUp runs on the caller's thread before the task
// is returned. The context comes by value because it moves on into setUp.
base::Task<base::Result<std::shared_ptr<ClientSession>>> Client::ConnectAsync(base::Context ctx, Transport& t) {
  // The transport is used here, before the task starts, so that it need
  // not outlive this call.
  auto connected = t.Connect(ctx);
  if (!connected) return failed(connected.error());
  std::shared_ptr<tavrin::TransportConnection> transport_conn = std::move(*connected);

  auto session = std::make_shared<ClientSession>(ClientSession::PrivateTag{}, shared_from_this(), transport_conn);
  auto preempter = std::make_shared<canceller>();
  std::weak_ptr<ClientSession> weak = session;
  std::weak_ptr<Client> self = weak_from_this();
  // Serves as an identity to compare with and is never dereferenced, so OnDone may use it even
  // when the session has already been destroyed.
  const ClientSession* key = session.get();

  jsonrpc2::ConnectionConfig cfg;
  cfg.Reader = transport_conn;
  cfg.Writer = transport_conn;
  cfg.Closer = transport_conn;
  cfg.Preempter = preempter;
  // Captures this function's locals by reference, which holds because NewConnection runs it before
  // returning; the check of bound below panics if it did not. The handler and the canceller have
  // to be tied to the connection before it reads requests.
  cfg.Bind = [&](const std::shared_ptr<jsonrpc2::Connection>& conn) -> std::shared_ptr<jsonrpc2::Handler> {
    preempter->conn = conn;
    preempter->bound = true;
    return std::make_shared<clientHandler>(weak);
  };
  // With the connection's state lock held: only the client's own list is
  // touched.
  cfg.OnDone = [self, key] {
    // The weak reference lets the client go before its connections do; then there is no list left
    // to tidy.
    if (auto c = self.lock()) c->removeSession(key);
  };
  cfg.OnInternalError = [logger = opts_.Logger](const base::Error& err) {
    logger->Error("jsonrpc2 internal error", {{"error", err}});
  };
  // A transport that does not implement cancellationPropagator leaves the config's default in
  // place.
  if (const auto* p = dynamic_cast<const cancellationPropagator*>(transport_conn.get())) {
    cfg.PropagateCancellation = p->propagateCancellation();
  }
  {
    // Listed before the connection starts: OnDone may come at once.
    std::lock_guard lock(mu_);
    sessions_.emplace_back(session.get(), session);
  }
  // Runs with mu_ released, because OnDone may fire straight away and removeSession takes that
  // mutex.
  session->bind(jsonrpc2::NewConnection(ctx, std::move(cfg)));
  if (!preempter->bound) internalPanic("unbound preempter");
  return setUp(std::move(session), std::move(ctx));
}

void Client::removeSession(const ClientSession* session) {
  std::lock_guard lock(mu_);
  // Also sweeps out entries whose session has died, so stale weak pointers do not pile up.
  std::erase_if(sessions_, [&](const auto& entry) { return entry.first == session || entry.second.expired(); });
}

std::vector<std::shared_ptr<ClientSession>> Client::Sessions() const {
  std::vector<std::shared_ptr<ClientSession>> out;
  std::lock_guard lock(mu_);
  for (const auto& entry : sessions_) {
    // Sessions already destroyed are skipped. Those returned are held strongly, so they stay alive
    // as long as the caller keeps the vector.
    if (auto s = entry.second.lock()) out.push_back(std::move(s));
  }
  return out;
}

// ---- roots ----

void Client::AddRoots(const std::vector<std::shared_ptr<Root>>& roots) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : roots) {
      if (!r) continue;
      // Stores a copy, so later changes to the caller's root do not reach the client. A root with
      // a known URI replaces the old one, and of two with the same URI in one call the last wins.
      // Even an identical replacement counts as a change.
      roots_[r->URI] = std::make_shared<Root>(*r);
      changed = true;
    }
  }
  // Called after the block has released mu_, since rootsChanged calls Sessions, which locks it
  // again. One call sends one round of notices, however many roots it added.
  if (changed) rootsChanged();
}

void Client::RemoveRoots(const std::vector<std::string>& uris) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // The erase stands first so that it runs for every URI. Written the other way round, removing
    // "a" and "b" would stop erasing once "a" had set changed, and leave "b" in place.
    for (const auto& uri : uris) changed = roots_.erase(uri) > 0 || changed;
  }
  if (changed) rootsChanged();
}

std::vector<std::shared_ptr<Root>> Client::Roots() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Root>> out;
  out.reserve(roots_.size());
  // Hands out copies, so a caller can alter its roots without touching the stored ones or needing
  // the lock.
  for (const auto& [uri, r] : roots_) out.push_back(std::make_shared<Root>(*r));
  return out;
}

void Client::rootsChanged() {
  // The new protocol has no such notice: its servers ask for the roots each
  // time they need them.
  auto [ctx, release] = base::WithTimeout(base::Context::Background(), kRootsNoticeLimit);
  // The five seconds cover the whole round, not each session: if the first notice takes four, one
  // second is left for the rest. The loop walks a snapshot, so sessions may come and go meanwhile.
  for (const std::shared_ptr<ClientSession>& s : Sessions()) {
    std::string version = s->ProtocolVersion();
    // A session whose version is still empty is passed over too, as it cannot yet be told which
    // protocol it speaks.
    if (version.empty() || isNewProtocolVersion(version)) continue;
    auto req = std::make_shared<ClientRequest<RootsListChangedParams>>(s, std::make_shared<RootsListChangedParams>());
    // Blocks until the notice has gone through the session's sending chain. A failure is logged
    // and the loop goes on to the next session.
    if (base::Error err = handleNotify(ctx, std::string(clientMethods::kRootsListChanged), req)) {
      opts_.Logger->Warning(base::Sprintf("calling %s: %v", clientMethods::kRootsListChanged, err));
    }
  }
  release();
}

// ---- capabilities ----

ClientCapabilities Client::capabilities(std::string_view version) const {
  // Works on a copy, so what is filled in for one version does not leak into the options and from
  // there into the next call.
  ClientCapabilities caps = opts_.Capabilities ? *opts_.Capabilities : ClientCapabilities();
  // Every client answers "roots/list"; only the classic protocol has the
  // notice that the list changed.
  if (!caps.RootsV2) caps.RootsV2.emplace();
  if (!isNewProtocolVersion(version)) caps.RootsV2->ListChanged = true;
  // Copied after ListChanged is settled, so that both forms of the roots capability say the same.
  caps.Roots.ListChanged = caps.RootsV2->ListChanged;
  // Having a handler implies the capability, but one the user set explicitly is left as it is.
  if ((opts_.CreateMessageHandler || opts_.CreateMessageWithToolsHandler) && !caps.Sampling) caps.Sampling.emplace();
  // Sampling can be dereferenced because the line above has filled it whenever this handler is
  // set; the order of the two matters.
  if (opts_.CreateMessageWithToolsHandler && !caps.Sampling->Tools) caps.Sampling->Tools.emplace();
  if (opts_.ElicitationHandler && !caps.Elicitation) {
    caps.Elicitation.emplace();
    caps.Elicitation->Form.emplace();
  }
  return caps;
}

// Zero and negative settings both mean the default of 8 rounds.
int Client::maxInputRounds() const {
  return opts_.MaxInputRounds > 0 ? opts_.MaxInputRounds : kDefaultMaxInputRounds;
}

// ---- the client table's handlers ----

base::Result<std::shared_ptr<ListRootsResult>> Client::listRoots(const base::Context&,
                                                                 const ClientRequest<ListRootsParams>&) {
  auto result = std::make_shared<ListRootsResult>();
  result->Roots = Roots();
  return result;
}

base::Result<std::shared_ptr<CreateMessageWithToolsResult>> Client::createMessage(
    const base::Context& ctx, const ClientRequest<CreateMessageWithToolsParams>& req) {
  auto params = req.Params ? req.Params : std::make_shared<CreateMessageWithToolsParams>();
  // The handler with tools wins when both are set. Otherwise the request is converted to the plain
  // form, and the plain handler's answer is converted back below.
  if (opts_.CreateMessageWithToolsHandler) {
    return opts_.CreateMessageWithToolsHandler(ctx, ClientRequest<CreateMessageWithToolsParams>(req.Session, params));
  }
  if (!opts_.CreateMessageHandler) return base::Unexpected(notImplemented("sampling"));
  auto single = toCreateMessageParams(*params);
  // Parameters that do not fit the plain form are refused with the conversion's error, before the
  // user's handler is called.
  if (!single) return base::Unexpected(single.error());
  auto res = opts_.CreateMessageHandler(ctx, ClientRequest<CreateMessageParams>(req.Session, std::move(*single)));
  if (!res) return base::Unexpected(res.error());
  // A null result without an error is passed on as null, since the copying below would dereference
  // it.
  if (!*res) return nullptr;
  const CreateMessageResult& one = **res;
  auto out = std::make_shared<CreateMessageWithToolsResult>();
  out->Meta = one.Meta;
  // The plain result has a single content, which becomes a list of one; a null content leaves the
  // list as constructed instead of putting a null into it.
  if (one.Content) out->Content = ContentList{one.Content};
  out->Model = one.Model;
  out->Role = one.Role;
  out->StopReason = one.StopReason;
  return out;
}

base::Result<std::shared_ptr<ElicitResult>> Client::elicit(const base::Context& ctx,
                                                           const ClientRequest<ElicitParams>& req) {
  if (!opts_.ElicitationHandler) return base::Unexpected(notImplemented("elicitation"));
  // The handler gets an empty record in place of null params, and so need not test for them.
  auto params = req.Params ? req.Params : std::make_shared<ElicitParams>();
  return opts_.ElicitationHandler(ctx, ClientRequest<ElicitParams>(req.Session, std::move(params)));
}

base::Error Client::callToolListChangedHandler(const base::Context& ctx,
                                               const ClientRequest<ToolListChangedParams>& req) {
  // Dropped before the handler runs, so that a handler that lists the tools again is not served
  // the old pages. The drop also keeps a list fetched across this notice from being stored.
  req.Session->cache().drop(clientMethods::kListTools);
  callHandler(opts_.ToolListChangedHandler, ctx, req);
  return {};
}

base::Error Client::callPromptListChangedHandler(const base::Context& ctx,
                                                 const ClientRequest<PromptListChangedParams>& req) {
  req.Session->cache().drop(clientMethods::kListPrompts);
  callHandler(opts_.PromptListChangedHandler, ctx, req);
  return {};
}

base::Error Client::callResourceListChangedHandler(const base::Context& ctx,
                                                   const ClientRequest<ResourceListChangedParams>& req) {
  // One notice covers both resources and their templates, so both lists are dropped.
  req.Session->cache().drop(clientMethods::kListResources);
  req.Session->cache().drop(clientMethods::kListResourceTemplates);
  callHandler(opts_.ResourceListChangedHandler, ctx, req);
  return {};
}

base::Error Client::callResourceUpdatedHandler(const base::Context& ctx,
                                               const ClientRequest<ResourceUpdatedNotificationParams>& req) {
  // Drops the cached read of the named URI and leaves those of other resources. The generation
  // still rises for the whole cache, so other results being fetched at this moment will not be
  // kept either.
  req.Session->cache().drop(clientMethods::kReadResource, req.Params ? req.Params->URI : std::string());
  callHandler(opts_.ResourceUpdatedHandler, ctx, req);
  return {};
}

base::Error Client::callLoggingMessageHandler(const base::Context& ctx, const ClientRequest<LoggingMessageParams>& req) {
  // Nothing cached depends on log messages, so this just forwards. It reports success even when no
  // handler is set, as do the two below.
  callHandler(opts_.LoggingMessageHandler, ctx, req);
  return {};
}

base::Error Client::callProgressNotificationHandler(const base::Context& ctx,
                                                    const ClientRequest<ProgressNotificationParams>& req) {
  callHandler(opts_.ProgressNotificationHandler, ctx, req);
  return {};
}

base::Error Client::callElicitationCompleteHandler(const base::Context& ctx,
                                                   const ClientRequest<ElicitationCompleteParams>& req) {
  callHandler(opts_.ElicitationCompleteHandler, ctx, req);
  return {};
}

}  // namespace tavrin
