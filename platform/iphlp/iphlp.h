// The IP helper as its callers see it: the route table, an interface's IP settings, interface
// rows with their counters, neighbours and route-change notifications; and host routes to add
// and delete.
//
// On Linux every answer comes from rtnetlink in the calling process's network namespace; an
// interface's LUID is its ifindex. Windows keeps an interface metric that Linux lacks: the layer
// keeps one as a model value per interface and family (0 until set). Each call opens its own
// netlink socket, so every method may be called from any thread at the same time.
//
// Every write checks one rule first (DESIGN.md §7): in the machine's own network namespace it acts
// only with the setting ZIVO_HOST_NETWORK=1 and otherwise fails with "refusing to change the
// host's network: set ZIVO_HOST_NETWORK=1"; in any other namespace it acts.
//
// FakeIpHelper (fake.h) answers the same calls from tables in memory, for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/netaddr/netaddr.h"

namespace zivo::platform::iphlp {

using namespace std::chrono_literals;

using Luid = std::uint64_t;

enum class Family { kIPv4, kIPv6 };

namespace internal {
// ZIVO_HOST_NETWORK=1, read at the first call.
bool HostNetworkSetting();
}  // namespace internal

// No such interface, neighbour or row.
inline const base::Error kErrNotFound("element not found");

// ERROR_OBJECT_ALREADY_EXISTS: the code of CreateRoute's error for a route that is there already.
inline constexpr int kErrorObjectAlreadyExists = 5010;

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

// An interface's settings for one family (GetIpInterfaceEntry).
struct IpInterface {
  Luid luid = 0;
  std::uint32_t index = 0;
  Family family = Family::kIPv4;
  bool connected = false;    // administratively up and its lower layer (carrier) up
  std::uint32_t metric = 0;  // the interface metric, added to a route's metric

  bool operator==(const IpInterface&) const = default;
};

// Interface types as Windows numbers them (IFTYPE).
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeLoopback = 24;
inline constexpr std::uint32_t kIfTypeWifi = 71;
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

  // kErrNotFound (wrapped) when there is no such interface.
  virtual base::Result<IpInterface> InterfaceSettings(Luid luid, Family family) = 0;
  // The model's interface metric of `luid` for `family`.
  virtual void SetInterfaceMetric(Luid luid, Family family, std::uint32_t metric) = 0;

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

  // Adds `route` to the main table: its destination through its interface, next hop (none:
  // on-link) and metric (CreateIpForwardEntry2). A route of that destination and metric that is
  // there already, through whatever next hop, is not replaced: the error's code is then
  // kErrorObjectAlreadyExists.
  virtual base::Result<void> CreateRoute(const Route& route) = 0;
  // Deletes the route of that destination through that interface and next hop
  // (DeleteIpForwardEntry2).
  virtual base::Result<void> DeleteRoute(const Route& route) = 0;
};

struct NativeOptions {
  // Where sysfs is mounted: the interface type looks for class/net/<name>/wireless and the
  // DEVTYPE of class/net/<name>/uevent.
  std::string sysfs = "/sys";
  // ResolveNeighbor sends one UDP datagram to the address from a socket bound to the interface,
  // then reads the table every `resolve_step` until `resolve_limit` passed, on `clock`.
  base::Duration resolve_step = 50ms;
  base::Duration resolve_limit = 1s;
  // That datagram carries this socket mark (SO_MARK) when not 0, so that a firewall letting the
  // caller's marked traffic pass lets the look-up pass too.
  std::uint32_t resolve_mark = 0;
  base::Clock* clock = &base::RealClock();
  // Whether the writes may change the machine's own network namespace: the setting
  // ZIVO_HOST_NETWORK=1, read once.
  bool host_network = internal::HostNetworkSetting();
  // The namespace that counts as the machine's own; tests name their own to see the refusal.
  std::string machine_netns = "/proc/1/ns/net";
};

// The layer over the system's own tables.
std::unique_ptr<IpHelper> NativeIpHelper(NativeOptions options = {});

}  // namespace zivo::platform::iphlp

namespace zivo::platform::iphlp::internal {

// The interface type of link `name` whose ARPHRD type is `arphrd`, looking into `sysfs`.
std::uint32_t InterfaceType(const std::string& sysfs, const std::string& name,
                            unsigned short arphrd);

// Whether this process is in the machine's own network namespace: that of `machine_netns`, or,
// where that cannot be read, the kernel's initial namespace. What cannot be told counts as the
// machine's own.
bool InMachineNetns(const std::string& machine_netns);

}  // namespace zivo::platform::iphlp::internal
