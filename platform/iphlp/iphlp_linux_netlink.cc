/*
 * Talks to the kernel's routing netlink interface through libmnl: it builds requests, sends them,
 * collects the replies, reads link messages into Link values and classifies interfaces. A Request
 * holds one message in its own zeroed buffer. Ask opens a fresh socket for each exchange and hands
 * the request to Netlink::Run, which stamps a sequence number and passes every matching reply to a
 * callback until the dump ends or the acknowledgment arrives. DumpLinks, GetLink and SetLinkU32
 * are built on Ask, and CheckIndex guards the interface numbers they put into the int-sized
 * ifi_index. InterfaceType combines the hardware type with files under a sysfs root.
 */
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <utility>

#include "platform/iphlp/iphlp_linux.h"

namespace zivo::platform::iphlp::internal {

using base::Fail;
using base::IpAddr;
using base::Result;

// Any value other than kIPv4 maps to AF_INET6; FamilyName and OfFamily below make the same two-way
// split.
int AddressFamily(Family f) {
  return f == Family::kIPv4 ? AF_INET : AF_INET6;
}

const char* FamilyName(Family f) {
  return f == Family::kIPv4 ? "IPv4" : "IPv6";
}

bool OfFamily(const IpAddr& a, Family f) {
  return a.Is4() == (f == Family::kIPv4);
}

// A longer payload gives its first 4 or 16 bytes and the rest is ignored; a shorter one, or any
// other family, gives no address. E.g. AF_INET with 3 bytes yields nullopt, and AF_INET with 16
// bytes yields the first four.
std::optional<IpAddr> AddrFrom(int family, const void* data, size_t len) {
  if (family == AF_INET && len >= 4) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), data, 4);
    return IpAddr::V4(b);
  }
  if (family == AF_INET6 && len >= 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), data, 16);
    return IpAddr::V6(b);
  }
  return std::nullopt;
}

// Used as the destination of a route message without RTA_DST, so a missing one reads as a default
// route; any family but AF_INET gives the IPv6 zero address.
IpAddr ZeroAddr(int family) {
  return family == AF_INET ? IpAddr::V4({}) : IpAddr::V6({});
}

// buf_ is zeroed before the header is placed, so the family header and the attributes start from
// zero bytes; NLM_F_REQUEST is always added to the caller's flags.
Request::Request(uint16_t type, uint16_t flags) : buf_{} {
  nlh_ = mnl_nlmsg_put_header(buf_);
  nlh_->nlmsg_type = type;
  nlh_->nlmsg_flags = NLM_F_REQUEST | flags;
}

// RTA_VIA is the rtvia family field followed by the raw address bytes, with the zone dropped. The
// attribute is sizeof(rtvia) + 4 bytes for an IPv4 neighbour and sizeof(rtvia) + 16 for IPv6,
// though the buffer always has room for 16.
void Request::PutVia(const IpAddr& a) {
  const IpAddr bare = a.WithoutZone();
  const auto bytes = bare.Bytes();
  std::array<uint8_t, sizeof(rtvia) + 16> via{};
  const auto family = static_cast<__kernel_sa_family_t>(bare.Is4() ? AF_INET : AF_INET6);
  std::memcpy(via.data(), &family, sizeof family);
  std::memcpy(via.data() + sizeof(rtvia), bytes.data(), bytes.size());
  mnl_attr_put(nlh_, RTA_VIA, sizeof(rtvia) + bytes.size(), via.data());
}

Result<Netlink> Netlink::Open(unsigned groups) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr)
    return Fail(base::FromErrno("netlink socket"));
  // Wrapped before binding so that a failed bind still closes the socket through the destructor.
  Netlink n(nl);
  if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0)
    return Fail(base::FromErrno("netlink bind"));
  return n;
}

// The moved-from object is left with a null socket, which its destructor skips.
Netlink::Netlink(Netlink&& o) noexcept : nl_(std::exchange(o.nl_, nullptr)) {}

Netlink::~Netlink() {
  if (nl_ != nullptr)
    mnl_socket_close(nl_);
}

int Netlink::fd() const {
  return mnl_socket_get_fd(nl_);
}

