// Answers the connection engine gives on its reader task, in the turn of
// the stdio connection's own Read, are held back while more input is
// waiting, and written together.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <tavrin/jsonrpc2/conn.h>
#include <tavrin/transport.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;  // against hangs only

// Input handed out as pushed: each Push arrives as one read.
class Pushed final : public ReadCloser {
 public:
  void Push(std::string piece) {
    std::lock_guard lock(mu_);
    pieces_.push_back(std::move(piece));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override {
    std::unique_lock lock(mu_);
    if (!base::Wait(ctx, cv_, lock, [&] { return !pieces_.empty() || ended_; })) {
      return base::Unexpected(ctx.Err());
    }
    if (pieces_.empty()) return size_t{0};
    std::string& p = pieces_.front();
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.data(), n, buf.data());
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    return n;
  }
  base::Error Close() override { return {}; }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> pieces_;
  bool ended_ = false;
};

// Every write recorded on its own.
class Writes final : public WriteCloser {
 public:
  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    cv_.notify_all();
    return {};
  }
  base::Error Close() override { return {}; }
  bool WaitLines(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return Lines() >= n; });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  size_t Lines() const {
    size_t n = 0;
    for (const auto& w : writes_) n += static_cast<size_t>(std::count(w.begin(), w.end(), '\n'));
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
};

// Pings are answered inline; "slow" after Async, on a task of its own;
// "block" after Async too, once Unblock is called.
class Handler final : public jsonrpc2::Handler {
 public:
  unsigned Inline(const jsonrpc2::Request& req) const override { return req.Method == "ping" ? 1 : 0; }
  jsonrpc2::Outcome Handle(const base::Context& ctx, const jsonrpc2::Request& req) override {
    if (req.Method == "slow" || req.Method == "block") jsonrpc2::Async(ctx);
    if (req.Method == "block") {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kHangGuard, [&] { return unblocked_; });
    }
    return jsonrpc2::Payload::Raw(req.Method == "ping" ? "{}" : "1");
  }
  void Unblock() {
    std::lock_guard lock(mu_);
    unblocked_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool unblocked_ = false;
};

std::string Ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n";
}
std::string Pong(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})" "\n"; }

struct Harness {
  Harness() {
    auto in = std::make_unique<Pushed>();
    auto out = std::make_unique<Writes>();
    input = in.get();
    output = out.get();
    conn = newIOConn(std::make_unique<rwc>(std::move(in), std::make_unique<nopCloserWriter>(std::move(out))));
    jsonrpc2::ConnectionConfig cfg;
    cfg.Reader = conn;
    cfg.Writer = conn;
    cfg.Closer = conn;
    cfg.Bind = [this](const std::shared_ptr<jsonrpc2::Connection>&) { return handler; };
    engine = jsonrpc2::NewConnection(base::Context::Background(), std::move(cfg));
  }
  ~Harness() { handler->Unblock(); }

  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  Pushed* input;
  Writes* output;
  std::shared_ptr<ioConn> conn;
  std::shared_ptr<jsonrpc2::Connection> engine;
};

TEST(HeldOutput, AnswersOfOneReadGoOutInOneWrite) {
  Harness h;
  h.input->Push(Ping(1) + Ping(2) + Ping(3));
  ASSERT_TRUE(h.output->WaitLines(3));
  h.input->Push(Ping(4));
  ASSERT_TRUE(h.output->WaitLines(4));
  h.input->End();
  EXPECT_FALSE(h.engine->Wait());
  EXPECT_EQ(h.output->All(), (std::vector<std::string>{Pong(1) + Pong(2) + Pong(3), Pong(4)}));
}

TEST(HeldOutput, AnswersFromOtherTasksKeepLinesWholeAndPingsInOrder) {
  // The slow call is answered by a task of its own while pings are held:
  // whatever the timing, every line is whole, the pings keep their order,
  // and the input's end still sends everything.
  Harness h;
  std::string burst;
  for (int i = 1; i <= 50; ++i) burst += i == 25 ? R"({"jsonrpc":"2.0","id":25,"method":"slow"})" "\n" : Ping(i);
  h.input->Push(burst);
  ASSERT_TRUE(h.output->WaitLines(50));
  h.input->End();
  EXPECT_FALSE(h.engine->Wait());
  std::string all;
  for (const std::string& w : h.output->All()) {
    EXPECT_EQ(w.back(), '\n');
    all += w;
  }
  std::string pings;
  size_t slow = 0;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start) + 1;
    std::string line = all.substr(start, end - start);
    if (line == R"({"jsonrpc":"2.0","id":25,"result":1})" "\n") {
      ++slow;
    } else {
      pings += line;
    }
    start = end;
  }
  EXPECT_EQ(slow, 1u);
  std::string want;
  for (int i = 1; i <= 50; ++i) {
    if (i != 25) want += Pong(i);
  }
  EXPECT_EQ(pings, want);
}

