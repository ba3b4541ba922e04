/*
 * Checks the cgroup parsing, IsService's environment test, and that RunConsole and RunService turn
 * signals into stop requests, put the signal handlers back afterwards and send systemd the ready
 * and stopping messages.
 */
#include "platform/scm/scm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zivo::platform::scm {
namespace {

// The cases cover the unit at the end or in the middle of a path, names sharing a prefix or suffix
// with it, another slice, the root, and a line without colons.
TEST(CgroupNamesUnit, FindsTheUnitAsAPathElement) {
  struct Case {
    const char* cgroup;
    bool want;
  } cases[] = {
      {"0::/system.slice/zivo.service\n", true},
      {"12:pids:/system.slice/zivo.service/extra\n0::/\n", true},
      {"0::/system.slice/zivo.service.d\n", false},
      {"0::/system.slice/myzivo.service\n", false},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", false},
      {"0::/\n", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cgroup);
    EXPECT_EQ(internal::CgroupNamesUnit(c.cgroup, "zivo.service"), c.want);
  }
}

TEST(IsService, NeedsAnInvocationId) {
  // Without INVOCATION_ID the answer is false before /proc is read, so this holds on any machine.
  unsetenv("INVOCATION_ID");
  auto r = IsService("zivo");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(RunConsole, InterruptIsAStop) {
  auto exit = RunConsole([](Controls& c) -> Exit {
    c.Report({.state = State::kRunning, .accepts = kAcceptStop});
    // Both signals are raised before the first Next; each leaves one byte in the pipe, so two
    // stops wait in turn.
    raise(SIGINT);
    raise(SIGTERM);
    auto first = c.Next();
    auto second = c.Next();
    if (!first || first->cmd != Cmd::kStop || first->current.state != State::kRunning)
      return {true, 1};
    if (!second || second->cmd != Cmd::kStop)
      return {true, 2};
    // A distinct code shows that RunConsole returns the handler's own Exit.
    return {true, 7};
  });
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(*exit, (Exit{true, 7}));
  // The handlers are gone again: SIGINT is back to what it was.
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  // Expects the test process to have started with SIGINT at its default.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(RunService, TellsSystemdWhenReadyAndStopping) {
  char tmpl[] = "/tmp/scm_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/notify";
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Points NOTIFY_SOCKET at the bound socket, so the messages of Notify queue up on fd.
  setenv("NOTIFY_SOCKET", path.c_str(), 1);

  auto exit = RunService([](Controls& c) -> Exit {
    // The start-pending report sends nothing, so only two messages are expected.
    c.Report({.state = State::kStartPending});
    c.Report({.state = State::kRunning, .accepts = kAcceptStop});
    raise(SIGTERM);
    auto r = c.Next();
    c.Report({.state = State::kStopPending});
    return {r && r->cmd == Cmd::kStop, 2};
  });
  unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(*exit, (Exit{true, 2}));

  std::vector<std::string> got;
  char buf[64];
  // MSG_DONTWAIT ends the loop once the queue is empty instead of blocking.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  close(fd);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace zivo::platform::scm
