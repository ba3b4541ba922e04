// Pending timers of a clock, earliest first. Not thread-safe: the owning clock guards it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/clock/clock.h"

namespace zivo::base::internal {

class TimerQueue {
 public:
  struct Due {
    SteadyTime when;
    std::function<void()> fn;
  };

  Clock::TimerId Add(SteadyTime when, std::function<void()> fn);
  // True when `id` was pending.
  bool Remove(Clock::TimerId id);
  // The earliest deadline, if any timer is pending.
  std::optional<SteadyTime> Next() const;
  // Takes the earliest timer if it is due at `now`; ties in the order they were added.
  std::optional<Due> PopDue(SteadyTime now);
  std::size_t Size() const { return when_.size(); }

 private:
  std::map<std::pair<SteadyTime, Clock::TimerId>, std::function<void()>> by_time_;
  std::unordered_map<Clock::TimerId, SteadyTime> when_;
  Clock::TimerId next_id_ = 1;
};

}  // namespace zivo::base::internal
