// Cancellable contexts.
//
// A Context is a cheap immutable handle carrying a cancellation signal, an
// optional deadline and values. Derived contexts are cancelled when their
// parent is; cancelling a child never affects its parent. Every call, every
// outgoing request and every task gets its own context derived from the one
// that caused it.
//
// Thread safety: all operations may be called from any thread. Cancellation
// callbacks registered through StopToken run on the cancelling thread and
// must be short and must not throw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <tavrin/base/error.h>

namespace tavrin::base {

using Clock = std::chrono::steady_clock;

// The errors a context reports once it is done.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct CancelState;
struct ContextNode;
}  // namespace detail

// ContextKey identifies a context value by the key object's address, so
// keys of different layers never collide. Declare keys as objects with
// static storage duration, e.g. `inline constexpr base::ContextKey<int> kDepth;`
// or `const base::ContextKey<Foo> kFoo;` in a .cpp for a private key.
template <class T>
struct ContextKey {
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context {
 public:
  // A default Context is Background.
  Context() = default;
  // Background is never cancelled, has no deadline and no values.
  static Context Background();

  // Done reports whether the context was cancelled or its deadline passed.
  bool Done() const;
  // Err is nil while the context is live, then ErrCanceled or ErrDeadlineExceeded
  // (or the error a parent was cancelled with).
  Error Err() const;
  // StopToken is raised when the context is done. A context that can never be
  // cancelled returns a token with stop_possible() false.
  std::stop_token StopToken() const;
  std::optional<Clock::time_point> Deadline() const;

  // Value finds the value stored under key by the nearest WithValue, or null.
  // The value lives as long as any context that can see it.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<const detail::ContextNode> node_;
};

// CancelFunc cancels the context it came with. Calling it more than once, or
// after the context ended otherwise, does nothing. Copies share the target.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend struct ContextAccess;
  explicit CancelFunc(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// WithCancel derives a context that ends when cancel is called or the
// parent ends, whichever comes first. Call the CancelFunc once the work is
// over: that releases the registration with the parent and any timer.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// WithDeadline also ends, with ErrDeadlineExceeded, at the deadline. The
// child's deadline is the earlier of `deadline` and the parent's.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// WithoutCancel keeps the parent's values but none of its cancellation or deadline.
Context WithoutCancel(const Context& parent);

namespace detail {
std::shared_ptr<const ContextNode> MakeValueNode(const Context& parent, const void* key,
                                                 std::shared_ptr<const void> value);
}

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

// Wait blocks on cv until pred() holds or ctx is done; returns pred(). The
// lock must guard whatever pred reads, and whoever changes it must notify cv.
template <class Pred>
bool Wait(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
          Pred pred) {
  return cv.wait(lock, ctx.StopToken(), std::move(pred));
}

// WaitUntil is Wait that also gives up at `until`; returns pred().
template <class Pred>
bool WaitUntil(const Context& ctx, std::condition_variable_any& cv,
               std::unique_lock<std::mutex>& lock, Clock::time_point until, Pred pred) {
  return cv.wait_until(lock, ctx.StopToken(), until, std::move(pred));
}

// Sleep waits for d or until ctx is done; returns ctx.Err() (nil after a full sleep).
Error Sleep(const Context& ctx, Clock::duration d);

struct ContextAccess {
  static Context Make(std::shared_ptr<const detail::ContextNode> n) { return Context(std::move(n)); }
  static const std::shared_ptr<const detail::ContextNode>& Node(const Context& c) { return c.node_; }
  static CancelFunc MakeCancel(std::shared_ptr<detail::CancelState> s) { return CancelFunc(std::move(s)); }
};

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return ContextAccess::Make(
      detail::MakeValueNode(parent, &key, std::make_shared<const T>(std::move(value))));
}

}  // namespace tavrin::base
