// The roles a Connection is given: where messages come from and go to, who
// may take a request early, and who handles requests.
#pragma once

#include <functional>
#include <utility>

#include <tavrin/base/context.h>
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

// Writer sends one message. Called from any task, concurrently: it must keep
// whole messages from interleaving. Returning an error matching ErrRejected
// refuses that one message; any other error breaks the connection.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(const base::Context& ctx, const Message& msg) = 0;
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
};

// Handler handles queued requests. Calls start in arrival order, each on a
// request task of its own; the next starts once this one has returned or
// has called Async(ctx), so after Async, calls run concurrently.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Outcome Handle(const base::Context& ctx, const Request& req) = 0;
  // Inline reports whether req's handling is over at once, never waiting
  // for anything (a ping, say). When nothing is queued or running ahead of
  // such a request, the reader task handles it itself, in its turn, instead
  // of starting a task for it. Called on the reader task.
  virtual bool Inline(const Request& /*req*/) const { return false; }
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

// onReaderTask reports whether the calling thread is running a
// connection's reader task: its Read, its preempter, or a request handled
// inline. A writer may hold back what is written there until the reader
// next waits for input, and send it in one go.
bool onReaderTask();

// Async, called by a handler with the context it was given, lets the next
// queued request start while this one goes on. Once per call at most (a
// second call aborts); with a context that did not come from a connection
// it does nothing.
void Async(const base::Context& ctx);

}  // namespace tavrin::jsonrpc2
