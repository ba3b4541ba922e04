/*
 * Reads, changes and watches the kernel's main IPv4 and IPv6 routing tables. RouteRows turns one
 * route message into one Route per next hop, dropping cloned routes, types other than unicast and
 * local, and tables other than main. RouteDump applies it to a dump, and the watch thread applies
 * it to each notification. PutRoute fills an add or delete request from a Route, and RouteResult
 * turns the kernel's errors into the codes callers expect. NotifyRouteChange pairs a socket
 * subscribed to the route groups with an eventfd; Cancel writes to that eventfd to stop the
 * thread.
 */
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/iphlp/iphlp_linux.h"

namespace zivo::platform::iphlp::internal {
namespace {

using base::Error;
using base::Fail;
using base::IpAddr;
using base::Result;

}  // namespace

// loopback_if decides the loopback flag for each hop's interface, and RTN_LOCAL routes are
// loopback regardless. A message too short for rtmsg yields no rows.
std::vector<Route> RouteRows(const nlmsghdr* nlh,
                             const std::function<bool(uint32_t)>& loopback_if) {
  const auto* rtm = FamilyHeader<rtmsg>(nlh);
  if (rtm == nullptr)
    return {};
  const int family = rtm->rtm_family;
  if (family != AF_INET && family != AF_INET6)
    return {};
  if ((rtm->rtm_flags & RTM_F_CLONED) != 0)
    return {};
  if (rtm->rtm_type != RTN_UNICAST && rtm->rtm_type != RTN_LOCAL)
    return {};

  // Starts from the 8-bit rtm_table; an RTA_TABLE attribute, which can carry ids above 255,
  // overrides it before the main-table check below.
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
    // The address length is whatever follows the family field, and AddrFrom rejects it if it is
    // too short for the stated family.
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
        // A payload too short for the family leaves dst empty, which later reads as the zero
        // address; e.g. 4 bytes under AF_INET6 give ::/len.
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
        // Each hop's header is known to fit before its length is read, and its length to lie
        // within the attribute; a list cut short ends there.
        const char* at = static_cast<const char*>(p);
        size_t left = len;
        while (left >= sizeof(rtnexthop)) {
          const auto* rtnh = reinterpret_cast<const rtnexthop*>(at);
          if (rtnh->rtnh_len < sizeof(rtnexthop) || rtnh->rtnh_len > left)
            break;
          Hop hop{.index = static_cast<uint32_t>(rtnh->rtnh_ifindex)};
          // The hop's attributes span its length minus its own header; a hop keeps the last
          // gateway or via it carries.
          ForEachAttr(RTNH_DATA(rtnh), rtnh->rtnh_len - RTNH_LENGTH(0), [&](const nlattr* a) {
            if (mnl_attr_get_type(a) == RTA_GATEWAY)
              hop.gateway = AddrFrom(family, mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
            else if (mnl_attr_get_type(a) == RTA_VIA)
              hop.gateway = via(a);
          });
          hops.push_back(std::move(hop));
          // Hops are 4-byte aligned. When the aligned step reaches or passes what is left, this
          // was the last hop; e.g. two bytes trailing a hop end the list without being read.
          const size_t step = RTNH_ALIGN(rtnh->rtnh_len);
          if (step >= left)
            break;
          at += step;
          left -= step;
        }
        break;
      }
      default:
        break;
    }
  });
  // Checked only after all attributes, so that RTA_TABLE has been seen.
  if (table != RT_TABLE_MAIN)
    return {};
  // A route without RTA_MULTIPATH, or whose list held no valid hop, becomes one row from RTA_OIF
  // and RTA_GATEWAY, with index 0 when RTA_OIF is absent.
  if (hops.empty())
    hops.push_back({oif, gateway});

  // A prefix length the family cannot hold makes Make fail, and then the message yields no rows.
  auto destination = base::IpPrefix::Make(dst.value_or(ZeroAddr(family)), rtm->rtm_dst_len);
  if (!destination)
    return {};
  std::vector<Route> rows;
  for (const Hop& hop : hops) {
    // All rows share destination and metric; luid and index are both the hop's interface number.
    rows.push_back(Route{.destination = *destination,
                         .next_hop = hop.gateway,
                         .luid = hop.index,
                         .index = hop.index,
                         .metric = priority,
                         .loopback = rtm->rtm_type == RTN_LOCAL || loopback_if(hop.index)});
  }
  return rows;
}

