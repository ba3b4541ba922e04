// The UI thread's task runner: one thread runs an asio::io_context, and every task of the engine,
// the application and the host runs there, one at a time, in the order it was posted.
//
// Post and PostDelayed are the only calls that any thread may make; the rest belongs to the UI
// thread. Delayed tasks wait on a heap keyed by the steady time of an injectable base::Clock:
//   - on base::RealClock(), one Asio steady timer is armed for the earliest of them;
//   - on any other clock (FakeClock in tests), the earliest is scheduled on the clock itself, and
//     advancing the clock queues the tasks that came due; the io_context then runs them.
// A due task is queued behind the tasks posted before it came due.
#pragma once

#include <asio/io_context.hpp>
#include <functional>
#include <memory>

#include "base/clock/clock.h"

namespace zivo::toolkit::engine {

class TaskRunner {
 public:
  using Task = std::move_only_function<void()>;

  // `io` and `clock` must outlive the runner; `io` is run by the UI thread.
  TaskRunner(asio::io_context& io, base::Clock& clock);
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner();  // Shutdown()

  // Thread-safe. After Shutdown the task is destroyed at once, unrun.
  void Post(Task task);
  // Thread-safe. A delay <= 0 is a plain Post.
  void PostDelayed(base::Duration delay, Task task);

  // Destroys every queued and delayed task unrun and refuses later ones. UI thread.
  void Shutdown();

  base::Clock& clock() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zivo::toolkit::engine
