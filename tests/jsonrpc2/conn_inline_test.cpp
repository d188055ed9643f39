// Requests a handler marks inline: handled on the reader task when nothing
// is ahead of them, their answers written with the reader's turn, and in
// their turn otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tavrin/base/task.h>
#include <tavrin/jsonrpc2/conn.h>

namespace tavrin::jsonrpc2 {
namespace {

using namespace std::chrono_literals;

// A guard against hangs only; nothing here measures time.
constexpr auto kHangGuard = 20s;

// Lines is an in-memory peer: message texts in, encoded messages out, each
// marked with whether it was written in the turn of this reader.
class Lines final : public Reader, public Writer, public Closer {
 public:
  void Send(std::string text) {
    std::lock_guard lock(mu_);
    input_.push_back(std::move(text));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // WaitReads waits until Read has been entered n times: every message
  // sent before the n-th call has then been taken in by the connection.
  bool WaitReads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return reads_ >= n; });
  }
  bool WaitWritten(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return written_.size() >= n; });
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<bool> InTurn() {
    std::lock_guard lock(mu_);
    return in_turn_;
  }

  base::Result<Message> Read(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    ++reads_;
    cv_.notify_all();
    if (!base::Wait(ctx, cv_, lock, [&] { return !input_.empty() || ended_; })) {
      return base::Unexpected(ctx.Err());
    }
    if (input_.empty()) return base::Unexpected(ErrEOF);
    std::string text = std::move(input_.front());
    input_.pop_front();
    return DecodeMessage(text);
  }
  base::Error Write(const base::Context&, const Message& msg) override { return record(msg, false); }
  base::Error WriteInTurn(const base::Context&, const Message& msg, const ReaderTurn& turn) override {
    return record(msg, turn.reader == this);
  }
  base::Error Close() override { return {}; }

 private:
  base::Error record(const Message& msg, bool in_turn) {
    auto text = EncodeMessage(msg);
    if (!text) return text.error();
    std::lock_guard lock(mu_);
    written_.push_back(*text);
    in_turn_.push_back(in_turn);
    cv_.notify_all();
    return {};
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> input_;
  bool ended_ = false;
  int reads_ = 0;
  std::vector<std::string> written_;
  std::vector<bool> in_turn_;
};

