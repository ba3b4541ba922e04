// dns-responder as glibc's resolver (an independent client) reads its answers: in a network and
// mount namespace of the test's own, with a resolver file bound over /etc/resolv.conf that names
// it. Needs root; skipped with the reason otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/testing/build_tree.h"
#include "platform/iphlp/netns/netns.h"

namespace zivo::tools::cli {
namespace {

using platform::iphlp::netns::Shell;

TEST(DnsResponderNetns, GlibcResolvesWhatItKnowsAndNothingElse) {
  platform::iphlp::netns::RunInNewNetns([] {
    // Private first, so that nothing mounted here reaches the machine's mount namespace.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    char dir[] = "/tmp/dns-responder-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string resolv = std::string(dir) + "/resolv.conf";
    std::ofstream(resolv) << "nameserver 192.0.2.53\noptions timeout:1 attempts:1\n";
    ASSERT_EQ(mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    // An address of the family: getaddrinfo asks for none without one.
    Shell(
        "ip link add v0 type veth peer name v1 && ip addr add 192.0.2.53/24 dev v0 && "
        "ip link set v0 up && ip link set v1 up");
    const std::string out = std::string(dir) + "/out";
    const std::string responder = zivo::build_tree::Program("dns-responder");
    const pid_t pid = fork();
    if (pid == 0) {
      execl(responder.c_str(), responder.c_str(), "--listen", "192.0.2.53:53",
            "Probe.Zivo.Lab.=10.8.0.1", "other.zivo.lab=10.8.0.9", nullptr);
      _exit(127);
    }
    // Its "ready" line is not read here: the first look-up simply retries until it listens.
    std::string got;
    for (int i = 0; i < 50 && got.empty(); ++i) {
      got = Shell("getent ahostsv4 probe.zivo.lab | head -n 1 || true");
      if (got.empty())
        usleep(50'000);
    }
    EXPECT_EQ(got.substr(0, got.find(' ')), "10.8.0.1");
    // Letter case does not matter; AAAA is answered empty, so the IPv4 answer is all there is.
    EXPECT_EQ(Shell("getent hosts PROBE.zivo.lab | tr -s ' '"), "10.8.0.1 PROBE.zivo.lab\n");
    EXPECT_EQ(Shell("getent ahostsv4 other.zivo.lab | head -n 1 | cut -d' ' -f1"), "10.8.0.9\n");
    EXPECT_EQ(Shell("getent ahostsv4 unknown.zivo.lab >/dev/null; echo $?"), "2\n");
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    umount("/etc/resolv.conf");
    std::system(("rm -rf " + std::string(dir)).c_str());
  });
}

}  // namespace
}  // namespace zivo::tools::cli
