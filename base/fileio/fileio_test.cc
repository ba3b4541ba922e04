/*
 * Tests the crash-safe file helpers against a fresh folder for each test: what each writer makes
 * of leftovers a crash can leave, how the stale-temporary clean-up decides, and how symbolic links
 * are refused. The tests also check error texts and codes, folder creation and access, and races
 * between writers in threads and in forked processes. File contents are checked through standard
 * streams, independently of the helpers under test.
 */
#include "base/fileio/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace zivo::base {
namespace {

namespace fs = std::filesystem;

// A byte view over the string's own storage, not a copy; the string must outlive every use of the
// span.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads the whole file through stream iterators; a missing file yields an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Put(const std::string& path, const std::string& content) {
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // next step.
  std::ofstream(path, std::ios::binary) << content;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // lstat reports a link itself, never its target; the mask keeps the permission and special bits
  // and drops the file type.
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FileIO : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileio_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the folder is unique to this test run and removed
    // whole in TearDown.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/device.key";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

TEST_F(FileIO, CreateNewPutsTheFileInPlaceOnce) {
  auto made = CreateNewFile(path_, Bytes("first"));
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(*made);
  EXPECT_EQ(Slurp(path_), "first");
  // The default mode of 0600 applies when no mode is passed.
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  auto again = CreateNewFile(path_, Bytes("second"));
  ASSERT_TRUE(again) << again.error().Text();
  // The second creator finds the name taken and returns false, having dropped its temporary file.
  EXPECT_FALSE(*again);
  EXPECT_EQ(Slurp(path_), "first");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(FileIO, ReplaceWritesOverTheRecord) {
  ASSERT_TRUE(ReplaceFile(path_, Bytes("old")));
  ASSERT_TRUE(ReplaceFile(path_, Bytes("new content")));
  EXPECT_EQ(Slurp(path_), "new content");
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// What a crash can leave behind, and what each writer must make of it.
TEST_F(FileIO, LeftoversOfACrash) {
  struct Case {
    const char* name;
    bool replace;
    bool final_exists;
    // A hard link gives the final file a link count of 2, which the writer takes as a crash
    // leftover: it unlinks the temporary name and starts over.
    bool tmp_is_final;  // the crash fell between the link and the unlink
    const char* want;
  } cases[] = {
      {"torn temporary file, create", false, false, false, "data"},
      {"torn temporary file, replace", true, true, false, "data"},
      {"temporary name still on the final file, create", false, true, true, "final"},
      {"temporary name still on the final file, replace", true, true, true, "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(path_ + ".tmp");
    if (c.final_exists)
      Put(path_, "final");
    if (c.tmp_is_final) {
      ASSERT_EQ(link(path_.c_str(), (path_ + ".tmp").c_str()), 0);
    } else {
      Put(path_ + ".tmp", "torn write of a longer text");
      // The wider mode and the longer text show that the writer resets the mode and truncates
      // before writing.
      ASSERT_EQ(chmod((path_ + ".tmp").c_str(), 0644), 0);
    }

    if (c.replace) {
      auto r = ReplaceFile(path_, Bytes("data"));
      ASSERT_TRUE(r) << r.error().Text();
    } else {
      auto r = CreateNewFile(path_, Bytes("data"));
      ASSERT_TRUE(r) << r.error().Text();
      // A creator places its file exactly when no final file existed before the call.
      EXPECT_EQ(*r, !c.final_exists);
    }
    EXPECT_EQ(Slurp(path_), c.want);
    // The mode is checked only where this call's data was written; a kept final file keeps the
    // mode it was made with.
    if (std::string(c.want) == "data") {
      EXPECT_EQ(ModeOf(path_), 0600u);
    }
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  }
}

// What start-up finds beside a store, and what it may take away.
TEST_F(FileIO, RemoveStaleTemp) {
  const std::string tmp = path_ + ".tmp";
  struct Case {
    const char* name;
    std::function<void()> leave;
    bool removed;
    bool tmp_stays;
  } cases[] = {
      {"nothing", [] {}, false, false},
      {"a torn temporary file", [&] { Put(tmp, "torn"); }, true, false},
      {"the temporary name still on the final file",
       [&] { ASSERT_EQ(link(path_.c_str(), tmp.c_str()), 0); }, true, false},
      {"a folder of that name", [&] { fs::create_directory(tmp); }, false, true},
      {"a link of that name", [&] { fs::create_symlink(dir_ + "/outside", tmp); }, false, true},
  };
  Put(dir_ + "/outside", "untouched");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all, because one case leaves a folder of that name.
    fs::remove_all(tmp);
    Put(path_, "final");
    c.leave();
    auto r = RemoveStaleTemp(path_);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.removed);
    // symlink_status does not follow the link, so a link named ".tmp" counts as present whatever
    // it points at.
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp)), c.tmp_stays);
    // Removing a temporary name that shares the final file's inode leaves the final content
    // intact.
    EXPECT_EQ(Slurp(path_), "final");
  }
  EXPECT_EQ(Slurp(dir_ + "/outside"), "untouched");
  fs::remove_all(tmp);

  // A writer at work holds the lock: its file stays, and its write ends in place.
  Put(tmp, "being written");
  // A second open of the same file gets its own lock, so this exclusive flock makes the
  // non-blocking attempt in RemoveStaleTemp fail with EWOULDBLOCK.
  const int writer = open(tmp.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(flock(writer, LOCK_EX), 0);
  auto busy = RemoveStaleTemp(path_);
  ASSERT_TRUE(busy) << busy.error().Text();
  EXPECT_FALSE(*busy);
  EXPECT_TRUE(fs::exists(tmp));
  close(writer);

  // The folder's open fails with ENOENT, which counts as nothing to remove rather than an error.
  auto in_missing_folder = RemoveStaleTemp(dir_ + "/none/state.json");
  ASSERT_TRUE(in_missing_folder);
  EXPECT_FALSE(*in_missing_folder);
}

