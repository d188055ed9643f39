/*
 * Pins down how contexts end and what their children inherit. A context ends through its cancel
 * function or its deadline and keeps the first reason; the end passes down to descendants and not
 * up, while values are looked up from a child towards its root. Later tests check that Sleep, Wait
 * and WaitUntil wake when a context ends, and a stress test cancels a parent while several threads
 * are making children of it.
 */
#include <tavrin/base/context.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <tavrin/base/task.h>

namespace tavrin::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// A value is found by the key object it was stored under, so WithValue and Value must be given
// these same objects.
inline constexpr ContextKey<std::string> kName;
inline constexpr ContextKey<int> kDepth;

// Waits, without a time limit, until ctx is done; a context that never ends
// makes the test hang, which the test runner reports.
void AwaitDone(const Context& ctx) {
  // Nothing raises this event, so Wait can return only because ctx ended, which it reports as
  // false.
  Event never;
  EXPECT_FALSE(never.Wait(ctx));
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  // The token has no stop state at all, which is more than not having been asked to stop yet.
  EXPECT_FALSE(bg.StopToken().stop_possible());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.Value(kName), nullptr);
  // A default-made context has to count as running too; the vector in the concurrent test starts
  // out filled with such contexts.
  Context def;
  EXPECT_FALSE(def.Done());
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  // The value layer between child and grandchild has no cancel function of its own, so the
  // cancellation has to pass through it.
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, kDepth, 2));

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_FALSE(parent.Done()) << "a child's cancellation must not reach its parent";
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err(), ErrCanceled);

  // Repeated cancels change nothing.
  cancel_parent();
  cancel_child();
  EXPECT_EQ(parent.Err(), ErrCanceled);
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), ErrCanceled);

  // A deadline in the past must end the context before WithDeadline returns: the next line checks
  // Done without waiting for a timer.
  auto [expired, cancel_expired] = WithDeadline(Context::Background(), Clock::now() - hours(1));
  EXPECT_TRUE(expired.Done());
  EXPECT_EQ(expired.Err(), ErrDeadlineExceeded);
  auto [under_expired, c3] = WithCancel(expired);
  EXPECT_EQ(under_expired.Err(), ErrDeadlineExceeded) << "a child reports its parent's reason";
}

TEST(Context, StopTokenRunsCallbacksOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(ctx.StopToken().stop_possible());
  int calls = 0;
  // calls is read right after cancel(), so the callback must have run by the time cancel returns.
  // cb is declared after calls and is therefore unregistered before calls goes away.
  std::stop_callback cb(ctx.StopToken(), [&] { ++calls; });
  EXPECT_EQ(calls, 0);
  cancel();
  EXPECT_EQ(calls, 1);
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(5));
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_FALSE(ctx.Err());
  AwaitDone(ctx);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded) << "cancel after the deadline keeps the first reason";
}

TEST(Context, ChildDeadlineNeverLaterThanParents) {
  auto parent_deadline = Clock::now() + milliseconds(10);
  auto [parent, cancel_parent] = WithDeadline(Context::Background(), parent_deadline);
  // later asks for an hour and is held to the parent's 10 ms, while earlier keeps its own 5 ms.
  // plain and valued ask for no deadline and show the parent's.
  auto [later, cancel_later] = WithTimeout(parent, hours(1));
  auto [earlier, cancel_earlier] = WithDeadline(parent, parent_deadline - milliseconds(5));
  auto [plain, cancel_plain] = WithCancel(parent);
  Context valued = WithValue(parent, kDepth, 1);

  EXPECT_EQ(later.Deadline(), parent_deadline);
  EXPECT_EQ(earlier.Deadline(), parent_deadline - milliseconds(5));
  EXPECT_EQ(plain.Deadline(), parent_deadline);
  EXPECT_EQ(valued.Deadline(), parent_deadline);

  // Only later is awaited, yet parent and plain are checked right after it: contexts that share a
  // deadline must not be seen with one ended and another still running.
  AwaitDone(later);
  EXPECT_EQ(later.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(parent.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(plain.Err(), ErrDeadlineExceeded);
}

TEST(Context, EarlierChildDeadlineLeavesParentRunning) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), hours(1));
  auto [child, cancel_child] = WithTimeout(parent, milliseconds(1));
  AwaitDone(child);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(parent.Done());
}

