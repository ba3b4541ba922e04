// NativeIpHelper: the layer's calls, each the one check in front of every write and a call into
// the part that does it (iphlp_linux.h lists them), plus the model values Linux does not keep.
#include "platform/iphlp/iphlp_linux.h"

#include <linux/if.h>

#include <map>
#include <mutex>
#include <utility>

#include "platform/iphlp/iphlp.h"

namespace zivo::platform::iphlp {
namespace {

using base::Fail;
using base::IpAddr;
using base::IpPrefix;
using base::Result;
using internal::GetLink;
using internal::Link;

// Each read goes to the kernel through the internal parts. Each call that changes the kernel or
// the DNS servers first passes MayWrite. Values Linux keeps nowhere live in model_ for the life of
// this object, keyed by LUID and family.
class Native final : public IpHelper {
 public:
  explicit Native(NativeOptions options) : options_(std::move(options)) {}

  Result<std::vector<Route>> RouteTable(Family family) override {
    return internal::RouteTable(family);
  }

  Result<IpInterface> InterfaceSettings(Luid luid, Family family) override {
    // The link is looked up first, so an unknown LUID fails with GetLink's error before the model
    // is read.
    const Link link = ZIVO_TRY(GetLink(luid));
    // An entry that was never set reads as Attributes' defaults: metric 0, automatic metric on,
    // router discovery on.
    const Attributes model = Model(luid, family);
    IpInterface s{.luid = luid,
                  .index = link.index,
                  .family = family,
                  .connected = (link.flags & IFF_UP) != 0 && (link.flags & IFF_LOWER_UP) != 0,
                  .metric = model.metric,
                  .mtu = link.mtu,
                  .router_discovery = model.router_discovery,
                  .dad_transmits = model.dad_transmits,
                  .managed_address_configuration = model.managed,
                  .other_stateful_configuration = model.other,
                  .use_automatic_metric = model.automatic_metric};
    // For IPv6 the kernel's sysctl values replace the link MTU and the model's values. If IPv6 is
    // disabled on the link, ReadIpv6Knobs fails with not-found and so does this whole call.
    if (family == Family::kIPv6) {
      const internal::Ipv6Knobs k = ZIVO_TRY(internal::ReadIpv6Knobs(luid, link));
      s.mtu = k.mtu;
      // Any positive accept_ra counts as on, so 1 and 2 both read as true.
      s.router_discovery = k.accept_ra > 0;
      s.dad_transmits = k.dad_transmits;
    }
    return s;
  }

  Result<void> SetInterfaceSettings(const IpInterface& s) override {
    ZIVO_TRY(MayWrite());
    const Link link = ZIVO_TRY(GetLink(s.luid));
    // The kernel is written before the model, so a refused write leaves model_ unchanged.
    ZIVO_TRY(internal::WriteKernelSettings(s, link));
    // mu_ is taken only after the kernel calls, so no netlink or file I/O runs while holding it.
    std::lock_guard lock(mu_);
    Attributes& model = model_[{s.luid, s.family}];
    model.metric = s.metric;
    model.managed = s.managed_address_configuration;
    model.other = s.other_stateful_configuration;
    model.automatic_metric = s.use_automatic_metric;
    // For IPv6 these two were written to the kernel and are read back from it, so only IPv4 keeps
    // its own copies.
    if (s.family == Family::kIPv4) {
      model.router_discovery = s.router_discovery;
      model.dad_transmits = s.dad_transmits;
    }
    return {};
  }

  // Changes only the model: no MayWrite check and no kernel call. An interface not yet in model_
  // gets a default entry with this metric.
  void SetInterfaceMetric(Luid luid, Family family, uint32_t metric) override {
    std::lock_guard lock(mu_);
    model_[{luid, family}].metric = metric;
  }

  Result<void> SetAddresses(Luid luid, Family family,
                            const std::vector<IpPrefix>& prefixes) override {
    ZIVO_TRY(MayWrite());
    // Every prefix is checked before the link is looked up, so a list that mixes families fails
    // whole and writes nothing.
    for (const IpPrefix& p : prefixes) {
      if (!internal::OfFamily(p.Addr(), family))
        return Fail("address {} is not {}", p, internal::FamilyName(family));
    }
    const Link link = ZIVO_TRY(GetLink(luid));
    return internal::SetAddresses(link, family, prefixes);
  }

