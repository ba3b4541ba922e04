/*
 * Runs posted tasks in posting order on a fixed pool of threads that share one mutex-guarded
 * queue. Workers run each task with the lock released and count it in running_, so Drain waits
 * until the queue is empty and nothing runs. Stop takes the queue and the threads out and joins
 * them outside the lock.
 */
#include "awg/device/executor.h"

#include <algorithm>

namespace awg::device {

Executor::Executor(int threads, std::function<void()> onStart) {
  for (int i = 0; i < std::max(threads, 1); ++i)
    threads_.emplace_back([this, onStart] { Run(onStart); });
}

Executor::~Executor() {
  Stop();
}

void Executor::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopped_)
    return;
  tasks_.push_back(std::move(task));
  work_.notify_one();
}

void Executor::Stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(tasks_);
    threads.swap(threads_);
    work_.notify_all();
    idle_.notify_all();
  }
  // The dropped tasks' captures are destroyed here, outside the lock; the threads joined.
}

void Executor::Drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return tasks_.empty() && running_ == 0; });
}

void Executor::Run(const std::function<void()>& onStart) {
  if (onStart)
    onStart();
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
    // Checked before the queue, so tasks still queued at Stop are never started.
    if (stopped_)
      return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the executor counts the task done
    lock.lock();
    // Wakes Drain only when nothing is queued or running.
    if (--running_ == 0 && tasks_.empty())
      idle_.notify_all();
  }
}

}  // namespace awg::device
