/*
 * Tests ProcSessions and internal::UserOfSession against a /proc tree built in a temporary folder,
 * so the test fully controls each process's session, user and environment. The FakeProc fixture
 * writes one folder per pid in the layout these readers expect: an exe symlink, sessionid and
 * loginuid files, a status file with Uid and Gid lines, and a NUL-separated environ file. Each
 * test first lays out its processes, then points a reader at Proc(). Only the launch test starts a
 * real program, and it is skipped unless run as root.
 */
#include "platform/process/session.h"

#include <gtest/gtest.h>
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
using namespace std::string_literals;

// A /proc of our own making: each process with its exe link, session, login uid, ids and
// environment.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template must be a writable array, and root_
    // takes the name it made.
    char tmpl[] = "/tmp/session_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "proc/self");  // not a pid: passed over
  }
  void TearDown() override { fs::remove_all(root_); }

  // All four Uid fields hold `uid`, and the Gid line's first field holds `uid` too, which is why
  // the tests expect gid 65534 for a process of uid 65534.
  void Process(int pid, const std::string& exe, uint32_t session, uint32_t loginuid, uint32_t uid,
               std::string environ = "") {
    const fs::path d = root_ / "proc" / std::to_string(pid);
    fs::create_directories(d);
    fs::create_symlink(exe, d / "exe");
    std::ofstream(d / "sessionid") << session;
    std::ofstream(d / "loginuid") << loginuid;
    std::ofstream(d / "status") << "Name:\tx\nUid:\t" << uid << "\t" << uid << "\t" << uid << "\t"
                                << uid << "\nGid:\t" << uid << "\t0\t0\t0\n";
    // Binary mode writes the embedded NULs that separate the variables exactly as given.
    std::ofstream(d / "environ", std::ios::binary) << environ;
  }
  std::string Proc() const { return (root_ / "proc").string(); }

  fs::path root_;
};

TEST_F(FakeProc, AppSessionsMatchTheWholeExecutablePath) {
  Process(12, "/opt/zivo/Zivo", 2, 1001, 1001);
  Process(10, "/opt/zivo/Zivo", 1, 1000, 1000);
  Process(11, "/opt/zivo/Zivo", 0, 0, 0);  // the services' session
  Process(14, "/opt/zivo/Zivo", 1, 1000, 1000);
  // A session and login uid of 4294967295 is expected to be left out, like session 0.
  Process(15, "/opt/zivo/Zivo", 4294967295u, 4294967295u, 0);
  Process(16, "/home/eve/Zivo", 3, 1002, 1002);  // the same file name elsewhere
  // The " (deleted)" suffix makes the link text differ from the path asked for, so this process
  // does not count.
  Process(17, "/opt/zivo/Zivo (deleted)", 4, 1003, 1003);
  ProcSessions sessions(Proc());
  // The expected result is sorted with each session once: pids 10 and 14 both give session 1, and
  // the other paths and sessions 0 and 4294967295 are left out.
  EXPECT_EQ(sessions.AppSessions("/opt/zivo/Zivo"), (std::vector<uint32_t>{1, 2}));
  // Matching is expected to be case-sensitive.
  EXPECT_TRUE(sessions.AppSessions("/opt/zivo/zivo").empty());
}

