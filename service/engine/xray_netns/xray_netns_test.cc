// Xray with the proxy-core stand-in in a network namespace of the test's own: a real adapter, a
// real host route through a veth link, real counters.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/clock/fake_clock.h"
#include "base/testing/build_tree.h"
#include "platform/iphlp/netns/netns.h"
#include "platform/process/process.h"
#include "platform/wintun/wintun.h"
#include "service/engine/route_record.h"
#include "service/engine/xray.h"
#include "service/engine/xray_config.h"

namespace zivo::engine {
namespace {

using namespace std::chrono_literals;

using platform::wintun::FindAdapterByAlias;
using zivo::platform::iphlp::netns::RunInNewNetns;
using zivo::platform::iphlp::netns::Shell;

constexpr std::string_view kServer = "203.0.113.7";
constexpr std::string_view kUUID = "0b6f4a8e-3c1d-4f2a-9e7b-5d8c1a2b3c4d";

base::IpAddr Addr(std::string_view s) {
  return base::IpAddr::Parse(s).value();
}

// The folder of xray.exe (the stand-in), told how to behave by `control`.
class StandIn {
 public:
  explicit StandIn(std::string_view control) {
    dir_ = "/tmp/zivo-xray-netns-XXXXXX";
    EXPECT_NE(mkdtemp(dir_.data()), nullptr);
    std::filesystem::copy_file(zivo::build_tree::Program("fake-xray"), dir_ + "/xray.exe");
    std::ofstream(dir_ + "/fake-xray.json") << control;
  }
  ~StandIn() { std::filesystem::remove_all(dir_); }
  const std::string& dir() const { return dir_; }
  std::string Read(std::string_view name) const {
    std::ifstream f(dir_ + "/" + std::string(name));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
};

// A physical link with a default route: veth phys0 192.0.2.2/24 (its peer up), via 192.0.2.1.
void PhysicalLink(bool default_route = true) {
  Shell(
      "ip link add phys0 type veth peer name phys1 && ip link set phys1 up && "
      "ip addr add 192.0.2.2/24 dev phys0 && ip link set phys0 up");
  if (default_route)
    Shell("ip route add default via 192.0.2.1 dev phys0");
}

std::string Config() {
  const std::vector<base::IpPrefix> allowed = {base::IpPrefix::Parse("0.0.0.0/0").value()};
  const ipc::Reality settings{.UUID = std::string(kUUID), .PublicKey = "PUBKEY"};
  return XrayConfig(Addr(kServer), &settings, {}, allowed, std::nullopt).value();
}

// Polls `done` every 10 ms for up to 10 s (a watchdog, not a time limit under test).
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool AdapterThere() {
  return FindAdapterByAlias("Zivo X").has_value();
}

class Log {
 public:
  std::function<void(std::string_view)> Func() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view line) {
    auto l = Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(XrayNetns, RunsTheProgramWithRouteAndCountersAndUndoesItAll) {
  RunInNewNetns([] {
    PhysicalLink();
    StandIn program(R"({"rx_bps":400000,"tx_bps":200000,"ignore_sigterm":true})");
    // 20,000 prefixes: far more than a pipe holds.
    std::string routes;
    for (int i = 0; i < 20000; ++i)
      routes += fmt::format("{}\"10.{}.{}.0/24\"", i == 0 ? "" : ",", i / 256, i % 256);
    const std::string config =
        fmt::format(R"({{"inbounds":[{{"settings":{{"name":"Zivo X","mtu":1500,)"
                    R"("gateway":["172.19.233.1/30"],"autoSystemRoutingTable":[{}]}}}}],)"
                    R"("outbounds":[{{"settings":{{"vnext":[{{"users":[{{"id":"{}"}}]}}]}}}}]}})",
                    routes, kUUID);
    Log log;
    Xray xray({.folder = program.dir()});
    xray.Logf = log.Func();
    EXPECT_EQ(xray.Stats().received, 0u);

    auto started = xray.Start(config, Addr(kServer));
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    EXPECT_TRUE(program.Read("fake-xray.stdin") == config) << "the configuration arrived cut";
    const auto seen = nlohmann::json::parse(program.Read("fake-xray.seen.json"));
    EXPECT_EQ(seen["env"].back(), "XRAY_LOCATION_ASSET=" + program.dir());
    EXPECT_EQ(Shell("ip route show 203.0.113.7/32"),
              "203.0.113.7 via 192.0.2.1 dev phys0 proto static \n");

    const XrayStats first = xray.Stats();
    EXPECT_TRUE(Eventually([&] {
      const XrayStats now = xray.Stats();
      return now.received > first.received + 10000 && now.sent > first.sent + 10000;
    })) << "the counters did not grow";

    auto exited = xray.Exited();
    xray.Close();
    EXPECT_TRUE(exited->IsSet());
    EXPECT_TRUE(log.Has("xray.exe exited: signal: killed"));
    EXPECT_FALSE(AdapterThere());
    EXPECT_EQ(Shell("ip route show 203.0.113.7/32"), "");
    EXPECT_EQ(xray.Stats().received, 0u);
    EXPECT_EQ(xray.Stats().sent, 0u);
    for (const auto& line : log.Lines())
      EXPECT_EQ(line.find(kUUID), std::string::npos) << "the UUID was logged";
  });
}

TEST(XrayNetns, ServerRouteCases) {
  struct Case {
    std::string name;
    bool default_route;
    std::string before;  // a route added before the start
    std::string logged;
    std::string after;  // the server's host route after Close
  };
  const std::vector<Case> cases = {
      {"someone else's host route", true, "203.0.113.7/32 via 192.0.2.1 dev phys0", "",
       "203.0.113.7 via 192.0.2.1 dev phys0 \n"},
      {"no physical route", false, "", "xray server route: no physical route", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunInNewNetns([&c] {
      PhysicalLink(c.default_route);
      if (!c.before.empty())
        Shell("ip route add " + c.before);
      StandIn program("{}");
      Log log;
      Xray xray({.folder = program.dir()});
      xray.Logf = log.Func();
      auto started = xray.Start(Config(), Addr(kServer));
      ASSERT_TRUE(started.has_value()) << started.error().Text();
      if (!c.logged.empty()) {
        EXPECT_TRUE(log.Has(c.logged));
      }
      xray.Close();
      EXPECT_EQ(Shell("ip route show 203.0.113.7/32"), c.after);
    });
  }
}

// Polls `done` every 10 ms for up to `limit`: true when it held in time.
template <class F>
bool Within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done())
      return true;
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The uplink goes and comes back, then pc gets a new address behind a new gateway, under a
// program that stays up with the tunnel's halves in its adapter (as a proxy core routes): each
// time the host route to the proxy server is back through the physical link within 5 s, by
// itself, and the route record follows it. The link is down for 1 s, not 10: the route goes
// with the link at once, and nothing is timed while it is down.
TEST(XrayNetns, TheHostRouteFollowsTheLinkAndANewAddress) {
  RunInNewNetns([] {
    PhysicalLink();
    StandIn program("{}");
    const std::string record = program.dir() + "/routes.json";
    Log log;
    Xray xray({.folder = program.dir(), .routes = std::make_shared<RouteRecord>(record)});
    xray.Logf = log.Func();
    auto started = xray.Start(Config(), Addr(kServer));
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    const std::string link = FindAdapterByAlias("Zivo X").value().name;
    Shell("ip route add 0.0.0.0/1 dev " + link + " && ip route add 128.0.0.0/1 dev " + link);
    auto route_via = [](std::string_view gateway) {
      return [want = fmt::format("203.0.113.7 via {} dev phys0 proto static \n", gateway)] {
        return Shell("ip route show 203.0.113.7/32") == want;
      };
    };
    ASSERT_TRUE(route_via("192.0.2.1")());

    Shell("ip link set phys0 down");
    ASSERT_TRUE(Within(5s, [] { return Shell("ip route show 203.0.113.7/32").empty(); }));
    std::this_thread::sleep_for(1s);
    // Back, with the default route as DHCP puts it back.
    Shell("ip link set phys0 up && ip route replace default via 192.0.2.1 dev phys0");
    EXPECT_TRUE(Within(5s, route_via("192.0.2.1"))) << Shell("ip -4 route show");
    EXPECT_TRUE(Within(5s, [&] { return log.Has("host route to 203.0.113.7 put back"); }));

    Shell(
        "ip addr del 192.0.2.2/24 dev phys0 && ip addr add 198.51.100.2/24 dev phys0 && "
        "ip route replace default via 198.51.100.1 dev phys0");
    EXPECT_TRUE(Within(5s, route_via("198.51.100.1"))) << Shell("ip -4 route show");
    EXPECT_TRUE(Within(5s, [&] {
      return program.Read("routes.json").find(R"("next":"198.51.100.1")") != std::string::npos;
    })) << program.Read("routes.json");

    xray.Close();
    EXPECT_EQ(Shell("ip route show 203.0.113.7/32"), "");
    EXPECT_FALSE(std::filesystem::exists(record));
  });
}

TEST(XrayNetns, StartsThatFail) {
  struct Case {
    std::string name;
    std::string control;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exits at once", R"({"exit_code":3})", "xray.exe exited before its adapter came up"},
      {"adapter down", R"({"adapter":"down"})", "xray adapter did not come up"},
      {"no adapter", R"({"adapter":"none"})", "xray adapter did not come up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunInNewNetns([&c] {
      StandIn program(c.control);
      // On a fake clock that only this test moves: the early exit must end the wait by itself; the
      // limit passes when the clock is moved.
      base::FakeClock clock;
      Log log;
      Xray xray({.clock = &clock, .folder = program.dir()});
      xray.Logf = log.Func();
      base::Result<void> started;
      std::atomic<bool> done = false;
      std::jthread t([&] {
        started = xray.Start(Config(), std::nullopt);
        done = true;
      });
      if (c.control.find("exit_code") == std::string::npos) {
        while (!done) {
          if (clock.Blocked() > 0 && clock.PendingTimers() > 0)
            clock.Advance(200ms);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      t.join();
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().Text(), c.want) << ::testing::PrintToString(log.Lines());
      EXPECT_FALSE(AdapterThere());
      if (c.control.find("exit_code") != std::string::npos) {
        EXPECT_TRUE(log.Has("xray.exe exited: exit status 3"));
      }
    });
  }
}

TEST(XrayNetns, OutputIsLoggedLineByLine) {
  RunInNewNetns([] {
    StandIn program(R"({"log":{"long_line":102400,"flood":1048576,"stdout":["out line"],)"
                    R"("stderr":["err line"],"last":"the end"}})");
    Log log;
    Xray xray({.folder = program.dir()});
    xray.Logf = log.Func();
    auto started = xray.Start(Config(), std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    xray.Close();
    // The last line has no newline: it is logged when the output ends.
    ASSERT_TRUE(Eventually([&] { return log.Has("xray: the end"); }));
    const auto lines = log.Lines();
    size_t floods = 0;
    for (const auto& l : lines)
      floods += l.starts_with("xray: flood ");
    // 104-byte lines until 1 MiB is reached.
    EXPECT_EQ(floods, (1048576 + 103) / 104);
    EXPECT_TRUE(log.Has("xray: " + std::string(65536, 'L')));
    EXPECT_TRUE(log.Has("xray: out line"));
    EXPECT_TRUE(log.Has("xray: err line"));
  });
}

// A grandchild that leaves the process group keeps the adapter open: a job that is a cgroup ends
// it with the rest, a job that is a process group cannot.
TEST(XrayNetns, AdapterKeptByALingeringGrandchild) {
  const bool cgroup = !platform::process::NativeJobForm().base.empty();
  RunInNewNetns([cgroup] {
    StandIn program(R"({"linger_ms":4000})");
    Log log;
    Xray xray({.folder = program.dir()});
    xray.Logf = log.Func();
    auto started = xray.Start(Config(), std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    xray.Close();
    EXPECT_EQ(log.Has("adapter \"Zivo X\" still present 3s after xray.exe ended"), !cgroup);
    EXPECT_EQ(AdapterThere(), !cgroup);
    EXPECT_TRUE(Eventually([] { return !AdapterThere(); }))
        << "the adapter outlived the grandchild";
  });
}

}  // namespace
}  // namespace zivo::engine
