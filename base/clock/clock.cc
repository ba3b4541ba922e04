#include "base/clock/clock.h"

#include <thread>

#include "base/clock/timer_queue.h"

namespace zivo::base {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }

  TimerId Schedule(SteadyTime when, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (!thread_.joinable())
      thread_ = std::thread([this] { Run(); });
    std::optional<SteadyTime> before = timers_.Next();
    TimerId id = timers_.Add(when, std::move(fn));
    if (!before || when < *before)
      wake_.notify_one();
    return id;
  }

  bool CancelTimer(TimerId id) override {
    std::lock_guard lock(mu_);
    return timers_.Remove(id);
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 SteadyTime deadline, ConditionRef done) override {
    if (deadline == SteadyTime::max()) {
      cv.wait(lock, done);
      return true;
    }
    return cv.wait_until(lock, deadline, done);
  }

 private:
  // The process's timer thread. The clock is never destroyed, so it runs until exit.
  [[noreturn]] void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      std::optional<SteadyTime> next = timers_.Next();
      if (!next) {
        wake_.wait(lock);
        continue;
      }
      std::optional<internal::TimerQueue::Due> due = timers_.PopDue(Steady());
      if (!due) {
        wake_.wait_until(lock, *next);
        continue;
      }
      lock.unlock();
      due->fn();
      due.reset();  // the callback's captures die outside the lock too
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  internal::TimerQueue timers_;
  std::thread thread_;
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: timers and waits may still use it while statics are torn down.
  static Clock* clock = new SystemClock();
  return *clock;
}

}  // namespace zivo::base
