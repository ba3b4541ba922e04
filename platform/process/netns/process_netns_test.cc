#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/testing/build_tree.h"
#include "platform/iphlp/netns/netns.h"
#include "platform/process/process.h"
#include "platform/wintun/wintun.h"

namespace zivo::platform::process {
namespace {

using base::Context;

constexpr std::string_view kConfig =
    R"({"inbounds":[{"settings":{"name":"Zivo X","mtu":1500,"gateway":["172.19.233.1/30"]}}]})";

// A folder holding the stand-in as xray.exe, told to bring its adapter up.
std::string StandInFolder() {
  std::string dir = "/tmp/zivo-process-netns-XXXXXX";
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  std::filesystem::copy_file(zivo::build_tree::Program("fake-xray"), dir + "/xray.exe");
  std::ofstream(dir + "/fake-xray.json") << R"({"adapter":"up"})";
  return dir;
}

// Polls `done` every 10 ms for up to 10 s; true once it held.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool AdapterThere() {
  return wintun::FindAdapterByAlias("Zivo X").has_value();
}

// The owner: spawns the stand-in into a job, feeds it, waits for its adapter, reports the
// child's pid on `report` and waits to be killed.
[[noreturn]] void Owner(const std::string& dir, int report) {
  auto job = Native().NewJob();
  auto in = Native().NewPipe();
  auto out = Native().NewPipe();
  if (!job || !in || !out)
    _exit(10);
  auto env = Environment();
  env.push_back("XRAY_LOCATION_ASSET=" + dir);
  auto child = Native().Spawn(
      Spec{.path = dir + "/xray.exe",
           .argv = {dir + "/xray.exe", "run", "-format", "json", "-config", "stdin:"},
           .cwd = dir,
           .env = env,
           .stdin_read = std::move(in->read),
           .output_write = std::move(out->write)},
      **job);
  if (!child)
    _exit(11);
  if (!in->write.WriteAll(kConfig, Context::Background()))
    _exit(12);
  in->write.Close();
  if (!Eventually(AdapterThere))
    _exit(13);
  const int pid = (*child)->Pid();
  (void)!write(report, &pid, sizeof pid);
  for (;;)
    pause();
}

TEST(ProcessNetns, AKilledOwnerTakesItsChildAndTheChildsAdapter) {
  zivo::platform::iphlp::netns::RunInNewNetns([] {
    // Orphans come to this process, which can then watch and reap them.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string dir = StandInFolder();
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0)
      Owner(dir, report[1]);
    close(report[1]);
    int child = 0;
    ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child))
        << "the owner could not start the stand-in with its adapter";
    close(report[0]);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0);
    ASSERT_TRUE(AdapterThere());

    ASSERT_EQ(kill(owner, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(owner, &status, 0), owner);
    pollfd p{.fd = pidfd, .events = POLLIN};
    EXPECT_EQ(poll(&p, 1, 10'000), 1) << "the child outlived its owner";
    close(pidfd);
    EXPECT_TRUE(Eventually([] { return !AdapterThere(); })) << "the adapter outlived its owner";
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::filesystem::remove_all(dir);
  });
}

}  // namespace
}  // namespace zivo::platform::process
