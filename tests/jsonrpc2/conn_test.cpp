#include <tavrin/jsonrpc2/conn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tavrin/base/coro.h>
#include <tavrin/base/task.h>
#include "compat.h"

namespace tavrin::jsonrpc2 {
namespace {

using namespace std::chrono_literals;

// A guard against hangs only; nothing here measures time.
constexpr auto kHangGuard = 20s;

// Pipe is an in-memory peer: the test feeds it message texts for the
// connection to read and looks at the encoded messages the connection writes.
class Pipe final : public Reader, public Writer, public Closer {
 public:
  // ---- the peer's side ----
  void Send(std::string text) {
    std::lock_guard lock(mu_);
    input_.push_back(std::move(text));
    cv_.notify_all();
  }
  // EndInput makes Read report the end of input once the queue is drained;
  // with an error, Read fails with that error instead.
  void EndInput(base::Error err = ErrEOF) {
    std::lock_guard lock(mu_);
    if (!read_err_) read_err_ = err;
    cv_.notify_all();
  }
  // WaitReads waits until Read has been entered n times: every message sent
  // before the n-th call has then been taken in by the connection.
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
  // Every later write fails with err (nil: writes work again).
  void FailWrites(base::Error err) {
    std::lock_guard lock(mu_);
    write_err_ = std::move(err);
  }
  // A blocked peer stops taking output: writes wait until unblocked.
  void BlockWrites(bool on) {
    std::lock_guard lock(mu_);
    blocked_ = on;
    cv_.notify_all();
  }
  bool WaitBlockedWriters(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return blocked_writers_ >= n; });
  }
  // AnswerCalls makes the peer answer every call it receives with its params.
  void AnswerCalls() {
    std::lock_guard lock(mu_);
    echo_ = true;
  }
  void SetCloseError(base::Error err) {
    std::lock_guard lock(mu_);
    close_err_ = std::move(err);
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

  // ---- the connection's side ----
  base::Result<Message> Read(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    ++reads_;
    cv_.notify_all();
    bool ok = base::Wait(ctx, cv_, lock, [&] { return !input_.empty() || read_err_ || closed_; });
    if (!ok) return base::Unexpected(ctx.Err());
    if (closed_) return base::Unexpected(ErrEOF);
    if (input_.empty()) return base::Unexpected(read_err_);
    std::string text = std::move(input_.front());
    input_.pop_front();
    lock.unlock();
    return DecodeMessage(text);
  }

  base::Error Write(const base::Context& ctx, const Message& msg) override {
    auto text = EncodeMessage(msg);
    if (!text) return text.error();
    std::unique_lock lock(mu_);
    ++blocked_writers_;
    cv_.notify_all();
    base::Wait(ctx, cv_, lock, [&] { return !blocked_; });
    --blocked_writers_;
    if (ctx.Err()) return ctx.Err();
    if (write_err_) return write_err_;
    written_.push_back(*text);
    const auto* req = std::get_if<Request>(&msg);
    if (echo_ && req && req->ID.IsValid()) {
      Response resp{req->Params.empty() ? json::RawMessage("null") : req->Params, {}, req->ID, {}};
      input_.push_back(*EncodeMessage(Message(std::move(resp))));
    }
    cv_.notify_all();
    return {};
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    closed_ = true;
    cv_.notify_all();
    return close_err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> input_;
  base::Error read_err_;
  bool closed_ = false;
  int reads_ = 0;
  std::vector<std::string> written_;
  base::Error write_err_;
  bool blocked_ = false;
  int blocked_writers_ = 0;
  bool echo_ = false;
  base::Error close_err_;
  int closes_ = 0;
};

std::string call(int64_t id, const std::string& method, const std::string& params = "") {
  std::string out = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
  if (!params.empty()) out += R"(,"params":)" + params;
  return out + "}";
}
std::string notification(const std::string& method) {
  return R"({"jsonrpc":"2.0","method":")" + method + "\"}";
}
std::string result(int64_t id, const std::string& res) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + res + "}";
}
std::string error(int64_t id, int64_t code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + message + "\"}}";
}

// Gate is a latch the test opens for a waiting handler.
class Gate {
 public:
  void Open() { ev_.Raise(); }
  void Pass() { ev_.Wait(); }

 private:
  base::Event ev_;
};

class ConnTest : public ::testing::Test {
 protected:
  using Func = HandlerFunc::Func;

  void Start(Func fn, std::shared_ptr<Preempter> preempter = nullptr,
             const base::Context& ctx = base::Context::Background(), bool propagate = false) {
    Start(std::make_shared<HandlerFunc>(std::move(fn)), std::move(preempter), ctx, propagate);
  }
  void Start(std::shared_ptr<Handler> handler, std::shared_ptr<Preempter> preempter = nullptr,
             const base::Context& ctx = base::Context::Background(), bool propagate = false) {
    ConnectionConfig cfg;
    cfg.Reader = pipe_;
    cfg.Writer = pipe_;
    cfg.Closer = pipe_;
    cfg.Preempter = std::move(preempter);
    cfg.Bind = [this, handler = std::move(handler)](const std::shared_ptr<Connection>& c) {
      bound_ = c.get();
      return handler;
    };
    cfg.OnDone = [this] { ++on_done_; };
    cfg.OnInternalError = [this](const base::Error& err) {
      std::lock_guard lock(mu_);
      reports_.push_back(err.Message());
    };
    cfg.PropagateCancellation = propagate;
    cfg.FinishCallsAtEndOfInput = finish_calls_;
    conn_ = NewConnection(ctx, std::move(cfg));
  }

  void TearDown() override {
    if (!conn_) return;
    pipe_->BlockWrites(false);
    pipe_->EndInput();
    conn_->Wait();
    conn_.reset();  // nothing of the connection may run past Wait
  }

