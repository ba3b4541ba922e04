// For tests inside a network namespace of their own (netns.h of the TUN layer makes one): a
// small outside link, and UDP sends whose verdict the filters give.
#pragma once

#include <sys/types.h>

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

// A fresh folder for the calling test's filter store; the path of the store in it. Every test's
// is in one folder of this test process, named before it forks any namespace child and removed
// once every test ran (a child ends with _exit, which cleans up nothing).
std::string StoreDir();

// For a forked child: UDP and TCP echo on port 7 of `addr`, on one thread (the child of a process
// with threads), after writing one byte to `ready`; never returns. Exits 1 when it cannot bind.
[[noreturn]] void ServeEcho(const char* addr, int ready);

// A plain program's connected socket to port 7 of `dst` that had its echo: established for
// connection tracking. -1 when no echo came within 2 s.
int EchoedFlow(int type, const char* dst);

// A process of the account nobody holding a netfilter netlink socket bound to port id `port` (the
// id the kernel gives a process's first socket), tried for a second while another socket may hold
// it; it ends with the calling process, or by SIGKILL. -1, with a failure of the calling test,
// when it could not bind.
pid_t HoldPortId(pid_t port);

}  // namespace zivo::platform::wfp::netns