TEST_F(FileIO, SymbolicLinksAreNeverFollowed) {
  const std::string outside = dir_ + "/outside";
  Put(outside, "untouched");
  fs::create_symlink(outside, path_ + ".tmp");

  auto created = CreateNewFile(path_, Bytes("data"));
  ASSERT_FALSE(created);
  // openat with O_NOFOLLOW fails with ELOOP on the link, whose reason text appears here.
  EXPECT_EQ(created.error().Text(), "open " + path_ + ".tmp: Too many levels of symbolic links");
  auto replaced = ReplaceFile(path_, Bytes("data"));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(Slurp(outside), "untouched");

  fs::remove(path_ + ".tmp");
  fs::create_symlink(outside, path_);
  auto read = ReadFile(path_);
  ASSERT_FALSE(read);
  // The open fails with ELOOP, not ENOENT, so the link is not reported as missing.
  EXPECT_FALSE(IsNotExist(read.error()));
  // The link itself is what gets replaced, never the file it points at.
  ASSERT_TRUE(ReplaceFile(path_, Bytes("data")));
  // renameat replaces the directory entry, so the link is gone and the file it pointed at is not
  // written.
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(Slurp(outside), "untouched");
}

TEST_F(FileIO, ReadFile) {
  auto missing = ReadFile(path_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(), "open " + path_ + ": No such file or directory");

  // 10000 bytes take three reads of at most 4096 (4096, 4096, 1808); the distinct last byte shows
  // the tail arrived.
  std::string big(10000, 'x');
  big[9999] = 'y';
  Put(path_, big);
  auto read = ReadFile(path_);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(std::string(read->begin(), read->end()), big);
}