  std::vector<std::string> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  std::shared_ptr<Pipe> pipe_ = std::make_shared<Pipe>();
  std::shared_ptr<Connection> conn_;
  bool finish_calls_ = false;  // FinishCallsAtEndOfInput of the next Start
  Connection* bound_ = nullptr;
  std::atomic<int> on_done_{0};
  std::mutex mu_;
  std::vector<std::string> reports_;
};

Outcome pong(const base::Context&, const Request&) { return Payload::Raw(R"("pong")"); }

TEST_F(ConnTest, BindSeesTheConnectionBeforeAnythingIsRead) {
  Start(pong);
  EXPECT_EQ(bound_, conn_.get());
  pipe_->Send(call(1, "ping"));
  ASSERT_TRUE(pipe_->WaitWritten(1));
  EXPECT_EQ(pipe_->Written()[0], result(1, R"("pong")"));
}

TEST_F(ConnTest, HandlerOutcomesOnTheWire) {
  struct Row {
    const char* name;
    Outcome outcome;
    std::string want;    // the response, or "" for none
    std::string report;  // start of the internal error report, or "" for none
  } rows[] = {
      {"result", Payload::Raw("{\n \"a\": 1 }"), result(1, R"({"a":1})"), ""},
      {"null result is a result", Payload::Null(), result(1, "null"), ""},
      {"plain error", base::New("x"), error(1, 0, "x"), ""},
      {"wire error kept", NewWireError(-32602, "bad"), error(1, -32602, "bad"), ""},
      {"wrapped wire error", base::Errorf("handling: %w", ErrInvalidParams),
       error(1, -32602, "handling: invalid params"), ""},
      {"result and error: error only", Outcome(Payload::Raw("1"), base::New("both")),
       error(1, 0, "both"), "jsonrpc2::HandlerFunc returned a non-nil result with a non-nil error for m:\nboth\n"},
      {"neither", Outcome(),
       error(1, -32603,
             R"(internal error: jsonrpc2::HandlerFunc returned a nil result and nil error for a \"m\" Request that requires a Response)"),
       "jsonrpc2::HandlerFunc returned a nil result and nil error"},
      {"malformed result", Payload::Raw("{"), "", "jsonrpc2::HandlerFunc returned a malformed result for \"m\": "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pipe_ = std::make_shared<Pipe>();
    reports_.clear();
    Outcome outcome = row.outcome;
    Start([outcome](const base::Context& ctx, const Request& req) {
      return req.Method == "marker" ? pong(ctx, req) : outcome;
    });
    // Handled one after the other: once the marker is answered, m is done.
    pipe_->Send(call(1, "m"));
    pipe_->Send(call(2, "marker"));
    std::vector<std::string> want;
    if (!row.want.empty()) want.push_back(row.want);
    want.push_back(result(2, R"("pong")"));
    ASSERT_TRUE(pipe_->WaitWritten(want.size()));
    EXPECT_EQ(pipe_->Written(), want);
    auto reps = reports();
    if (row.report.empty()) {
      EXPECT_TRUE(reps.empty()) << reps[0];
    } else {
      ASSERT_FALSE(reps.empty());
      EXPECT_TRUE(reps[0].starts_with(row.report)) << reps[0];
    }
    TearDown();
  }
}

TEST_F(ConnTest, NotificationsAreNeverAnswered) {
  Start([](const base::Context&, const Request& req) -> Outcome {
    if (req.Method == "fails") return base::New("x");
    if (req.Method == "returns") return Payload::Raw("1");
    if (req.Method == "unknown") return ErrNotHandled;
    return pong({}, req);
  });
  pipe_->Send(notification("fails"));
  pipe_->Send(notification("returns"));
  pipe_->Send(notification("unknown"));
  pipe_->Send(call(9, "marker"));
  ASSERT_TRUE(pipe_->WaitWritten(1));
  EXPECT_EQ(pipe_->Written(), std::vector<std::string>{result(9, R"("pong")")});
  auto reps = reports();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0],
            R"(jsonrpc2::HandlerFunc returned a non-nil result for a "returns" Request without an ID)");
}

