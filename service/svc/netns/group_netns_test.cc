// The desktop program's group at clean-up, on a copy of the account files (groupdel's --prefix),
// never the machine's: it goes with a purge of the installed program from the machine's namespace
// only, and stays for a plain clean-up, for another program path and in a namespace of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/iphlp/netns/netns.h"
#include "service/svc/cleanup.h"
#include "service/svc/install.h"

namespace zivo::svc {
namespace {

namespace fs = std::filesystem;
using platform::iphlp::netns::RunInNewNetns;

constexpr gid_t kGid = 4242;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program file set-group-id to kGid, as install leaves one.
void InGroup(const fs::path& exe) {
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\n";
  ASSERT_EQ(chown(exe.c_str(), 0, kGid), 0);
  ASSERT_EQ(chmod(exe.c_str(), 02755), 0);
}

bool Carries(const fs::path& exe) {
  struct stat st {};
  return stat(exe.c_str(), &st) == 0 && st.st_gid == kGid && (st.st_mode & S_ISGID) != 0;
}

TEST(GroupNetns, TheGroupGoesOnlyWithAPurgeOfTheInstalledProgramOnTheMachine) {
  struct Case {
    const char* name;
    bool purge;
    bool other_path;  // the clean-up names another program than the installed one
    bool machine;     // this namespace counts as the machine's
    bool group_stays;
    bool installed_keeps;  // the installed program keeps the bit
  };
  const Case cases[] = {
      {"cleanup of the installed program", false, false, true, true, true},
      {"cleanup-purge for another program path", true, true, true, true, true},
      {"cleanup-purge in a namespace of its own", true, false, false, true, true},
      {"cleanup-purge of the installed program", true, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunInNewNetns([&c] {
      char tmpl[] = "/tmp/group-netns.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      const fs::path root = tmpl;
      const fs::path accounts = root / "accounts";
      fs::create_directories(accounts / "etc");
      std::ofstream(accounts / "etc/group") << "root:x:0:\nzivo-app:x:4242:\n";
      std::ofstream(accounts / "etc/gshadow") << "root:*::\nzivo-app:!::\n";
      std::ofstream(accounts / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
      const fs::path installed = root / "opt/zivo/Zivo";
      const fs::path other = root / "copy/Zivo";
      InGroup(installed);
      InGroup(other);

      const fs::path data = root / "data";
      fs::create_directories(data);
      CleanupOptions o{.DataDir = data.string(), .AppGroup = [&] {
                         return internal::takeAppGroup(
                             (c.other_path ? other : installed).string(), {installed.string()},
                             {.prefix = accounts.string(),
                              .machine_netns = c.machine ? "/proc/self/ns/net" : "/proc/1/ns/net"});
                       }};
      auto cleaned = Cleanup(c.purge, o);
      // Without a registry the users step fails; the group step runs whatever it gave.
      ASSERT_FALSE(cleaned);
      EXPECT_EQ(cleaned.error().Text(), "users: no registry");

      EXPECT_EQ(Slurp(accounts / "etc/group").find("zivo-app:") != std::string::npos, c.group_stays)
          << Slurp(accounts / "etc/group");
      EXPECT_EQ(Carries(installed), c.installed_keeps);
      if (c.other_path) {
        EXPECT_FALSE(Carries(other)) << "the named program gives its bit back";
      }
      fs::remove_all(root);
    });
  }
}

}  // namespace
}  // namespace zivo::svc
