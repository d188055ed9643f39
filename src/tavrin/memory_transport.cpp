#include <tavrin/memory_transport.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include <tavrin/base/format.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/jsonrpc2/wire.h>

namespace tavrin {
namespace {

const base::Error kErrClosedPipe = base::New("io: read/write on closed pipe");
const base::Error kErrConnected = base::New("in-memory transport already connected");

// channel is one direction: encoded messages waiting to be read, and
// whether the writing end has closed.
struct channel {
  std::deque<std::string> lines;
  bool closed = false;
};

// pipe is the shared state of a pair: one channel each way, one lock.
struct pipe {
  std::mutex mu;
  std::condition_variable_any cv;
  channel ways[2];
  bool connected[2] = {false, false};
};

class memoryConn final : public TransportConnection {
 public:
  memoryConn(std::shared_ptr<pipe> p, int side) : pipe_(std::move(p)), in_(1 - side), out_(side) {}
  ~memoryConn() override { (void)Close(); }

  base::Result<jsonrpc2::Message> Read(const base::Context& ctx) override {
    std::unique_lock lock(pipe_->mu);
    channel& in = pipe_->ways[in_];
    channel& out = pipe_->ways[out_];
    // Our own Close ends reading too: the peer's lines are then dropped.
    if (!base::Wait(ctx, pipe_->cv, lock, [&] { return out.closed || in.closed || !in.lines.empty(); })) {
      return base::Unexpected(ctx.Err());
    }
    if (out.closed || in.lines.empty()) return base::Unexpected(jsonrpc2::ErrEOF);
    std::string line = std::move(in.lines.front());
    in.lines.pop_front();
    lock.unlock();
    return jsonrpc2::DecodeMessage(line);
  }

  base::Error Write(const base::Context&, const jsonrpc2::Message& msg) override {
    auto text = jsonrpc2::EncodeMessage(msg);
    if (!text) return text.error();
    std::lock_guard lock(pipe_->mu);
    channel& out = pipe_->ways[out_];
    if (out.closed) return kErrClosedPipe;
    out.lines.push_back(std::move(*text));
    pipe_->cv.notify_all();
    return {};
  }

  base::Error Close() override {
    std::lock_guard lock(pipe_->mu);
    pipe_->ways[out_].closed = true;
    pipe_->cv.notify_all();
    return {};
  }

  std::string SessionID() const override { return ""; }

 private:
  std::shared_ptr<pipe> pipe_;
  int in_;   // the channel this end reads
  int out_;  // the channel this end writes
};

class memoryTransport final : public Transport {
 public:
  memoryTransport(std::shared_ptr<pipe> p, int side) : pipe_(std::move(p)), side_(side) {}

  base::Result<std::shared_ptr<TransportConnection>> Connect(const base::Context&) override {
    {
      std::lock_guard lock(pipe_->mu);
      if (pipe_->connected[side_]) return base::Unexpected(kErrConnected);
      pipe_->connected[side_] = true;
    }
    return std::make_shared<memoryConn>(pipe_, side_);
  }

 private:
  std::shared_ptr<pipe> pipe_;
  int side_;
};

}  // namespace

std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> InMemoryTransports() {
  auto p = std::make_shared<pipe>();
  return {std::make_unique<memoryTransport>(p, 0), std::make_unique<memoryTransport>(p, 1)};
}

}  // namespace tavrin
