// The Linux implementation's parts, one file each, shared by NativeIpHelper (iphlp_linux.cc):
//
//   iphlp_linux_netlink.cc    rtnetlink sockets, the one request builder, attributes, links
//   iphlp_linux_routes.cc     the route table, route writes, the route-change watch
//   iphlp_linux_addresses.cc  addresses, the IPv6 knobs of an interface's settings
//   iphlp_linux_neighbors.cc  the neighbour table and the kernel's resolution of a neighbour
//   iphlp_linux_rules.cc      the policy rules that keep a mark off an interface
//   iphlp_linux_dns.cc        the DNS model: where servers go (the daemon, a resolver file), the
//                             link watch and the resolver file's watch
//
// Everything here runs in the calling process's network namespace, on a netlink socket of each
// call's own, so it may be called from any thread.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/netaddr/netaddr.h"
#include "platform/iphlp/iphlp.h"

namespace zivo::platform::iphlp::internal {

// --- rtnetlink -----------------------------------------------------------------------------------

// Large enough for one message of a dump (the kernel fills up to 32 KiB per read).
inline constexpr size_t kBufferSize = 32768;

int AddressFamily(Family f);
const char* FamilyName(Family f);
bool OfFamily(const base::IpAddr& a, Family f);
// The address of `family` (AF_INET, AF_INET6) in the `len` bytes at `data`; none when too short.
std::optional<base::IpAddr> AddrFrom(int family, const void* data, size_t len);
base::IpAddr ZeroAddr(int family);

// Calls `f` with each attribute in the `len` bytes from `start`.
template <class F>
void ForEachAttr(const void* start, size_t len, F&& f) {
  const char* end = static_cast<const char*>(start) + len;
  for (auto* a = static_cast<const nlattr*>(start);
       mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char*>(a)));
       a = mnl_attr_next(a))
    f(a);
}

// Calls `f` with each attribute of `nlh` after its family header of `header` bytes.
template <class F>
void ForEachAttr(const nlmsghdr* nlh, size_t header, F&& f) {
  const void* start = mnl_nlmsg_get_payload_offset(nlh, header);
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  if (tail < static_cast<const char*>(start))
    return;
  ForEachAttr(start, static_cast<size_t>(tail - static_cast<const char*>(start)), f);
}

// One request to the kernel as it is built: the netlink header, the family's header, then the
// attributes. The one way every part of the layer writes a request.
class Request {
 public:
  // `flags` on top of NLM_F_REQUEST.
  Request(uint16_t type, uint16_t flags);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The family's header (ifinfomsg, rtmsg, ...), zeroed; once, before any attribute.
  template <class H>
  H& Header() {
    return *static_cast<H*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(H)));
  }
  void PutU32(uint16_t type, uint32_t value) { mnl_attr_put_u32(nlh_, type, value); }
  void PutAddr(uint16_t type, const base::IpAddr& a) {
    mnl_attr_put(nlh_, type, a.Bytes().size(), a.Bytes().data());
  }
  nlmsghdr* message() { return nlh_; }

 private:
  // Every request of the layer is a header and a few attributes.
  alignas(nlmsghdr) char buf_[1024];
  nlmsghdr* nlh_;
};

// One netlink socket of the routing family, for one request or one subscription.
class Netlink {
 public:
  static base::Result<Netlink> Open(unsigned groups);
  Netlink(Netlink&& o) noexcept;
  Netlink& operator=(Netlink&&) = delete;
  ~Netlink();

  int fd() const;
  // Sends `req` and hands each answer to `each` until the dump ends or the request is acknowledged.
  // A refusal is the kernel's errno, named after `step`.
  base::Result<void> Run(Request& req, std::string_view step,
                         const std::function<void(const nlmsghdr*)>& each);

 private:
  explicit Netlink(mnl_socket* nl) : nl_(nl) {}
  mnl_socket* nl_;
};

// `req` on a socket of its own; each answer to `each` (none: only the acknowledgement counts).
base::Result<void> Ask(Request& req, std::string_view step,
                       const std::function<void(const nlmsghdr*)>& each = {});

// --- links ---------------------------------------------------------------------------------------

struct Link {
  uint32_t index = 0;
  unsigned flags = 0;
  unsigned short type = 0;
  uint32_t mtu = 0;
  std::string name;
  std::string alias;
  std::vector<uint8_t> address;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};

base::Result<std::vector<Link>> DumpLinks();
// kErrNotFound (wrapped) when there is no such link.
base::Result<Link> GetLink(Luid luid);
bool IsLoopbackLink(uint32_t index);
// One 32-bit attribute of a link (IFLA_MTU, IFLA_GROUP), its refusal named after `step`.
base::Result<void> SetLinkU32(uint32_t index, uint16_t attribute, uint32_t value,
                              const std::string& step);
// kErrNotFound (wrapped) unless `luid` can be an ifindex.
base::Result<void> CheckIndex(Luid luid);

// --- routes --------------------------------------------------------------------------------------

base::Result<std::vector<Route>> RouteTable(Family family);
// CreateRoute and DeleteRoute of the layer, in the codes the callers know from Windows.
base::Result<void> CreateRoute(const Route& route);
base::Result<void> DeleteRoute(const Route& route);
base::Result<std::unique_ptr<RouteWatch>> NotifyRouteChange(RouteCallback callback);
// Whether the route message `nlh` is a default route (0.0.0.0/0, ::/0) of the main table.
bool IsDefaultRoute(const nlmsghdr* nlh);

// --- addresses and interface settings ------------------------------------------------------------

// SetAddresses of the layer on `link`, its prefixes all of `family`.
base::Result<void> SetAddresses(const Link& link, Family family,
                                const std::vector<base::IpPrefix>& prefixes);
base::Result<std::vector<base::IpPrefix>> Addresses(const Link& link, Family family);

struct Ipv6Knobs {
  uint32_t mtu = 0;
  long long accept_ra = 0;
  long long router_solicitations = 0;
  uint32_t dad_transmits = 0;
};
// Not found, as Windows has it for an interface without IPv6, when IPv6 is off on it.
base::Result<Ipv6Knobs> ReadIpv6Knobs(Luid luid, const Link& link);
// Writes the kernel's part of `s` (the MTU; of IPv6 the knobs as well) over what `link` has.
base::Result<void> WriteKernelSettings(const IpInterface& s, const Link& link);

// --- neighbours ----------------------------------------------------------------------------------

base::Result<Neighbor> FindNeighbor(const base::IpAddr& address, Luid luid);
// Asks the kernel to resolve `address` on `luid` (RTM_NEWNEIGH with NTF_USE: its own ARP request
// or neighbour solicitation, nothing else goes out), then reads the table every `step` on `clock`
// until `limit` passed.
base::Result<Neighbor> ResolveNeighbor(const base::IpAddr& address, Luid luid, base::Clock& clock,
                                       base::Duration step, base::Duration limit);

// --- policy rules --------------------------------------------------------------------------------

base::Result<void> KeepMarkOff(Luid luid, uint32_t mark);
base::Result<void> ReleaseMark(uint32_t mark);

// --- DNS servers ---------------------------------------------------------------------------------

// The process's one model of every interface's DNS servers (SetDnsServers, DnsServers).
base::Result<void> SetDnsServers(Luid luid, Family family, const std::vector<base::IpAddr>& servers,
                                 const NativeOptions& options);
std::vector<base::IpAddr> DnsServers(Luid luid, Family family);

}  // namespace zivo::platform::iphlp::internal
