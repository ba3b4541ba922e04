// Programs started detached, as the service starts an update installer and, after an update, the
// desktop program: in a session of their own, standard streams on /dev/null, in no job of this
// process, never waited for, and living on when this process ends.
//
// Linux: two forks. The first child calls setsid and forks the program's process, so that the
// program is no child of ours (nothing to reap) and leads no terminal; the program's process waits
// until this process has run `before_exec` with its pid, then takes its standard streams, folder
// and user and execs. Only system calls run between the forks and the exec, so it is safe from a
// process with many threads. Every descriptor of this process is closed in the program.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace zivo::platform::process {

// Who a program runs as.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the supplementary groups
};

struct DetachedSpec {
  // When >= 0 the program is the file open as this descriptor, run through execveat with
  // AT_EMPTY_PATH, so the bytes that run are the bytes the descriptor holds whatever the path
  // names by then. It must be an executable file, not a script (a close-on-exec descriptor is gone
  // before an interpreter could read it).
  int exec_fd = -1;
  std::string path;                 // otherwise run as it stands; also the program's name in errors
  std::vector<std::string> argv;    // argv[0] first
  std::string cwd;                  // empty: "/"
  std::vector<std::string> env;     // "NAME=value": the program's whole environment
  std::optional<Credentials> user;  // none: this process's own, less a set-group-id group
  // Called on this thread with the program's pid before it execs. An error ends the start: the
  // program's process is killed without running anything and the error is the result.
  std::function<base::Result<void>(int pid)> before_exec;
};

// Starts the program and returns its pid once its exec has succeeded. Blocks until then. A step
// that fails in the program's process is this call's error, named after the step ("execve
// /x/setup: No such file or directory", "chdir /x: ...", "setuid: ..."). Any thread.
base::Result<int> StartDetached(const DetachedSpec& spec);

}  // namespace zivo::platform::process
