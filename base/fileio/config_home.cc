/*
 * Picks the user's config folder: an explicit setting wins, otherwise the password-database home,
 * otherwise HOME, with "/.config" appended.
 */
#include "base/fileio/config_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/setting/setting.h"

namespace zivo::base {

std::string UserConfigHome() {
  if (auto set = Setting("ZIVO_CONFIG_HOME"))
    return *set;
  std::string home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      pw.pw_dir != nullptr)
    home = pw.pw_dir;
  if (home.empty())
    home = Setting("HOME").value_or("");
  // When every source is empty, the result is "/.config".
  return home + "/.config";
}

}  // namespace zivo::base