  Result<std::vector<IpPrefix>> Addresses(Luid luid, Family family) override {
    const Link link = ZIVO_TRY(GetLink(luid));
    return internal::Addresses(link, family);
  }

  Result<void> SetDnsServers(Luid luid, Family family,
                             const std::vector<IpAddr>& servers) override {
    ZIVO_TRY(MayWrite());
    // As with addresses, one server of the wrong family rejects the whole list before anything is
    // written.
    for (const IpAddr& s : servers) {
      if (!internal::OfFamily(s, family))
        return Fail("DNS server {} is not {}", s, internal::FamilyName(family));
    }
    return internal::SetDnsServers(luid, family, servers, options_);
  }

  std::vector<IpAddr> DnsServers(Luid luid, Family family) override {
    return internal::DnsServers(luid, family);
  }

  Result<Interface> InterfaceRow(Luid luid) override {
    const Link link = ZIVO_TRY(GetLink(luid));
    return Interface{.luid = luid,
                     .index = link.index,
                     .name = link.name,
                     .alias = link.alias,
                     .type = internal::InterfaceType(options_.sysfs, link.name, link.type),
                     .physical_address = link.address,
                     .in_octets = link.rx_bytes,
                     .out_octets = link.tx_bytes};
  }

  Result<Neighbor> FindNeighbor(const IpAddr& address, Luid luid) override {
    return internal::FindNeighbor(address, luid);
  }

  Result<Neighbor> ResolveNeighbor(const IpAddr& address, Luid luid) override {
    // The table is polled every resolve_step until resolve_limit has passed. The clock is
    // dereferenced, so options_.clock must be set.
    return internal::ResolveNeighbor(address, luid, *options_.clock, options_.resolve_step,
                                     options_.resolve_limit);
  }

  Result<std::unique_ptr<RouteWatch>> NotifyRouteChange(RouteCallback callback) override {
    return internal::NotifyRouteChange(std::move(callback));
  }

  Result<void> CreateRoute(const Route& route) override {
    ZIVO_TRY(MayWrite());
    return internal::CreateRoute(route);
  }

  Result<void> DeleteRoute(const Route& route) override {
    ZIVO_TRY(MayWrite());
    return internal::DeleteRoute(route);
  }

  Result<void> KeepMarkOff(Luid luid, uint32_t mark) override {
    ZIVO_TRY(MayWrite());
    return internal::KeepMarkOff(luid, mark);
  }

  Result<void> ReleaseMark(uint32_t mark) override {
    ZIVO_TRY(MayWrite());
    return internal::ReleaseMark(mark);
  }

 private:
  // The model values of one interface and family.
  struct Attributes {
    uint32_t metric = 0;
    bool managed = false;
    bool other = false;
    bool automatic_metric = true;
    bool router_discovery = true;  // IPv4 only; IPv6 has the kernel's
    uint32_t dad_transmits = 0;    // IPv4 only; IPv6 has the kernel's
  };

  Attributes Model(Luid luid, Family family) {
    std::lock_guard lock(mu_);
    auto it = model_.find({luid, family});
    // Returns a copy, so callers use it without holding mu_.
    return it == model_.end() ? Attributes() : it->second;
  }

  // The one check in front of every write (DESIGN.md §7).
  Result<void> MayWrite() const {
    // Refuses only when host_network is off and the process runs in the machine's namespace;
    // otherwise every write may proceed.
    if (!options_.host_network && hostnet::InMachineNetns(options_.machine_netns))
      return Fail("refusing to change the host's network: set ZIVO_HOST_NETWORK=1");
    return {};
  }

  const NativeOptions options_;
  std::mutex mu_;
  // The family is part of the key, so IPv4 and IPv6 of one interface keep separate values.
  std::map<std::pair<Luid, Family>, Attributes> model_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<IpHelper> NativeIpHelper(NativeOptions options) {
  return std::make_unique<Native>(std::move(options));
}

}  // namespace zivo::platform::iphlp
