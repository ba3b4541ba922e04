/*
 * Checks that FromSDDL maps both known texts to their modes and the caller's owner while refusing
 * the rest, and that Apply sets the mode bits on a fresh file and reports a missing path.
 */
#include "platform/acl/acl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zivo::platform::acl {
namespace {

TEST(FromSDDL, KnownTextsAndRefusals) {
  const uid_t owner = geteuid() == 0 ? 0 : geteuid();
  struct Case {
    const char* sddl;
    // These cases are refused: the empty text, a trustee other than IU, and the known text in
    // lower case must each fail with the unsupported message.
    mode_t mode;  // 0: refused
  } cases[] = {
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)", 0666},
      {"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", 0700},
      {"", 0},
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;WD)", 0},
      {"d:p(a;;ga;;;sy)(a;;ga;;;ba)(a;;grgw;;;iu)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    auto sec = FromSDDL(c.sddl);
    if (c.mode == 0) {
      ASSERT_FALSE(sec);
      EXPECT_EQ(sec.error().Text().rfind("unsupported security descriptor \"", 0), 0u);
      continue;
    }
    ASSERT_TRUE(sec) << sec.error().Text();
    EXPECT_EQ(sec->mode, c.mode);
    EXPECT_EQ(sec->owner, owner);
  }
}

TEST(Apply, SetsModeOnAFileWeOwn) {
  char tmpl[] = "/tmp/acl_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/f";
  std::ofstream(file) << "x";
  auto sec = FromSDDL("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)");
  ASSERT_TRUE(sec);
  ASSERT_TRUE(Apply(file, *sec));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_uid, sec->owner);

  // The missing path fails at lstat, before any owner or mode change, so the error text starts
  // with "stat".
  auto missing = Apply(dir + "/none", *sec);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "stat " + dir + "/none: No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zivo::platform::acl
