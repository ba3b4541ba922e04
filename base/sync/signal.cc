/*
 * Signal is a flag whose subscribers are poked only on the first Set. WaitGroup is a counter that
 * also keeps a count of returns to zero, so a zero followed at once by an Add still ends a wait.
 */
#include "base/sync/signal.h"

#include <cstdlib>

#include "base/sync/select.h"

namespace zivo::base {

void Signal::Set() {
  std::lock_guard lock(mu_);
  if (set_)
    return;
  set_ = true;
  waiters_.NotifyAll();
}

bool Signal::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

Result<void> Signal::Wait(const Context& ctx) const {
  if (auto r = Select(ctx, {*this}); !r)
    return Fail(r.error());
  return {};
}

void Signal::Subscribe(internal::Waiter& w) const {
  std::lock_guard lock(mu_);
  waiters_.Add(w);
}

void Signal::Unsubscribe(internal::Waiter& w) const {
  std::lock_guard lock(mu_);
  waiters_.Remove(w);
}

void WaitGroup::Add(std::int64_t delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ < 0)
    std::abort();
  if (count_ == 0 && delta != 0) {
    ++zeroes_;
    waiters_.NotifyAll();
  }
}

Result<void> WaitGroup::Wait(const Context& ctx) {
  std::optional<std::uint64_t> start;  // zeroes_ when the wait began
  return internal::WaitFor<void>(ctx, mu_, waiters_, [&]() -> std::optional<Result<void>> {
    // The count is recorded at the first attempt, under mu_. Example: start 4, Done gives count 0
    // and zeroes_ 5, an Add makes count 1, yet 5 != 4 ends the wait.
    if (!start)
      start = zeroes_;
    if (count_ == 0 || zeroes_ != *start)
      return Result<void>();
    return std::nullopt;
  });
}

}  // namespace zivo::base
