// The application's loop: every resumption of its coroutines and every timer goes through the
// engine's task runner, on the UI thread. The app installs one loop for its whole run; tests
// install one over a TaskRunner on a FakeClock, so no wait ever takes real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "toolkit/engine/app_api.h"
#include "toolkit/engine/task_runner.h"

namespace zivo::app {

class Loop {
 public:
  virtual ~Loop() = default;
  virtual void Post(std::move_only_function<void()> task) = 0;
  virtual void PostDelayed(std::chrono::nanoseconds delay,
                           std::move_only_function<void()> task) = 0;
  // Monotonic time.
  virtual std::chrono::nanoseconds Steady() const = 0;
  // Wall time, Unix milliseconds.
  virtual std::int64_t EpochMs() const = 0;
};

// The loop of the engine's C tables, as the application library gets them.
class EngineLoop final : public Loop {
 public:
  EngineLoop(const zivo_task_runner* runner, const zivo_clock* clock)
      : runner_(runner), clock_(clock) {}
  void Post(std::move_only_function<void()> task) override;
  void PostDelayed(std::chrono::nanoseconds delay, std::move_only_function<void()> task) override;
  std::chrono::nanoseconds Steady() const override;
  std::int64_t EpochMs() const override;

 private:
  const zivo_task_runner* runner_;
  const zivo_clock* clock_;
};

// The loop of a TaskRunner and its clock (tests, and a host that runs the app in-process).
class RunnerLoop final : public Loop {
 public:
  explicit RunnerLoop(toolkit::engine::TaskRunner& runner) : runner_(runner) {}
  void Post(std::move_only_function<void()> task) override;
  void PostDelayed(std::chrono::nanoseconds delay, std::move_only_function<void()> task) override;
  std::chrono::nanoseconds Steady() const override;
  std::int64_t EpochMs() const override;

 private:
  toolkit::engine::TaskRunner& runner_;
};

// The loop in use; installed once before the first coroutine runs.
Loop& CurrentLoop();
void SetLoop(Loop* loop);

// "[app] " + line on standard error, or to the sink a test installed.
void Log(const std::string& line);
void SetLogSink(std::function<void(const std::string& line)> sink);

// Where an exception that escapes unawaited work goes after it was logged (the crash reports
// install theirs at start-up); none by default. A hook that throws, or an exception that escapes
// while the hook runs (its own unawaited work), is only logged: a report never leads to another.
void SetCrashHook(std::function<void(const std::exception_ptr& error)> hook);
void ReportEscaped(const std::exception_ptr& error);

}  // namespace zivo::app
