#include <sys/auxv.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process/identity.h"

namespace zivo::platform::process {

bool Elevated() {
  return getauxval(AT_SECURE) != 0;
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
