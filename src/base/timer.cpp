#include <tavrin/base/timer.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <new>
#include <thread>

#include <tavrin/base/log.h>
#include <tavrin/base/task.h>

namespace tavrin::base {
namespace detail {
namespace {

// TimerThread runs scheduled functions at their time. Like the task pool it
// is never destroyed.
class TimerThread {
 public:
  TimerThread() {
    std::thread([this] { Run(); }).detach();
    pthread_atfork(&Prepare, &Parent, &Child);
  }

  uint64_t Add(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (!running_) {
      running_ = true;
      std::thread([this] { Run(); }).detach();
    }
    uint64_t id = ++next_id_;
    auto it = entries_.emplace(std::make_pair(when, id), std::move(fn)).first;
    by_id_[id] = it->first;
    if (it == entries_.begin()) cv_.notify_one();
    return id;
  }

  bool Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    entries_.erase(it->second);
    by_id_.erase(it);
    return true;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      auto now = Clock::now();
      if (first->first.first > now) {
        // Far-off times (a "never" deadline) are approached in steps so the
        // wait never converts a huge time point.
        // A copy: the entry may be removed while this waits.
        Clock::time_point until = std::min(first->first.first, now + std::chrono::hours(1));
        cv_.wait_until(lock, until);
        continue;
      }
      auto fn = std::move(first->second);
      by_id_.erase(first->first.second);
      entries_.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  // A forked child (a death test, say) has no timer thread: the next Add
  // starts one. The lock is held across the fork so the child's entries are
  // consistent.
  static void Prepare();
  static void Parent();
  static void Child();

  using Key = std::pair<Clock::time_point, uint64_t>;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> entries_;
  std::map<uint64_t, Key> by_id_;
  uint64_t next_id_ = 0;
  bool running_ = true;  // the thread exists in this process
};

TimerThread& Thread() {
  static TimerThread* t = new TimerThread();
  return *t;
}

void TimerThread::Prepare() { Thread().mu_.lock(); }
void TimerThread::Parent() { Thread().mu_.unlock(); }
void TimerThread::Child() {
  TimerThread& t = Thread();
  t.running_ = false;
  // The old condition variable may count waiters that do not exist here.
  new (&t.cv_) std::condition_variable();
  t.mu_.unlock();
}

}  // namespace

uint64_t Schedule(Clock::time_point when, std::function<void()> fn) {
  return Thread().Add(when, std::move(fn));
}

bool Unschedule(uint64_t handle) { return handle && Thread().Remove(handle); }

}  // namespace detail

// Each arming gets a generation number. A firing counts only while its
// generation is still the armed one, so a callback that the timer thread has
// already taken out of its queue when Reset or Stop comes is dropped rather
// than run late.
struct Timer::State {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;  // of the current arming
  bool armed = false;
  uint64_t handle = 0;  // the timer thread's entry for the current arming
  int running = 0;      // callbacks under way
  bool closed = false;  // the Timer is being destroyed

  static void Fire(const std::shared_ptr<State>& s, uint64_t generation) {
    {
      std::lock_guard lock(s->mu);
      if (s->closed || !s->armed || s->generation != generation) return;
      s->armed = false;
      s->handle = 0;
      ++s->running;
    }
    base::Go([s] {
      const State* outer = current;
      current = s.get();
      s->fn();
      current = outer;
      std::lock_guard lock(s->mu);
      if (--s->running == 0) s->cv.notify_all();
    });
  }

  // The timer whose callback runs on this thread, if any.
  static thread_local const State* current;

  // Disarms; reports whether an arming was pending. Needs mu.
  bool DisarmLocked() {
    bool pending = armed;
    if (handle) detail::Unschedule(handle);
    armed = false;
    handle = 0;
    return pending;
  }
};

Timer::Timer(std::function<void()> fn) : state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
}

thread_local const Timer::State* Timer::State::current = nullptr;

Timer::~Timer() {
  std::unique_lock lock(state_->mu);
  state_->DisarmLocked();
  state_->closed = true;
  if (State::current == state_.get()) {
    // Destroyed by its own callback (its owner dropped it from there): no
    // waiting, and fn, which is running, stays with the state until the
    // last running callback lets go of it.
    return;
  }
  state_->cv.wait(lock, [&] { return state_->running == 0; });
  // Release what fn holds here rather than on whichever thread drops the
  // state last.
  auto fn = std::move(state_->fn);
  state_->fn = nullptr;
  lock.unlock();
}

bool Timer::Reset(Clock::duration d) {
  std::lock_guard lock(state_->mu);
  bool pending = state_->DisarmLocked();
  uint64_t generation = ++state_->generation;
  state_->armed = true;
  std::weak_ptr<State> weak = state_;
  auto now = Clock::now();
  auto when = d > Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  state_->handle = detail::Schedule(when, [weak, generation] {
    if (auto s = weak.lock()) State::Fire(s, generation);
  });
  return pending;
}

bool Timer::Stop() {
  std::lock_guard lock(state_->mu);
  return state_->DisarmLocked();
}

namespace {
void CheckInterval(Clock::duration interval) {
  if (interval <= Clock::duration::zero()) {
    Abort("base::Ticker: non-positive interval");
  }
}
}  // namespace

Ticker::Ticker(Clock::duration interval) : interval_(interval), next_(Clock::now() + interval) {
  CheckInterval(interval);
}

bool Ticker::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_ || ctx.Done()) return false;
    auto now = Clock::now();
    if (now >= next_) {
      // Skip the ticks that were missed instead of firing them in a burst.
      next_ += ((now - next_) / interval_ + 1) * interval_;
      return true;
    }
    // Wake early on Stop and on Reset (which moves next_).
    // The wait reads its time point unlocked: pass a copy, not next_.
    uint64_t resets = resets_;
    Clock::time_point until = next_;
    cv_.wait_until(lock, ctx.StopToken(), until, [&] { return stopped_ || resets_ != resets; });
  }
}

void Ticker::Reset(Clock::duration interval) {
  CheckInterval(interval);
  std::lock_guard lock(mu_);
  interval_ = interval;
  next_ = Clock::now() + interval;
  stopped_ = false;
  ++resets_;
  cv_.notify_all();
}

void Ticker::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace tavrin::base
