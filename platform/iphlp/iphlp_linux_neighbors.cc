#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/iphlp/iphlp_linux.h"

namespace zivo::platform::iphlp::internal {
namespace {

using base::Fail;
using base::IpAddr;
using base::Result;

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

// One datagram from the interface to the address, so the system looks the neighbour up.
Result<void> Prompt(const IpAddr& address, const Link& link, uint32_t mark) {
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

}  // namespace

Result<Neighbor> FindNeighbor(const IpAddr& address, Luid luid) {
  const IpAddr want = address.WithoutZone();
  const int family = want.Is4() ? AF_INET : AF_INET6;
  Request req(RTM_GETNEIGH, NLM_F_DUMP);
  req.Header<ndmsg>().ndm_family = static_cast<uint8_t>(family);
  std::optional<Neighbor> found;
  ZIVO_TRY(Ask(req, "RTM_GETNEIGH", [&](const nlmsghdr* nlh) {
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

Result<Neighbor> ResolveNeighbor(const IpAddr& address, Luid luid, base::Clock& clock,
                                 base::Duration step, base::Duration limit, uint32_t mark) {
  const Link link = ZIVO_TRY(GetLink(luid));
  ZIVO_TRY(Prompt(address.WithoutZone(), link, mark));

  const base::SteadyTime deadline = base::DeadlineAfter(clock.Steady(), limit);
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
    clock.WaitUntil(lock, cv, std::min(deadline, base::DeadlineAfter(now, step)),
                    [] { return false; });
  }
}

}  // namespace zivo::platform::iphlp::internal
