// The data plane's TUN device on one wintun adapter and one packet session.
//
// Read is meant for one thread (the device's reader), Write for any number at once, alongside
// Read; neither takes a lock. Close may run while a Read is blocked: every call enters through a
// count that Close closes before it waits for the count to drain, so no call touches the session
// or the adapter once Close has ended them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "awg/tun/rate_juggler.h"
#include "awg/tun/tun.h"
#include "base/sync/queue.h"
#include "platform/wintun/wintun.h"

namespace awg::tun {

// The tunnel type adapters are created with: "WireGuard" until set. Any thread.
void SetTunnelType(std::string type);
std::string TunnelType();

class NativeTun final : public Device {
 public:
  ~NativeTun() override;  // closes

  // Blocks until a packet arrives or the device closes (kErrClosed), then takes the packets that
  // are already waiting too, up to the buffers given and BatchSize, never waiting for more. A
  // packet longer than the room after `offset` is cut to it (no room: size 0).
  Result<int> Read(std::span<const std::span<std::uint8_t>> buffers, std::span<int> sizes,
                   std::size_t offset) override;
  // A full ring drops the packet and counts it as written.
  WriteResult Write(std::span<const std::span<const std::uint8_t>> buffers,
                    std::size_t offset) override;
  // The MTU given at creation, 1420 when that was below 1. Never fails.
  Result<int> MTU() override { return forced_mtu_; }
  // No event is ever posted; the queue closes with the device.
  zivo::base::BoundedQueue<Event>& Events() override { return events_; }
  // The packets one Read returns at most: the segments of one TCP super-packet fit.
  static constexpr int kBatchSize = 128;
  int BatchSize() override { return kBatchSize; }
  // Runs once, later calls return at once; always succeeds.
  Result<void> Close() override;

  // The adapter's LUID; 0 once closed.
  std::uint64_t LUID();

 private:
  friend Result<std::unique_ptr<NativeTun>> CreateTUNWithRequestedGUID(
      zivo::platform::wintun::Driver&, std::string_view,
      const std::optional<zivo::platform::wintun::Guid>&, int);
  NativeTun(std::unique_ptr<zivo::platform::wintun::Adapter> adapter,
            std::unique_ptr<zivo::platform::wintun::Session> session, int mtu);

  class Call;
  static constexpr std::uint32_t kClosed = 1u << 31;
  bool Closing() const { return (running_.load() & kClosed) != 0; }
  void Leave();
  void LeaveClosing();

  std::unique_ptr<zivo::platform::wintun::Adapter> wt_;
  internal::RateJuggler rate_;
  std::unique_ptr<zivo::platform::wintun::Session> session_;
  zivo::platform::wintun::ReadWaitEvent* read_wait_;  // the session's
  // A receive failure that came after packets a Read handed out; the next Read answers it. The
  // reader's own.
  std::optional<zivo::base::Error> deferred_;
  zivo::base::BoundedQueue<Event> events_{10};
  // Calls in progress in the low bits, kClosed once Close has begun. Once it is set, calls leave
  // under close_mu_, so that Close cannot see the count drain and free the device while the last
  // one is still waking it.
  std::atomic<std::uint32_t> running_{0};
  std::mutex close_mu_;
  std::condition_variable drained_;
  int forced_mtu_;
};

// Creates the adapter `name` with the current tunnel type and the GUID, and starts a session on
// it. Fails with "Error creating interface: %w" or "Error starting session: %w" (the adapter
// is released again). On Linux the link also takes the MTU ("Error setting MTU: %w"), since a
// TUN link has no other.
Result<std::unique_ptr<NativeTun>> CreateTUNWithRequestedGUID(
    std::string_view name, const std::optional<zivo::platform::wintun::Guid>& guid, int mtu);
// The same on another driver (a fake for tests), which must outlive the device.
Result<std::unique_ptr<NativeTun>> CreateTUNWithRequestedGUID(
    zivo::platform::wintun::Driver& driver, std::string_view name,
    const std::optional<zivo::platform::wintun::Guid>& guid, int mtu);

}  // namespace awg::tun
