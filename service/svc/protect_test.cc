#include "service/svc/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

namespace zivo::svc {
namespace {

namespace fs = std::filesystem;
namespace wfp = platform::wfp;
using base::json::Raw;

// Keeps the last set it was given; refuses the sets that `refuse` picks.
class FakeRenderer final : public wfp::Renderer {
 public:
  base::Result<void> Apply(std::span<const wfp::Filter> filters) override {
    if (refuse && refuse(filters))
      return base::Fail("table refused");
    table.assign(filters.begin(), filters.end());
    return {};
  }
  std::optional<std::vector<base::IpAddr>> Tracked() override { return tracked; }
  std::function<bool(std::span<const wfp::Filter>)> refuse;
  // The addresses the kernel's tracked flows name; none: not known.
  std::optional<std::vector<base::IpAddr>> tracked;
  size_t Count(std::string_view name) const {
    size_t n = 0;
    for (const auto& f : table)
      n += f.display.name == name;
    return n;
  }
  std::vector<wfp::Filter> table;
};

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ProtectTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           fmt::format("protect-{}-{}", getpid(),
                       testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Zivo");
    std::ofstream(dir_ / "Zivo-app") << "x";
    platform_ = {.dir = (dir_ / "zivo-wfp").string(), .renderer = renderer_};
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<protect> Make() {
    return newProtect((dir_ / "Zivo").string(), (dir_ / "Zivo-app").string(),
                      [this](std::string_view line) { log_.emplace_back(line); }, platform_);
  }
  void Write(const std::string& json) { std::ofstream(dir_ / "Zivo" / "protect.json") << json; }
  bool Strict() { return firewall::StrictInstalled(platform_); }
  // The tunnel addresses the strict set binds, sorted.
  std::vector<std::string> Bound() {
    std::vector<std::string> out;
    const firewall::TunnelBinding b = firewall::StrictBinding(platform_).value();
    for (const base::IpPrefix& p : b.Tunnel)
      out.push_back(p.ToString());
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::shared_ptr<const engine::AwgConfig> FullTunnel() {
    auto cfg = std::make_shared<engine::AwgConfig>();
    cfg->Ports.push_back({.Port = 51820, .Address = {*base::IpPrefix::Parse("10.7.0.2/32")}});
    cfg->DNS = {*base::IpAddr::Parse("10.7.0.53")};
    cfg->Allowed = {*base::IpPrefix::Parse("0.0.0.0/0"), *base::IpPrefix::Parse("::/0")};
    return cfg;
  }

  fs::path dir_;
  std::shared_ptr<FakeRenderer> renderer_ = std::make_shared<FakeRenderer>();
  wfp::Options platform_;
  std::vector<std::string> log_;
};

TEST_F(ProtectTest, AppsAreThisProgramXrayBesideItAndTheDesktopProgram) {
  auto p = Make();
  const fs::path self = fs::canonical("/proc/self/exe");
  EXPECT_EQ(p->apps(),
            (std::vector<std::string>{self.string(), (self.parent_path() / "xray.exe").string(),
                                      (dir_ / "Zivo-app").string()}));
}

TEST_F(ProtectTest, SettingsFromTheFile) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    protectSettings want;
    bool logged;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {false, true}, false},
      {"kill switch only", R"({"killSwitch":true})", {true, true}, false},
      {"names without regard to case, others ignored",
       R"({"KILLSWITCH":true,"LanAccess":false,"extra":1})",
       {true, false},
       false},
      {"a bad member keeps its default",
       R"({"killSwitch":"yes","lanAccess":false})",
       {false, false},
       true},
      {"not JSON", "{", {false, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "Zivo" / "protect.json");
    if (c.file)
      Write(*c.file);
    log_.clear();
    EXPECT_EQ(Make()->settings(), c.want);
    ASSERT_EQ(log_.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_TRUE(log_[0].starts_with("kill switch settings: ")) << log_[0];
    }
  }
}

TEST_F(ProtectTest, StartAppliesTheSavedKillSwitch) {
  auto p = Make();
  p->start();
  EXPECT_FALSE(Strict());
  EXPECT_FALSE(fs::exists(dir_ / "Zivo" / "protect.json"));  // nothing written until a change
  EXPECT_EQ(log_, (std::vector<std::string>{"kill switch strict false"}));

  Write(R"({"killSwitch":true})");
  log_.clear();
  p = Make();
  p->start();
  EXPECT_TRUE(Strict());
  EXPECT_EQ(renderer_->Count("Zivo: lan"), 4u);
  EXPECT_EQ(log_, (std::vector<std::string>{"kill switch strict true"}));
}

TEST_F(ProtectTest, SettersSaveThenApply) {
  auto p = Make();
  ASSERT_TRUE(p->setKillSwitch(true));
  EXPECT_TRUE(Strict());
  const fs::path file = dir_ / "Zivo" / "protect.json";
  EXPECT_EQ(Slurp(file), R"({"killSwitch":true,"lanAccess":true})");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(p->setLanAccess(false));
  EXPECT_EQ(renderer_->Count("Zivo: lan"), 0u);
  EXPECT_EQ(renderer_->Count("Zivo: block"), 4u);
  EXPECT_EQ(Slurp(file), R"({"killSwitch":true,"lanAccess":false})");
  EXPECT_EQ(base::json::Write(p->settings()).value(), R"({"killSwitch":true,"lanAccess":false})");

  ASSERT_TRUE(p->setKillSwitch(false));
  EXPECT_FALSE(Strict());
  EXPECT_EQ(log_, (std::vector<std::string>{"kill switch strict true", "kill switch strict true",
                                            "kill switch strict false"}));
  // A new controller reads what was saved.
  EXPECT_EQ(Make()->settings(), (protectSettings{false, false}));
}

TEST_F(ProtectTest, AFailedSaveKeepsTheNewValueInForceAndSaysSo) {
  auto p = Make();
  fs::create_directory(dir_ / "Zivo" / "protect.json.tmp");
  auto kill = p->setKillSwitch(true);
  ASSERT_FALSE(kill.has_value());
  EXPECT_TRUE(kill.error().Text().starts_with("open ")) << kill.error().Text();
  EXPECT_TRUE(Strict());
  EXPECT_FALSE(p->setLanAccess(false).has_value());
  EXPECT_EQ(renderer_->Count("Zivo: lan"), 0u);
  EXPECT_EQ(p->settings(), (protectSettings{true, false}));
  EXPECT_FALSE(fs::exists(dir_ / "Zivo" / "protect.json"));
  // The next save writes what is in force.
  fs::remove(dir_ / "Zivo" / "protect.json.tmp");
  ASSERT_TRUE(p->setLanAccess(false));
  EXPECT_EQ(Slurp(dir_ / "Zivo" / "protect.json"), R"({"killSwitch":true,"lanAccess":false})");
}

// A setting is reported on only while its rules are in force.
TEST_F(ProtectTest, RulesThatCannotBePutInForceAreNotReported) {
  auto strict_set = [](std::span<const wfp::Filter> f) {
    return std::any_of(f.begin(), f.end(), [](const auto& x) { return x.persistent; });
  };
  {
    SCOPED_TRACE("setKillSwitch");
    auto p = Make();
    renderer_->refuse = strict_set;
    auto set = p->setKillSwitch(true);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().Text(), "WFP commit: table refused");
    EXPECT_EQ(p->settings(), (protectSettings{false, true}));
    EXPECT_FALSE(fs::exists(dir_ / "Zivo" / "protect.json"));
    EXPECT_EQ(log_,
              (std::vector<std::string>{"kill switch strict true: WFP commit: table refused"}));
  }
  {
    SCOPED_TRACE("start, then the next connect run");
    Write(R"({"killSwitch":true})");
    auto p = Make();
    p->start();
    EXPECT_EQ(p->settings(), (protectSettings{false, true}));
    renderer_->refuse = nullptr;
    ASSERT_TRUE(p->On(FullTunnel()));
    EXPECT_TRUE(Strict());
    EXPECT_EQ(p->settings(), (protectSettings{true, true}));
    p->Off();
  }
  {
    SCOPED_TRACE("setLanAccess: the dynamic set refused, the strict set back as it was");
    auto p = Make();
    p->start();
    ASSERT_TRUE(p->On(FullTunnel()));
    const size_t filters = renderer_->table.size();
    const size_t lan = renderer_->Count("Zivo: lan");
    ASSERT_EQ(lan, 8u);  // the strict set's and the dynamic set's
    // The dynamic swap: both sets of the tunnel in one table, for a moment.
    renderer_->refuse = [](std::span<const wfp::Filter> f) {
      return std::count_if(f.begin(), f.end(), [](const auto& x) {
               return !x.persistent && x.display.name == "Zivo: tunnel";
             }) > 4;
    };
    EXPECT_FALSE(p->setLanAccess(false).has_value());
    EXPECT_EQ(p->settings(), (protectSettings{true, true}));
    EXPECT_EQ(renderer_->table.size(), filters);
    EXPECT_EQ(renderer_->Count("Zivo: lan"), lan);
    EXPECT_EQ(Slurp(dir_ / "Zivo" / "protect.json"), R"({"killSwitch":true})");
    renderer_->refuse = nullptr;
    p->Off();
  }
}

