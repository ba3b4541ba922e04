/*
 * Turns the two security descriptor texts the service uses into an owner, group and mode, then
 * puts those on a path. A text is matched whole and byte for byte, so any other spelling or letter
 * case is refused.
 */
#include "platform/acl/acl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/format/format.h"

namespace zivo::platform::acl {
namespace {

struct Known {
  std::string_view sddl;
  mode_t mode;
};

// System and administrators map to the owner; interactive users to everyone else.
constexpr std::array kKnown{
    Known{"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)", 0666},
    Known{"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", 0700},
};

}  // namespace

base::Result<Security> FromSDDL(std::string_view sddl) {
  for (const auto& k : kKnown) {
    if (k.sddl == sddl) {
      if (geteuid() == 0)
        return Security{.owner = 0, .group = 0, .mode = k.mode};
      return Security{.owner = geteuid(), .group = getegid(), .mode = k.mode};
    }
  }
  return base::Fail("unsupported security descriptor {}", base::Quote(sddl));
}

base::Result<void> Apply(const std::string& path, const Security& sec) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return std::unexpected(base::FromErrno("stat " + path));
  // Skipping lchown when owner and group already match lets a non-root process apply its own
  // FromSDDL result, which names itself, without the privilege chown needs.
  if ((st.st_uid != sec.owner || st.st_gid != sec.group) &&
      lchown(path.c_str(), sec.owner, sec.group) != 0) {
    return std::unexpected(base::FromErrno("chown " + path));
  }
  if (chmod(path.c_str(), sec.mode) != 0)
    return std::unexpected(base::FromErrno("chmod " + path));
  return {};
}

}  // namespace zivo::platform::acl
