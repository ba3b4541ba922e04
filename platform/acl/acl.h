// Owner and permission bits in place of a security descriptor.
//
// The service names who may open its objects with the security descriptor texts (SDDL) it has
// always used; on Linux each known text stands for an owner and a mode. Only the texts the service
// uses are known: any other is refused rather than guessed at.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace zivo::platform::acl {

struct Security {
  uid_t owner = 0;
  gid_t group = 0;
  // Permission bits of the object itself (a socket, a folder).
  mode_t mode = 0;

  friend bool operator==(const Security&, const Security&) = default;
};

// The owner and mode for a security descriptor text:
//   "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)"   the pipe: 0666, everyone logged on may call
//   "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)"        the data folder: 0700, inherited by its files
// The owner is root, or the running user when the process is not root (a development run cannot
// give a file to root). Any other text fails with "unsupported security descriptor <text>".
base::Result<Security> FromSDDL(std::string_view sddl);

// Gives `path` the owner and mode of `sec`. The owner is changed only when it differs, so a
// non-root process can apply its own Security.
base::Result<void> Apply(const std::string& path, const Security& sec);

}  // namespace zivo::platform::acl
