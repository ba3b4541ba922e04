// The bind on ordinary UDP sockets: one IPv4 and one IPv6 socket on the same port. A receive takes
// every datagram already queued, up to the batch, in one recvmmsg, and with UDP_GRO a run of
// equal datagrams arrives in one buffer and is split back; a send is one sendmmsg per batch,
// each run of equal datagrams one UDP_SEGMENT message where the kernel takes it. Every datagram
// keeps its own bytes and length either way.
//
// Sockets are shared between the bind, its receive functions and the sends in flight: Close
// marks them closed and shuts them down, which wakes a blocked receive, and the descriptor is
// closed by whichever of them lets go last. So a send never writes into a descriptor number that
// was closed and handed out again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "awg/conn/conn.h"
#include "base/netaddr/netaddr.h"

namespace awg::conn {

namespace internal {
class Socket;
}

class StdNetEndpoint final : public Endpoint {
 public:
  StdNetEndpoint(zivo::base::IpAddr addr, std::uint16_t port)
      : addr_(std::move(addr)), port_(port) {}

  void ClearSrc() override {}
  zivo::base::IpAddr DstIP() const override { return addr_.WithoutZone(); }
  // For an IPv6 address with a zone the zone's text stands between the address and the port.
  std::vector<std::uint8_t> DstToBytes() const override;
  std::string DstToString() const override;

  // The address with its zone, if any.
  const zivo::base::IpAddr& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }

 private:
  zivo::base::IpAddr addr_;
  std::uint16_t port_;
};

class StdNetBind final : public Bind {
 public:
  StdNetBind() = default;
  ~StdNetBind() override;  // closes

  static constexpr int kBatchSize = 128;
  int BatchSize() override { return kBatchSize; }
  // Never fails: shutting a socket down cannot, and the descriptor goes with its last user.
  Result<void> Close() override;
  // IPv4 on 0.0.0.0, IPv6 (IPV6_V6ONLY) on [::] at the port IPv4 got, 7 MiB socket buffers and
  // the process mark (SetProcessMark). A family the system lacks (EAFNOSUPPORT) is left out; with
  // port 0, an IPv6 port already taken (EADDRINUSE) makes Open try a new pair, up to 100 times.
  Result<Opened> Open(std::uint16_t port) override;
  // Parse errors read as a Go program's ("not an ip:port", "invalid port ..."). A zone is a
  // decimal scope id or the name of an interface of this namespace.
  Result<std::shared_ptr<Endpoint>> ParseEndpoint(std::string_view text) override;
  // An IPv6 endpoint (IPv4-mapped ones too) goes out of the IPv6 socket, with its zone unused.
  // No socket of the family (the bind is closed): "address family not supported by protocol".
  Result<void> Send(std::span<const std::span<const std::uint8_t>> datagrams,
                    const Endpoint& endpoint) override;
  Result<void> SetMark(std::uint32_t) override { return {}; }

 private:
  std::mutex mu_;  // guards the two socket references, never held across a system call
  std::shared_ptr<internal::Socket> ipv4_;
  std::shared_ptr<internal::Socket> ipv6_;
};

// What the registered-I/O bind falls back to.
std::unique_ptr<Bind> NewStdNetBind();

}  // namespace awg::conn
