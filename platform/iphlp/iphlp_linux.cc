#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/fileio/fileio.h"
#include "platform/iphlp/iphlp.h"
#include "platform/iphlp/resolv_conf.h"
#include "platform/iphlp/resolve1.h"

namespace zivo::platform::iphlp {
namespace {

using base::Error;
using base::Fail;
using base::IpAddr;
using base::IpPrefix;
using base::Result;

// Large enough for one message of a dump (the kernel fills up to 32 KiB per read).
constexpr size_t kBufferSize = 32768;

int AddressFamily(Family f) {
  return f == Family::kIPv4 ? AF_INET : AF_INET6;
}

const char* FamilyName(Family f) {
  return f == Family::kIPv4 ? "IPv4" : "IPv6";
}

bool OfFamily(const IpAddr& a, Family f) {
  return a.Is4() == (f == Family::kIPv4);
}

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

IpAddr ZeroAddr(int family) {
  return family == AF_INET ? IpAddr::V4({}) : IpAddr::V6({});
}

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

// One netlink socket of the routing family, for one request or one subscription.
class Netlink {
 public:
  static Result<Netlink> Open(unsigned groups) {
    mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (nl == nullptr)
      return Fail(base::FromErrno("netlink socket"));
    Netlink n(nl);
    if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0)
      return Fail(base::FromErrno("netlink bind"));
    return n;
  }
  Netlink(Netlink&& o) noexcept : nl_(std::exchange(o.nl_, nullptr)) {}
  Netlink& operator=(Netlink&&) = delete;
  ~Netlink() {
    if (nl_ != nullptr)
      mnl_socket_close(nl_);
  }

  int fd() const { return mnl_socket_get_fd(nl_); }