TEST_F(FakeProc, TheSessionsUserComesFromItsOwnProcess) {
  // The s suffix makes a std::string of the whole literal; a plain character array would end at
  // its first "\0".
  const std::string env =
      "SECRET=x\0HOME=/home/ann\0DISPLAY=:1\0PATH=/usr/bin\0LANGUAGE=de\0"
      "XDG_RUNTIME_DIR=/run/user/65534\0"s;
  // This process is in session 7 but runs as uid 0, not as the login uid 65534, so the test
  // expects it not to supply the user.
  Process(20, "/usr/bin/sudo", 7, 65534, 0, "HOME=/root");  // root working in the session
  Process(21, "/usr/bin/bash", 7, 65534, 65534, env);
  Process(22, "/usr/bin/bash", 8, 65534, 0, "HOME=/root");

  auto user = internal::UserOfSession(Proc(), 7);
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(user->creds.uid, 65534u);
  EXPECT_EQ(user->creds.gid, 65534u);
  EXPECT_EQ(user->creds.groups, std::vector<gid_t>{65534});
  // The expected environment keeps the process's order but drops SECRET and LANGUAGE, so only some
  // names are passed on.
  EXPECT_EQ(user->env, (std::vector<std::string>{"HOME=/home/ann", "DISPLAY=:1", "PATH=/usr/bin",
                                                 "XDG_RUNTIME_DIR=/run/user/65534"}));

  // Session 8 has only a process whose uid differs from its login uid, and session 9 has none at
  // all; both are expected to give the same message.
  struct Case {
    uint32_t session;
    const char* want;
  } cases[] = {
      {8, "no live process in session 8"},
      {9, "no live process in session 9"},
  };
  ProcSessions sessions(Proc());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    // The launch is expected to fail before /bin/true is started.
    auto r = sessions.LaunchInSession(c.session, "/bin/true");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// A GNOME session on Wayland: its first process was started before the display, the shell and
// what it started hold the display's variables, the X cookie at the compositor's own place.
TEST_F(FakeProc, TheEnvironmentIsTheGraphicalSessions) {
  // Pid 40 is the session's first process but has no DISPLAY; the test expects the environment of
  // pid 41, which has the display variables, not that of pid 40 or the partial set of pid 42.
  Process(40, "/usr/libexec/gdm-wayland-session", 3, 65534, 65534,
          "HOME=/home/ann\0USER=ann\0XDG_SESSION_TYPE=wayland\0XDG_RUNTIME_DIR=/run/user/65534\0"
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus\0"s);
  const std::string shell =
      "HOME=/home/ann\0USER=ann\0PATH=/usr/bin:/bin\0LANG=de_DE.UTF-8\0DISPLAY=:0\0"
      "WAYLAND_DISPLAY=wayland-0\0XAUTHORITY=/run/user/65534/.mutter-Xwaylandauth.4TR7Y2\0"
      "XDG_SESSION_TYPE=wayland\0XDG_CURRENT_DESKTOP=GNOME\0XDG_RUNTIME_DIR=/run/user/65534\0"
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus\0LD_PRELOAD=/tmp/x.so\0"s;
  Process(41, "/usr/bin/gnome-shell", 3, 65534, 65534, shell);
  Process(42, "/usr/bin/gnome-terminal", 3, 65534, 65534, "DISPLAY=:0\0HOME=/home/ann\0"s);
  // Another session's program with every variable: not this session's.
  Process(39, "/usr/bin/gnome-shell", 4, 65534, 65534, shell);

  auto user = internal::UserOfSession(Proc(), 3);
  ASSERT_TRUE(user) << user.error().Text();
  // Pid 41's variables in its own order, without LD_PRELOAD.
  EXPECT_EQ(user->env,
            (std::vector<std::string>{"HOME=/home/ann", "USER=ann", "PATH=/usr/bin:/bin",
                                      "LANG=de_DE.UTF-8", "DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0",
                                      "XAUTHORITY=/run/user/65534/.mutter-Xwaylandauth.4TR7Y2",
                                      "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME",
                                      "XDG_RUNTIME_DIR=/run/user/65534",
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus"}));
}

TEST_F(FakeProc, LaunchRunsTheProgramAloneAsTheSessionsUser) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  const fs::path app = root_ / "app";
  fs::create_directories(app);
  // The launched program runs as uid 65534, so it must be able to pass through root_ and write its
  // report in app.
  chmod(root_.c_str(), 0755);
  chmod(app.c_str(), 0777);
  const fs::path program = app / "Zivo";
  // The script writes uid, working folder, argument count and DISPLAY to a temporary file and
  // renames it, so the polling loop sees either no report or a complete one.
  std::ofstream(program)
      << "#!/bin/sh\n{ id -u; pwd; echo \"$#\"; echo \"$DISPLAY\"; }"
         " > \"$(dirname \"$0\")/report.tmp\"; mv \"$(dirname \"$0\")/report.tmp\""
         " \"$(dirname \"$0\")/report\"\n";
  chmod(program.c_str(), 0755);
  Process(30, "/usr/bin/bash", 5, 65534, 65534, "DISPLAY=:5\0PATH=/usr/bin:/bin\0"s);

  ProcSessions sessions(Proc());
  auto r = sessions.LaunchInSession(5, program.string());
  ASSERT_TRUE(r) << r.error().Text();
  const auto until = std::chrono::steady_clock::now() + 30s;  // watchdog only
  while (!fs::exists(app / "report") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  std::ifstream in(app / "report");
  std::stringstream ss;
  ss << in.rdbuf();
  // Expected: uid 65534, the program's own folder as working folder, no arguments, and DISPLAY
  // taken from pid 30's environment.
  EXPECT_EQ(ss.str(), "65534\n" + app.string() + "\n0\n:5\n");
}

}  // namespace
}  // namespace zivo::platform::process