TEST(Context, HugeTimeoutDoesNotOverflow) {
  // Adding the largest duration to the current time overflows. A sum that wrapped round would lie
  // in the past, and the context would start out ended.
  auto [ctx, cancel] = WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GT(*ctx.Deadline(), Clock::now());
  cancel();
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

TEST(Context, ValuesAreFoundThroughEveryKindOfChild) {
  // The chain is a (name), b (depth), c (cancel), d (name again). c has no value of its own and
  // finds the name two layers up; d stops at its own.
  Context a = WithValue(Context::Background(), kName, std::string("outer"));
  Context b = WithValue(a, kDepth, 1);
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue(c, kName, std::string("inner"));

  ASSERT_NE(c.Value(kName), nullptr);
  EXPECT_EQ(*c.Value(kName), "outer");
  EXPECT_EQ(*c.Value(kDepth), 1);
  EXPECT_EQ(*d.Value(kName), "inner") << "the nearest value shadows";
  EXPECT_EQ(*b.Value(kName), "outer") << "a child's value is not seen by its parent";
  EXPECT_EQ(a.Value(kDepth), nullptr);

  // Keys are told apart by identity, not by type.
  static const ContextKey<int> other_depth;
  // d does have an int in its chain, the 1 stored under kDepth, so a lookup by type alone would
  // find that.
  EXPECT_EQ(d.Value(other_depth), nullptr);
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  auto [parent, cancel] = WithTimeout(WithValue(Context::Background(), kDepth, 7), hours(1));
  Context detached = WithoutCancel(parent);
  // The parent ends after detached was made from it, so this shows that no link is left between
  // them, and not merely that an earlier end was missed.
  cancel();
  ASSERT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_FALSE(detached.StopToken().stop_possible());
  ASSERT_NE(detached.Value(kDepth), nullptr);
  EXPECT_EQ(*detached.Value(kDepth), 7);

  // It can start a cancellation tree of its own.
  auto [child, cancel_child] = WithCancel(detached);
  EXPECT_FALSE(child.Done());
  EXPECT_EQ(*child.Value(kDepth), 7);
  cancel_child();
  EXPECT_EQ(child.Err(), ErrCanceled);
}

TEST(Context, SleepAndWaitWakeOnCancellation) {
  EXPECT_FALSE(Sleep(Context::Background(), milliseconds(1)));
  // A negative duration counts as a sleep already over, and like a full sleep it gives no error.
  EXPECT_FALSE(Sleep(Context::Background(), -hours(1)));

  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_EQ(Sleep(ctx, hours(1)), ErrCanceled);
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    WaitGroup wg;
    wg.Add(1);
    // The task gets its own copy of cancel but refers to wg, so wg.Wait() must return before this
    // block is left.
    Go([&, cancel = cancel] {
      // The pause makes it likely that Sleep is already waiting when the cancel comes; the result
      // is the same if it is not.
      std::this_thread::sleep_for(milliseconds(2));
      cancel();
      wg.Done();
    });
    EXPECT_EQ(Sleep(ctx, hours(1)), ErrCanceled);
    wg.Wait();
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(2));
    EXPECT_EQ(Sleep(ctx, hours(1)), ErrDeadlineExceeded);
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::mutex mu;
    std::condition_variable_any cv;
    bool ready = false;
    WaitGroup wg;
    wg.Add(1);
    Go([&, cancel = cancel] {
      std::this_thread::sleep_for(milliseconds(2));
      cancel();
      wg.Done();
    });
    std::unique_lock lock(mu);
    // ready stays false and nothing notifies cv, so it is the end of ctx that wakes Wait.
    // WaitUntil then starts with an ended context and must not sit out its hour.
    EXPECT_FALSE(Wait(ctx, cv, lock, [&] { return ready; }));
    EXPECT_FALSE(WaitUntil(ctx, cv, lock, Clock::now() + hours(1), [&] { return ready; }));
    lock.unlock();
    wg.Wait();
  }
  {
    std::mutex mu;
    std::condition_variable_any cv;
    bool ready = false;
    WaitGroup wg;
    wg.Add(1);
    Go([&] {
      {
        // Without the lock, the write and the notification could both fall between the waiter's
        // check of ready and its going to sleep, and the wake-up would be lost.
        std::lock_guard lock(mu);
        ready = true;
      }
      cv.notify_all();
      wg.Done();
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(Wait(Context::Background(), cv, lock, [&] { return ready; }));
    lock.unlock();
    wg.Wait();
  }
}

// Children are created, cancelled and dropped on many threads while their
// shared parent is cancelled: every child that exists when the parent ends
// must end too, and nothing may race (this runs under ThreadSanitizer).
TEST(Context, ConcurrentChildrenAndParentCancellation) {
  // Repeated because the interleaving of the cancel with the tasks differs from round to round.
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    constexpr int kTasks = 8;
    std::vector<Context> kept(kTasks);
    std::atomic<int> started{0};
    WaitGroup wg;
    wg.Add(kTasks);
    for (int t = 0; t < kTasks; ++t) {
      Go([&, t, parent = parent] {
        started.fetch_add(1);
        for (int k = 0; k < 50; ++k) {
          // The two conditions give all four mixes: k = 0 is ended from the start, k = 1 is
          // cancelled with its timer pending, k = 2 is dropped uncancelled with its timer pending,
          // and k = 3 is ended and then cancelled.
          auto [c, cancel] = WithTimeout(parent, milliseconds(k % 3 == 0 ? 0 : 50));
          if (k % 2) cancel();
          auto [grand, cancel_grand] = WithCancel(c);
          (void)grand.Done();
        }
        auto [c, cancel] = WithCancel(parent);
        // A task writes only its own slot, and the slots are read after wg.Wait(), so kept needs
        // no lock.
        kept[t] = c;
        AwaitDone(c);  // ends when the parent is cancelled
        wg.Done();
      });
    }
    while (started.load() < kTasks / 2) std::this_thread::yield();
    // At least four of the eight tasks have begun, so the cancel can land among children being
    // made. A task that starts later gets children that are ended from the start.
    cancel_parent();
    wg.Wait();
    for (const Context& c : kept) {
      EXPECT_TRUE(c.Done());
      EXPECT_EQ(c.Err(), ErrCanceled);
    }
  }
}

}  // namespace
}  // namespace tavrin::base