TEST_F(FileIO, MakeDirAndSetDirAccess) {
  const std::string sub = dir_ + "/Zivo";
  ASSERT_TRUE(MakeDir(sub, 0755));
  // mkdir fails with EEXIST, which MakeDir treats as success.
  ASSERT_TRUE(MakeDir(sub, 0755));  // already there
  ASSERT_TRUE(SetDirAccess(sub, geteuid(), getegid(), 0700));
  EXPECT_EQ(ModeOf(sub), 0700u);

  auto deep = MakeDir(dir_ + "/none/Zivo", 0700);
  ASSERT_FALSE(deep);
  // MakeDir returns the bare reason without the call or the path.
  EXPECT_EQ(deep.error().Text(), "No such file or directory");

  const std::string link = dir_ + "/link";
  fs::create_symlink(sub, link);
  // MakeDir succeeds through EEXIST on the link; SetDirAccess, opening with O_NOFOLLOW, then
  // refuses it, and the target keeps 0700.
  ASSERT_TRUE(MakeDir(link, 0700));                               // an entry of that name exists...
  auto through = SetDirAccess(link, geteuid(), getegid(), 0777);  // ...and is refused here
  ASSERT_FALSE(through);
  EXPECT_EQ(ModeOf(sub), 0700u);

  Put(dir_ + "/file", "x");
  auto file = SetDirAccess(dir_ + "/file", geteuid(), getegid(), 0700);
  ASSERT_FALSE(file);
  // O_DIRECTORY makes the open of a plain file fail with ENOTDIR.
  EXPECT_EQ(file.error().Text(), "open " + dir_ + "/file: Not a directory");
}

TEST_F(FileIO, ConcurrentWritersInThreads) {
  constexpr int kWriters = 8;
  std::vector<std::string> texts;
  for (int i = 0; i < kWriters; ++i)
    texts.push_back(std::string(5000, static_cast<char>('a' + i)));

  // Each entry records -1 for an error, 1 for placing the file and 0 for finding it already there.
  std::vector<int> won(kWriters, -1);
  {
    // The jthreads join at the end of this block, so every result is recorded before the checks.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        auto r = CreateNewFile(path_, Bytes(texts[i]));
        won[i] = r ? (*r ? 1 : 0) : -1;
      });
    }
  }
  int winners = 0;
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_NE(won[i], -1);
    if (won[i] == 1) {
      ++winners;
      // Exactly one writer placed its file, and the content is that writer's whole text.
      EXPECT_EQ(Slurp(path_), texts[i]);
    }
  }
  EXPECT_EQ(winners, 1);

  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWriters; ++i)
      threads.emplace_back([&, i] { EXPECT_TRUE(ReplaceFile(path_, Bytes(texts[i]))); });
  }
  const std::string last = Slurp(path_);
  // Every replacement must succeed, and the last one leaves a complete text of one writer, never a
  // mix of two.
  EXPECT_NE(std::find(texts.begin(), texts.end(), last), texts.end()) << "torn record";
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(FileIO, ConcurrentCreatorsInProcesses) {
  constexpr int kWriters = 6;
  int go[2];
  // The pipe is a start gate: each child's read returns only when every write end is closed, so
  // all children race together.
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child's own copy of the write end must be closed first, or its read would never see
      // end of file.
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);  // returns at the parent's close
      const std::string text(20000, static_cast<char>('a' + i));
      auto r = CreateNewFile(path_, Bytes(text));
      // _exit leaves without running the test framework's exit handlers in the child; the codes
      // are 2 for an error, 1 for placing the file and 0 for finding it, so the statuses sum to
      // the number of winners.
      _exit(!r ? 2 : *r ? 1 : 0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  int winners = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2);
    winners += WEXITSTATUS(status);
  }
  EXPECT_EQ(winners, 1);
  const std::string got = Slurp(path_);
  ASSERT_EQ(got.size(), 20000u);
  // A file of 20000 copies of one letter shows that a single creator wrote all of it.
  EXPECT_EQ(got, std::string(20000, got[0]));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

}  // namespace
}  // namespace zivo::base
