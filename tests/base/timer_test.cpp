#include <tavrin/base/timer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <tavrin/base/task.h>

namespace tavrin::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Counts firings and signals each one.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;

  void Fire() {
    std::lock_guard lock(mu);
    ++fired;
    cv.notify_all();
  }
  void AwaitAtLeast(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return fired >= n; });
  }
  int Count() {
    std::lock_guard lock(mu);
    return fired;
  }
};

TEST(Timer, FiresOncePerArmingAndIsRestartable) {
  Counter c;
  Timer t([&] { c.Fire(); });
  EXPECT_FALSE(t.Stop()) << "a new timer is not armed";

  EXPECT_FALSE(t.Reset(milliseconds(1)));
  c.AwaitAtLeast(1);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(c.Count(), 1);
  EXPECT_FALSE(t.Stop()) << "a fired timer is no longer pending";

  EXPECT_FALSE(t.Reset(milliseconds(1)));
  c.AwaitAtLeast(2);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(c.Count(), 2);
}

TEST(Timer, StopAndResetReportAndCancelThePendingArming) {
  Counter c;
  Timer t([&] { c.Fire(); });
  EXPECT_FALSE(t.Reset(hours(1)));
  EXPECT_TRUE(t.Reset(hours(1)));
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());

  // A burst of restarts yields one firing, for the last arming.
  for (int i = 0; i < 100; ++i) t.Reset(hours(1));
  EXPECT_TRUE(t.Reset(milliseconds(1)));
  c.AwaitAtLeast(1);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(c.Count(), 1);
}

TEST(Timer, DestructorWaitsForARunningCallback) {
  Event started;
  Event release;
  std::atomic<bool> finished{false};
  WaitGroup helper;
  {
    Timer t([&] {
      started.Raise();
      release.Wait();
      finished.store(true);
    });
    t.Reset(milliseconds(0));
    started.Wait();
    helper.Add(1);
    Go([&] {
      std::this_thread::sleep_for(milliseconds(10));
      release.Raise();
      helper.Done();
    });
  }  // must block until the callback returns
  EXPECT_TRUE(finished.load());
  helper.Wait();
}

TEST(Timer, DestroyedWhilePendingNeverFires) {
  Counter c;
  {
    Timer t([&] { c.Fire(); });
    t.Reset(hours(1));
  }
  // Many timers armed to fire right away and destroyed at once: whatever
  // already started finishes before its timer is gone, nothing runs later.
  std::atomic<int> running_after{0};
  for (int i = 0; i < 200; ++i) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    {
      Timer t([&, alive] {
        if (!alive->load()) running_after.fetch_add(1);
      });
      t.Reset(milliseconds(0));
    }
    alive->store(false);
  }
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(running_after.load(), 0);
  EXPECT_EQ(c.Count(), 0);
}

// Reset and Stop never wait for the callback, so they may be called under a
// lock the callback takes, and from inside the callback.
TEST(Timer, ResetUnderTheCallbacksLockAndFromTheCallback) {
  std::mutex mu;
  int fired = 0;
  Event done;
  Timer* self = nullptr;  // set before the first arming
  auto t = std::make_unique<Timer>([&] {
    std::lock_guard lock(mu);
    if (++fired < 3) {
      self->Reset(milliseconds(1));
    } else {
      self->Stop();
      done.Raise();
    }
  });
  self = t.get();
  {
    std::lock_guard lock(mu);
    t->Reset(milliseconds(0));
    std::this_thread::sleep_for(milliseconds(5));  // the callback is now blocked on mu
    t->Stop();
    t->Reset(milliseconds(0));
  }
  done.Wait();
  t.reset();
  std::lock_guard lock(mu);
  EXPECT_GE(fired, 3);  // firings that overlapped may add one
}

// The owner keeps its timer in a table guarded by its lock, and the callback
// removes its own entry under that lock: destroying a Timer from its own
// callback must neither deadlock nor free the running callback.
TEST(Timer, CallbackMayDestroyItsOwnTimer) {
  std::mutex mu;
  std::unique_ptr<Timer> entry;
  Event done;
  {
    std::lock_guard lock(mu);
    auto witness = std::make_shared<int>(42);
    entry = std::make_unique<Timer>([&, witness] {
      std::unique_lock lock(mu);
      entry.reset();  // destroys the Timer running this callback
      lock.unlock();
      EXPECT_EQ(*witness, 42) << "the callback's captures must still be alive";
      done.Raise();
    });
    entry->Reset(milliseconds(0));
  }
  done.Wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(entry, nullptr);
}

TEST(Timer, ConcurrentResetAndStop) {
  std::atomic<int> fired{0};
  Timer t([&] { fired.fetch_add(1); });
  WaitGroup wg;
  constexpr int kTasks = 6;
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    Go([&, i] {
      for (int k = 0; k < 200; ++k) {
        if ((i + k) % 3 == 0) {
          t.Stop();
        } else {
          t.Reset(std::chrono::microseconds(k % 50));
        }
      }
      wg.Done();
    });
  }
  wg.Wait();
  t.Stop();
}

TEST(Ticker, TicksUntilStopped) {
  Ticker ticker(milliseconds(1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ticker.Wait(Context::Background()));
  ticker.Stop();
  EXPECT_FALSE(ticker.Wait(Context::Background()));
  ticker.Reset(milliseconds(1));
  EXPECT_TRUE(ticker.Wait(Context::Background())) << "Reset undoes Stop";
}

TEST(Ticker, WaitEndsOnStopAndOnContext) {
  {
    Ticker ticker(hours(1));
    WaitGroup wg;
    wg.Add(1);
    Go([&] {
      std::this_thread::sleep_for(milliseconds(2));
      ticker.Stop();
      wg.Done();
    });
    EXPECT_FALSE(ticker.Wait(Context::Background()));
    wg.Wait();
  }
  {
    Ticker ticker(hours(1));
    auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(2));
    EXPECT_FALSE(ticker.Wait(ctx));
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  }
}

TEST(Ticker, ResetToAShorterIntervalWakesAWaiter) {
  Ticker ticker(hours(1));
  WaitGroup wg;
  wg.Add(1);
  Go([&] {
    std::this_thread::sleep_for(milliseconds(2));
    ticker.Reset(milliseconds(1));
    wg.Done();
  });
  EXPECT_TRUE(ticker.Wait(Context::Background()));
  wg.Wait();
}

TEST(TickerDeathTest, NonPositiveIntervalAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ Ticker ticker{Clock::duration::zero()}; }, "non-positive interval");
}

}  // namespace
}  // namespace tavrin::base