  // Sends `req` and hands each answer to `each` until the dump ends or the request is acknowledged.
  // A refusal is the kernel's errno, named after `step`.
  Result<void> Run(nlmsghdr* req, std::string_view step,
                   const std::function<void(const nlmsghdr*)>& each) {
    static std::atomic<uint32_t> next_seq{1};
    const uint32_t seq = next_seq.fetch_add(1);
    req->nlmsg_seq = seq;
    if (mnl_socket_sendto(nl_, req, req->nlmsg_len) < 0)
      return Fail(base::FromErrno(std::string(step)));
    const unsigned portid = mnl_socket_get_portid(nl_);
    std::vector<char> buf(kBufferSize);
    auto cb = [](const nlmsghdr* nlh, void* data) -> int {
      (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(nlh);
      return MNL_CB_OK;
    };
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n < 0) {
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

 private:
  explicit Netlink(mnl_socket* nl) : nl_(nl) {}
  mnl_socket* nl_;
};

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

Link ParseLink(const nlmsghdr* nlh) {
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  Link l{.index = static_cast<uint32_t>(ifi->ifi_index),
         .flags = ifi->ifi_flags,
         .type = ifi->ifi_type};
  ForEachAttr(nlh, sizeof(*ifi), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case IFLA_IFNAME:
        if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0)
          l.name = mnl_attr_get_str(attr);
        break;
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

Result<std::vector<Link>> DumpLinks() {
  Netlink nl = ZIVO_TRY(Netlink::Open(0));
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* req = mnl_nlmsg_put_header(buf);
  req->nlmsg_type = RTM_GETLINK;
  req->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(req, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  std::vector<Link> links;
  ZIVO_TRY(nl.Run(req, "RTM_GETLINK", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type == RTM_NEWLINK)
      links.push_back(ParseLink(nlh));
  }));
  return links;
}

Result<Link> GetLink(Luid luid) {
  if (luid == 0 || luid > static_cast<Luid>(INT32_MAX))
    return Fail(base::Wrap(kErrNotFound, fmt::format("interface {}", luid)));
  Netlink nl = ZIVO_TRY(Netlink::Open(0));
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* req = mnl_nlmsg_put_header(buf);
  req->nlmsg_type = RTM_GETLINK;
  req->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(req, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(luid);
  std::optional<Link> link;
  auto ran = nl.Run(req, "RTM_GETLINK", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type == RTM_NEWLINK)
      link = ParseLink(nlh);
  });
  if (!ran && ran.error().Code() == ENODEV)
    return Fail(base::Wrap(kErrNotFound, fmt::format("interface {}", luid)));
  if (!ran)
    return Fail(ran.error());
  if (!link)
    return Fail(base::Wrap(kErrNotFound, fmt::format("interface {}", luid)));
  return *link;
}

bool IsLoopbackLink(uint32_t index) {
  auto link = GetLink(index);
  return link && (link->flags & IFF_LOOPBACK) != 0;
}

// One 32-bit attribute of a link (IFLA_MTU, IFLA_GROUP), its refusal named after `step`.
Result<void> SetLinkU32(uint32_t index, uint16_t attribute, uint32_t value,
                        const std::string& step) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* req = mnl_nlmsg_put_header(buf);
  req->nlmsg_type = RTM_NEWLINK;
  req->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(req, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  mnl_attr_put_u32(req, attribute, value);
  Netlink nl = ZIVO_TRY(Netlink::Open(0));
  return nl.Run(req, step, [](const nlmsghdr*) {});
}

Result<void> SetLinkMtu(uint32_t index, uint32_t mtu) {
  return SetLinkU32(index, IFLA_MTU, mtu, fmt::format("set mtu {}", mtu));
}

// An address of a link as the kernel lists it, with what its deletion has to name.
struct AddrRow {
  IpPrefix prefix;                // the interface's own address and its prefix length
  std::optional<IpAddr> local;    // IFA_LOCAL
  std::optional<IpAddr> address;  // IFA_ADDRESS: the peer's on a point-to-point address
};

Result<std::vector<AddrRow>> LinkAddresses(uint32_t index, Family family) {
  const int af = AddressFamily(family);
  Netlink nl = ZIVO_TRY(Netlink::Open(0));
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* req = mnl_nlmsg_put_header(buf);
  req->nlmsg_type = RTM_GETADDR;
  req->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(req, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(af);
  std::vector<AddrRow> rows;
  ZIVO_TRY(nl.Run(req, "RTM_GETADDR", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWADDR)
      return;
    const auto* m = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    if (m->ifa_family != af || m->ifa_index != index)
      return;
    std::optional<IpAddr> local;
    std::optional<IpAddr> address;
    ForEachAttr(nlh, sizeof(*m), [&](const nlattr* attr) {
      const void* p = mnl_attr_get_payload(attr);
      const size_t len = mnl_attr_get_payload_len(attr);
      if (mnl_attr_get_type(attr) == IFA_LOCAL)
        local = AddrFrom(af, p, len);
      else if (mnl_attr_get_type(attr) == IFA_ADDRESS)
        address = AddrFrom(af, p, len);
    });
    const std::optional<IpAddr>& own = local ? local : address;
    if (!own)
      return;
    if (auto prefix = IpPrefix::Make(*own, m->ifa_prefixlen))
      rows.push_back({.prefix = *prefix, .local = local, .address = address});
  }));
  return rows;
}

Result<void> AddAddress(uint32_t index, const IpPrefix& prefix) {
  const IpAddr& a = prefix.Addr();
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* req = mnl_nlmsg_put_header(buf);
  req->nlmsg_type = RTM_NEWADDR;
  req->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(req, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(a.Is4() ? AF_INET : AF_INET6);
  ifa->ifa_prefixlen = static_cast<uint8_t>(prefix.Bits());
  ifa->ifa_index = index;
  ifa->ifa_scope = a.IsLoopback() ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
  if (a.Is4()) {
    mnl_attr_put(req, IFA_LOCAL, 4, a.Bytes().data());
    mnl_attr_put(req, IFA_ADDRESS, 4, a.Bytes().data());
  } else {
    // Without detection the address is usable at once; the tunnel's addresses are its own.
    ifa->ifa_flags = IFA_F_NODAD;
    mnl_attr_put(req, IFA_ADDRESS, 16, a.Bytes().data());
    mnl_attr_put_u32(req, IFA_FLAGS, IFA_F_NODAD);
  }
  Netlink nl = ZIVO_TRY(Netlink::Open(0));
  auto ran = nl.Run(req, fmt::format("add address {}", prefix), [](const nlmsghdr*) {});
  if (!ran && ran.error().Code() == EEXIST)
    return {};
  return ran;
}

Result<void> DeleteAddress(uint32_t index, const AddrRow& row) {
  const IpAddr& a = row.prefix.Addr();
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* req = mnl_nlmsg_put_header(buf);
  req->nlmsg_type = RTM_DELADDR;
  req->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(req, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(a.Is4() ? AF_INET : AF_INET6);
  ifa->ifa_prefixlen = static_cast<uint8_t>(row.prefix.Bits());
  ifa->ifa_index = index;
  if (row.local)
    mnl_attr_put(req, IFA_LOCAL, row.local->Bytes().size(), row.local->Bytes().data());
  if (row.address)
    mnl_attr_put(req, IFA_ADDRESS, row.address->Bytes().size(), row.address->Bytes().data());
  Netlink nl = ZIVO_TRY(Netlink::Open(0));
  auto ran = nl.Run(req, fmt::format("delete address {}", row.prefix), [](const nlmsghdr*) {});
  // Deleting a primary IPv4 address takes its secondaries along.
  if (!ran && ran.error().Code() == EADDRNOTAVAIL)
    return {};
  return ran;
}

std::string Ipv6Knob(const std::string& link, std::string_view knob) {
  return fmt::format("/proc/sys/net/ipv6/conf/{}/{}", link, knob);
}

Result<long long> ReadKnob(const std::string& path) {
  const std::vector<uint8_t> data = ZIVO_TRY(base::ReadFile(path));
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return Fail("read {}: not a number: {}", path, text);
  return value;
}

Result<void> WriteKnob(const std::string& path, long long value) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return Fail(base::FromErrno("open " + path));
  const std::string text = std::to_string(value) + "\n";
  const ssize_t n = write(fd, text.data(), text.size());
  const int err = errno;
  close(fd);
  if (n < 0)
    return Fail(base::FromErrno(err, "write " + path));
  return {};
}

struct Ipv6Knobs {
  uint32_t mtu = 0;
  long long accept_ra = 0;
  long long router_solicitations = 0;
  uint32_t dad_transmits = 0;
};

// Unreadable as Windows has it for an interface without IPv6: not found.
Result<Ipv6Knobs> ReadIpv6Knobs(Luid luid, const Link& link) {
  auto disabled = ReadKnob(Ipv6Knob(link.name, "disable_ipv6"));
  if ((!disabled && base::IsNotExist(disabled.error())) || (disabled && *disabled != 0))
    return Fail(Error::WithCause(
        fmt::format("interface {} ({}): IPv6 is disabled", luid, link.name), kErrNotFound));
  if (!disabled)
    return Fail(disabled.error());
  Ipv6Knobs k;
  k.mtu = static_cast<uint32_t>(ZIVO_TRY(ReadKnob(Ipv6Knob(link.name, "mtu"))));
  k.accept_ra = ZIVO_TRY(ReadKnob(Ipv6Knob(link.name, "accept_ra")));
  k.router_solicitations = ZIVO_TRY(ReadKnob(Ipv6Knob(link.name, "router_solicitations")));
  k.dad_transmits = static_cast<uint32_t>(ZIVO_TRY(ReadKnob(Ipv6Knob(link.name, "dad_transmits"))));
  return k;
}

// The rows of one route message: none unless it is a unicast or local route of the main table.
std::vector<Route> RouteRows(const nlmsghdr* nlh,
                             const std::function<bool(uint32_t)>& loopback_if) {
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  const int family = rtm->rtm_family;
  if (family != AF_INET && family != AF_INET6)
    return {};
  if ((rtm->rtm_flags & RTM_F_CLONED) != 0)
    return {};
  if (rtm->rtm_type != RTN_UNICAST && rtm->rtm_type != RTN_LOCAL)
    return {};

  uint32_t table = rtm->rtm_table;
  std::optional<IpAddr> dst;
  std::optional<IpAddr> gateway;
  uint32_t oif = 0;
  uint32_t priority = 0;
  struct Hop {
    uint32_t index;
    std::optional<IpAddr> gateway;
  };
  std::vector<Hop> hops;

  // A next hop of the other family (an IPv4 route through an IPv6 neighbour).
  auto via = [](const nlattr* a) -> std::optional<IpAddr> {
    const size_t len = mnl_attr_get_payload_len(a);
    if (len < sizeof(rtvia))
      return std::nullopt;
    const auto* v = static_cast<const rtvia*>(mnl_attr_get_payload(a));
    return AddrFrom(v->rtvia_family, v->rtvia_addr, len - sizeof(rtvia));
  };

  ForEachAttr(nlh, sizeof(*rtm), [&](const nlattr* attr) {
    const void* p = mnl_attr_get_payload(attr);
    const size_t len = mnl_attr_get_payload_len(attr);
    switch (mnl_attr_get_type(attr)) {
      case RTA_TABLE:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
          table = mnl_attr_get_u32(attr);
        break;
      case RTA_DST:
        dst = AddrFrom(family, p, len);
        break;
      case RTA_GATEWAY:
        gateway = AddrFrom(family, p, len);
        break;
      case RTA_VIA:
        gateway = via(attr);
        break;
      case RTA_OIF:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
          oif = mnl_attr_get_u32(attr);
        break;
      case RTA_PRIORITY:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
          priority = mnl_attr_get_u32(attr);
        break;
      case RTA_MULTIPATH: {
        auto* rtnh = static_cast<const rtnexthop*>(p);
        int left = static_cast<int>(len);
        while (RTNH_OK(rtnh, left)) {
          Hop hop{.index = static_cast<uint32_t>(rtnh->rtnh_ifindex)};
          ForEachAttr(RTNH_DATA(rtnh), rtnh->rtnh_len - RTNH_LENGTH(0), [&](const nlattr* a) {
            if (mnl_attr_get_type(a) == RTA_GATEWAY)
              hop.gateway = AddrFrom(family, mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
            else if (mnl_attr_get_type(a) == RTA_VIA)
              hop.gateway = via(a);
          });
          hops.push_back(std::move(hop));
          left -= RTNH_ALIGN(rtnh->rtnh_len);
          rtnh = RTNH_NEXT(rtnh);
        }
        break;
      }
      default:
        break;
    }
  });
  if (table != RT_TABLE_MAIN)
    return {};
  if (hops.empty())
    hops.push_back({oif, gateway});

  auto destination = base::IpPrefix::Make(dst.value_or(ZeroAddr(family)), rtm->rtm_dst_len);
  if (!destination)
    return {};
  std::vector<Route> rows;
  for (const Hop& hop : hops) {
    rows.push_back(Route{.destination = *destination,
                         .next_hop = hop.gateway,
                         .luid = hop.index,
                         .index = hop.index,
                         .metric = priority,
                         .loopback = rtm->rtm_type == RTN_LOCAL || loopback_if(hop.index)});
  }
  return rows;
}

NeighborState StateOf(uint16_t nud) {
  if (nud & NUD_PERMANENT || nud & NUD_NOARP)
    return NeighborState::kPermanent;
  if (nud & NUD_REACHABLE)
    return NeighborState::kReachable;
  if (nud & NUD_STALE)
    return NeighborState::kStale;
  if (nud & NUD_DELAY)
    return NeighborState::kDelay;
  if (nud & NUD_PROBE)
    return NeighborState::kProbe;
  if (nud & NUD_INCOMPLETE)
    return NeighborState::kIncomplete;
  return NeighborState::kUnreachable;
}

class NetlinkRouteWatch final : public RouteWatch {
 public:
  NetlinkRouteWatch(Netlink nl, int wake, RouteCallback callback)
      : nl_(std::move(nl)), wake_(wake), callback_(std::move(callback)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~NetlinkRouteWatch() override {
    Cancel();
    close(wake_);
  }

  void Cancel() override {
    std::lock_guard lock(mu_);
    if (!thread_.joinable())
      return;
    const uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  void Loop() {
    std::vector<char> buf(kBufferSize);
    for (;;) {
      pollfd fds[2] = {{.fd = nl_.fd(), .events = POLLIN}, {.fd = wake_, .events = POLLIN}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        // FIXME: poll fails only on a broken descriptor or no memory; the watch then ends
        // without telling the caller.
        return;
      }
      if (fds[1].revents != 0)
        return;
      const ssize_t n = recv(nl_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == ENOBUFS)
          callback_(std::nullopt);
        continue;
      }
      int left = static_cast<int>(n);
      for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, left);
           nlh = mnl_nlmsg_next(nlh, &left)) {
        if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE)
          continue;
        const auto kind = nlh->nlmsg_type == RTM_NEWROUTE ? RouteChange::Kind::kAdded
                                                          : RouteChange::Kind::kDeleted;
        for (Route& row : RouteRows(nlh, IsLoopbackLink))
          callback_(RouteChange{.kind = kind, .row = std::move(row)});
      }
    }
  }

  Netlink nl_;
  const int wake_;
  const RouteCallback callback_;
  std::mutex mu_;  // serializes Cancel
  std::thread thread_;
};

// Where an interface's DNS servers went: the resolver daemon, a resolver file, or nowhere but
// the model.
struct Sink {
  bool resolved = false;
  std::string bus;   // the daemon's bus when `resolved` ("": the system bus)
  std::string file;  // the resolver file, empty for none
};

// The file a name stands for in the tree under `root` (pid 1's: /proc/1/root), its links
// followed inside that tree; its status in `st`. False when it cannot be found there.
bool StatUnder(const std::string& root, std::string path, struct stat& st) {
  for (int hops = 0; hops < 16; ++hops) {
    const std::string at = root + path;
    if (lstat(at.c_str(), &st) != 0)
      return false;
    if (!S_ISLNK(st.st_mode))
      return true;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n <= 0)
      return false;
    target.resize(static_cast<size_t>(n));
    path = target.front() == '/' ? target : path.substr(0, path.rfind('/') + 1) + target;
  }
  return false;
}

