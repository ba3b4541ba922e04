// The IP helper as its callers see it: the route table, an interface's IP settings, interface
// rows with their counters, neighbours and route-change notifications; and the writes of a tunnel
// adapter's configuration: routes, addresses, interface settings and DNS servers.
//
// On Linux every answer comes from rtnetlink (and the IPv6 knobs under /proc/sys/net/ipv6/conf) in
// the calling process's network namespace; an interface's LUID is its ifindex. What Windows keeps
// and Linux lacks (the interface metric, a few interface flags, per-interface DNS servers) the
// layer keeps as model values, noted at each. Each call opens its own netlink socket, so every
// method may be called from any thread at the same time. The first SetDnsServers with servers
// starts one thread for the process that watches for deleted links and new default routes, and
// the first that writes a resolver file one that watches that file; both run until the process
// ends.
//
// Every write (routes, addresses, interface settings, DNS servers) checks one rule first
// (DESIGN.md §7): in the machine's own network namespace it acts only with the setting
// ZIVO_HOST_NETWORK=1 and otherwise fails with "refusing to change the host's network: set
// ZIVO_HOST_NETWORK=1"; in any other namespace it acts.
//
// FakeIpHelper (fake.h) answers the same calls from tables in memory, for tests. The Linux
// implementation's parts (routes, addresses, neighbours, policy rules, DNS) are listed in
// iphlp_linux.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/netaddr/netaddr.h"
#include "platform/hostnet/hostnet.h"

namespace zivo::platform::iphlp {

using namespace std::chrono_literals;

using Luid = std::uint64_t;

enum class Family { kIPv4, kIPv6 };

namespace internal {
// ZIVO_RESOLV_CONF, read at the first call; /etc/resolv.conf when unset.
std::string ResolvConfSetting();
// Whether ZIVO_RESOLV_CONF is set (tests name their own file, which then always wins).
bool ResolvConfGiven();
// ZIVO_RESOLVE1_BUS, read at the first call; empty when unset.
std::string Resolve1BusSetting();
// Where the resolver file's old state is kept, from ZIVO_PROGRAMDATA, read once.
std::string ResolvSavedSetting();
}  // namespace internal

// ERROR_NOT_FOUND, the code of kErrNotFound.
inline constexpr int kErrorNotFound = 1168;
// ERROR_OBJECT_ALREADY_EXISTS: the code of CreateRoute's error for a route that is there already.
inline constexpr int kErrorObjectAlreadyExists = 5010;

// No such interface, neighbour, route or row; IPv6 disabled on an interface.
inline const base::Error kErrNotFound("element not found", kErrorNotFound);

// One row of a family's route table (GetIpForwardTable2).
struct Route {
  base::IpPrefix destination = base::IpPrefix::Make(base::IpAddr(), 0).value();
  std::optional<base::IpAddr> next_hop;  // none for an on-link route
  Luid luid = 0;
  std::uint32_t index = 0;
  std::uint32_t metric = 0;  // the route's own metric
  bool loopback = false;     // a local route, or one through a loopback interface

  bool operator==(const Route&) const = default;
};

// An interface's settings for one family (GetIpInterfaceEntry, SetIpInterfaceEntry). Of IPv6 the
// kernel's own knobs are read and written. Linux does neither router discovery nor duplicate
// address detection for IPv4 and has no interface metric nor the two configuration flags: those are
// model values, kept per interface and family, with the defaults below until written.
struct IpInterface {
  Luid luid = 0;
  std::uint32_t index = 0;
  Family family = Family::kIPv4;
  bool connected = false;    // administratively up and its lower layer (carrier) up; read only
  std::uint32_t metric = 0;  // the interface metric, added to a route's metric (model)
  // IPv4: the link's MTU (IFLA_MTU); IPv6: the link's IPv6 MTU. A write of 0 leaves it.
  std::uint32_t mtu = 0;
  bool router_discovery = true;     // IPv6: accept_ra and router_solicitations (IPv4: model)
  std::uint32_t dad_transmits = 0;  // IPv6: dad_transmits (IPv4: model)
  bool managed_address_configuration = false;  // model
  bool other_stateful_configuration = false;   // model
  bool use_automatic_metric = true;            // model

