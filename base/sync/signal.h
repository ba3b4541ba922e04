// A one-shot Signal and a reusable WaitGroup. Both are thread-safe and hold one mutex each;
// neither runs a callback.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/waitable.h"

namespace zivo::base {

// An event that happens once: Set wakes every waiter, and every later Wait returns at once.
class Signal final : public Waitable {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Idempotent.
  void Set();
  bool IsSet() const;
  // Blocks until set; fails with ctx's cause if ctx is done first (a done ctx wins).
  Result<void> Wait(const Context& ctx) const;

  bool Ready() const override { return IsSet(); }
  void Subscribe(internal::Waiter& w) const override;
  void Unsubscribe(internal::Waiter& w) const override;

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  mutable internal::WaiterList waiters_;
};

// Counts outstanding work. Wait returns once the counter is zero; the group can be used again
// after that. A Wait that starts while the counter is above zero returns when it next reaches
// zero, even if an Add raises it again before the waiter wakes.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // `delta` may be negative; a counter below zero (a Done without its Add) aborts the process.
  void Add(std::int64_t delta);
  void Done() { Add(-1); }
  // Blocks until the counter is zero; fails with ctx's cause if ctx is done first.
  Result<void> Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::int64_t count_ = 0;
  std::uint64_t zeroes_ = 0;  // how often the counter came down to zero
  internal::WaiterList waiters_;
};

}  // namespace zivo::base
