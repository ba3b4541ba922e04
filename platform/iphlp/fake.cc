/*
 * An in-memory IpHelper for tests: each query answers from the public tables a test fills, and
 * each write first checks its injected error and then edits those tables. Route-change
 * registrations live in a private list guarded by watch_mu_. NotifyRouteChange appends a callback
 * and returns a Watch holding an iterator to its node. Notify calls the nodes in registration
 * order under that mutex, and Cancel erases a node under it. The helpers below treat families and
 * on-link next hops the same way for every method.
 */
#include "platform/iphlp/fake.h"

#include <fmt/format.h>

#include <algorithm>

namespace zivo::platform::iphlp {
namespace {

// An IPv4 address matches kIPv4, and any address that is not IPv4 matches kIPv6.
bool OfFamily(const base::IpAddr& a, Family f) {
  return a.Is4() == (f == Family::kIPv4);
}

const char* FamilyName(Family f) {
  return f == Family::kIPv4 ? "IPv4" : "IPv6";
}

// Maps an unspecified next hop to none, so a route written either way is stored and matched as
// on-link; none and any other address pass through unchanged.
std::optional<base::IpAddr> OnLinkAsNone(const std::optional<base::IpAddr>& next) {
  if (next && next->IsUnspecified())
    return std::nullopt;
  return next;
}

}  // namespace

// std::list iterators stay valid while other nodes are added or erased, so each Watch erases
// exactly its own callback.
class FakeIpHelper::Watch final : public RouteWatch {
 public:
  Watch(std::mutex& mu, std::list<RouteCallback>& list, std::list<RouteCallback>::iterator it)
      : mu_(mu), list_(list), it_(it) {}
  ~Watch() override { Cancel(); }
  void Cancel() override {
    std::lock_guard lock(mu_);
    // exchange empties it_ before erasing, so a second Cancel, such as the destructor's after an
    // explicit one, erases nothing.
    if (it_)
      list_.erase(*std::exchange(it_, std::nullopt));
  }