TEST_F(ConnTest, MethodNotFoundRewrite) {
  struct Row {
    const char* name;
    base::Error err;
    bool passthrough;  // the compatibility value "1"
    std::string want;
  } rows[] = {
      {"not handled", ErrNotHandled, false, error(1, -32601, R"(method not found: \"m/x\")")},
      {"wrapped not handled", base::Errorf("%w: %q unsupported", ErrNotHandled, "m/x"), false,
       error(1, -32601, R"(method not found: \"m/x\")")},
      {"any -32601 error", NewWireError(-32601, "gone", json::RawMessage("1")), false,
       error(1, -32601, R"(method not found: \"m/x\")")},
      {"passthrough keeps the text", base::Errorf("%w: %q unsupported", ErrNotHandled, "m/x"), true,
       error(1, 0, R"(JSON RPC not handled: \"m/x\" unsupported)")},
      {"passthrough keeps -32601 errors", NewWireError(-32601, "gone"), true,
       error(1, -32601, "gone")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetNoMethodNotFoundCodeInErrorForTesting(row.passthrough);
    pipe_ = std::make_shared<Pipe>();
    base::Error err = row.err;
    Start([err](const base::Context&, const Request&) { return Outcome(err); });
    pipe_->Send(call(1, "m/x"));
    ASSERT_TRUE(pipe_->WaitWritten(1));
    EXPECT_EQ(pipe_->Written()[0], row.want);
    TearDown();
    SetNoMethodNotFoundCodeInErrorForTesting(false);
  }
}

TEST_F(ConnTest, NoHandlerBoundAnswersMethodNotFound) {
  ConnectionConfig cfg;
  cfg.Reader = pipe_;
  cfg.Writer = pipe_;
  conn_ = NewConnection(base::Context::Background(), std::move(cfg));
  pipe_->Send(call(3, "x"));
  ASSERT_TRUE(pipe_->WaitWritten(1));
  EXPECT_EQ(pipe_->Written()[0], error(3, -32601, R"(method not found: \"x\")"));
}

TEST_F(ConnTest, DuplicateIdInFlightGetsNoResponse) {
  Gate gate;
  std::atomic<int> runs{0};
  Start([&](const base::Context& ctx, const Request& req) -> Outcome {
    ++runs;
    Async(ctx);
    if (req.Method == "slow") gate.Pass();
    return Payload::Raw('"' + req.Method + '"');
  });
  pipe_->Send(call(1, "slow"));
  pipe_->Send(call(1, "again"));
  pipe_->Send(call(2, "marker"));
  ASSERT_TRUE(pipe_->WaitWritten(1));
  gate.Open();
  ASSERT_TRUE(pipe_->WaitWritten(2));
  EXPECT_EQ(pipe_->Written(), (std::vector<std::string>{result(2, R"("marker")"), result(1, R"("slow")")}));
  EXPECT_EQ(runs.load(), 2);  // the duplicate never reached the handler
  // The id is free again once answered.
  pipe_->Send(call(1, "reused"));
  ASSERT_TRUE(pipe_->WaitWritten(3));
  EXPECT_EQ(pipe_->Written()[2], result(1, R"("reused")"));
}

TEST_F(ConnTest, RequestsStartInOrderAndAsyncReleasesTheQueue) {
  Gate slow_gate, note_gate;
  base::Event note_started;
  std::mutex mu;
  std::vector<std::string> started;
  Start([&](const base::Context& ctx, const Request& req) -> Outcome {
    {
      std::lock_guard lock(mu);
      started.push_back(req.Method);
    }
    if (req.Method == "slow") {
      Async(ctx);  // like every call but initialize
      slow_gate.Pass();
    } else if (req.Method == "note") {
      note_started.Raise();
      note_gate.Pass();  // a notification holds up everything behind it
      return {};
    } else {
      Async(ctx);
    }
    return Payload::Raw('"' + req.Method + '"');
  });
  pipe_->Send(call(1, "slow"));
  pipe_->Send(call(2, "ping"));
  ASSERT_TRUE(pipe_->WaitWritten(1));
  EXPECT_EQ(pipe_->Written()[0], result(2, R"("ping")"));  // not held up by the slow call

  pipe_->Send(notification("note"));
  pipe_->Send(call(3, "after"));
  note_started.Wait();
  ASSERT_TRUE(pipe_->WaitReads(5));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(started, (std::vector<std::string>{"slow", "ping", "note"}));
  }
  note_gate.Open();
  ASSERT_TRUE(pipe_->WaitWritten(2));
  EXPECT_EQ(pipe_->Written()[1], result(3, R"("after")"));
  slow_gate.Open();
  ASSERT_TRUE(pipe_->WaitWritten(3));
  EXPECT_EQ(pipe_->Written()[2], result(1, R"("slow")"));
  std::lock_guard lock(mu);
  EXPECT_EQ(started, (std::vector<std::string>{"slow", "ping", "note", "after"}));
}

TEST_F(ConnTest, ManyConcurrentCalls) {
  constexpr int kCalls = 300;
  Start([](const base::Context& ctx, const Request& req) -> Outcome {
    Async(ctx);
    std::this_thread::yield();
    return Payload::Raw(req.Params.data);
  });
  for (int i = 1; i <= kCalls; ++i) pipe_->Send(call(i, "echo", std::to_string(i * 10)));
  ASSERT_TRUE(pipe_->WaitWritten(kCalls));
  std::set<std::string> got;
  for (const auto& line : pipe_->Written()) got.insert(line);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCalls));
  for (int i = 1; i <= kCalls; ++i) {
    EXPECT_EQ(got.count(result(i, std::to_string(i * 10))), 1u) << i;
  }
}

Outcome waitForCancel(const base::Context& ctx, const Request&) {
  Async(ctx);
  base::Sleep(ctx, std::chrono::hours(1));
  return ctx.Err();
}

TEST_F(ConnTest, CancelReachesARunningHandler) {
  base::Event started;
  Start([&](const base::Context& ctx, const Request& req) {
    started.Raise();
    return waitForCancel(ctx, req);
  });
  pipe_->Send(call(1, "wait"));
  started.Wait();
  conn_->Cancel(ID::String("1"));  // a different id
  conn_->Cancel(ID::Int64(2));     // not in flight
  conn_->Cancel(ID::Int64(1));
  ASSERT_TRUE(pipe_->WaitWritten(1));
  // The cancelled call is still answered.
  EXPECT_EQ(pipe_->Written()[0], error(1, 0, "context canceled"));
  conn_->Cancel(ID::Int64(1));  // after the answer: nothing happens
  pipe_->Send(call(1, "wait"));  // the id is free again
  ASSERT_TRUE(pipe_->WaitReads(3));
  conn_->Cancel(ID::Int64(1));  // may come before or after the handler starts
  ASSERT_TRUE(pipe_->WaitWritten(2));
  EXPECT_EQ(pipe_->Written()[1], error(1, 0, "context canceled"));
}

TEST_F(ConnTest, CallCancelledWhileQueuedIsAnsweredWithoutItsHandler) {
  Gate gate;
  std::atomic<int> pings{0};
  Start([&](const base::Context&, const Request& req) -> Outcome {
    if (req.Method == "block") {
      gate.Pass();
      return {};
    }
    ++pings;
    return pong({}, req);
  });
  pipe_->Send(notification("block"));
  pipe_->Send(call(2, "ping"));
  ASSERT_TRUE(pipe_->WaitReads(3));  // both taken in; ping waits behind block
  conn_->Cancel(ID::Int64(2));
  gate.Open();
  ASSERT_TRUE(pipe_->WaitWritten(1));
  EXPECT_EQ(pipe_->Written()[0], error(2, 0, "context canceled"));
  EXPECT_EQ(pings.load(), 0);
}

