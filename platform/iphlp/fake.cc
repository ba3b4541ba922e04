#include "platform/iphlp/fake.h"

#include <fmt/format.h>

#include <algorithm>

namespace zivo::platform::iphlp {

class FakeIpHelper::Watch final : public RouteWatch {
 public:
  Watch(std::list<RouteCallback>& list, std::list<RouteCallback>::iterator it)
      : list_(list), it_(it) {}
  ~Watch() override { Cancel(); }
  void Cancel() override {
    if (it_)
      list_.erase(*std::exchange(it_, std::nullopt));
  }

 private:
  std::list<RouteCallback>& list_;
  std::optional<std::list<RouteCallback>::iterator> it_;
};

void FakeIpHelper::Notify(const std::optional<RouteChange>& change) {
  for (const RouteCallback& cb : callbacks_)
    cb(change);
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
  auto it = std::find_if(resolvable.begin(), resolvable.end(),
                         [&](const Neighbor& n) { return n.address == address && n.luid == luid; });
  if (it != resolvable.end()) {
    neighbors.push_back(*it);
    resolvable.erase(it);
  }
  auto found = FindNeighbor(address, luid);
  if (!found || found->physical_address.empty())
    return base::Fail("resolve neighbor {} on {}: no answer", address, luid);
  return found;
}

base::Result<std::unique_ptr<RouteWatch>> FakeIpHelper::NotifyRouteChange(RouteCallback callback) {
  callbacks_.push_back(std::move(callback));
  return std::make_unique<Watch>(callbacks_, std::prev(callbacks_.end()));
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
  auto it = std::find_if(table.begin(), table.end(), [&](const Route& r) {
    return r.destination.Masked() == dest && r.luid == route.luid && r.next_hop == route.next_hop;
  });
  if (it == table.end())
    return base::Fail(base::Wrap(kErrNotFound, fmt::format("route {}", dest)));
  table.erase(it);
  return {};
}

}  // namespace zivo::platform::iphlp
