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

// The family header (ifinfomsg, rtmsg, ...) of `nlh`; none when the message is too short to hold
// one.
template <class H>
const H* FamilyHeader(const nlmsghdr* nlh) {
  if (nlh->nlmsg_len < MNL_NLMSG_HDRLEN || mnl_nlmsg_get_payload_len(nlh) < sizeof(H))
    return nullptr;
  return static_cast<const H*>(mnl_nlmsg_get_payload(nlh));
}

// Calls `f` with each attribute of `nlh` after its family header of `header` bytes, up to the
// message's length (not to its next multiple of four, which may lie past what was received).
template <class F>
void ForEachAttr(const nlmsghdr* nlh, size_t header, F&& f) {
  const void* start = mnl_nlmsg_get_payload_offset(nlh, header);
  const char* tail = reinterpret_cast<const char*>(nlh) + nlh->nlmsg_len;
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
  // RTA_VIA: a next hop of the other family (an IPv6 neighbour of an IPv4 route), without zone.
  void PutVia(const base::IpAddr& a);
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

// The link of an RTM_NEWLINK or RTM_DELLINK message; none when it is too short for its header.
std::optional<Link> ParseLink(const nlmsghdr* nlh);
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

// The rows of one route message: none unless it is a unicast or local route of the main table,
// whose family header and next hops fit in the message.
std::vector<Route> RouteRows(const nlmsghdr* nlh, const std::function<bool(uint32_t)>& loopback_if);
// The main table's routes of `keep` from a dump asked with the family number `asked`. The kernel
// answers a family it has no route handler for (IPv6 on a kernel without it) with the routes of
// every family, so the rows are of `keep` alone whatever the answer holds.
base::Result<std::vector<Route>> RouteDump(unsigned char asked, Family keep);
base::Result<std::vector<Route>> RouteTable(Family family);
// CreateRoute and DeleteRoute of the layer, in the codes the callers know from Windows.
base::Result<void> CreateRoute(const Route& route);
base::Result<void> DeleteRoute(const Route& route);
base::Result<std::unique_ptr<RouteWatch>> NotifyRouteChange(RouteCallback callback);
// Whether the route message `nlh` is a default route (0.0.0.0/0, ::/0) of the main table.
bool IsDefaultRoute(const nlmsghdr* nlh);

// --- addresses and interface settings ------------------------------------------------------------

// An address of a link as the kernel lists it, with what its deletion has to name.
struct AddrRow {
  uint32_t index = 0;                   // the link's
  base::IpPrefix prefix;                // the interface's own address and its prefix length
  std::optional<base::IpAddr> local;    // IFA_LOCAL
  std::optional<base::IpAddr> address;  // IFA_ADDRESS: the peer's on a point-to-point address
};
// The address of an RTM_NEWADDR message of family `af` (AF_INET, AF_INET6); none for another
// family, a message too short for its header, or one without an address.
std::optional<AddrRow> AddressRow(const nlmsghdr* nlh, int af);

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

// The row of an RTM_NEWNEIGH message when it is `want` (without zone) on `luid` and no proxy
// entry; none otherwise, also for a message too short for its header.
std::optional<Neighbor> NeighborRow(const nlmsghdr* nlh, const base::IpAddr& want, Luid luid);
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

// What one read of the link watch tells: a new default route (a network met), and the indexes of
// the links deleted, from the `n` bytes at `buf`.
struct LinkNews {
  bool new_network = false;
  std::vector<uint32_t> gone;
};
LinkNews ReadLinkNews(const char* buf, size_t n);

// The process's one model of every interface's DNS servers (SetDnsServers, DnsServers).
base::Result<void> SetDnsServers(Luid luid, Family family, const std::vector<base::IpAddr>& servers,
                                 const NativeOptions& options);
std::vector<base::IpAddr> DnsServers(Luid luid, Family family);

}  // namespace zivo::platform::iphlp::internal
