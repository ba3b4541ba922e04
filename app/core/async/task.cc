/*
 * Turns an escaped exception into text for the log, passes it to the crash hook with a guard
 * against re-entry, and runs Timer on the current loop.
 */
#include "app/core/async/task.h"

namespace zivo::app {

namespace internal {

std::string Describe(const std::exception_ptr& error) {
  try {
    // Rethrowing is the only way to reach the exception object; what() is used for a
    // std::exception, a fixed text otherwise.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace internal

namespace {
std::function<void(const std::exception_ptr&)>& Hook() {
  static std::function<void(const std::exception_ptr&)> hook;
  return hook;
}
bool in_hook = false;
}  // namespace

void SetCrashHook(std::function<void(const std::exception_ptr&)> hook) {
  Hook() = std::move(hook);
}

void ReportEscaped(const std::exception_ptr& error) {
  Log("unhandled error: " + internal::Describe(error));
  // While the hook runs, a further report is only logged, so a hook whose own work fails cannot
  // recurse.
  if (!Hook() || in_hook)
    return;
  in_hook = true;
  try {
    Hook()(error);
  } catch (...) {
    Log("crash hook: " + internal::Describe(std::current_exception()));
  }
  in_hook = false;
}

void Timer::Start(std::chrono::nanoseconds delay, std::move_only_function<void()> fn) {
  // Cancel clears the previous run's flag first, so the closure already posted for it returns
  // without calling its function.
  Cancel();
  pending_ = std::make_shared<bool>(true);
  // The flag is shared with the closure, so a Cancel after posting still stops this run; the
  // closure clears the flag before calling fn, so pending() reads false from then on.
  CurrentLoop().PostDelayed(delay, [pending = pending_, owner = owner_, has_owner = has_owner_,
                                    fn = std::move(fn)]() mutable {
    if (!*pending)
      return;
    *pending = false;
    // A timer made with an owner skips fn once that owner's lifetime has ended.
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