  bool operator==(const IpInterface&) const = default;
};

// Interface types as Windows numbers them (IFTYPE).
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeLoopback = 24;
inline constexpr std::uint32_t kIfTypeWifi = 71;
inline constexpr std::uint32_t kIfTypeTunnel = 131;
inline constexpr std::uint32_t kIfTypeMobileBroadband = 243;

// An interface row (GetIfEntry2).
struct Interface {
  Luid luid = 0;
  std::uint32_t index = 0;
  std::string name;   // the link's name
  std::string alias;  // the link's alias, empty when none
  std::uint32_t type = kIfTypeOther;
  std::vector<std::uint8_t> physical_address;  // empty when the link has none
  std::uint64_t in_octets = 0;                 // bytes received (IFLA_STATS64 rx_bytes)
  std::uint64_t out_octets = 0;                // bytes sent (tx_bytes)

  bool operator==(const Interface&) const = default;
};

enum class NeighborState {
  kUnreachable,
  kIncomplete,
  kProbe,
  kDelay,
  kStale,
  kReachable,
  kPermanent
};

// A neighbour-table row (GetIpNetEntry2).
struct Neighbor {
  base::IpAddr address;
  Luid luid = 0;
  std::uint32_t index = 0;
  std::vector<std::uint8_t> physical_address;  // empty while unresolved
  NeighborState state = NeighborState::kUnreachable;

  bool operator==(const Neighbor&) const = default;
};

struct RouteChange {
  enum class Kind { kAdded, kDeleted };
  Kind kind;
  Route row;
};

// Called on the layer's notification thread: with each added or deleted row, and with no row
// when notifications were lost (the receive buffer overflowed), after which the table is best read
// again. It must not block for long.
using RouteCallback = std::function<void(const std::optional<RouteChange>& change)>;

// A registration of NotifyRouteChange. Cancel (or destruction) stops the notifications: it wakes
// and joins the notification thread, so no callback runs once it returned. Safe from any thread
// except the callback's own.
class RouteWatch {
 public:
  virtual ~RouteWatch() = default;
  virtual void Cancel() = 0;
};

class IpHelper {
 public:
  virtual ~IpHelper() = default;

  // The main route table of `family` in the system's order. A multipath route gives one row per
  // next hop. Routes that lead nowhere (unreachable, blackhole, prohibit) are not rows.
  virtual base::Result<std::vector<Route>> RouteTable(Family family) = 0;

  // kErrNotFound (as a cause) when there is no such interface, and for IPv6 when IPv6 is disabled
  // on it (disable_ipv6, or no /proc/sys/net/ipv6/conf/<name>).
  virtual base::Result<IpInterface> InterfaceSettings(Luid luid, Family family) = 0;
  // Writes the settings of `settings.luid` for `settings.family` (SetIpInterfaceEntry): the MTU,
  // router discovery (off: accept_ra and router_solicitations 0; on: where they are 0, 1 and the
  // kernel's default -1), dad_transmits, and the model's flags, metric and automatic metric. Fails
  // as InterfaceSettings does for an interface or IPv6 that is not there; the kernel's knobs are
  // written first, so a failure leaves the model values as they were.
  virtual base::Result<void> SetInterfaceSettings(const IpInterface& settings) = 0;
  // The model's interface metric of `luid` for `family`.
  virtual void SetInterfaceMetric(Luid luid, Family family, std::uint32_t metric) = 0;

  // Leaves the interface holding exactly `prefixes` of `family` (each an address with its prefix
  // length; IPv6 ones added with IFA_F_NODAD, so they are usable at once); an empty list removes
  // them all, link-local ones included. A prefix of the other family fails before anything
  // changes.
  virtual base::Result<void> SetAddresses(Luid luid, Family family,
                                          const std::vector<base::IpPrefix>& prefixes) = 0;
  // The interface's addresses of `family` in the system's order.
  virtual base::Result<std::vector<base::IpPrefix>> Addresses(Luid luid, Family family) = 0;

  // The interface's DNS servers of `family` (SetInterfaceDnsSettings for one family, no search
  // domains); an empty list clears them. Linux keeps no DNS servers of an interface by itself: the
  // servers are a model shared by every helper of this process, forgotten when the interface goes
  // away, and they go to where the system's resolver looks (NativeOptions: the resolver daemon or
  // the resolver file). A server of the other family fails, and so does a non-empty list for an
  // interface that is not there.
  virtual base::Result<void> SetDnsServers(Luid luid, Family family,
                                           const std::vector<base::IpAddr>& servers) = 0;
  // The servers last set for the interface and family; empty when none.
  virtual std::vector<base::IpAddr> DnsServers(Luid luid, Family family) = 0;

