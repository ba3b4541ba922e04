#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <condition_variable>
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

// Has the kernel resolve the neighbour itself: the entry is made where there is none and used
// (NTF_USE), as a packet to it would, so its own ARP request or neighbour solicitation is all that
// goes out. A datagram of ours would be traffic outside the tunnel that a firewall and the
// neighbour see.
Result<void> Prompt(const IpAddr& address, uint32_t index) {
  Request req(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE);
  auto& ndm = req.Header<ndmsg>();
  ndm.ndm_family = static_cast<uint8_t>(address.Is4() ? AF_INET : AF_INET6);
  ndm.ndm_ifindex = static_cast<int>(index);
  ndm.ndm_state = NUD_NONE;
  ndm.ndm_flags = NTF_USE;
  req.PutAddr(NDA_DST, address);
  return Ask(req, fmt::format("resolve neighbor {}", address));
}

}  // namespace

std::optional<Neighbor> NeighborRow(const nlmsghdr* nlh, const IpAddr& want, Luid luid) {
  const auto* n = FamilyHeader<ndmsg>(nlh);
  if (n == nullptr || static_cast<Luid>(n->ndm_ifindex) != luid || (n->ndm_flags & NTF_PROXY) != 0)
    return std::nullopt;
  const int family = want.Is4() ? AF_INET : AF_INET6;
  if (n->ndm_family != family)
    return std::nullopt;
  Neighbor row{
      .luid = luid, .index = static_cast<uint32_t>(n->ndm_ifindex), .state = StateOf(n->ndm_state)};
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
  if (!match)
    return std::nullopt;
  return row;
}

Result<Neighbor> FindNeighbor(const IpAddr& address, Luid luid) {
  const IpAddr want = address.WithoutZone();
  const int family = want.Is4() ? AF_INET : AF_INET6;
  Request req(RTM_GETNEIGH, NLM_F_DUMP);
  req.Header<ndmsg>().ndm_family = static_cast<uint8_t>(family);
  std::optional<Neighbor> found;
  ZIVO_TRY(Ask(req, "RTM_GETNEIGH", [&](const nlmsghdr* nlh) {
    if (!found && nlh->nlmsg_type == RTM_NEWNEIGH)
      found = NeighborRow(nlh, want, luid);
  }));
  if (!found)
    return Fail(base::Wrap(kErrNotFound, fmt::format("neighbor {} on {}", want, luid)));
  return *found;
}

Result<Neighbor> ResolveNeighbor(const IpAddr& address, Luid luid, base::Clock& clock,
                                 base::Duration step, base::Duration limit) {
  const Link link = ZIVO_TRY(GetLink(luid));
  auto resolved = [](const Result<Neighbor>& row) {
    return row && !row->physical_address.empty() && row->state != NeighborState::kIncomplete &&
           row->state != NeighborState::kUnreachable;
  };
  // The kernel takes a use of an entry for a packet to it, which turns a static one into one to
  // look up: a row that has its address is left as it is.
  auto row = FindNeighbor(address, luid);
  if (resolved(row))
    return row;
  if (!row || row->state != NeighborState::kPermanent)
    ZIVO_TRY(Prompt(address.WithoutZone(), link.index));

  const base::SteadyTime deadline = base::DeadlineAfter(clock.Steady(), limit);
  std::mutex mu;
  std::condition_variable cv;
  for (;;) {
    row = FindNeighbor(address, luid);
    if (resolved(row))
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
