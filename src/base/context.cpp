#include "base/context.h"

#include "base/timer.h"

namespace base {

const Error ErrCanceled = New("context canceled");
const Error ErrDeadlineExceeded = New("context deadline exceeded");

namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::stop_source source;
  mutable std::mutex mu;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<CancelState> parent;  // keeps the parent's token alive
  std::optional<std::stop_callback<std::function<void()>>> on_parent;
  uint64_t timer = 0;

  void Cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
    }
    source.request_stop();
    if (timer) detail::Unschedule(timer);
  }
  Error Err() const {
    std::lock_guard lock(mu);
    return err;
  }
};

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
  if (pstate && pstate->deadline && (!deadline || *pstate->deadline < *deadline)) {
    deadline = pstate->deadline;
  }
  state->deadline = deadline;
  auto node = std::make_shared<ContextNode>();
  node->parent = pnode;
  node->cancel = state;
  if (pstate) {
    state->parent = pstate;
    std::weak_ptr<CancelState> weak = state;
    std::weak_ptr<CancelState> weak_parent = pstate;
    // Registering runs the callback at once when the parent is already done.
    state->on_parent.emplace(pstate->source.get_token(), std::function<void()>([weak, weak_parent] {
                               auto child = weak.lock();
                               auto par = weak_parent.lock();
                               if (child) child->Cancel(par ? par->Err() : ErrCanceled);
                             }));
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
      state->timer = handle;
    }
  }
  return {ContextAccess::Make(std::move(node)), ContextAccess::MakeCancel(state)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewCancellable(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return NewCancellable(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return NewCancellable(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->cancel = nullptr;
  return ContextAccess::Make(std::move(node));
}

Error Sleep(const Context& ctx, Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = Clock::now() + d;
  cv.wait_until(lock, ctx.StopToken(), until, [] { return false; });
  return ctx.Err();
}

}  // namespace base
