// A cancellable context: the cancellation and deadline that travel with a piece of work.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
//   auto item = ZIVO_TRY(queue.Pop(ctx));   // fails with "context deadline exceeded" after 5 s
//
// A Context is a cheap, copyable, thread-safe handle; copies share one state. A context is done
// once it is cancelled, its deadline passes or its parent is done; then Err() holds the cause for
// good. Cancelling a context does not touch its parent. Every context carries the clock its
// deadline runs on, and every wait of the kit on it blocks through that clock (so on a FakeClock
// the waiting thread counts for BlockUntil).
//
// Lock behaviour: Cancel sets the cause and wakes waiters under the context's own lock, then
// releases it and runs the done callbacks (children included) on the cancelling thread; a
// deadline cancels on the clock's timer thread (FakeClock: the thread calling Advance).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/waitable.h"

namespace zivo::base {

inline const Error kErrCanceled("context canceled");
inline const Error kErrDeadlineExceeded("context deadline exceeded");

namespace internal {
struct ContextNode;
}
struct CancelableContext;

// Keeps a done callback registered; destroying it does what Remove does.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&&) noexcept = default;
  DoneCallback& operator=(DoneCallback&&) noexcept = default;
  ~DoneCallback() = default;

  // Unregisters. If the callback is running on another thread, waits for it to return (so do not
  // call this while holding a lock the callback takes); from inside the callback it returns at
  // once. Idempotent.
  void Remove() { cb_.reset(); }

 private:
  friend class Context;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit DoneCallback(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
  std::unique_ptr<Callback> cb_;
};

class Context final : public Waitable {
 public:
  // The root of a tree: never done, no deadline. Its waits block through `clock`.
  static Context Background(Clock& clock = RealClock());

  Clock& clock() const;
  // Done() is a single atomic load, cheap enough for a per-packet check.
  bool Done() const;
  // The cause once done (kErrCanceled, kErrDeadlineExceeded or what the canceller gave), nullopt
  // while live.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context is done and returns its cause.
  Error Wait() const;

  // Runs `fn` once when the context is done, on the thread that makes it done, outside every lock
  // of the kit; at once on this thread if it is done already. `fn` must not block for long.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

  // Stop is requested on this token right after the context becomes done (Done() is true first).
  std::stop_token StopToken() const;

  // Waitable: ready once done.
  bool Ready() const override { return Done(); }
  void Subscribe(internal::Waiter& w) const override;
  void Unsubscribe(internal::Waiter& w) const override;

 private:
  friend class CancelFunc;
  friend CancelableContext WithCancel(const Context& parent);
  friend CancelableContext WithDeadline(const Context& parent, SteadyTime deadline);
  friend Context WithStopToken(const Context& parent, std::stop_token token);

  explicit Context(std::shared_ptr<internal::ContextNode> node) : node_(std::move(node)) {}

  std::shared_ptr<internal::ContextNode> node_;
};

// The right to cancel one context. Copyable; any thread; calls after the first (and calls on a
// context that is done already) do nothing.
class CancelFunc {
 public:
  void operator()(const Error& cause = kErrCanceled) const;

 private:
  friend CancelableContext WithCancel(const Context& parent);
  friend CancelableContext WithDeadline(const Context& parent, SteadyTime deadline);
  explicit CancelFunc(std::shared_ptr<internal::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<internal::ContextNode> node_;
};

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

// A child done when `parent` is (with the parent's cause) or when cancelled. Dropping every handle
// of a child that was never cancelled leaks nothing: it unregisters from its parent.
CancelableContext WithCancel(const Context& parent);
// As WithCancel, also done with kErrDeadlineExceeded once the clock's steady time reaches
// `deadline` (at once if it has). A later deadline than the parent's changes nothing.
CancelableContext WithDeadline(const Context& parent, SteadyTime deadline);
CancelableContext WithTimeout(const Context& parent, Duration timeout);
// A child also done with kErrCanceled once stop is requested on `token` (a std::jthread's, say).
Context WithStopToken(const Context& parent, std::stop_token token);

}  // namespace zivo::base
