// The contracts between the data plane and its UDP transport: a Bind owns the sockets, hands out
// one receive function per socket and sends batches to an Endpoint it parsed or received from.
//
// Endpoints are shared objects: a receive hands out a new one per datagram it received (or run of
// datagrams the kernel coalesced), and whoever keeps one (a peer) compares them by identity, so
// "the very endpoint object" is pointer equality.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/netaddr/netaddr.h"

namespace awg::conn {

using zivo::base::Error;
using zivo::base::Result;

// What every receive function returns once its bind is closed, and a send that raced Close.
inline const Error kErrNetClosed("use of closed network connection");
inline const Error kErrBindAlreadyOpen("bind is already open");
inline const Error kErrWrongEndpointType("endpoint type does not correspond with bind type");

// The mark (SO_MARK) every socket of both binds takes at Open, so that the kill switch lets the
// tunnel's own datagrams through; 0, the default, leaves sockets unmarked. Set once at start,
// before the first Open; a mark the process may not set (it needs CAP_NET_ADMIN) fails Open.
void SetProcessMark(std::uint32_t mark);
std::uint32_t ProcessMark();

// Whether a receive error says that trying again may work (EAGAIN, ENOBUFS, ENOMEM) ...
bool IsTemporary(const Error& err);
// ... or that the socket is gone for good (the closed error, EBADF, EINVAL). An error that is
// neither is worth a few more tries.
bool IsPermanent(const Error& err);

// A peer's address as the bind knows it. Immutable once made; any thread.
class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Forgets a remembered source address; no bind of this system remembers one.
  virtual void ClearSrc() = 0;
  // The destination address, without a zone.
  virtual zivo::base::IpAddr DstIP() const = 0;
  // The address bytes (4 or 16), then the port low byte first; the cookie MACs cover them.
  virtual std::vector<std::uint8_t> DstToBytes() const = 0;
  // "1.2.3.4:51820", "[fe80::1%eth0]:51820".
  virtual std::string DstToString() const = 0;
};

// One socket's receive: blocks until a datagram or an error arrives, then takes the datagrams
// already waiting too, never waiting for more: datagram i goes into buffers[i], its length into
// sizes[i] and its source into endpoints[i] (none for an empty datagram), and the count is
// returned. Each slice holds at least BatchSize entries. Datagrams the kernel delivered as one
// share their endpoint object; any other datagram brings its own. One thread at a time per
// receive function; it keeps its socket alive on its own, so it may outlive the bind.
class ReceiveFunc {
 public:
  using Fn = std::function<Result<int>(std::span<const std::span<std::uint8_t>> buffers,
                                       std::span<int> sizes,
                                       std::span<std::shared_ptr<Endpoint>> endpoints)>;

  ReceiveFunc(Fn fn, std::string pretty_name)
      : fn_(std::move(fn)), pretty_name_(std::move(pretty_name)) {}

  Result<int> operator()(std::span<const std::span<std::uint8_t>> buffers, std::span<int> sizes,
                         std::span<std::shared_ptr<Endpoint>> endpoints) const {
    return fn_(buffers, sizes, endpoints);
  }
  // "v4", "v6": the socket's name in log lines.
  const std::string& PrettyName() const { return pretty_name_; }

 private:
  Fn fn_;
  std::string pretty_name_;
};

// Sockets on one port for both address families. Every call may come from any thread; sends,
// receives and Close run concurrently.
class Bind {
 public:
  virtual ~Bind() = default;

  // How many datagrams one receive returns and one send should carry.
  virtual int BatchSize() = 0;
  // Closes the sockets; every receive function then returns kErrNetClosed. The bind may be opened
  // again.
  virtual Result<void> Close() = 0;

  struct Opened {
    std::vector<ReceiveFunc> receive;  // IPv4's first
    std::uint16_t port = 0;            // the port actually bound
  };
  // Opens the sockets on `port` (0: any free port, the same for both families). Fails with
  // kErrBindAlreadyOpen while open; a failed Open leaves no socket open.
  virtual Result<Opened> Open(std::uint16_t port) = 0;

  // A numeric "address:port" ("[address%zone]:port" for IPv6); names are not resolved.
  virtual Result<std::shared_ptr<Endpoint>> ParseEndpoint(std::string_view text) = 0;
  // Sends each datagram in order to `endpoint`, which this bind must have made. The first failure
  // ends the call; the datagrams before it are sent.
  virtual Result<void> Send(std::span<const std::span<const std::uint8_t>> datagrams,
                            const Endpoint& endpoint) = 0;
  // The socket mark; has no effect on this system's binds.
  virtual Result<void> SetMark(std::uint32_t mark) = 0;
};

}  // namespace awg::conn
