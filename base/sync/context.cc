#include "base/sync/context.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/sync/select.h"

namespace zivo::base {
namespace internal {

struct ContextNode {
  using Link = std::stop_callback<std::function<void()>>;

  ContextNode(Clock& c, std::shared_ptr<ContextNode> p, std::optional<SteadyTime> d)
      : clock(c),
        parent(std::move(p)),
        deadline(d),
        stop(parent ? std::stop_source() : std::stop_source(std::nostopstate)) {}
  ~ContextNode() {
    if (timer)
      clock.CancelTimer(*timer);
  }

  std::optional<Error> Err() {
    if (!done.load(std::memory_order_acquire))
      return std::nullopt;
    std::lock_guard lock(mu);
    return err;
  }

  void Cancel(const Error& cause) {
    std::optional<Clock::TimerId> t;
    {
      std::lock_guard lock(mu);
      if (err)
        return;
      err = cause;
      done.store(true, std::memory_order_release);
      waiters.NotifyAll();
      t = std::exchange(timer, std::nullopt);
    }
    if (t)
      clock.CancelTimer(*t);
    // Runs the done callbacks, children's links among them, here and without our lock.
    stop.request_stop();
  }

  Clock& clock;
  // Kept alive so cancelling a grandparent still reaches a child whose parent handle was dropped.
  const std::shared_ptr<ContextNode> parent;
  const std::optional<SteadyTime> deadline;  // the earliest along the ancestors
  std::atomic<bool> done{false};
  std::mutex mu;
  std::optional<Error> err;             // guarded by mu
  WaiterList waiters;                   // guarded by mu
  std::optional<Clock::TimerId> timer;  // guarded by mu; the deadline's
  std::stop_source stop;                // a root is never stopped and has no stop state
  // Registrations that cancel this node: in the parent's callbacks and on a foreign stop token.
  // They hold only a weak reference, so dropping every handle of the node destroys it, and these
  // unregister with it.
  std::optional<Link> parent_link;
  std::optional<Link> token_link;
};

}  // namespace internal

namespace {

using internal::ContextNode;

std::shared_ptr<ContextNode> NewChild(const std::shared_ptr<ContextNode>& parent,
                                      std::optional<SteadyTime> deadline) {
  auto node = std::make_shared<ContextNode>(parent->clock, parent, deadline);
  std::weak_ptr<ContextNode> weak = node;
  ContextNode* p = parent.get();
  // Runs at once if the parent is done already.
  node->parent_link.emplace(p->stop.get_token(), [weak, p] {
    if (auto n = weak.lock())
      n->Cancel(p->Err().value_or(kErrCanceled));
  });
  return node;
}

}  // namespace

Context Context::Background(Clock& clock) {
  return Context(std::make_shared<ContextNode>(clock, nullptr, std::nullopt));
}

Clock& Context::clock() const {
  return node_->clock;
}

bool Context::Done() const {
  return node_->done.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  return node_->Err();
}

std::optional<SteadyTime> Context::Deadline() const {
  return node_->deadline;
}

Error Context::Wait() const {
  return Select(*this, std::span<const WaitSource>()).error();
}

DoneCallback Context::OnDone(std::function<void()> fn) const {
  return DoneCallback(
      std::make_unique<DoneCallback::Callback>(node_->stop.get_token(), std::move(fn)));
}

std::stop_token Context::StopToken() const {
  return node_->stop.get_token();
}

void Context::Subscribe(internal::Waiter& w) const {
  std::lock_guard lock(node_->mu);
  node_->waiters.Add(w);
}

void Context::Unsubscribe(internal::Waiter& w) const {
  std::lock_guard lock(node_->mu);
  node_->waiters.Remove(w);
}

void CancelFunc::operator()(const Error& cause) const {
  node_->Cancel(cause);
}

CancelableContext WithCancel(const Context& parent) {
  auto node = NewChild(parent.node_, parent.node_->deadline);
  return {Context(node), CancelFunc(node)};
}

CancelableContext WithDeadline(const Context& parent, SteadyTime deadline) {
  const std::optional<SteadyTime>& inherited = parent.node_->deadline;
  if (inherited && *inherited <= deadline)
    return WithCancel(parent);

  auto node = NewChild(parent.node_, deadline);
  Clock& clock = node->clock;
  if (clock.Steady() >= deadline) {
    node->Cancel(kErrDeadlineExceeded);
  } else if (!node->done.load(std::memory_order_acquire)) {
    std::weak_ptr<ContextNode> weak = node;
    Clock::TimerId id = clock.Schedule(deadline, [weak] {
      if (auto n = weak.lock())
        n->Cancel(kErrDeadlineExceeded);
    });
    bool kept;
    {
      std::lock_guard lock(node->mu);
      kept = !node->err;
      if (kept)
        node->timer = id;
    }
    // Done meanwhile (the timer fired, or the parent was cancelled): the timer is spent or moot.
    if (!kept)
      clock.CancelTimer(id);
  }
  return {Context(node), CancelFunc(node)};
}

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, DeadlineAfter(parent.clock().Steady(), timeout));
}

Context WithStopToken(const Context& parent, std::stop_token token) {
  auto node = NewChild(parent.node_, parent.node_->deadline);
  std::weak_ptr<ContextNode> weak = node;
  node->token_link.emplace(std::move(token), [weak] {
    if (auto n = weak.lock())
      n->Cancel(kErrCanceled);
  });
  return Context(node);
}

}  // namespace zivo::base