// canceller cancels the call a "notifications/cancelled" names, on the
// reader task, and passes every request on.
class canceller final : public Preempter {
 public:
  Connection* conn = nullptr;
  Outcome Preempt(const base::Context&, const Request& req) override {
    if (req.Method != "notifications/cancelled") return ErrNotHandled;
    auto v = json::Parse(req.Params.data);
    if (!v || !v->is_object()) return base::New("bad params");
    auto id = MakeID(v->as_object()["requestId"]);
    if (!id) return id.error();
    conn->Cancel(*id);
    return ErrNotHandled;
  }
};

TEST_F(ConnTest, PreempterCancelsWhileHandlersRun) {
  auto pre = std::make_shared<canceller>();
  base::Event started;
  std::atomic<int> notes{0};
  Start(
      [&](const base::Context& ctx, const Request& req) -> Outcome {
        if (!req.IsCall()) {
          ++notes;
          return {};
        }
        started.Raise();
        return waitForCancel(ctx, req);
      },
      pre);
  pre->conn = bound_;
  pipe_->Send(call(2, "wait"));
  started.Wait();
  pipe_->Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"2"}})");
  pipe_->Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":7})");  // no output
  pipe_->Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2.0}})");
  ASSERT_TRUE(pipe_->WaitWritten(1));
  EXPECT_EQ(pipe_->Written(), std::vector<std::string>{error(2, 0, "context canceled")});
  pipe_->EndInput();
  EXPECT_FALSE(conn_->Wait());
  EXPECT_EQ(notes.load(), 2);  // the notices that decoded went on to the handler
  EXPECT_EQ(pipe_->Written().size(), 1u);
}

TEST_F(ConnTest, CancellationRaces) {
  // Cancel before, during or after each handler: every call is answered
  // exactly once, with its result or the cancellation.
  constexpr int kCalls = 200;
  Start([](const base::Context& ctx, const Request& req) -> Outcome {
    if (req.Params.data == "0") return waitForCancel(ctx, req);
    Async(ctx);
    if (ctx.Done()) return ctx.Err();
    return Payload::Raw("true");
  });
  std::thread canceller_thread([&] {
    for (int i = 1; i <= kCalls; ++i) {
      pipe_->WaitReads(i);
      conn_->Cancel(ID::Int64(i));
    }
  });
  for (int i = 1; i <= kCalls; ++i) pipe_->Send(call(i, "work", std::to_string(i % 3)));
  canceller_thread.join();
  ASSERT_TRUE(pipe_->WaitReads(kCalls + 1));
  for (int i = 1; i <= kCalls; ++i) conn_->Cancel(ID::Int64(i));  // the waiting ones end now
  ASSERT_TRUE(pipe_->WaitWritten(kCalls));
  std::set<int64_t> ids;
  for (const auto& line : pipe_->Written()) {
    auto msg = DecodeMessage(line);
    ASSERT_TRUE(msg);
    const auto& resp = std::get<Response>(*msg);
    EXPECT_TRUE(ids.insert(resp.ID.AsInt()).second) << line;
    if (resp.Error) {
      EXPECT_EQ(resp.Error.Text(), "context canceled");
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCalls));
}

TEST_F(ConnTest, EndOfInputWhenIdleEndsCleanly) {
  Start(pong);
  pipe_->Send(call(1, "ping"));
  ASSERT_TRUE(pipe_->WaitWritten(1));
  pipe_->EndInput();
  EXPECT_FALSE(conn_->Wait());
  EXPECT_EQ(pipe_->Written(), std::vector<std::string>{result(1, R"("pong")")});
  EXPECT_EQ(pipe_->closes(), 1);
  EXPECT_EQ(on_done_.load(), 1);
  EXPECT_FALSE(conn_->Close());  // already done: the close result again
  EXPECT_EQ(pipe_->closes(), 1);
  EXPECT_EQ(on_done_.load(), 1);
}

TEST_F(ConnTest, EndOfInputWithACallInFlight) {
  base::Event started;
  base::Error seen;
  Start([&](const base::Context& ctx, const Request& req) {
    started.Raise();
    Outcome out = waitForCancel(ctx, req);
    seen = out.error;
    return out;
  });
  pipe_->Send(call(1, "wait"));
  started.Wait();
  pipe_->EndInput();
  base::Error err = conn_->Wait();
  EXPECT_EQ(err.Text(), "server is closing: EOF");
  EXPECT_TRUE(base::Is(err, ErrServerClosing));
  EXPECT_EQ(seen, base::ErrCanceled);  // its context was cancelled
  EXPECT_TRUE(pipe_->Written().empty());  // and its response refused
  EXPECT_EQ(pipe_->closes(), 1);
  EXPECT_EQ(on_done_.load(), 1);
}

// Set to finish its calls, a connection whose input ends cleanly runs the
// call in progress and the one queued behind it to their end and answers
// both; only this side's own calls fail, since no reply can come any more.
TEST_F(ConnTest, FinishingCallsAtEndOfInput) {
  finish_calls_ = true;
  Gate gate;
  base::Event started;
  std::atomic<bool> cancelled{false};
  base::Error outgoing;
  Start([&](const base::Context& ctx, const Request& req) -> Outcome {
    if (req.Method != "hold") return pong(ctx, req);
    // Not released: the next call stays queued behind this one.
    started.Raise();
    gate.Pass();
    cancelled = ctx.Done();
    outgoing = bound_->Call(ctx, "outgoing", Payload())->Await(ctx);
    return Payload::Raw(R"("held")");
  });
  pipe_->Send(call(1, "hold"));
  pipe_->Send(call(2, "ping"));
  started.Wait();
  ASSERT_TRUE(pipe_->WaitReads(3));
  pipe_->EndInput();
  base::Event input_ended;
  std::stop_callback on_end(conn_->InputEnded(), [&] { input_ended.Raise(); });
  input_ended.Wait();
  gate.Open();
  EXPECT_FALSE(conn_->Wait());
  EXPECT_EQ(pipe_->Written(), (std::vector<std::string>{result(1, R"("held")"), result(2, R"("pong")")}));
  EXPECT_FALSE(cancelled.load());
  EXPECT_EQ(outgoing.Text(), "client is closing: EOF");
  EXPECT_EQ(pipe_->closes(), 1);
  EXPECT_EQ(on_done_.load(), 1);
}

