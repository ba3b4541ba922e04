// Time as the rest of the code base sees it: wall time, steady time, timers and a deadline wait,
// all behind one injectable interface. RealClock() is the machine's clock; FakeClock
// (fake_clock.h) is the test double that moves only when a test says so.
//
// Deadlines and timers are always on steady time; wall time is only read (for log lines, RFC 3339
// stamps, certificate checks) and may jump.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>

namespace zivo::base {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// A borrowed `bool()` callable for WaitUntil: never stored, called only during the wait, always
// with the caller's lock held.
class ConditionRef {
 public:
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, ConditionRef> && std::invocable<F&>)
      ConditionRef(F&& f)  // NOLINT: implicit, so a lambda can be passed as it stands
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o) -> bool { return (*static_cast<std::remove_reference_t<F>*>(o))(); }) {}

  bool operator()() const { return call_(obj_); }

 private:
  void* obj_;
  bool (*call_)(void*);
};

class Clock {
 public:
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;

  // Wall time: may jump (NTP, the user, FakeClock::SetWall).
  virtual WallTime Now() const = 0;
  // Monotonic time: never goes back; every deadline and timer is on it.
  virtual SteadyTime Steady() const = 0;

  // Runs `fn` once when steady time reaches `when` (at once, or at the next FakeClock::Advance,
  // when `when` has passed already). Timers due at the same time run in the order they were
  // scheduled. `fn` never runs under the clock's lock and may call back into the clock; it runs on
  // the clock's timer thread (RealClock: one thread for every timer of the process, so `fn` must
  // be short and must not block) or on the thread calling FakeClock::Advance.
  // The base/sync timer service (AfterFunc, Ticker) is the interface for the rest of the code.
  virtual TimerId Schedule(SteadyTime when, std::function<void()> fn) = 0;
  // True when the timer was pending and now never runs; false when it ran, is running or was
  // cancelled already. Does not wait for a running callback.
  virtual bool CancelTimer(TimerId id) = 0;

  // Blocks on `cv` until `done()` is true or steady time reaches `deadline` (SteadyTime::max():
  // no deadline), and returns done() as it stands on return. `lock` holds `cv`'s mutex on entry
  // and on return and is released while blocked, as with std::condition_variable; `done` is
  // evaluated with it held. Whoever makes `done()` true must notify `cv` under that mutex.
  // On a FakeClock the deadline passes only through Advance, and the blocked thread counts for
  // FakeClock::BlockUntil.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         SteadyTime deadline, ConditionRef done) = 0;
};

// `now + d`, saturating at SteadyTime::max() (so Duration::max() means "never").
inline SteadyTime DeadlineAfter(SteadyTime now, Duration d) {
  if (d > Duration::zero() && d >= SteadyTime::max() - now)
    return SteadyTime::max();
  return now + d;
}

// The machine's clock; lives for the whole process (its timer thread starts on first use).
Clock& RealClock();

}  // namespace zivo::base
