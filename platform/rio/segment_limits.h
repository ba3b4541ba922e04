// What refused segmented sends taught a UDP socket about its paths. The kernel refuses a
// UDP_SEGMENT message whole (EMSGSIZE) when one datagram of it with its IP and UDP headers is
// longer than the route's MTU, the device's or a learned path MTU, where the same datagram sent
// alone is fragmented and arrives. So per destination address the shortest refused datagram
// length is kept, and runs of that length or longer go one datagram per message.
//
// A socket cannot see its route change, so a limit is forgotten after kForgetAfter and
// segmentation tried once more: a route that widened gets it back, and one still narrow costs one
// refused message. Both binds use it: the ring bind's queues and the standard bind's sockets.
//
// Thread-safe; Limit is one atomic load while no limit is known.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

namespace zivo::platform::rio {

class SegmentLimits {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  static constexpr std::chrono::seconds kForgetAfter{60};
  // Destinations remembered at once; a new one replaces the one forgotten soonest.
  static constexpr std::size_t kMaxEntries = 16;

  // The shortest datagram length refused as a segment to `address` (4 or 16 bytes) and not yet
  // forgotten at `now`, or kNone.
  std::size_t Limit(std::span<const std::uint8_t> address, Time now);
  // The same now, looking at the clock only when some limit is known.
  std::size_t Limit(std::span<const std::uint8_t> address) {
    return any_.load(std::memory_order_acquire) ? Limit(address, std::chrono::steady_clock::now())
                                                : kNone;
  }
  // The kernel refused a run of `length`-byte datagrams to `address`.
  void Refused(std::span<const std::uint8_t> address, std::size_t length, Time now);
  void Refused(std::span<const std::uint8_t> address, std::size_t length) {
    Refused(address, length, std::chrono::steady_clock::now());
  }

 private:
  struct Entry {
    std::array<std::uint8_t, 16> address{};
    std::size_t size = 0;
    std::size_t limit = kNone;
    Time until;
  };
  Entry* FindLocked(std::span<const std::uint8_t> address);

  std::atomic<bool> any_{false};
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace zivo::platform::rio