Result<void> Netlink::Run(Request& request, std::string_view step,
                          const std::function<void(const nlmsghdr*)>& each) {
  // Shared by every Netlink in the process and atomic, so concurrent callers get distinct numbers;
  // mnl_cb_run below drops replies whose sequence or port do not match this request.
  static std::atomic<uint32_t> next_seq{1};
  nlmsghdr* req = request.message();
  const uint32_t seq = next_seq.fetch_add(1);
  req->nlmsg_seq = seq;
  if (mnl_socket_sendto(nl_, req, req->nlmsg_len) < 0)
    return Fail(base::FromErrno(std::string(step)));
  const unsigned portid = mnl_socket_get_portid(nl_);
  std::vector<char> buf(kBufferSize);
  // Captureless so that it converts to libmnl's plain callback; the std::function arrives through
  // the data pointer, and an empty one still lets the replies be consumed.
  auto cb = [](const nlmsghdr* nlh, void* data) -> int {
    const auto& f = *static_cast<const std::function<void(const nlmsghdr*)>*>(data);
    if (f)
      f(nlh);
    return MNL_CB_OK;
  };
  // Reads until libmnl reports STOP, which comes with a dump's NLMSG_DONE or the acknowledgment of
  // an NLM_F_ACK request. A kernel error reply gives MNL_CB_ERROR with errno set to its code, and
  // FromErrno carries that code into the Error; GetLink relies on this for ENODEV.
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read is retried; the request has already been sent and is not sent again.
      if (errno == EINTR)
        continue;
      return Fail(base::FromErrno(std::string(step)));
    }
    const int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb,
                             const_cast<std::function<void(const nlmsghdr*)>*>(&each));
    if (r == MNL_CB_ERROR)
      return Fail(base::FromErrno(std::string(step)));
    if (r == MNL_CB_STOP)
      return {};
  }
}

Result<void> Ask(Request& req, std::string_view step,
                 const std::function<void(const nlmsghdr*)>& each) {
  // Bound to no multicast groups, opened for this one exchange and closed when nl goes out of
  // scope.
  Netlink nl = ZIVO_TRY(Netlink::Open(0));
  return nl.Run(req, step, each);
}

namespace {

base::Error NoLink(Luid luid) {
  return base::Wrap(kErrNotFound, fmt::format("interface {}", luid));
}

// Compares whole lines exactly, so DEVTYPE=wwanx is no match for DEVTYPE=wwan; a file that cannot
// be opened reads as having no lines.
bool HasLine(const std::string& path, std::string_view line) {
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    if (l == line)
      return true;
  }
  return false;
}

}  // namespace

// Yields nothing only when the message is too short for ifinfomsg. An attribute that fails
// validation is skipped and leaves its field at the default, e.g. a name longer than its message
// leaves the name empty.
std::optional<Link> ParseLink(const nlmsghdr* nlh) {
  const auto* ifi = FamilyHeader<ifinfomsg>(nlh);
  if (ifi == nullptr)
    return std::nullopt;
  Link l{.index = static_cast<uint32_t>(ifi->ifi_index),
         .flags = ifi->ifi_flags,
         .type = ifi->ifi_type};
  ForEachAttr(nlh, sizeof(*ifi), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case IFLA_IFNAME:
        if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0)
          l.name = mnl_attr_get_str(attr);
        break;
      // The alias is read up to its first NUL or the end of its payload, whichever comes first, so
      // an unterminated alias stays within the attribute.
      case IFLA_IFALIAS:
        if (mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0)
          l.alias.assign(static_cast<const char*>(mnl_attr_get_payload(attr)),
                         strnlen(static_cast<const char*>(mnl_attr_get_payload(attr)),
                                 mnl_attr_get_payload_len(attr)));
        break;
      case IFLA_ADDRESS: {
        const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
        l.address.assign(p, p + mnl_attr_get_payload_len(attr));
        break;
      }
      case IFLA_MTU:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
          l.mtu = mnl_attr_get_u32(attr);
        break;
      case IFLA_STATS64:
        // Copied into a local struct rather than read in place, since the payload need not be
        // aligned for 64-bit fields; a shorter payload leaves the counters unset.
        if (mnl_attr_get_payload_len(attr) >= sizeof(rtnl_link_stats64)) {
          rtnl_link_stats64 stats;
          std::memcpy(&stats, mnl_attr_get_payload(attr), sizeof stats);
          l.rx_bytes = stats.rx_bytes;
          l.tx_bytes = stats.tx_bytes;
        }
        break;
      default:
        break;
    }
  });
  return l;
}