TEST_F(ProtectTest, PauseLiftsTheStrictSetUntilTheNextConnect) {
  Write(R"({"killSwitch":true})");
  auto p = Make();
  p->start();
  ASSERT_TRUE(Strict());
  ASSERT_TRUE(p->allowInternet());
  EXPECT_FALSE(Strict());
  ASSERT_TRUE(p->setLanAccess(false));
  EXPECT_FALSE(Strict());
  ASSERT_TRUE(p->On(FullTunnel()));
  EXPECT_TRUE(Strict());
  p->Off();
  EXPECT_TRUE(Strict());
}

// With the kill switch on, the last tunnel's addresses stay bound to its adapters after it went:
// through Off, a pause, a service that starts again after dying, and beside the next tunnel's
// until the one after; the kill switch turned off takes the binding along.
TEST_F(ProtectTest, TheLastTunnelStaysBoundWhileTheKillSwitchIsOn) {
  auto bound = [this] { return Bound(); };
  const std::vector<std::string> first = {"10.7.0.2/32", "172.19.233.1/32",
                                          "fdfe:dcba:9876:233::1/128"};
  Write(R"({"killSwitch":true})");
  auto p = Make();
  p->start();
  EXPECT_TRUE(bound().empty());
  ASSERT_TRUE(p->On(FullTunnel()));
  EXPECT_EQ(bound(), first);
  p->Off();
  EXPECT_EQ(bound(), first);
  EXPECT_EQ(renderer_->Count("Zivo: tunnel elsewhere"), 2u);
  ASSERT_TRUE(p->allowInternet());
  EXPECT_FALSE(Strict());
  EXPECT_EQ(bound(), first);
  EXPECT_EQ(renderer_->Count("Zivo: tunnel elsewhere"), 2u);

  // Started again, as after a crash: the binding it finds is kept.
  p = Make();
  p->start();
  EXPECT_EQ(bound(), first);
  ASSERT_TRUE(p->allowInternet());
  EXPECT_EQ(bound(), first);
  ASSERT_TRUE(p->setKillSwitch(false));
  EXPECT_TRUE(bound().empty());
  EXPECT_TRUE(renderer_->table.empty());
}