// Only a clean end of input lets calls finish: after a read failure they
// are cancelled and the failure is the result, as without the setting.
TEST_F(ConnTest, FinishingCallsStopsAtAReadFailure) {
  finish_calls_ = true;
  base::Event started;
  base::Error seen;
  Start([&](const base::Context& ctx, const Request& req) {
    started.Raise();
    Outcome out = waitForCancel(ctx, req);
    seen = out.error;
    return out;
  });
  pipe_->Send(call(1, "wait"));
  started.Wait();
  pipe_->EndInput(base::New("unexpected EOF"));
  EXPECT_EQ(conn_->Wait().Text(), "unexpected EOF");
  EXPECT_EQ(seen, base::ErrCanceled);
  EXPECT_TRUE(pipe_->Written().empty());
}

TEST_F(ConnTest, RequestsArrivingDuringShutdownAreNotAnswered) {
  Gate gate;
  std::atomic<int> runs{0};
  std::atomic<bool> cancelled{false};
  Start([&](const base::Context& ctx, const Request& req) -> Outcome {
    ++runs;
    Async(ctx);
    if (req.Method == "hold") {
      gate.Pass();
      cancelled = ctx.Done();
    }
    return pong(ctx, req);
  });
  pipe_->Send(call(1, "hold"));
  ASSERT_TRUE(pipe_->WaitReads(2));
  std::thread closer([&] { conn_->Close(); });
  // Close waits for the held call. Once it has begun, new calls of this
  // side fail at once (a probe before that is retired again).
  base::Context bg;
  for (;;) {
    auto probe = conn_->Call(bg, "probe", Payload());
    if (probe->IsReady() && base::Is(probe->Await(bg), ErrClientClosing)) break;
    conn_->Retire(probe, base::New("probe"));
    std::this_thread::yield();
  }
  pipe_->Send(call(2, "ping"));
  ASSERT_TRUE(pipe_->WaitReads(3));
  gate.Open();
  closer.join();
  for (const auto& line : pipe_->Written()) {
    EXPECT_NE(line.find("\"probe\""), std::string::npos) << line;  // no response at all
  }
  // The held call ran to its end, whether it was still queued or already
  // running when the refused call came in: nothing cancelled it.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(cancelled.load());
}

TEST_F(ConnTest, ReadFailureIsTheResult) {
  Start(pong);
  auto pending = conn_->Call(base::Context::Background(), "outgoing", Payload());
  pipe_->EndInput(base::New("boom"));
  EXPECT_EQ(conn_->Wait().Text(), "boom");
  // The outstanding call was answered with the read error.
  EXPECT_EQ(pending->Await(base::Context::Background()).Text(), "boom");
}

TEST_F(ConnTest, BrokenWriteCancelsIncomingCallsAndEndsTheConnection) {
  base::Event started;
  base::Error seen;
  Start([&](const base::Context& ctx, const Request& req) -> Outcome {
    if (req.Method == "wait") {
      started.Raise();
      Outcome out = waitForCancel(ctx, req);
      seen = out.error;
      return out;
    }
    Async(ctx);
    return pong(ctx, req);
  });
  pipe_->Send(call(1, "wait"));
  started.Wait();
  pipe_->FailWrites(base::New("broken pipe"));
  pipe_->Send(call(2, "ping"));
  base::Error err = conn_->Wait();  // no end of input needed: the closer ends reading
  EXPECT_EQ(err.Text(), "broken pipe");
  EXPECT_EQ(seen, base::ErrCanceled);
  EXPECT_EQ(pipe_->closes(), 1);
  // Later sends are refused with the closing reason.
  auto c = conn_->Call(base::Context::Background(), "late", Payload());
  // The end of input (from closing) is named first.
  EXPECT_EQ(c->Await(base::Context::Background()).Text(), "client is closing: EOF");
}

