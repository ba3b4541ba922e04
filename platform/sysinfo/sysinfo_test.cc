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
    fs::create_directories(root_ / "sys/class/dmi/id");
    roots_ = {.sysfs = (root_ / "sys").string(),
              .os_release = {(root_ / "etc-os-release").string(),
                             (root_ / "lib-os-release").string()}};
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  Roots roots_;
};

TEST_F(SysinfoTest, DmiTextDropsOneFinalLineFeed) {
  std::ofstream(root_ / "sys/class/dmi/id/sys_vendor") << "  LENOVO  \n";
  std::ofstream(root_ / "sys/class/dmi/id/product_name") << "X\n\n";
  EXPECT_EQ(DmiText(roots_, "sys_vendor"), "  LENOVO  ");
  EXPECT_EQ(DmiText(roots_, "product_name"), "X\n");
  EXPECT_EQ(DmiText(roots_, "board_name"), "");
  EXPECT_EQ(DmiText(roots_, "../id/sys_vendor"), "");
}

TEST_F(SysinfoTest, OsReleaseFieldsAreUnquotedAndTheSecondFileStandsIn) {
  std::ofstream(root_ / "lib-os-release")
      << "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME='Deb ian'\n"
         "ID=debian\nQUOTED=\"a \\\"b\\\" \\$c\"\nbroken line\n=x\n";
  auto f = OsRelease(roots_);
  EXPECT_EQ(f["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(f["NAME"], "Deb ian");
  EXPECT_EQ(f["ID"], "debian");
  EXPECT_EQ(f["QUOTED"], "a \"b\" $c");
  EXPECT_EQ(f.size(), 4u);

  std::ofstream(root_ / "etc-os-release") << "NAME=First\n";
  EXPECT_EQ(OsRelease(roots_), (std::map<std::string, std::string>{{"NAME", "First"}}));
}

}  // namespace
}  // namespace zivo::platform::sysinfo
