/*
 * The parking spot is a flag plus a condition variable waited on through the Clock, and the
 * subscriber list is an unordered vector of pointers.
 */
#include "base/sync/waitable.h"

#include <algorithm>

namespace zivo::base::internal {

void Waiter::Notify() {
  std::lock_guard lock(mu_);
  notified_ = true;
  cv_.notify_one();
}

void Waiter::Wait() {
  std::unique_lock lock(mu_);
  clock_.WaitUntil(lock, cv_, SteadyTime::max(), [this] { return notified_; });
  notified_ = false;
}

void WaiterList::Remove(Waiter& w) {
  auto it = std::find(list_.begin(), list_.end(), &w);
  if (it == list_.end())
    return;
  *it = list_.back();
  list_.pop_back();
}

void WaiterList::NotifyAll() {
  for (Waiter* w : list_)
    w->Notify();
}

}  // namespace zivo::base::internal
