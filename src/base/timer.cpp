#include "base/timer.h"

#include <map>
#include <thread>

#include "base/task.h"

namespace base {
namespace detail {
namespace {

// TimerThread runs scheduled functions at their time. Like the task pool it
// is never destroyed.
class TimerThread {
 public:
  TimerThread() { std::thread([this] { Run(); }).detach(); }

  uint64_t Add(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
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
      if (first->first.first > Clock::now()) {
        cv_.wait_until(lock, first->first.first);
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

  using Key = std::pair<Clock::time_point, uint64_t>;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> entries_;
  std::map<uint64_t, Key> by_id_;
  uint64_t next_id_ = 0;
};

TimerThread& Thread() {
  static TimerThread* t = new TimerThread();
  return *t;
}

}  // namespace

uint64_t Schedule(Clock::time_point when, std::function<void()> fn) {
  return Thread().Add(when, std::move(fn));
}

bool Unschedule(uint64_t handle) { return handle && Thread().Remove(handle); }

}  // namespace detail

struct Timer::State : std::enable_shared_from_this<Timer::State> {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t handle = 0;
  int running = 0;
  bool stopped = false;
};

Timer::Timer(std::function<void()> fn) : state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
}

Timer::~Timer() {
  Stop();
  std::unique_lock lock(state_->mu);
  state_->stopped = true;
  state_->cv.wait(lock, [&] { return state_->running == 0; });
}

bool Timer::Reset(Clock::duration d) {
  std::lock_guard lock(state_->mu);
  bool pending = detail::Unschedule(state_->handle);
  std::weak_ptr<State> weak = state_;
  state_->handle = detail::Schedule(Clock::now() + d, [weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      if (s->stopped) return;
      s->handle = 0;
      ++s->running;
    }
    Go([s] {
      s->fn();
      std::lock_guard lock(s->mu);
      if (--s->running == 0) s->cv.notify_all();
    });
  });
  return pending;
}

bool Timer::Stop() {
  std::lock_guard lock(state_->mu);
  bool pending = detail::Unschedule(state_->handle);
  state_->handle = 0;
  return pending;
}

Ticker::Ticker(Clock::duration interval) : interval_(interval), next_(Clock::now() + interval) {}

bool Ticker::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_ || ctx.Done()) return false;
    auto now = Clock::now();
    if (now >= next_) {
      // Skip the ticks that were missed instead of firing them in a burst.
      while (next_ <= now) next_ += interval_;
      return true;
    }
    cv_.wait_until(lock, ctx.StopToken(), next_, [&] { return stopped_; });
  }
}

void Ticker::Reset(Clock::duration interval) {
  std::lock_guard lock(mu_);
  interval_ = interval;
  next_ = Clock::now() + interval;
  stopped_ = false;
  cv_.notify_all();
}

void Ticker::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace base
