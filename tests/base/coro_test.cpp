/*
 * Exercises coroutine tasks and the ways they pause: awaiting another task, waiting for an outside
 * completion, handing off blocking work, and racing a completion against a context. SyncWait
 * blocks until a task has its result, Spawn starts one and passes the result to a callback, and
 * Suspend hands outside code the Completion that makes the coroutine go on. The last tests check
 * the WorkPool: what its destructor does with queued work and which idle thread it picks.
 */
#include <tavrin/base/coro.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tavrin/base/task.h>

namespace tavrin::base {
namespace {

// Frames counts the coroutine frames alive that hold one of its tokens.
struct Frames {
  std::atomic<int> alive{0};
  struct Token {
    Frames* f;
    explicit Token(Frames* frames) : f(frames) { f->alive.fetch_add(1); }
    // A copy would subtract one on destruction without ever having added it.
    Token(const Token&) = delete;
    ~Token() { f->alive.fetch_sub(1); }
  };
};

Task<int> Constant(int v) { co_return v; }

Task<std::string> Chain(Frames& frames) {
  // The token is made when the body begins to run and is kept in the frame across both awaits
  // below.
  Frames::Token t(&frames);
  int a = co_await Constant(20);
  int b = co_await Constant(22);
  co_return std::to_string(a + b);
}

Task<void> Append(std::vector<int>& out, int v) {
  out.push_back(v);
  co_return;
}

TEST(Task, AwaitedTasksRunInOrderAndFreeTheirFrames) {
  Frames frames;
  EXPECT_EQ(SyncWait(Chain(frames)), "42");
  EXPECT_EQ(frames.alive.load(), 0);

  std::vector<int> out;
  SyncWait([](std::vector<int>& o) -> Task<void> {
    co_await Append(o, 1);
    co_await Append(o, 2);
  }(out));
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
}

TEST(Task, ATaskNeverAwaitedNeverRunsAndIsFreed) {
  Frames frames;
  bool ran = false;
  {
    // The references come in as parameters, not captures: captures live in the lambda object,
    // which is gone after this statement, while parameters are kept in the task's frame.
    auto task = [](Frames& f, bool& r) -> Task<int> {
      Frames::Token t(&f);
      r = true;
      co_return 1;
    }(frames, ran);
    EXPECT_TRUE(task);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(frames.alive.load(), 0);
}

TEST(Spawn, DoneGetsTheValueAndTheFrameIsFreedAfterIt) {
  Frames frames;
  int got = 0;
  // No count can be -1, so a callback that never ran is told apart from one that saw no frames.
  int alive_in_done = -1;
  Spawn(
      [](Frames& f) -> Task<int> {
        Frames::Token t(&f);
        co_return 7;
      }(frames),
      [&](int v) {
        got = v;
        alive_in_done = frames.alive.load();
      });
  // Read without waiting: this task never suspends, so its body and the callback have both run by
  // the time Spawn returns.
  EXPECT_EQ(got, 7);
  EXPECT_EQ(alive_in_done, 0);  // the task's own frame ended before done
  EXPECT_EQ(frames.alive.load(), 0);
}

TEST(Suspend, CompletedBeforeStartReturnsGoesOnAtOnceOnTheSameThread) {
  auto id = std::this_thread::get_id();
  auto [value, same_thread] = SyncWait([]() -> Task<std::pair<int, std::thread::id>> {
    // The completion is called from inside the starter, before the coroutine is waiting for it.
    // The value must be kept and picked up, or the coroutine would wait for a call that has
    // already been made.
    int v = co_await Suspend<int>([](Completion<int> done) { done(5); });
    co_return std::pair{v, std::this_thread::get_id()};
  }());
  EXPECT_EQ(value, 5);
  EXPECT_EQ(same_thread, id);
}

TEST(Suspend, CompletedLaterGoesOnOnTheGivenExecutor) {
  // With a single thread, one id is enough to recognise the executor later.
  WorkPool resume_pool(1);
  std::thread::id pool_thread;
  {
    Event known;
    resume_pool.Post([&] {
      pool_thread = std::this_thread::get_id();
      known.Raise();
    });
    // pool_thread is a plain variable; this wait puts its write before the reads below.
    known.Wait();
  }

  std::mutex mu;
  std::vector<Completion<int>> pending;
  Event started;
  std::thread::id resumed_on;
  int value = 0;
  Event finished;
  Spawn(
      [](std::mutex& m, std::vector<Completion<int>>& p, Event& s, Executor* ex) -> Task<std::pair<int, std::thread::id>> {
        int v = co_await Suspend<int>(
            [&](Completion<int> done) {
              std::lock_guard lock(m);
              p.push_back(std::move(done));
              s.Raise();
            },
            ex);
        co_return std::pair{v, std::this_thread::get_id()};
      }(mu, pending, started, &resume_pool),
      [&](std::pair<int, std::thread::id> r) {
        value = r.first;
        resumed_on = r.second;
        // Raised last, since the test reads value and resumed_on without a lock once this event is
        // up.
        finished.Raise();
      });
  // Until the starter has stored its completion, pending.front() does not exist.
  started.Wait();
  // Completing from a third thread makes the check telling: a coroutine that went on right where
  // it was completed would report this thread's id, not the pool's.
  std::thread completer([&] {
    std::lock_guard lock(mu);
    pending.front()(9);
  });
  completer.join();
  finished.Wait();
  EXPECT_EQ(value, 9);
  EXPECT_EQ(resumed_on, pool_thread);
}

// Many suspended coroutines hold no thread: all of them wait at once, and
// one thread completes them, racing with their suspension.
TEST(Suspend, ThousandsWaitAtOnceAndAllGoOn) {
  constexpr int kTasks = 5000;
  std::mutex mu;
  std::vector<Completion<int>> pending;
  std::atomic<int> sum{0};
  WaitGroup wg;
  wg.Add(kTasks);
  // Started before the first Spawn, so that a completion can be called while the coroutine that
  // gave it out is still on its way to being suspended.
  std::thread completer([&] {
    int completed = 0;
    while (completed < kTasks) {
      std::vector<Completion<int>> batch;
      {
        std::lock_guard lock(mu);
        // Takes the whole batch so that the completions are called without mu: a call may run the
        // rest of the coroutine and its callback, and the starters need the lock meanwhile.
        batch.swap(pending);
      }
      for (auto& c : batch) c(1);
      completed += static_cast<int>(batch.size());
      if (batch.empty()) std::this_thread::yield();
    }
  });
  for (int i = 0; i < kTasks; ++i) {
    Spawn(
        [](std::mutex& m, std::vector<Completion<int>>& p) -> Task<int> {
          co_return co_await Suspend<int>([&](Completion<int> done) {
            std::lock_guard lock(m);
            p.push_back(std::move(done));
          });
        }(mu, pending),
        [&](int v) {
          sum.fetch_add(v);
          wg.Done();
        });
  }
  wg.Wait();
  completer.join();
  EXPECT_EQ(sum.load(), kTasks);
}

TEST(Blocking, RunsOffTheCoroutinePoolAndReturnsItsValue) {
  // The coroutine pool's threads are few; work that blocks goes elsewhere,
  // so blocking more calls than the pool has threads still finishes.
  constexpr int kCalls = 64;
  Event release;
  std::atomic<int> entered{0};
  std::atomic<int> sum{0};
  WaitGroup wg;
  wg.Add(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    Spawn(
        [](Event& r, std::atomic<int>& e) -> Task<int> {
          // Moves to the coroutine pool first, so that Blocking is called from one of its few
          // threads. If the wait were held there, later calls could not get in.
          co_await On(CoroutinePool());
          co_return co_await Blocking([&] {
            e.fetch_add(1);
            r.Wait();
            return 2;
          });
        }(release, entered),
        [&](int v) {
          sum.fetch_add(v);
          wg.Done();
        });
  }
  while (entered.load() < kCalls) std::this_thread::yield();
  // Reached only when all 64 calls are inside at the same time. With too few threads for them,
  // entered would stop short of 64 and the loop above would not end.
  release.Raise();
  wg.Wait();
  EXPECT_EQ(sum.load(), 2 * kCalls);
}

// SuspendCancellable: whichever of the completion and the context's end
// comes first decides; the other is ignored, whenever and wherever it comes.
TEST(SuspendCancellable, TheFirstOfCompletionAndCancellationWins) {
  for (const bool cancel_first : {false, true}) {
    SCOPED_TRACE(cancel_first ? "cancelled first" : "completed first");
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::mutex mu;
    // Kept outside the coroutine so that it can be called again after the outcome is settled.
    std::function<void(int)> completion;
    Event parked, finished;
    int got = 0;
    // The last function supplies the result when the context ends first: -1, which cannot be
    // mistaken for the completion's 7.
    Spawn(SuspendCancellable<int>(
              ctx,
              [&](auto done) {
                std::lock_guard lock(mu);
                completion = done;
                parked.Raise();
              },
              [] { return -1; }),
          [&](int v) {
            got = v;
            finished.Raise();
          });
    // completion is empty until then, and calling an empty std::function throws.
    parked.Wait();
    std::thread other([&, cancel = cancel] {
      if (cancel_first) {
        cancel();
      } else {
        std::lock_guard lock(mu);
        completion(7);
      }
    });
    other.join();
    finished.Wait();
    EXPECT_EQ(got, cancel_first ? -1 : 7);
    // The loser changes nothing.
    if (cancel_first) {
      std::lock_guard lock(mu);
      // The coroutine has finished by now, so whatever this call touches must outlast the
      // coroutine's frame.
      completion(7);
    } else {
      cancel();
    }
    EXPECT_EQ(got, cancel_first ? -1 : 7);
  }
}

TEST(SuspendCancellable, AnEndedContextGoesOnAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Nothing but the context could wake this task, so an end that came before the wait must still
  // be noticed.
  EXPECT_EQ(SyncWait(UntilDone(ctx)), ErrCanceled);
}

TEST(SleepUntil, SleepsOrEndsWithTheContext) {
  EXPECT_FALSE(SyncWait(SleepUntil(Context::Background(), Clock::now() + std::chrono::milliseconds(5))));
  // A time already past is a finished sleep, not an error.
  EXPECT_FALSE(SyncWait(SleepUntil(Context::Background(), Clock::now() - std::chrono::seconds(1))));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(5));
  // A sleep far longer than the hang guard of ctest: only the context can end it.
  EXPECT_EQ(SyncWait(SleepUntil(ctx, Clock::now() + std::chrono::hours(1))), ErrDeadlineExceeded);
  cancel();
}

TEST(WorkPool, TheDestructorRunsWhatIsQueuedFirst) {
  std::atomic<int> ran{0};
  {
    WorkPool pool(2);
    // Two threads are unlikely to have finished 100 pieces when the scope ends, so the destructor
    // meets a queue that is not empty. ran is declared outside because pieces still use it then.
    for (int i = 0; i < 100; ++i) pool.Post([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 100);
}

// Work that comes one piece at a time stays on one thread: the one that
// went idle last, whose memory and caches are warm. A pool that woke its
// threads in turn would spread it over all four.
TEST(WorkPool, WorkPostedToAnIdlePoolGoesToTheThreadThatWentIdleLast) {
  WorkPool pool(4);
  // A raised done[i] does not yet mean an idle thread: the one that ran the piece has still to go
  // back to waiting. A piece posted before that could rightly go to another thread.
  auto settle = [&] {
    while (pool.idle() != pool.size()) std::this_thread::yield();
  };
  // The pool's threads may still be starting; the first piece must find all four idle, like the
  // later ones.
  settle();
  constexpr int kPieces = 20;
  std::thread::id ran_on[kPieces];
  Event done[kPieces];  // outlive the pool's last use of them
  for (int i = 0; i < kPieces; ++i) {
    pool.Post([&, i] {
      ran_on[i] = std::this_thread::get_id();
      done[i].Raise();
    });
    done[i].Wait();
    settle();
  }
  for (int i = 1; i < kPieces; ++i) EXPECT_EQ(ran_on[i], ran_on[0]) << "piece " << i;
}

}  // namespace
}  // namespace tavrin::base
