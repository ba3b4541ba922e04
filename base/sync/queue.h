// A bounded multi-producer multi-consumer FIFO with close.
//
// Producers Push (waits for room) or TryPush (refuses when full); consumers Pop (waits for an
// item) or TryPop. Close stops producers at once and lets consumers drain what is left, after
// which they get kErrQueueClosed. The queue is a Waitable, ready when an item is waiting or it is
// closed, so a consumer can Select over it.
//
// Thread-safe; one mutex, never held while running anything but T's move constructor and
// destructor. Storage grows with use, doubling up to `capacity` items, and is kept once grown, so
// a mostly idle queue of a large capacity costs little.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/select.h"
#include "base/sync/waitable.h"

namespace zivo::base {

inline const Error kErrQueueClosed("queue closed");
inline const Error kErrQueueFull("queue full");
inline const Error kErrQueueEmpty("queue empty");

template <class T>
class BoundedQueue final : public Waitable {
 public:
  // `capacity` >= 1; zero aborts the process.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0)
      std::abort();
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks until there is room, then appends `item`. Fails with kErrQueueClosed once closed (also
  // while waiting), or with ctx's cause once ctx is done (checked first). The item is moved from
  // only on success.
  Result<void> Push(const Context& ctx, T&& item) { return PushImpl(ctx, std::move(item)); }
  Result<void> Push(const Context& ctx, const T& item) { return PushImpl(ctx, item); }
  // Appends without waiting: kErrQueueClosed once closed, kErrQueueFull when full. The item is
  // moved from only on success.
  Result<void> TryPush(T&& item) { return TryPushImpl(std::move(item)); }
  Result<void> TryPush(const T& item) { return TryPushImpl(item); }

  // Blocks until an item is waiting and takes the oldest. After Close the remaining items still
  // come out; then kErrQueueClosed. Fails with ctx's cause once ctx is done (checked first).
  Result<T> Pop(const Context& ctx) {
    return internal::WaitFor<T>(ctx, mu_, poppers_, [&]() -> std::optional<Result<T>> {
      if (size_ == 0 && !closed_)
        return std::nullopt;
      return TakeLocked();
    });
  }
  // Takes the oldest item without waiting: kErrQueueEmpty when there is none, kErrQueueClosed
  // when closed and drained.
  Result<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Refuses further pushes and wakes every waiter; blocked producers fail with kErrQueueClosed.
  // Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_)
      return;
    closed_ = true;
    poppers_.NotifyAll();
    pushers_.NotifyAll();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return size_;
  }
  std::size_t Capacity() const { return capacity_; }

  // Waitable: an item is waiting or the queue is closed.
  bool Ready() const override {
    std::lock_guard lock(mu_);
    return size_ > 0 || closed_;
  }
  void Subscribe(internal::Waiter& w) const override {
    std::lock_guard lock(mu_);
    poppers_.Add(w);
  }
  void Unsubscribe(internal::Waiter& w) const override {
    std::lock_guard lock(mu_);
    poppers_.Remove(w);
  }

 private:
  // Waiters sleep only on an empty (poppers) or full (pushers) queue they saw after subscribing,
  // so a poke on the empty-to-non-empty and full-to-not-full edges reaches every one of them.
  template <class U>
  std::optional<Result<void>> PutLocked(U&& item) {
    if (closed_)
      return Fail(kErrQueueClosed);
    if (size_ == capacity_)
      return std::nullopt;
    if (size_ == ring_.size())
      GrowLocked();
    ring_[(head_ + size_) % ring_.size()].emplace(std::forward<U>(item));
    if (size_++ == 0)
      poppers_.NotifyAll();
    return Result<void>();
  }

  template <class U>
  Result<void> PushImpl(const Context& ctx, U&& item) {
    return internal::WaitFor<void>(ctx, mu_, pushers_,
                                   [&] { return PutLocked(std::forward<U>(item)); });
  }

  template <class U>
  Result<void> TryPushImpl(U&& item) {
    std::lock_guard lock(mu_);
    if (auto r = PutLocked(std::forward<U>(item)))
      return *r;
    return Fail(kErrQueueFull);
  }

  Result<T> TakeLocked() {
    if (size_ == 0)
      return Fail(closed_ ? kErrQueueClosed : kErrQueueEmpty);
    std::optional<T>& slot = ring_[head_];
    T item = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % ring_.size();
    if (size_-- == capacity_)
      pushers_.NotifyAll();
    return item;
  }

  // Called full: doubles the ring (at most to the capacity), the items in order from slot 0.
  void GrowLocked() {
    std::vector<std::optional<T>> bigger(std::min(capacity_, std::max<std::size_t>(4, 2 * size_)));
    for (std::size_t i = 0; i < size_; ++i) {
      std::optional<T>& slot = ring_[(head_ + i) % ring_.size()];
      bigger[i].emplace(std::move(*slot));
      slot.reset();
    }
    ring_.swap(bigger);
    head_ = 0;
  }

  mutable std::mutex mu_;
  std::size_t capacity_;
  std::vector<std::optional<T>> ring_;  // grows up to capacity_
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool closed_ = false;
  mutable internal::WaiterList poppers_;  // Pop and Select
  internal::WaiterList pushers_;
};

}  // namespace zivo::base
