/*
 * Connects the Loop interface to two backends. EngineLoop forwards posts to the engine's C task
 * runner and reads its C clock table through the context pointer, while RunnerLoop forwards to a
 * TaskRunner and its clock. One global pointer holds the installed loop, and a static sink takes
 * log lines.
 */
#include "app/core/async/loop.h"

#include <cstdio>

#include "toolkit/engine/messenger.h"

namespace zivo::app {

namespace {
// Null until SetLoop runs; CurrentLoop dereferences it, so a loop must be installed before
// anything posts or reads time.
Loop* current = nullptr;
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}
}  // namespace

void EngineLoop::Post(std::move_only_function<void()> task) {
  toolkit::engine::Tasks(runner_).Post(std::move(task));
}
void EngineLoop::PostDelayed(std::chrono::nanoseconds delay, std::move_only_function<void()> task) {
  toolkit::engine::Tasks(runner_).PostDelayed(delay, std::move(task));
}
std::chrono::nanoseconds EngineLoop::Steady() const {
  return std::chrono::nanoseconds(clock_->monotonic_ns(clock_->context));
}
std::int64_t EngineLoop::EpochMs() const {
  return clock_->epoch_ms(clock_->context);
}

void RunnerLoop::Post(std::move_only_function<void()> task) {
  runner_.Post(std::move(task));
}
void RunnerLoop::PostDelayed(std::chrono::nanoseconds delay, std::move_only_function<void()> task) {
  runner_.PostDelayed(delay, std::move(task));
}
std::chrono::nanoseconds RunnerLoop::Steady() const {
  return runner_.clock().Steady().time_since_epoch();
}
std::int64_t RunnerLoop::EpochMs() const {
  // The clock's time since the epoch, truncated to whole milliseconds.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             runner_.clock().Now().time_since_epoch())
      .count();
}

Loop& CurrentLoop() {
  return *current;
}
void SetLoop(Loop* loop) {
  current = loop;
}

void Log(const std::string& line) {
  // An installed sink receives the line as it is, without the "[app] " prefix or a newline.
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fprintf(stderr, "[app] %s\n", line.c_str());
  std::fflush(stderr);
}
void SetLogSink(std::function<void(const std::string&)> sink) {
  Sink() = std::move(sink);
}

}  // namespace zivo::app
