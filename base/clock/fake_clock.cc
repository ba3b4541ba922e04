/*
 * FakeClock keeps wall and steady time, the timer queue and the list of waiting threads under one
 * mutex, mu_. Advance pops due timers in deadline order, moves time to each deadline and runs each
 * callback with mu_ released. MoveTo wakes sleepers whose deadline has passed by notifying them
 * under their own mutexes. A WaitUntil caller registers a stack Sleeper and stays registered until
 * its waker clears `waking`, so MoveTo never touches a Sleeper that is gone. changed_ wakes both
 * BlockUntil and sleepers waiting for `waking` to clear.
 */
#include "base/clock/fake_clock.h"

#include <algorithm>
#include <cstdlib>

namespace zivo::base {

// Steady time starts at an arbitrary fixed point well away from zero.
FakeClock::FakeClock(WallTime start) : wall_(start), steady_(std::chrono::hours(1)) {}

WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime FakeClock::Steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

void FakeClock::JumpWall(Duration d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

Clock::TimerId FakeClock::Schedule(SteadyTime when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  return timers_.Add(when, std::move(fn));
}

bool FakeClock::CancelTimer(TimerId id) {
  std::lock_guard lock(mu_);
  return timers_.Remove(id);
}

std::size_t FakeClock::Blocked() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.Size();
}

bool FakeClock::BlockUntil(std::size_t n, Duration watchdog) {
  std::unique_lock lock(mu_);
  // wait_for uses real time; the count is rechecked whenever a sleeper registers or a wake ends.
  return changed_.wait_for(lock, watchdog, [&] { return sleepers_.size() >= n; });
}

void FakeClock::Advance(Duration d) {
  if (d < Duration::zero())
    std::abort();
  std::unique_lock lock(mu_);
  // Saturates, so Advance(Duration::max()) moves time to SteadyTime::max() instead of overflowing.
  const SteadyTime target = DeadlineAfter(steady_, d);
  // The queue is queried again after each callback, so a timer that a callback sets within the
  // span still fires in this call.
  while (std::optional<internal::TimerQueue::Due> due = timers_.PopDue(target)) {
    MoveTo(lock, due->when);
    lock.unlock();
    due->fn();
    // Destroys the callable, and whatever it captured, before mu_ is taken again.
    due.reset();
    lock.lock();
  }
  MoveTo(lock, target);
}

void FakeClock::MoveTo(std::unique_lock<std::mutex>& lock, SteadyTime t) {
  // Time never moves back: a timer set in the past runs at the current time.
  if (t > steady_) {
    wall_ += std::chrono::duration_cast<WallTime::duration>(t - steady_);
    steady_ = t;
  }
  std::vector<Sleeper*> wake;
  for (Sleeper* s : sleepers_) {
    // `due` stops a second MoveTo from poking a sleeper that has already been woken but has not
    // yet left.
    if (s->due || s->deadline > steady_)
      continue;
    s->due = true;
    s->waking = true;
    wake.push_back(s);
  }
  if (wake.empty())
    return;
  // A sleeper's mutex comes before ours (it holds it when it registers), so poke it with ours
  // released; `waking` keeps the sleeper from leaving, and so from freeing its mutex, meanwhile.
  lock.unlock();
  for (Sleeper* s : wake) {
    std::lock_guard g(*s->mu);
    s->fired = true;
    s->cv->notify_all();
  }
  lock.lock();
  for (Sleeper* s : wake)
    s->waking = false;
  changed_.notify_all();
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          SteadyTime deadline, ConditionRef done) {
  if (done())
    return true;
  Sleeper self{.mu = lock.mutex(), .cv = &cv, .deadline = deadline};
  bool passed;
  {
    std::lock_guard g(mu_);
    // A deadline at or before now counts as passed: nothing is registered, and the result is
    // done().
    passed = deadline <= steady_;
    if (!passed) {
      sleepers_.push_back(&self);
      changed_.notify_all();
    }
  }
  if (passed)
    return done();

  // `fired` is set under this sleeper's mutex, which is held here between checks, so a wake cannot
  // be missed.
  while (!self.fired && !done())
    cv.wait(lock);

  auto leave = [&] { std::erase(sleepers_, &self); };
  bool waking;
  {
    std::lock_guard g(mu_);
    waking = self.waking;
    if (!waking)
      leave();
  }
  // This sleeper's mutex is released before mu_ is taken, keeping the lock order. It leaves
  // sleepers_ only once the waker has finished with `self`.
  if (waking) {
    lock.unlock();
    {
      std::unique_lock g(mu_);
      changed_.wait(g, [&] { return !self.waking; });
      leave();
    }
    lock.lock();
  }
  return done();
}

}  // namespace zivo::base
