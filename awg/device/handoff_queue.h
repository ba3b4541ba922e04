// The bounded FIFO the data plane's routines hand batches over with.
//
// Every batch crosses two of these on each side, so what a hand-over costs is what a packet
// costs: a push wakes one sleeping consumer, and only when no wake-up is on its way to one
// already (a queue that a busy consumer drains wakes nobody), and it wakes it after letting go of
// the lock, so that the consumer does not run only to block on it. Several consumers (the
// workers) share the items between them: each push wakes at most one.
//
// Thread-safe; one mutex, held only while moving items in or out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace awg::device {

template <class T>
class HandoffQueue {
 public:
  // `capacity` >= 1; zero aborts the process.
  explicit HandoffQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0)
      std::abort();
  }
  HandoffQueue(const HandoffQueue&) = delete;
  HandoffQueue& operator=(const HandoffQueue&) = delete;

  // Waits while the queue is full. False once closed (also while waiting): `item` is then left
  // untouched.
  bool Push(T&& item) { return PushWaking(std::move(item), true); }
  // As Push, but wakes nobody: the item waits for a later push or Wake to wake a consumer, or
  // for one that comes by on its own.
  bool PushQuietly(T&& item) { return PushWaking(std::move(item), false); }
  // Wakes one sleeping consumer, when there is an item and no wake-up is on its way already.
  void Wake() {
    std::unique_lock lock(mu_);
    if (size_ == 0) {
      lock.unlock();
      return;
    }
    WakeOneAndUnlock(lock);
  }
  // Without waiting: false when full or closed, `item` left untouched.
  bool TryPush(T&& item) {
    std::unique_lock lock(mu_);
    if (closed_ || size_ == capacity_)
      return false;
    PutLocked(std::move(item));
    WakeOneAndUnlock(lock);
    return true;
  }

  // Waits for the oldest item; none once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    WaitLocked(lock);
    return TakeAndUnlock(lock);
  }
  // The oldest item without waiting, or none.
  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    return TakeAndUnlock(lock);
  }
  // The oldest item without waiting when `take(item)` says so; none otherwise.
  template <class Pred>
  std::optional<T> TryPopIf(Pred&& take) {
    std::unique_lock lock(mu_);
    if (size_ == 0 || !take(std::as_const(*ring_[head_])))
      return std::nullopt;
    return TakeAndUnlock(lock);
  }
  // Waits as Pop does, but leaves the item in the queue.
  void WaitForItem() {
    std::unique_lock lock(mu_);
    WaitLocked(lock);
  }

  // Refuses further pushes and wakes every waiter; consumers still drain what is left.
  // Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return size_;
  }

 private:
  void WaitLocked(std::unique_lock<std::mutex>& lock) {
    while (size_ == 0 && !closed_) {
      ++sleepers_;
      notEmpty_.wait(lock);
      --sleepers_;
      if (wakes_ > 0)
        --wakes_;
    }
  }

  bool PushWaking(T&& item, bool wake) {
    std::unique_lock lock(mu_);
    while (!closed_ && size_ == capacity_) {
      ++pushersWaiting_;
      notFull_.wait(lock);
      --pushersWaiting_;
    }
    if (closed_)
      return false;
    PutLocked(std::move(item));
    if (wake)
      WakeOneAndUnlock(lock);
    return true;
  }

  void PutLocked(T&& item) {
    if (size_ == ring_.size())
      GrowLocked();
    ring_[(head_ + size_) % ring_.size()].emplace(std::move(item));
    ++size_;
  }

  // A sleeper is woken only when none is on its way already: one that is will find this item
  // too, since it takes items until the queue is empty before it sleeps again.
  void WakeOneAndUnlock(std::unique_lock<std::mutex>& lock) {
    const bool wake = sleepers_ > wakes_;
    if (wake)
      ++wakes_;
    lock.unlock();
    if (wake)
      notEmpty_.notify_one();
  }

  std::optional<T> TakeAndUnlock(std::unique_lock<std::mutex>& lock) {
    if (size_ == 0)
      return std::nullopt;
    std::optional<T> item(std::move(*ring_[head_]));
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    const bool wasFull = size_-- == capacity_;
    const bool wake = wasFull && pushersWaiting_ > 0;
    lock.unlock();
    if (wake)
      notFull_.notify_all();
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
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  const std::size_t capacity_;
  std::vector<std::optional<T>> ring_;  // grows up to capacity_
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  int sleepers_ = 0;  // consumers waiting in Pop
  int wakes_ = 0;     // of those, woken and not yet running
  int pushersWaiting_ = 0;
  bool closed_ = false;
};

}  // namespace awg::device
