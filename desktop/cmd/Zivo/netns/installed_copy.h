// For the tests of the installed program started by another account: a /tmp of the test's own
// with the build's programs in it, a set-group-id copy of Zivo there, and a start under another
// account. Each runs inside the test's own network and mount namespaces (root).
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/testing/build_tree.h"
#include "platform/process/process.h"
#include "service/firewall/firewall.h"
#include "service/svc/protect.h"

namespace zivo::testing {

// nogroup stands in for the program's group.
constexpr gid_t kProgramGroup = 65534;

inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives this process a mount namespace with a /tmp of its own, the build's programs held open
// first (the build tree may itself be below /tmp) and bound at the returned folder; empty, with
// a failure, when any step fails.
inline std::filesystem::path PrivateTmpWithBuild() {
  namespace fs = std::filesystem;
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    ADD_FAILURE() << "mount namespace: " << std::strerror(errno);
    return {};
  }
  const int bin_fd = open(build_tree::BinDir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (bin_fd < 0) {
    ADD_FAILURE() << "the build's programs: " << std::strerror(errno);
    return {};
  }
  const fs::path bin = "/tmp/build-bin";
  const bool mounted = mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0 &&
                       fs::create_directory(bin) &&
                       mount(fmt::format("/proc/self/fd/{}", bin_fd).c_str(), bin.c_str(), nullptr,
                             MS_BIND, nullptr) == 0;
  const int error = errno;
  close(bin_fd);
  if (!mounted) {
    ADD_FAILURE() << "a /tmp of the test's own: " << std::strerror(error);
    return {};
  }
  return bin;
}

// The installed program: a copy of `bin`'s Zivo at /tmp/app, set-group-id to the program's
// group, with its data beside it. Returns the copy; empty, with a failure, when it could not be
// made.
inline std::filesystem::path InstallSetGroupIdCopy(const std::filesystem::path& bin) {
  namespace fs = std::filesystem;
  const fs::path app = "/tmp/app";
  fs::create_directories(app);
  fs::copy_file(bin / "Zivo", app / "Zivo");
  fs::create_directory_symlink(bin / "data", app / "data");
  if (chown((app / "Zivo").c_str(), 0, kProgramGroup) != 0 ||
      chmod((app / "Zivo").c_str(), 02755) != 0) {
    ADD_FAILURE() << "the set-group-id copy: " << std::strerror(errno);
    return {};
  }
  return app / "Zivo";
}

// Starts `program` as `uid` with `gid` its only group and `env` its environment, from /, its
// output to `log`; it dies with the test. Returns its pid.
inline pid_t StartAs(const std::filesystem::path& program, uid_t uid, gid_t gid,
                     std::vector<std::string> env, const std::filesystem::path& log) {
  std::vector<char*> envp;
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
        setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0 || chdir("/") != 0)
      _exit(126);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  return pid;
}

// The kill switch on, LAN access off, no tunnel, for `program` and this test: the copy passes by
// its group alone. Its lines go to `logged`. Returns the platform to clean up with; one without
// a folder, with a failure, when the rules could not be set.
inline platform::wfp::Options KillSwitchOn(const std::filesystem::path& program,
                                           std::vector<std::string>& logged) {
  platform::wfp::Options options = svc::killSwitchPlatform(
      program.string(), [&logged](std::string_view l) { logged.emplace_back(l); }, "", "nogroup");
  options.dir = "/tmp/zivo-wfp";
  const std::string self = platform::process::ExecutablePath().value();
  if (!firewall::SetStrict(true, {self, program.string()}, false, options)) {
    ADD_FAILURE() << "the kill switch did not go on";
    options.dir.clear();
  }
  return options;
}

}  // namespace zivo::testing
