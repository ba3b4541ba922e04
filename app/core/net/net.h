// The application's network on the UI thread: name resolution, TCP connects with a limit and UDP
// sockets, behind small interfaces so the logic above runs on virtual time in tests
// (fake_net.h). The real ones wait through the engine's zivo_io table and never start a thread of
// ours; each must outlive its callers' work and end before the engine does.
//
// Everything here is UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/async/task.h"
#include "base/error/error.h"
#include "base/netaddr/netaddr.h"
#include "toolkit/engine/app_api.h"

namespace zivo::app {

enum class Family { any, v4, v6 };

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host` in the resolver's order, at most `limit` waited for: empty for no
  // such name, a failure or the time-out. An IP literal is its own answer (when of `family`) and
  // never reaches the lookup.
  Task<std::vector<base::IpAddr>> resolve(std::string host, Family family,
                                          std::chrono::nanoseconds limit);

 protected:
  virtual Task<std::vector<base::IpAddr>> Lookup(std::string host, Family family,
                                                 std::chrono::nanoseconds limit) = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // Opens a TCP connection to `addr`:`port` and closes it as soon as it is established (a ping).
  // Fails with the step's error, or "connect: timed out" once `limit` has passed; the attempt is
  // abandoned then.
  virtual Task<base::Result<void>> connect(base::IpAddr addr, std::uint16_t port,
                                           std::chrono::nanoseconds limit) = 0;
};

class DatagramSocket {
 public:
  using OnDatagram =
      std::function<void(std::span<const std::uint8_t> data, const base::IpAddr& from)>;
  virtual ~DatagramSocket() = default;  // closes it; no datagram is delivered afterwards

  virtual base::Result<void> send(const base::IpAddr& to, std::uint16_t port,
                                  std::span<const std::uint8_t> data) = 0;
  // Runs for each datagram that arrives from then on, as a task of the loop.
  virtual void onDatagram(OnDatagram receive) = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  virtual Resolver& resolver() = 0;
  virtual Connector& connector() = 0;
  // An IPv4 UDP socket on a port the system picks.
  virtual base::Result<std::unique_ptr<DatagramSocket>> openUdp4() = 0;
};

// Under ZIVO_NET_LOOPBACK_ONLY=1 any address but a loopback one fails as "<step>: <addr> is not a
// loopback address (ZIVO_NET_LOOPBACK_ONLY)"; otherwise every address passes.
base::Result<void> AllowedAddress(const base::IpAddr& addr, std::string_view step);

// The addresses of `name` in a hosts file's text ("address name..." lines, "#" comments), in the
// file's order; lines that do not parse are skipped. Names compare without regard to case.
std::vector<base::IpAddr> HostsFileLookup(std::string_view text, std::string_view name,
                                          Family family);

// The real network over the engine's descriptor table and the loop installed at that time.
// getaddrinfo_a resolves names; its completion is posted through the loop, and a lookup past its
// limit is cancelled, with its state shared so that a late completion touches nothing freed.
// With ZIVO_NET_LOOPBACK_ONLY=1 it reaches loopback addresses only and looks up no name. With
// ZIVO_HOSTS_FILE set, that file (read at each lookup) is the only source of names: a name it
// lacks has no address, and nothing is asked outside.
std::unique_ptr<Network> RealNetwork(const zivo_io* io);

}  // namespace zivo::app