// Handler answers "ping" inline with {}, answers "wait" after Async once
// released, and handles the notification "hold" by waiting, without Async,
// until released.
class Handler final : public jsonrpc2::Handler {
 public:
  unsigned Inline(const Request& req) const override { return req.Method == "ping" ? 1 : 0; }
  Outcome Handle(const base::Context& ctx, const Request& req) override {
    if (req.Method == "ping") {
      std::lock_guard lock(mu_);
      order_.push_back("ping " + std::to_string(req.ID.AsInt()));
      return Payload::Raw("{}");
    }
    if (req.Method == "wait") Async(ctx);
    {
      std::unique_lock lock(mu_);
      order_.push_back(req.Method + " started");
      cv_.wait_for(lock, kHangGuard, [&] { return released_; });
      order_.push_back(req.Method + " ended");
    }
    if (!req.IsCall()) return {};
    return Payload::Raw("\"waited\"");
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> order_;
};

struct Harness {
  Harness() {
    ConnectionConfig cfg;
    cfg.Reader = lines;
    cfg.Writer = lines;
    cfg.Closer = lines;
    cfg.Bind = [this](const std::shared_ptr<Connection>&) { return handler; };
    conn = NewConnection(base::Context::Background(), std::move(cfg));
  }
  ~Harness() {
    handler->Release();
    lines->End();
    (void)conn->Wait();
  }

  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  std::shared_ptr<Connection> conn;
};

std::string Ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
std::string Pong(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }

TEST(InlineRequests, RunOnTheReaderTaskWhenNothingIsAhead) {
  Harness h;
  h.lines->Send(Ping(1));
  h.lines->Send(Ping(2));
  ASSERT_TRUE(h.lines->WaitWritten(2));
  EXPECT_EQ(h.lines->Written(), (std::vector<std::string>{Pong(1), Pong(2)}));
  EXPECT_EQ(h.lines->InTurn(), (std::vector<bool>{true, true}));
  EXPECT_EQ(h.handler->Order(), (std::vector<std::string>{"ping 1", "ping 2"}));
}

TEST(InlineRequests, WaitForARequestHoldingTheQueue) {
  // A notification that never releases the queue holds up everything
  // behind it, inline or not; the ping then runs once it is over.
  Harness h;
  h.lines->Send(R"({"jsonrpc":"2.0","method":"hold"})");
  h.lines->Send(Ping(1));
  // The reader has taken the ping in and waits for more: it queued it.
  ASSERT_TRUE(h.lines->WaitReads(3));
  EXPECT_TRUE(h.lines->Written().empty());
  h.handler->Release();
  ASSERT_TRUE(h.lines->WaitWritten(1));
  EXPECT_EQ(h.lines->Written(), (std::vector<std::string>{Pong(1)}));
  // Answered by the handler task, so not in the reader's turn.
  EXPECT_EQ(h.lines->InTurn(), (std::vector<bool>{false}));
  EXPECT_EQ(h.handler->Order(), (std::vector<std::string>{"hold started", "hold ended", "ping 1"}));
}

TEST(InlineRequests, AreNotHeldUpByAReleasedCall) {
  Harness h;
  h.lines->Send(R"({"jsonrpc":"2.0","id":7,"method":"wait"})");
  h.lines->Send(Ping(1));
  ASSERT_TRUE(h.lines->WaitWritten(1));
  EXPECT_EQ(h.lines->Written(), (std::vector<std::string>{Pong(1)}));
  h.handler->Release();
  ASSERT_TRUE(h.lines->WaitWritten(2));
  EXPECT_EQ(h.lines->Written()[1], R"({"jsonrpc":"2.0","id":7,"result":"waited"})");
}

TEST(InlineRequests, AnIDInUseIsRefusedAsUsual) {
  // The ping reuses the id of the call in flight: it gets no answer, and
  // the call keeps its own.
  Harness h;
  h.lines->Send(R"({"jsonrpc":"2.0","id":7,"method":"wait"})");
  h.lines->Send(Ping(7));
  h.lines->Send(Ping(8));
  ASSERT_TRUE(h.lines->WaitWritten(1));
  EXPECT_EQ(h.lines->Written(), (std::vector<std::string>{Pong(8)}));
  h.handler->Release();
  ASSERT_TRUE(h.lines->WaitWritten(2));
  EXPECT_EQ(h.lines->Written()[1], R"({"jsonrpc":"2.0","id":7,"result":"waited"})");
}

// Flood is a peer that sends a ping whenever it is read from, until it is
// closed, and takes every answer at once. Its Close notes whether a ping
// was being handled or answered at that moment.
class Flood final : public Reader, public Writer, public Closer, public jsonrpc2::Handler {
 public:
  base::Result<Message> Read(const base::Context&) override {
    if (closed_.load()) return base::Unexpected(ErrEOF);
    return Message(Request{ID::Int64(++sent_), "ping", {}, {}});
  }
  base::Error Write(const base::Context&, const Message&) override {
    written_.fetch_add(1);
    return {};
  }
  base::Error WriteInTurn(const base::Context& ctx, const Message& msg, const ReaderTurn&) override {
    busy_.store(true);
    base::Error err = Write(ctx, msg);
    busy_.store(false);
    return err;
  }
  base::Error Close() override {
    if (busy_.load()) closedUnderPing_.store(true);
    closed_.store(true);
    return {};
  }
  unsigned Inline(const Request&) const override { return 1; }
  Outcome Handle(const base::Context&, const Request&) override { return Payload::Raw("{}"); }
  Outcome HandleInline(const base::Context&, const Request&, unsigned) override {
    busy_.store(true);
    Outcome out = Payload::Raw("{}");
    busy_.store(false);
    return out;
  }

  int64_t written() const { return written_.load(); }
  bool closedUnderPing() const { return closedUnderPing_.load(); }

 private:
  int64_t sent_ = 0;  // reader task only
  std::atomic<int64_t> written_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> closedUnderPing_{false};
};

TEST(InlineRequests, CloseNeverClosesTheStreamUnderOne) {
  // Pings handled on the reader task count as in flight: a Close from
  // another task, while they stream in, closes the stream only between two
  // of them, and then ends the connection.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto flood = std::make_shared<Flood>();
    ConnectionConfig cfg;
    cfg.Reader = flood;
    cfg.Writer = flood;
    cfg.Closer = flood;
    cfg.Bind = [flood](const std::shared_ptr<Connection>&) { return flood; };
    auto conn = NewConnection(base::Context::Background(), std::move(cfg));
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (flood->written() < 100 * (round + 1) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_FALSE(conn->Close());
    EXPECT_FALSE(flood->closedUnderPing());
  }
}

}  // namespace
}  // namespace tavrin::jsonrpc2
