#include <tavrin/jsonrpc2/conn.h>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "compat.h"
#include <tavrin/base/log.h>

namespace tavrin::jsonrpc2 {
namespace {

[[noreturn]] void fatal(std::string_view msg) { base::Abort(msg); }

// Stages of processResult as reports render them; a handler renders as its
// type's name.
constexpr std::string_view kStageAccept = "\"acceptRequest\"";
constexpr std::string_view kStagePreempt = "\"Preempt\"";
constexpr std::string_view kStageHandleAsync = "\"handleAsync\"";

// The connection whose task or callback the current thread is running, to
// catch a connection being destroyed from inside itself.
thread_local const Connection* tls_running = nullptr;

class RunningScope {
 public:
  explicit RunningScope(const Connection* c) : prev_(tls_running) { tls_running = c; }
  ~RunningScope() { tls_running = prev_; }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  const Connection* prev_;
};

// With this many writes under way the peer is taken not to be reading: the
// reader reads no further and the handler task starts no further request
// until one of them is done. Requests whose answers could not leave then
// wait unread or queued, instead of piling up as tasks blocked in a write.
constexpr int kMaxWritesUnderWay = 16;

// With this many requests queued the reader waits for the handler task to
// take half of them before it reads on, so a peer that sends faster than
// requests start cannot fill memory with them. Not while this side waits
// for a response (a request holding the queue may be waiting for it), nor
// during shutdown.
constexpr size_t kMaxQueued = 1024;

bool readerMayGo(size_t queued, bool awaiting, bool shutting_down) {
  return queued <= kMaxQueued / 2 || awaiting || shutting_down;
}

void runCancels(const std::vector<base::CancelFunc>& cancels) {
  for (const auto& cancel : cancels) cancel();
}

}  // namespace

// releaser lets a request free the handler queue before it finishes.
class releaser {
 public:
  explicit releaser(Connection& conn) : conn_(conn) {}

  // release raises the signal once. A hard release comes from Async, and a
  // second one is a programming error; the request task's final soft
  // release never complains.
  void release(bool soft) {
    {
      std::lock_guard lock(mu_);
      if (!soft) {
        if (async_called_) fatal("jsonrpc2.Async called multiple times");
        async_called_ = true;
      }
      if (released_) return;
      released_ = true;
    }
    // Before the signal: once the handler task wakes, it may take the next
    // request, which holds the queue then.
    conn_.updateInFlight([](Connection::inFlightState& s) { s.handlerHeld = false; });
    ch_.Raise();
  }
  void wait() const { ch_.Wait(); }
  const Connection* connection() const { return &conn_; }

 private:
  Connection& conn_;
  std::mutex mu_;
  base::Event ch_;
  bool released_ = false;
  bool async_called_ = false;
};

namespace {
// Where a synchronous handler's Async finds its request's releaser. Each
// connection hides the value of the context it was made on (see its
// constructor), so it is seen only from the Handle of the request it was
// put there for, and what that handler derives from it.
const base::ContextKey<std::shared_ptr<releaser>> kReleaserKey;
}  // namespace

void Async(const base::Context& ctx) {
  if (const auto* rel = ctx.Value(kReleaserKey); rel != nullptr && *rel) (*rel)->release(false);
}

void Releaser::Release() const {
  if (r_) r_->release(false);
}

base::Task<Outcome> Handler::HandleAsync(const base::Context& ctx, const Request& req, Releaser release) {
  // Handle may block: it gets a thread of the growable pool of its own, and
  // its Async finds the releaser in its context.
  base::Context hctx = release.r_ ? base::WithValue(ctx, kReleaserKey, release.r_) : ctx;
  co_return co_await base::Blocking([&] {
    RunningScope running(release.r_ ? release.r_->connection() : nullptr);
    return Handle(hctx, req);
  });
}

struct Connection::incomingRequest {
  Request request;
  base::Context ctx;  // the request's own context, a child of the connection's
  base::CancelFunc cancel;
  bool tracked = true;  // entered in incomingByID (calls not handled inline)
};

// ---- AsyncCall ----

base::Error AsyncCall::awaitResponse(const base::Context& ctx) const {
  if (!ready_.Wait(ctx)) return ctx.Err();
  return response_.Error;
}

void AsyncCall::complete(Response r) {
  if (completed_.exchange(true)) fatal(base::Sprintf("jsonrpc2: retire called twice for ID %v", id_));
  response_ = std::move(r);
  // Hooks from here on run at once: the response is there for them (the
  // lock orders it before their reading it), whoever sees ready first.
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooksMu_);
    hooksRun_ = true;
    hooks.swap(hooks_);
  }
  ready_.Raise();
  for (auto& fn : hooks) fn();
}