class RejectingWriter final : public Writer {
 public:
  explicit RejectingWriter(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  base::Error Write(const base::Context& ctx, const Message& msg) override {
    const auto* resp = std::get_if<Response>(&msg);
    if (resp && resp->ID == ID::Int64(1)) return base::Errorf("%w: too big", ErrRejected);
    return pipe_->Write(ctx, msg);
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

TEST_F(ConnTest, RejectedMessageDoesNotEndTheConnection) {
  ConnectionConfig cfg;
  cfg.Reader = pipe_;
  cfg.Writer = std::make_shared<RejectingWriter>(pipe_);
  cfg.Closer = pipe_;
  cfg.Bind = [](const std::shared_ptr<Connection>&) { return std::make_shared<HandlerFunc>(pong); };
  conn_ = NewConnection(base::Context::Background(), std::move(cfg));
  pipe_->Send(call(1, "ping"));
  pipe_->Send(call(2, "ping"));
  ASSERT_TRUE(pipe_->WaitWritten(1));
  EXPECT_EQ(pipe_->Written(), std::vector<std::string>{result(2, R"("pong")")});
  pipe_->EndInput();
  EXPECT_FALSE(conn_->Wait());
}

TEST_F(ConnTest, PeerThatStopsReadingHoldsUpNothingElse) {
  base::Event started;
  Start([&](const base::Context& ctx, const Request& req) -> Outcome {
    if (req.Method == "wait") {
      started.Raise();
      return waitForCancel(ctx, req);
    }
    Async(ctx);
    return pong(ctx, req);
  });
  pipe_->BlockWrites(true);
  pipe_->Send(call(1, "ping"));
  pipe_->Send(call(2, "ping"));
  ASSERT_TRUE(pipe_->WaitBlockedWriters(2));
  // Reading, accepting, handling and cancelling go on while writes hang.
  pipe_->Send(call(3, "wait"));
  started.Wait();
  conn_->Cancel(ID::Int64(3));
  ASSERT_TRUE(pipe_->WaitBlockedWriters(3));
  auto note = std::async(std::launch::async, [&] {
    return conn_->Notify(base::Context::Background(), "note", Payload());
  });
  ASSERT_TRUE(pipe_->WaitBlockedWriters(4));
  pipe_->BlockWrites(false);
  EXPECT_FALSE(note.get());
  ASSERT_TRUE(pipe_->WaitWritten(4));
  std::set<std::string> got;
  for (const auto& line : pipe_->Written()) got.insert(line);
  EXPECT_EQ(got, (std::set<std::string>{result(1, R"("pong")"), result(2, R"("pong")"),
                                        error(3, 0, "context canceled"), notification("note")}));
}

TEST_F(ConnTest, NotifyDuringShutdown) {
  Gate gate;
  base::Event started, cancelled;
  Start([&](const base::Context& ctx, const Request&) -> Outcome {
    Async(ctx);
    started.Raise();
    base::Sleep(ctx, std::chrono::hours(1));
    cancelled.Raise();  // by the end of input
    gate.Pass();
    return Payload::Raw("1");
  });
  pipe_->Send(call(1, "hold"));
  started.Wait();
  pipe_->EndInput();
  cancelled.Wait();
  // Shutting down with a call in flight: notifications still go out.
  EXPECT_FALSE(conn_->Notify(base::Context::Background(), "progress", Payload::Raw(R"({"p":1})")));
  // New calls do not.
  auto c = conn_->Call(base::Context::Background(), "ping", Payload());
  EXPECT_TRUE(c->IsReady());
  EXPECT_EQ(c->Await(base::Context::Background()).Text(), "client is closing: EOF");
  EXPECT_TRUE(base::Is(c->Await(base::Context::Background()), ErrClientClosing));
  gate.Open();
  EXPECT_EQ(conn_->Wait().Text(), "server is closing: EOF");
  EXPECT_EQ(pipe_->Written(),
            std::vector<std::string>{R"({"jsonrpc":"2.0","method":"progress","params":{"p":1}})"});
  // Nothing in flight any more: refused.
  base::Error err = conn_->Notify(base::Context::Background(), "late", Payload());
  EXPECT_EQ(err.Text(), "client is closing: EOF");
}

TEST_F(ConnTest, CloseOnAnIdleConnection) {
  Start(pong);
  pipe_->SetCloseError(base::New("close failed"));
  EXPECT_EQ(conn_->Close().Text(), "close failed");
  EXPECT_EQ(pipe_->closes(), 1);
  EXPECT_EQ(on_done_.load(), 1);
  EXPECT_EQ(conn_->Close().Text(), "close failed");
  EXPECT_EQ(conn_->Wait().Text(), "close failed");  // reading ended with EOF, which does not count
  EXPECT_EQ(pipe_->closes(), 1);
  EXPECT_EQ(on_done_.load(), 1);
  base::Error err = conn_->Notify(base::Context::Background(), "n", Payload());
  EXPECT_EQ(err, ErrClientClosing);
}

TEST_F(ConnTest, DestroyingALiveConnectionClosesIt) {
  Start(pong);
  pipe_->Send(call(1, "ping"));
  ASSERT_TRUE(pipe_->WaitWritten(1));
  conn_.reset();
  EXPECT_EQ(pipe_->closes(), 1);
  EXPECT_EQ(on_done_.load(), 1);
}

struct Sum {
  int64_t a = 0;
  int64_t b = 0;
};
constexpr auto JSONFields(json::Tag<Sum>) {
  return json::Fields(json::Field("a", &Sum::a), json::Field("b", &Sum::b));
}

TEST_F(ConnTest, OutgoingCalls) {
  Start(pong);
  base::Context bg;
  auto first = conn_->Call(bg, "sum", Payload::Of(Sum{1, 2}));
  auto second = conn_->Call(bg, "ping", Payload());
  EXPECT_EQ(first->id(), ID::Int64(1));
  EXPECT_EQ(second->id(), ID::Int64(2));
  ASSERT_TRUE(pipe_->WaitWritten(2));
  EXPECT_EQ(pipe_->Written(),
            (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"method":"sum","params":{"a":1,"b":2}})",
                                      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"}));

  pipe_->Send(R"({"jsonrpc":"2.0","id":"1","result":{"a":9,"b":9}})");  // a string id: not ours
  pipe_->Send(R"({"jsonrpc":"2.0","id":99,"result":{}})");              // nobody waits
  pipe_->Send(error(2, -32601, "no ping here"));
  ASSERT_TRUE(pipe_->WaitReads(4));
  EXPECT_FALSE(first->IsReady());
  base::Error err = second->Await(bg);
  EXPECT_EQ(err.Text(), "no ping here");
  EXPECT_TRUE(base::Is(err, ErrMethodNotFound));

  pipe_->Send(result(1, R"({"a":3,"b":4})"));
  Sum got;
  EXPECT_FALSE(first->Await(bg, &got));
  EXPECT_EQ(got.a, 3);
  EXPECT_EQ(got.b, 4);
  EXPECT_FALSE(first->Await(bg));  // again: same answer

  // A result that does not decode into the target.
  auto third = conn_->Call(bg, "sum", Payload());
  pipe_->Send(result(3, R"("text")"));
  EXPECT_TRUE(third->Await(bg, &got));
}

TEST_F(ConnTest, AwaitGivesUpWithItsContextAndRetireAnswersLocally) {
  Start(pong);
  auto call = conn_->Call(base::Context::Background(), "slow", Payload());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(call->Await(ctx), base::ErrCanceled);
  EXPECT_FALSE(call->IsReady());  // still outstanding

  base::Error gone = base::New("given up");
  conn_->Retire(call, gone);
  EXPECT_EQ(call->Await(base::Context::Background()), gone);
  conn_->Retire(call, base::New("again"));  // already answered: nothing
  EXPECT_EQ(call->Await(base::Context::Background()), gone);
  // The late answer is dropped.
  pipe_->Send(result(1, "1"));
  ASSERT_TRUE(pipe_->WaitReads(2));
  EXPECT_EQ(call->Await(base::Context::Background()), gone);
}

TEST_F(ConnTest, OnCompleteRunsOnceWhenTheCallIsAnswered) {
  Start(pong);
  base::Context bg;
  // Registered before the answer: runs when it arrives, with the response set.
  auto call = conn_->Call(bg, "sum", Payload());
  std::atomic<int> runs{0};
  base::Event ran;
  std::string seen;
  call->OnComplete([&] {
    seen = std::string(call->response().Result.view());
    ++runs;
    ran.Raise();
  });
  EXPECT_EQ(runs.load(), 0);
  pipe_->Send(result(1, R"({"a":1,"b":2})"));
  ran.Wait();
  EXPECT_EQ(seen, R"({"a":1,"b":2})");

  // Registered after the answer, or after a local answer: runs at once.
  int late = 0;
  call->OnComplete([&] { ++late; });
  EXPECT_EQ(late, 1);
  auto retired = conn_->Call(bg, "slow", Payload());
  conn_->Retire(retired, base::New("given up"));
  int local = 0;
  retired->OnComplete([&] { ++local; });
  EXPECT_EQ(local, 1);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(ConnTest, CallWhoseParamsDoNotEncode) {
  Start(pong);
  auto call = conn_->Call(base::Context::Background(), "x", Payload::Raw("{"));
  ASSERT_TRUE(call->IsReady());
  EXPECT_TRUE(call->Await(base::Context::Background())
                  .Text()
                  .starts_with("marshaling call parameters: invalid raw JSON"))
      << call->Await(base::Context::Background()).Text();
  base::Error err = conn_->Notify(base::Context::Background(), "n", Payload::Raw("{"));
  EXPECT_TRUE(err.Text().starts_with("marshaling notify parameters: invalid raw JSON")) << err.Text();
  EXPECT_TRUE(pipe_->Written().empty());
  // The failed encodings used id 1; the next call has id 2.
  EXPECT_EQ(conn_->Call(base::Context::Background(), "y", Payload())->id(), ID::Int64(2));
}

TEST_F(ConnTest, ConcurrentCallsBothWays) {
  pipe_->AnswerCalls();
  Start([](const base::Context& ctx, const Request& req) -> Outcome {
    Async(ctx);
    return Payload::Raw(req.Params.data);
  });
  constexpr int kThreads = 6, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int64_t v = t * 1000 + i;
        auto c = conn_->Call(base::Context::Background(), "echo", Payload::Of(Sum{v, -v}));
        Sum got;
        if (!c->Await(base::Context::Background(), &got) && got.a == v && got.b == -v) ++ok;
        if (i % 10 == 0) conn_->Notify(base::Context::Background(), "tick", Payload());
      }
    });
  }
  for (int i = 1; i <= 100; ++i) pipe_->Send(call(100000 + i, "in", std::to_string(i)));
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
}

