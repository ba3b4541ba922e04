// The timer service on a Clock: one-shot timers (AfterFunc) and tickers.
//
// Callbacks run where the clock runs its timers: RealClock's timer thread (one for the process:
// keep them short, hand real work to a queue) or the thread calling FakeClock::Advance. No lock
// of the kit is held while they run.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/waitable.h"

namespace zivo::base {

namespace internal {
struct TimerState;
struct TickerState;
}  // namespace internal

// A pending call made by AfterFunc. Move-only; destroying it stops it. Stop and Reset may be
// called from any thread, the callback's own included.
class Timer {
 public:
  Timer();  // stopped: Stop and Reset return false, Reset does not arm it
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;  // stops the timer this one held
  ~Timer();

  // True when this prevented the call; false when it has run, is running (Stop does not wait for
  // it) or was stopped already.
  bool Stop();
  // Makes the call `d` from now, whether or not it ran or was stopped before. Returns true when
  // it was still pending (and that call is now replaced).
  bool Reset(Duration d);

 private:
  friend Timer AfterFunc(Clock& clock, Duration d, std::function<void()> fn);
  explicit Timer(std::unique_ptr<internal::TimerState> state);
  std::unique_ptr<internal::TimerState> state_;
};

// Calls `fn` once, `d` from now on `clock` (d <= 0: as soon as the clock runs timers).
[[nodiscard]] Timer AfterFunc(Clock& clock, Duration d, std::function<void()> fn);

// Ticks every `period`, starting one period from now. Like a channel of capacity one: a tick that
// comes while the last is still unreceived is dropped, so a slow receiver gets one tick, not a
// backlog. The tick carries the clock's steady time when it fired. A Waitable, ready while a tick
// is waiting. Thread-safe; destroying it stops it.
class Ticker final : public Waitable {
 public:
  // `period` > 0; anything else aborts the process.
  Ticker(Clock& clock, Duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  // Blocks until a tick is waiting and takes it; fails with ctx's cause once ctx is done
  // (checked first).
  Result<SteadyTime> Receive(const Context& ctx);
  // Takes the waiting tick, if any.
  std::optional<SteadyTime> TryReceive();
  // No more ticks; a tick already waiting stays.
  void Stop();
  // Restarts with a new period (> 0, else abort): the next tick one period from now.
  void Reset(Duration period);

  bool Ready() const override;
  void Subscribe(internal::Waiter& w) const override;
  void Unsubscribe(internal::Waiter& w) const override;

 private:
  std::shared_ptr<internal::TickerState> state_;
};

}  // namespace zivo::base
