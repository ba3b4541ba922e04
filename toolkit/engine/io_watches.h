// The descriptor watches behind the application's zivo_io table, served by the UI thread's
// io_context: each watch owns a duplicate of the caller's descriptor, so a read and a write watch
// of one socket register apart with the reactor, and its callback runs as a task of the runner.
//
// UI thread only. Shutdown (the engine's end) releases every callback and refuses later watches.
#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>

#include "toolkit/engine/app_api.h"
#include "toolkit/engine/task_runner.h"

namespace zivo::toolkit::engine {

class IoWatches {
 public:
  // `io` and `runner` must outlive the watches.
  IoWatches(asio::io_context& io, TaskRunner& runner);
  IoWatches(const IoWatches&) = delete;
  IoWatches& operator=(const IoWatches&) = delete;
  ~IoWatches();  // Shutdown()

  const zivo_io* table() const { return &table_; }

  std::uint64_t Watch(int fd, zivo_io_event event, zivo_task_fn callback, void* user_data,
                      zivo_release_fn release);
  void Unwatch(std::uint64_t handle);
  void Shutdown();

 private:
  struct Entry;
  void Arm(const std::shared_ptr<Entry>& entry);

  asio::io_context& io_;
  TaskRunner& runner_;
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
  std::uint64_t next_ = 1;
  bool ended_ = false;
  zivo_io table_;
};

}  // namespace zivo::toolkit::engine