TEST_F(ConnTest, PropagatedCancellationReachesRequests) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Event started;
  Start(
      [&](const base::Context& c, const Request& req) {
        started.Raise();
        return waitForCancel(c, req);
      },
      nullptr, ctx, /*propagate=*/true);
  pipe_->Send(call(1, "wait"));
  started.Wait();
  cancel();
  // Reading stops with the context's error as well.
  EXPECT_EQ(conn_->Wait(), base::ErrCanceled);
}

TEST_F(ConnTest, UnpropagatedCancellationKeepsRequestsRunning) {
  static const base::ContextKey<std::string> kKey;
  auto [ctx, cancel] = base::WithCancel(base::WithValue(base::Context::Background(), kKey, std::string("v")));
  cancel();
  Start([](const base::Context& c, const Request&) -> Outcome {
    if (c.Done()) return base::New("cancelled");
    const std::string* v = c.Value(kKey);
    return Payload::Raw(v ? '"' + *v + '"' : "null");
  }, nullptr, ctx);
  pipe_->Send(call(1, "m"));
  ASSERT_TRUE(pipe_->WaitWritten(1));
  EXPECT_EQ(pipe_->Written()[0], result(1, R"("v")"));
}


// ---- asynchronous handlers ----

// parkingHandler answers asynchronously: "hold" (a notification) waits
// without releasing the queue, "wait" (a call) releases it and waits; both
// hold no thread until the test completes them, in the order it picks.
class parkingHandler final : public Handler {
 public:
  Outcome Handle(const base::Context&, const Request&) override { return ErrNotHandled; }
  base::Task<Outcome> HandleAsync(const base::Context&, const Request& req, Releaser release) override {
    note(req.Method + " started");
    if (req.IsCall()) co_await release.Detach();
    std::string text = co_await base::Suspend<std::string>([&](base::Completion<std::string> done) {
      std::lock_guard lock(mu_);
      parked_.push_back(std::move(done));
      cv_.notify_all();
    });
    note(req.Method + " ended");
    if (!req.IsCall()) co_return Outcome();
    co_return Payload::Raw('"' + text + '"');
  }
  bool WaitParked(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return parked_.size() >= n; });
  }
  // Complete completes the i-th parked request (in parking order).
  void Complete(size_t i, std::string text) {
    base::Completion<std::string> done = [&] {
      std::lock_guard lock(mu_);
      return parked_.at(i);
    }();
    done(std::move(text));
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mu_);
    order_.push_back(std::move(what));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Completion<std::string>> parked_;
  std::vector<std::string> order_;
};

