#include <tavrin/base/coro.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <tavrin/base/log.h>
#include <tavrin/base/task.h>
#include <tavrin/base/timer.h>

namespace tavrin::base {

namespace {
// A pool thread's stack. Coroutines run the engine's recursive work on it
// (checking and formatting arguments nested as deep as the JSON reader
// allows), so it gets room for that in sanitizer builds too, whose frames
// are several times larger. Only the pages it touches take memory.
constexpr size_t kStackSize = size_t{16} << 20;
}  // namespace

struct WorkPool::State {
  // An idle thread, waiting to be handed work.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;  // guarded by mu
  };

  std::mutex mu;
  std::deque<std::function<void()>> queue;  // guarded by mu
  // The idle threads, the one that went idle last at the back: work goes
  // to it, whose stack, caches and allocator arena are the warmest. A call
  // that runs alone (one request after another) then stays on one thread
  // instead of visiting each in turn, each time on memory it has to touch
  // afresh.
  std::vector<Idle*> idle;  // guarded by mu
  bool stopping = false;    // guarded by mu
  std::vector<pthread_t> threads;

  static void* Main(void* self) {
    static_cast<State*>(self)->Run();
    return nullptr;
  }

  void Run() {
    Idle me;
    std::unique_lock lock(mu);
    for (;;) {
      if (!queue.empty()) {
        std::function<void()> fn = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;  // its captures end before the lock is taken again
        lock.lock();
        continue;
      }
      if (stopping) return;  // and nothing is left to run
      me.woken = false;
      idle.push_back(&me);
      me.cv.wait(lock, [&] { return me.woken; });
    }
  }

  // wakeLocked hands the queue's news to the thread that went idle last.
  // Under mu, so that the thread cannot end (and its Idle with it) before
  // the notice.
  void wakeLocked() {
    if (idle.empty()) return;  // every thread is running and takes the work next
    Idle* w = idle.back();
    idle.pop_back();
    w->woken = true;
    w->cv.notify_one();
  }
};

WorkPool::WorkPool(size_t threads) : state_(std::make_unique<State>()) {
  threads = std::max<size_t>(threads, 1);
  state_->threads.reserve(threads);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_setstacksize(&attr, std::max(size, kStackSize));
  for (size_t i = 0; i < threads; ++i) {
    pthread_t t;
    if (int err = pthread_create(&t, &attr, &State::Main, state_.get()); err != 0) {
      Abort("base::WorkPool: cannot start a thread: " + std::system_category().message(err));
    }
    state_->threads.push_back(t);
  }
  pthread_attr_destroy(&attr);
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    while (!state_->idle.empty()) state_->wakeLocked();
  }
  for (pthread_t t : state_->threads) pthread_join(t, nullptr);
}

void WorkPool::Post(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(fn));
  state_->wakeLocked();
}

size_t WorkPool::size() const { return state_->threads.size(); }

size_t WorkPool::idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

Executor& CoroutinePool() {
  // Leaked on purpose, like Go's pool: its threads may still be parked in it
  // when the process exits.
  static WorkPool* pool = new WorkPool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

namespace {
class GoExecutor final : public Executor {
 public:
  void Post(std::function<void()> fn) override { Go(std::move(fn)); }
};
}  // namespace

Executor& BlockingPool() {
  static GoExecutor executor;
  return executor;
}

Task<Error> SleepUntil(const Context& ctx, Clock::time_point when) {
  if (ctx.Done()) co_return ctx.Err();
  // The timer entry, for the cancellation to take back; 0 until scheduled.
  auto handle = std::make_shared<std::atomic<uint64_t>>(0);
  co_return co_await SuspendCancellable<Error>(
      ctx,
      [&](auto done) { handle->store(detail::Schedule(when, [done] { done(Error()); })); },
      [&] {
        detail::Unschedule(handle->load());
        return ctx.Err();
      });
}

}  // namespace tavrin::base