// Whether the resolver file `file` of this process is the machine's own (the /etc/resolv.conf that
// pid 1 sees), so that a process in another network namespace must leave it alone: its servers are
// of no use to the machine's own network. Where pid 1's tree (`root`) can be looked into, the two
// files are compared; elsewhere (pid 1 of a container's host) a file is this namespace's own when
// it is bound over the name here and not in pid 1's mount table (`mountinfo`), as `ip netns exec`
// and a container's runtime bind theirs. Failing both, the machine's own name is the machine's.
bool MachinesFile(const std::string& file, const std::string& root, const std::string& mountinfo) {
  constexpr const char* kName = "/etc/resolv.conf";
  struct stat ours {};
  struct stat machine {};
  if (stat(file.c_str(), &ours) == 0 && StatUnder(root, kName, machine))
    return ours.st_dev == machine.st_dev && ours.st_ino == machine.st_ino;
  std::unique_ptr<char, decltype(&free)> real(realpath(file.c_str(), nullptr), free);
  const std::string target = real ? real.get() : file;
  if (internal::IsMountPoint(target) && access(mountinfo.c_str(), R_OK) == 0 &&
      !internal::IsMountPoint(target, mountinfo))
    return false;
  return file == kName || target == kName;
}

// The DNS servers of every interface and family, one model for the whole process: the file they
// are written to belongs to the namespace, and two models would each save the other's servers as
// what was there before. A link watch forgets the servers of an interface that goes away, as the
// system drops a deleted interface's settings: the tunnel adapter vanishes when it is closed, and
// its servers must not outlive it in the file. A file watch notices the system writing the file
// over while it holds servers (a new network's DHCP lease), and puts them back.
class DnsModel {
 public:
  static DnsModel& Get() {
    // Never destroyed: its watch threads run until the process ends.
    static DnsModel* const model = new DnsModel;
    return *model;
  }

