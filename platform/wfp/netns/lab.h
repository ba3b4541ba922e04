// For tests inside a network namespace of their own (netns.h of the TUN layer makes one): a
// small outside link, and UDP sends whose verdict the filters give.
#pragma once

#include <cstdint>
#include <string>

namespace zivo::platform::wfp::netns {

// veth "phys0" 192.0.2.2/24 (peer "phys1" up, without address), default route via 192.0.2.1,
// and permanent neighbours for 192.0.2.1 and 192.0.2.9, so that a packet that passes leaves at
// once and no address resolution adds to the counts. IPv6 is switched off in the namespace, which
// keeps its own solicitations off the link. Failures fail the calling test, and so does a call
// from the kernel's initial namespace, which builds nothing.
void MakePhys();

// Sends one UDP datagram to `dst`:`port`, from `src` when it is not empty, with SO_MARK `mark`
// when it is not 0. Returns 0 when the send went out, else its errno (EPERM: a filter dropped
// it).
int SendUdp(const std::string& src, const std::string& dst, uint16_t port, uint32_t mark = 0);

// The packets `link` has sent, from /proc/net/dev of this namespace.
uint64_t TxPackets(const std::string& link);

}  // namespace zivo::platform::wfp::netns
