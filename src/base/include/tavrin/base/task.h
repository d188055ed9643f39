// Tasks: work run concurrently on a shared, growable thread pool.
//
// Go never blocks and never queues behind busy work: when no pool thread is
// idle a new one is started, so a blocked task can never hold up another.
// Idle threads are kept for a while and reused. Whoever starts a task owns
// it and must know when it ends (WaitGroup, TaskGroup, or a signal of its
// own) before freeing anything the task uses.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>

namespace tavrin::base {

// Go starts fn on a pool thread. Cheap: a pool thread is reused when one is
// idle. fn must not throw.
void Go(std::function<void()> fn);

// WaitGroup counts running tasks: Add before starting one, Done when it ends
// (Done is Add(-1)), Wait until the count is zero. A negative count is a
// programming error and aborts. The group may be destroyed as soon as Wait
// has returned.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// TaskGroup runs tasks under one derived context; the first task to fail
// cancels that context for all others, and Wait returns that first error
// once every task has ended (nil when none failed). Wait and the destructor
// also cancel the context when the tasks are done. Go may be called from
// any thread, including from the group's own tasks, until Wait returns.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();  // waits for every task
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& context() const { return ctx_; }
  void Go(std::function<Error(const Context&)> fn);
  Error Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  WaitGroup wg_;
  std::mutex mu_;
  Error first_;
};

// Event is a signal raised once; waiters wake when it is raised. Raising it
// again does nothing. It may be destroyed as soon as a Wait has returned.
class Event {
 public:
  void Raise();
  bool Raised() const;
  void Wait() const;
  // Wait for the event or the context; true when the event was raised.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool raised_ = false;
};

}  // namespace tavrin::base
