#include <sys/auxv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/process/identity.h"

namespace zivo::platform::process {

bool Elevated() {
  return getauxval(AT_SECURE) != 0;
}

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

std::optional<std::string> CodeSetting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  if (!Elevated())
    return std::string(value);
  std::fprintf(stderr, "[zivo] %s is ignored: the program runs elevated (set-group-id)\n", name);
  unsetenv(name);
  return std::nullopt;
}

}  // namespace zivo::platform::process
