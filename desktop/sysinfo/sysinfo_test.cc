/*
 * Tests the sysinfo rules with tables of cases, and the Read* functions against temporary folders
 * laid out like sysfs, os-release, /proc and unit folders. Each table loop names the current case
 * with SCOPED_TRACE. AdapterKindTest keeps one FakeIpHelper and one temporary sysfs. Add gives an
 * interface its row and IPv4 connection state, Default gives it default routes, and Driver gives
 * it a driver link. The case loop empties all of these before each setup.
 */
#include "desktop/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/iphlp/fake.h"

namespace zivo::desktop {
namespace {

namespace fs = std::filesystem;
namespace iphlp = platform::iphlp;
using namespace std::chrono_literals;
using platform::sysinfo::AntivirusModel;

TEST(DeviceModel, FromBiosTexts) {
  // 256 characters is one past the limit BiosText accepts, so the maker is dropped and the product
  // stands alone.
  const std::string long_text(256, 'x');
  std::string e_acute_200;
  for (int i = 0; i < 200; ++i)
    e_acute_200 += "\xc3\xa9";
  struct Case {
    const char* name;
    std::string maker, product, want;
  } cases[] = {
      {"maker and product", "Dell Inc.", "XPS 13", "Dell Inc. XPS 13"},
      {"product begins with the maker", "LENOVO", "Lenovo ThinkPad", "Lenovo ThinkPad"},
      {"placeholder maker in capitals", "To Be Filled By O.E.M.", "B450M", "B450M"},
      {"placeholder product", "ASUS", "System Product Name", "ASUS"},
      {"both placeholders", "Default string", "NOT SPECIFIED", ""},
      {"trimmed before the test", "  none  ", "\tX1\n", "X1"},
      {"only a product", "", "Surface", "Surface"},
      {"a 256-character maker", long_text, "P", "P"},
      {"255 characters", std::string(255, 'y'), "", std::string(255, 'y')},
      // Characters, not bytes: 200 two-byte letters fit.
      {"multi-byte text", "", e_acute_200, e_acute_200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both texts pass through BiosText first, as in ReadDeviceModel, so trimming and the length
    // limit apply before the placeholder test; "  none  " trims to the placeholder "none".
    EXPECT_EQ(DeviceModel(BiosText(c.maker), BiosText(c.product)), c.want);
  }
}

TEST(OsFacts, DisplayNameVersionAndArch) {
  // 22000 is the first build that gets the rename; 21999 on the next line keeps Windows 10.
  EXPECT_EQ(OsDisplayName("Windows 10 Pro", 22000, "23H2"), "Windows 11 Pro 23H2");
  EXPECT_EQ(OsDisplayName("Windows 10 Pro", 21999, ""), "Windows 10 Pro");
  EXPECT_EQ(OsDisplayName("Debian GNU/Linux 12 (bookworm)", 0, ""),
            "Debian GNU/Linux 12 (bookworm)");
  struct Case {
    const char* release;
    const char* want;
  } versions[] = {{"6.1.0-18-amd64", "6.1.0"},
                  {"5.15.153.1-microsoft", "5.15.153"},
                  {"6.8", "6.8.0"},
                  {"6", "10.0"},
                  {"", "10.0"},
                  {"x6.1.0", "10.0"}};
  for (const auto& v : versions)
    EXPECT_EQ(OsVersion(v.release), v.want) << v.release;
  EXPECT_EQ(NativeArch("aarch64"), "arm64");
  EXPECT_EQ(NativeArch("arm64"), "arm64");
  EXPECT_EQ(NativeArch("x86_64"), "x64");
  EXPECT_EQ(NativeArch("riscv64"), "x64");
}

TEST(OsFacts, ReadFromMovedRoots) {
  char tmpl[] = "/tmp/desktop_sysinfo.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "class/dmi/id");
  std::ofstream(root / "class/dmi/id/sys_vendor") << "QEMU\n";
  std::ofstream(root / "class/dmi/id/product_name") << "Standard PC (Q35 + ICH9, 2009)\n";
  // sysfs points at the temporary folder, whose class/dmi/id holds the two DMI texts; the
  // os-release file does not exist yet.
  const platform::sysinfo::Roots roots{.sysfs = root.string(),
                                       .os_release = {(root / "os-release").string()}};
  // Neither text is a placeholder and the product does not begin with the maker, so the two are
  // joined with a space once their newlines are trimmed.
  EXPECT_EQ(ReadDeviceModel(roots), "QEMU Standard PC (Q35 + ICH9, 2009)");
  // With no os-release file, neither PRETTY_NAME nor NAME is found, so the fallback "Linux" comes
  // back.
  EXPECT_EQ(ReadOsDisplayName(roots), "Linux");
  std::ofstream(root / "os-release") << "NAME=\"Debian GNU/Linux\"\n";
  EXPECT_EQ(ReadOsDisplayName(roots), "Debian GNU/Linux");
  // Appended after NAME; PRETTY_NAME still wins, whatever its position in the file.
  std::ofstream(root / "os-release", std::ios::app) << "PRETTY_NAME=\"Debian 12\"\n";
  EXPECT_EQ(ReadOsDisplayName(roots), "Debian 12");
  fs::remove_all(root);
}

// In the last case the 5001 ms product is past the 5000 ms kAntivirusFetchLimit, so the list ends
// there and "never" is not reached, while exactly 5000 ms is still accepted.
TEST(Antivirus, DistinctNamesUpToEightUntilAFetchFails) {
  struct Case {
    const char* name;
    std::vector<AntivirusModel::Product> products;
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, {}},
      {"a repeat is listed once, empty names skipped",
       {{"Defender"}, {""}, {"Guard"}, {"Defender"}, {"defender"}},
       {"Defender", "Guard", "defender"}},
      {"a ninth is left out",
       {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}, {"6"}, {"7"}, {"8"}, {"9"}},
       {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {"a fetch of 5 s is waited for, one past it ends the list",
       {{"slow", 5000ms}, {"slower", 5001ms}, {"never"}},
       {"slow"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AntivirusModel model(c.products);
    EXPECT_EQ(QueryAntivirusNames(model), c.want);
  }
}

TEST(Antivirus, EveryKnownProductRunningGivesTheFirstEightOnce) {
  char tmpl[] = "/tmp/antivirus.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const auto& known = platform::sysinfo::KnownAntivirusProducts();
  // There are more known products than the limit, so the cut at eight is really tested.
  ASSERT_GT(known.size(), kMaxAntivirusNames);
  // Every daemon of every product running (a product without one enabled): each product is
  // listed once, those past the eighth not at all.
  int pid = 100;
  std::vector<std::string> want;
  for (const auto& product : known) {
    for (std::string_view program : product.processes) {
      // Each program gets its own numbered folder under proc, starting at 101.
      const fs::path dir = root / "proc" / std::to_string(++pid);
      fs::create_directories(dir);
      // cmdline holds the program path followed by a NUL, as /proc lays out argv.
      std::ofstream(dir / "cmdline") << "/opt/x/" << program << std::string(1, '\0');
    }
    if (product.processes.empty()) {
      fs::create_directories(root / "units/multi-user.target.wants");
      // A product with no processes is shown as running through its first unit's name, placed as a
      // link in multi-user.target.wants.
      fs::create_symlink("/x", root / "units/multi-user.target.wants" / product.units.front());
    }
    // want keeps the first eight display names in catalogue order, which is the order
    // QueryAntivirusNames is expected to return them.
    if (want.size() < kMaxAntivirusNames)
      want.emplace_back(product.display_name);
  }
  auto query = platform::sysinfo::RecogniseAntivirus(
      {.proc = (root / "proc").string(), .unit_dirs = {(root / "units").string()}});
  EXPECT_EQ(QueryAntivirusNames(*query), want);
  fs::remove_all(root);
}

class AdapterKindTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/adapter_kind.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    sysfs_ = tmpl;
  }
  void TearDown() override { fs::remove_all(sysfs_); }

  // An interface with its row and connection; its default routes come from the case.
  void Add(iphlp::Luid luid, std::string name, std::uint32_t type, std::string alias = "",
           bool connected = true) {
    // The index equals the LUID, so a case picks the lowest-index tie-break through the LUIDs it
    // chooses.
    ip_.interfaces[luid] = {.luid = luid,
                            .index = static_cast<std::uint32_t>(luid),
                            .name = name,
                            .alias = alias,
                            .type = type};
    // Only IPv4 settings are made, and ActiveAdapterKind reads those first; connected = false
    // marks the interface as down.
    ip_.settings[{luid, iphlp::Family::kIPv4}] = {.luid = luid, .connected = connected};
  }
  void Default(iphlp::Luid luid, std::uint32_t metric, bool v6 = false) {
    auto& table = v6 ? ip_.routes6 : ip_.routes4;
    table.push_back({.destination = *base::IpPrefix::Parse(v6 ? "::/0" : "0.0.0.0/0"),
                     .next_hop = *base::IpAddr::Parse(v6 ? "fe80::1" : "192.0.2.1"),
                     .luid = luid,
                     .index = static_cast<std::uint32_t>(luid),
                     .metric = metric});
  }
  void Driver(const std::string& name, const std::string& driver) {
    const fs::path dev = fs::path(sysfs_) / "class/net" / name / "device";
    fs::create_directories(dev);
    fs::create_directories(fs::path(sysfs_) / "bus/usb/drivers" / driver);
    // Mirrors the layout DriverOf reads: class/net/<name>/device/driver links to a folder named
    // after the driver.
    fs::create_directory_symlink(fs::path(sysfs_) / "bus/usb/drivers" / driver, dev / "driver");
  }

  std::string sysfs_;
  iphlp::FakeIpHelper ip_;
};

TEST_F(AdapterKindTest, ThePhysicalAdapterWithTheLowestMetric) {
  using iphlp::kIfTypeEthernet, iphlp::kIfTypeWifi, iphlp::kIfTypeTunnel;
  struct Case {
    const char* name;
    std::function<void(AdapterKindTest&)> setup;
    const char* want;
  } cases[] = {
      {"nothing", [](auto&) {}, ""},
      {"an interface without a default route", [](auto& t) { t.Add(2, "eth0", kIfTypeEthernet); },
       ""},
      {"wired",
       [](auto& t) {
         t.Add(2, "eth0", kIfTypeEthernet);
         t.Default(2, 100);
       },
       "ethernet"},
      {"the VPN's tunnel with a lower metric is skipped",
       [](auto& t) {
         t.Add(2, "eth0", kIfTypeEthernet);
         t.Default(2, 100);
         // Excluded twice over, by its tunnel type and by the "zivo" mark in its alias; otherwise
         // its metric of 1 would beat eth0's 100.
         t.Add(3, "zivo0", kIfTypeTunnel, "Zivo");
         t.Default(3, 1);
       },
       "ethernet"},
      {"marks in the name or the alias, in any case, exclude",
       [](auto& t) {
         t.Add(2, "wlan0", kIfTypeWifi);
         t.Default(2, 600);
         // Marks match in any case and as substrings, so "eth-WireGuard", "my AmneziaVPN" and
         // "TAP-Windows Adapter" are all excluded despite their ethernet type.
         t.Add(3, "eth-WireGuard", kIfTypeEthernet);
         t.Default(3, 1);
         t.Add(4, "eth1", kIfTypeEthernet, "my AmneziaVPN");
         t.Default(4, 1);
         t.Add(5, "tap0", kIfTypeEthernet, "TAP-Windows Adapter");
         t.Default(5, 1);
       },
       "wifi"},
      {"loopback and disconnected interfaces are no candidates",
       [](auto& t) {
         t.Add(1, "lo", iphlp::kIfTypeLoopback);
         // The loopback and the disconnected eth0 both have metric 0 and would win as candidates;
         // wlan0 at 50 is the only candidate left.
         t.Default(1, 0);
         t.Add(2, "eth0", kIfTypeEthernet, "", false);
         t.Default(2, 0);
         t.Add(3, "wlan0", kIfTypeWifi);
         t.Default(3, 50);
       },
       "wifi"},
      {"the IPv4 metric over the IPv6 one",
       [](auto& t) {
         t.Add(2, "eth0", kIfTypeEthernet);
         t.Default(2, 300);
         // The IPv4 300 overrides this IPv6 metric of 1, so wlan0's 200 wins.
         t.Default(2, 1, true);
         t.Add(3, "wlan0", kIfTypeWifi);
         t.Default(3, 200);
       },
       "wifi"},
      {"IPv6 alone counts",
       [](auto& t) {
         t.Add(3, "wlan0", kIfTypeWifi);
         t.Default(3, 200, true);
       },
       "wifi"},
      {"equal metrics: the lowest index",
       [](auto& t) {
         // LUIDs 7 and 4 give indexes 7 and 4; with both metrics at 100, the lower index (wlan0)
         // wins.
         t.Add(7, "eth0", kIfTypeEthernet);
         t.Default(7, 100);
         t.Add(4, "wlan0", kIfTypeWifi);
         t.Default(4, 100);
       },
       "wifi"},
      {"a phone's USB network",
       [](auto& t) {
         t.Add(2, "usb0", kIfTypeEthernet);
         t.Default(2, 100);
         t.Driver("usb0", "rndis_host");
       },
       "hotspot"},
      {"another USB driver stays ethernet",
       [](auto& t) {
         t.Add(2, "eth0", kIfTypeEthernet);
         t.Default(2, 100);
         // A driver outside the tether list leaves an ethernet-typed link as "ethernet".
         t.Driver("eth0", "r8152");
       },
       "ethernet"},
      {"mobile broadband",
       [](auto& t) {
         t.Add(2, "wwan0", iphlp::kIfTypeMobileBroadband);
         t.Default(2, 100);
       },
       "hotspot"},
      {"other types",
       [](auto& t) {
         // A type outside loopback, tunnel, wifi, ethernet and the two mobile-broadband types
         // falls through to "other".
         t.Add(2, "ppp0", 23);
         t.Default(2, 100);
       },
       "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so its fake tables and sysfs are emptied before each setup;
    // otherwise an earlier case's interfaces and driver links would still compete.
    ip_.interfaces.clear();
    ip_.settings.clear();
    ip_.routes4.clear();
    ip_.routes6.clear();
    fs::remove_all(sysfs_);
    fs::create_directories(sysfs_);
    c.setup(*this);
    EXPECT_EQ(ActiveAdapterKind(ip_, sysfs_), c.want);
  }
}

}  // namespace
}  // namespace zivo::desktop
