// A set-group-id copy of a program (made here, as root) takes no setting that names code or a
// place and hands its group to no program it starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/testing/build_tree.h"

namespace {

namespace fs = std::filesystem;

constexpr gid_t kLent = 65534;  // nogroup: the group the copy is given

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p))
    out += buf;
  if (p)
    pclose(p);
  return out;
}

TEST(Identity, ASetGroupIdCopyTakesNoLibraryOrPlaceSettingAndLendsNoGroup) {
  // If the test's own group were the lent one, a child that kept the lent group would look the
  // same as one that dropped it.
  if (geteuid() != 0 || getgid() == kLent)
    GTEST_SKIP() << "making a set-group-id copy needs root";
  char tmpl[] = "/tmp/zivo-identity-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  // Gives the owner full access and lets the group and others pass through the folder, but not
  // list it.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string real = std::to_string(getgid());
  // Real, effective, saved and filesystem group: a child that gave up the lent group shows the
  // real one four times, e.g. "Gid:\t0\t0\t0\t0\n".
  const std::string own = "Gid:\t" + real + "\t" + real + "\t" + real + "\t" + real + "\n";
  struct Row {
    const char* name;
    bool set_group_id;
    std::string want;
  } rows[] = {
      {"plain", false, "library: /x/evil.so\npipe: /x/pipes\nspawned: " + own + "detached: " + own},
      {"setgid", true,
       "[zivo] ZIVO_APP_LIBRARY is ignored: the program runs elevated (set-group-id)\n"
       "library: none\n"
       "[zivo] ZIVO_PIPE_DIR is ignored: the program runs elevated (set-group-id)\n"
       "pipe: none\nspawned: " +
           own + "detached: " + own},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path probe = dir / row.name;
    fs::copy_file(zivo::build_tree::Program("zivo-identity-probe"), probe);
    if (row.set_group_id) {
      ASSERT_EQ(chown(probe.c_str(), 0, kLent), 0);
      // Sets the set-group-id bit, so the copy runs with effective group kLent.
      ASSERT_EQ(chmod(probe.c_str(), 02755), 0);
    }
    // 2>&1 merges the warnings on standard error into the expected text; the probe flushes after
    // each line, which keeps the order.
    EXPECT_EQ(Output("ZIVO_APP_LIBRARY=/x/evil.so ZIVO_PIPE_DIR=/x/pipes " + probe.string() + " " +
                     (dir / (std::string(row.name) + ".out")).string() + " 2>&1"),
              row.want);
  }
  fs::remove_all(dir);
}

}  // namespace
