// Asynchronous handlers on a running server: tools (raw and typed) that
// return a task and answer later from another thread, holding no thread
// while they wait; what they share with synchronous ones (ordering,
// cancellation, the end of input); and connections made inside a handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tavrin/base/coro.h>
#include <tavrin/base/task.h>
#include <tavrin/json/json.h>
#include <tavrin/server.h>
#include <tavrin/typed_tool.h>
#include "memtransport.h"

namespace tavrin {
namespace {

using testing::kPatience;
using testing::runningServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

using CallResult = base::Result<std::shared_ptr<CallToolResult>>;

// threadCount is the number of threads the process has now.
int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// parked holds the completions of waiting handlers, so that the test
// completes them, from its own thread, when it chooses. A handler whose
// context ends first goes on with "" and leaves its completion behind.
class parked {
 public:
  base::Task<std::string> Wait(const base::Context& ctx) {
    return base::SuspendCancellable<std::string>(
        ctx,
        [this](auto done) {
          std::lock_guard lock(mu_);
          waiting_.push_back(std::move(done));
          cv_.notify_all();
        },
        [] { return std::string(); });
  }
  // WaitFor waits until n handlers wait; false when they do not in time.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return waiting_.size() >= n; });
  }
  // Complete gives each waiting handler its own text (text + its place).
  void Complete(const std::string& text) {
    std::vector<std::function<void(std::string)>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(waiting_);
    }
    for (size_t i = 0; i < all.size(); ++i) all[i](text + std::to_string(i));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void(std::string)>> waiting_;
};

std::shared_ptr<Tool> rawTool(std::string name) {
  auto t = std::make_shared<Tool>();
  t->Name = std::move(name);
  t->InputSchema = AnyValue::Raw(R"({"type":"object"})");
  return t;
}

std::shared_ptr<CallToolResult> textResult(std::string text) {
  auto r = std::make_shared<CallToolResult>();
  r->Content = ContentList{std::make_shared<Content>(TextContent(std::move(text)))};
  return r;
}

// addLater registers "later", a raw asynchronous tool that answers with
// the text park gives it, or with its context's error.
void addLater(Server& s, parked& park) {
  s.AddTool(rawTool("later"), [&park](const base::Context& ctx,
                                      const ServerRequest<CallToolParamsRaw>&) -> base::Task<CallResult> {
    std::string text = co_await park.Wait(ctx);
    if (ctx.Done()) co_return base::Unexpected(ctx.Err());
    co_return textResult(std::move(text));
  });
}

std::string callLine(int id, const std::string& tool, const std::string& args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}
std::string textAnswer(int id, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"type":"text","text":")" +
         text + R"("}]}})";
}
const std::string kPing = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
const std::string kPong = R"({"jsonrpc":"2.0","id":"p","result":{}})";

struct Place {
  double Latitude = 0;
};
constexpr auto JSONFields(json::Tag<Place>) { return json::Fields(json::Field("latitude", &Place::Latitude)); }
struct Weather {
  std::string Sky;
};
constexpr auto JSONFields(json::Tag<Weather>) { return json::Fields(json::Field("sky", &Weather::Sky)); }

TEST(AsyncTools, RawAndTypedAnswerLaterFromAnotherThread) {
  parked park;
  runningServer s;
  addLater(s.server(), park);
  Tool typed;
  typed.Name = "sky";
  AddTool<Place, Weather>(s.server(), typed,
                          [&park](const base::Context& ctx, const ServerRequest<CallToolParamsRaw>&,
                                  Place in) -> base::Task<ToolResultFor<Weather>> {
                            std::string text = co_await park.Wait(ctx);
                            if (in.Latitude < 0) co_return base::New("south of the equator");
                            co_return ToolResultFor<Weather>(nullptr, Weather{text});
                          });
  s.Start();
  s.Handshake();
  s.client().Send(callLine(1, "later"));
  s.client().Send(callLine(2, "sky", R"({"latitude":1})"));
  s.client().Send(callLine(3, "sky", R"({"latitude":-1})"));
  // The typed wrapper checks arguments before the handler runs at all.
  s.client().Send(callLine(4, "sky", R"({"latitude":"north"})"));
  ASSERT_TRUE(park.WaitFor(3));
  EXPECT_THAT(s.client().Recv(), HasSubstr(R"("id":4,"result":{"content":[{"type":"text","text":"validating \"arguments\": )"));
  // All three wait at once; the ping behind them is answered meanwhile.
  EXPECT_EQ(s.Roundtrip(kPing), kPong);
  std::thread completer([&] { park.Complete("clear "); });
  completer.join();
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) answers.push_back(s.client().Recv());
  // Which handler got which text depends on the order they waited in.
  std::vector<std::string> sorted = answers;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_THAT(sorted[0], ::testing::MatchesRegex(R"re(\{"jsonrpc":"2.0","id":1,"result":\{"content":\[\{"type":"text","text":"clear [0-2]"\}\]\}\})re"));
  EXPECT_THAT(sorted[1], ::testing::MatchesRegex(
                             R"re(\{"jsonrpc":"2.0","id":2,"result":\{"content":\[\{"type":"text","text":"\{\\"sky\\":\\"clear [0-2]\\"\}"\}\],"structuredContent":\{"sky":"clear [0-2]"\}\}\})re"));
  EXPECT_EQ(sorted[2], R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"south of the equator"}],"isError":true}})");
  EXPECT_FALSE(s.Finish());
}

