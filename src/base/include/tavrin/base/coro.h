// Coroutine tasks: work that waits without holding a thread.
//
// A Task<T> is a lazily started coroutine that produces a T. Awaiting it
// from another coroutine starts it, and its end resumes the awaiter on the
// same thread, with no hand-over in between:
//
//   base::Task<base::Result<Forecast>> GetForecast(const base::Context& ctx, Client& client) {
//     auto points = co_await client.Get(ctx, pointsURL);   // holds no thread while waiting
//     if (!points) co_return base::Unexpected(points.error());
//     co_return co_await client.Get(ctx, points->forecastURL);
//   }
//
// Whoever starts a task from plain code owns it until it ends: Spawn runs a
// task and hands its value to a callback, SyncWait blocks the calling thread
// for it. A task is never resumed twice and never outlives its frame's owner.
//
// Waiting on something that completes through a callback is Suspend: it
// gives the callback side a Completion<T>, and the coroutine goes on, with
// the value, once the completion is called (from any thread). By default it
// goes on on CoroutinePool(), so that whatever completed it (an I/O worker,
// say) is not held up by the rest of the coroutine.
//
// Waiting on such a callback or on a context's end, whichever comes first,
// is SuspendCancellable; SleepUntil waits for a time (on the shared timer
// thread) the same way.
//
// Executors: CoroutinePool() is a fixed set of threads, one per core, for
// the work coroutines do between waits; it never grows, so it must not be
// blocked for long. BlockingPool() is the growable pool of Go, for work that
// may block: `co_await Blocking(fn)` runs fn there and goes on there.
//
// Coroutines must not throw: an exception escaping one ends the process.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include <tavrin/base/task.h>

namespace tavrin::base {

// Executor runs posted work on threads of its own.
class Executor {
 public:
  virtual ~Executor() = default;
  // Post queues fn to run soon on one of the executor's threads. It never
  // blocks and never runs fn before returning. fn must not throw.
  virtual void Post(std::function<void()> fn) = 0;
};

// WorkPool is an Executor with a fixed number of threads taking posted work
// in order. Work posted while threads are idle goes to the one that went
// idle last. The destructor runs what is still queued, then joins them.
class WorkPool final : public Executor {
 public:
  explicit WorkPool(size_t threads);
  ~WorkPool() override;
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void Post(std::function<void()> fn) override;
  size_t size() const;
  // idle is the number of threads waiting for work at this moment.
  size_t idle() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// CoroutinePool is the process's WorkPool for coroutine work: one thread
// per core (at least two), started on first use and never destroyed.
Executor& CoroutinePool();
// BlockingPool runs each posted function at once on a thread of Go's
// growable pool: work posted there never waits behind other work.
Executor& BlockingPool();

template <class T = void>
class Task;

// IsTask tells a Task type from any other.
template <class T>
inline constexpr bool IsTask = false;
template <class T>
inline constexpr bool IsTask<Task<T>> = true;

namespace detail {

// At its end a task resumes its awaiter (or nothing, when none awaits).
struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    return h.promise().continuation;
  }
  void await_resume() noexcept {}
};

template <class T>
struct TaskPromiseBase {
  std::coroutine_handle<> continuation = std::noop_coroutine();

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase<T> {
  std::optional<T> value;

  Task<T> get_return_object() noexcept;
  template <class U>
    requires std::is_convertible_v<U&&, T>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() { return std::move(*value); }
};

template <>
struct TaskPromise<void> : TaskPromiseBase<void> {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;

  Task() = default;
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  explicit operator bool() const { return static_cast<bool>(h_); }

  // Awaiting starts the task; the awaiter goes on when it ends.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    h_.promise().continuation = awaiter;
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

 private:
  friend struct detail::TaskPromise<T>;
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// Detached is a coroutine that starts at once and frees itself at its end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

}  // namespace detail

// Spawn starts task on the calling thread (it runs until it first waits)
// and calls done with its value on the thread that ends it; the task's
// frame is freed once done has returned. done must not throw.
template <class T, class Done>
void Spawn(Task<T> task, Done done) {
  [](Task<T> t, Done d) -> detail::Detached {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      d();
    } else {
      d(co_await std::move(t));
    }
  }(std::move(task), std::move(done));
}

// SyncWait runs task and blocks the calling thread until it ends. Never
// call it on a CoroutinePool thread: the task may need that thread to go on.
template <class T>
T SyncWait(Task<T> task) {
  Event signal;
  if constexpr (std::is_void_v<T>) {
    Spawn(std::move(task), [&] { signal.Raise(); });
    signal.Wait();
  } else {
    std::optional<T> out;
    Spawn(std::move(task), [&](T v) {
      out.emplace(std::move(v));
      signal.Raise();
    });
    signal.Wait();
    return std::move(*out);
  }
}

namespace detail {

// The state a Suspend shares with its Completion.
template <class T>
struct SuspendState {
  // 0: start is running, 1: the coroutine is suspended, 2: completed.
  std::atomic<int> phase{0};
  std::optional<T> value;
  std::coroutine_handle<> waiter;
  Executor* resume_on = nullptr;
};

}  // namespace detail

// Completion hands a value to a coroutine waiting in Suspend. It may be
// called from any thread, exactly once; copies share the one target.
template <class T>
class Completion {
 public:
  explicit Completion(std::shared_ptr<detail::SuspendState<T>> s) : state_(std::move(s)) {}

