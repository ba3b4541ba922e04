#include "service/svc/cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/iphlp/iphlp.h"
#include "platform/iphlp/resolv_conf.h"

namespace zivo::svc {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;

constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cleanup_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ / "Zivo";
    fs::create_directories(data_ / "update");
    for (const char* f : {"device.key", "API.KEY", "protect.json", "update/zivo-setup-49.exe"})
      std::ofstream(data_ / f) << "x";
    fs::create_directories(root_ / "victim");
    std::ofstream(root_ / "victim/file") << "keep";
    fs::create_directory_symlink(root_ / "victim", data_ / "trap");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A profile whose folders the user planted links in.
  fs::path Profile(const std::string& name, bool hive) {
    const fs::path home = root_ / "home" / name;
    fs::create_directories(home / ".config/Welo Solutions/Zivo VPN");
    std::ofstream(home / ".config/Welo Solutions/Zivo VPN/settings.json") << "{}";
    fs::create_directories(home / ".local/share/Welo Solutions/Zivo VPN/cache");
    fs::create_directories(home / ".local/share/Welo Solutions/Other");
    fs::create_directories(home / ".config/autostart");
    std::ofstream(home / ".config/autostart/zivo.desktop") << "[Desktop Entry]\nExec=Zivo\n";
    std::ofstream(home / ".config/autostart/other.desktop") << "[Desktop Entry]\nExec=x\n";
    if (hive) {
      fs::create_directories(home / ".config/zivo");
      std::ofstream(home / ".config/zivo/registry.json")
          << R"({"keys":{"Software":{"keys":{"Zivo":{"keys":{"Window":{}}},"Other":{}}}}})";
    }
    return home;
  }

  reg::Options RegOpts(std::vector<reg::Account> accounts) {
    return {.machine_dir = (root_ / "zivo-registry").string(),
            .accounts = [accounts] { return accounts; }};
  }

  fs::path root_;
  fs::path data_;
};

TEST_F(CleanupTest, DataKeepsTheKeyFilesUnlessPurgedAndFollowsNoLink) {
  auto kept = internal::cleanData(data_.string(), false);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(Names(data_), (std::vector<std::string>{"API.KEY", "device.key"}));
  EXPECT_EQ(Names(root_ / "victim"), std::vector<std::string>{"file"});

  fs::create_directory_symlink(root_ / "victim", data_ / "trap");
  auto purged = internal::cleanData(data_.string(), true);
  ASSERT_TRUE(purged) << purged.error().Text();
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_EQ(Names(root_ / "victim"), std::vector<std::string>{"file"});

  EXPECT_TRUE(internal::cleanData(data_.string(), true));  // no folder: nothing to do
}

TEST_F(CleanupTest, StepsRunInOrderAndTheirErrorsJoin) {
  reg::Registry r(RegOpts({}));
  std::vector<std::string> ran;
  CleanupOptions o{.DataDir = data_.string(),
                   .Registry = &r,
                   .Firewall = [&]() -> base::Result<void> {
                     ran.push_back("firewall");
                     return base::Fail("commit refused");
                   },
                   .Wintun = [&]() -> base::Result<void> {
                     ran.push_back("wintun");
                     return base::Fail("driver busy");
                   }};
  auto r1 = Cleanup(false, o);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Text(), "firewall: commit refused\nwintun: driver busy");
  EXPECT_EQ(ran, (std::vector<std::string>{"firewall", "wintun"}));
  // The data step ran all the same, and kept the keys.
  EXPECT_EQ(Names(data_), (std::vector<std::string>{"API.KEY", "device.key"}));

  // A data folder that is itself a link is refused, not followed.
  fs::remove_all(data_);
  fs::create_directory_symlink(root_ / "victim", data_);
  o.Firewall = {};
  o.Wintun = {};
  auto r2 = Cleanup(true, o);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text().rfind("data: open " + data_.string() + ": ", 0), 0u)
      << r2.error().Text();
  EXPECT_EQ(Names(root_ / "victim"), std::vector<std::string>{"file"});
}

