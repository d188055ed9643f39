/*
 * Runs the client's end of a connection: agreeing on a protocol version, sending requests, caching
 * results and answering what the server asks. Set-up tries discoverAsync or initializeAsync and
 * records the version under mu_, which decides how sendAsync prepares later requests. Requests
 * made after set-up, listening apart, pass through requestAsync, cachedAsync or retryingAsync down
 * to sendAsync, where awaitAnswer waits without holding a thread and callError shapes the failure.
 * Listen calls go their own way: a listenSlot, entered in listens_ under listenMu_, joins the
 * waiting caller to the acknowledgement and to watchListen.
 */
#include <tavrin/client_session.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stop_token>
#include <utility>

#include <tavrin/base/format.h>
#include <tavrin/base/task.h>
#include <tavrin/jsonrpc2/jsonrpc2.h>
#include <tavrin/client.h>
#include <tavrin/session.h>

#include "cache.h"
#include "client_methods.h"

namespace tavrin {
namespace {

// How often one set-up may be answered with a version to try instead.
constexpr int kMaxVersionAttempts = 3;

// The newest classic version this engine knows: what a server that does
// not know the new protocol is asked for.
std::string newestClassicVersion() {
  // This relies on the list running from newest to oldest, as setUpAsync does when it takes the
  // front as its default. The first entry that is not a new version is then the newest classic
  // one; the fallback serves only a list without any.
  for (const std::string& v : supportedProtocolVersions) {
    if (!isNewProtocolVersion(v)) return v;
  }
  return std::string(kFallbackProtocolVersion);
}

// ---- waiting for a call without holding a thread ----

// raceState completes a waiter with whichever source fires first.
struct raceState {
  explicit raceState(base::Completion<bool> d) : done(std::move(d)) {}
  void fire(bool answered) {
    // exchange returns the old value, so just the first caller sees false and completes the
    // waiter. The answer and the end of the context may arrive on different threads at once, and a
    // completion may be used only once.
    if (!fired.exchange(true, std::memory_order_acq_rel)) done(answered);
  }
  std::atomic<bool> fired{false};
  base::Completion<bool> done;
};

// callWatch is what the call's ready callback owns: the race and the
// registration with the context, which therefore ends with the call (every
// call is answered in the end, locally when nothing else).
struct callWatch {
  std::shared_ptr<raceState> race;
  // Destroying this removes the callback from the context, so a long-lived context does not gather
  // a registration for each finished call. It stays empty when the context's token can never be
  // stopped.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
};

// awaitAnswer waits until c is answered (true) or ctx ends (false).
base::Task<bool> awaitAnswer(base::Context ctx, std::shared_ptr<jsonrpc2::AsyncCall> c) {
  // Both outcomes that are already known return without suspending. An answer that is there takes
  // precedence over a context that has ended.
  if (c->IsReady()) co_return true;
  if (ctx.Done()) co_return false;
  co_return co_await base::Suspend<bool>([&](base::Completion<bool> done) {
    auto race = std::make_shared<raceState>(std::move(done));
    auto watch = std::make_shared<callWatch>();
    watch->race = race;
    std::stop_token token = ctx.StopToken();
    if (token.stop_possible()) {
      // The callback captures the race and not the watch: the watch owns this callback, and a
      // reference back to it would keep both alive for good. If stop was requested in the
      // meantime, std::stop_callback runs the function right inside emplace, and the race is
      // settled as unanswered.
      watch->onStop.emplace(std::move(token), std::function<void()>([race] { race->fire(false); }));
    }
    // The ready callback is what keeps the watch alive once this function returns, and with it the
    // registration on the context. If the context ended first, the late answer finds the race
    // settled and does nothing.
    c->OnComplete([watch] { watch->race->fire(true); });
  });
}

// callError turns the outcome of one call into the session's error, as
// call does for waiting callers (binding.h), cancelling the call when ctx
// ended.
base::Task<base::Error> callError(base::Context ctx, std::shared_ptr<jsonrpc2::Connection> conn,
                                  std::shared_ptr<jsonrpc2::AsyncCall> c, bool answered, std::string_view method,
                                  Result* result) {
  // Without an answer the response must not be read, so the context's error stands in for it.
  base::Error err = answered ? c->response().Error : ctx.Err();
  // The result is filled only from a successful answer, and a failure to decode it counts as a
  // failure of the call. Callers that expect no result pass null and skip the decoding.
  if (answered && !err && result != nullptr) err = result->UnmarshalJSON(c->response().Result.view());
  // This comes before the test of ctx, so a lost connection is reported as such even when the
  // context has ended too. ErrConnectionClosed is wrapped, which lets refusedByPeer recognise it,
  // while the original error remains only as text.
  if (base::Is(err, jsonrpc2::ErrClientClosing) || base::Is(err, jsonrpc2::ErrServerClosing)) {
    co_return base::Errorf("%w: calling %q: %v", ErrConnectionClosed, method, err);
  }
  // An ended context overrides the answer, even a successful one that arrived just before. The
  // caller then gets the context's error, joined with whatever went wrong while sending the
  // cancellation.
  if (ctx.Done()) {
    // The notice is one write; it runs where writing may block.
    base::Error cancel_err;
    if (conn) cancel_err = co_await base::Blocking([&] { return cancelCall(ctx, *conn, c); });
    co_return base::Join({ctx.Err(), cancel_err});
  }
  // Wrapping keeps the server's WireError reachable inside the message; retryVersion and
  // refusedByPeer both look for it there.
  if (err) co_return base::Errorf("calling %q: %w", method, err);
  co_return base::Error();
}

json::Value toJSONValue(const std::string& s) { return json::Value(s); }

// retryVersion: the version to ask for after err, when err is the
// unsupported-version error and its server knows a version this engine
// knows (the newest of them, if it is not the one just asked for).
std::optional<std::string> retryVersion(const base::Error& err, std::string_view asked) {
  const auto* wire = base::As<jsonrpc2::WireError>(err);
  if (wire == nullptr || wire->Code != CodeUnsupportedProtocolVersion || wire->Data.empty()) return std::nullopt;
  UnsupportedProtocolVersionData data;
  // Unmarshal returns an error on failure, so data that cannot be read means no retry.
  if (json::Unmarshal(wire->Data.view(), data)) return std::nullopt;
  // The engine's order decides, not the server's. If the engine knows C, B and A from newest to
  // oldest, C was asked for and the server lists A and B, the answer is B. Skipping the version
  // just asked for keeps set-up from repeating the same attempt.
  for (const std::string& v : supportedProtocolVersions) {
    if (v == asked) continue;
    if (std::find(data.Supported.begin(), data.Supported.end(), v) != data.Supported.end()) return v;
  }
  return std::nullopt;
}

// refusedByPeer: the server answered err itself (an error response that is
// not about the connection).
bool refusedByPeer(const base::Error& err) {
  if (base::Is(err, ErrConnectionClosed)) return false;
  const auto* wire = base::As<jsonrpc2::WireError>(err);
  // An unsupported-version error is left out because retryVersion deals with it: when that finds
  // no common version, falling back to a classic one would be no use either.
  return wire != nullptr && wire->Code != CodeUnsupportedProtocolVersion;
}

// keepalivePeer is keep-alive's view of a session; it does not keep the
// session alive.
class keepalivePeer final : public keepaliveSession {
 public:
  explicit keepalivePeer(std::weak_ptr<ClientSession> s) : s_(std::move(s)) {}
  base::Task<base::Error> keepalivePing(const base::Context& ctx) override {
    auto s = s_.lock();
    // The local pointer keeps the session alive until the ping is answered. A session that is
    // already gone is reported as a closed connection.
    if (!s) co_return ErrConnectionClosed;
    co_return co_await s->PingAsync(ctx);
  }
  base::Error keepaliveClose() override {
    // A session that no longer exists has nothing left to close, which counts as success.
    auto s = s_.lock();
    return s ? s->Close() : base::Error();
  }

