#include "base/fileio/config_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zivo::base {

std::string UserConfigHome() {
  if (const char* env = std::getenv("ZIVO_CONFIG_HOME"); env != nullptr && *env != '\0')
    return env;
  std::string home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      pw.pw_dir != nullptr)
    home = pw.pw_dir;
  if (home.empty()) {
    const char* env = std::getenv("HOME");
    home = env != nullptr ? env : "";
  }
  return home + "/.config";
}

}  // namespace zivo::base
