// The JSON-RPC connection engine: one full-duplex peer over one message
// stream.
//
// Incoming requests meet the preempter on the reader task, then queue for
// the handler, which starts them strictly in arrival order; responses leave
// in completion order. This side's calls are matched with their responses
// by id. Shutdown (Close, the end of input, or the first broken write)
// refuses new work, lets queued and running requests finish, closes the
// stream once everything is idle, and then marks the connection done.
//
// Thread safety: every public operation may be called from any thread. Do
// not call Close or Wait from a handler, preempter or callback of the same
// connection (they wait for those to finish).
//
// Lifetime: the owner keeps the Connection alive until Wait or Close has
// returned; once either has, no task of the connection touches it any more
// and it may be destroyed. Destroying a connection that is not done closes
// it first. It must never be destroyed from one of its own callbacks
// (Handle, Preempt, OnDone, OnInternalError, Read, Write, Close).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/coro.h>
#include <tavrin/base/error.h>
#include <tavrin/base/task.h>
#include <tavrin/json/json.h>
#include <tavrin/jsonrpc2/jsonrpc2.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/jsonrpc2/wire.h>

namespace tavrin::jsonrpc2 {

class Connection;
class releaser;  // frees the handler queue early (Async)

// AsyncCall is one outgoing call. Its response is set once, before ready is
// raised; Await may be called from any thread, any number of times, and a
// coroutine waits for it through OnComplete instead.
class AsyncCall {
 public:
  explicit AsyncCall(jsonrpc2::ID id) : id_(std::move(id)) {}
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  const jsonrpc2::ID& id() const { return id_; }
  // IsReady reports whether the response has arrived (or the call was
  // answered locally).
  bool IsReady() const { return ready_.Raised(); }

  // Await waits for the response or the end of ctx (then ctx's error; the
  // call stays outstanding). Returns the response's error, else, given a
  // target, the error of decoding the result into it with json::Unmarshal.
  base::Error Await(const base::Context& ctx) const { return awaitResponse(ctx); }
  template <class T>
  base::Error Await(const base::Context& ctx, T* result) const {
    if (base::Error err = awaitResponse(ctx)) return err;
    if (result == nullptr) return {};
    return json::Unmarshal(response_.Result.data, *result);
  }
  // The response; valid once IsReady (or Await returned without ctx's error).
  const Response& response() const { return response_; }
  // OnComplete calls fn once the response is there: at once, on this
  // thread, when it is already; else once, on whichever thread completes
  // the call (the reader's, a failing writer's, a Retire's). fn must be
  // short and must not throw; it runs with no lock of the connection held.
  void OnComplete(std::function<void()> fn);

 private:
  friend class Connection;
  base::Error awaitResponse(const base::Context& ctx) const;
  // complete sets the response, raises ready and runs the hooks; twice
  // aborts. Never called with the connection's state lock held.
  void complete(Response r);

  jsonrpc2::ID id_;
  base::Event ready_;
  std::atomic<bool> completed_{false};
  Response response_;
  std::mutex hooksMu_;
  bool hooksRun_ = false;                     // guarded by hooksMu_
  std::vector<std::function<void()>> hooks_;  // guarded by hooksMu_
};

struct ConnectionConfig {
  std::shared_ptr<jsonrpc2::Reader> Reader;
  std::shared_ptr<jsonrpc2::Writer> Writer;
  std::shared_ptr<jsonrpc2::Closer> Closer;        // may be null: nothing to close
  std::shared_ptr<jsonrpc2::Preempter> Preempter;  // may be null
  // Bind is called once inside NewConnection, before anything is read; its
  // handler handles every queued request. Null, or a null handler, answers
  // every request with ErrNotHandled.
  std::function<std::shared_ptr<jsonrpc2::Handler>(const std::shared_ptr<Connection>&)> Bind;
  // OnDone runs once when the connection is done, with its state lock held:
  // it must not call back into the connection (nor destroy it).
  std::function<void()> OnDone;
  // OnInternalError receives the engine's reports of programming errors, on
  // whichever task found them. Without it such a report aborts the process.
  std::function<void(const base::Error&)> OnInternalError;
  // When false, the context given to NewConnection passes its values but
  // never its cancellation on to request contexts.
  bool PropagateCancellation = false;
  // When the input ends cleanly (the reader's ErrEOF) with incoming calls
  // queued or running: false cancels them and refuses their responses, so
  // Wait reports the closing reason; true lets them run to the end and
  // writes their responses, and Wait reports a clean end. Either way
  // nothing more is read and this side's calls fail at once.
  bool FinishCallsAtEndOfInput = false;
};

class Connection {
  struct PrivateTag {};
  friend class releaser;

 public:
  Connection(PrivateTag, const base::Context& ctx, ConnectionConfig& cfg);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  friend std::shared_ptr<Connection> NewConnection(const base::Context& ctx, ConnectionConfig cfg);

  // Call sends a call and returns at once; the response comes through the
  // AsyncCall. Failures (params that do not encode, shutdown, a failed
  // write) complete the call at once with the error.
  std::shared_ptr<AsyncCall> Call(const base::Context& ctx, std::string_view method,
                                  const Payload& params);
  // Retire answers a still outstanding call locally with err; a call that
  // was already answered is left alone.
  void Retire(const std::shared_ptr<AsyncCall>& call, base::Error err);
  // Notify sends a notification.
  base::Error Notify(const base::Context& ctx, std::string_view method, const Payload& params);
  // Cancel cancels the context of the incoming call with that id, if any.
  void Cancel(const jsonrpc2::ID& id);
  // Close starts shutdown, waits until done and returns the closer's result.
  base::Error Close();
  // Wait waits until done and says why the connection ended: the read
  // error, else the write error (neither counting when it is ErrEOF), else
  // the closer's result.
  base::Error Wait();
  // InputEnded is raised once the reader has stopped, whatever the reason:
  // for a handler that waits for its peer, which has nothing more to say.
  std::stop_token InputEnded() const { return inputEnded_.get_token(); }

