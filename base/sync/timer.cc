/*
 * Keeps each Timer's and Ticker's state on the heap behind its handle and arms it on the Clock. A
 * Timer's scheduled call holds only a shared copy of the user function, so it can run after the
 * Timer is gone. A Ticker's call holds a weak pointer and a generation number, and Stop and Reset
 * raise the generation so that an already scheduled call finds itself stale. A fired tick fills a
 * one-slot field and pokes subscribers, and Receive, TryReceive and Select take it from there.
 */
#include "base/sync/timer.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "base/sync/select.h"

namespace zivo::base {
namespace internal {

struct TimerState {
  TimerState(Clock& c, std::function<void()> f)
      : clock(c), fn(std::make_shared<const std::function<void()>>(std::move(f))) {}

  // Called with mu held. It overwrites any earlier id, so a pending call must be cancelled first,
  // as Reset does.
  void ArmLocked(Duration d) {
    id = clock.Schedule(DeadlineAfter(clock.Steady(), d), [fn = fn] { (*fn)(); });
  }

  Clock& clock;
  // Shared with the scheduled call, which may outlive the Timer.
  const std::shared_ptr<const std::function<void()>> fn;
  std::mutex mu;
  std::optional<Clock::TimerId> id;  // guarded by mu
};

struct TickerState : std::enable_shared_from_this<TickerState> {
  TickerState(Clock& c, Duration p) : clock(c), period(p) {}

  void ArmLocked(SteadyTime when) {
    // The weak pointer lets the Ticker be destroyed while this call is still queued. gen and when
    // let Fire drop a stale call and keep to the grid.
    id = clock.Schedule(when, [weak = weak_from_this(), gen = generation, when] {
      if (auto s = weak.lock())
        s->Fire(gen, when);
    });
  }

  void Fire(std::uint64_t gen, SteadyTime when) {
    std::lock_guard lock(mu);
    if (gen != generation)
      return;  // stopped or reset since this call was scheduled
    const SteadyTime now = clock.Steady();
    // A tick already waiting is kept and the new one is dropped, so the slot holds the oldest
    // unreceived tick.
    if (!tick) {
      tick = now;
      waiters.NotifyAll();
    }
    // Keep to the original grid; skip the ticks a late timer thread missed.
    SteadyTime next = when + period;
    // Example with a 1 s period: when=2 s and now=4.5 s give next=3 s, then (1.5 s / 1 s)=1 plus 1
    // adds 2 periods, so next=5 s.
    if (next <= now)
      next += period * ((now - next) / period + 1);
    ArmLocked(next);
  }

  // Raising the generation turns a call already handed to the clock into a no-op, even when
  // CancelTimer comes too late to stop it.
  void StopLocked() {
    ++generation;
    if (id)
      clock.CancelTimer(*id);
    id.reset();
  }

  Clock& clock;
  std::mutex mu;
  Duration period;                   // guarded by mu
  std::uint64_t generation = 0;      // guarded by mu
  std::optional<Clock::TimerId> id;  // guarded by mu
  std::optional<SteadyTime> tick;    // guarded by mu; the channel's one slot
  WaiterList waiters;                // guarded by mu
};

}  // namespace internal

Timer::Timer() = default;

Timer::Timer(std::unique_ptr<internal::TimerState> state) : state_(std::move(state)) {}

Timer::Timer(Timer&& other) noexcept = default;

// Stops the call this Timer held before taking over other's state; other is left empty.
Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

Timer::~Timer() {
  Stop();
}

// A default or moved-from Timer has no state. id is cleared here, so a second Stop returns false.
bool Timer::Stop() {
  if (!state_)
    return false;
  std::lock_guard lock(state_->mu);
  if (!state_->id)
    return false;
  bool stopped = state_->clock.CancelTimer(*state_->id);
  state_->id.reset();
  return stopped;
}

bool Timer::Reset(Duration d) {
  if (!state_)
    return false;
  std::lock_guard lock(state_->mu);
  // The result comes only from cancelling the old call. Arming follows in every case, so a Timer
  // that has run or was stopped is armed again.
  bool pending = state_->id && state_->clock.CancelTimer(*state_->id);
  state_->ArmLocked(d);
  return pending;
}

Timer AfterFunc(Clock& clock, Duration d, std::function<void()> fn) {
  auto state = std::make_unique<internal::TimerState>(clock, std::move(fn));
  {
    std::lock_guard lock(state->mu);
    // ArmLocked expects mu held, even though no other thread can see this state yet.
    state->ArmLocked(d);
  }
  return Timer(std::move(state));
}

Ticker::Ticker(Clock& clock, Duration period)
    : state_(std::make_shared<internal::TickerState>(clock, period)) {
  // Checked only after state_ exists, since member initializers run before the body.
  if (period <= Duration::zero())
    std::abort();
  std::lock_guard lock(state_->mu);
  state_->ArmLocked(DeadlineAfter(clock.Steady(), period));
}

Ticker::~Ticker() {
  Stop();
}

Result<SteadyTime> Ticker::Receive(const Context& ctx) {
  internal::TickerState& s = *state_;
  return internal::WaitFor<SteadyTime>(ctx, s.mu, s.waiters,
                                       [&]() -> std::optional<Result<SteadyTime>> {
                                         if (!s.tick)
                                           return std::nullopt;
                                         // The tick is taken under s.mu and the slot is emptied,
                                         // so two receivers never get the same tick.
                                         return *std::exchange(s.tick, std::nullopt);
                                       });
}

std::optional<SteadyTime> Ticker::TryReceive() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->tick, std::nullopt);
}

void Ticker::Stop() {
  std::lock_guard lock(state_->mu);
  state_->StopLocked();
}

void Ticker::Reset(Duration period) {
  if (period <= Duration::zero())
    std::abort();
  std::lock_guard lock(state_->mu);
  // Stopping first makes any call scheduled under the old period stale; a tick already waiting
  // stays in the slot.
  state_->StopLocked();
  state_->period = period;
  state_->ArmLocked(DeadlineAfter(state_->clock.Steady(), period));
}

bool Ticker::Ready() const {
  std::lock_guard lock(state_->mu);
  return state_->tick.has_value();
}

void Ticker::Subscribe(internal::Waiter& w) const {
  std::lock_guard lock(state_->mu);
  state_->waiters.Add(w);
}

void Ticker::Unsubscribe(internal::Waiter& w) const {
  std::lock_guard lock(state_->mu);
  state_->waiters.Remove(w);
}

}  // namespace zivo::base
