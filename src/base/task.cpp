#include <tavrin/base/task.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <tavrin/base/log.h>

namespace tavrin::base {
namespace {

[[noreturn]] void NegativeCount() {
  Abort("base::WaitGroup: negative counter");
}

// Pool keeps idle threads for reuse. It is never destroyed: its threads may
// still be parked when the process exits, and they touch nothing but the pool.
//
// A task is handed straight to one idle thread, or a new thread is started
// for it; tasks never wait in a queue behind running ones, so a task that
// blocks never delays another. Handing over to one particular thread wakes
// exactly that thread, and the most recently idle one is used first.
class Pool {
 public:
  Pool() { pthread_atfork(&Prepare, &Parent, &Child); }

  void Submit(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      lock.unlock();
      w->Give(std::move(fn));
      return;
    }
    ++threads_;
    lock.unlock();
    auto task = std::make_unique<std::function<void()>>(std::move(fn));
    try {
      std::thread([this, t = task.get()] {
        std::unique_ptr<std::function<void()>> own(t);
        Run(std::move(*own));
      }).detach();
      task.release();  // the thread owns it now
    } catch (const std::system_error& e) {
      // Out of threads: the task waits for a running thread to come free.
      lock.lock();
      if (--threads_ == 0) {
        Abort(std::string("base::Go: cannot start a thread: ") + e.what());
      }
      pending_.push_back(std::move(*task));
    }
  }

 private:
  // Worker is an idle thread's mailbox; it lives on that thread's stack.
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> task;   // guarded by mu
    std::atomic<bool> has_task{false};  // written under mu

    void Give(std::function<void()> fn) {
      std::lock_guard lock(mu);
      task = std::move(fn);
      has_task.store(true, std::memory_order_release);
      // Under the lock: once it is released the worker may run, finish and
      // exit, taking this mailbox with it.
      cv.notify_one();
    }

    // A thread that just finished a task looks for the next one for a few
    // microseconds before it sleeps: in a burst of tasks that saves a wake-up
    // (a system call on both sides) per task.
    bool Spin() const {
      auto until = std::chrono::steady_clock::now() + kSpinTime;
      for (int i = 1;; ++i) {
        if (has_task.load(std::memory_order_acquire)) return true;
        Pause();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
      }
    }
  };

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  static constexpr std::chrono::microseconds kSpinTime{25};

  void Run(std::function<void()> fn) {
    Worker self;
    for (;;) {
      fn();
      // Release the task's captures before the thread counts as free.
      fn = nullptr;
      {
        std::lock_guard lock(mu_);
        if (!pending_.empty()) {
          fn = std::move(pending_.front());
          pending_.pop_front();
          continue;
        }
        idle_.push_back(&self);
      }
      self.Spin();
      std::unique_lock mine(self.mu);
      if (!self.cv.wait_for(mine, kIdleTime, [&] { return self.has_task.load(); })) {
        mine.unlock();
        {
          std::lock_guard lock(mu_);
          auto it = std::find(idle_.begin(), idle_.end(), &self);
          if (it != idle_.end()) {
            idle_.erase(it);
            --threads_;
            return;
          }
        }
        // Taken off the idle list just now: a task is on its way.
        mine.lock();
        self.cv.wait(mine, [&] { return self.has_task.load(); });
      }
      fn = std::move(self.task);
      self.task = nullptr;
      self.has_task.store(false);
    }
  }

  // A forked child (a death test, say) has none of the pool's threads: it
  // forgets them and starts its own as needed. The lock is held across the
  // fork so the child gets the lists in a consistent state.
  static void Prepare();
  static void Parent();
  static void Child();

  static constexpr std::chrono::seconds kIdleTime{30};

  std::mutex mu_;
  std::vector<Worker*> idle_;  // most recently idle last
  std::deque<std::function<void()>> pending_;  // only when no thread could be started
  int threads_ = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

void Pool::Prepare() { ThePool().mu_.lock(); }
void Pool::Parent() { ThePool().mu_.unlock(); }
void Pool::Child() {
  Pool& p = ThePool();
  p.idle_.clear();
  p.threads_ = 0;
  p.mu_.unlock();
}

}  // namespace

void Go(std::function<void()> fn) { ThePool().Submit(std::move(fn)); }

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) NegativeCount();
  if (count_ == 0) cv_.notify_all();
}

// Notifying under the lock lets a waiter destroy the group as soon as Wait
// returns: Done touches nothing after it unlocks.
void WaitGroup::Done() { Add(-1); }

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
  base::Go([this, fn = std::move(fn)]() mutable {
    Error err = fn(ctx_);
    // The task's captures go before Done: the group may be gone right after.
    fn = nullptr;
    if (err) {
      bool first = false;
      {
        std::lock_guard lock(mu_);
        if (!first_) {
          first_ = err;
          first = true;
        }
      }
      // Outside the lock: cancelling runs the context's callbacks.
      if (first) cancel_();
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

}  // namespace tavrin::base
