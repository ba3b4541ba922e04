// The wintun driver library as its callers see it: adapters, packet sessions with a read-wait
// event, and the Windows error numbers they answer with.
//
// On Linux an adapter is a TUN link (/dev/net/tun, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR) that lives
// as long as its adapter object: closing the adapter removes the link. The adapter's LUID is the
// link's ifindex. A session reads and writes that link without blocking; its read-wait event is an
// eventfd, and waiting on it is a poll on the link and the eventfd together. The link takes the
// kernel's TCP and UDP segmentation offloads where it has them: a super-packet it hands out is
// received as the segments it stands for, checksums completed (offload.h).
//
// FakeDriver (fake.h) answers the same calls from rings in memory, for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace zivo::platform::wintun {

// Windows system error numbers that failures of the packet calls carry as their code (Error::Code).
inline constexpr int kErrorInvalidData = 13;       // ERROR_INVALID_DATA: the ring is corrupt
inline constexpr int kErrorGenFailure = 31;        // ERROR_GEN_FAILURE: any other failure
inline constexpr int kErrorHandleEof = 38;         // ERROR_HANDLE_EOF: the adapter is going away
inline constexpr int kErrorInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
inline constexpr int kErrorBufferOverflow = 111;   // ERROR_BUFFER_OVERFLOW: the send ring is full
inline constexpr int kErrorNoMoreItems = 259;      // ERROR_NO_MORE_ITEMS: nothing to receive

// An error with one of the numbers above and the text Windows gives it.
base::Error WindowsError(int code);

// A GUID in the Windows layout.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};

  bool operator==(const Guid&) const = default;
};

using Luid = std::uint64_t;

enum class LoggerLevel { kInfo, kWarn, kErr };
using Logger =
    std::function<void(LoggerLevel level, std::uint64_t timestamp, std::string_view message)>;

// Signalled while packets wait to be received, and once Set has been called (it then stays so).
class ReadWaitEvent {
 public:
  virtual ~ReadWaitEvent() = default;
  // Blocks without a time limit until the event is signalled. Any thread.
  virtual base::Result<void> Wait() = 0;
  // SetEvent. Any thread.
  virtual void Set() = 0;
};

// One packet session on an adapter. Ending the session (destroying it) is WintunEndSession; no
// call may be running on it then, and it must end before its adapter is closed.
class Session {
 public:
  virtual ~Session() = default;

  // The event is owned by the session.
  virtual ReadWaitEvent& GetReadWaitEvent() = 0;

  // The next received packet, valid until it is released or the next ReceivePacket. Never
  // blocks. Fails with kErrorNoMoreItems when nothing waits, kErrorHandleEof when the adapter is
  // going away, kErrorInvalidData when the ring is corrupt. One receiving thread at a time.
  virtual base::Result<std::span<const std::uint8_t>> ReceivePacket() = 0;
  virtual void ReleaseReceivePacket(std::span<const std::uint8_t> packet) = 0;

  // Room for one packet of `size` bytes, to be filled and passed to SendPacket by the same
  // thread. Allocation and sending may each fail with kErrorHandleEof (the adapter is going
  // away) or kErrorBufferOverflow (the ring is full: drop the packet). Any number of threads, also
  // while a thread receives.
  virtual base::Result<std::span<std::uint8_t>> AllocateSendPacket(std::uint32_t size) = 0;
  virtual base::Result<void> SendPacket(std::span<std::uint8_t> packet) = 0;

  // Sends the packets in order; `handled` counts those sent or dropped for a full ring, `error`
  // is the failure that ended the call early (kErrorHandleEof or any but kErrorBufferOverflow).
  // The ring's way is one AllocateSendPacket and SendPacket per packet; a Linux link coalesces
  // consecutive TCP segments of one flow into one super-packet instead. Any number of threads.
  struct SendOutcome {
    std::size_t handled = 0;
    std::optional<base::Error> error;
  };
  virtual SendOutcome SendPackets(std::span<const std::span<const std::uint8_t>> packets);
};

// One adapter. Closing it (destroying it) is WintunCloseAdapter.
class Adapter {
 public:
  virtual ~Adapter() = default;

  // The capacity is a byte count of the Windows ring; a Linux link has the kernel's queue
  // instead. Linux: the link is set up, since a TUN link that is down refuses writes.
  virtual base::Result<std::unique_ptr<Session>> StartSession(std::uint32_t capacity) = 0;
  virtual Luid GetAdapterLUID() = 0;

  // Linux only: a TUN link has one MTU, that of the link, so the adapter's creator sets it here.
  // (Windows sets the interface MTU through the IP helper.)
  virtual base::Result<void> SetMTU(int mtu) = 0;
};

// The driver library. Any thread.
class Driver {
 public:
  virtual ~Driver() = default;

  // Linux: `name` becomes the link's alias; the link's own name is AdapterName(name). The tunnel
  // type and the GUID are kept. Fails when /dev/net/tun is missing or the name is taken (EBUSY).
  virtual base::Result<std::unique_ptr<Adapter>> CreateAdapter(
      std::string_view name, std::string_view tunnel_type,
      const std::optional<Guid>& requested_guid) = 0;
  // Linux: the logger hears of super-packets that could not be split and were dropped (kInfo).
  virtual void SetLogger(Logger logger) = 0;
  // Linux: nothing to remove; success.
  virtual base::Result<void> DeleteDriver() = 0;
};

// The process's driver: /dev/net/tun on Linux.
Driver& NativeDriver();

// The link name for an adapter name: each byte Linux refuses in a link name (blanks, "/", ":")
// becomes "-", cut to 15 bytes ("Zivo X" -> "Zivo-X").
std::string AdapterName(std::string_view name);

// The link of the current network namespace whose alias is `alias`: its LUID (ifindex), link name
// and whether it is up (IFF_UP and IFF_LOWER_UP).
struct AdapterInfo {
  Luid luid = 0;
  std::string name;
  bool up = false;
};
base::Result<AdapterInfo> FindAdapterByAlias(std::string_view alias);

}  // namespace zivo::platform::wintun
