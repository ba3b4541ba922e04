// The system's resolver daemon (org.freedesktop.resolve1 on the system bus) as the keeper of an
// interface's DNS servers: where it runs, programs ask its stub on loopback, and the stub asks the
// servers of the interface that holds the routing domain "." — the tunnel's, while it is up.
//
// Each client owns one bus connection; it is not thread-safe (the layer's DNS model serializes
// its use).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/netaddr/netaddr.h"

typedef struct sd_bus sd_bus;

namespace zivo::platform::iphlp::internal {

class Resolve1 {
 public:
  // A client on the bus at `address` (empty: the system bus) when org.freedesktop.resolve1 has an
  // owner there; none when the bus cannot be reached or nobody owns the name (the daemon is not
  // started for the asking: a resolver the machine does not use is not the machine's resolver).
  static std::unique_ptr<Resolve1> Open(const std::string& address);
  ~Resolve1();
  Resolve1(const Resolve1&) = delete;
  Resolve1& operator=(const Resolve1&) = delete;

  // The interface's servers (SetLinkDNS), "." as its routing-only domain (SetLinkDomains) and
  // the default route for look-ups (SetLinkDefaultRoute), so that every name goes to them.
  base::Result<void> SetLink(int ifindex, const std::vector<base::IpAddr>& servers);
  // Forgets what SetLink gave the interface (RevertLink).
  base::Result<void> RevertLink(int ifindex);

  // What the daemon holds for an interface (its link object's DNS, Domains and DefaultRoute).
  struct Link {
    std::vector<base::IpAddr> servers;
    bool routes_all = false;  // "." is one of its routing-only domains
    bool default_route = false;
  };
  base::Result<Link> GetLink(int ifindex);

  // A client that stays on the bus at `address` whoever owns the daemon's name, and hears its
  // owner change and the daemon's objects telling of changed properties; none when the bus cannot
  // be reached.
  static std::unique_ptr<Resolve1> Follow(const std::string& address);
  // Waits up to `usec` for what Follow hears: true when the daemon's owner changed or it told of
  // a change, false when the time passed; an error once the bus is gone.
  base::Result<bool> Wait(uint64_t usec);

 private:
  explicit Resolve1(sd_bus* bus) : bus_(bus) {}
  static sd_bus* Connect(const std::string& address);
  sd_bus* bus_;
  bool heard_ = false;
};

}  // namespace zivo::platform::iphlp::internal
