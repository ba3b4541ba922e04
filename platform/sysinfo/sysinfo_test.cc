/*
 * Tests the Linux readers on a temporary folder tree. SysinfoTest points sysfs and both os-release
 * paths into it; AntivirusTest adds fake process entries and unit links and drains a fresh
 * RecogniseAntivirus query. Each antivirus case lays out its own machine, so its result depends
 * only on what it wrote.
 */
#include "platform/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace zivo::platform::sysinfo {
namespace {

namespace fs = std::filesystem;

class SysinfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sysinfo_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Neither os-release file exists yet; each test writes the ones it needs.
    fs::create_directories(root_ / "sys/class/dmi/id");
    roots_ = {
        .sysfs = (root_ / "sys").string(),
        .os_release = {(root_ / "etc-os-release").string(), (root_ / "lib-os-release").string()}};
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  Roots roots_;
};

TEST_F(SysinfoTest, DmiTextDropsOneFinalLineFeed) {
  // Spaces are kept as given; only the final line feed is dropped.
  std::ofstream(root_ / "sys/class/dmi/id/sys_vendor") << "  LENOVO  \n";
  std::ofstream(root_ / "sys/class/dmi/id/product_name") << "X\n\n";
  EXPECT_EQ(DmiText(roots_, "sys_vendor"), "  LENOVO  ");
  EXPECT_EQ(DmiText(roots_, "product_name"), "X\n");
  EXPECT_EQ(DmiText(roots_, "board_name"), "");
  // A name with a slash gives "" even though the file it would reach exists.
  EXPECT_EQ(DmiText(roots_, "../id/sys_vendor"), "");
}

TEST_F(SysinfoTest, OsReleaseFieldsAreUnquotedAndTheSecondFileStandsIn) {
  // Only the second os-release path exists here, so it stands in for the first.
  std::ofstream(root_ / "lib-os-release")
      << "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME='Deb ian'\n"
         "ID=debian\nQUOTED=\"a \\\"b\\\" \\$c\"\nbroken line\n=x\n";
  auto f = OsRelease(roots_);
  EXPECT_EQ(f["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(f["NAME"], "Deb ian");
  EXPECT_EQ(f["ID"], "debian");
  EXPECT_EQ(f["QUOTED"], "a \"b\" $c");
  // "broken line" (no '=') and "=x" (empty key), like the comment, add no field.
  EXPECT_EQ(f.size(), 4u);

  // Once the first file exists it wins, and nothing from the second is merged in.
  std::ofstream(root_ / "etc-os-release") << "NAME=First\n";
  EXPECT_EQ(OsRelease(roots_), (std::map<std::string, std::string>{{"NAME", "First"}}));
}

// Lays out a machine: processes as "pid:argv0:comm" (argv0 without its arguments), unit links
// as "folder/x.wants/unit".
class AntivirusTest : public SysinfoTest {
 protected:
  void Machine(const std::vector<std::string>& processes, const std::vector<std::string>& links) {
    for (const auto& p : processes) {
      const size_t a = p.find(':'), b = p.find(':', a + 1);
      const fs::path dir = root_ / "proc" / p.substr(0, a);
      fs::create_directories(dir);
      // argv[0] is followed by a NUL and a further argument, so the reader must stop at the first
      // NUL.
      std::ofstream(dir / "cmdline") << p.substr(a + 1, b - a - 1) << std::string("\0-d\0", 4);
      std::ofstream(dir / "comm") << p.substr(b + 1) << "\n";
    }
    for (const auto& l : links) {
      const fs::path link = root_ / "units" / l;
      fs::create_directories(link.parent_path());
      // The links dangle: only their names count, as the reader never follows them.
      fs::create_symlink("/nowhere/" + link.filename().string(), link);
    }
    roots_.proc = (root_ / "proc").string();
    roots_.unit_dirs = {(root_ / "units/etc").string(), (root_ / "units/lib").string()};
  }
  std::vector<std::string> Names() {
    auto query = RecogniseAntivirus(roots_);
    std::vector<std::string> names;
    // A zero limit shows the recognised query never times out: every product comes at once.
    for (auto f = query->Next(std::chrono::milliseconds(0));
         f.status == AntivirusQuery::Fetch::Status::kObject;
         f = query->Next(std::chrono::milliseconds(0)))
      names.push_back(f.display_name);
    return names;
  }
};

// "xclamd" must not pass for clamd, "2::kthreadd" mimics a kernel thread with an empty argv[0],
// and a unit file outside a *.wants or *.requires folder is not enabled.
TEST_F(AntivirusTest, ProductsByTheirDaemonsEachOnceInTheTablesOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> processes, links;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing known",
       {"1:/sbin/init:systemd", "2::kthreadd", "7:/usr/bin/xclamd:xclamd"},
       {"etc/multi-user.target.wants/ssh.service"},
       {}},
      {"a daemon running by its path",
       {"1:/sbin/init:systemd", "812:/usr/sbin/clamd:clamd"},
       {},
       {"ClamAV"}},
      {"two daemons and a unit of one product",
       {"40:/usr/bin/freshclam:freshclam", "41:clamd:clamd"},
       {"lib/multi-user.target.wants/clamav-daemon.service"},
       {"ClamAV"}},
      {"a template's instance, listed after a product before it in the table",
       {"9:/opt/microsoft/mdatp/sbin/wdavdaemon:wdavdaemon"},
       {"etc/multi-user.target.wants/clamd@scan.service"},
       {"ClamAV", "Microsoft Defender for Endpoint"}},
      {"a long name by its comm when argv[0] was changed",
       {"5:[agent]:drweb-configd"},
       {},
       {"Dr.Web for Linux"}},
      {"a unit file not linked (disabled)", {}, {"etc/kesl.service", "lib/ds_agent.service"}, {}},
      {"enabled only, in either folder",
       {},
       {"etc/multi-user.target.wants/sophos-spl.service",
        "lib/basic.target.requires/ds_agent.service"},
       {"Sophos Protection for Linux", "Trend Micro Deep Security Agent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty folders, so processes and links of earlier cases do not carry
    // over.
    fs::remove_all(root_ / "proc");
    fs::remove_all(root_ / "units");
    Machine(c.processes, c.links);
    EXPECT_EQ(Names(), c.want);
  }
}

TEST_F(AntivirusTest, FoldersThatDoNotReadGiveNone) {
  // Folders that do not exist give no processes and no units rather than an error.
  roots_.proc = (root_ / "missing").string();
  roots_.unit_dirs = {(root_ / "missing").string()};
  EXPECT_TRUE(Names().empty());
}

}  // namespace
}  // namespace zivo::platform::sysinfo
