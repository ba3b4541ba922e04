// The Manager in a network namespace of the test's own, with the real proxy-core transport over
// its stand-in and the real kill switch rendered to nftables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/iphlp/netns/netns.h"
#include "platform/wfp/nft.h"
#include "platform/wintun/wintun.h"
#include "service/engine/guard.h"
#include "service/engine/manager.h"
#include "service/engine/xray_transport.h"
#include "service/firewall/firewall.h"

namespace zivo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::iphlp::netns::RunInNewNetns;
using platform::iphlp::netns::Shell;
using Strings = std::vector<std::string>;

// fake-xray builds beside the test programs.
fs::path StandInProgram() {
  return fs::canonical("/proc/self/exe").parent_path() / "fake-xray";
}

// What the Manager reports, as the service would broadcast it, and its log.
class Reports {
 public:
  void Add(std::string text) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(text));
    }
    cv_.notify_all();
  }
  void Log(std::string_view line) {
    std::lock_guard lock(mu_);
    logs_.emplace_back(line);
  }
  // Waits (a watchdog, not a time under test) until `n` events came.
  Strings Await(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return events_.size() >= n; });
    return events_;
  }
  Strings Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Strings events_;
  Strings logs_;
};

// The kill switch's dynamic set for each connect run, as the service's controller makes it.
class KillSwitch final : public Guard {
 public:
  KillSwitch(platform::wfp::Options platform, Strings apps)
      : fw_({}, std::move(platform)), apps_(std::move(apps)) {}
  base::Result<void> On(std::shared_ptr<const AwgConfig> cfg) override {
    return fw_.On(GuardRules(*cfg, apps_, true));
  }
  void Off() override { fw_.Off(); }

 private:
  firewall::Firewall fw_;
  Strings apps_;
};

Strings Lines(const std::string& text) {
  Strings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// A process whose program is `exe` runs.
bool Running(const fs::path& exe) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == exe)
      return true;
  }
  return false;
}

template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::shared_ptr<const AwgConfig> ForcedReality() {
  auto cfg = std::make_shared<AwgConfig>();
  cfg->Host = base::IpAddr::Parse("203.0.113.7").value();
  cfg->Ports.push_back({.Port = 51820, .Address = {base::IpPrefix::Parse("10.8.0.2/32").value()}});
  cfg->DNS = {base::IpAddr::Parse("10.8.0.1").value()};
  cfg->Allowed = {base::IpPrefix::Parse("0.0.0.0/0").value()};
  auto reality = std::make_shared<ipc::Reality>();
  reality->UUID = "0b6f4a8e-3c1d-4f2a-9e7b-5d8c1a2b3c4d";
  reality->PublicKey = "PUBKEY";
  reality->ShortID = "ab12";
  cfg->Reality = std::move(reality);
  cfg->ForceReality = true;
  return cfg;
}

TEST(ManagerNetns, RealityOverTheStandInWithTheKillSwitch) {
  const fs::path stand_in = StandInProgram();
  if (!fs::exists(stand_in))
    GTEST_SKIP() << "fake-xray is not built beside this test";
  RunInNewNetns([&] {
    // A physical link with a default route, for the host route to the server.
    Shell(
        "ip link add phys0 type veth peer name phys1 && ip link set phys1 up && "
        "ip addr add 192.0.2.2/24 dev phys0 && ip link set phys0 up && "
        "ip route add default via 192.0.2.1 dev phys0");
    std::string dir = "/tmp/zivo-manager-netns-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const fs::path xray_exe = fs::path(dir) / "xray.exe";
    fs::copy_file(stand_in, xray_exe);
    // The first program ends by itself a while after its adapter is up.
    std::ofstream(fs::path(dir) / "fake-xray.json")
        << R"({"rx_bps":200000,"tx_bps":100000,"exit_code":0,"exit_after_ms":3000})";

    Reports reports;
    KillSwitch guard({.dir = dir + "/zivo-wfp", .renderer = platform::wfp::NftRenderer({})},
                     {fs::canonical("/proc/self/exe").string(), xray_exe.string()});
    {
      Manager mgr({
          .OnState = [&](std::string_view t) { reports.Add(std::string(t)); },
          .OnNote = [&](std::string_view t) { reports.Add("note:" + std::string(t)); },
          .OnPhase = [&](std::string_view t) { reports.Add("phase:" + std::string(t)); },
          .Logf = [&](std::string_view line) { reports.Log(line); },
          .Answers = [](const base::Context&, const std::string&) { return true; },
          .Guard = &guard,
          .NewXray = [&](LogFunc logf) { return XrayTransportOf(logf, {.folder = dir}); },
      });
      mgr.Connect(ForcedReality());
      ASSERT_EQ(reports.Await(2), (Strings{"connecting", "connected"}))
          << ::testing::PrintToString(reports.Logs());
      EXPECT_EQ(mgr.Transport(), "xray");
      const TunnelStats first = mgr.Stats();
      EXPECT_TRUE(Eventually([&] {
        const TunnelStats now = mgr.Stats();
        return now.rx > first.rx && now.tx > first.tx;
      })) << "the counters did not grow";
      // A rule of the tunnel lets the program's adapter through, by its own address.
      const std::string table = Shell("nft list table inet zivo");
      EXPECT_TRUE(std::ranges::any_of(Lines(table), [](const std::string& rule) {
        return rule.find("comment \"Zivo: tunnel\"") != std::string::npos &&
               rule.find("172.19.233.1") != std::string::npos &&
               rule.find("172.19.233.0/30") == std::string::npos;
      })) << table;

      // The next program runs on.
      std::ofstream(fs::path(dir) / "fake-xray.json") << R"({"rx_bps":200000,"tx_bps":100000})";
      EXPECT_EQ(reports.Await(5), (Strings{"connecting", "connected", "note:drop_xrayExit",
                                           "connecting", "connected"}))
          << ::testing::PrintToString(reports.Logs());

      mgr.Disconnect();
      EXPECT_EQ(reports.Await(6), (Strings{"connecting", "connected", "note:drop_xrayExit",
                                           "connecting", "connected", "disconnected"}));
      EXPECT_FALSE(Running(xray_exe));
      EXPECT_FALSE(platform::wintun::FindAdapterByAlias("Zivo X").has_value());
      EXPECT_EQ(Shell("nft list tables").find("inet zivo"), std::string::npos);
    }
    fs::remove_all(dir);
  });
}

}  // namespace
}  // namespace zivo::engine