 private:
  std::mutex& mu_;
  std::list<RouteCallback>& list_;
  std::optional<std::list<RouteCallback>::iterator> it_;
};

void FakeIpHelper::Notify(const std::optional<RouteChange>& change) {
  // The lock is held while the callbacks run, so a Cancel from another thread waits until this
  // round of calls has ended.
  std::lock_guard lock(watch_mu_);
  for (const RouteCallback& cb : callbacks_)
    cb(change);
}

size_t FakeIpHelper::Registrations() {
  std::lock_guard lock(watch_mu_);
  return callbacks_.size();
}

base::Result<std::vector<Route>> FakeIpHelper::RouteTable(Family family) {
  if (route_error)
    return base::Fail(*route_error);
  return family == Family::kIPv4 ? routes4 : routes6;
}

base::Result<IpInterface> FakeIpHelper::InterfaceSettings(Luid luid, Family family) {
  auto it = settings.find({luid, family});
  if (it == settings.end())
    return base::Fail(base::Wrap(kErrNotFound, fmt::format("interface {}", luid)));
  return it->second;
}

base::Result<void> FakeIpHelper::SetInterfaceSettings(const IpInterface& s) {
  if (settings_error)
    return base::Fail(*settings_error);
  auto it = settings.find({s.luid, s.family});
  if (it == settings.end())
    return base::Fail(base::Wrap(kErrNotFound, fmt::format("interface {}", s.luid)));
  // Only the fields the native layer writes are copied; luid, index, family and connected stay as
  // held. Example: held mtu 1500 and s.mtu 0 leave 1500.
  IpInterface& held = it->second;
  held.metric = s.metric;
  if (s.mtu != 0)
    held.mtu = s.mtu;
  held.router_discovery = s.router_discovery;
  held.dad_transmits = s.dad_transmits;
  held.managed_address_configuration = s.managed_address_configuration;
  held.other_stateful_configuration = s.other_stateful_configuration;
  held.use_automatic_metric = s.use_automatic_metric;
  return {};
}

base::Result<void> FakeIpHelper::SetAddresses(Luid luid, Family family,
                                              const std::vector<base::IpPrefix>& prefixes) {
  if (address_error)
    return base::Fail(*address_error);
  std::vector<base::IpPrefix> held;
  // Every prefix is checked before any table changes, so one of the wrong family leaves the old
  // list intact. Repeats are dropped in first-seen order: {a, b, a} becomes {a, b}.
  for (const base::IpPrefix& p : prefixes) {
    if (!OfFamily(p.Addr(), family))
      return base::Fail("address {} is not {}", p, FamilyName(family));
    if (std::find(held.begin(), held.end(), p) == held.end())
      held.push_back(p);
  }
  if (!interfaces.contains(luid))
    return base::Fail(base::Wrap(kErrNotFound, fmt::format("interface {}", luid)));
  // An empty list removes the key instead of storing an empty vector; Addresses reads the missing
  // key as an empty list.
  if (held.empty())
    addresses.erase({luid, family});
  else
    addresses[{luid, family}] = std::move(held);
  return {};
}

base::Result<std::vector<base::IpPrefix>> FakeIpHelper::Addresses(Luid luid, Family family) {
  if (!interfaces.contains(luid))
    return base::Fail(base::Wrap(kErrNotFound, fmt::format("interface {}", luid)));
  auto it = addresses.find({luid, family});
  return it == addresses.end() ? std::vector<base::IpPrefix>() : it->second;
}

base::Result<void> FakeIpHelper::SetDnsServers(Luid luid, Family family,
                                               const std::vector<base::IpAddr>& servers) {
  if (dns_error)
    return base::Fail(*dns_error);
  for (const base::IpAddr& s : servers) {
    if (!OfFamily(s, family))
      return base::Fail("DNS server {} is not {}", s, FamilyName(family));
  }
  // Clearing happens before the interface check, so clearing the servers of an interface missing
  // from interfaces succeeds.
  if (servers.empty()) {
    dns.erase({luid, family});
    return {};
  }
  if (!interfaces.contains(luid))
    return base::Fail(base::Wrap(kErrNotFound, fmt::format("interface {}", luid)));
  dns[{luid, family}] = servers;
  return {};
}

std::vector<base::IpAddr> FakeIpHelper::DnsServers(Luid luid, Family family) {
  auto it = dns.find({luid, family});
  return it == dns.end() ? std::vector<base::IpAddr>() : it->second;
}

void FakeIpHelper::SetInterfaceMetric(Luid luid, Family family, std::uint32_t metric) {
  auto it = settings.find({luid, family});
  if (it != settings.end())
    it->second.metric = metric;
}

base::Result<Interface> FakeIpHelper::InterfaceRow(Luid luid) {
  auto it = interfaces.find(luid);
  if (it == interfaces.end())
    return base::Fail(base::Wrap(kErrNotFound, fmt::format("interface {}", luid)));
  return it->second;
}

base::Result<Neighbor> FakeIpHelper::FindNeighbor(const base::IpAddr& address, Luid luid) {
  for (const Neighbor& n : neighbors) {
    if (n.address == address && n.luid == luid)
      return n;
  }
  return base::Fail(base::Wrap(kErrNotFound, fmt::format("neighbor {} on {}", address, luid)));
}

base::Result<Neighbor> FakeIpHelper::ResolveNeighbor(const base::IpAddr& address, Luid luid) {
  // The first matching resolvable row moves to the end of neighbors, so later calls find it there
  // and no longer in resolvable.
  auto it = std::find_if(resolvable.begin(), resolvable.end(),
                         [&](const Neighbor& n) { return n.address == address && n.luid == luid; });
  if (it != resolvable.end()) {
    neighbors.push_back(*it);
    resolvable.erase(it);
  }
  auto found = FindNeighbor(address, luid);
  // A row with an empty physical address counts as unresolved and fails just as a missing row
  // does.
  if (!found || found->physical_address.empty())
    return base::Fail("resolve neighbor {} on {}: no answer", address, luid);
  return found;
}

base::Result<std::unique_ptr<RouteWatch>> FakeIpHelper::NotifyRouteChange(RouteCallback callback) {
  std::lock_guard lock(watch_mu_);
  // The callback is appended under the lock, so a concurrent Notify sees either the whole node or
  // none; std::prev(end) is that new node.
  callbacks_.push_back(std::move(callback));
  return std::make_unique<Watch>(watch_mu_, callbacks_, std::prev(callbacks_.end()));
}

base::Result<void> FakeIpHelper::CreateRoute(const Route& route) {
  if (write_error)
    return base::Fail(*write_error);
  auto& table = route.destination.Addr().Is4() ? routes4 : routes6;
  const base::IpPrefix dest = route.destination.Masked();
  for (const Route& r : table) {
    if (r.destination.Masked() == dest && r.metric == route.metric)
      return base::Fail(base::Error(fmt::format("add route {}: The object already exists.", dest),
                                    kErrorObjectAlreadyExists));
  }
  Route row = route;
  row.destination = dest;
  row.next_hop = OnLinkAsNone(route.next_hop);
  // The index is taken from interfaces when the LUID is there; otherwise the caller's index is
  // kept.
  if (auto it = interfaces.find(route.luid); it != interfaces.end())
    row.index = it->second.index;
  table.push_back(row);
  return {};
}

base::Result<void> FakeIpHelper::DeleteRoute(const Route& route) {
  if (write_error)
    return base::Fail(*write_error);
  auto& table = route.destination.Addr().Is4() ? routes4 : routes6;
  const base::IpPrefix dest = route.destination.Masked();
  const std::optional<base::IpAddr> next = OnLinkAsNone(route.next_hop);
  auto it = std::find_if(table.begin(), table.end(), [&](const Route& r) {
    return r.destination.Masked() == dest && r.luid == route.luid &&
           OnLinkAsNone(r.next_hop) == next;
  });
  if (it == table.end())
    return base::Fail(base::Wrap(kErrNotFound, fmt::format("route {}", dest)));
  table.erase(it);
  return {};
}

base::Result<void> FakeIpHelper::KeepMarkOff(Luid luid, std::uint32_t mark) {
  if (mark_error)
    return base::Fail(*mark_error);
  marks_kept_off[mark] = luid;
  return {};
}

base::Result<void> FakeIpHelper::ReleaseMark(std::uint32_t mark) {
  if (mark_error)
    return base::Fail(*mark_error);
  marks_kept_off.erase(mark);
  return {};
}

}  // namespace zivo::platform::iphlp
