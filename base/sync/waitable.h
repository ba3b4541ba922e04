// The one wake-up mechanism of the kit. A blocking wait parks its thread on a Waiter and
// subscribes it to every source it waits on (a context, a queue, a ticker, a signal); a source
// pokes its subscribers whenever it may have become ready. Each wait polls the sources after
// subscribing and again after every poke, so no wake-up is lost between a check and the sleep.
//
// Lock order: a source's own mutex, then a Waiter's (a leaf: nothing is locked under it but the
// clock's). No user callback runs under either.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock/clock.h"

namespace zivo::base {

namespace internal {

// One blocked thread's parking spot. Lives on that thread's stack for the length of one wait.
class Waiter {
 public:
  explicit Waiter(Clock& clock) : clock_(clock) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Any thread, usually under a source's mutex: wakes the waiting thread (or its next Wait).
  void Notify();
  // The owning thread: blocks through the clock until Notify has been called since the last
  // Wait returned, and consumes that notification.
  void Wait();

 private:
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// A source's subscribers; guarded by the source's mutex.
class WaiterList {
 public:
  void Add(Waiter& w) { list_.push_back(&w); }
  void Remove(Waiter& w);
  void NotifyAll();
  bool Empty() const { return list_.empty(); }

 private:
  std::vector<Waiter*> list_;
};

}  // namespace internal

// Something Select can wait on. Ready() is level-triggered and only a hint for the moment it was
// taken: with several consumers an item Select reported may be gone by the time the caller takes
// it, so consumers take with a Try* call and loop.
class Waitable {
 public:
  virtual bool Ready() const = 0;
  // The kit's hooks for Select and its own waits: between Subscribe and Unsubscribe the source
  // notifies `w` whenever it may have become ready.
  virtual void Subscribe(internal::Waiter& w) const = 0;
  virtual void Unsubscribe(internal::Waiter& w) const = 0;

 protected:
  Waitable() = default;
  Waitable(const Waitable&) = default;
  Waitable& operator=(const Waitable&) = default;
  ~Waitable() = default;
};

}  // namespace zivo::base