  Result<void> Set(Luid luid, Family family, const std::vector<IpAddr>& servers,
                   const NativeOptions& options) {
    std::lock_guard lock(mu_);
    const Key key{luid, family};
    std::optional<Entry> before;
    if (auto it = entries_.find(key); it != entries_.end())
      before = it->second;
    std::optional<Sink> now;
    if (servers.empty()) {
      if (!before)
        return {};
      entries_.erase(key);
    } else {
      ZIVO_TRY(WatchLocked());
      // Looked up once the watch listens, so an interface that goes from now on is seen going.
      ZIVO_TRY(GetLink(luid));
      std::vector<IpAddr> unique;
      for (const IpAddr& s : servers) {
        if (std::find(unique.begin(), unique.end(), s) == unique.end())
          unique.push_back(s);
      }
      // Both families of an interface go to the same place.
      now = before ? before->sink : SinkOfLocked(luid);
      if (!now)
        now = SinkFor(options);
      entries_[key] = Entry{.servers = std::move(unique), .sink = *now};
      if (!now->file.empty())
        saved_[now->file] = options.resolv_saved;
    }
    std::set<std::string> files;
    bool resolved = false;
    std::string bus;
    for (const Sink* sink : {before ? &before->sink : nullptr, now ? &*now : nullptr}) {
      if (sink == nullptr)
        continue;
      if (!sink->file.empty())
        files.insert(sink->file);
      if (sink->resolved) {
        resolved = true;
        bus = sink->bus;
      }
    }
    auto sync = [&]() -> Result<void> {
      for (const std::string& file : files)
        ZIVO_TRY(SyncLocked(file));
      if (resolved)
        ZIVO_TRY(SyncLinkLocked(luid, bus));
      return {};
    };
    if (auto synced = sync(); !synced) {
      if (before)
        entries_[key] = *before;
      else
        entries_.erase(key);
      for (const std::string& f : files)
        (void)SyncLocked(f);
      if (resolved)
        (void)SyncLinkLocked(luid, bus);
      return Fail(synced.error());
    }
    return {};
  }

  std::vector<IpAddr> Servers(Luid luid, Family family) {
    std::lock_guard lock(mu_);
    auto it = entries_.find({luid, family});
    return it == entries_.end() ? std::vector<IpAddr>() : it->second.servers;
  }

 private:
  using Key = std::pair<Luid, Family>;
  struct Entry {
    std::vector<IpAddr> servers;
    Sink sink;
  };

  DnsModel() = default;

  // Where servers set now go: to the resolver daemon where it runs for this network (the
  // machine's own namespace, whose resolver file sends programs to its stub; or the bus a test
  // names), else to the resolver file unless it is the machine's while this is another
  // namespace.
  static Sink SinkFor(const NativeOptions& o) {
    const bool machine = hostnet::InMachineNetns(o.machine_netns);
    const bool daemons_file = machine && internal::AsksTheDaemon(o.resolv_conf);
    if (o.resolve1 && (daemons_file || !o.resolve1_bus.empty()) &&
        internal::Resolve1::Open(o.resolve1_bus))
      return Sink{.resolved = true, .bus = o.resolve1_bus};
    if (o.resolv_conf.empty() ||
        (!machine && MachinesFile(o.resolv_conf, o.machine_root, o.machine_mountinfo)))
      return Sink{};
    return Sink{.file = o.resolv_conf};
  }

  std::optional<Sink> SinkOfLocked(Luid luid) const {
    for (const auto& [key, entry] : entries_) {
      if (key.first == luid)
        return entry.sink;
    }
    return std::nullopt;
  }

  // Gives the daemon the servers of `luid` that went to it, or reverts the link when none are
  // left.
  Result<void> SyncLinkLocked(Luid luid, const std::string& bus) {
    std::vector<IpAddr> servers;
    for (Family f : {Family::kIPv4, Family::kIPv6}) {
      auto it = entries_.find({luid, f});
      if (it != entries_.end() && it->second.sink.resolved)
        servers.insert(servers.end(), it->second.servers.begin(), it->second.servers.end());
    }
    auto client = internal::Resolve1::Open(bus);
    if (!client)
      return Fail("resolve1: {} not on the bus", "org.freedesktop.resolve1");
    if (servers.empty())
      return client->RevertLink(static_cast<int>(luid));
    return client->SetLink(static_cast<int>(luid), servers);
  }