 private:
  std::weak_ptr<ClientSession> s_;
};

// Gives the caller a record of its own, so changing it leaves the cached one alone; records that
// it points to are still shared. A null pointer or a result of another type yields null, which
// cachedAsync treats as a miss.
template <class R>
std::shared_ptr<R> copyOf(const std::shared_ptr<const Result>& r) {
  auto typed = std::dynamic_pointer_cast<const R>(r);
  return typed ? std::make_shared<R>(*typed) : nullptr;
}

}  // namespace

// listenSlot hands a listen call's outcome to its waiter: the
// acknowledgement, or the call's end, whichever comes first.
struct ClientSession::listenSlot {
  using Outcome = base::Result<NotificationSubscriptions>;

  // The first outcome wins and later ones are dropped, so the acknowledgement, the watcher and a
  // cancellation may all deliver without agreeing on who goes first. The value is also stored, for
  // a wait that comes after it.
  void deliver(Outcome v) {
    std::optional<base::Completion<Outcome>> w;
    {
      std::lock_guard lock(mu);
      if (value) return;
      value = v;
      w = std::move(waiter);
      waiter.reset();
    }
    // The waiter is completed after the lock is released, because completing it may resume the
    // coroutine at once, and that code must not run under mu.
    if (w) (*w)(std::move(v));
  }
  // Completes at once if the outcome is already there, otherwise leaves the completion for
  // deliver. There is room for one waiter: a second wait before the delivery would replace the
  // first.
  void wait(base::Completion<Outcome> done) {
    std::optional<Outcome> ready;
    {
      std::lock_guard lock(mu);
      if (value) {
        ready = value;
      } else {
        waiter.emplace(std::move(done));
        return;
      }
    }
    done(std::move(*ready));
  }