// A service that died while connected left its servers in the resolver file and the old state in
// its data folder: the clean-up puts the file back before the folder goes, as `remove` and the
// next start would.
TEST_F(CleanupTest, TheResolverFileOfADeadTunnelIsPutBackBeforeTheDataGoes) {
  const fs::path resolv = root_ / "resolv.conf";
  const std::string old = "nameserver 192.0.2.53\nsearch lan\n";
  std::ofstream(resolv) << old;
  const std::string saved = (data_ / "resolv.saved").string();
  {
    platform::iphlp::internal::ResolvConf file(resolv.string(), saved);
    ASSERT_TRUE(file.Write({base::IpAddr::Parse("10.8.0.1").value()},
                           {{.index = 2147483000, .name = "zivo-gone"}}));
  }  // the service dies: nothing put back
  reg::Registry r(RegOpts({}));
  CleanupOptions o{.DataDir = data_.string(), .Registry = &r, .Resolver = [&] {
                     return platform::iphlp::RestoreResolvConf(saved);
                   }};
  ASSERT_TRUE(Cleanup(false, o));
  std::ifstream in(resolv);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old);
  EXPECT_EQ(Names(data_), (std::vector<std::string>{"API.KEY", "device.key"}));

  o.Resolver = [] { return base::Result<bool>(base::Fail("read resolv.saved: bad json")); };
  auto failed = Cleanup(false, o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "resolver: read resolv.saved: bad json");
}

// The host route and the policy rules a dead run left go while its route record is still there,
// with either word; their failure is the step's.
TEST_F(CleanupTest, TheRoutesOfADeadRunGoBeforeTheirRecord) {
  reg::Registry r(RegOpts({}));
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge);
    std::ofstream(data_ / "routes.json") << R"({"routes":[]})";
    int runs = 0;
    CleanupOptions o{.DataDir = data_.string(), .Registry = &r, .Routes = [&] {
                       ++runs;
                       EXPECT_TRUE(fs::exists(data_ / "routes.json"));
                       return base::Result<void>(base::Fail("delete route 192.0.2.10/32: busy"));
                     }};
    auto cleaned = Cleanup(purge, o);
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error().Text(), "routes: delete route 192.0.2.10/32: busy");
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(fs::exists(data_ / "routes.json"));
  }
}

// The product's machine files beside the data folder: its folders go with either word, the
// machine key's only with a purge; a link in a folder's place is removed as itself.
TEST_F(CleanupTest, ProductFilesGoAndTheKeysOnlyWithAPurge) {
  for (const char* f : {"zivo-wfp/state.json", "zivo-wfp/lock", "zivo-registry/machine.json",
                        "zivo-dpapi/machine.key"}) {
    fs::create_directories((root_ / f).parent_path());
    std::ofstream(root_ / f) << "x";
  }
  fs::create_directory_symlink(root_ / "victim", root_ / "zivo-scm");
  reg::Registry r(RegOpts({}));
  int group = 0;
  CleanupOptions o{
      .DataDir = data_.string(),
      .Registry = &r,
      .ProductDirs = {(root_ / "zivo-wfp").string(), (root_ / "zivo-registry").string(),
                      (root_ / "zivo-scm").string(), (root_ / "never-made").string()},
      .KeyDirs = {(root_ / "zivo-dpapi").string()},
      .AppGroup = [&] {
        ++group;
        return base::Result<void>();
      }};
  auto kept = Cleanup(false, o);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"Zivo", "victim", "zivo-dpapi"}));
  EXPECT_EQ(Names(data_), (std::vector<std::string>{"API.KEY", "device.key"}));
  EXPECT_EQ(Names(root_ / "victim"), std::vector<std::string>{"file"});
  EXPECT_EQ(group, 0) << "the program group goes with a purge only";

  auto purged = Cleanup(true, o);
  ASSERT_TRUE(purged) << purged.error().Text();
  EXPECT_EQ(Names(root_), std::vector<std::string>{"victim"});
  EXPECT_EQ(group, 1);

  o.AppGroup = [] { return base::Result<void>(base::Fail("groupdel: group busy")); };
  EXPECT_EQ(Cleanup(true, o).error().Text(), "group: groupdel: group busy");
}