  // Makes `file` hold the servers of every entry that went to it, or what it held before when
  // there are none.
  Result<void> SyncLocked(const std::string& file) {
    std::vector<IpAddr> servers;
    std::vector<internal::SavedLink> links;
    for (Family f : {Family::kIPv4, Family::kIPv6}) {
      for (const auto& [key, entry] : entries_) {
        if (key.second != f || entry.sink.file != file)
          continue;
        if (std::none_of(links.begin(), links.end(), [&](const auto& l) {
              return l.index == static_cast<int64_t>(key.first);
            })) {
          auto link = GetLink(key.first);
          links.push_back({.index = static_cast<int64_t>(key.first),
                           .name = link ? link->name : std::string()});
        }
        for (const IpAddr& s : entry.servers) {
          if (std::find(servers.begin(), servers.end(), s) == servers.end())
            servers.push_back(s);
        }
      }
    }
    auto it = files_.try_emplace(file, file, saved_[file]).first;
    if (!servers.empty()) {
      ZIVO_TRY(it->second.Write(servers, links));
      ArmLocked(it->second);
      return {};
    }
    ZIVO_TRY(it->second.Restore());
    files_.erase(it);
    return {};
  }

  Result<void> WatchLocked() {
    if (watching_)
      return {};
    Netlink nl = ZIVO_TRY(Netlink::Open(RTMGRP_LINK));
    try {
      std::thread([this, nl = std::move(nl)]() mutable { Watch(nl); }).detach();
    } catch (const std::system_error& e) {
      return Fail(Error(fmt::format("link watch thread: {}", e.what()), e.code().value()));
    }
    watching_ = true;
    return {};
  }

  void Watch(Netlink& nl) {
    std::vector<char> buf(kBufferSize);
    for (;;) {
      const ssize_t n = recv(nl.fd(), buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        if (errno == ENOBUFS) {
          ForgetGone(std::nullopt);
          continue;
        }
        // FIXME: a socket that fails otherwise ends the watch; the next Set starts another, and
        // until then a deleted interface keeps its servers.
        std::lock_guard lock(mu_);
        watching_ = false;
        return;
      }
      int left = static_cast<int>(n);
      for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, left);
           nlh = mnl_nlmsg_next(nlh, &left)) {
        if (nlh->nlmsg_type != RTM_DELLINK)
          continue;
        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
        ForgetGone(static_cast<uint32_t>(ifi->ifi_index));
      }
    }
  }

  // Forgets the servers of interface `index` (of every interface when none) that is gone. The
  // link is looked up because a deletion message also tells of a port leaving a bridge. The
  // daemon forgets a deleted link's servers itself; it is not told, since by now its index may
  // already be another interface's.
  void ForgetGone(std::optional<uint32_t> index) {
    std::lock_guard lock(mu_);
    std::set<std::string> files;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (index && it->first.first != *index) {
        ++it;
        continue;
      }
      auto link = GetLink(it->first.first);
      if (link || !link.error().Is(kErrNotFound)) {
        ++it;
        continue;
      }
      if (!it->second.sink.file.empty())
        files.insert(it->second.sink.file);
      it = entries_.erase(it);
    }
    // FIXME: a file that cannot be put back here stays held, and returns at the next change of
    // its servers, not before.
    for (const std::string& file : files)
      (void)SyncLocked(file);
  }

  // Watches the file a held resolver file went to and the folders of its name and of that file,
  // so that a rewrite in place or a new file renamed over it is seen. Watches are never taken
  // off: an event of a file no longer held finds nothing to do.
  void ArmLocked(const internal::ResolvConf& conf) {
    if (inotify_ < 0) {
      inotify_ = inotify_init1(IN_CLOEXEC);
      if (inotify_ < 0)
        return;
      try {
        std::thread([this] { WatchFiles(); }).detach();
      } catch (const std::system_error&) {
        close(inotify_);
        inotify_ = -1;
        return;
      }
    }
    constexpr uint32_t kFolder = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE;
    (void)inotify_add_watch(inotify_, conf.file().c_str(),
                            IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF);
    for (const std::string* name : {&conf.path(), &conf.file()}) {
      const size_t slash = name->rfind('/');
      const std::string dir = slash == 0 ? "/" : name->substr(0, slash);
      if (slash != std::string::npos)
        (void)inotify_add_watch(inotify_, dir.c_str(), kFolder);
      names_.insert(name->substr(slash + 1));
    }
  }

  void WatchFiles() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd p{.fd = inotify_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      if (!Relevant(buf, sizeof buf))
        continue;
      // A writer that truncates and then writes is let finish: the file is looked at once it
      // has been quiet for a moment.
      while (poll(&p, 1, kSettleMs) > 0)
        (void)Relevant(buf, sizeof buf);
      std::lock_guard lock(mu_);
      for (auto& [file, conf] : files_) {
        if (auto again = conf.Reassert(); again && *again)
          ArmLocked(conf);
      }
    }
  }

  // Reads the pending events; true when one is of a resolver file's name or of a watched file
  // itself.
  bool Relevant(char* buf, size_t size) {
    const ssize_t n = read(inotify_, buf, size);
    if (n <= 0)
      return false;
    std::lock_guard lock(mu_);
    bool relevant = false;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->len == 0 || names_.contains(ev->name))
        relevant = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    return relevant;
  }

  static constexpr int kSettleMs = 100;

  std::mutex mu_;
  std::map<Key, Entry> entries_;                       // guarded by mu_
  std::map<std::string, internal::ResolvConf> files_;  // guarded by mu_, held ones only
  std::map<std::string, std::string> saved_;  // guarded by mu_: where each file's old state goes
  bool watching_ = false;                     // guarded by mu_
  int inotify_ = -1;  // guarded by mu_; set once, before the file watch that reads it starts
  std::set<std::string> names_;  // guarded by mu_: the names the file watch minds
};

class Native final : public IpHelper {
 public:
  explicit Native(NativeOptions options) : options_(std::move(options)) {}

