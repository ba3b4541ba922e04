#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include "platform/iphlp/iphlp_linux.h"

namespace zivo::platform::iphlp::internal {
namespace {

using base::Fail;
using base::Result;

// One of the two rules of KeepMarkOff: the main table without the interfaces of the group
// `mark`, or, after it, no route.
Result<void> MarkRule(uint16_t type, Family family, uint32_t mark, bool unreachable) {
  // NLM_F_EXCL: an equal rule is EEXIST rather than a second copy.
  Request req(type, NLM_F_ACK | (type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0));
  auto& frh = req.Header<fib_rule_hdr>();
  frh.family = static_cast<uint8_t>(AddressFamily(family));
  frh.action = unreachable ? FR_ACT_UNREACHABLE : FR_ACT_TO_TBL;
  frh.table = unreachable ? RT_TABLE_UNSPEC : RT_TABLE_MAIN;
  req.PutU32(FRA_PRIORITY, kMarkRulePriority + (unreachable ? 1 : 0));
  req.PutU32(FRA_FWMARK, mark);
  req.PutU32(FRA_FWMASK, 0xffffffffu);
  if (!unreachable) {
    req.PutU32(FRA_TABLE, RT_TABLE_MAIN);
    req.PutU32(FRA_SUPPRESS_IFGROUP, mark);
  }
  return Ask(req, fmt::format("{} {} rule of mark {:#x}", type == RTM_NEWRULE ? "add" : "delete",
                              FamilyName(family), mark));
}

}  // namespace

Result<void> KeepMarkOff(Luid luid, uint32_t mark) {
  if (mark == 0)
    return Fail("keep mark off: no mark");
  ZIVO_TRY(CheckIndex(luid));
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

Result<void> ReleaseMark(uint32_t mark) {
  Result<void> out;
  for (Family f : {Family::kIPv4, Family::kIPv6}) {
    for (bool unreachable : {false, true}) {
      auto deleted = MarkRule(RTM_DELRULE, f, mark, unreachable);
      if (!deleted && deleted.error().Code() != ENOENT && deleted.error().Code() != EAFNOSUPPORT &&
          out)
        out = deleted;
    }
  }
  return out;
}

}  // namespace zivo::platform::iphlp::internal