// ifi_index is a signed int, so 0 and anything above INT32_MAX cannot name an interface and are
// reported as not found without asking the kernel; e.g. 0x80000000 fails here.
Result<void> CheckIndex(Luid luid) {
  if (luid == 0 || luid > static_cast<Luid>(INT32_MAX))
    return Fail(NoLink(luid));
  return {};
}

Result<std::vector<Link>> DumpLinks() {
  Request req(RTM_GETLINK, NLM_F_DUMP);
  req.Header<ifinfomsg>().ifi_family = AF_UNSPEC;
  std::vector<Link> links;
  // Only RTM_NEWLINK replies become links; other messages, and ones ParseLink rejects, are skipped
  // without failing the dump.
  ZIVO_TRY(Ask(req, "RTM_GETLINK", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWLINK)
      return;
    if (auto link = ParseLink(nlh))
      links.push_back(std::move(*link));
  }));
  return links;
}

Result<Link> GetLink(Luid luid) {
  ZIVO_TRY(CheckIndex(luid));
  Request req(RTM_GETLINK, NLM_F_ACK);
  auto& ifi = req.Header<ifinfomsg>();
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(luid);
  std::optional<Link> link;
  auto ran = Ask(req, "RTM_GETLINK", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type == RTM_NEWLINK)
      link = ParseLink(nlh);
  });
  // ENODEV from the kernel, and an exchange that succeeded but brought no RTM_NEWLINK, both become
  // the same not-found error naming the luid.
  if (!ran && ran.error().Code() == ENODEV)
    return Fail(NoLink(luid));
  if (!ran)
    return Fail(ran.error());
  if (!link)
    return Fail(NoLink(luid));
  return *link;
}

bool IsLoopbackLink(uint32_t index) {
  // Any failure, an out-of-range index included, counts as not loopback; each call opens a socket
  // and asks the kernel.
  auto link = GetLink(index);
  return link && (link->flags & IFF_LOOPBACK) != 0;
}

Result<void> SetLinkU32(uint32_t index, uint16_t attribute, uint32_t value,
                        const std::string& step) {
  Request req(RTM_NEWLINK, NLM_F_ACK);
  auto& ifi = req.Header<ifinfomsg>();
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(index);
  req.PutU32(attribute, value);
  return Ask(req, step);
}

// The order decides: loopback by hardware type first, then the Wi-Fi and WWAN markers in sysfs,
// and only then the hardware type. So a WWAN modem with ARPHRD_NONE is mobile broadband rather
// than a tunnel.
uint32_t InterfaceType(const std::string& sysfs, const std::string& name, unsigned short arphrd) {
  if (arphrd == ARPHRD_LOOPBACK)
    return kIfTypeLoopback;
  const std::string dir = sysfs + "/class/net/" + name;
  struct stat st {};
  // An empty name, or one with a slash, skips sysfs, so a name such as ../../class/net/wlan0
  // cannot reach another interface's files and falls through to the hardware type.
  if (!name.empty() && name.find('/') == std::string::npos) {
    if ((stat((dir + "/wireless").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ||
        HasLine(dir + "/uevent", "DEVTYPE=wlan"))
      return kIfTypeWifi;
    // A modem in raw-IP mode has no link layer either, yet it is no tunnel.
    if (HasLine(dir + "/uevent", "DEVTYPE=wwan"))
      return kIfTypeMobileBroadband;
  }
  switch (arphrd) {
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_SIT:
      return kIfTypeTunnel;
    case ARPHRD_ETHER:
      return kIfTypeEthernet;
    default:
      return kIfTypeOther;
  }
}

}  // namespace zivo::platform::iphlp::internal