TEST(HeldOutput, ABlockedCallInTheMiddleOfOneReadHoldsUpNoPing) {
  // One read brings pings, a call that blocks once it has let the queue
  // go, and more pings, some of another layout: every ping is answered, in
  // order, while the call still blocks; the call's answer comes when it
  // ends, and pings read after that are answered as before.
  Harness h;
  std::string burst;
  for (int i = 1; i <= 30; ++i) {
    if (i == 10) {
      burst += R"({"jsonrpc":"2.0","id":10,"method":"block"})" "\n";
    } else if (i % 7 == 0) {
      burst += R"({ "method": "ping", "id": )" + std::to_string(i) + R"(, "jsonrpc": "2.0" })" "\r\n";
    } else if (i % 11 == 0) {
      burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"pi\u006eg"})" "\n";
    } else {
      burst += Ping(i);
    }
  }
  h.input->Push(burst);
  ASSERT_TRUE(h.output->WaitLines(29));
  std::string answered;
  for (const std::string& w : h.output->All()) answered += w;
  std::string want;
  for (int i = 1; i <= 30; ++i) {
    if (i != 10) want += Pong(i);
  }
  EXPECT_EQ(answered, want);
  h.handler->Unblock();
  ASSERT_TRUE(h.output->WaitLines(30));
  h.input->Push(Ping(31) + Ping(32));
  ASSERT_TRUE(h.output->WaitLines(32));
  h.input->End();
  EXPECT_FALSE(h.engine->Wait());
  answered.clear();
  for (const std::string& w : h.output->All()) answered += w;
  EXPECT_EQ(answered, want + R"({"jsonrpc":"2.0","id":10,"result":1})" "\n" + Pong(31) + Pong(32));
}

// Messages handed to the engine one by one, as decoded, from memory.
class Feed final : public jsonrpc2::Reader {
 public:
  void Push(std::string_view text) {
    std::lock_guard lock(mu_);
    msgs_.push_back(jsonrpc2::DecodeMessage(text).value());
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  base::Result<jsonrpc2::Message> Read(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    if (!base::Wait(ctx, cv_, lock, [&] { return !msgs_.empty() || ended_; })) return base::Unexpected(ctx.Err());
    if (msgs_.empty()) return base::Unexpected(jsonrpc2::ErrEOF);
    jsonrpc2::Message msg = std::move(msgs_.front());
    msgs_.pop_front();
    return msg;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<jsonrpc2::Message> msgs_;
  bool ended_ = false;
};

TEST(HeldOutput, NothingIsHeldInTheTurnOfAnotherReader) {
  // The engine reads from elsewhere: the stdio connection's Read never
  // comes to send held lines, so each answer must leave at once.
  auto out = std::make_unique<Writes>();
  Writes* output = out.get();
  auto conn =
      newIOConn(std::make_unique<rwc>(std::make_unique<Pushed>(), std::make_unique<nopCloserWriter>(std::move(out))));
  auto feed = std::make_shared<Feed>();
  jsonrpc2::ConnectionConfig cfg;
  cfg.Reader = feed;
  cfg.Writer = conn;
  cfg.Bind = [](const std::shared_ptr<jsonrpc2::Connection>&) { return std::make_shared<Handler>(); };
  auto engine = jsonrpc2::NewConnection(base::Context::Background(), std::move(cfg));
  feed->Push(Ping(1));
  EXPECT_TRUE(output->WaitLines(1));
  feed->Push(Ping(2));
  EXPECT_TRUE(output->WaitLines(2));
  feed->End();
  EXPECT_FALSE(engine->Wait());
  EXPECT_EQ(output->All(), (std::vector<std::string>{Pong(1), Pong(2)}));
}

}  // namespace
}  // namespace tavrin
