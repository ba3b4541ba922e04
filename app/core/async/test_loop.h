// For tests: a loop over a TaskRunner on a FakeClock, installed while it lives.
#pragma once

#include <asio/io_context.hpp>

#include "app/core/async/task.h"
#include "base/clock/fake_clock.h"

namespace zivo::app {

class TestLoop {
 public:
  TestLoop() : runner_(io_, clock_), loop_(runner_) { SetLoop(&loop_); }
  ~TestLoop() {
    runner_.Shutdown();
    SetLoop(nullptr);
  }
  // Runs what is due now.
  void Drain() {
    io_.restart();
    io_.poll();
  }
  void Advance(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    Drain();
  }
  // Runs `task` unawaited and then the loop until nothing is due; its value, if it ended.
  template <class T>
  std::optional<Value<T>> Run(Task<T> task) {
    return RunAdvancing(std::move(task), std::chrono::nanoseconds(0), 0);
  }
  // The same, then moves the clock by `step` until the task ended, `steps` times at the most.
  template <class T>
  std::optional<Value<T>> RunAdvancing(Task<T> task, std::chrono::nanoseconds step, int steps) {
    std::optional<Value<T>> out;
    spawn([](Task<T> t, std::optional<Value<T>>& out) -> Task<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        out.emplace();
      } else {
        out = co_await std::move(t);
      }
    }(std::move(task), out));
    Drain();
    for (int i = 0; i < steps && !out; ++i)
      Advance(step);
    return out;
  }

  base::FakeClock& clock() { return clock_; }
  asio::io_context& io() { return io_; }
  toolkit::engine::TaskRunner& runner() { return runner_; }

 private:
  asio::io_context io_;
  base::FakeClock clock_;
  toolkit::engine::TaskRunner runner_;
  RunnerLoop loop_;
};

}  // namespace zivo::app
