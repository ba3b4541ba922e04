// The AmneziaWG transport over a real adapter and the real rtnetlink layer, in network namespaces
// of the test's own: the routes, addresses, interface settings and DNS servers it writes, the
// host route to its server, what each failure leaves behind (nothing), and a tunnel to an
// awg-node peer in a second namespace that carries ping.
//
// Needs root; skipped with the reason otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "awg/conn/std_net_bind.h"
#include "base/clock/fake_clock.h"
#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "platform/iphlp/iphlp.h"
#include "platform/iphlp/iphlp_linux.h"
#include "platform/iphlp/netns/netns.h"
#include "service/engine/awg.h"
#include "service/engine/awg_netns/node.h"
#include "service/engine/route_record.h"

namespace zivo::engine {
namespace {

using namespace std::chrono_literals;
using base::IpAddr;
using base::IpPrefix;
using platform::iphlp::Family;
using platform::iphlp::Luid;
using platform::iphlp::netns::PeerNamespace;
using platform::iphlp::netns::RunInNewNetns;
using platform::iphlp::netns::Shell;
namespace iphlp = platform::iphlp;
using netns::Config;
using netns::Eventually;
using netns::Hex;
using netns::kServer;
using netns::NewKey;
using netns::Node;
using netns::Obfuscation;
using netns::PortOf;
using netns::StartNode;

// The kernel stores an IPv6 route of metric 0 at its default user metric.
constexpr int kIPv6MetricZero = 1024;

IpAddr Addr(const char* s) {
  return IpAddr::Parse(s).value();
}
IpPrefix P(const char* s) {
  return IpPrefix::Parse(s).value();
}

// veth phys0 192.0.2.2/24 and 2001:db8:1::2/64 (its peer up), with default routes via .1.
void PhysicalLink(bool default_route = true) {
  Shell(
      "ip link add phys0 type veth peer name phys1 && ip link set phys1 up && "
      "ip addr add 192.0.2.2/24 dev phys0 && ip -6 addr add 2001:db8:1::2/64 dev phys0 nodad && "
      "ip link set phys0 up");
  if (default_route)
    Shell(
        "ip route add default via 192.0.2.1 dev phys0 && ip -6 route add default via "
        "2001:db8:1::1 dev phys0");
}

class Log {
 public:
  LogFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(std::string_view line) {
    auto l = Lines();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The native IP helper with calls that fail on demand: `fails` is asked before each write and
// each settings read, with the call's name and, for route writes, the route.
class FaultyIp final : public iphlp::IpHelper {
 public:
  std::function<bool(std::string_view call, const iphlp::Route* route)> fails;
  static inline const base::Error kInjected{"injected", 31};
  // The IPv6 route table read from a dump that the kernel answers with every family's routes, as
  // a kernel without IPv6 answers a dump of a family it has no route handler for.
  bool every_family_answer = false;

  base::Result<std::vector<iphlp::Route>> RouteTable(Family f) override {
    if (every_family_answer && f == Family::kIPv6)
      return iphlp::internal::RouteDump(AF_PACKET, f);
    return real_->RouteTable(f);
  }
  base::Result<iphlp::IpInterface> InterfaceSettings(Luid luid, Family f) override {
    if (Fails(f == Family::kIPv4 ? "InterfaceSettings4" : "InterfaceSettings6"))
      return base::Fail(kInjected);
    return real_->InterfaceSettings(luid, f);
  }
  base::Result<void> SetInterfaceSettings(const iphlp::IpInterface& s) override {
    if (Fails("SetInterfaceSettings"))
      return base::Fail(kInjected);
    return real_->SetInterfaceSettings(s);
  }
  void SetInterfaceMetric(Luid luid, Family f, std::uint32_t metric) override {
    real_->SetInterfaceMetric(luid, f, metric);
  }
  base::Result<void> SetAddresses(Luid luid, Family f,
                                  const std::vector<IpPrefix>& prefixes) override {
    if (Fails("SetAddresses"))
      return base::Fail(kInjected);
    return real_->SetAddresses(luid, f, prefixes);
  }
  base::Result<std::vector<IpPrefix>> Addresses(Luid luid, Family f) override {
    return real_->Addresses(luid, f);
  }
  base::Result<void> SetDnsServers(Luid luid, Family f,
                                   const std::vector<IpAddr>& servers) override {
    if (Fails("SetDnsServers"))
      return base::Fail(kInjected);
    return real_->SetDnsServers(luid, f, servers);
  }
  std::vector<IpAddr> DnsServers(Luid luid, Family f) override {
    return real_->DnsServers(luid, f);
  }
  base::Result<iphlp::Interface> InterfaceRow(Luid luid) override {
    return real_->InterfaceRow(luid);
  }
  base::Result<iphlp::Neighbor> FindNeighbor(const IpAddr& a, Luid luid) override {
    return real_->FindNeighbor(a, luid);
  }
  base::Result<iphlp::Neighbor> ResolveNeighbor(const IpAddr& a, Luid luid) override {
    return real_->ResolveNeighbor(a, luid);
  }
  base::Result<std::unique_ptr<iphlp::RouteWatch>> NotifyRouteChange(
      iphlp::RouteCallback cb) override {
    if (Fails("NotifyRouteChange"))
      return base::Fail(kInjected);
    return real_->NotifyRouteChange(std::move(cb));
  }
  base::Result<void> CreateRoute(const iphlp::Route& r) override {
    if (Fails("CreateRoute", &r))
      return base::Fail(kInjected);
    return real_->CreateRoute(r);
  }
  base::Result<void> DeleteRoute(const iphlp::Route& r) override {
    if (Fails("DeleteRoute", &r))
      return base::Fail(kInjected);
    return real_->DeleteRoute(r);
  }
  base::Result<void> KeepMarkOff(Luid luid, std::uint32_t mark) override {
    if (Fails("KeepMarkOff"))
      return base::Fail(kInjected);
    return real_->KeepMarkOff(luid, mark);
  }
  base::Result<void> ReleaseMark(std::uint32_t mark) override { return real_->ReleaseMark(mark); }

 private:
  bool Fails(std::string_view call, const iphlp::Route* r = nullptr) {
    return fails && fails(call, r);
  }
  std::unique_ptr<iphlp::IpHelper> real_ = iphlp::NativeIpHelper();
};

// A standard bind that cannot be opened.
class UnopenableBind final : public awg::conn::Bind {
 public:
  int BatchSize() override { return real_.BatchSize(); }
  awg::conn::Result<void> Close() override { return real_.Close(); }
  awg::conn::Result<Opened> Open(std::uint16_t) override {
    return base::Fail(base::Error("bind: address already in use", 98));
  }
  awg::conn::Result<std::shared_ptr<awg::conn::Endpoint>> ParseEndpoint(
      std::string_view text) override {
    return real_.ParseEndpoint(text);
  }
  awg::conn::Result<void> Send(std::span<const std::span<const std::uint8_t>> d,
                               const awg::conn::Endpoint& e) override {
    return real_.Send(d, e);
  }
  awg::conn::Result<void> SetMark(std::uint32_t) override { return {}; }

 private:
  awg::conn::StdNetBind real_;
};

// The rows of `ip -j route show` of one family, as (destination, device, metric) texts.
struct RouteRow {
  std::string dst, dev, via;
  int metric = 0;
  bool operator==(const RouteRow&) const = default;
};
std::vector<RouteRow> Routes(const char* family) {
  std::vector<RouteRow> rows;
  for (const auto& r : nlohmann::json::parse(Shell(std::string("ip -j ") + family + " route show")))
    rows.push_back(
        {r.value("dst", ""), r.value("dev", ""), r.value("gateway", ""), r.value("metric", 0)});
  return rows;
}
std::vector<RouteRow> RoutesOn(const char* family, const std::string& dev) {
  auto rows = Routes(family);
  std::erase_if(rows, [&](const RouteRow& r) { return r.dev != dev; });
  return rows;
}
bool HasRoute(const char* family, const RouteRow& want) {
  auto rows = Routes(family);
  return std::find(rows.begin(), rows.end(), want) != rows.end();
}
// A failed route check shows the whole table.
#define EXPECT_ROUTE(family, ...)                     \
  EXPECT_TRUE(HasRoute(family, RouteRow __VA_ARGS__)) \
      << Shell(std::string("ip ") + family + " route show")
#define ASSERT_ROUTE(family, ...)                     \
  ASSERT_TRUE(HasRoute(family, RouteRow __VA_ARGS__)) \
      << Shell(std::string("ip ") + family + " route show")

// The adapter's ifindex, 0 when there is none.
Luid AdapterIndex() {
  return if_nametoindex("Zivo");
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

// Nothing of the tunnel is left: no adapter, no host route, zero counters.
void ExpectClosed(AwgTransport& awg, const char* server = kServer) {
  EXPECT_EQ(AdapterIndex(), 0u) << "the adapter is still there";
  for (const RouteRow& r : Routes("-4"))
    EXPECT_NE(r.dst, server) << "the host route is still there";
  EXPECT_EQ(awg.Stats(), TunnelStats{});
}

TEST(AwgNetns, FullTunnelHalvesAtMetricZeroHostRouteSettingsAndDns) {
  RunInNewNetns([] {
    PhysicalLink();
    FaultyIp ip;
    Log log;
    auto awg = NewAWG(log.Func(), {.ip = &ip});
    EXPECT_EQ(awg->Stats(), TunnelStats{});

    auto up = awg->Up(NewKey(), Config({P("0.0.0.0/0"), P("::/0")}), PortOf(51820));
    ASSERT_TRUE(up.has_value()) << up.error().Text();
    const Luid luid = AdapterIndex();
    ASSERT_NE(luid, 0u);

    EXPECT_EQ(RoutesOn("-4", "Zivo"), (std::vector<RouteRow>{{"0.0.0.0/1", "Zivo", "", 0},
                                                             {"128.0.0.0/1", "Zivo", "", 0}}));
    EXPECT_ROUTE("-6", {"::/1", "Zivo", "", kIPv6MetricZero});
    EXPECT_ROUTE("-6", {"8000::/1", "Zivo", "", kIPv6MetricZero});
    EXPECT_ROUTE("-4", {kServer, "phys0", "192.0.2.1", 0});

    auto v4 = ip.Addresses(luid, Family::kIPv4);
    auto v6 = ip.Addresses(luid, Family::kIPv6);
    ASSERT_TRUE(v4.has_value() && v6.has_value());
    EXPECT_EQ(*v4, std::vector<IpPrefix>{P("10.8.0.2/32")});
    EXPECT_EQ(*v6, std::vector<IpPrefix>{P("fd00::2/128")});

    // sysfs shows the namespace it was mounted in; iproute2 asks the kernel.
    EXPECT_EQ(nlohmann::json::parse(Shell("ip -j link show Zivo")).at(0).at("mtu"), 1280);
    EXPECT_EQ(ReadFile("/proc/sys/net/ipv6/conf/Zivo/accept_ra"), "0");
    EXPECT_EQ(ReadFile("/proc/sys/net/ipv6/conf/Zivo/router_solicitations"), "0");
    EXPECT_EQ(ReadFile("/proc/sys/net/ipv6/conf/Zivo/dad_transmits"), "0");
    for (Family f : {Family::kIPv4, Family::kIPv6}) {
      auto s = ip.InterfaceSettings(luid, f);
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      EXPECT_EQ(s->metric, 0u);
      EXPECT_FALSE(s->use_automatic_metric);
      EXPECT_FALSE(s->router_discovery);
      EXPECT_FALSE(s->managed_address_configuration);
      EXPECT_FALSE(s->other_stateful_configuration);
    }
    EXPECT_EQ(ip.DnsServers(luid, Family::kIPv4), std::vector<IpAddr>{Addr("10.8.0.1")});
    EXPECT_EQ(ip.DnsServers(luid, Family::kIPv6), std::vector<IpAddr>{Addr("fd00::1")});

    // No peer answers: no handshake yet.
    EXPECT_EQ(awg->Stats().handshake, base::WallTime{});

    // The servers are given back while the adapter is still there, so that the resolver daemon
    // reverts its link before the index can be another interface's.
    int cleared_on_adapter = 0;
    ip.fails = [&](std::string_view call, const iphlp::Route*) {
      cleared_on_adapter += call == "SetDnsServers" && AdapterIndex() == luid;
      return false;
    };
    awg->Close();
    EXPECT_EQ(cleared_on_adapter, 2);
    EXPECT_TRUE(ip.DnsServers(luid, Family::kIPv4).empty());
    EXPECT_TRUE(ip.DnsServers(luid, Family::kIPv6).empty());
    ip.fails = {};
    ExpectClosed(*awg);
    awg->Close();
    EXPECT_EQ(log.Count(R"(awg: adapter "Zivo" still present 3s after close)"), 0u);
  });
}

TEST(AwgNetns, AnAdapterWithoutIPv6IsConfiguredForIPv4) {
  RunInNewNetns([] {
    PhysicalLink();
    // Links made from now on have IPv6 off, so its settings cannot be read.
    Shell("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
    FaultyIp ip;
    auto awg = NewAWG(nullptr, {.ip = &ip});
    Port port = PortOf(51820);
    port.Address = {P("10.8.0.2/32")};
    auto up = awg->Up(NewKey(), Config({P("0.0.0.0/0")}), port);
    ASSERT_TRUE(up.has_value()) << up.error().Text();
    const Luid luid = AdapterIndex();
    ASSERT_FALSE(ip.InterfaceSettings(luid, Family::kIPv6).has_value());
    EXPECT_EQ(RoutesOn("-4", "Zivo"), (std::vector<RouteRow>{{"0.0.0.0/1", "Zivo", "", 0},
                                                             {"128.0.0.0/1", "Zivo", "", 0}}));
    auto settings = ip.InterfaceSettings(luid, Family::kIPv4);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->mtu, 1280u);
    EXPECT_FALSE(settings->use_automatic_metric);
    EXPECT_EQ(ip.DnsServers(luid, Family::kIPv4), std::vector<IpAddr>{Addr("10.8.0.1")});
    awg->Close();
    ExpectClosed(*awg);
  });
}

TEST(AwgNetns, APortChangeKeepsTheAdapterASplitClearsDnsAndDropsTheHostRoute) {
  RunInNewNetns([] {
    PhysicalLink();
    FaultyIp ip;
    auto awg = NewAWG(nullptr, {.ip = &ip});
    const base::Key32 key = NewKey();

    ASSERT_TRUE(awg->Up(key, Config({P("0.0.0.0/0")}), PortOf(51820)).has_value());
    const Luid luid = AdapterIndex();
    ASSERT_ROUTE("-4", {kServer, "phys0", "192.0.2.1", 0});

    // The same server on another port: the host route that is still there stays, also when the
    // physical route it was found on went meanwhile.
    Shell("ip route del default");
    auto again = awg->Up(key, Config({P("0.0.0.0/0")}), PortOf(443));
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(AdapterIndex(), luid);
    EXPECT_ROUTE("-4", {kServer, "phys0", "192.0.2.1", 0});
    Shell("ip route add default via 192.0.2.1 dev phys0");

    // Only 10/8 into the tunnel: the server is outside it, DNS is the system's again.
    auto split = awg->Up(key, Config({P("10.1.2.3/8")}), PortOf(51820));
    ASSERT_TRUE(split.has_value()) << split.error().Text();
    EXPECT_EQ(AdapterIndex(), luid);
    EXPECT_EQ(RoutesOn("-4", "Zivo"), (std::vector<RouteRow>{{"10.0.0.0/8", "Zivo", "", 0}}));
    for (const RouteRow& r : RoutesOn("-6", "Zivo"))
      EXPECT_TRUE(r.dst != "::/1" && r.dst != "8000::/1") << r.dst << " was kept";
    for (const RouteRow& r : Routes("-4"))
      EXPECT_NE(r.dst, kServer) << "the old host route was kept";
    EXPECT_TRUE(ip.DnsServers(luid, Family::kIPv4).empty());
    EXPECT_TRUE(ip.DnsServers(luid, Family::kIPv6).empty());

    // A bad text changes nothing: the tunnel stays as it was.
    auto bad = awg->Up(key, Config({P("0.0.0.0/0")}), PortOf(1, {{"Bogus", "1"}}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), R"(awg: unknown key "Bogus")");
    EXPECT_EQ(AdapterIndex(), luid);
    EXPECT_EQ(RoutesOn("-4", "Zivo"), (std::vector<RouteRow>{{"10.0.0.0/8", "Zivo", "", 0}}));

    awg->Close();
    ExpectClosed(*awg);
  });
}

TEST(AwgNetns, AFailedConfigureOnAKeptAdapterIsRetriedOnceOnAFreshOne) {
  RunInNewNetns([] {
    PhysicalLink();
    FaultyIp ip;
    Log log;
    auto awg = NewAWG(log.Func(), {.ip = &ip});
    const base::Key32 key = NewKey();
    const std::string retry =
        "awg: configure on the kept adapter failed (set addresses: injected); retrying on a "
        "fresh adapter";

    ASSERT_TRUE(awg->Up(key, Config({P("0.0.0.0/0")}), PortOf(51820)).has_value());
    const Luid first = AdapterIndex();

    int failures = 1;
    ip.fails = [&](std::string_view call, const iphlp::Route*) {
      return call == "SetAddresses" && failures-- > 0;
    };
    auto retried = awg->Up(key, Config({P("0.0.0.0/0")}), PortOf(443));
    ASSERT_TRUE(retried.has_value()) << retried.error().Text();
    EXPECT_EQ(log.Count(retry), 1u);
    const Luid second = AdapterIndex();
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first) << "not a fresh adapter";
    EXPECT_EQ(RoutesOn("-4", "Zivo"), (std::vector<RouteRow>{{"0.0.0.0/1", "Zivo", "", 0},
                                                             {"128.0.0.0/1", "Zivo", "", 0}}));
    EXPECT_ROUTE("-4", {kServer, "phys0", "192.0.2.1", 0});

    // Failing again on the fresh adapter: the error as it is, and closed.
    ip.fails = [](std::string_view call, const iphlp::Route*) { return call == "SetAddresses"; };
    auto failed = awg->Up(key, Config({P("0.0.0.0/0")}), PortOf(51820));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text(), "set addresses: injected");
    EXPECT_EQ(log.Count(retry), 2u);
    ExpectClosed(*awg);

    // From closed the adapter is fresh already: no retry.
    failed = awg->Up(key, Config({P("0.0.0.0/0")}), PortOf(51820));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(log.Count(retry), 2u);
    ExpectClosed(*awg);
  });
}

TEST(AwgNetns, EachFailureEndsClosedWithItsText) {
  RunInNewNetns([] {
    PhysicalLink();
    struct Case {
      const char* name;
      std::function<bool(std::string_view, const iphlp::Route*)> fails;
      std::string want;
      ipc::AwgParams params = Obfuscation();
      bool no_default_route = false;
      bool unopenable = false;
    };
    const auto call = [](std::string_view name) {
      return [name](std::string_view c, const iphlp::Route*) { return c == name; };
    };
    const std::vector<Case> cases = {
        {"device refuses the text",
         nullptr,
         "awg config: IPC error -22: failed to merge with device: headers must not overlap",
         {{"RandomTrailers", "1"}, {"H1", "0-4294967295"}}},
        {"no physical route", nullptr,
         "no route to the server outside the tunnel: no physical route", Obfuscation(), true},
        {"host route",
         [](std::string_view c, const iphlp::Route* r) {
           return c == "CreateRoute" && r->destination.Bits() == 32;
         },
         "server host route: injected"},
        {"route",
         [](std::string_view c, const iphlp::Route* r) {
           return c == "CreateRoute" && r->destination == P("128.0.0.0/1");
         },
         "set routes: add route 128.0.0.0/1: injected"},
        {"addresses", call("SetAddresses"), "set addresses: injected"},
        {"IPv4 settings unreadable", call("InterfaceSettings4"), "injected"},
        {"settings", call("SetInterfaceSettings"), "set mtu/metric: injected"},
        {"dns", call("SetDnsServers"), "set dns: injected"},
        {"device up", nullptr, "device up: bind: address already in use", Obfuscation(), false,
         true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.no_default_route)
        Shell("ip route del default");
      FaultyIp ip;
      ip.fails = c.fails;
      Log log;
      AwgOptions options{.ip = &ip};
      if (c.unopenable)
        options.new_bind = [] { return std::make_unique<UnopenableBind>(); };
      auto awg = NewAWG(log.Func(), options);
      auto up = awg->Up(NewKey(), Config({P("0.0.0.0/0")}), PortOf(51820, c.params));
      ASSERT_FALSE(up.has_value());
      EXPECT_EQ(up.error().Text(), c.want);
      ExpectClosed(*awg);
      if (c.no_default_route)
        Shell("ip route add default via 192.0.2.1 dev phys0");
      if (c.params.contains("RandomTrailers")) {
        EXPECT_EQ(log.Count("awg: port 51820: H1-H3 + RandomTrailers drop 100.0% of data "
                            "packets as fake handshakes"),
                  1u);
      }
    }
  });
}

TEST(AwgNetns, AnAdapterThatCannotBeMadeIsRetriedForThreeSeconds) {
  RunInNewNetns([] {
    PhysicalLink();
    // The adapter's link name is taken.
    Shell("ip link add Zivo type veth peer name zivo-peer");
    base::FakeClock clock;
    FaultyIp ip;
    Log log;
    auto awg = NewAWG(log.Func(), {.ip = &ip, .clock = &clock});
    base::Result<void> up;
    std::thread t([&] { up = awg->Up(NewKey(), Config({P("0.0.0.0/0")}), PortOf(51820)); });
    // Tries at 0, 250 ms, ..., 3.25 s: the last one is past the 3 s. Each failed try logs, then
    // sleeps; a logged line means the sleep counted by BlockUntil is that try's.
    for (size_t i = 1; i <= 13; ++i) {
      ASSERT_TRUE(Eventually([&] { return log.Lines().size() >= i; }));
      ASSERT_TRUE(clock.BlockUntil(1));
      clock.Advance(250ms);
    }
    t.join();
    ASSERT_FALSE(up.has_value());
    EXPECT_TRUE(up.error().Text().starts_with(
        "create adapter (is wintun.dll next to zivo-svc.exe?): Error creating interface: "))
        << up.error().Text();
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 13u);
    for (const std::string& line : lines)
      EXPECT_TRUE(line.starts_with("awg: create adapter: Error creating interface: ") &&
                  line.ends_with("; retrying"))
          << line;
    Shell("ip link del Zivo");
    ExpectClosed(*awg);
  });
}

// --- A real tunnel to an awg-node peer -----------------------------------------------------------

bool Pings(int count = 3) {
  return Shell(fmt::format("ping -c {} -i 0.2 -W 5 10.8.0.1 || true", count))
             .find(fmt::format("{} packets transmitted, {} received", count, count)) !=
         std::string::npos;
}

// The packets the adapter has sent and received, from /proc/net/dev of this namespace.
uint64_t AdapterPackets() {
  std::ifstream f("/proc/net/dev");
  std::string line;
  while (std::getline(f, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || base::TrimSpace(line.substr(0, colon)) != "Zivo")
      continue;
    std::istringstream in(line.substr(colon + 1));
    uint64_t v[10] = {};
    for (uint64_t& x : v)
      in >> x;
    return v[1] + v[9];  // receive packets, transmit packets
  }
  return 0;
}

TEST(AwgNetns, ATunnelToAnAwgNodeHandshakesCarriesPingAndCountsIt) {
  RunInNewNetns([] {
    PeerNamespace server;
    ASSERT_TRUE(server.ok());
    const base::Key32 pc_key = NewKey();
    Node node;
    AwgConfig cfg;
    ASSERT_TRUE(StartNode(server, node, pc_key, cfg)) << "awg-node did not start";

    FaultyIp ip;
    Log log;
    auto awg = NewAWG(log.Func(), {.ip = &ip});
    auto up = awg->Up(pc_key, cfg, PortOf(51820));
    ASSERT_TRUE(up.has_value()) << up.error().Text();

    EXPECT_ROUTE("-4", {"0.0.0.0/1", "Zivo", "", 0});
    EXPECT_ROUTE("-4", {"128.0.0.0/1", "Zivo", "", 0});
    EXPECT_ROUTE("-6", {"::/1", "Zivo", "", kIPv6MetricZero});
    EXPECT_ROUTE("-6", {"8000::/1", "Zivo", "", kIPv6MetricZero});
    // The server's /32 over the veth: its connected /30 is the longest prefix, so on-link.
    EXPECT_ROUTE("-4", {"10.250.0.1", "phys0", "", 0});

    ASSERT_TRUE(Eventually([&] { return awg->Stats().handshake != base::WallTime{}; }))
        << "no handshake";
    // The tunnel's sockets carry the mark that the kill switch lets pass.
    const std::string sockets = Shell("ss -uane");
    EXPECT_NE(sockets.find("fwmark:0x7a69766f"), std::string::npos) << sockets;
    const TunnelStats before = awg->Stats();
    EXPECT_GT(before.tx, 0);
    EXPECT_GT(before.rx, 0);
    const std::string ping = Shell("ping -c 3 -i 0.2 -W 5 10.8.0.1");
    EXPECT_NE(ping.find("3 packets transmitted, 3 received"), std::string::npos) << ping;
    const TunnelStats after = awg->Stats();
    EXPECT_GE(after.rx, before.rx + 3 * 84) << "three echo replies";
    EXPECT_GE(after.tx, before.tx + 3 * 84) << "three echo requests";

    awg->Close();
    ExpectClosed(*awg, "10.250.0.1");
    for (const std::string& line : log.Lines())
      EXPECT_EQ(line.find(Hex(pc_key)), std::string::npos) << "the private key was logged";
  });
}

// On a kernel without IPv6 the dump of the IPv6 routes holds the IPv4 ones: the IPv6 step of the
// configuration leaves the tunnel's IPv4 routes in place, and the tunnel carries ping.
TEST(AwgNetns, AKernelAnsweringEveryFamilyKeepsTheTunnelsIPv4Routes) {
  RunInNewNetns([] {
    Shell(
        "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && "
        "sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
    PeerNamespace server;
    ASSERT_TRUE(server.ok());
    const base::Key32 pc_key = NewKey();
    Node node;
    AwgConfig cfg;
    ASSERT_TRUE(StartNode(server, node, pc_key, cfg)) << "awg-node did not start";
    cfg.Allowed = {P("0.0.0.0/0")};
    Port port = PortOf(51820);
    port.Address = {P("10.8.0.2/32")};
    FaultyIp ip;
    ip.every_family_answer = true;
    // The lab's answer is the one modelled: the IPv4 routes come with the IPv6 dump.
    const auto answer = iphlp::internal::RouteDump(AF_PACKET, Family::kIPv4);
    ASSERT_TRUE(answer.has_value() && !answer->empty());
    auto awg = NewAWG(nullptr, {.ip = &ip});
    auto up = awg->Up(pc_key, cfg, port);
    ASSERT_TRUE(up.has_value()) << up.error().Text();
    EXPECT_EQ(RoutesOn("-4", "Zivo"), (std::vector<RouteRow>{{"0.0.0.0/1", "Zivo", "", 0},
                                                             {"128.0.0.0/1", "Zivo", "", 0}}));
    EXPECT_ROUTE("-4", {"10.250.0.1", "phys0", "", 0});
    EXPECT_TRUE(Pings()) << "nothing carried through the tunnel";
    awg->Close();
    ExpectClosed(*awg, "10.250.0.1");
  });
}

// pc's uplink carries IPv4 through an IPv6 link-local neighbour: the full tunnel's host route to
// the server goes the same way, and the tunnel carries ping.
TEST(AwgNetns, AHostRouteThroughAnIPv6Neighbour) {
  RunInNewNetns([] {
    PeerNamespace server;
    ASSERT_TRUE(server.ok());
    const base::Key32 pc_key = NewKey();
    Node node;
    AwgConfig cfg;
    ASSERT_TRUE(StartNode(server, node, pc_key, cfg)) << "awg-node did not start";
    // pc keeps an address of its own, outside the server's network; the server reaches it
    // on-link and pc reaches everything through fe80::1.
    server.Shell(
        "ip -6 addr add fe80::1/64 dev phys1 nodad && ip route add 10.250.9.2/32 dev phys1");
    Shell(
        "ip addr del 10.250.0.2/30 dev phys0 && ip addr add 10.250.9.2/32 dev phys0 && "
        "ip -4 route replace default via inet6 fe80::1 dev phys0");
    ASSERT_EQ(Shell("ip -4 route show default"), "default via inet6 fe80::1 dev phys0 \n");
    ASSERT_NE(Shell("ping -c 1 -W 5 10.250.0.1 || true").find("1 received"), std::string::npos)
        << "no uplink to begin with";

    FaultyIp ip;
    auto awg = NewAWG(nullptr, {.ip = &ip});
    auto up = awg->Up(pc_key, cfg, PortOf(51820));
    ASSERT_TRUE(up.has_value()) << up.error().Text();
    EXPECT_EQ(Shell("ip -4 route show 10.250.0.1"),
              "10.250.0.1 via inet6 fe80::1 dev phys0 proto static \n");
    EXPECT_ROUTE("-4", {"0.0.0.0/1", "Zivo", "", 0});
    EXPECT_TRUE(Pings()) << "nothing carried through the tunnel";
    awg->Close();
    ExpectClosed(*awg, "10.250.0.1");
    EXPECT_EQ(Shell("ip -4 route show 10.250.0.1"), "");
  });
}

// The uplink goes away and comes back, then pc gets a new address behind a new gateway, under a
// tunnel that stays up: the tunnel's own datagrams never go into its adapter (they have no route
// while the link is gone, rather than looping through the tunnel), and the host route follows the
// physical route to the server by itself, so ping comes back without a new Up.
TEST(AwgNetns, TheTunnelsDatagramsNeverLoopAndTheHostRouteFollowsTheLink) {
  RunInNewNetns([] {
    PeerNamespace server;
    ASSERT_TRUE(server.ok());
    const base::Key32 pc_key = NewKey();
    Node node;
    AwgConfig cfg;
    ASSERT_TRUE(StartNode(server, node, pc_key, cfg)) << "awg-node did not start";
    FaultyIp ip;
    Log log;
    auto awg = NewAWG(log.Func(), {.ip = &ip});
    ASSERT_TRUE(awg->Up(pc_key, cfg, PortOf(51820)).has_value());
    ASSERT_TRUE(Pings()) << "no tunnel to begin with";

    // The adapter is in the mark's group, and the mark's packets never take a route through it.
    EXPECT_NE(Shell("ip -d link show Zivo").find("group 2053731951"), std::string::npos)
        << Shell("ip -d link show Zivo");
    for (const char* family : {"-4", "-6"}) {
      const std::string rules = Shell(std::string("ip ") + family + " rule show");
      EXPECT_NE(rules.find("30500:\tfrom all fwmark 0x7a69766f lookup main suppress_ifgroup "
                           "2053731951"),
                std::string::npos)
          << rules;
      EXPECT_NE(rules.find("30501:\tfrom all fwmark 0x7a69766f unreachable"), std::string::npos)
          << rules;
    }

    // The uplink goes: with it the host route. Traffic into the tunnel meanwhile draws only its
    // own packets through the adapter, not a storm of the tunnel's datagrams coming back into it.
    Shell("ip link set phys0 down");
    EXPECT_EQ(Shell("ip route get 10.250.0.1 mark 0x7a69766f 2>&1 || true"),
              "RTNETLINK answers: Network is unreachable\n");
    const uint64_t before = AdapterPackets();
    Shell("ping -c 10 -i 0.1 -W 1 10.8.0.1 >/dev/null || true");
    EXPECT_LT(AdapterPackets() - before, 100u) << "the tunnel's datagrams loop through it";

    // It comes back (the default route as DHCP would put it back): so does the host route.
    Shell("ip link set phys0 up && ip route replace default via 10.250.0.1");
    EXPECT_TRUE(Eventually([] {
      return HasRoute("-4", {"10.250.0.1", "phys0", "", 0});
    })) << Shell("ip -4 route show");
    EXPECT_TRUE(
        Eventually([&] { return log.Count("awg: host route to 10.250.0.1 put back") > 0; }));
    EXPECT_TRUE(Pings()) << "no tunnel after the link came back";

    // A new address on the same network, the server now behind a gateway (and answering from its
    // one address, as a server behind a router does).
    server.Shell(
        "ip addr add 10.250.1.1/24 dev phys1 && "
        "ip route replace 10.250.1.0/24 dev phys1 src 10.250.0.1");
    Shell(
        "ip addr del 10.250.0.2/30 dev phys0 && ip addr add 10.250.1.2/24 dev phys0 && "
        "ip route replace default via 10.250.1.1");
    EXPECT_TRUE(Eventually([] {
      return HasRoute("-4", {"10.250.0.1", "phys0", "10.250.1.1", 0});
    })) << Shell("ip -4 route show");
    EXPECT_TRUE(Pings()) << "no tunnel after the address changed";

    awg->Close();
    ExpectClosed(*awg, "10.250.0.1");
    for (const char* family : {"-4", "-6"}) {
      const std::string rules = Shell(std::string("ip ") + family + " rule show");
      EXPECT_EQ(rules.find("0x7a69766f"), std::string::npos) << rules;
    }
  });
}

// A repair's Up on the kept adapter after the address changed: the recorded host route went with
// the old address, and the Up plans it again through the new gateway (here without the keeper,
// whose registration fails, so only the Up can do it).
TEST(AwgNetns, AnUpAfterANewAddressPlansTheHostRouteAgain) {
  RunInNewNetns([] {
    PhysicalLink();
    FaultyIp ip;
    ip.fails = [](std::string_view call, const iphlp::Route*) {
      return call == "NotifyRouteChange";
    };
    Log log;
    auto awg = NewAWG(log.Func(), {.ip = &ip});
    const AwgConfig cfg = Config({P("0.0.0.0/0")});
    ASSERT_TRUE(awg->Up(NewKey(), cfg, PortOf(51820)).has_value());
    ASSERT_ROUTE("-4", {kServer, "phys0", "192.0.2.1", 0});
    EXPECT_EQ(log.Count("awg: host route keeper unavailable: injected"), 1u);

    Shell(
        "ip addr del 192.0.2.2/24 dev phys0 && ip addr add 198.51.100.2/24 dev phys0 && "
        "ip route add default via 198.51.100.1");
    ASSERT_FALSE(HasRoute("-4", {kServer, "phys0", "192.0.2.1", 0}));
    ASSERT_TRUE(awg->Up(NewKey(), cfg, PortOf(51820)).has_value());
    EXPECT_ROUTE("-4", {kServer, "phys0", "198.51.100.1", 0});
    // And once more with nothing changed: the same route, kept.
    ASSERT_TRUE(awg->Up(NewKey(), cfg, PortOf(51821)).has_value());
    const std::vector<RouteRow> rows = Routes("-4");
    EXPECT_EQ(
        std::count_if(rows.begin(), rows.end(), [](const RouteRow& r) { return r.dst == kServer; }),
        1);
    awg->Close();
    ExpectClosed(*awg);
  });
}

// A host route to the server that was there before the tunnel (an administrator's pinned route on
// a machine with two uplinks) is not ours: it stays through a run that dies connected, the
// clean-up and the start after it, and a connect and a disconnect.
TEST(AwgNetns, AnAdministratorsHostRouteToTheServerStaysTheirs) {
  RunInNewNetns([] {
    PhysicalLink();
    Shell(fmt::format("ip route add {} via 192.0.2.1 dev phys0", kServer));
    const RouteRow admin{kServer, "phys0", "192.0.2.1", 0};
    const std::string dir = fmt::format("{}/awg-admin-route-{}", testing::TempDir(), getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/routes.json";

    // Forked before this process has any thread of its own; ends as a crash does.
    const pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
      auto awg = NewAWG({}, {.routes = std::make_shared<RouteRecord>(file)});
      const bool up = awg->Up(NewKey(), Config({P("0.0.0.0/0")}), PortOf(51820)).has_value();
      const bool kept = HasRoute("-4", admin);
      kill(getpid(), up && kept ? SIGKILL : SIGTERM);
    }
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run did not connect";
    ASSERT_ROUTE("-4", {kServer, "phys0", "192.0.2.1", 0});

    auto ip = iphlp::NativeIpHelper();
    auto cleaned = RouteRecord(file).DeleteLeft(*ip);
    ASSERT_TRUE(cleaned) << cleaned.error().Text();
    EXPECT_TRUE(cleaned->empty());
    EXPECT_ROUTE("-4", {kServer, "phys0", "192.0.2.1", 0});

    auto record = std::make_shared<RouteRecord>(file);
    auto started = record->DeleteLeft(*ip);
    ASSERT_TRUE(started) << started.error().Text();
    EXPECT_TRUE(started->empty());
    auto awg = NewAWG({}, {.routes = record});
    ASSERT_TRUE(awg->Up(NewKey(), Config({P("0.0.0.0/0")}), PortOf(51820)).has_value());
    EXPECT_ROUTE("-4", {kServer, "phys0", "192.0.2.1", 0});
    awg->Close();
    EXPECT_ROUTE("-4", {kServer, "phys0", "192.0.2.1", 0});
    EXPECT_FALSE(std::filesystem::exists(file)) << "it was recorded";
    std::filesystem::remove_all(dir);
  });
}

// Stats may overlap a Close: it holds the device by shared ownership, and after Close it answers
// zeros.
TEST(AwgNetns, StatsDuringCloseIsSafeAndZeroAfter) {
  RunInNewNetns([] {
    PhysicalLink();
    FaultyIp ip;
    auto awg = NewAWG(nullptr, {.ip = &ip});
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(awg->Up(NewKey(), Config({P("0.0.0.0/0")}), PortOf(51820)).has_value());
      std::atomic<bool> stop{false};
      std::thread reader([&] {
        while (!stop.load())
          (void)awg->Stats();
      });
      awg->Close();
      stop.store(true);
      reader.join();
      EXPECT_EQ(awg->Stats(), TunnelStats{});
    }
  });
}

}  // namespace
}  // namespace zivo::engine
