// Which routes point into the tunnel, and the physical route that carries the tunnel's own
// traffic to its server outside it. RoutePlan is plain logic; physicalRoute reads the route table
// through the IP helper it is given.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/error/error.h"
#include "base/netaddr/netaddr.h"
#include "platform/iphlp/iphlp.h"

namespace zivo::engine {

// The routes into the tunnel for its allowed prefixes.
struct Plan {
  // Masked, each once, in the order of first appearance; a default route is its two halves.
  std::vector<base::IpPrefix> Routes;
  bool Full4 = false;      // the allowed list held 0.0.0.0/0
  bool Full6 = false;      // the allowed list held ::/0
  bool HostRoute = false;  // a route contains the server, which then needs a route outside
};

// A /32 or /128 route to a server that a transport added and deletes again when it closes.
struct hostRoute {
  platform::iphlp::Luid luid = 0;  // the physical interface that carries it
  base::IpPrefix dest = base::IpPrefix::Make(base::IpAddr(), 32).value();
  std::optional<base::IpAddr> next;  // none: on-link
};

// A default route is never a /0: 0.0.0.0/1 and 128.0.0.0/1 (or ::/1 and 8000::/1) are more
// specific than the system's own default route.
Plan RoutePlan(std::span<const base::IpPrefix> allowed, const base::IpAddr& server);

inline const base::Error kErrNoPhysicalRoute("no physical route");

struct PhysicalRoute {
  platform::iphlp::Luid luid = 0;
  std::optional<base::IpAddr> next;  // none: on-link
};

// The best route to `address` through none of the interfaces in `leave_out` (a 0 there leaves
// nothing out): the longest prefix, then the lowest sum of interface and route metric, then the
// earlier row. Loopback rows, host routes (32 or 128 bits) and interfaces known to be
// disconnected are never taken. The route table's error is returned as it is; no candidate is
// kErrNoPhysicalRoute. Blocks on the IP helper's reads.
base::Result<PhysicalRoute> physicalRoute(platform::iphlp::IpHelper& ip,
                                          const base::IpAddr& address,
                                          std::span<const platform::iphlp::Luid> leave_out = {});

}  // namespace zivo::engine
