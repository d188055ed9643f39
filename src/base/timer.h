// Timers and tickers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace base {

// Timer runs a function once, on a task of its own, when its time comes.
// It is restartable: Reset re-arms it whether or not it already fired.
// The destructor stops it and waits for a callback that is already running.
class Timer {
 public:
  explicit Timer(std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Reset arms the timer to fire after d; returns true if it was pending.
  bool Reset(Clock::duration d);
  // Stop disarms the timer; returns true if it was pending.
  bool Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Ticker ticks at a fixed interval, starting one interval after creation.
// Ticks are not queued: a slow consumer misses ticks rather than piling them up.
class Ticker {
 public:
  explicit Ticker(Clock::duration interval);
  // Wait blocks until the next tick (true) or until ctx is done or Stop is called (false).
  bool Wait(const Context& ctx);
  void Reset(Clock::duration interval);
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::duration interval_;
  Clock::time_point next_;
  bool stopped_ = false;
};

namespace detail {
// Schedule runs fn on the timer thread at `when`; fn must be short and must
// not block. Returns a handle for Unschedule, which reports whether fn was
// still pending (and so will never run).
uint64_t Schedule(Clock::time_point when, std::function<void()> fn);
bool Unschedule(uint64_t handle);
}  // namespace detail

}  // namespace base
