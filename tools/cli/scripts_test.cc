// The scripts' command lines as a new user meets them: help on request (the usage first, on
// standard output, exit 0) and a wrong word refused with what was wrong and the usage (standard
// error, exit 2), before anything is installed, built or made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/testing/build_tree.h"
#include "tools/cli/run.h"

namespace zivo::tools::cli {
namespace {

struct Script {
  std::string path;   // below scripts/
  std::string usage;  // how its usage begins
  std::string wrong;  // what it says of the wrong word "--bogus"
};

const std::vector<Script>& Scripts() {
  static const std::vector<Script> scripts = {
      {"test", "usage: scripts/test ", "ctest takes no option '--bogus'"},
      {"bootstrap", "usage: scripts/bootstrap", "unknown argument '--bogus'"},
      {"demo", "usage: scripts/demo ", "'--bogus' is not one of its runs"},
      {"bench", "usage: scripts/bench ", "unknown argument '--bogus'"},
      {"bench-desktop", "usage: scripts/bench-desktop", "unknown argument '--bogus'"},
      {"lab/up", "usage: up ", "unknown argument '--bogus'"},
      {"lab/down", "usage: down ", "unknown option '--bogus'"},
      {"lab/exec", "usage: exec ", "an id, a node and a command"},
      {"lab/svc", "usage: svc ", "an id and stop or start"},
      {"lab/soak", "usage: soak ", "unknown argument '--bogus'"},
      {"lab/check-dns", "usage: check-dns ", "unknown argument '--bogus'"},
      {"lab/desktop", "usage: desktop ", "unknown argument '--bogus'"},
      {"lab/check-desktop", "usage: check-desktop ", "unknown argument '--bogus'"},
      {"lab/call", "usage: call ", "an id and a call"},
      {"check-hermetic", "usage: scripts/check-hermetic ", "unknown argument '--bogus'"},
      {"install_test.sh", "usage: scripts/install_test.sh ", "BUILD: a build folder"},
      {"demo_failure_test.sh", "usage: scripts/demo_failure_test.sh ", "BIN: a build's bin folder"},
  };
  return scripts;
}

TEST(Scripts, HelpOnRequestUsageOnAWrongWord) {
  for (const Script& s : Scripts()) {
    const std::string path = zivo::build_tree::SourceDir() + "/scripts/" + s.path;
    for (const char* help : {"--help", "-h"}) {
      SCOPED_TRACE(s.path + " " + help);
      const Ran r = RunProgram({path, help});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with(s.usage)) << r.out;
      // More than the usage line: what it does.
      EXPECT_GE(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
      EXPECT_EQ(r.err, "");
    }
    SCOPED_TRACE(s.path + " --bogus");
    const Ran r = RunProgram({path, "--bogus"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(s.wrong), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(s.usage), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// What a script that cannot start says: the folder it did not find, by its name, or that it needs
// root; exit 1.
TEST(Scripts, AMissingFolderIsNamed) {
  const std::string missing = ::testing::TempDir() + "zivo-no-such-folder";
  for (const char* script : {"lab/up", "lab/desktop", "demo"}) {
    SCOPED_TRACE(script);
    const Ran r =
        RunProgram({zivo::build_tree::SourceDir() + "/scripts/" + script, "--bin", missing});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (geteuid() == 0 || std::string(script) == "demo")
      EXPECT_NE(r.err.find("no folder " + missing), std::string::npos) << r.err;
    else
      EXPECT_NE(r.err.find("needs root"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zivo::tools::cli
