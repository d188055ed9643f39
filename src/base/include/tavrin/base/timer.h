// Timers and tickers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <tavrin/base/context.h>

namespace tavrin::base {

// Timer runs a function once, on a task of its own, when its time comes.
// A new Timer is not armed. It is restartable: Reset re-arms it whether or
// not it already fired, and each arming fires at most once.
//
// Reset and Stop never wait for a running callback, so they may be called
// while holding a lock that the callback takes, and from the callback itself.
// A callback that has begun running is not affected by them; an arming that
// comes due while an earlier callback still runs starts another one.
//
// The destructor disarms the timer and waits for callbacks already running,
// so that nothing fn uses is freed under it. Do not destroy a Timer while
// holding a lock its callback takes (Stop it under the lock, destroy it after
// unlocking). A callback may destroy its own Timer (an owner clearing its
// entry from there, say); that does not wait, and fn lives until it returns.
// All members may be called from any thread.
class Timer {
 public:
  explicit Timer(std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Reset arms the timer to fire after d; returns true if an earlier arming
  // was still pending (it now never fires).
  bool Reset(Clock::duration d);
  // Stop disarms the timer; returns true if it was pending (so the callback
  // will not run for it), false if it had fired, was stopped or never armed.
  bool Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Ticker ticks at a fixed interval, starting one interval after creation.
// Ticks are not queued: a consumer that comes late gets one tick at once and
// the missed ones are dropped, so ticks never pile up. The interval must be
// positive (anything else aborts). All members may be called from any thread.
class Ticker {
 public:
  explicit Ticker(Clock::duration interval);
  // Wait blocks until the next tick (true) or until ctx is done or the
  // ticker is stopped (false).
  bool Wait(const Context& ctx);
  // Reset restarts the ticking with a new interval, the next tick one
  // interval from now; it also undoes Stop.
  void Reset(Clock::duration interval);
  // Stop ends the ticking: waiters return false until Reset.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::duration interval_;
  Clock::time_point next_;
  bool stopped_ = false;
  uint64_t resets_ = 0;
};

namespace detail {
// Schedule runs fn on the timer thread at `when`; fn must be short and must
// not block. Returns a handle for Unschedule, which reports whether fn was
// still pending (and so will never run).
uint64_t Schedule(Clock::time_point when, std::function<void()> fn);
bool Unschedule(uint64_t handle);
}  // namespace detail

}  // namespace tavrin::base
