/*
 * Reports whether this process may change the machine: effective uid 0, or the
 * network-administration bit in the hex CapEff mask of /proc/self/status; false when no such line
 * is read.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/process/identity.h"

namespace zivo::platform::process {

bool Administrator() {
  if (geteuid() == 0)
    return true;
  constexpr int kNetAdmin = 12;  // CAP_NET_ADMIN
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("CapEff:"))
      return (std::strtoull(line.c_str() + 7, nullptr, 16) >> kNetAdmin & 1) != 0;
  return false;
}

}  // namespace zivo::platform::process
