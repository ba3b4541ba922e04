// A few threads that run short tasks in the order they were posted: where the peer timers' expiry
// functions run, so that they never run on the clock's timer thread (which every timer of the
// process shares) and never cost a thread per firing.
//
// Thread-safe. A task must not stop its own executor.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace awg::device {

class Executor {
 public:
  // Starts `threads` (at least 1) threads, each of which first runs `onStart` (may be empty).
  explicit Executor(int threads, std::function<void()> onStart = {});
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  ~Executor();  // Stop

  // Queues `task`; once stopped, drops it.
  void Post(std::function<void()> task);
  // Drops the tasks not yet started, waits for the running ones and joins the threads.
  // Idempotent.
  void Stop();
  // Blocks until no task is queued or running (tasks posted meanwhile included).
  void Drain();

 private:
  void Run(const std::function<void()>& onStart);

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  std::size_t running_ = 0;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace awg::device
