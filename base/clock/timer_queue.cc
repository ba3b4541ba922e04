/*
 * Timers sit in a map ordered by (deadline, id), with a hash map from id to deadline so that
 * Remove can find the ordered entry. The earliest timer is always begin(), and ids rise from 1, so
 * timers with equal deadlines pop in the order they were added.
 */
#include "base/clock/timer_queue.h"

namespace zivo::base::internal {

Clock::TimerId TimerQueue::Add(SteadyTime when, std::function<void()> fn) {
  Clock::TimerId id = next_id_++;
  by_time_.emplace(std::pair(when, id), std::move(fn));
  when_.emplace(id, when);
  return id;
}

bool TimerQueue::Remove(Clock::TimerId id) {
  auto it = when_.find(id);
  if (it == when_.end())
    return false;
  by_time_.erase(std::pair(it->second, id));
  when_.erase(it);
  return true;
}

std::optional<SteadyTime> TimerQueue::Next() const {
  if (by_time_.empty())
    return std::nullopt;
  return by_time_.begin()->first.first;
}

std::optional<TimerQueue::Due> TimerQueue::PopDue(SteadyTime now) {
  if (by_time_.empty() || by_time_.begin()->first.first > now)
    return std::nullopt;
  auto node = by_time_.extract(by_time_.begin());
  when_.erase(node.key().second);
  return Due{.when = node.key().first, .fn = std::move(node.mapped())};
}

}  // namespace zivo::base::internal
