// A Clock for tests: time stands still until the test moves it.
//
//   FakeClock clock;
//   std::jthread t([&] { worker.Run(Context::Background(clock)); });
//   ASSERT_TRUE(clock.BlockUntil(1));   // the worker is parked in a wait on this clock
//   clock.Advance(std::chrono::seconds(5));  // its timers fire here, in deadline order
//
// Every method is thread-safe. Timer callbacks run on the thread calling Advance, outside the
// clock's lock, so they may schedule timers, cancel them or read the time.
#pragma once

#include <cstddef>
#include <vector>

#include "base/clock/clock.h"
#include "base/clock/timer_queue.h"

namespace zivo::base {

class FakeClock final : public Clock {
 public:
  // 2023-11-14T22:13:20Z, an arbitrary fixed point so wall texts are reproducible.
  static constexpr WallTime kDefaultStart = WallTime(std::chrono::seconds(1'700'000'000));

  explicit FakeClock(WallTime start = kDefaultStart);
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // Moves wall and steady time forward by `d` (d >= 0; a negative `d` aborts). Due timers fire
  // one by one in deadline order, with the time standing at each one's deadline while it runs, so
  // a timer a callback sets within the span fires in this call too. Deadline waits whose deadline
  // passes are woken (which takes their mutexes: do not call Advance holding one). Returns when
  // every due callback has returned.
  void Advance(Duration d);
  // Moves wall time alone (steady time, timers and deadlines stay).
  void SetWall(WallTime t);
  void JumpWall(Duration d);

  // Blocks until at least `n` threads are blocked in WaitUntil on this clock (every blocking wait
  // of base/sync on a context of this clock goes through it). A thread counts from entering
  // WaitUntil until it returns from it. Gives up after `watchdog` of real time and returns false,
  // so a test that went wrong fails instead of hanging.
  [[nodiscard]] bool BlockUntil(std::size_t n, Duration watchdog = std::chrono::seconds(30));
  // Threads in WaitUntil now; timers pending now.
  std::size_t Blocked() const;
  std::size_t PendingTimers() const;

  WallTime Now() const override;
  SteadyTime Steady() const override;
  TimerId Schedule(SteadyTime when, std::function<void()> fn) override;
  bool CancelTimer(TimerId id) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 SteadyTime deadline, ConditionRef done) override;

 private:
  // A thread in WaitUntil. `fired` is guarded by the sleeper's own mutex; `due` and `waking` by
  // mu_. `waking` keeps the sleeper registered while Advance pokes it outside mu_.
  struct Sleeper {
    std::mutex* mu;
    std::condition_variable* cv;
    SteadyTime deadline;
    bool fired = false;
    bool due = false;
    bool waking = false;
  };

  // Moves steady (and with it wall) time to `t` if it is later; wakes sleepers due by then.
  // Called with `lock` held; releases it while waking.
  void MoveTo(std::unique_lock<std::mutex>& lock, SteadyTime t);

  mutable std::mutex mu_;
  std::condition_variable changed_;  // sleepers_ grew or a sleeper's `waking` cleared
  WallTime wall_;
  SteadyTime steady_;
  internal::TimerQueue timers_;
  std::vector<Sleeper*> sleepers_;
};

}  // namespace zivo::base
