#include "toolkit/engine/task_runner.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace zivo::toolkit::engine {

struct TaskRunner::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, base::Clock& clock)
      : io(io),
        clock(clock),
        on_asio(&clock == &base::RealClock()),
        timer(on_asio ? std::make_unique<asio::steady_timer>(io) : nullptr) {}

  // Runs the oldest queued task; one of these is posted to the io_context per queued task.
  void RunOne() {
    Task task;
    {
      std::lock_guard lock(mu);
      if (ready.empty())
        return;
      task = std::move(ready.front());
      ready.pop_front();
    }
    task();
  }

  void QueueLocked(Task task) {
    ready.push_back(std::move(task));
    asio::post(io, [self = shared_from_this()] { self->RunOne(); });
  }

  void QueueDueLocked() {
    const base::SteadyTime now = clock.Steady();
    while (!delayed.empty() && delayed.begin()->first.first <= now) {
      QueueLocked(std::move(delayed.begin()->second));
      delayed.erase(delayed.begin());
    }
  }

  std::optional<base::SteadyTime> EarliestLocked() const {
    if (delayed.empty())
      return std::nullopt;
    return delayed.begin()->first.first;
  }

  // Asio mode, UI thread: queues what is due and arms the timer for the earliest of the rest.
  void ArmAsio() {
    std::optional<base::SteadyTime> next;
    {
      std::lock_guard lock(mu);
      if (stopped)
        return;
      QueueDueLocked();
      next = EarliestLocked();
    }
    if (!next || next == armed_at)
      return;
    armed_at = next;
    timer->expires_at(*next);
    timer->async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec == asio::error::operation_aborted)
        return;
      self->armed_at.reset();
      self->ArmAsio();
    });
  }

  // Clock mode, any thread (the clock's own calls are thread-safe and never call back inline).
  void ArmClockLocked() {
    std::optional<base::SteadyTime> next = EarliestLocked();
    if (next == armed_at)
      return;
    if (clock_timer != 0)
      clock.CancelTimer(clock_timer);
    clock_timer = 0;
    armed_at = next;
    if (!next)
      return;
    clock_timer = clock.Schedule(*next, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu);
        if (self->stopped)
          return;
        self->clock_timer = 0;
        self->armed_at.reset();
        self->QueueDueLocked();
        self->ArmClockLocked();
      }
    });
  }

  asio::io_context& io;
  base::Clock& clock;
  const bool on_asio;
  // Asio mode only; UI thread only. Freed at shutdown, while the io_context is surely alive.
  std::unique_ptr<asio::steady_timer> timer;

  std::mutex mu;
  bool stopped = false;                                                // guarded by mu
  std::deque<Task> ready;                                              // guarded by mu
  std::map<std::pair<base::SteadyTime, std::uint64_t>, Task> delayed;  // guarded by mu
  std::uint64_t sequence = 0;                                          // guarded by mu
  // The deadline armed now: UI thread only in Asio mode, guarded by mu in clock mode.
  std::optional<base::SteadyTime> armed_at;
  base::Clock::TimerId clock_timer = 0;  // guarded by mu
};

TaskRunner::TaskRunner(asio::io_context& io, base::Clock& clock)
    : state_(std::make_shared<State>(io, clock)) {}

TaskRunner::~TaskRunner() {
  Shutdown();
}

void TaskRunner::Post(Task task) {
  std::unique_lock lock(state_->mu);
  if (state_->stopped) {
    lock.unlock();
    return;  // `task` is destroyed here, outside the lock
  }
  state_->QueueLocked(std::move(task));
}

void TaskRunner::PostDelayed(base::Duration delay, Task task) {
  if (delay <= base::Duration::zero()) {
    Post(std::move(task));
    return;
  }
  std::unique_lock lock(state_->mu);
  if (state_->stopped) {
    lock.unlock();
    return;
  }
  const base::SteadyTime when = base::DeadlineAfter(state_->clock.Steady(), delay);
  state_->delayed.emplace(std::pair(when, state_->sequence++), std::move(task));
  if (state_->EarliestLocked() != when)
    return;
  if (!state_->on_asio) {
    state_->ArmClockLocked();
    return;
  }
  lock.unlock();
  if (state_->io.get_executor().running_in_this_thread())
    state_->ArmAsio();
  else
    asio::post(state_->io, [self = state_] { self->ArmAsio(); });
}

void TaskRunner::Shutdown() {
  std::deque<Task> ready;
  std::map<std::pair<base::SteadyTime, std::uint64_t>, Task> delayed;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped)
      return;
    state_->stopped = true;
    ready.swap(state_->ready);
    delayed.swap(state_->delayed);
    if (state_->clock_timer != 0)
      state_->clock.CancelTimer(state_->clock_timer);
    state_->clock_timer = 0;
  }
  state_->timer.reset();
  // The tasks die here, outside the lock: their destructors may post, which is refused now.
}

base::Clock& TaskRunner::clock() const {
  return state_->clock;
}

}  // namespace zivo::toolkit::engine
