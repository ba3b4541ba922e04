/*
 * Tests of Registry that drive its public calls and then check the files it leaves on disk. Each
 * RegistryTest case gets its own temporary root from SetUp, with one profile home ("home/ann")
 * holding a hive and an autostart entry. Opts() points the machine hive into that root and
 * supplies a fixed account list, so nothing outside the temporary folder is read or written, apart
 * from the "/root" account entry. Expected results are checked either through a second Registry or
 * by parsing the JSON file directly. One test forks writer processes, and one runs only as root.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/format/format.h"

namespace zivo::platform::registry {
namespace {

namespace fs = std::filesystem;

// The key the registry serves as an unchangeable view over Options::accounts, rather than from
// machine.json.
constexpr std::string_view kProfileList =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// In a profile's hive and in HKEY_CURRENT_USER, this key is served from the autostart folder's
// zivo.desktop, not from the hive file.
constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Reads the whole file so tests can compare exact bytes, such as the generated .desktop text or a
// damaged hive moved aside.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// SetUp seeds the values the tests expect: Software\Zivo "Placement" = "10,10" in the hive, and
// Run "Zivo" = "/opt/zivo/Zivo --autostart" through the Exec line.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so each test gets a fresh folder that TearDown removes
    // whole.
    char tmpl[] = "/tmp/registry_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home/ann";
    fs::create_directories(home_ / ".config/zivo");
    fs::create_directories(home_ / ".config/autostart");
    // Hand-written in the on-disk form: nested "keys" objects per path part, and each value as a
    // type/data pair.
    std::ofstream(home_ / ".config/zivo/registry.json") << R"({"keys":{"Software":{"keys":{
        "Zivo":{"values":{"Placement":{"type":"REG_SZ","data":"10,10"}}}}}}})";
    std::ofstream(home_ / ".config/autostart/zivo.desktop")
        << "[Desktop Entry]\nType=Application\nExec=/opt/zivo/Zivo --autostart\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  // user_config is left empty, so HKEY_CURRENT_USER holds nothing unless a test sets it, and no
  // log is given. The accounts cover each filtering case: root, a normal user, a home that does
  // not exist (1001), a uid below 1000 (100), and a second entry for uid 1000.
  Options Opts() {
    return {.machine_dir = (root_ / "zivo-registry").string(), .accounts = [this] {
              return std::vector<Account>{{0, "/root"},
                                          {1000, home_.string()},
                                          {1001, (root_ / "home/gone").string()},
                                          {100, home_.string()},
                                          {1000, "/elsewhere"}};
            }};
  }

  fs::path root_;
  fs::path home_;
};

// The first Registry sits in its own block and is destroyed, so the reads below come from
// machine.json and not from the first instance's memory.
TEST_F(RegistryTest, MachineKeysAndValuesPersist) {
  const std::string app = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\zivo";
  {
    Registry reg(Opts());
    auto made = reg.CreateKey(Root::kLocalMachine, app);
    ASSERT_TRUE(made) << made.error().Text();
    // CreateKey returns false for a key it had to make.
    EXPECT_FALSE(*made);
    // The lower-case path finds the keys just made, so CreateKey reports that the key existed
    // already.
    EXPECT_TRUE(*reg.CreateKey(Root::kLocalMachine, "system\\currentcontrolset\\SERVICES"));
    ASSERT_TRUE(reg.SetValue(Root::kLocalMachine, app, "CustomSource", Value::Dword(1)));
    ASSERT_TRUE(reg.SetValue(Root::kLocalMachine, app, "EventMessageFile",
                             Value::ExpandString("%SystemRoot%\\System32\\EventCreate.exe")));
    ASSERT_TRUE(reg.SetValue(Root::kLocalMachine, app, "TypesSupported", Value::Dword(7)));
    // The name differs only in case, so this overwrites the DWORD 7 stored under "TypesSupported"
    // instead of adding a second value.
    ASSERT_TRUE(reg.SetValue(Root::kLocalMachine, app, "typessupported", Value::Dword(6)));
  }
  Registry reg(Opts());
  auto v = reg.GetValue(Root::kLocalMachine, app, "TYPESSUPPORTED");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value::Dword(6));
  EXPECT_EQ(*reg.GetValue(Root::kLocalMachine, app, "EventMessageFile"),
            Value::ExpandString("%SystemRoot%\\System32\\EventCreate.exe"));
  EXPECT_EQ(*reg.SubKeys(Root::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EventLog"),
            std::vector<std::string>{"Application"});

  // One file, with the names as they were made.
  auto j = nlohmann::json::parse(Slurp(root_ / "zivo-registry/machine.json"));
  // The file keeps the names in the case they were made with ("TypesSupported", not
  // "typessupported"), and the DWORD is stored as a JSON number.
  EXPECT_EQ(j["keys"]["SYSTEM"]["keys"]["CurrentControlSet"]["keys"]["Services"]["keys"]["EventLog"]
             ["keys"]["Application"]["keys"]["zivo"]["values"]["TypesSupported"],
            (nlohmann::json{{"type", "REG_DWORD"}, {"data", 6}}));

  struct Case {
    const char* what;
    base::Result<void> got;
  };
  // The elements of a braced list are evaluated in order, so each call sees the changes of the
  // calls before it.
  Case cases[] = {
      {"value gone", reg.DeleteValue(Root::kLocalMachine, app, "CustomSource")},
      {"value again", reg.DeleteValue(Root::kLocalMachine, app, "CustomSource")},
      {"key absent", reg.DeleteValue(Root::kLocalMachine, app + "\\x", "CustomSource")},
      {"tree", reg.DeleteTree(Root::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services")},
      {"tree again", reg.DeleteTree(Root::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services")},
      {"open after", reg.OpenKey(Root::kLocalMachine, app)},
  };
  // Only the first DeleteValue and the first DeleteTree succeed. Deleting from a key that is not
  // there is kErrNotFound, like deleting a missing value. The app key lies below Services, so it
  // is gone after the tree deletion.
  const bool want_ok[] = {true, false, false, true, false, false};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(cases[i].got.has_value(), want_ok[i]);
    if (!cases[i].got) {
      // Each failure must be the kErrNotFound sentinel specifically, not just any error.
      EXPECT_TRUE(cases[i].got.error().Is(kErrNotFound)) << cases[i].got.error().Text();
    }
  }
  // DeleteTree removes only the named key and what is below it; the parent stays.
  EXPECT_TRUE(reg.OpenKey(Root::kLocalMachine, "SYSTEM\\CurrentControlSet"));
}

// The expected list follows from Opts(): root gives S-1-5-18, and uid 1000's first entry, with
// home_, is the one kept.
TEST_F(RegistryTest, ProfileListIsAViewOverTheAccounts) {
  Registry reg(Opts());
  auto sids = reg.SubKeys(Root::kLocalMachine, kProfileList);
  ASSERT_TRUE(sids) << sids.error().Text();
  // uid 1001 has no home folder and uid 100 is a system account; the second 1000 is a duplicate.
  EXPECT_EQ(*sids, (std::vector<std::string>{"S-1-5-18", "S-1-5-21-0-0-0-1000"}));
  const std::string ann = std::string(kProfileList) + "\\S-1-5-21-0-0-0-1000";
  EXPECT_EQ(*reg.GetValue(Root::kLocalMachine, ann, "ProfileImagePath"),
            Value::ExpandString(home_.string()));
  // The view holds ProfileImagePath and nothing else.
  EXPECT_TRUE(reg.GetValue(Root::kLocalMachine, ann, "Other").error().Is(kErrNotFound));
  EXPECT_TRUE(reg.OpenKey(Root::kLocalMachine, std::string(kProfileList) + "\\S-1-5-21-0-0-0-1001")
                  .error()
                  .Is(kErrNotFound));
  // A change to the view is refused with kErrAccessDenied rather than kErrNotFound, both for a
  // single value and for the whole ProfileList tree.
  EXPECT_TRUE(reg.SetValue(Root::kLocalMachine, ann, "ProfileImagePath", Value::String("/x"))
                  .error()
                  .Is(kErrAccessDenied));
  EXPECT_TRUE(reg.DeleteTree(Root::kLocalMachine, kProfileList).error().Is(kErrAccessDenied));
}

TEST_F(RegistryTest, ProfileHiveMountsWithItsRunView) {
  Registry reg(Opts());
  EXPECT_TRUE(Registry::HasHive(home_.string()));
  // HKEY_USERS shows only mounted hives, so the name is not there before LoadHive.
  EXPECT_TRUE(
      reg.OpenKey(Root::kUsers, "ZivoCleanup_S-1-5-21-0-0-0-1000").error().Is(kErrNotFound));
  ASSERT_TRUE(reg.LoadHive("ZivoCleanup_S-1-5-21-0-0-0-1000", home_.string()));
  // Mounts are keyed by the lower-cased name, so a name that differs only in case counts as
  // already mounted.
  EXPECT_FALSE(reg.LoadHive("zivocleanup_s-1-5-21-0-0-0-1000", home_.string()));

  const std::string hive = "ZivoCleanup_S-1-5-21-0-0-0-1000";
  EXPECT_EQ(*reg.GetValue(Root::kUsers, hive + "\\Software\\Zivo", "placement"),
            Value::String("10,10"));
  // Read from the Exec line of autostart/zivo.desktop, not from registry.json.
  EXPECT_EQ(*reg.GetValue(Root::kUsers, hive + "\\" + std::string(kRun), "Zivo"),
            Value::String("/opt/zivo/Zivo --autostart"));
  // Deleting the Run value removes the .desktop file itself, and a second delete then reports
  // kErrNotFound.
  ASSERT_TRUE(reg.DeleteValue(Root::kUsers, hive + "\\" + std::string(kRun), "Zivo"));
  EXPECT_FALSE(fs::exists(home_ / ".config/autostart/zivo.desktop"));
  EXPECT_TRUE(reg.DeleteValue(Root::kUsers, hive + "\\" + std::string(kRun), "Zivo")
                  .error()
                  .Is(kErrNotFound));
  // Writing the value makes a new .desktop file containing the Type, Name and Exec lines, with
  // Exec set to the value's text.
  ASSERT_TRUE(reg.SetValue(Root::kUsers, hive + "\\" + std::string(kRun), "Zivo",
                           Value::String("/opt/zivo/Zivo")));
  EXPECT_EQ(Slurp(home_ / ".config/autostart/zivo.desktop"),
            "[Desktop Entry]\nType=Application\nName=Zivo\nExec=/opt/zivo/Zivo\n");

  ASSERT_TRUE(reg.DeleteTree(Root::kUsers, hive + "\\Software\\Zivo"));
  // Software is left with an empty "keys" object.
  EXPECT_EQ(nlohmann::json::parse(Slurp(home_ / ".config/zivo/registry.json")),
            (nlohmann::json{{"keys", {{"Software", {{"keys", nlohmann::json::object()}}}}}}));

  reg.UnloadHive(hive);
  EXPECT_TRUE(reg.OpenKey(Root::kUsers, hive).error().Is(kErrNotFound));
}

// Only root can chown a file to another user's ids. After the changes, both the rewritten hive and
// the newly written .desktop file must carry the hive's earlier owner and group.
TEST_F(RegistryTest, FilesWrittenForAProfileKeepItsOwner) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  ASSERT_EQ(chown((home_ / ".config/zivo/registry.json").c_str(), 1234, 1235), 0);
  Registry reg(Opts());
  ASSERT_TRUE(reg.LoadHive("u", home_.string()));
  ASSERT_TRUE(reg.CreateKey(Root::kUsers, "u\\Software\\Zivo\\More"));
  ASSERT_TRUE(reg.SetValue(Root::kUsers, "u\\" + std::string(kRun), "Zivo", Value::String("z")));
  for (const char* f : {".config/zivo/registry.json", ".config/autostart/zivo.desktop"}) {
    SCOPED_TRACE(f);
    struct stat st {};
    ASSERT_EQ(stat((home_ / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1235u);
  }
}

// Links placed below the profile's home must not be followed.
TEST_F(RegistryTest, LinksBelowTheHomeAreNotFollowed) {
  // The user points both places at a folder of someone else's.
  const fs::path victim = root_ / "victim";
  fs::create_directories(victim / "zivo");
  std::ofstream(victim / "zivo/registry.json") << R"({"keys":{"Software":{"keys":{"Zivo":{}}}}})";
  std::ofstream(victim / "zivo.desktop") << "[Desktop Entry]\nExec=x\n";
  fs::remove_all(home_ / ".config/autostart");
  // A link in place of the autostart folder makes the Run view look empty rather than reaching the
  // linked folder.
  fs::create_directory_symlink(victim, home_ / ".config/autostart");

  Registry reg(Opts());
  ASSERT_TRUE(reg.LoadHive("u", home_.string()));
  EXPECT_TRUE(reg.OpenKey(Root::kUsers, "u\\" + std::string(kRun)).error().Is(kErrNotFound));
  EXPECT_TRUE(
      reg.DeleteValue(Root::kUsers, "u\\" + std::string(kRun), "Zivo").error().Is(kErrNotFound));
  // DeleteValue did not remove the file behind the link.
  EXPECT_TRUE(fs::exists(victim / "zivo.desktop"));
  reg.UnloadHive("u");

  fs::remove_all(home_ / ".config/zivo");
  fs::create_directory_symlink(victim / "zivo", home_ / ".config/zivo");
  // With the hive folder replaced by a link, HasHive sees no hive.
  EXPECT_FALSE(Registry::HasHive(home_.string()));
  auto load = reg.LoadHive("u", home_.string());
  ASSERT_FALSE(load);
  // LoadHive fails, but not with kErrNotFound, which keeps "a link in the way" apart from "no
  // hive".
  EXPECT_FALSE(load.error().Is(kErrNotFound)) << load.error().Text();

  // fs::remove takes away only the link. Once it is gone the profile simply has no hive, and
  // LoadHive reports kErrNotFound.
  fs::remove(home_ / ".config/zivo");
  EXPECT_TRUE(reg.LoadHive("u", home_.string()).error().Is(kErrNotFound));
}

TEST_F(RegistryTest, CurrentUserHiveIsMadeAtTheFirstChangeAndIsTheProfilesHive) {
  // A fresh folder: nothing there until a change.
  const fs::path config = root_ / "fresh";
  Options o = Opts();
  o.user_config = config.string();
  Registry reg(o);
  EXPECT_TRUE(
      reg.GetValue(Root::kCurrentUser, "Software\\Zivo", "AutostartSet").error().Is(kErrNotFound));
  EXPECT_TRUE(reg.OpenKey(Root::kCurrentUser, kRun).error().Is(kErrNotFound));
  // Failed reads create neither the folder nor the file.
  EXPECT_FALSE(fs::exists(config));

  ASSERT_FALSE(*reg.CreateKey(Root::kCurrentUser, "Software\\Zivo"));
  ASSERT_TRUE(reg.SetValue(Root::kCurrentUser, "software\\zivo", "AutostartSet", Value::Dword(1)));
  ASSERT_FALSE(*reg.CreateKey(Root::kCurrentUser, kRun));
  ASSERT_TRUE(reg.SetValue(Root::kCurrentUser, kRun, "Zivo", Value::String("\"/o/Zivo\" --tray")));
  struct stat st {};
  // The folder and the file are made by the first change, with modes 0700 and 0600.
  ASSERT_EQ(stat((config / "zivo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((config / "zivo/registry.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(
      nlohmann::json::parse(Slurp(
          config /
          "zivo/registry.json"))["keys"]["Software"]["keys"]["Zivo"]["values"]["AutostartSet"],
      nlohmann::json::parse(R"({"type":"REG_DWORD","data":1})"));
  // With user_config set, the Run view lives in <config>/autostart. The file name is in lower case
  // and Name= keeps the value name "Zivo".
  EXPECT_EQ(Slurp(config / "autostart/zivo.desktop"),
            "[Desktop Entry]\nType=Application\nName=Zivo\nExec=\"/o/Zivo\" --tray\n");
  EXPECT_EQ(*reg.GetValue(Root::kCurrentUser, kRun, "zivo"), Value::String("\"/o/Zivo\" --tray"));
  ASSERT_TRUE(reg.DeleteValue(Root::kCurrentUser, kRun, "Zivo"));
  EXPECT_FALSE(fs::exists(config / "autostart/zivo.desktop"));
  EXPECT_TRUE(reg.DeleteValue(Root::kCurrentUser, kRun, "Zivo").error().Is(kErrNotFound));

  // Over the profile's own folder it is the hive the clean-up mounts.
  o.user_config = (home_ / ".config").string();
  // With user_config at the profile's .config, HKEY_CURRENT_USER is the very file the clean-up
  // mounts. A value set here is read back through a separate Registry's LoadHive because both work
  // on the same file.
  Registry user(o);
  EXPECT_EQ(*user.GetValue(Root::kCurrentUser, "Software\\Zivo", "Placement"),
            Value::String("10,10"));
  EXPECT_EQ(*user.GetValue(Root::kCurrentUser, kRun, "Zivo"),
            Value::String("/opt/zivo/Zivo --autostart"));
  ASSERT_TRUE(user.SetValue(Root::kCurrentUser, "Software\\Zivo", "AutostartSet", Value::Dword(1)));
  Registry cleanup(Opts());
  ASSERT_TRUE(cleanup.LoadHive("S-1-5-21-0-0-0-1000", home_.string()));
  EXPECT_EQ(*cleanup.GetValue(Root::kUsers, "S-1-5-21-0-0-0-1000\\Software\\Zivo", "AutostartSet"),
            Value::Dword(1));

  // Without a folder the root holds nothing.
  Registry none(Opts());
  // Without user_config, every key under this root is kErrNotFound, even for CreateKey.
  EXPECT_TRUE(none.CreateKey(Root::kCurrentUser, "Software").error().Is(kErrNotFound));
}

// Names match without regard to case, so a change goes to the member the reading found: a hive
// written by hand, or by another build, in other cases keeps one member per name.
TEST_F(RegistryTest, AChangeWritesThroughTheMemberTheReadingFound) {
  const fs::path config = root_ / "cased";
  fs::create_directories(config / "zivo");
  // The member names here are spelled "Keys", "KEYS" and "Values", and the key names are in
  // non-standard case, so every step below must match without regard to case.
  std::ofstream(config / "zivo/registry.json")
      << R"({"Keys":{"A":{},"SOFTWARE":{"KEYS":{"ZIVO":{"Values":{"Placement":{"type":"REG_SZ","data":"1,1"}}}}}}})";
  Options o = Opts();
  o.user_config = config.string();
  Registry reg(o);
  // "SOFTWARE\ZIVO" in the file matches "Software\Zivo", so the key already exists.
  ASSERT_TRUE(*reg.CreateKey(Root::kCurrentUser, "Software\\Zivo"));
  // ZIVO has no subkey member, so the new key goes under a member spelled "keys".
  ASSERT_FALSE(*reg.CreateKey(Root::kCurrentUser, "Software\\Zivo\\Window"));
  ASSERT_TRUE(reg.SetValue(Root::kCurrentUser, "Software\\Zivo", "AutostartSet", Value::Dword(1)));
  // The new text replaces the data of the existing "Placement" member, whose name keeps its case.
  ASSERT_TRUE(
      reg.SetValue(Root::kCurrentUser, "Software\\Zivo", "placement", Value::String("2,2")));
  // A top-level key goes into the existing "Keys" member instead of a second, lower-case one.
  ASSERT_FALSE(*reg.CreateKey(Root::kCurrentUser, "B"));
  EXPECT_EQ(nlohmann::json::parse(Slurp(config / "zivo/registry.json")),
            nlohmann::json::parse(R"({"Keys":{"A":{},"B":{},"SOFTWARE":{"KEYS":{"ZIVO":{
                "keys":{"Window":{}},
                "Values":{"Placement":{"type":"REG_SZ","data":"2,2"},
                          "AutostartSet":{"type":"REG_DWORD","data":1}}}}}}})"));
  EXPECT_TRUE(reg.OpenKey(Root::kCurrentUser, "a"));
  // The empty path is the hive's top key. Its subkeys are reported with the case they have in the
  // file.
  EXPECT_EQ(*reg.SubKeys(Root::kCurrentUser, ""), (std::vector<std::string>{"A", "B", "SOFTWARE"}));
  EXPECT_EQ(*reg.GetValue(Root::kCurrentUser, "software\\zivo", "PLACEMENT"), Value::String("2,2"));
}

// Up to the JSON layer's bound a hive is the user's: read, kept and written back whole.
TEST_F(RegistryTest, AHiveNestedToTheBoundIsKept) {
  const fs::path config = root_ / "deep";
  fs::create_directories(config / "zivo");
  // 9990 levels of nested arrays, which this test treats as inside the JSON layer's bound.
  const std::string deep = std::string(9990, '[') + std::string(9990, ']');
  // "unused" is not a member the registry reads; it must survive the rewrite unchanged.
  std::ofstream(config / "zivo/registry.json") << R"({"keys":{},"unused":)" << deep << "}";
  Options o = Opts();
  std::vector<std::string> logged;
  o.user_config = config.string();
  o.log = [&logged](std::string_view line) { logged.emplace_back(line); };
  Registry reg(o);
  ASSERT_FALSE(*reg.CreateKey(Root::kCurrentUser, "Software\\Zivo"));
  // gtest evaluates the streamed message only when the check fails, so logged[0] is read only when
  // the vector has an entry.
  EXPECT_TRUE(logged.empty()) << logged[0];
  EXPECT_FALSE(fs::exists(config / "zivo/registry.json.damaged"));
  EXPECT_NE(Slurp(config / "zivo/registry.json").find(deep), std::string::npos);
}

TEST_F(RegistryTest, ADamagedHiveIsKeptAsideAndStartsAfresh) {
  struct Form {
    const char* what;
    std::function<void(const fs::path&)> damage;
  };
  const Form forms[] = {
      {"truncated", [](const fs::path& f) { std::ofstream(f) << R"({"keys":{"Soft)"; }},
      {"random bytes",
       [](const fs::path& f) {
         // The explicit length of 4 keeps the embedded NUL byte, which a C-string constructor
         // would stop at.
         std::ofstream(f, std::ios::binary) << std::string("\xff\0\x17{", 4);
       }},
      {"empty", [](const fs::path& f) { std::ofstream(f).flush(); }},
      {"not an object", [](const fs::path& f) { std::ofstream(f) << "[1,2]"; }},
      {"a folder in its place", [](const fs::path& f) { fs::create_directories(f / "x"); }},
      // Parses, but past the JSON layer's depth bound: a write would recurse past the stack.
      {"a member nested 100000 deep",
       [](const fs::path& f) {
         std::ofstream(f) << R"({"keys":{},"unused":)" << std::string(100000, '[')
                          << std::string(100000, ']') << "}";
       }},
  };
  // What an earlier start kept aside, of either kind, gives way to the newer copy.
  const std::function<void(const fs::path&)> earlier[] = {
      [](const fs::path&) {},
      [](const fs::path& aside) { std::ofstream(aside) << "older"; },
      [](const fs::path& aside) { fs::create_directories(aside / "inside"); },
  };
  const fs::path config = root_ / "user";
  struct Hive {
    const char* what;
    Root root;
    fs::path file;
  };
  const Hive hives[] = {
      {"machine", Root::kLocalMachine, root_ / "zivo-registry/machine.json"},
      {"current user", Root::kCurrentUser, config / "zivo/registry.json"},
  };
  for (const Hive& h : hives) {
    for (const Form& f : forms) {
      // e picks the earlier damaged copy: 0 is none, 1 is a file, and 2 is a folder. read_first is
      // false only for e == 1, so for both hives the damage is met both by a first read and by a
      // first change.
      for (int e = 0; e < 3; ++e) {
        const bool read_first = e != 1;
        SCOPED_TRACE(fmt::format("{}, {}, {}, earlier copy {}", h.what, f.what,
                                 read_first ? "read" : "write", e));
        // Each round starts from an empty parent folder, so no file from an earlier round remains.
        fs::remove_all(h.file.parent_path());
        fs::create_directories(h.file.parent_path());
        f.damage(h.file);
        earlier[e](h.file.string() + ".damaged");
        const bool folder = fs::is_directory(h.file);
        // A folder cannot be read as text; for that form the check below looks for its "x" inside
        // the .damaged copy instead.
        const std::string before = folder ? "" : Slurp(h.file);
        std::vector<std::string> logged;
        Options o = Opts();
        o.user_config = config.string();
        o.log = [&logged](std::string_view line) { logged.emplace_back(line); };
        Registry reg(o);
        if (read_first) {
          EXPECT_TRUE(
              reg.GetValue(h.root, "Software\\Zivo", "HiddenToastShown").error().Is(kErrNotFound));
        }
        auto made = reg.CreateKey(h.root, "Software\\Zivo");
        ASSERT_TRUE(made) << made.error().Text();
        EXPECT_FALSE(*made);
        ASSERT_TRUE(reg.SetValue(h.root, "Software\\Zivo", "HiddenToastShown", Value::Dword(1)));
        EXPECT_EQ(*reg.GetValue(h.root, "Software\\Zivo", "HiddenToastShown"), Value::Dword(1));
        // Four calls touch the damaged hive, yet the damage is logged exactly once.
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_TRUE(logged[0].starts_with("registry: hive " + h.file.string())) << logged[0];
        EXPECT_TRUE(logged[0].ends_with("kept as " + h.file.string() + ".damaged, starting afresh"))
            << logged[0];
        if (folder) {
          EXPECT_TRUE(fs::exists(h.file.string() + ".damaged/x"));
        } else {
          // The moved copy holds the damaged bytes unchanged, replacing whatever the earlier copy
          // was.
          EXPECT_EQ(Slurp(h.file.string() + ".damaged"), before);
        }
        EXPECT_EQ(
            nlohmann::json::parse(Slurp(
                h.file))["keys"]["Software"]["keys"]["Zivo"]["values"]["HiddenToastShown"]["data"],
            1);
      }
    }
  }

  // A profile's damaged hive is the clean-up's to report: it does not mount, and stays.
  std::ofstream(home_ / ".config/zivo/registry.json") << "{";
  Registry reg(Opts());
  auto loaded = reg.LoadHive("S-1-5-21-0-0-0-1000", home_.string());
  ASSERT_FALSE(loaded);
  // A profile's damaged hive is an error with this exact text, and the file is left as it was.
  EXPECT_EQ(loaded.error().Text(), fmt::format("hive {}: not a JSON object",
                                               (home_ / ".config/zivo/registry.json").string()));
  EXPECT_EQ(Slurp(home_ / ".config/zivo/registry.json"), "{");
}

TEST_F(RegistryTest, TemporaryFilesOfACrashGoAtTheStart) {
  const fs::path config = root_ / "user";
  fs::create_directories(root_ / "zivo-registry");
  fs::create_directories(config / "zivo");
  fs::create_directories(config / "autostart");
  const fs::path ours[] = {root_ / "zivo-registry/machine.json.tmp",
                           config / "zivo/registry.json.tmp",
                           config / "autostart/zivo.desktop.tmp"};
  for (const fs::path& p : ours)
    std::ofstream(p) << "torn";
  // The temporary file of a Run value not named in kValues is not removed.
  std::ofstream(config / "autostart/other.desktop.tmp") << "not ours";
  Options o = Opts();
  o.user_config = config.string();
  std::vector<std::string> logged;
  o.log = [&logged](std::string_view line) { logged.emplace_back(line); };
  Registry reg(o);
  constexpr std::string_view kValues[] = {"Zivo"};
  reg.RemoveStaleTemps(kValues);
  for (const fs::path& p : ours)
    EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(config / "autostart/other.desktop.tmp"));
  // Every removal succeeded, so nothing is logged.
  EXPECT_TRUE(logged.empty());
}

// Two processes change one hive at once, each its own values: none is lost.
TEST_F(RegistryTest, TwoWritersLoseNoChange) {
  // 50 values per writer. Without the hive lock held from reading to replacing, one process's
  // whole-file replacement could drop values the other process had just written.
  constexpr int kEach = 50;
  struct Case {
    const char* what;
    Root root;
    std::string key;
  };
  const Case cases[] = {
      {"the machine's hive", Root::kLocalMachine, "SOFTWARE\\Zivo"},
      {"a profile's hive", Root::kUsers, "Ann\\Software\\Zivo"},
      {"the current user's hive", Root::kCurrentUser, "Software\\Zivo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto open = [&] {
      Options o = Opts();
      if (c.root == Root::kCurrentUser)
        o.user_config = (root_ / "writers").string();
      // Each process opens its own Registry, and for HKEY_USERS mounts "Ann" itself, because
      // mounts belong to a single Registry.
      auto reg = std::make_unique<Registry>(o);
      if (c.root == Root::kUsers) {
        EXPECT_TRUE(reg->LoadHive("Ann", home_.string()));
      }
      return reg;
    };
    // The key is made before forking, since SetValue needs an existing key. The temporary Registry
    // is destroyed at the end of this statement.
    ASSERT_TRUE(open()->CreateKey(c.root, c.key));
    std::vector<pid_t> writers;
    for (const char* prefix : {"a", "b"}) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto reg = open();
        for (int i = 0; i < kEach; ++i) {
          // _exit ends the child without running the parent's gtest teardown or exit handlers. A
          // failed SetValue shows up as exit status 1 in waitpid below.
          if (!reg->SetValue(c.root, c.key, fmt::format("{}{}", prefix, i), Value::Dword(i)))
            _exit(1);
        }
        _exit(0);
      }
      writers.push_back(pid);
    }
    for (pid_t pid : writers) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto reg = open();
    int missing = 0;
    for (const char* prefix : {"a", "b"}) {
      for (int i = 0; i < kEach; ++i)
        missing += !reg->GetValue(c.root, c.key, fmt::format("{}{}", prefix, i)).has_value();
    }
    EXPECT_EQ(missing, 0);
  }
}

TEST(ExpandEnvironment, Table) {
  // The environment is pinned so the results do not depend on the runner's own variables.
  setenv("ZIVO_REG_TEST", "/root", 1);
  unsetenv("ZIVO_REG_UNSET");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"%ZIVO_REG_TEST%\\x", "/root\\x"},
      {"a%ZIVO_REG_TEST%%ZIVO_REG_TEST%b", "a/root/rootb"},
      {"%ZIVO_REG_UNSET%\\x", "%ZIVO_REG_UNSET%\\x"},
      {"100% %ZIVO_REG_TEST%", "100% /root"},
      {"50%%ZIVO_REG_TEST%", "50%/root"},
      {"%", "%"},
      {"%%", "%%"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExpandEnvironment(c.in), c.want);
  }
}

}  // namespace
}  // namespace zivo::platform::registry
