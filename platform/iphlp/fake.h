// An IP helper from tables in memory, for tests of the code above the layer: the test fills the
// tables, the code under test reads them, and Notify plays a route change to every registration.
//
// The tables are not guarded: the test fills them while the code under test does not read them.
// Registrations, Notify and cancelling may race (the code under test registers from its own
// threads). It must outlive what it hands out.
#pragma once

#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/iphlp/iphlp.h"

namespace zivo::platform::iphlp {

class FakeIpHelper final : public IpHelper {
 public:
  // RouteTable answers these, or fails with `route_error` when set.
  std::vector<Route> routes4;
  std::vector<Route> routes6;
  std::optional<base::Error> route_error;
  // InterfaceSettings answers these; an absent key fails with kErrNotFound (so an interface
  // without IPv6 is one without a kIPv6 entry). SetInterfaceSettings writes into them.
  std::map<std::pair<Luid, Family>, IpInterface> settings;
  // Addresses answers these, SetAddresses replaces them.
  std::map<std::pair<Luid, Family>, std::vector<base::IpPrefix>> addresses;
  // DnsServers answers these, SetDnsServers replaces them; an empty list leaves no entry.
  std::map<std::pair<Luid, Family>, std::vector<base::IpAddr>> dns;
  // InterfaceRow answers these; an absent key fails with kErrNotFound.
  std::map<Luid, Interface> interfaces;
  // FindNeighbor answers these; ResolveNeighbor also `resolvable`, which it moves into
  // `neighbors` once asked for.
  std::vector<Neighbor> neighbors;
  std::vector<Neighbor> resolvable;
  // CreateRoute and DeleteRoute fail with this when set.
  std::optional<base::Error> write_error;
  // KeepMarkOff records the interface of each mark here, ReleaseMark removes it; both fail with
  // `mark_error` when set, changing nothing.
  std::map<std::uint32_t, Luid> marks_kept_off;
  std::optional<base::Error> mark_error;
  // SetInterfaceSettings, SetAddresses and SetDnsServers fail with these when set, changing
  // nothing.
  std::optional<base::Error> settings_error;
  std::optional<base::Error> address_error;
  std::optional<base::Error> dns_error;

  // Calls the callback of every registration that was not cancelled, on this thread.
  void Notify(const std::optional<RouteChange>& change);
  // How many registrations are live: a test waits for one before it plays a change.
  size_t Registrations();

  base::Result<std::vector<Route>> RouteTable(Family family) override;
  base::Result<IpInterface> InterfaceSettings(Luid luid, Family family) override;
  // Writes what the native layer writes (not `connected` nor `index`) into the entry of
  // `settings`; kErrNotFound when it is absent.
  base::Result<void> SetInterfaceSettings(const IpInterface& settings) override;
  // Sets the metric of an interface in `settings`; nothing when it is absent.
  void SetInterfaceMetric(Luid luid, Family family, std::uint32_t metric) override;
  // The interface must be in `interfaces`, or kErrNotFound. The list is kept as given, repeats
  // dropped; a prefix of the other family fails and changes nothing.
  base::Result<void> SetAddresses(Luid luid, Family family,
                                  const std::vector<base::IpPrefix>& prefixes) override;
  base::Result<std::vector<base::IpPrefix>> Addresses(Luid luid, Family family) override;
  // A non-empty list needs the interface in `interfaces`, or kErrNotFound; a server of the other
  // family fails and changes nothing.
  base::Result<void> SetDnsServers(Luid luid, Family family,
                                   const std::vector<base::IpAddr>& servers) override;
  std::vector<base::IpAddr> DnsServers(Luid luid, Family family) override;
  base::Result<Interface> InterfaceRow(Luid luid) override;
  base::Result<Neighbor> FindNeighbor(const base::IpAddr& address, Luid luid) override;
  base::Result<Neighbor> ResolveNeighbor(const base::IpAddr& address, Luid luid) override;
  base::Result<std::unique_ptr<RouteWatch>> NotifyRouteChange(RouteCallback callback) override;
  // Appends the row to its family's table (its index that of its interface in `interfaces`, when
  // there), unless a row of that destination and metric is there: kErrorObjectAlreadyExists. An
  // unspecified next hop is stored as none (on-link), as the native layer reads such a route back.
  base::Result<void> CreateRoute(const Route& route) override;
  // Removes the first row of that destination, interface and next hop (an unspecified one: none);
  // kErrNotFound when none.
  base::Result<void> DeleteRoute(const Route& route) override;
  base::Result<void> KeepMarkOff(Luid luid, std::uint32_t mark) override;
  base::Result<void> ReleaseMark(std::uint32_t mark) override;

 private:
  class Watch;
  std::mutex watch_mu_;  // guards callbacks_; held while a callback runs
  std::list<RouteCallback> callbacks_;
};

}  // namespace zivo::platform::iphlp