  void operator()(T value) const {
    auto& s = *state_;
    s.value.emplace(std::move(value));
    int expected = 0;
    // Completed while start was still running: Suspend goes on at once.
    if (s.phase.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) return;
    // expected == 1: the coroutine is suspended and ours to resume.
    std::coroutine_handle<> h = s.waiter;
    if (s.resume_on) {
      s.resume_on->Post([h] { h.resume(); });
    } else {
      h.resume();
    }
  }

 private:
  std::shared_ptr<detail::SuspendState<T>> state_;
};

// Suspend calls start(Completion<T>) and goes on with the value the
// completion is given: on resume_on (CoroutinePool() by default, null: on
// the completing thread itself), or at once when start completed it before
// returning. start must see to it that the completion is called, also when
// what it waits for is cancelled.
template <class T, class Start>
auto Suspend(Start start, Executor* resume_on = &CoroutinePool()) {
  struct Awaiter {
    Start start;
    std::shared_ptr<detail::SuspendState<T>> state;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      state->waiter = h;
      start(Completion<T>(state));
      int expected = 0;
      // True: suspended, the completion resumes us. False: already complete.
      return state->phase.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
    }
    T await_resume() { return std::move(*state->value); }
  };
  auto state = std::make_shared<detail::SuspendState<T>>();
  state->resume_on = resume_on;
  return Awaiter{std::move(start), std::move(state)};
}

// On moves the awaiting coroutine onto executor: it goes on there.
inline auto On(Executor& executor) {
  struct Awaiter {
    Executor& ex;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      ex.Post([h] { h.resume(); });
    }
    void await_resume() const noexcept {}
  };
  return Awaiter{executor};
}

// SuspendCancellable is Suspend that also goes on when ctx ends first, with
// the value on_done() gives then (called once, on the cancelling thread;
// it must be short). start's completion may still be called after that,
// from any thread: it is then ignored. Either way the coroutine goes on on
// the CoroutinePool (or at once, when it was over before start returned).
template <class T, class Start, class OnDone>
Task<T> SuspendCancellable(const Context& ctx, Start start, OnDone on_done) {
  // Whichever comes first takes the one completion.
  struct Once {
    std::atomic<bool> taken{false};
    std::optional<Completion<T>> done;
    void Give(T v) {
      if (!taken.exchange(true, std::memory_order_acq_rel)) (*done)(std::move(v));
    }
  };
  auto once = std::make_shared<Once>();
  // Destroyed before the coroutine goes on past this frame's end: its
  // destructor waits for a cancellation callback running on another thread.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  T value = co_await Suspend<T>([&](Completion<T> done) {
    once->done.emplace(std::move(done));
    start([once](T v) { once->Give(std::move(v)); });
    if (!once->taken.load(std::memory_order_acquire)) {
      on_stop.emplace(ctx.StopToken(), std::function<void()>([once, &on_done] { once->Give(on_done()); }));
    }
  });
  on_stop.reset();
  co_return value;
}

// UntilDone waits, holding no thread, until ctx ends; gives ctx's error.
inline Task<Error> UntilDone(const Context& ctx) {
  co_return co_await SuspendCancellable<Error>(ctx, [](auto) {}, [&] { return ctx.Err(); });
}

// SleepUntil waits until when or until ctx ends, holding no thread: nil
// after the full wait, else ctx's error.
Task<Error> SleepUntil(const Context& ctx, Clock::time_point when);

// Blocking runs fn on the BlockingPool and goes on there with its value:
// the way for a coroutine to call code that blocks.
template <class Fn>
auto Blocking(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    return [](Fn f) -> Task<void> {
      co_await On(BlockingPool());
      f();
    }(std::move(fn));
  } else {
    return [](Fn f) -> Task<R> {
      co_await On(BlockingPool());
      co_return f();
    }(std::move(fn));
  }
}

}  // namespace tavrin::base
