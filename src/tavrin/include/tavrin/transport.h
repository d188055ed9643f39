// Transports: where a session's messages come from and go to.
//
// A Transport makes a TransportConnection, which is the JSON-RPC
// connection's reader, writer and closer at once. StdioTransport speaks over
// the process's standard input and output: one JSON value per input line
// (a message, or a batch of them while the client's protocol version allows
// batches) and one line per outgoing message or batch answer.
//
// Thread safety of a TransportConnection: Read is called by one task at a time (the
// JSON-RPC connection's reader); Write, Close, SessionID and sessionUpdated
// may be called from any task at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include <tavrin/base/task.h>
#include <tavrin/common.h>
#include <tavrin/json/stream.h>
#include <tavrin/jsonrpc2/jsonrpc2.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/jsonrpc2/wire.h>

namespace tavrin {

// TransportConnection is a transport connection. Read returns jsonrpc2::ErrEOF at a
// clean end of input and after Close.
class TransportConnection : public jsonrpc2::Reader, public jsonrpc2::Writer, public jsonrpc2::Closer {
 public:
  // SessionID names the session the transport carries; "" when it has none.
  virtual std::string SessionID() const = 0;
};

// serverConnection is the optional ability of a server-side connection to
// follow the session's state. The session calls sessionUpdated after every
// change of its state, with the protocol version the client asked for in
// "initialize" ("" when there are no initialize params or no version in them).
class serverConnection {
 public:
  virtual ~serverConnection() = default;
  virtual void sessionUpdated(std::string_view requested_version) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<std::shared_ptr<TransportConnection>> Connect(const base::Context& ctx) = 0;
};

// ---- byte streams ----

// ErrnoError is a failed system call: "read /dev/stdin: input/output error".
class ErrnoError : public base::ErrorDetail {
 public:
  ErrnoError(std::string_view op, std::string_view name, int code);
  std::string_view Text() const override { return text_; }
  int code() const { return code_; }

 private:
  std::string text_;
  int code_;
};

// ReadCloser is a byte source that can be closed. Close is called only once
// no Read is running any more.
class ReadCloser : public json::ByteSource {
 public:
  virtual base::Error Close() = 0;
  // Ready reports whether input is waiting, so that a Read would not wait
  // (false when that cannot be told). Called by the reading task only.
  virtual bool Ready() { return false; }
};

// ByteWriter writes all of data, or fails; one call is one message.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual base::Error Write(std::string_view data) = 0;
};

class WriteCloser : public ByteWriter {
 public:
  virtual base::Error Close() = 0;
};

// FdReader reads a file descriptor. A Read blocked waiting for input wakes
// up with the context's error as soon as its context is done, so a reader
// task can always be stopped and joined before the descriptor is closed.
// A Read right after Ready saw input reads at once, without waiting for it
// first.
class FdReader final : public ReadCloser {
 public:
  enum class OnClose {
    // close(2) the descriptor.
    kClose,
    // Put /dev/null in the descriptor's place instead of closing it, so
    // that its number (0 for standard input) is never handed out again by
    // a later open while other code may still use it.
    kReplaceWithDevNull,
  };
  // name is used in error texts ("/dev/stdin"). The reader owns fd.
  FdReader(int fd, std::string name, OnClose on_close);
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override;
  base::Error Close() override;
  bool Ready() override;

 private:
  int fd_;
  std::string name_;
  OnClose on_close_;
  int wake_[2] = {-1, -1};  // written to when a Read's context is done
  bool closed_ = false;
  bool readable_ = false;  // Ready saw input that no Read has taken yet
};

// IgnoreSigpipe ignores SIGPIPE from its first call on, unless the program
// installed a handler of its own, so that a reader that went away shows as
// an EPIPE write error, not a killed process. Every writer to a pipe calls it.
void IgnoreSigpipe();

