// What the lab's commands print while another lab's namespace is mounted only in another mount
// namespace (a lab a test made in a private mount namespace, or another checkout's): nothing of
// that lab's trouble. In a network and mount namespace of the test's own, with /run a tmpfs of
// its own, so that neither the machine's labs nor its folder of namespaces are met or changed.
// Needs root; skipped with the reason otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/testing/build_tree.h"
#include "platform/iphlp/netns/netns.h"
#include "tools/cli/run.h"

namespace zivo::tools::cli {
namespace {

using platform::iphlp::netns::Shell;

TEST(LabNetns, AnotherMountNamespacesLabLeavesNoLinesInTheLabsOutput) {
  platform::iphlp::netns::RunInNewNetns([] {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
    // The other lab: its two namespaces named in the folder that every mount namespace sees, and
    // mounted only in a mount namespace of a process of its own, which holds them until it ends.
    FILE* other = popen(
        "exec unshare -m --propagation private sh -c "
        "'ip netns add zivo-pc-0ddba11 && ip netns add zivo-server-0ddba11 && echo \"ready $$\" && "
        "exec sleep 60'",
        "r");
    ASSERT_NE(other, nullptr);
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, other), nullptr);
    int holder = 0;
    ASSERT_EQ(std::sscanf(line, "ready %d", &holder), 1) << line;
    // What every lab command met before: the kernel's word on each such namespace.
    const std::string listed = Shell("ip netns list 2>&1 || true");
    EXPECT_NE(listed.find("Peer netns reference is invalid"), std::string::npos) << listed;

    const std::string scripts = zivo::build_tree::SourceDir() + "/scripts/lab/";
    // Without an id: no lab of this checkout, so the labs there are, the other one among them,
    // named by its id alone, and nothing else.
    const Ran down = RunProgram({scripts + "down"});
    EXPECT_EQ(down.status, 2) << down.err;
    EXPECT_EQ(down.err, "lab: no lab of this checkout (" + zivo::build_tree::SourceDir() +
                            ") is up; the labs there are:\n"
                            "  0ddba11  (checkout unknown)\n");
    EXPECT_EQ(down.out, "");
    // A lab of its own beside it, as a state folder: picked without a word about the other.
    Shell("mkdir -p /run/zivo-lab/5eed && echo '" + zivo::build_tree::SourceDir() +
          "' >/run/zivo-lab/5eed/checkout");
    const Ran ids = RunProgram({"/bin/bash", "-c",
                                ". \"$1\"/lib.sh && lab_ids && lab_pick '' && echo \"$LAB_ID\"",
                                "lab", scripts});
    EXPECT_EQ(ids.status, 0) << ids.err;
    EXPECT_EQ(ids.out, "0ddba11\n5eed\n5eed\n");
    EXPECT_EQ(ids.err, "");
    kill(holder, SIGTERM);
    pclose(other);
  });
}

}  // namespace
}  // namespace zivo::tools::cli
