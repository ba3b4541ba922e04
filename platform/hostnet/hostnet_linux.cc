#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/setting/setting.h"
#include "platform/hostnet/hostnet.h"

namespace zivo::platform::hostnet {

// Only the kernel's initial namespace has the device-wide settings under net.core such as
// netdev_max_backlog: it stands in where pid 1's namespace cannot be read (a process without the
// right to look at it).
bool InMachineNetns(const std::string& machine_netns) {
  struct stat self {};
  struct stat machine {};
  if (stat("/proc/self/ns/net", &self) != 0)
    return true;
  if (stat(machine_netns.c_str(), &machine) == 0)
    return self.st_dev == machine.st_dev && self.st_ino == machine.st_ino;
  if (access("/proc/sys/net/core/somaxconn", F_OK) != 0)
    return true;
  return access("/proc/sys/net/core/netdev_max_backlog", F_OK) == 0;
}

bool HostNetworkSetting() {
  static const bool allowed = [] { return base::Setting("ZIVO_HOST_NETWORK") == "1"; }();
  return allowed;
}

}  // namespace zivo::platform::hostnet