  // kErrNotFound (wrapped) when there is no such interface.
  virtual base::Result<Interface> InterfaceRow(Luid luid) = 0;

  // The neighbour `address` on the interface `luid`; kErrNotFound (wrapped) when the table has no
  // such row.
  virtual base::Result<Neighbor> FindNeighbor(const base::IpAddr& address, Luid luid) = 0;
  // Makes the system resolve `address` on `luid` (ResolveIpNetEntry2) and answers the row once it
  // has a link-layer address. Blocks up to the resolve limit; fails when none came.
  virtual base::Result<Neighbor> ResolveNeighbor(const base::IpAddr& address, Luid luid) = 0;

  // Route changes of both families' main tables, until the answer is cancelled.
  virtual base::Result<std::unique_ptr<RouteWatch>> NotifyRouteChange(RouteCallback callback) = 0;

  // Adds `route` to the main table: its destination through its interface, next hop (none or the
  // unspecified address: on-link) and metric (CreateIpForwardEntry2). A route of that destination
  // and metric that is there already, through whatever next hop, is not replaced: the error's code
  // is then kErrorObjectAlreadyExists. The kernel stores an IPv6 metric of 0 as 1024.
  virtual base::Result<void> CreateRoute(const Route& route) = 0;
  // Deletes the route of that destination through that interface and next hop
  // (DeleteIpForwardEntry2); a metric of 0 matches any. kErrNotFound (wrapped, code
  // kErrorNotFound) when there is no such route.
  virtual base::Result<void> DeleteRoute(const Route& route) = 0;