// Threads are for work: thousands of calls that wait add no thread, and a
// ping is answered while every one of them waits.
TEST(AsyncTools, ThousandsWaitingAddNoThreads) {
  constexpr int kCalls = 3000;
  parked park;
  runningServer s;
  addLater(s.server(), park);
  s.Start();
  s.Handshake();
  // One call first, so that the pools have what they keep anyway.
  s.client().Send(callLine(0, "later"));
  ASSERT_TRUE(park.WaitFor(1));
  park.Complete("warm");
  EXPECT_EQ(s.client().Recv(), textAnswer(0, "warm0"));
  const int before = threadCount();

  for (int i = 1; i <= kCalls; ++i) s.client().Send(callLine(i, "later"));
  ASSERT_TRUE(park.WaitFor(kCalls));
  const int during = threadCount();
  EXPECT_EQ(s.Roundtrip(kPing), kPong);
  // A few for tasks that come and go (the handler task, a timer), none per
  // call.
  EXPECT_LE(during, before + 4) << "before " << before << ", while " << kCalls << " calls wait";

  park.Complete("t");
  std::vector<std::string> answers;
  for (int i = 1; i <= kCalls; ++i) {
    std::string line = s.client().Recv();
    ASSERT_NE(line, "") << "after " << answers.size() << " answers";
    answers.push_back(std::move(line));
  }
  std::vector<std::string> ids;
  for (const std::string& a : answers) ids.push_back(json::Marshal(json::Parse(a)->as_object().at("id")).value());
  std::vector<std::string> want;
  for (int i = 1; i <= kCalls; ++i) want.push_back(std::to_string(i));
  EXPECT_THAT(ids, UnorderedElementsAreArray(want));
  EXPECT_FALSE(s.Finish());
}

TEST(AsyncTools, CancellationEndsTheWaitAndAnswersWithTheContextsError) {
  parked park;
  runningServer s;
  addLater(s.server(), park);
  s.Start();
  s.Handshake();
  s.client().Send(callLine(7, "later"));
  ASSERT_TRUE(park.WaitFor(1));
  s.client().Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  EXPECT_EQ(s.client().Recv(), R"({"jsonrpc":"2.0","id":7,"error":{"code":0,"message":"context canceled"}})");
  // The completion left behind goes nowhere; the id is free again.
  park.Complete("late");
  s.client().Send(callLine(7, "later"));
  ASSERT_TRUE(park.WaitFor(1));
  park.Complete("again");
  EXPECT_EQ(s.client().Recv(), textAnswer(7, "again0"));
  EXPECT_THAT(s.Sync(), ElementsAre());
  EXPECT_FALSE(s.Finish());
}

