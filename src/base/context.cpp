#include <tavrin/base/context.h>

#include <utility>

#include <tavrin/base/timer.h>

namespace tavrin::base {

// Other layers build their own error values from these during static
// initialisation, so they must exist before any ordinary static object.
const Error ErrCanceled __attribute__((init_priority(101))) = New("context canceled");
const Error ErrDeadlineExceeded __attribute__((init_priority(101))) =
    New("context deadline exceeded");

namespace detail {

struct CancelState;

// OnParentDone cancels the child when its parent is done. It holds a plain
// pointer: the child owns the registration, and destroying a stop_callback
// waits for a run of it that is under way on another thread.
struct OnParentDone {
  CancelState* child;
  void operator()() const noexcept;
};

struct CancelState {
  std::stop_source source;
  mutable std::mutex mu;
  Error err;       // guarded by mu; set before source is stopped
  uint64_t timer = 0;  // guarded by mu; the pending deadline, if any
  std::optional<Clock::time_point> deadline;  // fixed at creation
  std::shared_ptr<CancelState> parent;        // keeps the parent's stop state alive
  std::optional<std::stop_callback<OnParentDone>> on_parent;

  ~CancelState() {
    // First, so that a parent's cancellation running on another thread is
    // finished before any member goes away.
    on_parent.reset();
    if (timer) detail::Unschedule(timer);
  }

  void Cancel(const Error& why) {
    uint64_t pending;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      pending = std::exchange(timer, 0);
    }
    // Stopping runs the children's and waiters' callbacks, and one of them
    // may drop the last reference to this state: touch no member after it.
    source.request_stop();
    if (pending) detail::Unschedule(pending);
  }

  Error Err() const {
    std::lock_guard lock(mu);
    return err;
  }
};

void OnParentDone::operator()() const noexcept { child->Cancel(child->parent->Err()); }

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor, or null
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

std::shared_ptr<const ContextNode> MakeValueNode(const Context& parent, const void* key,
                                                 std::shared_ptr<const void> value) {
  auto n = std::make_shared<ContextNode>();
  n->parent = ContextAccess::Node(parent);
  n->cancel = n->parent ? n->parent->cancel : nullptr;
  n->key = key;
  n->value = std::move(value);
  return n;
}

}  // namespace detail

using detail::CancelState;
using detail::ContextNode;

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  return node_ && node_->cancel && node_->cancel->source.stop_requested();
}

Error Context::Err() const {
  if (!node_ || !node_->cancel) return Error();
  if (!node_->cancel->source.stop_requested()) return Error();
  return node_->cancel->Err();
}

std::stop_token Context::StopToken() const {
  if (!node_ || !node_->cancel) return std::stop_token();
  return node_->cancel->source.get_token();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_ || !node_->cancel) return std::nullopt;
  return node_->cancel->deadline;
}

const void* Context::FindValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled);
}

namespace {

std::pair<Context, CancelFunc> NewCancellable(const Context& parent,
                                              std::optional<Clock::time_point> deadline) {
  const auto& pnode = ContextAccess::Node(parent);
  auto state = std::make_shared<CancelState>();
  std::shared_ptr<CancelState> pstate = pnode ? pnode->cancel : nullptr;
  if (pstate && pstate->deadline && (!deadline || *pstate->deadline <= *deadline)) {
    // The parent ends first: the child ends with it (and with its reason)
    // and needs no timer of its own.
    state->deadline = pstate->deadline;
    deadline.reset();
  } else {
    state->deadline = deadline;
  }
  auto node = std::make_shared<ContextNode>();
  node->parent = pnode;
  node->cancel = state;
  if (pstate) {
    state->parent = pstate;
    // Registering runs the callback at once when the parent is already done.
    state->on_parent.emplace(pstate->source.get_token(), detail::OnParentDone{state.get()});
  }
  if (deadline && !state->source.stop_requested()) {
    if (*deadline <= Clock::now()) {
      state->Cancel(ErrDeadlineExceeded);
    } else {
      std::weak_ptr<CancelState> weak = state;
      uint64_t handle = detail::Schedule(*deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
      });
      std::lock_guard lock(state->mu);
      // Already done (the parent, or the deadline itself): nothing to keep.
      if (!state->err) state->timer = handle;
    }
  }
  return {ContextAccess::Make(std::move(node)), ContextAccess::MakeCancel(state)};
}

// Clock::now() + d without overflowing for huge timeouts.
Clock::time_point After(Clock::duration d) {
  auto now = Clock::now();
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewCancellable(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return NewCancellable(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return NewCancellable(parent, After(timeout));
}

Context WithoutCancel(const Context& parent) {
  // Nothing to take away: the parent itself has the values and no more.
  const auto& pnode = ContextAccess::Node(parent);
  if (!pnode || !pnode->cancel) return parent;
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->cancel = nullptr;
  return ContextAccess::Make(std::move(node));
}

Error Sleep(const Context& ctx, Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, ctx.StopToken(), After(d), [] { return false; });
  return ctx.Err();
}

}  // namespace tavrin::base
