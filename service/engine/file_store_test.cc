/*
 * Tests FileStore with the Memory and Usage records against files in a fresh temporary folder. A
 * fake clock is fixed at noon on 2026-03-03, and the time zone is set to UTC so written times are
 * predictable. The tests compare exact file bytes and the file mode, and check that nothing stays
 * behind after a write. They cover pruning on load, that the file is loaded only once, and which
 * unfitting files are ignored. They also cover no write without a change, a store without a path,
 * failed saves and renames, and concurrent updates.
 */
#include "service/engine/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock/fake_clock.h"
#include "base/format/format.h"
#include "service/zivocore/records.h"

namespace zivo::engine {
namespace {

namespace fs = std::filesystem;
using zivocore::Memory;
using zivocore::Usage;

base::WallTime At(const char* text) {
  return base::ParseRFC3339(text).value();
}

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Record times are written in local time; other suites of this binary set their own zone.
    setenv("TZ", "UTC0", 1);
    // setenv alone does not update the C library's zone; tzset rereads TZ.
    tzset();
    char tmpl[] = "/tmp/zivo-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string PathOf(const char* name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  base::FakeClock clock_{At("2026-03-03T12:00:00Z")};
};

TEST_F(FileStoreTest, MemoryFileBytesAndMode) {
  const std::string path = PathOf("memory.json");
  FileStore<Memory> store(path, clock_);
  ASSERT_TRUE(store.Update([&](Memory& m) {
    m.AwgFailedHere("g:0011223344556677", clock_.Now());
    m.LastGood["203.0.113.7"] = 51820;
    return true;
  }));
  // The hold runs until 30 minutes after the fake now, with one strike, and the file is compact
  // JSON.
  EXPECT_EQ(Read(path),
            R"({"holds":{"g:0011223344556677":{"until":"2026-03-03T12:30:00Z","strikes":1}},)"
            R"("lastGood":{"203.0.113.7":51820}})");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the record is left: the temporary file was renamed over it.
  EXPECT_EQ(Files(), std::vector<std::string>{"memory.json"});

  // A second store reads it back.
  FileStore<Memory> again(path, clock_);
  again.View([&](const Memory& m) {
    EXPECT_EQ(m.Holds.at("g:0011223344556677").Strikes, 1);
    EXPECT_EQ(m.LastGood.at("203.0.113.7"), 51820);
  });
}

TEST_F(FileStoreTest, UsageFileBytes) {
  const std::string path = PathOf("usage.json");
  FileStore<Usage> store(path, clock_);
  ASSERT_TRUE(store.Update([&](Usage& u) {
    u.Add(clock_.Now(), true, 1500);
    u.Add(clock_.Now(), false, 20);
    return true;
  }));
  // The day key comes from the fake now; the true addition fills the first slot and the false one
  // the second.
  EXPECT_EQ(Read(path), R"({"days":{"2026-03-03":[1500,20]}})");
}

TEST_F(FileStoreTest, LoadPrunesAndRewrites) {
  const std::string path = PathOf("usage.json");
  // At the fake now the December day is pruned and the March day kept; the unknown "other" field
  // is not written back.
  Write(path, R"({"days":{"2025-12-23":[1,2],"2026-03-01":[3,4]},"other":true})");
  FileStore<Usage> store(path, clock_);
  store.View([](const Usage& u) { EXPECT_EQ(u.Days.size(), 1u); });
  EXPECT_EQ(Read(path), R"({"days":{"2026-03-01":[3,4]}})");

  // Loaded once: the file is not read again.
  Write(path, R"({"days":{"2026-03-02":[9,9]}})");
  // The rewritten file is ignored because the record was loaded already.
  store.View([](const Usage& u) { EXPECT_FALSE(u.Days.contains("2026-03-02")); });
}

TEST_F(FileStoreTest, AFileThatDoesNotFitStartsEmpty) {
  struct Case {
    const char* name;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"holds\": "},
      {"a wrong type in one field", R"({"lastGood":{"h":443},"holds":{"g:1":{"strikes":"2"}}})"},
      {"a bad time", R"({"lastGood":{"h":443},"holds":{"g:1":{"until":"soon"}}})"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathOf("memory.json");
    Write(path, c.text);
    FileStore<Memory> store(path, clock_);
    // Each unfitting text leaves the record default, and the unchanged file is not rewritten.
    store.View([](const Memory& m) { EXPECT_EQ(m, Memory{}); });
    EXPECT_EQ(Read(path), c.text);  // nothing changed, nothing written
    ASSERT_TRUE(store.Update([](Memory& m) {
      m.LastGood["h"] = 1;
      return true;
    }));
    // The next change rewrites the file whole, replacing the bad text.
    EXPECT_EQ(Read(path), R"({"lastGood":{"h":1}})");
  }
}

TEST_F(FileStoreTest, NoWriteWithoutAChange) {
  const std::string path = PathOf("memory.json");
  FileStore<Memory> store(path, clock_);
  // Returning false skips the save but keeps the change in memory, as the View below shows.
  ASSERT_TRUE(store.Update([](Memory& m) {
    m.LastGood["h"] = 1;
    return false;
  }));
  EXPECT_TRUE(Files().empty());
  store.View([](const Memory& m) { EXPECT_EQ(m.LastGood.at("h"), 1); });
}

TEST_F(FileStoreTest, WithoutAPathNoFileIsMade) {
  const fs::path cwd = fs::current_path();
  // Working from the test folder shows that an empty path does not fall back to a file in the
  // current directory.
  fs::current_path(dir_);
  FileStore<Usage> store("", clock_);
  EXPECT_TRUE(store.Update([&](Usage& u) {
    u.Add(clock_.Now(), false, 5);
    return true;
  }));
  store.View([](const Usage& u) { EXPECT_EQ(u.Days.at("2026-03-03")[1], 5); });
  // The working directory is restored before the listing, which reads the test folder by its own
  // path.
  fs::current_path(cwd);
  EXPECT_TRUE(Files().empty());
}

TEST_F(FileStoreTest, AFailedSaveKeepsTheChange) {
  // The folder does not exist yet, so the first save fails with the system's error text.
  const std::string folder = PathOf("data");
  const std::string path = folder + "/memory.json";
  FileStore<Memory> store(path, clock_);
  auto failed = store.Update([](Memory& m) {
    m.LastGood["a"] = 1;
    return true;
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("No such file or directory"), std::string::npos)
      << failed.error().Text();

  fs::create_directory(folder);
  ASSERT_TRUE(store.Update([](Memory& m) {
    m.LastGood["b"] = 2;
    return true;
  }));
  // The second save writes both the failed change and the new one.
  EXPECT_EQ(Read(path), R"({"lastGood":{"a":1,"b":2}})");
}

TEST_F(FileStoreTest, AFailedRenameDeletesTheTemporaryFile) {
  // A non-empty folder where the record should be: the rename cannot replace it.
  const std::string path = PathOf("memory.json");
  // A non-empty folder at the record's path makes the rename fail; afterwards only that folder
  // remains, with no temporary file.
  fs::create_directory(path);
  Write(path + "/keep", "x");
  FileStore<Memory> store(path, clock_);
  auto failed = store.Update([](Memory& m) {
    m.LastGood["a"] = 1;
    return true;
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("rename"), std::string::npos) << failed.error().Text();
  EXPECT_EQ(Files(), std::vector<std::string>{"memory.json"});
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(FileStoreTest, ConcurrentUpdatesAllLand) {
  const std::string path = PathOf("usage.json");
  FileStore<Usage> store(path, clock_);
  // Clearing the vector joins every jthread, so the file is read only after all 40 updates; each
  // adds 1 to the second slot, giving 40.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(store.Update([&](Usage& u) {
          u.Add(clock_.Now(), false, 1);
          return true;
        }));
      }
    });
  }
  threads.clear();
  EXPECT_EQ(Read(path), R"({"days":{"2026-03-03":[0,40]}})");
}

}  // namespace
}  // namespace zivo::engine