  std::mutex mu;
  std::optional<Outcome> value;                       // guarded by mu
  std::optional<base::Completion<Outcome>> waiter;    // guarded by mu
};

// ---- the session ----

ClientSession::ClientSession(PrivateTag, std::shared_ptr<tavrin::Client> client,
                             std::shared_ptr<tavrin::TransportConnection> transport_conn)
    : client_(std::move(client)), transportConn_(std::move(transport_conn)), cache_(std::make_unique<resultCache>()) {}

// Keep-alive is told to stop before the connection it uses is closed, and the stop function is
// called outside keepaliveMu_. The client is given the bare pointer to strike the session from its
// records, while the session's members still exist.
ClientSession::~ClientSession() {
  std::function<void()> stop;
  {
    std::lock_guard lock(keepaliveMu_);
    stop = std::move(keepaliveStop_);
  }
  if (stop) stop();
  if (conn_) (void)conn_->Close();
  client_->removeSession(this);
}

// The stop function is copied here and not moved out, so a second Close or the destructor calls it
// again; it has to bear more than one call. A session without a connection closes with success.
base::Error ClientSession::Close() {
  std::function<void()> stop;
  {
    std::lock_guard lock(keepaliveMu_);
    stop = keepaliveStop_;
  }
  if (stop) stop();
  return conn_ ? conn_->Close() : base::Error();
}

// Blocks for as long as the connection's own Wait does; without a connection it returns success at
// once.
base::Error ClientSession::Wait() { return conn_ ? conn_->Wait() : base::Error(); }

// Returns a copy made under mu_, because set-up may change the version while another thread asks.
// It is empty until an attempt has recorded one.
std::string ClientSession::ProtocolVersion() const {
  std::lock_guard lock(mu_);
  return protocolVersion_;
}

// Null until set-up has succeeded in getting an answer. It is filled on both protocols:
// discoverAsync builds an equivalent record from the discovery result.
std::shared_ptr<const tavrin::InitializeResult> ClientSession::InitializeResult() const {
  std::lock_guard lock(mu_);
  return initResult_;
}

// Stays null when set-up ended with the classic handshake, since only discoverAsync stores it.
std::shared_ptr<const tavrin::DiscoverResult> ClientSession::DiscoverResult() const {
  std::lock_guard lock(mu_);
  return discoverResult_;
}

std::string ClientSession::ID() const { return transportConn_ ? transportConn_->SessionID() : std::string(); }

bool ClientSession::newProtocol() const {
  std::lock_guard lock(mu_);
  return isNewProtocolVersion(protocolVersion_);
}

// Writes into the given record, so it must be one that the sender owns; requestAsync and
// retryingAsync copy the caller's parameters for this reason.
void ClientSession::addRequestMeta(Params& params) const {
  injectRequestMeta(metaSource(), params);
  LoggingLevel level;
  {
    // The lock covers only the copy of the level. metaSource above takes mu_ itself through
    // ProtocolVersion, so holding the lock over the whole method would deadlock.
    std::lock_guard lock(mu_);
    level = logLevel_;
  }
  if (level.empty()) return;
  Meta meta = params.GetMeta();
  // try_emplace leaves a level alone that the caller has put into this request's metadata; the
  // session's level is only the default.
  meta->try_emplace(std::string(kMetaLogLevel), toJSONValue(level));
  params.SetMeta(std::move(meta));
}

clientMetaSource ClientSession::metaSource() const {
  clientMetaSource src;
  src.ProtocolVersion = ProtocolVersion();
  src.ClientInfo = client_->implementation();
  // The callback holds the client weakly, so a stored source does not prolong the client's life.
  // Once the client is gone it reports empty capabilities.
  std::weak_ptr<tavrin::Client> client = client_;
  src.Capabilities = [client](std::string_view version) {
    auto c = client.lock();
    return c ? c->capabilities(version) : ClientCapabilities();
  };
  return src;
}

// A zero or negative interval turns keep-alive off. The peer gets a weak pointer, which requires
// that the session is already held by a shared_ptr; in the constructor it would be empty.
void ClientSession::startKeepalive() {
  const ClientOptions& opts = client_->options();
  if (opts.KeepAlive.count() <= 0) return;
  tavrin::startKeepalive(
      std::make_shared<keepalivePeer>(weak_from_this()), opts.KeepAlive, opts.KeepAliveFailureThreshold,
      [this](std::function<void()> stop) {
        std::lock_guard lock(keepaliveMu_);
        keepaliveStop_ = std::move(stop);
      },
      client_->logger());
}

// ---- dispatch ----

std::shared_ptr<const MethodHandler> ClientSession::receivingMethodHandler() const {
  // Allocated once and deliberately never freed, so the handler remains valid for sessions still
  // in use while the program's statics are destroyed. It is shared by all sessions.
  static const auto* head = new std::shared_ptr<const MethodHandler>(
      std::make_shared<const MethodHandler>(&defaultReceivingMethodHandler));
  return *head;
}

std::shared_ptr<const MethodHandler> ClientSession::sendingMethodHandler() const {
  // sendAsync as a chain's handler: what handleSend and handleNotify reach.
  static const auto* head = new std::shared_ptr<const MethodHandler>(std::make_shared<const MethodHandler>(
      [](const base::Context& ctx, const std::string& method,
         const std::shared_ptr<Request>& req) -> base::Task<MethodResult> {
        // The handler is shared between sessions, so it finds the one to send on through the
        // request. A request without a client session, or a method without a table row, is
        // answered as not handled.
        Session* session = req ? req->GetSession() : nullptr;
        std::shared_ptr<ClientSession> cs = session ? session->clientSession() : nullptr;
        if (!cs) co_return base::Unexpected(jsonrpc2::ErrNotHandled);
        const methodInfoMap& table = cs->sendingMethodInfos();
        auto row = table.find(method);
        if (row == table.end()) co_return base::Unexpected(jsonrpc2::ErrNotHandled);
        // The empty result is made here by the method's row, filled by sendAsync through the raw
        // pointer, and returned as the outcome. Rows without a factory produce a null result.
        std::shared_ptr<Result> result = row->second.newResult ? row->second.newResult() : nullptr;
        std::shared_ptr<Params> params;
        // The new pointer shares ownership of the whole request while pointing at its parameters,
        // so these remain valid during the send even if the caller lets go of the request.
        if (Params* p = req->GetParams()) params = std::shared_ptr<Params>(req, p);
        base::Error err = co_await sendAsync(cs, ctx, method, std::move(params), result.get());
        if (err) co_return base::Unexpected(err);
        co_return result;
      }));
  return *head;
}

// The tables are named for the side that handles the method: what a client receives is in the
// client's table, and what it sends is in the server's.
const methodInfoMap& ClientSession::receivingMethodInfos() const { return clientMethodInfos(); }
const methodInfoMap& ClientSession::sendingMethodInfos() const { return serverMethodInfos(); }

Session* asSession(ClientSession& session) { return &session; }

// Runs one incoming message through the receiving chain and blocks until the chain has finished.
// An error becomes the outcome as it stands; a result is turned into a payload for the response.
jsonrpc2::Outcome ClientSession::handle(const base::Context& ctx, const jsonrpc2::Request& req) {
  // The server's requests may wait on each other (a sampling request that
  // waits for an elicitation, say): they run concurrently. Notifications
  // are handled one at a time, in order.
  if (req.IsCall()) jsonrpc2::Async(ctx);
  // Handle runs on the growable pool (the connection's default for a
  // synchronous handler), where waiting for the chain is allowed.
  MethodResult res = base::SyncWait(handleReceive(ctx, *this, req));
  if (!res) return res.error();
  return toPayload(std::move(*res));
}

// Answers with an empty result whatever the parameters are, so the reply itself is the sign of
// life.
base::Result<std::shared_ptr<emptyResult>> ClientSession::ping(const base::Context&,
                                                               const std::shared_ptr<PingParams>&) {
  return std::make_shared<emptyResult>();
}

base::Error ClientSession::cancel(const base::Context&, const std::shared_ptr<CancelledParams>&) {
  // The cancellation itself happened when the notice was read.
  return {};
}

// Hands the server's acknowledgement to the Listen call it belongs to, found by the subscription
// id in the metadata. A missing or unreadable id, or one that no call is waiting for, is ignored
// without an error.
base::Error ClientSession::subscriptionsAcknowledged(const base::Context&,
                                                     const std::shared_ptr<SubscriptionsAcknowledgedParams>& params) {
  if (!params) return {};
  auto raw = decodeMetaValue<json::Value>(params->Meta, kMetaSubscriptionID);
  if (!raw) return {};
  auto id = jsonrpc2::MakeID(*raw);
  if (!id) return {};
  std::shared_ptr<listenSlot> slot;
  {
    std::lock_guard lock(listenMu_);
    auto it = listens_.find(*id);
    if (it == listens_.end()) return {};
    // The slot leaves the map under the lock and is delivered to after it. A repeated
    // acknowledgement therefore finds nothing, and watchListen has no entry left to remove; the
    // call itself stays open.
    slot = std::move(it->second);
    listens_.erase(it);
  }
  slot->deliver(params->Notifications);
  return {};
}

// ---- sending ----

base::Task<base::Error> ClientSession::sendAsync(std::shared_ptr<ClientSession> self, base::Context ctx,
                                                 std::string method, std::shared_ptr<Params> params,
                                                 Result* result) {
  // The session arrives as an owning pointer and not through this, so it stays alive across the
  // suspensions below.
  const methodInfoMap& table = self->sendingMethodInfos();
  auto row = table.find(method);
  if (row == table.end()) co_return jsonrpc2::ErrNotHandled;
  std::shared_ptr<jsonrpc2::Connection> conn = self->conn_;
  if (!conn) co_return ErrConnectionClosed;
  const bool notification = (row->second.flags & notificationFlag) != 0;

  // Only requests on the new protocol carry metadata; notifications go out without it. The version
  // is read at each send, which is why discoverAsync records it before sending its own request.
  if (!notification && self->newProtocol()) {
    if (!params) {
      // Metadata needs a record to sit in, so a call without parameters gets an empty one of the
      // method's own type. If none can be made, the call goes out without parameters.
      auto empty = row->second.unmarshalParams("{}");
      if (empty) params = std::move(*empty);
    }
    if (params) self->addRequestMeta(*params);
  }

  // "initialize" goes out with the capabilities in their wire form.
  std::shared_ptr<initializeParamsV2> wire;
  // A plain pointer into params or wire. Both live in the coroutine until it ends, so the pointer
  // holds for the whole call.
  const Params* sent = params.get();
  if (method == clientMethods::kInitialize) {
    if (const auto* init = dynamic_cast<const InitializeParams*>(params.get())) {
      wire = toInitializeParamsV2(*init);
      sent = wire.get();
    }
  }
  jsonrpc2::Payload payload;
  if (sent != nullptr) payload = jsonrpc2::Payload::Of(paramsPayload{sent});

  if (notification) co_return conn->Notify(ctx, method, payload);
  if (method == clientMethods::kListen) {
    // Long-lived: it is answered when ctx ends (and is then cancelled).
    std::shared_ptr<jsonrpc2::AsyncCall> c = conn->Call(ctx, method, payload);
    // The watcher gets no slot, as nobody waits for the acknowledgement on this path. It only
    // waits for the call to end and cancels it if ctx ends first, while the caller gets success
    // right away.
    base::Spawn(watchListen(self, ctx, std::move(c), nullptr), [] {});
    co_return base::Error();
  }
  std::shared_ptr<jsonrpc2::AsyncCall> c = conn->Call(ctx, method, payload);
  // When ctx ends before the answer, callError gets false and sends the cancellation, so the
  // server can give up the work.
  bool answered = co_await awaitAnswer(ctx, c);
  co_return co_await callError(ctx, conn, c, answered, method, result);
}

// The three templates below hand their work to a coroutine lambda: clang 14
// cannot build a coroutine that is itself a function template under
// -fsanitize=function.

template <class R, class P>
base::Task<base::Result<std::shared_ptr<R>>> ClientSession::requestAsync(std::shared_ptr<ClientSession> self,
                                                                         base::Context ctx, std::string method,
                                                                         std::shared_ptr<P> params) {
  // The plain layer: one request and one typed result, without cache or retries. Null parameters
  // become a default record, and after an error the partly filled result is dropped.
  return [](std::shared_ptr<ClientSession> self, base::Context ctx, std::string method,
            std::shared_ptr<P> params) -> base::Task<base::Result<std::shared_ptr<R>>> {
    // A copy: the metadata added on the way stays off the caller's record.
    std::shared_ptr<Params> sent = params ? std::make_shared<P>(*params) : std::make_shared<P>();
    auto result = std::make_shared<R>();
    if (base::Error err = co_await sendAsync(self, ctx, std::move(method), std::move(sent), result.get())) {
      co_return base::Unexpected(err);
    }
    co_return result;
  }(std::move(self), std::move(ctx), std::move(method), std::move(params));
}

// Answers from the cache when it can, otherwise sends the request and stores a result that has a
// positive lifetime. Concurrent misses for the same key are not merged; each sends its own
// request.
template <class R, class P>
base::Task<base::Result<std::shared_ptr<R>>> ClientSession::cachedAsync(std::shared_ptr<ClientSession> self,
                                                                        base::Context ctx, std::string method,
                                                                        std::string key, std::shared_ptr<P> params) {
  return [](std::shared_ptr<ClientSession> self, base::Context ctx, std::string method, std::string key,
            std::shared_ptr<P> params) -> base::Task<base::Result<std::shared_ptr<R>>> {
    if (auto hit = copyOf<R>(self->cache_->get(method, key))) co_return hit;
    // Read before the request goes out and later handed to put, which ties the entry to the state
    // of the cache at that moment and not to the moment the answer arrived.
    uint64_t since = self->cache_->generation();
    base::Result<std::shared_ptr<R>> res;
    // Chosen when compiling: parameters that can carry input responses go through the rounds of
    // questions, the others through a single request.
    if constexpr (std::is_base_of_v<multiRoundTripParams, P>) {
      res = co_await retryingAsync<R>(self, ctx, method, std::move(params));
    } else {
      res = co_await requestAsync<R>(self, ctx, method, std::move(params));
    }
    if (res && *res && (*res)->TTLMs > 0) {
      // A result that still asks for input is a step in a conversation, not the answer, and must
      // not be served to later callers.
      bool final = true;
      if constexpr (std::is_base_of_v<multiRoundTripResult, R>) final = !(*res)->InputRequests;
      // The cache gets a copy of its own, so the caller may change the returned record without
      // altering what later hits see.
      if (final) self->cache_->put(method, std::move(key), std::make_shared<const R>(**res), (*res)->TTLMs, since);
    }
    co_return res;
  }(std::move(self), std::move(ctx), std::move(method), std::move(key), std::move(params));
}

// Repeats a request for as long as the server answers with questions, having the client's handlers
// answer them and sending the answers along with the next attempt. Any failure, of a request or of
// a handler, ends the exchange.
template <class R, class P>
base::Task<base::Result<std::shared_ptr<R>>> ClientSession::retryingAsync(std::shared_ptr<ClientSession> self,
                                                                          base::Context ctx, std::string method,
                                                                          std::shared_ptr<P> params) {
  return [](std::shared_ptr<ClientSession> self, base::Context ctx, std::string method,
            std::shared_ptr<P> params) -> base::Task<base::Result<std::shared_ptr<R>>> {
    const int rounds = self->client_->maxInputRounds();
    // The first attempt goes out on a copy, as sendAsync may add metadata to the record it is
    // given.
    auto sent = params ? std::make_shared<P>(*params) : std::make_shared<P>();
    for (int round = 0;; ++round) {
      auto result = std::make_shared<R>();
      // Converted before the co_await: g++ 12 mishandles converting
      // temporaries in an awaited expression.
      std::shared_ptr<Params> as_params = sent;
      if (base::Error err = co_await sendAsync(self, ctx, method, std::move(as_params), result.get())) {
        co_return base::Unexpected(err);
      }
      const InputRequestMap* requests = result->inputRequests();
      if (requests == nullptr) co_return result;
      // The limit counts answered rounds, not requests. With a limit of 2 there are up to three
      // requests: the first two may ask and get answers, and a third that still asks is an error.
      // With 0 the first question already fails.
      if (round == rounds) {
        co_return base::Unexpected(
            base::Errorf("multi-round-trip: %q still asks for input after %d rounds", method, int64_t{rounds}));
      }
      // The questions are passed by value, so fulfilAsync does not depend on this round's result
      // record.
      auto answers = co_await fulfilAsync(self, ctx, *requests);
      if (!answers) co_return base::Unexpected(answers.error());
      auto next = std::make_shared<P>(*sent);
      // The new answers replace those of the round before. The server's state is sent back exactly
      // as received, which is how it can connect this attempt with its earlier question.
      next->InputResponses = std::move(*answers);
      next->RequestState = result->RequestState;
      sent = std::move(next);
    }
  }(std::move(self), std::move(ctx), std::move(method), std::move(params));
}

// Answers the questions one after another, each under the id the server gave it. The first failure
// ends the work and the answers gathered so far are dropped, so a retry never goes out with only
// some of them.
base::Task<base::Result<InputResponseMap>> ClientSession::fulfilAsync(std::shared_ptr<ClientSession> self,
                                                                      base::Context ctx, InputRequestMap requests) {
  tavrin::Client& client = *self->client_;
  InputResponseMap answers;
  for (const auto& entry : requests) {
    const std::string& id = entry.first;
    const InputRequest& request = entry.second;
    // The client's handlers may block (a model, a person): they run where
    // blocking is allowed.
    base::Result<InputResponse> answer = co_await base::Blocking([&]() -> base::Result<InputResponse> {
      // The type of the parameters stored in the request selects the handler. As yields a pointer
      // that tests false when the request is of another type.
      if (auto p = request.As<ListRootsParams>()) {
        auto r = client.listRoots(ctx, ClientRequest<ListRootsParams>(self, p));
        if (!r) return base::Unexpected(r.error());
        return InputResponse(std::move(*r));
      }
      std::shared_ptr<CreateMessageWithToolsParams> sampling = request.As<CreateMessageWithToolsParams>();
      // The simpler sampling form is converted to the one with tools, so the client needs a single
      // createMessage path for both.
      if (auto single = request.As<CreateMessageParams>()) sampling = toCreateMessageWithToolsParams(*single);
      if (sampling) {
        auto r = client.createMessage(ctx, ClientRequest<CreateMessageWithToolsParams>(self, sampling));
        if (!r) return base::Unexpected(r.error());
        return InputResponse(std::move(*r));
      }
      if (auto p = request.As<ElicitParams>()) {
        auto r = client.elicit(ctx, ClientRequest<ElicitParams>(self, p));
        if (!r) return base::Unexpected(r.error());
        return InputResponse(std::move(*r));
      }
      return base::Unexpected(base::New("unknown input request type: <nil>"));
    });
    if (!answer) {
      // Both layers wrap with %w, so the handler's own error can still be recognised under the
      // text that names the question.
      co_return base::Unexpected(
          base::Errorf("multi-round-trip: %w", base::Errorf("fulfilling input request %q: %w", id, answer.error())));
    }
    answers.emplace(id, std::move(*answer));
  }
  co_return answers;
}

// ---- set-up ----

base::Task<base::Error> ClientSession::setUpAsync(std::shared_ptr<ClientSession> self, base::Context ctx) {
  // An explicit version in the options is tried first; otherwise the newest one the engine knows.
  // The kind of version decides between discovery and the classic handshake.
  std::string version = self->client_->options().ProtocolVersion;
  if (version.empty()) version = supportedProtocolVersions.front();
  base::Error err;
  // Against a server that knows only the classic protocol, the first attempt is discovery and is
  // refused, the second asks for the newest classic version, and a third is left for a version
  // that the server suggests. After the last attempt the latest error is returned.
  for (int attempt = 0; attempt < kMaxVersionAttempts; ++attempt) {
    // No co_await inside ?: (g++ 12 evaluates both arms).
    if (isNewProtocolVersion(version)) {
      err = co_await discoverAsync(self, ctx, version);
    } else {
      err = co_await initializeAsync(self, ctx, version);
    }
    if (!err) co_return base::Error();
    // This is asked before the fallback below, because a server that lists its versions gives a
    // better choice than a guess.
    if (auto next = retryVersion(err, version)) {
      version = std::move(*next);
      continue;
    }
    // A server of the classic protocol alone refuses "server/discover" in
    // its own way (an unknown method, a call before "initialize").
    if (isNewProtocolVersion(version) && refusedByPeer(err) && !ctx.Done()) {
      version = newestClassicVersion();
      continue;
    }
    break;
  }
  co_return err;
}

base::Task<base::Error> ClientSession::initializeAsync(std::shared_ptr<ClientSession> self, base::Context ctx,
                                                       std::string version) {
  auto params = std::make_shared<InitializeParams>();
  // The handshake gets its own copy of the implementation record, so nothing done to the request
  // can reach the client's.
  params->ClientInfo = std::make_shared<Implementation>(*self->client_->implementation());
  params->ProtocolVersion = version;
  params->Capabilities = std::make_shared<ClientCapabilities>(self->client_->capabilities(version));
  auto result = std::make_shared<tavrin::InitializeResult>();
  std::string method(clientMethods::kInitialize);
  if (base::Error err = co_await sendAsync(self, ctx, std::move(method), params, result.get())) co_return err;
  // The server may settle on another version than the one asked for, as long as the engine knows
  // it and it is a classic one. A new version is refused here because it is set up by discovery,
  // not by this handshake.
  if (!clientMethods::isKnownVersion(result->ProtocolVersion) || isNewProtocolVersion(result->ProtocolVersion)) {
    co_return base::Errorf("server answered %q with unsupported protocol version %q", clientMethods::kInitialize,
                           result->ProtocolVersion);
  }
  {
    // The version and result are recorded before the confirmation goes out, so they are in place
    // by the time the server learns that the session is ready. The lock ends with the block, ahead
    // of the co_await below.
    std::lock_guard lock(self->mu_);
    self->protocolVersion_ = result->ProtocolVersion;
    self->initResult_ = result;
  }
  std::shared_ptr<Params> confirmation = std::make_shared<InitializedParams>();
  // The handshake is complete only with this notification, so a failure to send it fails the
  // attempt.
  co_return co_await sendAsync(self, ctx, std::string(clientMethods::kInitialized), std::move(confirmation), nullptr);
}

base::Task<base::Error> ClientSession::discoverAsync(std::shared_ptr<ClientSession> self, base::Context ctx,
                                                     std::string version) {
  {
    // Every request from here on carries this version, discovery included.
    std::lock_guard lock(self->mu_);
    // newProtocol must already hold when sendAsync looks, or the discovery request would go out
    // without the metadata of its version.
    self->protocolVersion_ = version;
  }
  auto result = std::make_shared<tavrin::DiscoverResult>();
  std::shared_ptr<Params> params = std::make_shared<DiscoverParams>();
  base::Error err = co_await sendAsync(self, ctx, std::string(clientMethods::kDiscover), std::move(params), result.get());
  if (err) {
    std::lock_guard lock(self->mu_);
    // Takes the version back, so that a classic handshake tried next is not sent as a request of
    // the refused protocol.
    self->protocolVersion_.clear();
    co_return err;
  }
  // Builds the record that a classic handshake would have produced, so InitializeResult serves
  // callers on either protocol.
  auto init = std::make_shared<tavrin::InitializeResult>();
  init->ProtocolVersion = version;
  init->Capabilities = result->Capabilities;
  init->Instructions = result->Instructions;
  // The server's identity comes from the metadata. If it is absent or unreadable, ServerInfo stays
  // empty and set-up still succeeds.
  if (auto info = decodeMetaValue<Implementation>(result->Meta, kMetaServerInfo)) {
    init->ServerInfo = std::make_shared<Implementation>(std::move(*info));
  }
  // Stored under the same method and key that DiscoverAsync looks up, so a later Discover can be
  // served without asking the server again. The cache gets a copy, as the original goes to the
  // session.
  self->cache_->put(std::string(clientMethods::kDiscover), "", std::make_shared<const tavrin::DiscoverResult>(*result),
                    result->TTLMs, self->cache_->generation());
  // No co_await may follow this lock: the coroutine could resume on another thread, and a
  // std::mutex must be unlocked by the thread that locked it.
  std::lock_guard lock(self->mu_);
  self->initResult_ = std::move(init);
  self->discoverResult_ = std::move(result);
  co_return base::Error();
}

// ---- calls ----

base::Error ClientSession::Ping(const base::Context& ctx, std::shared_ptr<PingParams> params) {
  return base::SyncWait(PingAsync(ctx, std::move(params)));
}
base::Task<base::Error> ClientSession::PingAsync(base::Context ctx, std::shared_ptr<PingParams> params) {
  // Taken in a plain function, not in the coroutine, so the task owns the session from the moment
  // it is made, even if it is awaited later.
  auto self = shared_from_this();
  return [](std::shared_ptr<ClientSession> self, base::Context ctx,
            std::shared_ptr<PingParams> params) -> base::Task<base::Error> {
    auto res = co_await requestAsync<emptyResult>(self, ctx, std::string(clientMethods::kPing), std::move(params));
    // The empty result says nothing beyond success, so only the error is passed on.
    co_return res ? base::Error() : res.error();
  }(std::move(self), std::move(ctx), std::move(params));
}

base::Result<std::shared_ptr<tavrin::DiscoverResult>> ClientSession::Discover(const base::Context& ctx) {
  return base::SyncWait(DiscoverAsync(ctx));
}
base::Task<base::Result<std::shared_ptr<tavrin::DiscoverResult>>> ClientSession::DiscoverAsync(base::Context ctx) {
  // The key must match the one discoverAsync uses when it fills the cache during set-up.
  return cachedAsync<tavrin::DiscoverResult>(shared_from_this(), std::move(ctx), std::string(clientMethods::kDiscover), "",
                                             std::make_shared<DiscoverParams>());
}

base::Result<std::shared_ptr<ListToolsResult>> ClientSession::ListTools(const base::Context& ctx,
                                                                        std::shared_ptr<ListToolsParams> params) {
  return base::SyncWait(ListToolsAsync(ctx, std::move(params)));
}
base::Task<base::Result<std::shared_ptr<ListToolsResult>>> ClientSession::ListToolsAsync(
    base::Context ctx, std::shared_ptr<ListToolsParams> params) {
  // The key is read in a statement of its own because params is moved in the call below, and the
  // order in which arguments are evaluated is not fixed. Each page is cached under its cursor;
  // null parameters share the first page's entry with an empty cursor.
  std::string key = params ? params->Cursor : std::string();
  return cachedAsync<ListToolsResult>(shared_from_this(), std::move(ctx), std::string(clientMethods::kListTools),
                                      std::move(key), std::move(params));
}
ListIterator<Tool> ClientSession::Tools(base::Context ctx, std::shared_ptr<ListToolsParams> params) {
  // The pointer to member tells iterate which list of the result holds the items; the pages come
  // from the same cache as those of ListTools.
  return iterate<Tool>(std::move(ctx), std::string(clientMethods::kListTools), std::move(params), &ListToolsResult::Tools);
}

std::shared_ptr<CallToolParams> ClientSession::callToolParams(std::string name, AnyValue args) {
  auto p = std::make_shared<CallToolParams>();
  p->Name = std::move(name);
  p->Arguments = std::move(args);
  return p;
}

base::Result<std::shared_ptr<CallToolResult>> ClientSession::CallTool(const base::Context& ctx,
                                                                      std::shared_ptr<CallToolParams> params) {
  return base::SyncWait(CallToolAsync(ctx, std::move(params)));
}
base::Task<base::Result<std::shared_ptr<CallToolResult>>> ClientSession::CallToolAsync(
    base::Context ctx, std::shared_ptr<CallToolParams> params) {
  // Goes past the cache, since a tool may have effects and every call has to reach the server. The
  // tool may still ask for input, hence the retrying layer.
  return retryingAsync<CallToolResult>(shared_from_this(), std::move(ctx), std::string(clientMethods::kCallTool),
                                       std::move(params));
}

base::Result<std::shared_ptr<ListPromptsResult>> ClientSession::ListPrompts(const base::Context& ctx,
                                                                            std::shared_ptr<ListPromptsParams> params) {
  return base::SyncWait(ListPromptsAsync(ctx, std::move(params)));
}
base::Task<base::Result<std::shared_ptr<ListPromptsResult>>> ClientSession::ListPromptsAsync(
    base::Context ctx, std::shared_ptr<ListPromptsParams> params) {
  // As for tools, the cursor is copied out before params is moved, and names the page in the
  // cache.
  std::string key = params ? params->Cursor : std::string();
  return cachedAsync<ListPromptsResult>(shared_from_this(), std::move(ctx), std::string(clientMethods::kListPrompts),
                                        std::move(key), std::move(params));
}
ListIterator<Prompt> ClientSession::Prompts(base::Context ctx, std::shared_ptr<ListPromptsParams> params) {
  return iterate<Prompt>(std::move(ctx), std::string(clientMethods::kListPrompts), std::move(params),
                         &ListPromptsResult::Prompts);
}

base::Result<std::shared_ptr<GetPromptResult>> ClientSession::GetPrompt(const base::Context& ctx,
                                                                        std::shared_ptr<GetPromptParams> params) {
  return base::SyncWait(GetPromptAsync(ctx, std::move(params)));
}
base::Task<base::Result<std::shared_ptr<GetPromptResult>>> ClientSession::GetPromptAsync(
    base::Context ctx, std::shared_ptr<GetPromptParams> params) {
  // Not cached: the result may depend on more than a single key, and the server may ask for input
  // before it answers.
  return retryingAsync<GetPromptResult>(shared_from_this(), std::move(ctx), std::string(clientMethods::kGetPrompt),
                                        std::move(params));
}

base::Result<std::shared_ptr<ListResourcesResult>> ClientSession::ListResources(
    const base::Context& ctx, std::shared_ptr<ListResourcesParams> params) {
  return base::SyncWait(ListResourcesAsync(ctx, std::move(params)));
}
base::Task<base::Result<std::shared_ptr<ListResourcesResult>>> ClientSession::ListResourcesAsync(
    base::Context ctx, std::shared_ptr<ListResourcesParams> params) {
  std::string key = params ? params->Cursor : std::string();
  return cachedAsync<ListResourcesResult>(shared_from_this(), std::move(ctx), std::string(clientMethods::kListResources),
                                          std::move(key), std::move(params));
}
ListIterator<Resource> ClientSession::Resources(base::Context ctx, std::shared_ptr<ListResourcesParams> params) {
  return iterate<Resource>(std::move(ctx), std::string(clientMethods::kListResources), std::move(params),
                           &ListResourcesResult::Resources);
}

base::Result<std::shared_ptr<ListResourceTemplatesResult>> ClientSession::ListResourceTemplates(
    const base::Context& ctx, std::shared_ptr<ListResourceTemplatesParams> params) {
  return base::SyncWait(ListResourceTemplatesAsync(ctx, std::move(params)));
}
base::Task<base::Result<std::shared_ptr<ListResourceTemplatesResult>>> ClientSession::ListResourceTemplatesAsync(
    base::Context ctx, std::shared_ptr<ListResourceTemplatesParams> params) {
  std::string key = params ? params->Cursor : std::string();
  return cachedAsync<ListResourceTemplatesResult>(shared_from_this(), std::move(ctx),
                                                  std::string(clientMethods::kListResourceTemplates), std::move(key),
                                                  std::move(params));
}
ListIterator<ResourceTemplate> ClientSession::ResourceTemplates(base::Context ctx,
                                                                std::shared_ptr<ListResourceTemplatesParams> params) {
  return iterate<ResourceTemplate>(std::move(ctx), std::string(clientMethods::kListResourceTemplates), std::move(params),
                                   &ListResourceTemplatesResult::ResourceTemplates);
}

base::Result<std::shared_ptr<ReadResourceResult>> ClientSession::ReadResource(
    const base::Context& ctx, std::shared_ptr<ReadResourceParams> params) {
  return base::SyncWait(ReadResourceAsync(ctx, std::move(params)));
}
base::Task<base::Result<std::shared_ptr<ReadResourceResult>>> ClientSession::ReadResourceAsync(
    base::Context ctx, std::shared_ptr<ReadResourceParams> params) {
  // A retry that carries answers is no plain read of the resource.
  if (params && (!params->InputResponses.empty() || !params->RequestState.empty())) {
    // Such a request belongs to one exchange, and its result must neither come from the cache nor
    // be stored for plain reads of the same URI.
    return retryingAsync<ReadResourceResult>(shared_from_this(), std::move(ctx), std::string(clientMethods::kReadResource),
                                             std::move(params));
  }
  // The URI is the whole key, so two plain reads of one resource share an entry while it lasts.
  std::string key = params ? params->URI : std::string();
  return cachedAsync<ReadResourceResult>(shared_from_this(), std::move(ctx), std::string(clientMethods::kReadResource),
                                         std::move(key), std::move(params));
}

base::Result<std::shared_ptr<CompleteResult>> ClientSession::Complete(const base::Context& ctx,
                                                                      std::shared_ptr<CompleteParams> params) {
  return base::SyncWait(CompleteAsync(ctx, std::move(params)));
}
base::Task<base::Result<std::shared_ptr<CompleteResult>>> ClientSession::CompleteAsync(
    base::Context ctx, std::shared_ptr<CompleteParams> params) {
  // The plain layer suffices: completions are neither cached nor answered with questions.
  return requestAsync<CompleteResult>(shared_from_this(), std::move(ctx), std::string(clientMethods::kComplete),
                                      std::move(params));
}

namespace {
// Turns a call with an empty result into one that reports only its error. The task is taken by
// value, so it lives in this coroutine until it has finished.
base::Task<base::Error> emptyCall(base::Task<base::Result<std::shared_ptr<emptyResult>>> call) {
  auto res = co_await std::move(call);
  co_return res ? base::Error() : res.error();
}
// A finished task for SetLoggingLevelAsync, which is no coroutine itself and so cannot simply
// co_return.
base::Task<base::Error> succeeded() { co_return base::Error(); }
}  // namespace

base::Error ClientSession::SetLoggingLevel(const base::Context& ctx, LoggingLevel level) {
  return base::SyncWait(SetLoggingLevelAsync(ctx, std::move(level)));
}
base::Task<base::Error> ClientSession::SetLoggingLevelAsync(base::Context ctx, LoggingLevel level) {
  // Being a plain function, this stores the level when it is called, not when the task is awaited.
  // The next request picks it up in addRequestMeta, unless it names a level itself; an empty level
  // ends the sending.
  if (newProtocol()) {
    // The new protocol has no such method: the level travels with every
    // request.
    {
      std::lock_guard lock(mu_);
      logLevel_ = std::move(level);
    }
    return succeeded();
  }
  auto params = std::make_shared<SetLoggingLevelParams>();
  params->Level = std::move(level);
  return emptyCall(
      requestAsync<emptyResult>(shared_from_this(), std::move(ctx), std::string(clientMethods::kSetLevel), std::move(params)));
}

base::Error ClientSession::Subscribe(const base::Context& ctx, std::shared_ptr<SubscribeParams> params) {
  return base::SyncWait(SubscribeAsync(ctx, std::move(params)));
}
base::Task<base::Error> ClientSession::SubscribeAsync(base::Context ctx, std::shared_ptr<SubscribeParams> params) {
  // No local record of the subscription is kept; the outcome is whatever the server answers.
  return emptyCall(
      requestAsync<emptyResult>(shared_from_this(), std::move(ctx), std::string(clientMethods::kSubscribe), std::move(params)));
}

base::Error ClientSession::Unsubscribe(const base::Context& ctx, std::shared_ptr<UnsubscribeParams> params) {
  return base::SyncWait(UnsubscribeAsync(ctx, std::move(params)));
}
base::Task<base::Error> ClientSession::UnsubscribeAsync(base::Context ctx, std::shared_ptr<UnsubscribeParams> params) {
  return emptyCall(requestAsync<emptyResult>(shared_from_this(), std::move(ctx),
                                                                std::string(clientMethods::kUnsubscribe), std::move(params)));
}

base::Error ClientSession::NotifyProgress(const base::Context& ctx,
                                          std::shared_ptr<ProgressNotificationParams> params) {
  if (!params) params = std::make_shared<ProgressNotificationParams>();
  auto req = std::make_shared<ClientRequest<ProgressNotificationParams>>(shared_from_this(), std::move(params));
  // Notifications go through handleNotify and thus the sending chain, whose head is in
  // sendingMethodHandler. That head looks for the session in the request, so the request must be
  // built with one.
  return handleNotify(ctx, std::string(clientMethods::kProgress), req);
}

// ---- listening ----

base::Result<NotificationSubscriptions> ClientSession::Listen(const base::Context& ctx,
                                                              NotificationSubscriptions subscriptions) {
  // Returns once the server has acknowledged, while the subscription goes on. Its life is bound to
  // ctx: ending the context later cancels it.
  return base::SyncWait(ListenAsync(ctx, std::move(subscriptions)));
}

base::Task<base::Result<NotificationSubscriptions>> ClientSession::ListenAsync(
    base::Context ctx, NotificationSubscriptions subscriptions) {
  auto self = shared_from_this();
  return [](std::shared_ptr<ClientSession> self, base::Context ctx,
            NotificationSubscriptions subscriptions) -> base::Task<base::Result<NotificationSubscriptions>> {
    std::shared_ptr<jsonrpc2::Connection> conn = self->conn_;
    if (!conn) co_return base::Unexpected(ErrConnectionClosed);
    auto params = std::make_shared<SubscriptionsListenParams>();
    params->Notifications = std::make_shared<NotificationSubscriptions>(std::move(subscriptions));
    // This path does not use sendAsync, because it needs the call's id to match the
    // acknowledgement. It therefore has to add the metadata itself.
    if (self->newProtocol()) self->addRequestMeta(*params);
    auto slot = std::make_shared<listenSlot>();
    std::shared_ptr<jsonrpc2::AsyncCall> c;
    {
      // The acknowledgement names the call's id; it is looked for under
      // listenMu_, so it cannot be taken up before the slot is entered.
      std::lock_guard lock(self->listenMu_);
      c = conn->Call(ctx, clientMethods::kListen, jsonrpc2::Payload::Of(paramsPayload{params.get()}));
      self->listens_[c->id()] = slot;
    }
    // The watcher runs on after this call has returned, until the listen call is answered or ctx
    // ends. It shares the slot, so an early failure also reaches the waiter below.
    base::Spawn(watchListen(self, ctx, c, slot), [] {});
    // Named, not written inside the co_await: g++ 12 keeps a bitwise copy of
    // a lambda built in the awaited expression across the suspension and
    // destroys both, which here released the slot twice, freeing it under
    // the watcher, which then delivered into freed memory at cancellation.
    auto wait = [slot](base::Completion<listenSlot::Outcome> done) { slot->wait(std::move(done)); };
    // If the outcome has arrived in the meantime, wait completes at once from the stored value, so
    // nothing is lost between the spawn and this line.
    co_return co_await base::Suspend<listenSlot::Outcome>(std::move(wait));
  }(std::move(self), std::move(ctx), std::move(subscriptions));
}

base::Task<void> ClientSession::watchListen(std::weak_ptr<ClientSession> weak, base::Context ctx,
                                            std::shared_ptr<jsonrpc2::AsyncCall> call,
                                            std::shared_ptr<listenSlot> slot) {
  // Only a weak pointer to the session is held during this wait, which may last as long as the
  // subscription, so an open subscription does not keep the session alive.
  bool answered = co_await awaitAnswer(ctx, call);
  std::shared_ptr<ClientSession> self = weak.lock();
  if (self) {
    std::lock_guard lock(self->listenMu_);
    auto it = self->listens_.find(call->id());
    // Comparing the slot makes sure that only this watcher's own entry is removed. The entry is
    // normally gone already if the acknowledgement was taken up.
    if (it != self->listens_.end() && it->second == slot) self->listens_.erase(it);
  }
  if (!answered) {
    // The waiter is told before the cancellation is written, so it does not wait for that write.
    // After an acknowledgement the delivery has no effect.
    if (slot) slot->deliver(base::Unexpected(ctx.Err()));
    if (self && self->conn_) {
      std::shared_ptr<jsonrpc2::Connection> conn = self->conn_;
      (void)co_await base::Blocking([&] { return cancelCall(ctx, *conn, call); });
    }
    co_return;
  }
  if (!slot) co_return;
  // Answered before any acknowledgement was taken up: the server granted
  // nothing (it holds the call open otherwise), or refused the call.
  std::shared_ptr<jsonrpc2::Connection> conn;
  if (self) conn = self->conn_;
  // The result pointer is null because only success or failure matters here; the error gets the
  // same wording as for other calls.
  base::Error err = co_await callError(ctx, std::move(conn), call, true, clientMethods::kListen, nullptr);
  if (err) {
    slot->deliver(base::Unexpected(err));
  } else {
    slot->deliver(NotificationSubscriptions());
  }
}

// ---- iteration ----

template <class Item, class R, class P>
ListIterator<Item> ClientSession::iterate(base::Context ctx, std::string method, std::shared_ptr<P> params,
                                          std::optional<std::vector<std::shared_ptr<Item>>> R::*items) {
  // The iterator does not keep the session alive. Fetching a page after the session is gone yields
  // ErrConnectionClosed.
  std::weak_ptr<ClientSession> weak = weak_from_this();
  std::string first = params ? params->Cursor : std::string();
  auto fetch = [weak, ctx, method, params, items](std::string cursor) -> base::Task<base::Result<typename ListIterator<Item>::Page>> {
    using Page = typename ListIterator<Item>::Page;
    // Everything is passed as a parameter and nothing captured: parameters are copied into the
    // coroutine, while captures would stay in the lambda object, which is gone by the time the
    // coroutine resumes.
    return [](std::weak_ptr<ClientSession> weak, base::Context ctx, std::string method, std::shared_ptr<P> params,
              std::optional<std::vector<std::shared_ptr<Item>>> R::*items,
              std::string cursor) -> base::Task<base::Result<Page>> {
      std::shared_ptr<ClientSession> self = weak.lock();
      if (!self) co_return base::Unexpected(ErrConnectionClosed);
      // Each page is requested with a fresh copy of the caller's parameters, so their other fields
      // apply to all pages and only the cursor changes.
      auto page = params ? std::make_shared<P>(*params) : std::make_shared<P>();
      // Copied here because the cursor is moved into the cache key on the next line.
      page->Cursor = cursor;
      auto res = co_await cachedAsync<R>(self, ctx, method, std::move(cursor), std::move(page));
      if (!res) co_return base::Unexpected(res.error());
      Page out;
      if (auto& list = (**res).*items) {
        for (auto& item : *list) {
          // Null entries are skipped, so the iterator hands out only real items. Moving them is
          // allowed because this result is the caller's own copy, not the cached one.
          if (item) out.first.push_back(std::move(item));
        }
      }
      out.second = (*res)->NextCursor;
      co_return out;
    }(weak, ctx, method, params, items, std::move(cursor));
  };
  // Iteration starts at the caller's cursor, so a listing can be resumed in the middle; without
  // parameters it starts at the first page.
  return ListIterator<Item>(std::move(fetch), std::move(first));
}

}  // namespace tavrin