// Server after server: each earlier tunnel's addresses stay bound in both sets for as long as a
// tracked flow names them, however many switches came between, and after a crash also when the
// store does not read.
TEST_F(ProtectTest, EveryEarlierTunnelStaysBoundWhileItsFlowsAreTracked) {
  auto bound = [this] { return Bound(); };
  // The addresses bound in the dynamic set: its "tunnel only" rules' conditions.
  auto dynamic = [this] {
    std::vector<std::string> out;
    for (const wfp::Filter& f : renderer_->table) {
      if (f.persistent || f.display.name != "Zivo: tunnel only")
        continue;
      for (const wfp::Condition& c : f.conditions) {
        if (const auto* v4 = std::get_if<wfp::V4AddrMask>(&c.value))
          out.push_back(fmt::format("{}.{}.{}.{}", v4->addr >> 24, (v4->addr >> 16) & 255,
                                    (v4->addr >> 8) & 255, v4->addr & 255));
      }
    }
    return out;
  };
  auto tunnel = [](const char* address) {
    auto cfg = std::make_shared<engine::AwgConfig>(*FullTunnel());
    cfg->Ports[0].Address = {*base::IpPrefix::Parse(address)};
    return std::shared_ptr<const engine::AwgConfig>(cfg);
  };
  const std::vector<std::string> xray = {"172.19.233.1/32", "fdfe:dcba:9876:233::1/128"};
  auto with = [&xray](std::vector<std::string> tunnels) {
    tunnels.insert(tunnels.end(), xray.begin(), xray.end());
    std::sort(tunnels.begin(), tunnels.end());
    return tunnels;
  };
  Write(R"({"killSwitch":true})");
  // The first tunnel's flows are tracked; so is one of the LAN, which binds nothing.
  renderer_->tracked = {*base::IpAddr::Parse("10.7.0.2"), *base::IpAddr::Parse("192.168.1.7")};
  auto p = Make();
  p->start();
  ASSERT_TRUE(p->On(tunnel("10.7.0.2/32")));
  // Three switches in a row, the second server's address with a short prefix: only it is bound.
  for (const char* next : {"10.9.0.5/24", "10.10.0.5/32", "10.11.0.5/32"}) {
    SCOPED_TRACE(next);
    ASSERT_TRUE(p->On(tunnel(next)));
    const std::vector<std::string> in_strict = bound();
    const std::string host = base::IpPrefix::Parse(next)->Addr().ToString() + "/32";
    EXPECT_NE(std::find(in_strict.begin(), in_strict.end(), host), in_strict.end());
    EXPECT_NE(std::find(in_strict.begin(), in_strict.end(), "10.7.0.2/32"), in_strict.end());
    const std::vector<std::string> in_dynamic = dynamic();
    EXPECT_NE(std::find(in_dynamic.begin(), in_dynamic.end(), "10.7.0.2"), in_dynamic.end());
    EXPECT_EQ(std::find(in_dynamic.begin(), in_dynamic.end(), "10.9.0.0"), in_dynamic.end());
  }
  // The servers between had no flows tracked: gone at the last switch.
  EXPECT_EQ(bound(), with({"10.11.0.5/32", "10.7.0.2/32"}));
  EXPECT_EQ(dynamic(), (std::vector<std::string>{"10.11.0.5", "172.19.233.1", "10.7.0.2"}));

  // Killed while connected, and the store does not read: its own file still names them, kept
  // as long as flows name them.
  p.reset();
  std::ofstream(dir_ / "zivo-wfp" / "state.json") << "{";
  renderer_->tracked = {*base::IpAddr::Parse("10.7.0.2"), *base::IpAddr::Parse("10.11.0.5")};
  p = Make();
  p->start();
  EXPECT_TRUE(Strict());
  EXPECT_EQ(bound(), (std::vector<std::string>{"10.11.0.5/32", "10.7.0.2/32"}));
  // Once no flow names the first tunnel's address, the next connect drops it.
  renderer_->tracked = std::vector<base::IpAddr>{};
  ASSERT_TRUE(p->On(tunnel("10.12.0.5/32")));
  EXPECT_EQ(bound(), with({"10.12.0.5/32"}));
  p->Off();
  ASSERT_TRUE(p->setKillSwitch(false));
  EXPECT_TRUE(bound().empty());
  EXPECT_TRUE(renderer_->table.empty());
}

