#include <tavrin/base/task.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace tavrin::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(Go, RunsEveryTaskUnderLoad) {
  constexpr int kTasks = 10000;
  std::atomic<int> ran{0};
  WaitGroup wg;
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    Go([&] {
      ran.fetch_add(1, std::memory_order_relaxed);
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(ran.load(), kTasks);
}

// Every task blocks until all of them have started: a pool that queued a
// task behind busy threads would never get there.
TEST(Go, BlockedTasksNeverHoldUpOthers) {
  constexpr int kTasks = 300;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  WaitGroup wg;
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    Go([&] {
      std::unique_lock lock(mu);
      if (++arrived == kTasks) cv.notify_all();
      cv.wait(lock, [&] { return arrived == kTasks; });
      lock.unlock();
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(arrived, kTasks);
}

TEST(Go, TasksStartedFromTasks) {
  std::atomic<int> ran{0};
  WaitGroup wg;
  constexpr int kOuter = 50;
  constexpr int kInner = 20;
  wg.Add(kOuter * (kInner + 1));
  for (int i = 0; i < kOuter; ++i) {
    Go([&] {
      for (int j = 0; j < kInner; ++j) {
        Go([&] {
          ran.fetch_add(1);
          wg.Done();
        });
      }
      ran.fetch_add(1);
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(ran.load(), kOuter * (kInner + 1));
}

TEST(WaitGroup, WaitsForTheCountToReachZero) {
  WaitGroup idle;
  idle.Wait();  // nothing to wait for

  WaitGroup wg;
  std::atomic<int> done{0};
  wg.Add(3);
  for (int i = 0; i < 3; ++i) {
    Go([&] {
      std::this_thread::sleep_for(milliseconds(1));
      done.fetch_add(1);
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 3);
}

TEST(WaitGroup, MayBeDestroyedRightAfterWait) {
  for (int i = 0; i < 500; ++i) {
    auto wg = std::make_unique<WaitGroup>();
    wg->Add(1);
    Go([w = wg.get()] { w->Done(); });
    wg->Wait();
    wg.reset();
  }
}

TEST(WaitGroupDeathTest, NegativeCountAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "negative counter");
}

TEST(Event, RaiseWakesEveryWaiter) {
  Event ev;
  EXPECT_FALSE(ev.Raised());
  constexpr int kWaiters = 5;
  std::atomic<int> woke{0};
  WaitGroup wg;
  wg.Add(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    Go([&, i] {
      if (i % 2) {
        ev.Wait();
        woke.fetch_add(1);
      } else if (ev.Wait(Context::Background())) {
        woke.fetch_add(1);
      }
      wg.Done();
    });
  }
  ev.Raise();
  ev.Raise();  // a second raise is harmless
  wg.Wait();
  EXPECT_EQ(woke.load(), kWaiters);
  EXPECT_TRUE(ev.Raised());
  EXPECT_TRUE(ev.Wait(Context::Background()));
}

TEST(Event, WaitEndsWithTheContext) {
  Event ev;
  auto [ctx, cancel] = WithCancel(Context::Background());
  WaitGroup wg;
  wg.Add(1);
  Go([&, cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(2));
    cancel();
    wg.Done();
  });
  EXPECT_FALSE(ev.Wait(ctx));
  wg.Wait();
  EXPECT_FALSE(ev.Raised());

  // Raised wins over a context that is also done.
  ev.Raise();
  EXPECT_TRUE(ev.Wait(ctx));
}

TEST(Event, MayBeDestroyedRightAfterWait) {
  for (int i = 0; i < 500; ++i) {
    auto ev = std::make_unique<Event>();
    Go([e = ev.get()] { e->Raise(); });
    ev->Wait();
    ev.reset();
  }
}

TEST(TaskGroup, FirstErrorCancelsTheOthersAndIsReturned) {
  Error first = New("first failure");
  Error second = New("second failure");
  Event first_failed;
  std::atomic<int> saw_cancel{0};
  TaskGroup group(Context::Background());
  for (int i = 0; i < 3; ++i) {
    group.Go([&](const Context& ctx) -> Error {
      Event never;
      if (!never.Wait(ctx)) saw_cancel.fetch_add(1);
      return ctx.Err();
    });
  }
  group.Go([&](const Context& ctx) -> Error {
    Event never;
    never.Wait(ctx);
    first_failed.Wait();
    return second;  // fails too, but later
  });
  group.Go([&](const Context&) -> Error {
    std::this_thread::sleep_for(milliseconds(1));
    first_failed.Raise();
    return first;
  });
  Error err = group.Wait();
  EXPECT_EQ(err, first);
  EXPECT_EQ(saw_cancel.load(), 3);
  EXPECT_TRUE(group.context().Done());
}

TEST(TaskGroup, SuccessReturnsNilAndCancelsAfterWait) {
  std::atomic<int> ran{0};
  TaskGroup group(Context::Background());
  for (int i = 0; i < 10; ++i) {
    group.Go([&](const Context& ctx) -> Error {
      EXPECT_FALSE(ctx.Done());
      ran.fetch_add(1);
      return Error();
    });
  }
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(ran.load(), 10);
  EXPECT_TRUE(group.context().Done());
}

TEST(TaskGroup, ParentCancellationReachesTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  group.Go([](const Context& ctx) -> Error {
    Event never;
    never.Wait(ctx);
    return ctx.Err();
  });
  cancel();
  EXPECT_EQ(group.Wait(), ErrCanceled);
}

TEST(TaskGroup, DestructorWaitsForTasks) {
  std::atomic<bool> finished{false};
  {
    TaskGroup group(Context::Background());
    group.Go([&](const Context&) -> Error {
      std::this_thread::sleep_for(milliseconds(5));
      finished.store(true);
      return Error();
    });
  }
  EXPECT_TRUE(finished.load());
}

// A task's captures are released before the group counts it as ended, so an
// owner may free what they point into as soon as Wait returns.
TEST(TaskGroup, CapturesReleasedBeforeWaitReturns) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  {
    TaskGroup group(Context::Background());
    group.Go([token = std::move(token)](const Context&) -> Error { return Error(); });
    EXPECT_FALSE(group.Wait());
    EXPECT_TRUE(watch.expired());
  }
}

TEST(TaskGroup, TasksMayStartTasks) {
  std::atomic<int> ran{0};
  TaskGroup group(Context::Background());
  group.Go([&](const Context&) -> Error {
    for (int i = 0; i < 5; ++i) {
      group.Go([&](const Context&) -> Error {
        ran.fetch_add(1);
        return Error();
      });
    }
    return Error();
  });
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(ran.load(), 5);
}


void UseTasksAndTimersThenExit() {
  WaitGroup wg;
  wg.Add(1);
  Go([&] { wg.Done(); });
  wg.Wait();
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(1));
  Event never;
  never.Wait(ctx);
  std::fprintf(stderr, "child done: %s\n", ctx.Err().Message().c_str());
  std::_Exit(3);
}

// A forked child (as in a death test of the default style) inherits none of
// the pool's or the timer's threads; tasks and deadlines must still work.
TEST(GoDeathTest, WorksInAForkedChild) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork";
#elif __has_feature(address_sanitizer)
  // The pool's threads free their finished tasks while the fork happens;
  // clang 14's AddressSanitizer allocator does not hold its lock across a
  // fork, so the child can inherit it locked and hang in its first malloc.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while other threads free memory";
#endif
#endif
  // Leave idle pool threads and a pending deadline behind in the parent.
  WaitGroup warm;
  warm.Add(4);
  for (int i = 0; i < 4; ++i) Go([&] { warm.Done(); });
  warm.Wait();
  auto [parent_ctx, cancel] = WithTimeout(Context::Background(), hours(1));

  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(UseTasksAndTimersThenExit(), testing::ExitedWithCode(3),
              "child done: context deadline exceeded");
}

}  // namespace
}  // namespace tavrin::base