  Result<std::vector<Route>> RouteTable(Family family) override {
    const std::vector<Link> links = ZIVO_TRY(DumpLinks());
    auto loopback_if = [&](uint32_t index) {
      return std::any_of(links.begin(), links.end(), [&](const Link& l) {
        return l.index == index && (l.flags & IFF_LOOPBACK) != 0;
      });
    };
    Netlink nl = ZIVO_TRY(Netlink::Open(0));
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* req = mnl_nlmsg_put_header(buf);
    req->nlmsg_type = RTM_GETROUTE;
    req->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(req, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(AddressFamily(family));
    std::vector<Route> rows;
    ZIVO_TRY(nl.Run(req, "RTM_GETROUTE", [&](const nlmsghdr* nlh) {
      if (nlh->nlmsg_type != RTM_NEWROUTE)
        return;
      for (Route& r : RouteRows(nlh, loopback_if))
        rows.push_back(std::move(r));
    }));
    return rows;
  }

  Result<IpInterface> InterfaceSettings(Luid luid, Family family) override {
    const Link link = ZIVO_TRY(GetLink(luid));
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
    if (family == Family::kIPv6) {
      const Ipv6Knobs k = ZIVO_TRY(ReadIpv6Knobs(luid, link));
      s.mtu = k.mtu;
      s.router_discovery = k.accept_ra > 0;
      s.dad_transmits = k.dad_transmits;
    }
    return s;
  }

  Result<void> SetInterfaceSettings(const IpInterface& s) override {
    ZIVO_TRY(MayWrite());
    const Link link = ZIVO_TRY(GetLink(s.luid));
    if (s.family == Family::kIPv4) {
      if (s.mtu != 0 && s.mtu != link.mtu)
        ZIVO_TRY(SetLinkMtu(link.index, s.mtu));
    } else {
      const Ipv6Knobs k = ZIVO_TRY(ReadIpv6Knobs(s.luid, link));
      if (s.mtu != 0 && s.mtu != k.mtu)
        ZIVO_TRY(WriteKnob(Ipv6Knob(link.name, "mtu"), s.mtu));
      // On, the kernel's defaults: accept advertisements, solicit without limit.
      const long long accept_ra = s.router_discovery ? std::max(k.accept_ra, 1LL) : 0;
      const long long solicitations =
          s.router_discovery ? (k.router_solicitations == 0 ? -1 : k.router_solicitations) : 0;
      if (accept_ra != k.accept_ra)
        ZIVO_TRY(WriteKnob(Ipv6Knob(link.name, "accept_ra"), accept_ra));
      if (solicitations != k.router_solicitations)
        ZIVO_TRY(WriteKnob(Ipv6Knob(link.name, "router_solicitations"), solicitations));
      if (s.dad_transmits != k.dad_transmits)
        ZIVO_TRY(WriteKnob(Ipv6Knob(link.name, "dad_transmits"), s.dad_transmits));
    }
    std::lock_guard lock(mu_);
    Attributes& model = model_[{s.luid, s.family}];
    model.metric = s.metric;
    model.managed = s.managed_address_configuration;
    model.other = s.other_stateful_configuration;
    model.automatic_metric = s.use_automatic_metric;
    if (s.family == Family::kIPv4) {
      model.router_discovery = s.router_discovery;
      model.dad_transmits = s.dad_transmits;
    }
    return {};
  }

  void SetInterfaceMetric(Luid luid, Family family, uint32_t metric) override {
    std::lock_guard lock(mu_);
    model_[{luid, family}].metric = metric;
  }

  Result<void> SetAddresses(Luid luid, Family family,
                            const std::vector<IpPrefix>& prefixes) override {
    ZIVO_TRY(MayWrite());
    std::vector<IpPrefix> want;
    for (const IpPrefix& p : prefixes) {
      if (!OfFamily(p.Addr(), family))
        return Fail("address {} is not {}", p, FamilyName(family));
      if (std::find(want.begin(), want.end(), p) == want.end())
        want.push_back(p);
    }
    const Link link = ZIVO_TRY(GetLink(luid));
    auto wanted = [&](const IpPrefix& p) {
      return std::find(want.begin(), want.end(), p) != want.end();
    };
    for (const AddrRow& row : ZIVO_TRY(LinkAddresses(link.index, family))) {
      if (!wanted(row.prefix))
        ZIVO_TRY(DeleteAddress(link.index, row));
    }
    // Every wanted one, also those that were there: a deleted primary IPv4 address took its
    // secondaries with it. One that is there answers EEXIST.
    for (const IpPrefix& p : want)
      ZIVO_TRY(AddAddress(link.index, p));
    return {};
  }

  Result<std::vector<IpPrefix>> Addresses(Luid luid, Family family) override {
    const Link link = ZIVO_TRY(GetLink(luid));
    std::vector<IpPrefix> out;
    for (const AddrRow& row : ZIVO_TRY(LinkAddresses(link.index, family)))
      out.push_back(row.prefix);
    return out;
  }

  Result<void> SetDnsServers(Luid luid, Family family,
                             const std::vector<IpAddr>& servers) override {
    ZIVO_TRY(MayWrite());
    for (const IpAddr& s : servers) {
      if (!OfFamily(s, family))
        return Fail("DNS server {} is not {}", s, FamilyName(family));
    }
    return DnsModel::Get().Set(luid, family, servers, options_);
  }

  std::vector<IpAddr> DnsServers(Luid luid, Family family) override {
    return DnsModel::Get().Servers(luid, family);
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
    const IpAddr want = address.WithoutZone();
    const int family = want.Is4() ? AF_INET : AF_INET6;
    Netlink nl = ZIVO_TRY(Netlink::Open(0));
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* req = mnl_nlmsg_put_header(buf);
    req->nlmsg_type = RTM_GETNEIGH;
    req->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* ndm = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(req, sizeof(ndmsg)));
    ndm->ndm_family = static_cast<uint8_t>(family);
    std::optional<Neighbor> found;
    ZIVO_TRY(nl.Run(req, "RTM_GETNEIGH", [&](const nlmsghdr* nlh) {
      if (found || nlh->nlmsg_type != RTM_NEWNEIGH)
        return;
      const auto* n = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(nlh));
      if (static_cast<Luid>(n->ndm_ifindex) != luid || (n->ndm_flags & NTF_PROXY) != 0)
        return;
      Neighbor row{.luid = luid,
                   .index = static_cast<uint32_t>(n->ndm_ifindex),
                   .state = StateOf(n->ndm_state)};
      bool match = false;
      ForEachAttr(nlh, sizeof(*n), [&](const nlattr* attr) {
        const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
        const size_t len = mnl_attr_get_payload_len(attr);
        if (mnl_attr_get_type(attr) == NDA_DST) {
          auto a = AddrFrom(family, p, len);
          match = a && *a == want;
          if (match)
            row.address = *a;
        } else if (mnl_attr_get_type(attr) == NDA_LLADDR) {
          row.physical_address.assign(p, p + len);
        }
      });
      if (match)
        found = std::move(row);
    }));
    if (!found)
      return Fail(base::Wrap(kErrNotFound, fmt::format("neighbor {} on {}", want, luid)));
    return *found;
  }

  Result<Neighbor> ResolveNeighbor(const IpAddr& address, Luid luid) override {
    const Link link = ZIVO_TRY(GetLink(luid));
    ZIVO_TRY(Prompt(address.WithoutZone(), link, options_.resolve_mark));

    base::Clock& clock = *options_.clock;
    const base::SteadyTime deadline = base::DeadlineAfter(clock.Steady(), options_.resolve_limit);
    std::mutex mu;
    std::condition_variable cv;
    for (;;) {
      auto row = FindNeighbor(address, luid);
      if (row && !row->physical_address.empty() && row->state != NeighborState::kIncomplete &&
          row->state != NeighborState::kUnreachable)
        return row;
      const base::SteadyTime now = clock.Steady();
      if (now >= deadline)
        return Fail("resolve neighbor {} on {}: no answer", address.WithoutZone(), luid);
      std::unique_lock lock(mu);
      clock.WaitUntil(lock, cv, std::min(deadline, base::DeadlineAfter(now, options_.resolve_step)),
                      [] { return false; });
    }
  }

  Result<std::unique_ptr<RouteWatch>> NotifyRouteChange(RouteCallback callback) override {
    Netlink nl = ZIVO_TRY(Netlink::Open(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE));
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
      return Fail(base::FromErrno("eventfd"));
    try {
      return std::make_unique<NetlinkRouteWatch>(std::move(nl), wake, std::move(callback));
    } catch (const std::system_error& e) {
      close(wake);
      return Fail(Error(fmt::format("route watch thread: {}", e.what()), e.code().value()));
    }
  }

  Result<void> CreateRoute(const Route& route) override {
    ZIVO_TRY(MayWrite());
    const std::string step = fmt::format("add route {}", route.destination.Masked());
    char buf[MNL_SOCKET_BUFFER_SIZE];
    // NLM_F_EXCL: a route that is there already stays as it is, and someone else's.
    nlmsghdr* req = ZIVO_TRY(PutRoute(buf, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route));
    Netlink nl = ZIVO_TRY(Netlink::Open(0));
    return RouteResult(nl.Run(req, step, [](const nlmsghdr*) {}), step);
  }

  Result<void> DeleteRoute(const Route& route) override {
    ZIVO_TRY(MayWrite());
    const std::string step = fmt::format("delete route {}", route.destination.Masked());
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* req = ZIVO_TRY(PutRoute(buf, RTM_DELROUTE, 0, route));
    Netlink nl = ZIVO_TRY(Netlink::Open(0));
    return RouteResult(nl.Run(req, step, [](const nlmsghdr*) {}), step);
  }

  Result<void> KeepMarkOff(Luid luid, uint32_t mark) override {
    ZIVO_TRY(MayWrite());
    if (mark == 0)
      return Fail("keep mark off: no mark");
    if (luid == 0 || luid > static_cast<Luid>(INT32_MAX))
      return Fail(base::Wrap(kErrNotFound, fmt::format("interface {}", luid)));
    ZIVO_TRY(SetLinkU32(static_cast<uint32_t>(luid), IFLA_GROUP, mark,
                        fmt::format("set group {:#x}", mark)));
    for (Family f : {Family::kIPv4, Family::kIPv6}) {
      for (bool unreachable : {false, true}) {
        auto added = MarkRule(RTM_NEWRULE, f, mark, unreachable);
        // A kernel without IPv6 has no IPv6 traffic to keep off.
        if (!added && added.error().Code() != EEXIST &&
            !(f == Family::kIPv6 && added.error().Code() == EAFNOSUPPORT))
          return added;
      }
    }
    return {};
  }

  Result<void> ReleaseMark(uint32_t mark) override {
    ZIVO_TRY(MayWrite());
    Result<void> out;
    for (Family f : {Family::kIPv4, Family::kIPv6}) {
      for (bool unreachable : {false, true}) {
        auto deleted = MarkRule(RTM_DELRULE, f, mark, unreachable);
        if (!deleted && deleted.error().Code() != ENOENT &&
            deleted.error().Code() != EAFNOSUPPORT && out)
          out = deleted;
      }
    }
    return out;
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
    return it == model_.end() ? Attributes() : it->second;
  }

  // The kernel's answers in the codes the callers know from Windows.
  static Result<void> RouteResult(Result<void> ran, const std::string& step) {
    if (ran)
      return ran;
    const std::optional<int> code = ran.error().Code();
    if (code == EEXIST)
      return Fail(Error(step + ": The object already exists.", kErrorObjectAlreadyExists));
    if (code == ENOENT || code == ESRCH)
      return Fail(base::Wrap(kErrNotFound, step));
    return ran;
  }

  // One datagram from the interface to the address, so the system looks the neighbour up.
  static Result<void> Prompt(const IpAddr& address, const Link& link, uint32_t mark) {
    const int family = address.Is4() ? AF_INET : AF_INET6;
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return Fail(base::FromErrno("socket"));
    struct Closer {
      int fd;
      ~Closer() { close(fd); }
    } closer{fd};
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link.name.c_str(),
                   static_cast<socklen_t>(link.name.size())) != 0)
      return Fail(base::FromErrno("SO_BINDTODEVICE"));
    if (mark != 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return Fail(base::FromErrno("SO_MARK"));
    sockaddr_storage ss{};
    socklen_t len;
    constexpr uint16_t kDiscardPort = 9;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(kDiscardPort);
      std::memcpy(&sin->sin_addr, address.Bytes().data(), 4);
      len = sizeof(*sin);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(kDiscardPort);
      std::memcpy(&sin6->sin6_addr, address.Bytes().data(), 16);
      if (address.IsLinkLocalUnicast())
        sin6->sin6_scope_id = link.index;
      len = sizeof(*sin6);
    }
    if (sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&ss), len) < 0)
      return Fail(base::FromErrno("sendto"));
    return {};
  }

  // One of the two rules of KeepMarkOff: the main table without the interfaces of the group
  // `mark`, or, after it, no route.
  static Result<void> MarkRule(uint16_t type, Family family, uint32_t mark, bool unreachable) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* req = mnl_nlmsg_put_header(buf);
    req->nlmsg_type = type;
    // NLM_F_EXCL: an equal rule is EEXIST rather than a second copy.
    req->nlmsg_flags =
        NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0);
    auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(req, sizeof(fib_rule_hdr)));
    frh->family = static_cast<uint8_t>(AddressFamily(family));
    frh->action = unreachable ? FR_ACT_UNREACHABLE : FR_ACT_TO_TBL;
    frh->table = unreachable ? RT_TABLE_UNSPEC : RT_TABLE_MAIN;
    mnl_attr_put_u32(req, FRA_PRIORITY, kMarkRulePriority + (unreachable ? 1 : 0));
    mnl_attr_put_u32(req, FRA_FWMARK, mark);
    mnl_attr_put_u32(req, FRA_FWMASK, 0xffffffffu);
    if (!unreachable) {
      mnl_attr_put_u32(req, FRA_TABLE, RT_TABLE_MAIN);
      mnl_attr_put_u32(req, FRA_SUPPRESS_IFGROUP, mark);
    }
    Netlink nl = ZIVO_TRY(Netlink::Open(0));
    return nl.Run(req,
                  fmt::format("{} {} rule of mark {:#x}", type == RTM_NEWRULE ? "add" : "delete",
                              FamilyName(family), mark),
                  [](const nlmsghdr*) {});
  }

  // The one check in front of every write (DESIGN.md §7).
  Result<void> MayWrite() const {
    if (!options_.host_network && hostnet::InMachineNetns(options_.machine_netns))
      return Fail("refusing to change the host's network: set ZIVO_HOST_NETWORK=1");
    return {};
  }

  // A route message of the main table for `r` in `buf`. A delete leaves out what it need not
  // match: scope, type, protocol and a metric of 0. An unspecified next hop is none, as Windows
  // writes an on-link route.
  static Result<nlmsghdr*> PutRoute(char* buf, uint16_t type, uint16_t flags, Route r) {
    if (r.luid == 0 || r.luid > static_cast<Luid>(INT32_MAX))
      return Fail(base::Wrap(kErrNotFound, fmt::format("interface {}", r.luid)));
    const IpAddr dst = r.destination.Masked().Addr();
    if (r.next_hop && r.next_hop->Is4() != dst.Is4())
      return Fail("route {}: next hop {} of another family", r.destination, *r.next_hop);
    if (r.next_hop && r.next_hop->IsUnspecified())
      r.next_hop.reset();
    nlmsghdr* req = mnl_nlmsg_put_header(buf);
    req->nlmsg_type = type;
    req->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(req, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(dst.Is4() ? AF_INET : AF_INET6);
    rtm->rtm_dst_len = static_cast<unsigned char>(r.destination.Bits());
    rtm->rtm_table = RT_TABLE_MAIN;
    if (type == RTM_NEWROUTE) {
      rtm->rtm_protocol = RTPROT_STATIC;
      rtm->rtm_scope = r.next_hop ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
      rtm->rtm_type = RTN_UNICAST;
    } else {
      rtm->rtm_scope = RT_SCOPE_NOWHERE;
    }
    mnl_attr_put(req, RTA_DST, dst.Bytes().size(), dst.Bytes().data());
    mnl_attr_put_u32(req, RTA_OIF, static_cast<uint32_t>(r.luid));
    if (r.next_hop) {
      const IpAddr gw = r.next_hop->WithoutZone();
      mnl_attr_put(req, RTA_GATEWAY, gw.Bytes().size(), gw.Bytes().data());
    }
    if (type == RTM_NEWROUTE || r.metric != 0)
      mnl_attr_put_u32(req, RTA_PRIORITY, r.metric);
    return req;
  }

  const NativeOptions options_;
  std::mutex mu_;
  std::map<std::pair<Luid, Family>, Attributes> model_;  // guarded by mu_
};

