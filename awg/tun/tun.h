// The layer-3 device the data plane reads IP packets from and writes them back to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error/error.h"
#include "base/sync/queue.h"

namespace awg::tun {

using zivo::base::Error;
using zivo::base::Result;

// Adapter events, a bit set.
using Event = int;
inline constexpr Event kEventUp = 1;
inline constexpr Event kEventDown = 2;
inline constexpr Event kEventMTUUpdate = 4;

// What Read and Write return once the device is closed or its adapter is going away; the
// device's reader ends on it without an error line.
inline const Error kErrClosed("file already closed");

// Packets handled, and the error that stopped the call if one did: a write can fail after some
// of its packets went out.
struct WriteResult {
  int count = 0;
  std::optional<Error> error;
};

class Device {
 public:
  virtual ~Device() = default;

  // Blocks until packets arrive; writes each into a buffer from byte `offset` on, its length into
  // `sizes`, and returns how many. At most BatchSize per call; needs one buffer and one size slot.
  virtual Result<int> Read(std::span<const std::span<std::uint8_t>> buffers, std::span<int> sizes,
                           std::size_t offset) = 0;
  // Writes the packets that the buffers hold from byte `offset` on.
  virtual WriteResult Write(std::span<const std::span<const std::uint8_t>> buffers,
                            std::size_t offset) = 0;
  virtual Result<int> MTU() = 0;
  // Closes when the device closes.
  virtual zivo::base::BoundedQueue<Event>& Events() = 0;
  virtual int BatchSize() = 0;
  virtual Result<void> Close() = 0;
};

}  // namespace awg::tun
