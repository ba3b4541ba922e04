// For tests: the loop's fake clock over real sockets. The engine's watches serve the reactor, and
// Run moves the fake clock 1 ms a turn, so limits pass in turns rather than in real time.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <optional>

#include "app/core/async/test_loop.h"
#include "toolkit/engine/io_watches.h"

namespace zivo::app {

class TestReactor {
 public:
  TestReactor() : watches_(loop_.io(), loop_.runner()) {}

  // Runs `task` until it ends or `turns` passed (a watchdog); its value.
  template <class T>
  std::optional<Value<T>> Run(Task<T> task, int turns = 3000) {
    std::optional<Value<T>> out;
    spawn([](Task<T> t, std::optional<Value<T>>& out) -> Task<void> {
      out = co_await std::move(t);
    }(std::move(task), out));
    Turns(turns, [&] { return out.has_value(); });
    return out;
  }
  template <class Done>
  void Turns(int turns, Done done) {
    auto work = asio::make_work_guard(loop_.io());
    for (int i = 0; i < turns && !done(); ++i) {
      loop_.io().restart();
      loop_.io().run_one_for(std::chrono::milliseconds(2));
      loop_.Advance(std::chrono::milliseconds(1));
    }
  }

  TestLoop& loop() { return loop_; }
  const zivo_io* io() const { return watches_.table(); }

 private:
  TestLoop loop_;
  toolkit::engine::IoWatches watches_;
};

}  // namespace zivo::app