  // Keeps the packets that carry `mark` (SO_MARK, not 0) off the interface `luid`, in both
  // families: such a packet takes the main table's best route unless that one goes through the
  // interface, and has no route at all then (ENETUNREACH), so that whatever the routes say it never
  // goes into that interface. Linux: the interface joins the group `mark`, and two policy rules
  // per family, at kMarkRulePriority and the one after it, say so: "fwmark M lookup main
  // suppress_ifgroup M", then "fwmark M unreachable". Rules already there are kept.
  virtual base::Result<void> KeepMarkOff(Luid luid, std::uint32_t mark) = 0;
  // Removes the policy rules of `mark`; success when there are none.
  virtual base::Result<void> ReleaseMark(std::uint32_t mark) = 0;
};

// Where the two policy rules of KeepMarkOff sit: before the main table's own (32766).
inline constexpr std::uint32_t kMarkRulePriority = 30500;

struct NativeOptions {
  // Where sysfs is mounted: the interface type looks for class/net/<name>/wireless and the
  // DEVTYPE of class/net/<name>/uevent.
  std::string sysfs = "/sys";
  // ResolveNeighbor has the kernel resolve the address (its own ARP request or neighbour
  // solicitation; nothing of this process is sent), then reads the table every `resolve_step`
  // until `resolve_limit` passed, on `clock`.
  base::Duration resolve_step = 50ms;
  base::Duration resolve_limit = 1s;
  base::Clock* clock = &base::RealClock();
  // Whether the writes may change the machine's own network namespace: the setting
  // ZIVO_HOST_NETWORK=1, read once.
  bool host_network = hostnet::HostNetworkSetting();
  // The namespace that counts as the machine's own; tests name their own to see the refusal.
  std::string machine_netns = "/proc/1/ns/net";
  // Where SetDnsServers puts an interface's servers, chosen when its first servers are set:
  //
  // - where `resolve1` is on, `resolv_conf` sends programs to the daemon's stub (names
  //   127.0.0.53 or .54) and the resolver daemon owns org.freedesktop.resolve1 on the bus (the
  //   system bus, which serves the machine's own namespace only; or `resolve1_bus` where a test
  //   names one), the daemon gets them as the interface's servers with "." as its routing domain
  //   and the default route for look-ups; its stub on loopback then asks them for every name.
  //   Once the interface has none left, the link is reverted (RevertLink). While it has them, the
  //   daemon is followed: when its name gets a new owner (a restart, which may have lost them)
  //   and every 250 ms (it does not signal a link's settings being dropped, as by an
  //   administrator's revert), a link that no longer holds exactly these servers, "." and the
  //   default route gets them again, as often as `reassert_limit` allows (below). A file that
  //   lists servers, the daemon's own list of its links' servers too, is not the stub's.
  // - otherwise the resolver file `resolv_conf`, unless it is the machine's own file (the one pid
  //   1 sees under `machine_root`; where that cannot be looked into, any but a file bound over the
  //   name in this mount namespace and not in pid 1's mount table `machine_mountinfo`) while this
  //   process is in another network namespace: that file is the machine's, whose network the
  //   servers are not on, and stays as it is. While any interface has servers set through a helper
  //   naming the file, it holds them as "nameserver X" lines (every IPv4 server before the IPv6
  //   ones), and a rewrite of it by the system is noticed within a second: what the system wrote
  //   becomes what comes back, and the servers are written again (as often as `reassert_limit`
  //   allows, below). Once they are all cleared, or their interfaces gone, what was there before
  //   returns: the content with its permission bits, a symbolic link, or no file. A name that is
  //   a link to a file is followed (resolvconf's file gets the servers, the link stays), also a
  //   link the system puts in the place of the file while it holds them. What was there before
  //   is also kept in `resolv_saved` (0600, replaced in one step; paths as their bytes) from
  //   before the file first changes until it is back, so that RestoreResolvConf can put it back
  //   after this process died.
  //
  // The setting ZIVO_RESOLV_CONF (read once) names the file and turns the daemon off, for tests;
  // empty `resolv_conf`: no file.
  std::string resolv_conf = internal::ResolvConfSetting();
  bool resolve1 = !internal::ResolvConfGiven();
  // The setting ZIVO_RESOLVE1_BUS: the address of the bus to find the daemon on, for tests that
  // run their own; empty for the system bus.
  std::string resolve1_bus = internal::Resolve1BusSetting();
  std::string machine_root = "/proc/1/root";
  std::string machine_mountinfo = "/proc/1/mountinfo";
  // "$ZIVO_PROGRAMDATA/Zivo/resolv.saved" (default /var/lib), beside the service's data; one
  // resolver file at a time.
  std::string resolv_saved = internal::ResolvSavedSetting();
  // The resolver file's watch puts the servers back at most `reassert_limit` times within
  // `reassert_window` on `clock`. A rewrite past that is another program insisting on its own
  // servers: the watch lets the file be as that program wrote it (and forgets what it saved, so
  // nothing is put back over it later), says so in one line to `logf`, and DnsInForce() is false
  // until the watch goes on: at the next SetDnsServers with servers for the file, or when a
  // default route is added (a new network). The daemon's watch is bounded the same way: past the
  // limit, the link is left as the daemon holds it, one line says so, and DnsInForce() is false
  // until the next SetDnsServers with servers for the daemon or a new network.
  int reassert_limit = 5;
  base::Duration reassert_window = 10s;
  // Hears those lines (may be empty). It is called on the file's or the daemon's watch thread
  // while the file or the daemon holds servers set through this helper, never after they were
  // all cleared.
  std::function<void(std::string_view line)> logf;
};

// Whether the DNS servers set through the layer are where the system's resolver looks: false
// while the resolver file's watch has given up on another program that keeps writing its own, or
// the daemon's watch on a daemon that keeps dropping the tunnel link's settings.
bool DnsInForce();

// Puts back the resolver file that a process which died while its servers were in it left
// behind, once none of the interfaces that set them is there any more, and deletes the saved
// state. True when it did; false when there is nothing saved or the tunnel is still there. A file
// that the system wrote over since then is left as the system wrote it.
base::Result<bool> RestoreResolvConf(const std::string& saved = internal::ResolvSavedSetting());

// The layer over the system's own tables.
std::unique_ptr<IpHelper> NativeIpHelper(NativeOptions options = {});

}  // namespace zivo::platform::iphlp

namespace zivo::platform::iphlp::internal {

// The interface type of link `name` whose ARPHRD type is `arphrd`, looking into `sysfs`. Links
// without a link layer (TUN, IP-in-IP, GRE, SIT) are tunnels.
std::uint32_t InterfaceType(const std::string& sysfs, const std::string& name,
                            unsigned short arphrd);

}  // namespace zivo::platform::iphlp::internal