// Waiting calls at the end of input end as synchronous ones do: cancelled,
// their answers refused and the run's error "server is closing: EOF"; or,
// for a script (FinishCallsAtEndOfInput), answered and a clean end.
TEST(AsyncTools, EndOfInputWithCallsWaiting) {
  for (const bool finish : {false, true}) {
    SCOPED_TRACE(finish ? "finishing them" : "cancelling them");
    parked park;
    ServerOptions opts;
    opts.FinishCallsAtEndOfInput = finish;
    runningServer s(opts);
    addLater(s.server(), park);
    s.Start();
    s.Handshake();
    s.client().Send(callLine(1, "later"));
    s.client().Send(callLine(2, "later"));
    ASSERT_TRUE(park.WaitFor(2));
    s.client().EndInput();
    if (finish) {
      park.Complete("after ");
      EXPECT_FALSE(s.Wait());
      std::vector<std::string> out = s.client().Output();
      std::sort(out.begin(), out.end());
      EXPECT_THAT(out, ::testing::SizeIs(2));
      for (const std::string& line : out) EXPECT_THAT(line, HasSubstr(R"("text":"after )"));
    } else {
      base::Error err = s.Wait();
      EXPECT_EQ(err.Text(), "server is closing: EOF");
      EXPECT_THAT(s.client().Output(), ElementsAre());
    }
  }
}

// A synchronous handler that blocks has a thread of its own: it holds up
// neither the asynchronous calls nor pings.
TEST(AsyncTools, ABlockedSynchronousHandlerHoldsUpNothing) {
  parked park;
  base::Event entered, unblock;
  runningServer s;
  addLater(s.server(), park);
  s.server().AddTool(rawTool("stuck"), [&](const base::Context&, const ServerRequest<CallToolParamsRaw>&) -> CallResult {
    entered.Raise();
    unblock.Wait();
    return textResult("unstuck");
  });
  s.Start();
  s.Handshake();
  s.client().Send(callLine(1, "stuck"));
  entered.Wait();
  s.client().Send(callLine(2, "later"));
  ASSERT_TRUE(park.WaitFor(1));
  EXPECT_EQ(s.Roundtrip(kPing), kPong);
  park.Complete("free");
  EXPECT_EQ(s.client().Recv(), textAnswer(2, "free0"));
  unblock.Raise();
  EXPECT_EQ(s.client().Recv(), textAnswer(1, "unstuck"));
  EXPECT_FALSE(s.Finish());
}

// The engine's calls to the client wait holding no thread too: an
// asynchronous tool asks for the client's roots and answers with them.
TEST(AsyncTools, CallTheClientWithoutHoldingAThread) {
  runningServer s;
  s.server().AddTool(rawTool("roots"), [](const base::Context& ctx,
                                          const ServerRequest<CallToolParamsRaw>& req) -> base::Task<CallResult> {
    auto roots = co_await req.Session->ListRootsAsync(ctx, nullptr);
    if (!roots) co_return base::Unexpected(roots.error());
    const auto& list = (*roots)->Roots;
    co_return textResult(!list || list->empty() ? "none" : list->front()->URI);
  });
  s.Start();
  s.Handshake();
  s.client().Send(callLine(1, "roots"));
  EXPECT_EQ(s.client().Recv(), R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})");
  s.client().Send(R"({"jsonrpc":"2.0","id":1,"result":{"roots":[{"uri":"file:///home"}]}})");
  EXPECT_EQ(s.client().Recv(), textAnswer(1, "file:///home"));
  EXPECT_FALSE(s.Finish());
}

// ---- a connection made on a handler's context ----

// nestedPing runs a second server over a transport of its own on ctx and
// sends it a ping with params (a ping the gate sees, on the reader of the
// inner connection); it returns the inner answer.
std::string nestedPing(const base::Context& ctx) {
  runningServer inner;
  inner.Start(ctx);
  std::string answer = inner.Roundtrip(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{}})");
  EXPECT_FALSE(inner.Finish());
  return answer;
}

TEST(NestedConnection, AHandlerThatServesAConnectionOfItsOwn) {
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous handler" : "synchronous handler");
    runningServer s;
    if (async) {
      s.server().AddTool(rawTool("nest"), [](const base::Context& ctx,
                                              const ServerRequest<CallToolParamsRaw>&) -> base::Task<CallResult> {
        co_return textResult(co_await base::Blocking([&] { return nestedPing(ctx); }) == R"({"jsonrpc":"2.0","id":1,"result":{}})" ? "inner ok" : "inner failed");
      });
    } else {
      s.server().AddTool(rawTool("nest"), [](const base::Context& ctx, const ServerRequest<CallToolParamsRaw>&) -> CallResult {
        return textResult(nestedPing(ctx) == R"({"jsonrpc":"2.0","id":1,"result":{}})" ? "inner ok" : "inner failed");
      });
    }
    s.Start();
    s.Handshake();
    // The outer call has released its queue before the inner ping comes;
    // the inner gate must not release it again.
    EXPECT_EQ(s.Roundtrip(callLine(1, "nest")), textAnswer(1, "inner ok"));
    EXPECT_FALSE(s.Finish());
  }
}

// The same in a notification's handler, which holds the queue until it
// ends: the inner ping must not let the request behind it start early.
TEST(NestedConnection, ANotificationsHandlerKeepsItsPlaceInTheQueue) {
  std::atomic<bool> handler_done{false};
  std::atomic<bool> overtaken{false};
  base::Event next_started;
  ServerOptions opts;
  opts.ProgressNotificationHandler = [&](const base::Context& ctx, const ServerRequest<ProgressNotificationParams>&) {
    EXPECT_EQ(nestedPing(ctx), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    // Room for the request behind to overtake, were it let go: it must
    // not be (the wait is bounded; it only ends early when it is).
    auto bounded = base::WithTimeout(ctx, std::chrono::milliseconds(300));
    (void)next_started.Wait(bounded.first);
    bounded.second();
    handler_done = true;
  };
  runningServer s(opts);
  s.server().AddTool(rawTool("next"), [&](const base::Context&, const ServerRequest<CallToolParamsRaw>&) -> CallResult {
    if (!handler_done) overtaken = true;
    next_started.Raise();
    return textResult("next");
  });
  s.Start();
  s.Handshake();
  s.client().Send(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})");
  EXPECT_EQ(s.Roundtrip(callLine(2, "next")), textAnswer(2, "next"));
  EXPECT_FALSE(overtaken.load());
  EXPECT_TRUE(handler_done.load());
  EXPECT_FALSE(s.Finish());
}

}  // namespace
}  // namespace tavrin