TEST_F(ConnTest, AsyncRequestsKeepTheStartOrderAndAnswerInCompletionOrder) {
  auto handler = std::make_shared<parkingHandler>();
  Start(handler);
  pipe_->Send(notification("hold"));
  pipe_->Send(call(1, "wait"));
  ASSERT_TRUE(handler->WaitParked(1));
  ASSERT_TRUE(pipe_->WaitReads(3));
  // The notification holds the queue though it holds no thread.
  EXPECT_EQ(handler->Order(), (std::vector<std::string>{"hold started"}));
  handler->Complete(0, "");
  ASSERT_TRUE(handler->WaitParked(2));
  pipe_->Send(call(2, "wait"));
  ASSERT_TRUE(handler->WaitParked(3));
  // Released calls run side by side; each answer goes out as it is done,
  // written on whichever thread completed it.
  std::thread([&] { handler->Complete(2, "second"); }).join();
  ASSERT_TRUE(pipe_->WaitWritten(1));
  handler->Complete(1, "first");
  ASSERT_TRUE(pipe_->WaitWritten(2));
  EXPECT_EQ(pipe_->Written(), (std::vector<std::string>{result(2, R"("second")"), result(1, R"("first")")}));
  EXPECT_EQ(handler->Order(), (std::vector<std::string>{"hold started", "hold ended", "wait started", "wait started",
                                                        "wait ended", "wait ended"}));
}

TEST_F(ConnTest, OnCompleteRunsOnceWhereverTheCallIsAnswered) {
  pipe_->AnswerCalls();
  Start(pong);
  std::atomic<int> answered{0}, retired{0}, late{0};
  auto c = conn_->Call(base::Context::Background(), "echo", Payload::Raw("5"));
  c->OnComplete([&] { answered.fetch_add(1); });
  auto held = std::make_shared<AsyncCall>(ID::Int64(99));  // never sent: Retire leaves it alone
  auto r = conn_->Call(base::Context::Background(), "echo", Payload::Raw("6"));
  ASSERT_FALSE(c->Await(base::Context::Background()));
  ASSERT_FALSE(r->Await(base::Context::Background()));
  // After the answer: at once, on this thread.
  r->OnComplete([&] { late.fetch_add(1); });
  EXPECT_EQ(late.load(), 1);
  conn_->Retire(c, base::New("too late"));  // answered already: nothing
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(c->response().Result.data, "5");
  held->OnComplete([&] { retired.fetch_add(1); });
  conn_->Retire(held, base::New("not ours"));
  EXPECT_EQ(retired.load(), 0);
}

// ---- a connection made on a handler's context ----

// pingHandler answers "ping" inline and, as a session's gate does for
// every call past its checks, calls Async with the context it was given.
class pingHandler final : public Handler {
 public:
  unsigned Inline(const Request& req) const override { return req.Method == "ping" ? 1 : 0; }
  Outcome Handle(const base::Context& ctx, const Request&) override {
    Async(ctx);
    return Payload::Raw("{}");
  }
};

// innerPing serves a connection of its own on ctx and sends it a ping.
std::string innerPing(const base::Context& ctx) {
  auto inner = std::make_shared<Pipe>();
  ConnectionConfig cfg;
  cfg.Reader = inner;
  cfg.Writer = inner;
  cfg.Closer = inner;
  cfg.Bind = [](const std::shared_ptr<Connection>&) { return std::make_shared<pingHandler>(); };
  std::shared_ptr<Connection> conn = NewConnection(ctx, std::move(cfg));
  inner->Send(call(1, "ping"));
  std::string answer = inner->WaitWritten(1) ? inner->Written()[0] : "";
  inner->EndInput();
  (void)conn->Wait();
  return answer;
}

TEST_F(ConnTest, AConnectionOnAHandlersContextCannotReleaseItsRequest) {
  // Released first: a second release of the outer request would abort.
  // Not released (a notification): the request behind it must not start
  // before it ends.
  Gate note_gate;
  base::Event inner_done;
  std::mutex mu;
  std::vector<std::string> order;
  auto log = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  Start([&](const base::Context& ctx, const Request& req) -> Outcome {
    if (req.Method == "released") {
      Async(ctx);
      return Payload::Raw(innerPing(ctx));  // the inner answer, a JSON object
    }
    if (req.Method == "note") {
      log("inner " + innerPing(ctx));
      inner_done.Raise();
      note_gate.Pass();
      log("note ended");
      return {};
    }
    log(req.Method);
    return Payload::Raw(R"("after")");
  });
  pipe_->Send(call(1, "released"));
  ASSERT_TRUE(pipe_->WaitWritten(1));
  EXPECT_EQ(pipe_->Written()[0], result(1, R"({"jsonrpc":"2.0","id":1,"result":{}})"));

  pipe_->Send(notification("note"));
  pipe_->Send(call(2, "after"));
  inner_done.Wait();
  ASSERT_TRUE(pipe_->WaitReads(4));
  note_gate.Open();
  ASSERT_TRUE(pipe_->WaitWritten(2));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{R"(inner {"jsonrpc":"2.0","id":1,"result":{}})", "note ended", "after"}));
}

}  // namespace
}  // namespace tavrin::jsonrpc2