// The strict set gives the adapters back by their link names ("Zivo-X" for "Zivo X"): a start
// after a crash, a connect and a disconnect bind each adapter once.
TEST_F(ProtectTest, AStartAfterACrashBindsEachAdapterOnce) {
  auto adapters = [this] {
    std::vector<std::string> out;
    for (const wfp::Filter& f : renderer_->table) {
      if (!f.persistent || f.display.name != "Zivo: tunnel only")
        continue;
      for (const wfp::Condition& c : f.conditions) {
        if (c.field == wfp::Field::kIpLocalInterface)
          out.push_back(std::get<wfp::ByteBlob>(c.value).data);
      }
    }
    return out;
  };
  const std::vector<std::string> once = {"Zivo", "Zivo-X", "Zivo", "Zivo-X"};
  Write(R"({"killSwitch":true})");
  auto p = Make();
  p->start();
  ASSERT_TRUE(p->On(FullTunnel()));
  EXPECT_EQ(adapters(), once);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    p = Make();
    p->start();
    EXPECT_EQ(adapters(), once);
    ASSERT_TRUE(p->On(FullTunnel()));
    p->Off();
    EXPECT_EQ(adapters(), once);
  }
  ASSERT_TRUE(p->setKillSwitch(false));
}

// A store that holds a strict filter twice (a hand edit, a restored backup) is damaged: kept
// aside, the strict set put in force afresh, and switched off with nothing of it left.
TEST_F(ProtectTest, AStoreWithAStrictFilterTwiceIsDamaged) {
  Write(R"({"killSwitch":true})");
  auto p = Make();
  p->start();
  ASSERT_TRUE(Strict());
  p.reset();
  const fs::path state = dir_ / "zivo-wfp" / "state.json";
  nlohmann::json j = nlohmann::json::parse(Slurp(state));
  nlohmann::json& filters = j["filters"];
  const auto block = std::find_if(filters.begin(), filters.end(), [](const nlohmann::json& f) {
    return f["name"] == "Zivo: block" && f["layer"] == "ALE_AUTH_CONNECT_V4";
  });
  ASSERT_NE(block, filters.end());
  filters.push_back(*block);
  std::ofstream(state) << j.dump();

  p = Make();
  p->start();
  EXPECT_TRUE(fs::exists(state.string() + ".damaged"));
  EXPECT_TRUE(Strict());
  EXPECT_TRUE(p->settings().KillSwitch);
  EXPECT_EQ(renderer_->Count("Zivo: block"), 4u);
  ASSERT_TRUE(p->setKillSwitch(false));
  EXPECT_TRUE(renderer_->table.empty());
  p = Make();
  p->start();
  EXPECT_FALSE(p->settings().KillSwitch);
  EXPECT_TRUE(renderer_->table.empty());
}