void AsyncCall::OnComplete(std::function<void()> fn) {
  {
    std::lock_guard lock(hooksMu_);
    if (!hooksRun_) {
      hooks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// ---- state ----

bool Connection::inFlightState::idle() const {
  return outgoingCalls.empty() && outgoingNotifications == 0 && incoming == 0 && !handlerRunning;
}

bool Connection::inFlightState::isShuttingDown() const {
  return connClosing || readErr || writeErr;
}

base::Error Connection::inFlightState::shuttingDown(const base::Error& closing) const {
  if (connClosing) return closing;
  if (readErr) return base::Errorf("%w: %v", closing, readErr);
  if (writeErr) return base::Errorf("%w: %v", closing, writeErr);
  return {};
}

template <class Change>
void Connection::updateInFlight(Change&& change) {
  std::lock_guard lock(stateMu_);
  change(state_);
  const bool shutting_down = state_.isShuttingDown();
  // Stored before inlineRunning_ is read below (both in one total order): a
  // request the reader task starts on the open way either is seen running
  // here, or sees the way closed and takes this lock.
  if (const bool clear = state_.handlerQueue.empty() && !state_.handlerHeld && !shutting_down &&
                         state_.incomingByID.empty();
      clear != inlineClear_.load(std::memory_order_relaxed)) {
    inlineClear_.store(clear);
  }
  if (readerWaiting_ &&
      readerMayGo(state_.handlerQueue.size(), !state_.outgoingCalls.empty(), shutting_down)) {
    queueCv_.notify_all();
  }
  if (doneRaised_) {
    if (!state_.idle()) fatal("jsonrpc2: updateInFlight transitioned to non-idle when already done");
    return;
  }
  if (shutting_down && state_.idle() && !inlineRunning_.load()) {
    if (state_.closer) {
      state_.closeErr = state_.closer->Close();
      state_.closer.reset();
    }
    if (!state_.reading) {
      doneRaised_ = true;
      if (onDone_) {
        RunningScope running(this);
        onDone_();
      }
      done_.Raise();
    }
  }
}

template <class... Args>
base::Error Connection::internalErrorf(std::string_view format, const Args&... args) {
  base::Error err = base::Errorf(format, args...);
  if (!onInternalError_) fatal("jsonrpc2: " + err.Message());
  onInternalError_(err);
  return base::Errorf("%w: %v", ErrInternal, err);
}

// ---- lifecycle ----

Connection::Connection(PrivateTag, const base::Context& ctx, ConnectionConfig& cfg)
    : writer_(std::move(cfg.Writer)),
      onInternalError_(std::move(cfg.OnInternalError)),
      onDone_(std::move(cfg.OnDone)),
      // The context's values pass on, but not a releaser of a request on
      // another connection that this one was made from (see Async).
      ctx_(base::WithValue(cfg.PropagateCancellation ? ctx : base::WithoutCancel(ctx), kReleaserKey,
                           std::shared_ptr<releaser>())),
      writeCtx_(base::WithoutCancel(ctx_)),
      finishCallsAtEndOfInput_(cfg.FinishCallsAtEndOfInput) {
  state_.closer = std::move(cfg.Closer);
}

std::shared_ptr<Connection> NewConnection(const base::Context& ctx, ConnectionConfig cfg) {
  if (!cfg.Reader || !cfg.Writer) fatal("jsonrpc2: NewConnection needs a Reader and a Writer");
  auto conn = std::make_shared<Connection>(Connection::PrivateTag{}, ctx, cfg);
  std::shared_ptr<Handler> handler;
  if (cfg.Bind) handler = cfg.Bind(conn);
  if (!handler) {
    handler = std::make_shared<HandlerFunc>(
        [](const base::Context&, const Request&) { return Outcome(ErrNotHandled); });
  }
  const Handler& bound = *handler;
  conn->handlerName_ = DemangledName(typeid(bound));
  conn->handler_ = std::move(handler);
  conn->startReading(std::move(cfg.Reader), std::move(cfg.Preempter));
  return conn;
}

void Connection::startReading(std::shared_ptr<jsonrpc2::Reader> reader,
                              std::shared_ptr<jsonrpc2::Preempter> preempter) {
  updateInFlight([&](inFlightState& s) {
    if (doneRaised_) return;  // Bind closed it already
    s.reading = true;
    startTask([this, reader = std::move(reader), preempter = std::move(preempter)] {
      readIncoming(reader, preempter);
    });
  });
}

Connection::~Connection() {
  if (tls_running == this) fatal("jsonrpc2: Connection destroyed from one of its own tasks");
  bool done;
  {
    std::lock_guard lock(stateMu_);
    done = doneRaised_;
  }
  if (!done) Close();
  tasks_.Wait();
}

void Connection::startTask(std::function<void()> body) {
  tasks_.Add(1);
  // The body waits on the heap, owned by the task, which frees it before it
  // counts as done. What the pool keeps of the task (the connection and a
  // pointer) then holds no memory of its own, so nothing the task allocated
  // outlives Done: a caller that waits for the tasks sees them fully gone.
  auto held = std::make_unique<std::function<void()>>(std::move(body));
  base::Go([this, task = held.release()] {
    {
      RunningScope running(this);
      std::unique_ptr<std::function<void()>> own(task);
      (*own)();
      own.reset();  // what the task holds goes before the connection may
    }
    tasks_.Done();  // the last touch of the connection
  });
}

// ---- reading ----

void Connection::readIncoming(std::shared_ptr<jsonrpc2::Reader> reader,
                              std::shared_ptr<jsonrpc2::Preempter> preempter) {
  base::Error err;
  // Handed to every write this task makes between two Reads.
  const ReaderTurn turn{reader.get()};
  for (;;) {
    waitForOutput();
    waitForQueueRoom();
    base::Result<Message> msg = reader->Read(ctx_);
    if (!msg) {
      // A failing Read without an error counts as the end of input.
      err = msg.error() ? msg.error() : ErrEOF;
      break;
    }
    if (auto* resp = std::get_if<Response>(&*msg)) {
      std::shared_ptr<AsyncCall> call;
      updateInFlight([&](inFlightState& s) {
        auto it = s.outgoingCalls.find(resp->ID);
        if (it == s.outgoingCalls.end()) return;  // nobody waits for it
        call = std::move(it->second);
        s.outgoingCalls.erase(it);
      });
      // Outside the lock: completing runs the call's hooks.
      if (call) call->complete(std::move(*resp));
    } else {
      acceptRequest(preempter.get(), std::get<Request>(*msg), turn);
    }
  }
  // A clean end of input may leave the calls in flight to finish.
  const bool finishing = finishCallsAtEndOfInput_ && base::Is(err, ErrEOF);
  std::vector<base::CancelFunc> cancels;
  std::vector<std::shared_ptr<AsyncCall>> unanswered;
  updateInFlight([&](inFlightState& s) {
    s.reading = false;
    s.readErr = err;
    s.finishingCalls = finishing;
    for (auto& [id, call] : s.outgoingCalls) unanswered.push_back(std::move(call));
    s.outgoingCalls.clear();
    if (!finishing) {
      for (auto& [id, req] : s.incomingByID) cancels.push_back(req->cancel);
    }
  });
  for (const auto& call : unanswered) call->complete(Response{{}, err, call->id(), {}});
  runCancels(cancels);
  inputEnded_.request_stop();
}

void Connection::acceptRequest(jsonrpc2::Preempter* preempter, Request& req, const ReaderTurn& turn) {
  if (const unsigned tag = handler_->Inline(req); tag != 0 && acceptInline(preempter, req, tag, turn)) return;
  auto [rctx, cancel] = base::WithCancel(ctx_);
  auto r = std::make_shared<incomingRequest>(
      incomingRequest{std::move(req), std::move(rctx), std::move(cancel)});
  base::Error err;
  updateInFlight([&](inFlightState& s) {
    ++s.incoming;
    if (!r->request.ID.IsValid()) return;
    if (!s.incomingByID.try_emplace(r->request.ID, r).second) {
      err = base::Errorf("%w: request ID %v already in use", ErrInvalidRequest, r->request.ID);
      // Treated as a notification from here on: nothing is ever written
      // for it, and the call holding the id is left alone.
      r->request.ID = ID();
      return;
    }
    err = s.shuttingDown(ErrServerClosing);
  });
  if (err) {
    processResult(kStageAccept, *r, {}, std::move(err), &turn);
    return;
  }
  if (preempter != nullptr && preempter->Wants(r->request)) {
    Outcome out = preempter->Preempt(r->ctx, r->request);
    if (!base::Is(out.error, ErrNotHandled)) {
      processResult(kStagePreempt, *r, std::move(out.result), std::move(out.error), &turn);
      return;
    }
  }
  updateInFlight([&](inFlightState& s) {
    err = s.shuttingDown(ErrServerClosing);
    if (err) return;
    s.handlerQueue.push_back(r);
    queued_.store(s.handlerQueue.size(), std::memory_order_relaxed);
    if (!s.handlerRunning) {
      s.handlerRunning = true;
      startTask([this] { handleAsync(); });
    }
  });
  if (err) processResult(kStageAccept, *r, {}, std::move(err), &turn);
}

bool Connection::acceptInline(jsonrpc2::Preempter* preempter, Request& req, unsigned tag, const ReaderTurn& turn) {
  // Only this task queues requests, so with the queue empty and nothing
  // holding it, every earlier request has started and let go of the queue:
  // this one may run here, now, in its turn. Handled before the next
  // message is read, nothing can cancel it or reuse its id meanwhile: it
  // needs neither a context of its own nor an entry in incomingByID.
  //
  // The open way: while nothing at all is queued, held, tracked or
  // closing (inlineClear_), the request runs without the state lock and
  // without counting in incoming; inlineRunning_ keeps the connection from
  // going idle meanwhile (see updateInFlight). Should the state change
  // while it runs, its answer meets the write's usual refusal, and the
  // state is looked at again once it is done.
  inlineRunning_.store(true);
  if (inlineClear_.load()) {
    handleInline(preempter, req, tag, turn);
    inlineRunning_.store(false);
    if (!inlineClear_.load()) updateInFlight([](inFlightState&) {});
    return true;
  }
  inlineRunning_.store(false);
  // Otherwise the same rule, under the lock. Anything unusual (shutdown,
  // an id in use) takes the ordinary way, which deals with it.
  bool now = false;
  updateInFlight([&](inFlightState& s) {
    if (!s.handlerQueue.empty() || s.handlerHeld || s.isShuttingDown()) return;
    if (req.ID.IsValid() && s.incomingByID.contains(req.ID)) return;
    ++s.incoming;
    now = true;
  });
  if (!now) return false;
  handleInline(preempter, req, tag, turn);
  updateInFlight([&](inFlightState& s) {
    if (s.incoming == 0) fatal("jsonrpc2: processResult called when incoming count is already zero");
    --s.incoming;
  });
  return true;
}

void Connection::handleInline(jsonrpc2::Preempter* preempter, const Request& req, unsigned tag,
                              const ReaderTurn& turn) {
  // It runs on the connection's own context: without a releaser in it, an
  // Async call does nothing.
  if (preempter != nullptr && preempter->Wants(req)) {
    Outcome out = preempter->Preempt(ctx_, req);
    if (!base::Is(out.error, ErrNotHandled)) {
      answer(kStagePreempt, req, writeCtx_, false, out.result, std::move(out.error), &turn);
      return;
    }
  }
  if (const Payload* fixed = handler_->FixedAnswer(req, tag)) {
    answer(handlerName_, req, writeCtx_, false, *fixed, {}, &turn);
    return;
  }
  Outcome out = handler_->HandleInline(ctx_, req, tag);
  answer(handlerName_, req, writeCtx_, false, out.result, std::move(out.error), &turn);
}

// ---- handling ----

void Connection::handleAsync() {
  for (;;) {
    waitForOutput();
    incomingPtr r;
    base::Error write_err;
    bool run = false;
    updateInFlight([&](inFlightState& s) {
      // The request taken last has let go of the queue by now.
      s.handlerHeld = false;
      if (s.handlerQueue.empty()) {
        s.handlerRunning = false;
        return;
      }
      r = std::move(s.handlerQueue.front());
      s.handlerQueue.pop_front();
      queued_.store(s.handlerQueue.size(), std::memory_order_relaxed);
      write_err = s.writeErr;
      // Decided here, with the state: a request that runs holds the queue
      // until it releases it.
      run = !r->ctx.Done();
      s.handlerHeld = run;
    });
    if (!r) return;
    if (!run) {
      // Cancelled while queued: answered without running the handler.
      base::Error err = write_err ? base::Errorf("%w: %v", ErrServerClosing, write_err) : r->ctx.Err();
      processResult(kStageHandleAsync, *r, {}, std::move(err));
      continue;
    }
    if (const unsigned tag = handler_->Inline(r->request); tag != 0) {
      // Over at once: handled here, with no task of its own.
      Outcome out = handler_->HandleInline(r->ctx, r->request, tag);
      processResult(handlerName_, *r, std::move(out.result), std::move(out.error));
      continue;
    }
    // The request starts here, on this task, and runs until it first
    // waits; it goes on wherever what it waits for completes.
    auto rel = std::make_shared<releaser>(*this);
    tasks_.Add(1);
    base::Spawn(runRequest(std::move(r), rel), [this] { tasks_.Done(); });
    rel->wait();
  }
}

base::Task<void> Connection::runRequest(incomingPtr r, std::shared_ptr<releaser> rel) {
  base::Task<Outcome> handling = handler_->HandleAsync(r->ctx, r->request, Releaser(rel));
  Outcome out = co_await handling;
  // From here on nothing waits: this stretch runs on one thread.
  RunningScope running(this);
  // The handler's frames go first, then the answer, then the hold on the
  // queue; what the request holds goes before the connection may.
  handling = {};
  processResult(handlerName_, *r, std::move(out.result), std::move(out.error));
  rel->release(true);
  rel.reset();
  r.reset();
}

void Connection::processResult(std::string_view stage, incomingRequest& req, Payload result,
                               base::Error err, const ReaderTurn* turn) {
  // A cancelled request's response is still written.
  answer(stage, req.request, base::WithoutCancel(req.ctx), req.tracked, result, std::move(err), turn);
  req.cancel();
  updateInFlight([&](inFlightState& s) {
    if (s.incoming == 0) fatal("jsonrpc2: processResult called when incoming count is already zero");
    --s.incoming;
  });
}

void Connection::answer(std::string_view stage, const Request& req, const base::Context& write_ctx, bool tracked,
                        const Payload& outcome_result, base::Error err, const ReaderTurn* turn) {
  const std::string& method = req.Method;
  if (err && !noMethodNotFoundCodeInError()) {
    if (base::Is(err, ErrNotHandled) || base::Is(err, ErrMethodNotFound)) {
      err = base::Errorf("%w: %q", ErrMethodNotFound, method);
    }
  }
  // The result, or null; one that comes with an error is dropped.
  const Payload* result = outcome_result ? &outcome_result : nullptr;
  if (result != nullptr && err) {
    internalErrorf("%s returned a non-nil result with a non-nil error for %s:\n%v\n%#v", stage,
                   method, err, *result);
    result = nullptr;
  }
  if (req.ID.IsValid()) {
    if (result == nullptr && !err) {
      err = internalErrorf(
          "%s returned a nil result and nil error for a %q Request that requires a Response", stage,
          method);
    }
    base::Result<json::RawMessage> raw = result != nullptr ? marshalToRaw(*result) : json::RawMessage{};
    // Out of the table before the write: the peer may reuse the id as soon
    // as it sees the response.
    if (tracked) updateInFlight([&](inFlightState& s) { s.incomingByID.erase(req.ID); });
    if (!raw) {
      internalErrorf("%s returned a malformed result for %q: %w", stage, method, raw.error());
    } else {
      write(write_ctx, Message(Response{std::move(*raw), std::move(err), req.ID, {}}), turn);
    }
  } else if (result != nullptr) {
    internalErrorf("%s returned a non-nil result for a %q Request without an ID", stage, method);
  }
}

// ---- writing and calling ----

base::Error Connection::write(const base::Context& ctx, const Message& msg, const ReaderTurn* turn) {
  const auto* req = std::get_if<Request>(&msg);
  const bool notification = req != nullptr && !req->ID.IsValid();
  base::Error err;
  bool closing = false;
  // With the way open the connection is not shutting down, and nothing is
  // refused: the lock is needed only to find out why it is not.
  if (!inlineClear_.load()) {
    updateInFlight([&](inFlightState& s) {
      // Registered notifications still go out during shutdown, and so does
      // everything while the calls in flight at a clean end of input finish.
      if (!notification || s.outgoingNotifications < 1) err = s.shuttingDown(ErrServerClosing);
      if (s.finishingCalls && !s.connClosing && !s.writeErr) err = {};
      closing = s.connClosing;
    });
  }
  // A refusal after Close broke nothing: taken for a broken write, it would
  // cancel the queued and running requests that Close lets finish. (After a
  // read or write failure those are cancelled already, and the refusal is
  // what Wait reports.)
  if (err && closing) return err;
  if (!err && turn != nullptr) {
    // The reader task's own write: while it lasts the reader reads nothing
    // anyway, and the handler task does not wait for it.
    err = writer_->WriteInTurn(ctx, msg, *turn);
  } else if (!err) {
    writesUnderWay_.fetch_add(1);
    err = writer_->Write(ctx, msg);
    // Changed first, then notified under the lock, so that a reader about
    // to wait either sees the new count or is woken.
    if (writesUnderWay_.fetch_sub(1) == kMaxWritesUnderWay) {
      std::lock_guard lock(outputMu_);
      outputCv_.notify_all();
    }
  }
  if (err && !ctx.Err() && !base::Is(err, ErrRejected)) {
    std::vector<base::CancelFunc> cancels;
    updateInFlight([&](inFlightState& s) {
      if (s.writeErr) return;
      s.writeErr = err;
      for (auto& [id, r] : s.incomingByID) cancels.push_back(r->cancel);
    });
    runCancels(cancels);
  }
  return err;
}

void Connection::waitForOutput() {
  if (writesUnderWay_.load() < kMaxWritesUnderWay) return;  // the usual case, without the lock
  std::unique_lock lock(outputMu_);
  outputCv_.wait(lock, [this] { return writesUnderWay_.load() < kMaxWritesUnderWay; });
}

void Connection::waitForQueueRoom() {
  // Only this task makes the queue longer, so a count it reads is never
  // below the true one: below the limit, there is room.
  if (queued_.load(std::memory_order_relaxed) < kMaxQueued) return;
  std::unique_lock lock(stateMu_);
  if (state_.handlerQueue.size() < kMaxQueued) return;
  readerWaiting_ = true;
  queueCv_.wait(lock, [this] {
    return readerMayGo(state_.handlerQueue.size(), !state_.outgoingCalls.empty(), state_.isShuttingDown());
  });
  readerWaiting_ = false;
}

std::shared_ptr<AsyncCall> Connection::Call(const base::Context& ctx, std::string_view method,
                                            const Payload& params) {
  ID id = ID::Int64(seq_.fetch_add(1, std::memory_order_relaxed) + 1);
  auto call = std::make_shared<AsyncCall>(id);
  base::Result<json::RawMessage> raw = marshalToRaw(params);
  if (!raw) {
    call->complete(Response{{}, base::Errorf("marshaling call parameters: %w", raw.error()), id, {}});
    return call;
  }
  base::Error err;
  updateInFlight([&](inFlightState& s) {
    err = s.shuttingDown(ErrClientClosing);
    if (!err) s.outgoingCalls.emplace(id, call);
  });
  if (err) {
    call->complete(Response{{}, std::move(err), id, {}});
    return call;
  }
  if (base::Error werr = write(ctx, Message(Request{id, std::string(method), std::move(*raw), {}}))) {
    Retire(call, std::move(werr));
  }
  return call;
}

void Connection::Retire(const std::shared_ptr<AsyncCall>& call, base::Error err) {
  bool ours = false;
  updateInFlight([&](inFlightState& s) {
    auto it = s.outgoingCalls.find(call->id());
    if (it == s.outgoingCalls.end() || it->second != call) return;  // already answered
    s.outgoingCalls.erase(it);
    ours = true;
  });
  if (ours) call->complete(Response{{}, std::move(err), call->id(), {}});
}

base::Error Connection::Notify(const base::Context& ctx, std::string_view method,
                               const Payload& params) {
  base::Error err;
  updateInFlight([&](inFlightState& s) {
    // While calls are in flight either way, shutdown still lets it out.
    if (s.outgoingCalls.empty() && s.incomingByID.empty()) err = s.shuttingDown(ErrClientClosing);
    if (!err) ++s.outgoingNotifications;
  });
  if (err) return err;
  base::Result<json::RawMessage> raw = marshalToRaw(params);
  if (!raw) {
    err = base::Errorf("marshaling notify parameters: %v", raw.error());
  } else {
    err = write(ctx, Message(Request{ID(), std::string(method), std::move(*raw), {}}));
  }
  updateInFlight([](inFlightState& s) { --s.outgoingNotifications; });
  return err;
}

void Connection::Cancel(const jsonrpc2::ID& id) {
  base::CancelFunc cancel;
  updateInFlight([&](inFlightState& s) {
    auto it = s.incomingByID.find(id);
    if (it != s.incomingByID.end()) cancel = it->second->cancel;
  });
  if (cancel) cancel();
}

base::Error Connection::Close() {
  updateInFlight([](inFlightState& s) { s.connClosing = true; });
  return wait(false);
}

base::Error Connection::Wait() { return wait(true); }

base::Error Connection::wait(bool from_wait) {
  done_.Wait();
  base::Error err;
  {
    std::lock_guard lock(stateMu_);
    if (from_wait) {
      if (state_.readErr && !base::Is(state_.readErr, ErrEOF)) err = state_.readErr;
      if (!err && state_.writeErr && !base::Is(state_.writeErr, ErrEOF)) err = state_.writeErr;
    }
    if (!err) err = state_.closeErr;
  }
  tasks_.Wait();
  return err;
}

}  // namespace tavrin::jsonrpc2