// FdWriter writes to a file descriptor it does not own, each Write as a
// whole (partial writes and EINTR are retried). It ignores SIGPIPE
// (IgnoreSigpipe).
class FdWriter final : public ByteWriter {
 public:
  FdWriter(int fd, std::string name);
  base::Error Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

// nopCloserWriter adds a Close that does nothing and never fails: standard
// output stays open when the connection is closed.
class nopCloserWriter final : public WriteCloser {
 public:
  explicit nopCloserWriter(std::unique_ptr<ByteWriter> w) : w_(std::move(w)) {}
  base::Error Write(std::string_view data) override { return w_->Write(data); }
  base::Error Close() override { return {}; }

 private:
  std::unique_ptr<ByteWriter> w_;
};

// rwc is a byte stream of two halves: reads go to rc, writes to wc; Close
// closes rc, then wc, and returns both errors joined.
class rwc final : public json::ByteSource {
 public:
  rwc(std::unique_ptr<ReadCloser> rc, std::unique_ptr<WriteCloser> wc)
      : rc_(std::move(rc)), wc_(std::move(wc)) {}
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override {
    return rc_->Read(ctx, buf);
  }
  bool Ready() { return rc_->Ready(); }
  base::Error Write(std::string_view data) { return wc_->Write(data); }
  base::Error Close();

 private:
  std::unique_ptr<ReadCloser> rc_;
  std::unique_ptr<WriteCloser> wc_;
};

// ---- the standard-stream connection ----

// msgBatch tracks one received batch until all its calls are answered.
struct msgBatch {
  std::unordered_map<jsonrpc2::ID, size_t> unresolved;  // unanswered call -> slot
  std::vector<jsonrpc2::Message> responses;             // one slot per call, in call order
};

// readBatch splits one received JSON text into messages. An array (or null)
// is a batch; anything else is one message. Errors: "empty batch", or the
// first failing element's DecodeMessage error.
struct readBatchResult {
  std::vector<jsonrpc2::Message> msgs;
  bool isBatch = false;
};
base::Result<readBatchResult> readBatch(std::string_view data);

// marshalMessages encodes messages as one JSON array, HTML-safe: <, >, &,
// U+2028 and U+2029 inside its strings are escaped. An element that fails
// to encode fails it with "encoding batch message: %w".
base::Result<std::string> marshalMessages(std::span<const jsonrpc2::Message> msgs);

// ioConn is the connection over a byte stream: Read splits the input into
// JSON values itself, on the caller's task, one value at a time, and reads
// a request of the plain shape (jsonrpc2::DecodePlainRequest) straight
// from its buffer; Write sends each message, or the answer to a whole
// batch, as one line.
//
// Output that the JSON-RPC connection's reader task writes in the turn of
// this connection's own Read (WriteInTurn with a ReaderTurn naming it: the
// answers given there at once, such as pings) is held back and sent, whole
// lines together, in one write just before Read has to read the stream
// again, and before any other output; Close sends it too. Several held
// lines may wait for those of the next chunk while more input is waiting
// already, for a little while; a single one never waits, and costs no look
// at the stream. A pipelining client thus costs one write per input chunk,
// not per answer, and a client that waits for each answer one read and
// one write per request. Which requests are answered in that turn is not
// decided here (see binding.h); only when held lines leave.
//
// Lifetime: Close (and the destructor, which closes) wakes a Read waiting
// for input and waits for it to leave before closing the stream, so the
// stream is never closed under a running read.
class ioConn final : public TransportConnection, public serverConnection {
 public:
  explicit ioConn(std::unique_ptr<rwc> stream);
  ~ioConn() override;
  ioConn(const ioConn&) = delete;
  ioConn& operator=(const ioConn&) = delete;

  base::Result<jsonrpc2::Message> Read(const base::Context& ctx) override;
  base::Error Write(const base::Context& ctx, const jsonrpc2::Message& msg) override;
  base::Error WriteInTurn(const base::Context& ctx, const jsonrpc2::Message& msg,
                          const jsonrpc2::ReaderTurn& turn) override;
  // Close closes the stream once; every call returns that first result.
  base::Error Close() override;
  std::string SessionID() const override { return ""; }
  void sessionUpdated(std::string_view requested_version) override;