bool HasLine(const std::string& path, std::string_view line) {
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    if (l == line)
      return true;
  }
  return false;
}

}  // namespace

namespace internal {

std::string ResolvConfSetting() {
  static const std::string path = [] {
    const char* v = std::getenv("ZIVO_RESOLV_CONF");
    return std::string(v != nullptr ? v : "/etc/resolv.conf");
  }();
  return path;
}

bool ResolvConfGiven() {
  static const bool given = std::getenv("ZIVO_RESOLV_CONF") != nullptr;
  return given;
}

std::string Resolve1BusSetting() {
  static const std::string bus = [] {
    const char* v = std::getenv("ZIVO_RESOLVE1_BUS");
    return std::string(v != nullptr ? v : "");
  }();
  return bus;
}

std::string ResolvSavedSetting() {
  static const std::string path = [] {
    const char* v = std::getenv("ZIVO_PROGRAMDATA");
    return std::string(v != nullptr && *v != '\0' ? v : "/var/lib") + "/Zivo/resolv.saved";
  }();
  return path;
}

uint32_t InterfaceType(const std::string& sysfs, const std::string& name, unsigned short arphrd) {
  if (arphrd == ARPHRD_LOOPBACK)
    return kIfTypeLoopback;
  const std::string dir = sysfs + "/class/net/" + name;
  struct stat st {};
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

}  // namespace internal

base::Result<bool> RestoreResolvConf(const std::string& saved) {
  return internal::RestoreSaved(saved, [](int64_t index, const std::string& name) {
    auto link = GetLink(static_cast<Luid>(index));
    return link.has_value() && link->name == name;
  });
}

std::unique_ptr<IpHelper> NativeIpHelper(NativeOptions options) {
  return std::make_unique<Native>(std::move(options));
}

}  // namespace zivo::platform::iphlp
