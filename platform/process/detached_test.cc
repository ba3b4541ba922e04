#include "platform/process/detached.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zivo::platform::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program is detached, so nothing can wait for it: its report appears when it is done. The
// limit is only a watchdog for a broken test.
bool AwaitFile(const fs::path& p) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Fields of /proc/PID/stat after the command name: state, ppid, pgrp, session.
struct Stat {
  int pid = 0, ppid = 0, session = 0;
};
Stat ParseStat(const std::string& text) {
  Stat s;
  std::istringstream head(text);
  head >> s.pid;
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string state;
  int pgrp = 0;
  rest >> state >> s.ppid >> pgrp >> s.session;
  return s;
}

class DetachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/detached_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0777);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A shell that reports on itself into the test's folder, then marks it done.
  DetachedSpec Reporter(int exec_fd) {
    const std::string script =
        "cat /proc/$$/stat > \"$OUT/stat\"; pwd > \"$OUT/cwd\"; ls /proc/$$/fd > \"$OUT/fds\"; "
        "readlink /proc/$$/fd/0 > \"$OUT/stdin\"; env | sort > \"$OUT/env\"; "
        "{ id -u; id -g; id -G; } > \"$OUT/id\"; echo > \"$OUT/done\"";
    return {.exec_fd = exec_fd,
            .path = "/bin/sh",
            .argv = {"sh", "-c", script},
            .cwd = dir_.string(),
            .env = {"OUT=" + dir_.string(), "PATH=/usr/bin:/bin", "FOO=bar"}};
  }

  fs::path dir_;
};

TEST_F(DetachedTest, RunsTheDescriptorsProgramInASessionOfItsOwn) {
  const int exe = open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(exe, 0);
  // A descriptor this process forgot to mark close-on-exec must not reach the program.
  const int leak = dup2(exe, 57);  // dup2 leaves close-on-exec off
  ASSERT_EQ(leak, 57);
  int seen_pid = 0;
  std::string seen_exe;
  DetachedSpec spec = Reporter(exe);
  spec.before_exec = [&](int pid) -> base::Result<void> {
    seen_pid = pid;
    seen_exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
    return {};
  };
  auto pid = StartDetached(spec);
  close(leak);
  close(exe);
  ASSERT_TRUE(pid) << pid.error().Text();
  ASSERT_TRUE(AwaitFile(dir_ / "done"));

  EXPECT_EQ(seen_pid, *pid);
  // The hook ran before the exec: the process was still this test.
  EXPECT_EQ(seen_exe, fs::read_symlink("/proc/self/exe").string());
  const Stat st = ParseStat(Slurp(dir_ / "stat"));
  EXPECT_EQ(st.pid, *pid);
  EXPECT_NE(st.ppid, getpid());
  EXPECT_NE(st.session, getsid(0));
  EXPECT_EQ(Slurp(dir_ / "cwd"), dir_.string() + "\n");
  const std::string fds = "\n" + Slurp(dir_ / "fds");
  for (const char* fd : {"\n0\n", "\n1\n", "\n2\n"})
    EXPECT_NE(fds.find(fd), std::string::npos) << fds;
  EXPECT_EQ(fds.find("\n57\n"), std::string::npos) << fds;
  EXPECT_EQ(Slurp(dir_ / "stdin"), "/dev/null\n");
  const std::string env = Slurp(dir_ / "env");
  EXPECT_NE(env.find("FOO=bar\n"), std::string::npos);
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST_F(DetachedTest, RunsAsTheGivenUser) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  DetachedSpec spec = Reporter(-1);
  spec.user = Credentials{.uid = 65534, .gid = 65534, .groups = {65534}};
  auto pid = StartDetached(spec);
  ASSERT_TRUE(pid) << pid.error().Text();
  ASSERT_TRUE(AwaitFile(dir_ / "done"));
  EXPECT_EQ(Slurp(dir_ / "id"), "65534\n65534\n65534\n");
}

// A set-group-id starter's group is its own: the started program runs with the real group only.
TEST_F(DetachedTest, DropsTheStartersSetGroupId) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  const gid_t real = getgid();
  ASSERT_EQ(setresgid(real, 4242, 4242), 0);
  auto pid = StartDetached(Reporter(-1));
  ASSERT_EQ(setresgid(real, real, real), 0);
  ASSERT_TRUE(pid) << pid.error().Text();
  ASSERT_TRUE(AwaitFile(dir_ / "done"));
  const std::string id = Slurp(dir_ / "id");
  EXPECT_EQ(id.find("4242"), std::string::npos) << id;
  EXPECT_NE(id.find("\n" + std::to_string(real) + "\n"), std::string::npos) << id;
}

TEST_F(DetachedTest, FailedStepsAreTheCallsError) {
  struct Case {
    const char* what;
    DetachedSpec spec;
    std::string want;
  } cases[] = {
      {"exec",
       {.path = "/nonexistent/setup", .argv = {"setup"}},
       "execve /nonexistent/setup: No such file or directory"},
      {"cwd",
       {.path = "/bin/true", .argv = {"true"}, .cwd = "/nonexistent"},
       "chdir /nonexistent: No such file or directory"},
      {"hook",
       {.path = "/bin/true",
        .argv = {"true"},
        .before_exec = [](int) -> base::Result<void> { return base::Fail("no scope"); }},
       "no scope"},
      {"argv", {.path = "/bin/true"}, "start /bin/true: no argv[0]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pid = StartDetached(c.spec);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace zivo::platform::process