TEST_F(CleanupTest, UsersAreCleanedThroughTheirHives) {
  const fs::path ann = Profile("ann", true);
  const fs::path bob = Profile("bob", false);
  const fs::path admin = Profile("admin", true);  // root's profile: S-1-5-18, passed over
  // Bob's roaming vendor folder is a link to someone else's.
  fs::create_directories(root_ / "victim/Welo Solutions/Zivo VPN");
  fs::remove_all(bob / ".config/Welo Solutions");
  fs::create_directory_symlink(root_ / "victim/Welo Solutions", bob / ".config/Welo Solutions");

  reg::Registry r(RegOpts({{0, admin.string()}, {1000, ann.string()}, {1001, bob.string()}}));
  auto cleaned = internal::cleanUsers(r);
  ASSERT_TRUE(cleaned) << cleaned.error().Text();

  // Ann: the Run value and the Software\Zivo tree are gone, the rest of her hive stays.
  ASSERT_TRUE(r.LoadHive("check", ann.string()));
  EXPECT_TRUE(r.OpenKey(reg::Root::kUsers, "check\\Software\\Zivo").error().Is(reg::kErrNotFound));
  EXPECT_TRUE(r.OpenKey(reg::Root::kUsers, "check\\Software\\Other"));
  r.UnloadHive("check");
  EXPECT_EQ(Names(ann / ".config/autostart"), std::vector<std::string>{"other.desktop"});
  // Bob has no hive, so there is no Run key of his to clean (as a profile without NTUSER.DAT).
  EXPECT_EQ(Names(bob / ".config/autostart"),
            (std::vector<std::string>{"other.desktop", "zivo.desktop"}));
  for (const fs::path& home : {ann, bob}) {
    SCOPED_TRACE(home.string());
    EXPECT_FALSE(fs::exists(home / ".local/share/Welo Solutions/Zivo VPN"));
    EXPECT_EQ(Names(home / ".local/share/Welo Solutions"), std::vector<std::string>{"Other"});
  }
  EXPECT_FALSE(fs::exists(ann / ".config/Welo Solutions"));
  EXPECT_TRUE(fs::exists(root_ / "victim/Welo Solutions/Zivo VPN"));
  // Root's profile is not a user's.
  EXPECT_TRUE(fs::exists(admin / ".config/autostart/zivo.desktop"));
  EXPECT_TRUE(fs::exists(admin / ".config/Welo Solutions/Zivo VPN"));
  // Every mount is undone.
  EXPECT_TRUE(r.OpenKey(reg::Root::kUsers, "ZivoCleanup_S-1-5-21-0-0-0-1000")
                  .error()
                  .Is(reg::kErrNotFound));
}

TEST_F(CleanupTest, HivesInPlaceAndHivesThatDoNotLoad) {
  const fs::path ann = Profile("ann", true);
  const fs::path bob = Profile("bob", true);
  std::ofstream(bob / ".config/zivo/registry.json") << "not json";
  reg::Registry r(RegOpts({{1000, ann.string()}, {1001, bob.string()}}));
  // Ann is signed in: her hive is loaded under her SID and cleaned there.
  ASSERT_TRUE(r.LoadHive("S-1-5-21-0-0-0-1000", ann.string()));

  auto cleaned = internal::cleanUsers(r);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().Text(), "S-1-5-21-0-0-0-1001: load hive: hive " + bob.string() +
                                        "/.config/zivo/registry.json: not a JSON object");
  EXPECT_TRUE(r.OpenKey(reg::Root::kUsers, "S-1-5-21-0-0-0-1000\\Software\\Zivo")
                  .error()
                  .Is(reg::kErrNotFound));
  EXPECT_TRUE(r.OpenKey(reg::Root::kUsers, "S-1-5-21-0-0-0-1000\\" + std::string(kRun)));
  EXPECT_TRUE(r.GetValue(reg::Root::kUsers, "S-1-5-21-0-0-0-1000\\" + std::string(kRun), "Zivo")
                  .error()
                  .Is(reg::kErrNotFound));
  // Bob's folders are cleaned although his hive is not.
  EXPECT_FALSE(fs::exists(bob / ".config/Welo Solutions"));
}

}  // namespace
}  // namespace zivo::svc
