/*
 * Tests Dir against a fresh temporary root holding a "data" folder to be cleaned and a "victim"
 * folder beside it that planted links point to. Each test builds entries under data, acts only
 * through a Dir opened on it, then checks the returned result and what is left on disk. Removal
 * tests also require the victim tree to stay whole, which fails if any link was followed. The
 * cases cover trees with links at several depths, root emptying unreadable folders, OpenBelow
 * refusing links and "..", and RemoveEmpty keeping a folder with content.
 */
#include "base/fileio/remove.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/fileio/fileio.h"

namespace zivo::base {
namespace {

namespace fs = std::filesystem;

class RemoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/remove_test.XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so each test gets its own root.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The folder being cleaned, and beside it what a planted link points to.
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "victim/inner");
    Touch(root_ / "victim/file");
    Touch(root_ / "victim/inner/deep");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Touch(const fs::path& p) { std::ofstream(p) << "x"; }
  // Removal that followed any planted link would delete at least one of these two files.
  bool VictimWhole() const {
    return fs::exists(root_ / "victim/file") && fs::exists(root_ / "victim/inner/deep");
  }

  fs::path root_;
};

TEST_F(RemoveTest, RemovesTreesAndLinksAsThemselves) {
  const fs::path data = root_ / "data";
  fs::create_directories(data / "tree/a/b");
  Touch(data / "tree/a/b/f");
  Touch(data / "tree/g");
  // This link sits inside the tree, so RemoveAll meets it while emptying a folder, not only at the
  // top.
  fs::create_directory_symlink(root_ / "victim", data / "tree/a/trap");
  fs::create_directory_symlink(root_ / "victim", data / "trap");
  fs::create_symlink(root_ / "victim/file", data / "filelink");
  // A dangling link must still go, since it is unlinked as itself and never resolved.
  fs::create_symlink(root_ / "nowhere", data / "dangling");
  Touch(data / "plain");

  auto dir = Dir::Open(data.string());
  ASSERT_TRUE(dir) << dir.error().Text();
  for (const char* name : {"tree", "trap", "filelink", "dangling", "plain"}) {
    SCOPED_TRACE(name);
    auto r = dir->RemoveAll(name);
    EXPECT_TRUE(r) << r.error().Text();
    // symlink_status does not follow, so a leftover link, even a dangling one, still counts as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / name)));
  }
  EXPECT_TRUE(VictimWhole());
  auto left = dir->List();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // The entry is already gone, so the first unlinkat fails with ENOENT and the text names the call
  // and the joined path.
  auto gone = dir->RemoveAll("tree");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error()));
  EXPECT_EQ(gone.error().Text(),
            "unlinkat " + (data / "tree").string() + ": No such file or directory");
}

TEST_F(RemoveTest, UnreadableFoldersAreEmptiedByRoot) {
  // Only root can open and list folders with mode 0.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  const fs::path locked = root_ / "data/locked";
  fs::create_directories(locked / "sub");
  Touch(locked / "sub/f");
  chmod((locked / "sub").c_str(), 0);
  chmod(locked.c_str(), 0);
  auto dir = Dir::Open((root_ / "data").string());
  ASSERT_TRUE(dir);
  auto r = dir->RemoveAll("locked");
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(fs::exists(locked));
}

TEST_F(RemoveTest, OpenRefusesLinks) {
  const fs::path data = root_ / "data";
  fs::create_directories(data / "real/sub");
  fs::create_directory_symlink(root_ / "victim", data / "link");
  fs::create_directory_symlink(root_ / "victim", root_ / "datalink");

  auto dir = Dir::Open(data.string());
  ASSERT_TRUE(dir);
  // An empty rel reopens the folder itself; "real/../link" fails with EACCES because ".." is
  // refused before the link is reached.
  struct Case {
    const char* rel;
    int err;  // 0: opens
  } cases[] = {
      {"real", 0},         {"real/sub", 0},       {"", 0},
      {"link", ELOOP},     {"link/inner", ELOOP}, {"real/../link", EACCES},
      {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto below = dir->OpenBelow(c.rel);
    if (c.err == 0) {
      EXPECT_TRUE(below) << below.error().Text();
    } else {
      ASSERT_FALSE(below);
      // O_NOFOLLOW|O_DIRECTORY on a link reports either of the two.
      if (c.err == ELOOP) {
        EXPECT_TRUE(below.error().Code() == ELOOP || below.error().Code() == ENOTDIR)
            << below.error().Text();
      } else {
        EXPECT_EQ(below.error().Code(), c.err) << below.error().Text();
      }
    }
  }
  auto top = Dir::Open((root_ / "datalink").string());
  ASSERT_FALSE(top);
  // Only the prefix is compared, since the errno text after it may be either ELOOP's or ENOTDIR's.
  EXPECT_EQ(top.error().Text().rfind("open " + (root_ / "datalink").string() + ": ", 0), 0u);

  // What OpenBelow gave acts on the folder it opened.
  auto sub = dir->OpenBelow("real");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->path(), (data / "real").string());
  auto names = sub->List();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"sub"});
  // This removes data/real/sub through the sub-folder's own descriptor.
  EXPECT_TRUE(sub->RemoveEmpty("sub"));
}

TEST_F(RemoveTest, RemoveEmptyKeepsAFolderWithContent) {
  const fs::path data = root_ / "data";
  fs::create_directories(data / "full");
  Touch(data / "full/f");
  auto dir = Dir::Open(data.string());
  ASSERT_TRUE(dir);
  auto r = dir->RemoveEmpty("full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), ENOTEMPTY);
  EXPECT_TRUE(fs::exists(data / "full/f"));
}

}  // namespace
}  // namespace zivo::base
