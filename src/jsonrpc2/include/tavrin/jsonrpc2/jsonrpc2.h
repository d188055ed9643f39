// The roles a Connection is given: where messages come from and go to, who
// may take a request early, and who handles requests.
#pragma once

#include <functional>
#include <utility>

#include <tavrin/base/context.h>
#include <tavrin/base/coro.h>
#include <tavrin/base/error.h>
#include <tavrin/jsonrpc2/messages.h>

namespace tavrin::jsonrpc2 {

// Outcome is what a preempter or handler returns: a result, an error, or
// (a programming error the connection reports) both or neither.
struct Outcome {
  Outcome() = default;
  Outcome(Payload r) : result(std::move(r)) {}             // NOLINT: implicit by design
  Outcome(base::Error e) : error(std::move(e)) {}          // NOLINT: implicit by design
  Outcome(Payload r, base::Error e) : result(std::move(r)), error(std::move(e)) {}

  Payload result;
  base::Error error;
};

// Reader yields incoming messages. Called only by the connection's reader
// task, one call at a time. At a clean end of input it returns ErrEOF (or an
// error wrapping it); any error ends reading for good.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<Message> Read(const base::Context& ctx) = 0;
};

// ReaderTurn is what a connection's reader task hands down to the writes it
// makes itself between two calls of reader's Read: the answers to requests
// it handles in their turn (Handler::Inline) and to requests it refuses or
// its preempter finishes. The reader task is bound to call reader's Read
// again, so a writer that is that same reader may hold such output back, as
// long as that next Read sends it before it waits for input (the
// standard-stream connection does, to send the answers to one chunk of
// input in one write). A turn is only valid during the write it is given to.
struct ReaderTurn {
  const Reader* reader = nullptr;
};

// Writer sends one message. Called from any task, concurrently: it must keep
// whole messages from interleaving. Returning an error matching ErrRejected
// refuses that one message; any other error breaks the connection.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(const base::Context& ctx, const Message& msg) = 0;
  // WriteInTurn is Write for a message the reader task writes in turn
  // (see ReaderTurn). A writer that holds nothing back leaves it as it is.
  virtual base::Error WriteInTurn(const base::Context& ctx, const Message& msg, const ReaderTurn& /*turn*/) {
    return Write(ctx, msg);
  }
};

// Closer closes the underlying stream. Called once, with the connection's
// state lock held: it must not call back into the connection.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

// Preempter sees every incoming request first, in arrival order, on the
// reader task. Returning ErrNotHandled passes the request on to the handler
// queue; anything else finishes it. It must not block for long: reading
// waits for it.
class Preempter {
 public:
  virtual ~Preempter() = default;
  virtual Outcome Preempt(const base::Context& ctx, const Request& req) = 0;
  // Wants reports whether Preempt may take req at all: for a request it
  // does not want the connection does not call Preempt, as if it had
  // returned ErrNotHandled. On the reader task, and as quick as can be.
  virtual bool Wants(const Request& /*req*/) const { return true; }
};

class releaser;  // the connection's side of a Releaser

// Releaser is one request's hold on the handler queue: the next queued
// request starts once this one has released it or has ended. The
// connection hands it to HandleAsync and to nothing else; no context
// carries it, so nothing the handler starts (a connection of its own, a
// whole server run on its context) can release the request by mistake.
// Copies share the hold. A default Releaser holds nothing.
class Releaser {
 public:
  Releaser() = default;
  // Release lets the next queued request start while this one goes on.
  // Once per request at most: a second Release (or Async) aborts.
  void Release() const;
  // Awaiting Detach releases and moves the awaiting coroutine onto the
  // CoroutinePool, so the handler task is free at once for the next
  // request, whatever this one does next.
  auto Detach() const {
    Release();
    return base::On(base::CoroutinePool());
  }
  explicit operator bool() const { return static_cast<bool>(r_); }

 private:
  friend class Connection;
  friend class Handler;
  explicit Releaser(std::shared_ptr<releaser> r) : r_(std::move(r)) {}
  std::shared_ptr<releaser> r_;
};

// Handler handles queued requests. Requests start in arrival order, on the
// handler task: the next starts once this one has released the queue
// (Releaser, or Async from Handle) or has ended, so after that, requests
// run concurrently.
//
// A handler answers in one of two shapes. HandleAsync is the one the
// connection calls: a coroutine, started on the handler task, that holds
// no thread while it waits and ends wherever what it waited for completed;
// the response is written there. Its default runs Handle, the synchronous
// shape, on the growable pool (base::Blocking), one thread for it while it
// runs, with Async(ctx) releasing the queue.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Outcome Handle(const base::Context& ctx, const Request& req) = 0;
  // ctx and req live until the task has ended.
  virtual base::Task<Outcome> HandleAsync(const base::Context& ctx, const Request& req, Releaser release);
  // Inline reports whether req's handling is over at once, never waiting
  // for anything (a ping, say), as a tag of the handler's own choosing (0:
  // it is not). Which requests those are is the handler's decision alone;
  // the connection only adds its ordering rule: when nothing is queued or
  // running ahead of such a request, the reader task handles it itself, in
  // its turn, and writes its answer with its ReaderTurn; otherwise the
  // handler task handles it without starting a task for it. Either way it
  // calls HandleInline with the tag, so the handler need not tell the
  // request apart twice. Called on the reader task and on the handler task.
  virtual unsigned Inline(const Request& /*req*/) const { return 0; }
  // HandleInline handles a request that Inline tagged with tag. Such a
  // request holds no place in the queue: there is nothing to release.
  virtual Outcome HandleInline(const base::Context& ctx, const Request& req, unsigned /*tag*/) {
    return Handle(ctx, req);
  }
  // FixedAnswer may spare HandleInline for a request Inline tagged with
  // tag: it gives the result that request always gets, which the handler
  // keeps as long as the connection runs, and the connection answers with
  // it on the reader task. Null (the default): HandleInline answers it.
  virtual const Payload* FixedAnswer(const Request& /*req*/, unsigned /*tag*/) const { return nullptr; }
};

// HandlerFunc adapts a plain function to the Handler role.
class HandlerFunc final : public Handler {
 public:
  using Func = std::function<Outcome(const base::Context&, const Request&)>;
  explicit HandlerFunc(Func fn) : fn_(std::move(fn)) {}
  Outcome Handle(const base::Context& ctx, const Request& req) override { return fn_(ctx, req); }

 private:
  Func fn_;
};

// Async, called by a synchronous handler (Handle) with the context it was
// given, lets the next queued request start while this one goes on. Once
// per call at most (a second call aborts); with any other context (one
// that did not come from a connection's Handle, or one of a connection
// made on such a context) it does nothing.
void Async(const base::Context& ctx);

}  // namespace tavrin::jsonrpc2
