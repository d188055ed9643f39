#include "base/task.h"

#include <chrono>
#include <deque>
#include <thread>

namespace base {
namespace {

// Pool keeps idle threads for reuse. It is never destroyed: its threads may
// still be parked when the process exits, and they touch nothing but the pool.
class Pool {
 public:
  void Submit(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(fn));
    if (idle_ > static_cast<int>(queue_.size()) - 1) {
      cv_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this] { Worker(); }).detach();
  }

 private:
  void Worker() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
        --idle_;
        if (!woke) return;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

void Go(std::function<void()> fn) { ThePool().Submit(std::move(fn)); }

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  wg_.Wait();
  cancel_();
}

void TaskGroup::Go(std::function<Error(const Context&)> fn) {
  wg_.Add(1);
  base::Go([this, fn = std::move(fn)] {
    Error err = fn(ctx_);
    if (err) {
      std::lock_guard lock(mu_);
      if (!first_) {
        first_ = err;
        cancel_();
      }
    }
    wg_.Done();
  });
}

Error TaskGroup::Wait() {
  wg_.Wait();
  cancel_();
  std::lock_guard lock(mu_);
  return first_;
}

void Event::Raise() {
  std::lock_guard lock(mu_);
  if (raised_) return;
  raised_ = true;
  cv_.notify_all();
}

bool Event::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_; });
}

bool Event::Wait(const Context& ctx) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, ctx.StopToken(), [&] { return raised_; });
}

}  // namespace base
