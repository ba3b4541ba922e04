// The packet byte rate through an adapter, measured over windows of at least 500 ms, which tells
// the reader whether to spin on an empty ring before it sleeps.
#pragma once

#include <atomic>
#include <cstdint>

namespace awg::tun::internal {

// Lock-free; any thread. Times are monotonic nanoseconds.
class RateJuggler {
 public:
  // Counts `bytes`; a window that has lasted 500 ms or more ends here and sets the rate. Of
  // several updaters ending one window at once, one sets it and the others only count.
  void Update(std::uint64_t bytes, std::int64_t now);

  // Bytes per second over the last finished window.
  std::uint64_t Current() const { return current_.load(); }
  // When the running window began (0 before the first window ended).
  std::int64_t NextStartTime() const { return next_start_time_.load(); }

 private:
  std::atomic<std::uint64_t> current_{0};
  std::atomic<std::uint64_t> next_byte_count_{0};
  std::atomic<std::int64_t> next_start_time_{0};
  std::atomic<bool> changing_{false};
};

}  // namespace awg::tun::internal