namespace {

// A route request of the main table for `r`. A delete leaves out what it need not match: scope,
// type, protocol and a metric of 0. An unspecified next hop is none, as Windows writes an on-link
// route.
Result<void> PutRoute(Request& req, Route r) {
  // The luid is checked before anything is written into the request.
  ZIVO_TRY(CheckIndex(r.luid));
  const IpAddr dst = r.destination.Masked().Addr();
  if (r.next_hop && r.next_hop->IsUnspecified())
    r.next_hop.reset();
  // An IPv4 route may lead through an IPv6 neighbour (RTA_VIA), as the table shows such routes;
  // the kernel takes no IPv6 route through an IPv4 one.
  const bool via = r.next_hop && r.next_hop->Is4() != dst.Is4();
  if (via && !dst.Is4())
    return Fail("route {}: next hop {} of another family", r.destination, *r.next_hop);
  // The request type set by the caller decides which fields are filled below.
  const bool add = req.message()->nlmsg_type == RTM_NEWROUTE;
  auto& rtm = req.Header<rtmsg>();
  rtm.rtm_family = static_cast<unsigned char>(dst.Is4() ? AF_INET : AF_INET6);
  rtm.rtm_dst_len = static_cast<unsigned char>(r.destination.Bits());
  rtm.rtm_table = RT_TABLE_MAIN;
  if (add) {
    rtm.rtm_protocol = RTPROT_STATIC;
    // A route with a gateway gets universe scope; an on-link one gets link scope.
    rtm.rtm_scope = r.next_hop ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    rtm.rtm_type = RTN_UNICAST;
  } else {
    rtm.rtm_scope = RT_SCOPE_NOWHERE;
  }
  req.PutAddr(RTA_DST, dst);
  req.PutU32(RTA_OIF, static_cast<uint32_t>(r.luid));
  if (via)
    req.PutVia(*r.next_hop);
  else if (r.next_hop)
    req.PutAddr(RTA_GATEWAY, r.next_hop->WithoutZone());
  // An add always sends the priority, 0 included.
  if (add || r.metric != 0)
    req.PutU32(RTA_PRIORITY, r.metric);
  return {};
}

// The kernel's answers in the codes the callers know from Windows.
Result<void> RouteResult(Result<void> ran, const std::string& step) {
  // Success passes through, and so does any error code other than the three below; ENOENT and
  // ESRCH both map to not found.
  if (ran)
    return ran;
  const std::optional<int> code = ran.error().Code();
  if (code == EEXIST)
    return Fail(Error(step + ": The object already exists.", kErrorObjectAlreadyExists));
  if (code == ENOENT || code == ESRCH)
    return Fail(base::Wrap(kErrNotFound, step));
  return ran;
}

class NetlinkRouteWatch final : public RouteWatch {
 public:
  // The thread starts only after every member it uses is set; callback_ runs on that thread.
  NetlinkRouteWatch(Netlink nl, int wake, RouteCallback callback)
      : nl_(std::move(nl)), wake_(wake), callback_(std::move(callback)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~NetlinkRouteWatch() override {
    Cancel();
    // Cancel has already joined the thread, so nothing still polls wake_ when it is closed.
    close(wake_);
  }

  // The mutex lets one caller write and join; a later or concurrent call finds the thread no
  // longer joinable and returns. The write is retried on EINTR, and it only needs to make the
  // eventfd counter non-zero.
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
      // Any event on the eventfd, an error included, ends the loop even if route messages are
      // waiting.
      if (fds[1].revents != 0)
        return;
      // Non-blocking, so a read that finds nothing returns at once and the loop goes back to poll.
      const ssize_t n = recv(nl_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        // ENOBUFS means the kernel dropped notifications for this socket; nullopt tells the
        // callback that changes were lost.
        if (errno == ENOBUFS)
          callback_(std::nullopt);
        continue;
      }
      int left = static_cast<int>(n);
      // mnl_nlmsg_ok stops at a message whose stated length exceeds what remains, so a truncated
      // tail is ignored while the messages before it still count.
      for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, left);
           nlh = mnl_nlmsg_next(nlh, &left)) {
        if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE)
          continue;
        const auto kind = nlh->nlmsg_type == RTM_NEWROUTE ? RouteChange::Kind::kAdded
                                                          : RouteChange::Kind::kDeleted;
        // IsLoopbackLink asks the kernel about each hop's interface, which is one request per row.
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

}  // namespace

