// User sessions as the service sees them after an update: in which sessions the desktop program
// runs, and starting it again in one.
//
// Linux: a session is the login session of /proc/PID/sessionid, the one logind keeps; 0 and
// 4294967295 (none) are no sessions. Starting a program in a session takes the user (uid, gid,
// groups) and the environment (HOME, USER, PATH, LANG, DISPLAY, WAYLAND_DISPLAY, XAUTHORITY,
// every XDG_ variable, DBUS_SESSION_BUS_ADDRESS) from a live process of that session whose user
// is the session's own (its uid is its login uid), never from the service: of those, the one
// whose environment holds most of DISPLAY, WAYLAND_DISPLAY, XAUTHORITY and
// DBUS_SESSION_BUS_ADDRESS (the first by pid of equals), so that a session's graphical programs
// give it rather than what ran before the display was up. The program runs detached
// (detached.h) as that user, in its own folder, with no arguments.
//
// Both may be called from any thread; they read /proc at every call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "platform/process/detached.h"

namespace zivo::platform::process {

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // The sessions of the processes whose executable is exactly `exe`, each once, in the order
  // their processes were first met (by pid).
  virtual std::vector<uint32_t> AppSessions(const std::string& exe) = 0;
};

class SessionLauncher {
 public:
  virtual ~SessionLauncher() = default;
  // Starts `program` in `session`. Fails with "no live process in session %d" when none of the
  // session's processes belongs to its user.
  virtual base::Result<void> LaunchInSession(uint32_t session, const std::string& program) = 0;
};

// Both over the processes under `proc`.
class ProcSessions final : public SessionSource, public SessionLauncher {
 public:
  explicit ProcSessions(std::string proc = "/proc") : proc_(std::move(proc)) {}

  std::vector<uint32_t> AppSessions(const std::string& exe) override;
  base::Result<void> LaunchInSession(uint32_t session, const std::string& program) override;

 private:
  const std::string proc_;
};

namespace internal {

// The user of `session` and the environment its programs get.
struct SessionUser {
  Credentials creds;
  std::vector<std::string> env;
};
base::Result<SessionUser> UserOfSession(const std::string& proc, uint32_t session);

}  // namespace internal

}  // namespace zivo::platform::process