 private:
  struct incomingRequest;
  using incomingPtr = std::shared_ptr<incomingRequest>;
  struct inFlightState {
    bool connClosing = false;
    bool reading = false;
    base::Error readErr;
    base::Error writeErr;
    std::shared_ptr<jsonrpc2::Closer> closer;
    base::Error closeErr;
    std::unordered_map<jsonrpc2::ID, std::shared_ptr<AsyncCall>> outgoingCalls;
    int64_t outgoingNotifications = 0;
    int64_t incoming = 0;
    std::unordered_map<jsonrpc2::ID, incomingPtr> incomingByID;
    std::deque<incomingPtr> handlerQueue;
    bool handlerRunning = false;
    // The handler task waits for a request that has not let go of the
    // queue yet (it has neither returned nor called Async).
    bool handlerHeld = false;
    // The input ended cleanly and the calls still in flight are let finish
    // (FinishCallsAtEndOfInput): their responses are written.
    bool finishingCalls = false;

    bool idle() const;
    // shuttingDown gives the closing reason built on closing, or nil.
    base::Error shuttingDown(const base::Error& closing) const;
    bool isShuttingDown() const;
  };
  class Cancels;

  template <class Change>
  void updateInFlight(Change&& change);
  void startTask(std::function<void()> body);
  void startReading(std::shared_ptr<jsonrpc2::Reader> reader,
                    std::shared_ptr<jsonrpc2::Preempter> preempter);
  void readIncoming(std::shared_ptr<jsonrpc2::Reader> reader,
                    std::shared_ptr<jsonrpc2::Preempter> preempter);
  // acceptRequest and acceptInline run on the reader task; whatever they
  // write goes out with turn.
  void acceptRequest(jsonrpc2::Preempter* preempter, Request& req, const ReaderTurn& turn);
  // acceptInline handles a request the handler tagged inline on the reader
  // task, when nothing queued or running is ahead of it; false: it was left
  // alone, to be accepted the ordinary way.
  bool acceptInline(jsonrpc2::Preempter* preempter, Request& req, unsigned tag, const ReaderTurn& turn);
  // handleInline is such a request's preempter, handler and answer.
  void handleInline(jsonrpc2::Preempter* preempter, const Request& req, unsigned tag, const ReaderTurn& turn);
  void handleAsync();
  // runRequest is one request's life after the handler task started it:
  // HandleAsync, then its answer, wherever the handler ended.
  base::Task<void> runRequest(incomingPtr req, std::shared_ptr<releaser> rel);
  // processResult finishes a request; turn is given on the reader task only.
  void processResult(std::string_view stage, incomingRequest& req, Payload result, base::Error err,
                     const ReaderTurn* turn = nullptr);
  // answer is processResult up to the request's end: the outcome's checks
  // and reports and, for a call, its response, written with write_ctx
  // (which never ends; tracked: the id is in incomingByID until then).
  void answer(std::string_view stage, const Request& req, const base::Context& write_ctx, bool tracked,
              const Payload& result, base::Error err, const ReaderTurn* turn);
  base::Error write(const base::Context& ctx, const Message& msg, const ReaderTurn* turn = nullptr);
  // waitForOutput waits while the writes under way show that the peer is
  // not taking the output (see write).
  void waitForOutput();
  // waitForQueueRoom waits while the handler queue is full (see there).
  void waitForQueueRoom();
  base::Error wait(bool from_wait);
  template <class... Args>
  base::Error internalErrorf(std::string_view format, const Args&... args);

  std::atomic<int64_t> seq_{0};
  std::mutex stateMu_;
  inFlightState state_;
  base::Event done_;
  bool doneRaised_ = false;  // guarded by stateMu_
  std::condition_variable queueCv_;  // the state changed while the reader waits for room
  bool readerWaiting_ = false;       // guarded by stateMu_
  std::atomic<size_t> queued_{0};   // handlerQueue's length, set under stateMu_
  // The reader task's open way for inline requests (see acceptInline):
  // inlineClear_ is set under stateMu_, by every state change, to whether
  // nothing is queued, holding the queue, tracked in incomingByID or
  // shutting down; inlineRunning_ is set by the reader task while it
  // handles a request on that way, uncounted in incoming, and keeps the
  // connection from counting as idle.
  std::atomic<bool> inlineClear_{true};
  std::atomic<bool> inlineRunning_{false};
  std::shared_ptr<jsonrpc2::Writer> writer_;
  std::shared_ptr<jsonrpc2::Handler> handler_;
  std::string handlerName_;  // the handler's rendering in reports
  std::function<void(const base::Error&)> onInternalError_;
  std::function<void()> onDone_;
  base::Context ctx_;      // parent of every request context
  base::Context writeCtx_;  // ctx_ without its cancellation: inline answers are written with it
  base::WaitGroup tasks_;  // every task of this connection
  const bool finishCallsAtEndOfInput_;
  std::stop_source inputEnded_;

  std::mutex outputMu_;
  std::condition_variable outputCv_;  // writesUnderWay_ dropped below the limit
  std::atomic<int> writesUnderWay_{0};  // waited for under outputMu_
};

std::shared_ptr<Connection> NewConnection(const base::Context& ctx, ConnectionConfig cfg);

}  // namespace tavrin::jsonrpc2