// asked is the family sent to the kernel, and keep is the family kept from the replies. Links are
// dumped once first, so the loopback test for each hop is a lookup rather than a request.
Result<std::vector<Route>> RouteDump(unsigned char asked, Family keep) {
  const std::vector<Link> links = ZIVO_TRY(DumpLinks());
  auto loopback_if = [&](uint32_t index) {
    return std::any_of(links.begin(), links.end(), [&](const Link& l) {
      return l.index == index && (l.flags & IFF_LOOPBACK) != 0;
    });
  };
  Request req(RTM_GETROUTE, NLM_F_DUMP);
  req.Header<rtmsg>().rtm_family = asked;
  const int af = AddressFamily(keep);
  std::vector<Route> rows;
  ZIVO_TRY(Ask(req, "RTM_GETROUTE", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWROUTE)
      return;
    const auto* rtm = FamilyHeader<rtmsg>(nlh);
    if (rtm == nullptr || rtm->rtm_family != af)
      return;
    for (Route& r : RouteRows(nlh, loopback_if))
      rows.push_back(std::move(r));
  }));
  return rows;
}

Result<std::vector<Route>> RouteTable(Family family) {
  return RouteDump(static_cast<unsigned char>(AddressFamily(family)), family);
}

Result<void> CreateRoute(const Route& route) {
  // The step text names the masked destination, the same address PutRoute sends.
  const std::string step = fmt::format("add route {}", route.destination.Masked());
  // NLM_F_EXCL: a route that is there already stays as it is, and someone else's.
  Request req(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  ZIVO_TRY(PutRoute(req, route));
  return RouteResult(Ask(req, step), step);
}

// Built by the same PutRoute, which for a delete leaves out fields so the kernel matches on
// destination, interface, next hop and any non-zero metric.
Result<void> DeleteRoute(const Route& route) {
  const std::string step = fmt::format("delete route {}", route.destination.Masked());
  Request req(RTM_DELROUTE, NLM_F_ACK);
  ZIVO_TRY(PutRoute(req, route));
  return RouteResult(Ask(req, step), step);
}

// Subscribes to the IPv4 and IPv6 route groups only; if eventfd fails, nl's destructor closes the
// socket.
Result<std::unique_ptr<RouteWatch>> NotifyRouteChange(RouteCallback callback) {
  Netlink nl = ZIVO_TRY(Netlink::Open(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE));
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0)
    return Fail(base::FromErrno("eventfd"));
  // Starting the thread can throw std::system_error; the eventfd is closed here because the watch
  // that would have owned it was never made.
  try {
    return std::make_unique<NetlinkRouteWatch>(std::move(nl), wake, std::move(callback));
  } catch (const std::system_error& e) {
    close(wake);
    return Fail(Error(fmt::format("route watch thread: {}", e.what()), e.code().value()));
  }
}

// Only the first row is checked, since all rows of a message share one destination, and the
// loopback predicate is a constant false because only the prefix length matters. A message
// RouteRows drops, such as one from a table other than main, is never a default route.
bool IsDefaultRoute(const nlmsghdr* nlh) {
  if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE)
    return false;
  const std::vector<Route> rows = RouteRows(nlh, [](uint32_t) { return false; });
  return !rows.empty() && rows.front().destination.Bits() == 0;
}

}  // namespace zivo::platform::iphlp::internal
