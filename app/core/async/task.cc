#include "app/core/async/task.h"

namespace zivo::app {

namespace internal {

std::string Describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace internal

void Timer::Start(std::chrono::nanoseconds delay, std::move_only_function<void()> fn) {
  Cancel();
  pending_ = std::make_shared<bool>(true);
  CurrentLoop().PostDelayed(delay, [pending = pending_, owner = owner_, has_owner = has_owner_,
                                    fn = std::move(fn)]() mutable {
    if (!*pending)
      return;
    *pending = false;
    if (has_owner && !owner.alive())
      return;
    fn();
  });
}

void Timer::Cancel() {
  if (pending_)
    *pending_ = false;
  pending_.reset();
}

}  // namespace zivo::app
