/*
 * Turns a list of allowed prefixes into the routes to send into the tunnel, and picks from the
 * system route table the physical route that carries traffic to an address. RoutePlan uses only
 * its inputs. physicalRoute reads the table and interface settings through the IpHelper it is
 * given.
 */
#include "service/engine/route_plan.h"

#include <algorithm>
#include <cstdint>
#include <set>

namespace zivo::engine {
namespace {

// Used only with the constant /1 texts below, which always parse.
base::IpPrefix P(const char* text) {
  return base::IpPrefix::Parse(text).value();
}

}  // namespace

Plan RoutePlan(std::span<const base::IpPrefix> allowed, const base::IpAddr& server) {
  Plan plan;
  // Lists of tens of thousands of prefixes occur (country lists): the de-duplication must not be
  // quadratic.
  std::set<base::IpPrefix> seen;
  // The set gives logarithmic de-duplication, and the vector keeps the order of first appearance.
  auto add = [&](const base::IpPrefix& p) {
    if (seen.insert(p).second)
      plan.Routes.push_back(p);
  };
  for (const base::IpPrefix& prefix : allowed) {
    if (prefix.Bits() != 0) {
      add(prefix.Masked());
    } else if (prefix.Addr().Is4()) {
      add(P("0.0.0.0/1"));
      add(P("128.0.0.0/1"));
      plan.Full4 = true;
    } else {
      add(P("::/1"));
      add(P("8000::/1"));
      plan.Full6 = true;
    }
  }
  // A server inside any route, the /1 halves included, would otherwise be routed into its own
  // tunnel.
  plan.HostRoute = std::any_of(plan.Routes.begin(), plan.Routes.end(),
                               [&](const base::IpPrefix& r) { return r.Contains(server); });
  return plan;
}

base::Result<PhysicalRoute> physicalRoute(platform::iphlp::IpHelper& ip,
                                          const base::IpAddr& address,
                                          std::span<const platform::iphlp::Luid> leave_out) {
  using platform::iphlp::Family;
  const Family family = address.Is4() ? Family::kIPv4 : Family::kIPv6;
  const std::vector<platform::iphlp::Route> table = ZIVO_TRY(ip.RouteTable(family));

  const platform::iphlp::Route* best = nullptr;
  uint64_t best_score = 0;
  for (const platform::iphlp::Route& row : table) {
    // A luid of 0 is never treated as left out, even when 0 is in leave_out.
    const bool left_out =
        row.luid != 0 && std::find(leave_out.begin(), leave_out.end(), row.luid) != leave_out.end();
    // A destination as long as the address itself (/32 for IPv4, /128 for IPv6) is a host route
    // and is skipped.
    if (left_out || row.loopback || !row.destination.Contains(address) ||
        row.destination.Bits() == address.BitLen())
      continue;
    auto settings = ip.InterfaceSettings(row.luid, family);
    // Settings that cannot be read do not exclude the row; its interface metric counts as 0.
    if (settings && !settings->connected)
      continue;
    // The interface metric is widened to 64 bits before the route metric is added to it.
    const uint64_t score = uint64_t{settings ? settings->metric : 0} + row.metric;
    // Longer prefix first. Equal lengths compare the metric sum, and the strict less-than keeps
    // the earlier row on a tie.
    if (best == nullptr || row.destination.Bits() > best->destination.Bits() ||
        (row.destination.Bits() == best->destination.Bits() && score < best_score)) {
      // best points into the local table, so the result is copied out of it before the function
      // returns.
      best = &row;
      best_score = score;
    }
  }
  if (best == nullptr)
    return base::Fail(kErrNoPhysicalRoute);
  return PhysicalRoute{.luid = best->luid, .next = best->next_hop};
}

}  // namespace zivo::engine
