// The parts of the nftables renderer that read what the kernel sends, for its tests.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <string>

#include "base/netaddr/netaddr.h"

namespace zivo::platform::wfp::internal {

// An entry of the connection tracking table: its original direction and what finds it again.
struct Tracked {
  uint8_t family = 0;
  std::string tuple;  // the CTA_TUPLE_ORIG attribute, whole
  std::string zone;   // the CTA_ZONE attribute, whole, when there is one
  base::IpAddr src, dst, reply_src, reply_dst;
  uint8_t protocol = 0;
  uint16_t sport = 0, dport = 0;  // for ICMP the type and the code
};

// The mnl callback of a conntrack dump: appends each IPv4 or IPv6 entry of `nlh` whose tuples can
// be read to the std::vector<Tracked> at `data`; a message too short for its header, or with
// attributes that do not fit, adds nothing. Always MNL_CB_OK.
int OnTracked(const nlmsghdr* nlh, void* data);

}  // namespace zivo::platform::wfp::internal