TEST_F(ProtectTest, KillSwitchOffGuardsOnlyWhileConnected) {
  auto p = Make();
  p->start();
  ASSERT_TRUE(p->On(FullTunnel()));
  EXPECT_FALSE(Strict());
  EXPECT_EQ(renderer_->Count("Zivo: dns tunnel"), 2u);
  EXPECT_EQ(renderer_->Count("Zivo: lan"), 4u);
  // The guarded tunnel's set is rebuilt with the new LAN flag.
  ASSERT_TRUE(p->setLanAccess(false));
  EXPECT_EQ(renderer_->Count("Zivo: lan"), 0u);
  EXPECT_EQ(renderer_->Count("Zivo: tunnel"), 4u);
  p->Off();
  EXPECT_TRUE(renderer_->table.empty());
  // Not guarding: a setting changes no dynamic set.
  ASSERT_TRUE(p->setLanAccess(true));
  EXPECT_TRUE(renderer_->table.empty());
}

TEST(ParseOn, Arguments) {
  struct Case {
    std::string args;
    std::optional<bool> on;
    std::string error;  // a prefix of the error when `on` is empty
  };
  const Case cases[] = {
      {R"({"on":true})", true, ""},
      {R"({"ON":false})", false, ""},
      {R"({"on":null})", std::nullopt, "missing \"on\""},
      {"{}", std::nullopt, "missing \"on\""},
      {"null", std::nullopt, "missing \"on\""},
      {"{", std::nullopt, ""},
      {R"({"on":"yes"})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = parseOn(c.args);
    if (c.on) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.on);
    } else {
      ASSERT_FALSE(got.has_value());
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().Text(), c.error);
      } else {
        EXPECT_NE(got.error().Text(), "missing \"on\"");
      }
    }
  }
}

}  // namespace
}  // namespace zivo::svc