 private:
  friend std::shared_ptr<ioConn> newIOConn(std::unique_ptr<rwc> stream);
  // source is what the value reader reads: the stream, with held-back
  // output sent before every read of it.
  class source;
  // readPlain takes a plain request from what has been read already, into
  // req; false: there was none (or reading has failed), and req is to be
  // thrown away.
  bool readPlain(jsonrpc2::Request& req);
  base::Result<jsonrpc2::Message> readValue(const base::Context& ctx);
  // inReadContext runs reading (a callable taking the context to read the
  // stream with) with a context that ends with ctx and with Close.
  template <class Reading>
  void inReadContext(const base::Context& ctx, Reading&& reading);
  // checkTrailing fails reading for good when the byte after the value just
  // read is already there and ends no line.
  base::Error checkTrailing();
  base::Error addBatch(const std::shared_ptr<msgBatch>& batch, const std::vector<jsonrpc2::ID>& ids);
  // updateBatch files resp into its batch. found: resp answers a batch call;
  // then ready holds the batch's responses once its last call is answered.
  struct batchUpdate {
    bool found = false;
    std::shared_ptr<msgBatch> ready;
  };
  batchUpdate updateBatch(const jsonrpc2::Response& resp);
  // write is Write, holding msg back when hold is set.
  base::Error write(const base::Context& ctx, const jsonrpc2::Message& msg, bool hold);
  // writeLine sends line (ending in a line feed) after the held-back
  // output, or holds it back too; writeMu_ is held.
  base::Error writeLine(std::string& line, bool hold);
  // flushHeld sends the held-back output; writeMu_ is held.
  base::Error flushHeld();

  std::mutex sessionMu_;
  std::string protocolVersion_;  // guarded by sessionMu_

  std::mutex writeMu_;  // held for each whole Write; taken before batchMu_
  std::unique_ptr<rwc> rwc_;
  std::string held_;  // whole lines not yet written; guarded by writeMu_
  std::chrono::steady_clock::time_point heldSince_;  // when held_ got its first line
  size_t heldLines_ = 0;  // lines in held_; guarded by writeMu_
  // held_ has lines that no write has taken up yet; set only by the reader
  // task, which reads it without writeMu_.
  std::atomic<bool> heldWaiting_{false};

  // Reading, on the task that calls Read. readMu_ is held while it reads
  // the stream; Close takes it (after waking such a read) before closing
  // the stream.
  std::mutex readMu_;
  std::unique_ptr<source> source_;
  std::unique_ptr<json::StreamReader> reader_;
  base::Error readErr_;  // the error that ended reading; Read only
  std::atomic<bool> closed_{false};

  std::deque<jsonrpc2::Message> queue;  // the rest of the last batch; Read only

  std::mutex batchMu_;
  std::unordered_map<jsonrpc2::ID, std::shared_ptr<msgBatch>> batches_;  // guarded by batchMu_
  std::atomic<size_t> batchIDs_{0};  // batches_.size(), readable without batchMu_

  std::once_flag closeOnce_;
  base::Error closeErr_;

  base::Context readerCtx_;  // cancelled by Close, to wake a waiting Read
  base::CancelFunc stopReader_;
};

// newIOConn makes the connection over stream.
std::shared_ptr<ioConn> newIOConn(std::unique_ptr<rwc> stream);

// StdioTransport connects over standard input (descriptor 0) and standard
// output (descriptor 1). Closing the connection puts /dev/null in place of
// standard input; standard output stays open.
class StdioTransport final : public Transport {
 public:
  base::Result<std::shared_ptr<TransportConnection>> Connect(const base::Context& ctx) override;
};

}  // namespace tavrin
