/*
 * Tests a file-backed preferences store, each test on a Fixture with its own temporary folder, a
 * queue standing in for the event loop, and a string that collects log lines. Writes the store
 * posts wait in the queue until Turn runs them, so a test can check memory before a turn and the
 * file after it. The tests cover typed round trips through the JSON file, batching many changes
 * into one write made with owner-only permissions, listing keys by prefix, setting aside damaged
 * files, removing a leftover temporary file, and a write that fails.
 */
#include "toolkit/prefs/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zivo::toolkit::prefs {
namespace {

namespace fs = std::filesystem;

// Reads the whole file at p into one string, so tests can compare exactly against the JSON the
// store wrote.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A store on a folder of its own, with the loop's queue and the log in hand.
struct Fixture {
  // The pid and a per-process counter give each fixture a distinct folder, so neither tests in one
  // process nor parallel processes share files; a leftover folder of the same name is removed
  // first.
  Fixture() {
    root = fs::temp_directory_path() /
           fs::path("prefs-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(root);
    fs::create_directories(root);
    // The store's file lies two folders down that do not exist yet, so the store has to create
    // them when it writes; the permission test checks the mode of the innermost one.
    path = (root / "Welo Solutions" / "Zivo VPN" / "prefs.json").string();
  }
  // Removes the folder with everything in it, including the store file and any .damaged or .tmp
  // copies.
  ~Fixture() { fs::remove_all(root); }

  // Opens a store on path that pushes its scheduled work onto queue instead of running it, and
  // appends each log line to log with a newline.
  std::unique_ptr<FileStore> Open() {
    return FileStore::Open(
        path, [this](std::function<void()> t) { queue.push_back(std::move(t)); },
        [this](const std::string& line) { log += line + "\n"; });
  }
  // Runs one loop turn's worth of queued writes.
  void Turn() {
    // Swapping first means work queued while these tasks run waits for the next Turn, as it would
    // on a real loop.
    std::deque<std::function<void()>> now;
    now.swap(queue);
    for (auto& t : now)
      t();
  }

  // Shared by every fixture in the process, so each constructor takes the next number.
  static inline int serial = 0;
  fs::path root;
  std::string path;
  std::deque<std::function<void()>> queue;
  std::string log;
};

// Writes one value of each supported type, lets a turn write the file, then reopens from disk. The
// file holds the keys in sorted order and the double as 4.0, and a typed getter returns nullopt
// when the stored type differs rather than converting.
TEST(FileStore, TypesRoundTripAndOtherTypesAreAbsent) {
  Fixture f;
  {
    auto store = f.Open();
    store->Set("b", true);
    store->Set("i", std::int64_t{-5});
    store->Set("d", 4.0);
    store->Set("s", std::string("x"));
    store->Set("l", std::vector<std::string>{"a", "b"});
    f.Turn();
  }
  EXPECT_EQ(Slurp(f.path), R"({"b":true,"d":4.0,"i":-5,"l":["a","b"],"s":"x"})");
  // The first store has ended, so this store reads everything back from the file.
  auto store = f.Open();
  struct Row {
    const char* key;
    std::optional<Value> want;
  };
  // The last row names a key that was never set, which Get reports as nullopt.
  for (const Row& row :
       {Row{"b", true}, Row{"i", std::int64_t{-5}}, Row{"d", 4.0}, Row{"s", std::string("x")},
        Row{"l", std::vector<std::string>{"a", "b"}}, Row{"none", std::nullopt}}) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(store->Get(row.key), row.want);
  }
  EXPECT_EQ(store->GetInt("d"), std::nullopt);  // a double stays a double
  EXPECT_EQ(store->GetDouble("i"), std::nullopt);
  EXPECT_EQ(store->GetString("b"), std::nullopt);
  EXPECT_EQ(store->GetStringList("s"), std::nullopt);
  EXPECT_EQ(store->GetDouble("d"), 4.0);
}

// Sets 100 keys and removes one without a turn. Reads see every change at once, but nothing is on
// disk and only one write task is queued, so the whole burst costs a single write.
TEST(FileStore, ABurstOfChangesIsOneWriteOnTheNextTurn) {
  Fixture f;
  auto store = f.Open();
  for (int i = 0; i < 100; ++i)
    store->Set("k" + std::to_string(i), std::int64_t{i});
  store->Remove("k0");
  EXPECT_EQ(store->GetInt("k99"), 99);  // memory at once
  EXPECT_FALSE(fs::exists(f.path));     // the file later
  EXPECT_EQ(f.queue.size(), 1u);
  f.Turn();
  EXPECT_TRUE(f.queue.empty());
  EXPECT_NE(Slurp(f.path).find(R"("k99":99)"), std::string::npos);
  EXPECT_EQ(Slurp(f.path).find(R"("k0":)"), std::string::npos);

  // The file must be readable only by its owner (0600), and the folder that holds it only by its
  // owner (0700).
  struct stat st {};
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(f.path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Flush writes at once, without waiting for a queued task to run.
  store->Set("late", true);
  store->Flush();  // as at the engine's end: no turn needed
  EXPECT_NE(Slurp(f.path).find(R"("late":true)"), std::string::npos);
}

// Keys returns the matching keys in sorted order. "bestx" shows the prefix is matched literally,
// colon included, and an empty prefix matches all five keys.
TEST(FileStore, KeysByPrefix) {
  Fixture f;
  auto store = f.Open();
  for (const char* k : {"best:a", "bad:x", "best:b", "bestx", "server"})
    store->Set(k, true);
  EXPECT_EQ(store->Keys("best:"), (std::vector<std::string>{"best:a", "best:b"}));
  EXPECT_EQ(store->Keys("").size(), 5u);
}

// A file that parses but holds a member the writer has no form for is as damaged as one that does
// not parse: kept aside whole, over an earlier damaged copy of either kind.
TEST(FileStore, ADamagedFileOrOneWithAnOddEntryIsKeptAsideWhole) {
  struct Row {
    std::string text;
    bool damaged;
    std::vector<std::string> keys;
  };
  // Each row gives a file text, whether it counts as damaged, and the keys a fresh store then
  // holds; a damaged file gives an empty store. The rows cover truncated JSON, a non-object top
  // level, null, a nested object, a mixed list, an integer beyond int64, a double that overflows,
  // and nesting 100000 deep; only the third row loads.
  for (const Row& row : {
           Row{"{\"a\":1,", true, {}},
           Row{"[1,2]", true, {}},
           Row{R"({"a":1,"s":"t","l":[],"d":-0.5})", false, {"a", "d", "l", "s"}},
           Row{R"({"a":1,"n":null})", true, {}},
           Row{R"({"a":1,"o":{}})", true, {}},
           Row{R"({"a":1,"m":[1,"x"]})", true, {}},
           Row{R"({"a":1,"u":18446744073709551615})", true, {}},
           Row{R"({"a":1,"d":1e400})", true, {}},
           Row{R"({"a":1,"deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
               true,
               {}},
       }) {
    SCOPED_TRACE(row.text.substr(0, 40));
    Fixture f;
    fs::create_directories(fs::path(f.path).parent_path());
    std::ofstream(f.path) << row.text;
    // A directory already stands at the .damaged name, and the is_regular_file check below shows
    // the whole damaged file replaces it.
    fs::create_directories(f.path + ".damaged/older");
    auto store = f.Open();
    EXPECT_EQ(store->Keys(""), row.keys);
    EXPECT_EQ(fs::is_regular_file(f.path + ".damaged"), row.damaged);
    if (row.damaged) {
      EXPECT_EQ(Slurp(f.path + ".damaged"), row.text);
      // A damaged load is logged with a line that contains the word "damaged".
      EXPECT_NE(f.log.find("damaged"), std::string::npos);
    }
  }
}

// A .tmp next to the file holding half-written JSON is deleted at Open, while the complete main
// file still loads.
TEST(FileStore, ATemporaryFileLeftByAKilledWriteIsRemovedAtOpen) {
  Fixture f;
  fs::create_directories(fs::path(f.path).parent_path());
  std::ofstream(f.path) << R"({"a":1})";
  std::ofstream(f.path + ".tmp") << R"({"a":)";
  auto store = f.Open();
  EXPECT_FALSE(fs::exists(f.path + ".tmp"));
  EXPECT_EQ(store->Keys(""), std::vector<std::string>{"a"});
}

TEST(FileStore, FailedWriteIsLoggedAndMemoryKeepsTheValue) {
  Fixture f;
  auto store = f.Open();
  // A folder at the file's own path makes the write fail; the store logs a line starting "prefs:
  // write " and keeps the value in memory.
  fs::create_directories(f.path);  // a folder where the file should be
  store->Set("k", true);
  f.Turn();
  EXPECT_NE(f.log.find("prefs: write "), std::string::npos);
  EXPECT_EQ(store->GetBool("k"), true);
}

}  // namespace
}  // namespace zivo::toolkit::prefs
