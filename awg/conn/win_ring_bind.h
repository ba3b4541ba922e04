// The bind on registered I/O rings: one IPv4 and one IPv6 socket on the same port, each with a
// receive ring and a send ring of 1024 slots of 2048 bytes in one registered region (a slot holds
// the remote address in its first 32 bytes and up to 2016 bytes of datagram after it).
//
// While open, all 1024 receive slots of each family are posted. A receive dequeues the finished
// ones (up to the batch), copies them out and posts their slots again; a send copies each
// datagram of its batch into a free slot and posts it deferred, then commits the batch at once
// (where the kernel segments UDP, runs of equal lengths leave as one message), without waiting;
// a slot is free again once the completion of its own request is dequeued (completions may come
// in any order). Only when all 1024 send slots of a family are in
// flight does a sender block, for the next completion.
//
// Receives and sends hold the bind's lock for reading, Open and the end of Close for writing;
// per family, one receiver and one sender run at a time. Close wakes every blocked receive and
// send through the rings' completion port before it takes the lock for writing, so it returns
// promptly. The receive functions share the bind's state and may outlive the bind.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "awg/conn/conn.h"
#include "awg/conn/winrio.h"
#include "base/netaddr/netaddr.h"

namespace awg::conn {

// ParseEndpoint's answer to anything but a numeric address and port (ERROR_INVALID_ADDRESS).
inline constexpr int kErrorInvalidAddress = 487;

// A peer's address as the ring bind stores it in its slots: the 32 bytes of a SOCKADDR_INET, a
// 16-bit family (2 for IPv4, 23 for IPv6) and the address record (the port in network order at
// 2-3; IPv4: the address at 4-7; IPv6: flow information at 4-7, the address at 8-23, the scope
// id at 24-27).
class WinRingEndpoint final : public Endpoint {
 public:
  static constexpr std::size_t kSize = 32;
  using Raw = std::array<std::uint8_t, kSize>;

  explicit WinRingEndpoint(const Raw& raw) : raw_(raw) {}

  void ClearSrc() override {}
  // 0.0.0.0 for a family that is neither.
  zivo::base::IpAddr DstIP() const override;
  // 4 or 16 address bytes and the port low byte first; nothing for another family.
  std::vector<std::uint8_t> DstToBytes() const override;
  // "1.2.3.4:51820"; "[fe80::1%2]:51820" with a non-zero scope id as the zone; "" for another
  // family.
  std::string DstToString() const override;

  std::uint16_t Family() const;
  const Raw& Bytes() const { return raw_; }

 private:
  Raw raw_;
};

namespace internal {
struct RingBindState;
}

class WinRingBind final : public Bind {
 public:
  // A closed bind on the calls of `rio`.
  explicit WinRingBind(std::shared_ptr<const winrio::Table> rio);
  ~WinRingBind() override;  // closes

  // Completions one receive takes at most.
  static constexpr int kBatchSize = 128;
  int BatchSize() override { return kBatchSize; }
  // Wakes the blocked receives and sends, waits for them to leave, then releases everything.
  // Never fails; closing a closed bind does nothing.
  Result<void> Close() override;
  // IPv4 on 0.0.0.0, IPv6 (IPV6_V6ONLY, as Windows makes IPv6 sockets) on [::] at the port IPv4
  // got, both with the process mark (SetProcessMark); then 1024 receives per family are posted
  // from the calling thread. Any failure leaves the bind closed; while open it fails with
  // kErrBindAlreadyOpen and keeps what is open.
  Result<Opened> Open(std::uint16_t port) override;
  // "address:port" or "[address%zone]:port" with a numeric address, a zone that is a scope id or
  // an interface name, and a decimal port. What the host-and-port split refuses comes back with
  // its own text ("address 1.2.3.4: missing port in address"); everything else fails with
  // kErrorInvalidAddress. Nothing is resolved.
  Result<std::shared_ptr<Endpoint>> ParseEndpoint(std::string_view text) override;
  // `endpoint` must be a WinRingEndpoint (kErrWrongEndpointType). A datagram over 2016 bytes
  // fails with "short buffer"; a closed bind with kErrNetClosed. Returns once each datagram is
  // posted. A send that fails later is counted (SendFailures) when its completion is reaped, at
  // a later send of its family; the first failure of each kind since Open is returned by that
  // send ("sendmsg: <reason>"), after its own datagrams were posted.
  Result<void> Send(std::span<const std::span<const std::uint8_t>> datagrams,
                    const Endpoint& endpoint) override;
  // Datagrams whose send completed with a failure, over the bind's life.
  std::uint64_t SendFailures() const;
  // Sockets take the process mark instead; see SetProcessMark.
  Result<void> SetMark(std::uint32_t) override { return {}; }

 private:
  std::shared_ptr<internal::RingBindState> state_;
};

// The device's UDP bind: a WinRingBind when registered I/O works here (probed once per process;
// a failure is logged once on standard error) and the setting ZIVO_AWG_BIND, read once, is
// "auto" or unset; with "std" the standard bind. Any other value counts as "auto".
std::unique_ptr<Bind> NewWinRingBind();

}  // namespace awg::conn
