// Whether this process sits in the machine's own network namespace, and whether it may change
// that namespace's network (DESIGN.md §7): every layer that writes routes, addresses, DNS or
// firewall rules asks both before it acts.
#pragma once

#include <string>

namespace zivo::platform::hostnet {

// The namespace that counts as the machine's own.
inline constexpr const char* kMachineNetns = "/proc/1/ns/net";

// Whether this process is in the network namespace of `machine_netns` (pid 1's), or, where that
// cannot be read, in the kernel's initial namespace. What cannot be told counts as the machine's
// own.
bool InMachineNetns(const std::string& machine_netns = kMachineNetns);

// The setting ZIVO_HOST_NETWORK=1, read at the first call.
bool HostNetworkSetting();

}  // namespace zivo::platform::hostnet
