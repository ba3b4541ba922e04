// The write side of the rtnetlink layer and the interface counters, in a namespace of the test's
// own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format/format.h"
#include "platform/iphlp/iphlp.h"
#include "platform/iphlp/netns/netns.h"

namespace zivo::platform::iphlp {
namespace {

using base::IpAddr;
using base::IpPrefix;
using netns::RunInNewNetns;
using netns::Shell;

IpAddr Addr(const char* s) {
  return IpAddr::Parse(s).value();
}
IpPrefix Prefix(const char* s) {
  return IpPrefix::Parse(s).value();
}

// A folder of the test's own for files that stand in for the machine's.
std::string TempDir() {
  char tmpl[] = "/tmp/iphlp-netns-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

// veth phys0 (192.0.2.2/24, and 2001:db8:1::2/64 unless IPv6 is off) with its peer up.
Luid PhysicalLink(bool ipv6 = true) {
  Shell(
      "ip link add phys0 type veth peer name phys1 && ip link set phys1 up && "
      "ip addr add 192.0.2.2/24 dev phys0 && ip link set phys0 up");
  if (ipv6)
    Shell("ip -6 addr add 2001:db8:1::2/64 dev phys0 nodad");
  return if_nametoindex("phys0");
}

// What the kernel counts, as iproute2 reads it: "rx" or "tx" bytes of `link`.
std::uint64_t Counter(const std::string& link, const std::string& direction) {
  const auto shown = nlohmann::json::parse(Shell("ip -j -s link show dev " + link));
  return shown.at(0).at("stats64").at(direction).at("bytes").get<std::uint64_t>();
}

// The kernel's view of the addresses of `link` in `family` ("-4", "-6").
std::vector<IpPrefix> KernelAddresses(const std::string& link, const std::string& family) {
  std::vector<IpPrefix> out;
  // A link without addresses of the family is left out.
  const auto shown = nlohmann::json::parse(Shell("ip -j " + family + " addr show dev " + link));
  for (const auto& a : shown.empty() ? nlohmann::json::array() : shown.at(0).at("addr_info")) {
    const std::string text =
        a.at("local").get<std::string>() + "/" + std::to_string(a.at("prefixlen").get<int>());
    out.push_back(Prefix(text.c_str()));
  }
  return out;
}

std::vector<IpPrefix> Sorted(std::vector<IpPrefix> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Whether the kernel flags an address as not yet usable.
bool AnyTentative(const std::string& link) {
  const auto shown = nlohmann::json::parse(Shell("ip -j -6 addr show dev " + link));
  for (const auto& a : shown.empty() ? nlohmann::json::array() : shown.at(0).at("addr_info")) {
    if (a.value("tentative", false))
      return true;
  }
  return false;
}

// The link-local address comes with the carrier, which the kernel notes a moment after both ends
// are up; waiting for it keeps it from turning up in the middle of a test.
void WaitForLinkLocal(const std::string& link) {
  for (int i = 0; i < 500; ++i) {
    if (!Shell("ip -6 addr show scope link dev " + link).empty())
      return;
    usleep(10'000);
  }
  FAIL() << link << " got no link-local address";
}

TEST(IphlpWriteNetns, RoutesAddedOnceAndDeleted) {
  RunInNewNetns([] {
    const Luid phys = PhysicalLink();
    // The tunnel's adapter: a TUN link, up, without carrier while no one holds it.
    Shell("ip tuntap add mode tun name tun0 && ip link set tun0 up");
    const Luid tun = if_nametoindex("tun0");
    auto ip = NativeIpHelper();
    struct Case {
      Route route;
      std::string shown;  // `ip route show` of the destination while it is there
    };
    const std::vector<Case> cases = {
        {{.destination = Prefix("203.0.113.7/32"), .next_hop = Addr("192.0.2.1"), .luid = phys},
         "203.0.113.7 via 192.0.2.1 dev phys0 proto static \n"},
        {{.destination = Prefix("198.51.100.9/32"), .luid = phys},
         "198.51.100.9 dev phys0 proto static scope link \n"},
        // Through an IPv6 neighbour, as an uplink with link-local next hops has it.
        {{.destination = Prefix("203.0.113.8/32"), .next_hop = Addr("fe80::1"), .luid = phys},
         "203.0.113.8 via inet6 fe80::1 dev phys0 proto static \n"},
        {{.destination = Prefix("2001:db8::7/128"),
          .next_hop = Addr("2001:db8:1::1"),
          .luid = phys},
         "2001:db8::7 via 2001:db8:1::1 dev phys0 proto static metric 1024 pref medium\n"},
        // The full tunnel's halves, on-link at metric 0, the next hop given as Windows callers
        // give it (unspecified) or not at all. The kernel keeps an IPv6 metric 0 as 1024.
        {{.destination = Prefix("0.0.0.0/1"), .next_hop = Addr("0.0.0.0"), .luid = tun},
         "0.0.0.0/1 dev tun0 proto static scope link linkdown \n"},
        {{.destination = Prefix("128.0.0.0/1"), .luid = tun},
         "128.0.0.0/1 dev tun0 proto static scope link linkdown \n"},
        {{.destination = Prefix("::/1"), .next_hop = Addr("::"), .luid = tun},
         "::/1 dev tun0 proto static metric 1024 linkdown pref medium\n"},
        {{.destination = Prefix("8000::/1"), .luid = tun},
         "8000::/1 dev tun0 proto static metric 1024 linkdown pref medium\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.route.destination.ToString());
      const std::string show = std::string(c.route.destination.Addr().Is4() ? "ip -4" : "ip -6") +
                               " route show " + c.route.destination.ToString();
      auto added = ip->CreateRoute(c.route);
      ASSERT_TRUE(added.has_value()) << added.error().Text();
      EXPECT_EQ(Shell(show), c.shown);
      // Read back as written, so that a deletion of the row read names the same next hop.
      const auto table =
          ip->RouteTable(c.route.destination.Addr().Is4() ? Family::kIPv4 : Family::kIPv6);
      ASSERT_TRUE(table.has_value());
      const std::optional<IpAddr> next =
          c.route.next_hop && !c.route.next_hop->IsUnspecified() ? c.route.next_hop : std::nullopt;
      EXPECT_TRUE(std::any_of(table->begin(), table->end(), [&](const Route& r) {
        return r.destination == c.route.destination && r.luid == c.route.luid && r.next_hop == next;
      }));
      // Once only, even through another next hop: the kernel keeps one route per destination and
      // metric.
      Route again = c.route;
      again.next_hop.reset();
      auto twice = ip->CreateRoute(again);
      ASSERT_FALSE(twice.has_value());
      EXPECT_EQ(twice.error().Code(), kErrorObjectAlreadyExists);
      EXPECT_EQ(Shell(show), c.shown);

      auto deleted = ip->DeleteRoute(c.route);
      ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
      EXPECT_EQ(Shell(show), "");
      auto gone = ip->DeleteRoute(c.route);
      ASSERT_FALSE(gone.has_value());
      EXPECT_EQ(gone.error().Code(), kErrorNotFound) << gone.error().Text();
      EXPECT_TRUE(gone.error().Is(kErrNotFound));
    }
    // The kernel takes no IPv6 route through an IPv4 neighbour: refused before it is asked.
    auto v6_via_v4 = ip->CreateRoute(
        {.destination = Prefix("2001:db8::8/128"), .next_hop = Addr("192.0.2.1"), .luid = phys});
    ASSERT_FALSE(v6_via_v4.has_value());
    EXPECT_NE(v6_via_v4.error().Text().find("of another family"), std::string::npos)
        << v6_via_v4.error().Text();
  });
}

TEST(IphlpWriteNetns, RefusedInTheMachinesNamespaceUnlessAllowed) {
  RunInNewNetns([] {
    const Luid phys = PhysicalLink();
    const std::string resolv = TempDir() + "/resolv.conf";
    Shell("echo 'nameserver 192.0.2.53' > " + resolv);
    const Route route{
        .destination = Prefix("203.0.113.7/32"), .next_hop = Addr("192.0.2.1"), .luid = phys};
    // This namespace stands for the machine's own.
    auto guarded = NativeIpHelper(
        {.host_network = false, .machine_netns = "/proc/self/ns/net", .resolv_conf = resolv});
    IpInterface settings = guarded->InterfaceSettings(phys, Family::kIPv4).value();
    settings.mtu = 1280;
    const std::vector<base::Result<void>> writes = {
        guarded->CreateRoute(route),
        guarded->DeleteRoute(route),
        guarded->SetAddresses(phys, Family::kIPv4, {}),
        guarded->SetInterfaceSettings(settings),
        guarded->SetDnsServers(phys, Family::kIPv4, {Addr("10.8.0.1")}),
        guarded->KeepMarkOff(phys, 0x7a69766f),
        guarded->ReleaseMark(0x7a69766f),
    };
    for (const auto& result : writes) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(),
                "refusing to change the host's network: set ZIVO_HOST_NETWORK=1");
    }
    EXPECT_EQ(Shell("ip route show 203.0.113.7/32"), "");
    EXPECT_EQ(KernelAddresses("phys0", "-4"), std::vector<IpPrefix>{Prefix("192.0.2.2/24")});
    EXPECT_EQ(guarded->InterfaceSettings(phys, Family::kIPv4)->mtu, 1500u);
    EXPECT_TRUE(guarded->DnsServers(phys, Family::kIPv4).empty());
    EXPECT_EQ(Shell("cat " + resolv), "nameserver 192.0.2.53\n");
    EXPECT_EQ(Shell("ip rule show | grep -c fwmark || true"), "0\n");

    auto allowed = NativeIpHelper({.host_network = true, .machine_netns = "/proc/self/ns/net"});
    ASSERT_TRUE(allowed->CreateRoute(route).has_value());
    ASSERT_TRUE(allowed->DeleteRoute(route).has_value());
    ASSERT_TRUE(allowed->SetInterfaceSettings(settings).has_value());
  });
}

// The packets of a mark never take a route through the interface kept from them: not the
// tunnel's default halves, not a more specific route into it; the best route elsewhere when there
// is one, none (unreachable) when the only one leads into it. Unmarked packets are not affected.
TEST(IphlpWriteNetns, AMarkIsKeptOffAnInterface) {
  RunInNewNetns([] {
    PhysicalLink();
    Shell(
        "ip route add default via 192.0.2.1 && ip link add tun0 type veth peer name tun1 && "
        "ip link set tun1 up && ip addr add 10.8.0.2/32 dev tun0 && ip link set tun0 up && "
        "ip route add 0.0.0.0/1 dev tun0 && ip route add 128.0.0.0/1 dev tun0 && "
        "ip route add 203.0.113.0/24 dev tun0");
    auto ip = NativeIpHelper();
    const Luid tun = if_nametoindex("tun0");
    constexpr uint32_t kMark = 0x7a69766f;
    ASSERT_TRUE(ip->KeepMarkOff(tun, kMark).has_value());
    // Again: the rules are there once.
    ASSERT_TRUE(ip->KeepMarkOff(tun, kMark).has_value());
    for (const char* family : {"-4", "-6"}) {
      EXPECT_EQ(Shell(std::string("ip ") + family + " rule show | grep fwmark"),
                "30500:\tfrom all fwmark 0x7a69766f lookup main suppress_ifgroup 2053731951\n"
                "30501:\tfrom all fwmark 0x7a69766f unreachable\n");
    }
    auto route = [](const char* to, bool marked) {
      return Shell(
          fmt::format("ip -o route get {}{} 2>&1 | grep -o -e 'dev [a-z0-9]*' -e "
                      "unreachable || true",
                      to, marked ? " mark 0x7a69766f" : ""));
    };
    struct Case {
      const char* to;
      bool marked;
      const char* want;
    };
    const Case cases[] = {
        {"192.0.2.9", true, "dev phys0\n"},       // on-link
        {"198.51.100.1", true, "unreachable\n"},  // the tunnel's half is the best route
        {"203.0.113.7", true, "unreachable\n"},   // a more specific route into the tunnel
        {"198.51.100.1", false, "dev tun0\n"},   {"203.0.113.7", false, "dev tun0\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.to, c.marked ? " marked" : ""));
      EXPECT_EQ(route(c.to, c.marked), c.want);
    }
    // A host route outside the tunnel is what the marked packets then take.
    Shell("ip route add 198.51.100.1/32 via 192.0.2.1 dev phys0");
    EXPECT_EQ(route("198.51.100.1", true), "dev phys0\n");

    ASSERT_TRUE(ip->ReleaseMark(kMark).has_value());
    ASSERT_TRUE(ip->ReleaseMark(kMark).has_value());
    EXPECT_EQ(Shell("ip rule show | grep -c fwmark || true"), "0\n");
    EXPECT_EQ(Shell("ip -6 rule show | grep -c fwmark || true"), "0\n");
    EXPECT_EQ(route("203.0.113.7", true), "dev tun0\n");
  });
}

TEST(IphlpWriteNetns, AddressesReplacedExactly) {
  RunInNewNetns([] {
    const Luid phys = PhysicalLink();
    WaitForLinkLocal("phys0");
    auto ip = NativeIpHelper();
    const std::vector<IpPrefix> link6 = Sorted(KernelAddresses("phys0", "-6"));
    ASSERT_EQ(link6.size(), 2u);  // 2001:db8:1::2/64 and the link-local one
    struct Step {
      const char* name;
      Family family;
      std::vector<IpPrefix> set;
      std::vector<IpPrefix> want4;  // sorted
      std::vector<IpPrefix> want6;
    };
    const std::vector<IpPrefix> tunnel6 = {Prefix("fd00:8::2/128"), Prefix("fd00:9::1/64")};
    const std::vector<Step> steps = {
        {"IPv4 replaced, IPv6 untouched",
         Family::kIPv4,
         {Prefix("10.8.0.2/32")},
         {Prefix("10.8.0.2/32")},
         link6},
        {"a primary and a secondary, a repeat dropped",
         Family::kIPv4,
         {Prefix("10.9.0.2/24"), Prefix("10.9.0.1/24"), Prefix("10.9.0.2/24")},
         {Prefix("10.9.0.1/24"), Prefix("10.9.0.2/24")},
         link6},
        // Deleting the primary takes the secondary along; it must be there afterwards.
        {"the secondary kept",
         Family::kIPv4,
         {Prefix("10.9.0.1/24")},
         {Prefix("10.9.0.1/24")},
         link6},
        {"IPv6, link-local too", Family::kIPv6, tunnel6, {Prefix("10.9.0.1/24")}, tunnel6},
        {"IPv4 emptied", Family::kIPv4, {}, {}, tunnel6},
        {"IPv6 emptied", Family::kIPv6, {}, {}, {}},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      auto set = ip->SetAddresses(phys, s.family, s.set);
      ASSERT_TRUE(set.has_value()) << set.error().Text();
      EXPECT_EQ(Sorted(KernelAddresses("phys0", "-4")), s.want4);
      EXPECT_EQ(Sorted(KernelAddresses("phys0", "-6")), s.want6);
      EXPECT_EQ(ip->Addresses(phys, Family::kIPv4).value(), KernelAddresses("phys0", "-4"));
      EXPECT_EQ(ip->Addresses(phys, Family::kIPv6).value(), KernelAddresses("phys0", "-6"));
      // The kernel's own link-local address is tentative for a while; the ones set are not.
      if (s.family == Family::kIPv6) {
        EXPECT_FALSE(AnyTentative("phys0"));
      }
    }

    // Usable at once: a socket binds to a fresh IPv6 address without waiting out detection.
    ASSERT_TRUE(ip->SetAddresses(phys, Family::kIPv6, {Prefix("fd00:7::5/64")}).has_value());
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 at{.sin6_family = AF_INET6};
    inet_pton(AF_INET6, "fd00:7::5", &at.sin6_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    close(fd);

    auto mixed = ip->SetAddresses(phys, Family::kIPv4, {Prefix("10.8.0.3/32"), tunnel6[0]});
    ASSERT_FALSE(mixed.has_value());
    EXPECT_EQ(mixed.error().Text(), "address fd00:8::2/128 is not IPv4");
    EXPECT_TRUE(KernelAddresses("phys0", "-4").empty());
    EXPECT_TRUE(ip->SetAddresses(999, Family::kIPv4, {}).error().Is(kErrNotFound));
  });
}

// The IPv6 knob `knob` of `link` as the kernel has it.
std::string Knob(const std::string& link, const std::string& knob) {
  std::string v = Shell("cat /proc/sys/net/ipv6/conf/" + link + "/" + knob);
  while (!v.empty() && v.back() == '\n')
    v.pop_back();
  return v;
}

TEST(IphlpWriteNetns, InterfaceSettingsWrittenAndReadBack) {
  RunInNewNetns([] {
    const Luid phys = PhysicalLink();
    auto ip = NativeIpHelper();

    auto v4 = ip->InterfaceSettings(phys, Family::kIPv4);
    ASSERT_TRUE(v4.has_value()) << v4.error().Text();
    EXPECT_EQ(*v4, (IpInterface{.luid = phys,
                                .index = static_cast<uint32_t>(phys),
                                .family = Family::kIPv4,
                                .connected = true,
                                .mtu = 1500}));
    v4->mtu = 1400;
    v4->router_discovery = false;
    v4->managed_address_configuration = true;
    v4->other_stateful_configuration = true;
    v4->use_automatic_metric = false;
    v4->metric = 5;
    auto set4 = ip->SetInterfaceSettings(*v4);
    ASSERT_TRUE(set4.has_value()) << set4.error().Text();
    const auto link = nlohmann::json::parse(Shell("ip -j link show dev phys0"));
    EXPECT_EQ(link.at(0).at("mtu"), 1400);
    EXPECT_EQ(ip->InterfaceSettings(phys, Family::kIPv4).value(), *v4);

    struct Step {
      const char* name;
      std::uint32_t mtu;
      bool router_discovery;
      std::uint32_t dad_transmits;
      // /proc/sys/net/ipv6/conf/phys0: mtu, accept_ra, router_solicitations, dad_transmits
      std::vector<std::string> knobs;
    };
    const std::vector<Step> steps = {
        {"as the tunnel sets it", 1280, false, 0, {"1280", "0", "0", "0"}},
        {"discovery back on, MTU left", 0, true, 2, {"1280", "1", "-1", "2"}},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      IpInterface v6 = ip->InterfaceSettings(phys, Family::kIPv6).value();
      v6.mtu = s.mtu;
      v6.router_discovery = s.router_discovery;
      v6.dad_transmits = s.dad_transmits;
      v6.use_automatic_metric = false;
      v6.metric = 0;
      auto set = ip->SetInterfaceSettings(v6);
      ASSERT_TRUE(set.has_value()) << set.error().Text();
      EXPECT_EQ((std::vector<std::string>{Knob("phys0", "mtu"), Knob("phys0", "accept_ra"),
                                          Knob("phys0", "router_solicitations"),
                                          Knob("phys0", "dad_transmits")}),
                s.knobs);
      const IpInterface read = ip->InterfaceSettings(phys, Family::kIPv6).value();
      EXPECT_EQ(read.mtu, std::stoul(s.knobs[0]));
      EXPECT_EQ(read.router_discovery, s.router_discovery);
      EXPECT_EQ(read.dad_transmits, s.dad_transmits);
      EXPECT_FALSE(read.use_automatic_metric);
      // The model is per family: IPv4's stays as written.
      EXPECT_EQ(ip->InterfaceSettings(phys, Family::kIPv4)->metric, 5u);
    }
  });
}

TEST(IphlpWriteNetns, Ipv6UnreadableWhereDisabled) {
  RunInNewNetns([] {
    PhysicalLink();
    Shell("sysctl -q -w net.ipv6.conf.phys0.disable_ipv6=1");
    // A TUN link made while IPv6 is off for new links, as a machine without IPv6 has it.
    Shell(
        "sysctl -q -w net.ipv6.conf.default.disable_ipv6=1 && "
        "ip tuntap add mode tun name tun0 && ip link set tun0 up");
    auto ip = NativeIpHelper();
    for (const char* name : {"phys0", "tun0"}) {
      SCOPED_TRACE(name);
      const Luid luid = if_nametoindex(name);
      auto read = ip->InterfaceSettings(luid, Family::kIPv6);
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().Is(kErrNotFound));
      EXPECT_EQ(read.error().Text(),
                fmt::format("interface {} ({}): IPv6 is disabled", luid, name));
      IpInterface v6{.luid = luid, .family = Family::kIPv6, .router_discovery = false};
      auto write = ip->SetInterfaceSettings(v6);
      ASSERT_FALSE(write.has_value());
      EXPECT_TRUE(write.error().Is(kErrNotFound));
      // IPv4 is as it was, and so is an empty IPv6 address list.
      EXPECT_TRUE(ip->InterfaceSettings(luid, Family::kIPv4).has_value());
      EXPECT_TRUE(ip->SetAddresses(luid, Family::kIPv6, {}).has_value());
    }
    EXPECT_TRUE(ip->InterfaceSettings(999, Family::kIPv6).error().Is(kErrNotFound));
  });
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(IphlpWriteNetns, DnsServersWrittenToTheResolverFileAndRestored) {
  RunInNewNetns([] {
    const Luid a = PhysicalLink();
    Shell("ip link add b0 type veth peer name b1");
    const Luid b = if_nametoindex("b0");
    const std::string old = "nameserver 192.0.2.53\nsearch example.org\n";
    struct Case {
      const char* name;
      bool existed;
    };
    for (const Case& c : {Case{"a file there before", true}, Case{"no file before", false}}) {
      SCOPED_TRACE(c.name);
      const std::string path = TempDir() + "/resolv.conf";
      if (c.existed) {
        std::ofstream(path) << old;
        chmod(path.c_str(), 0644);
      }
      auto ip = NativeIpHelper({.resolv_conf = path});
      auto other = NativeIpHelper({.resolv_conf = ""});  // another helper of the same process
      struct Step {
        Luid luid;
        Family family;
        std::vector<IpAddr> servers;
        std::string file;  // empty: as before
      };
      const std::vector<Step> steps = {
          {a,
           Family::kIPv4,
           {Addr("10.8.0.1"), Addr("10.8.0.2")},
           "nameserver 10.8.0.1\nnameserver 10.8.0.2\n"},
          {a,
           Family::kIPv6,
           {Addr("fd00::53")},
           "nameserver 10.8.0.1\nnameserver 10.8.0.2\nnameserver fd00::53\n"},
          // Every IPv4 server first, each once.
          {b,
           Family::kIPv4,
           {Addr("10.9.0.1"), Addr("10.8.0.1")},
           "nameserver 10.8.0.1\nnameserver 10.8.0.2\nnameserver 10.9.0.1\nnameserver fd00::53\n"},
          {a, Family::kIPv4, {}, "nameserver 10.9.0.1\nnameserver 10.8.0.1\nnameserver fd00::53\n"},
          {a, Family::kIPv6, {}, "nameserver 10.9.0.1\nnameserver 10.8.0.1\n"},
          {b, Family::kIPv4, {}, ""},
      };
      for (const Step& s : steps) {
        auto set = ip->SetDnsServers(s.luid, s.family, s.servers);
        ASSERT_TRUE(set.has_value()) << set.error().Text();
        EXPECT_EQ(ip->DnsServers(s.luid, s.family), s.servers);
        EXPECT_EQ(other->DnsServers(s.luid, s.family), s.servers);
        if (!s.file.empty()) {
          EXPECT_EQ(Slurp(path), s.file);
        } else if (c.existed) {
          EXPECT_EQ(Slurp(path), old);
        } else {
          EXPECT_FALSE(std::filesystem::exists(path));
        }
      }

      auto family = ip->SetDnsServers(a, Family::kIPv4, {Addr("fd00::1")});
      ASSERT_FALSE(family.has_value());
      EXPECT_EQ(family.error().Text(), "DNS server fd00::1 is not IPv4");
      EXPECT_TRUE(
          ip->SetDnsServers(999, Family::kIPv4, {Addr("10.8.0.1")}).error().Is(kErrNotFound));
      EXPECT_EQ(std::filesystem::exists(path), c.existed);
    }
  });
}

TEST(IphlpWriteNetns, DnsServersGoWithTheirInterface) {
  RunInNewNetns([] {
    Shell("ip tuntap add mode tun name tun0 && ip link set tun0 up");
    const Luid tun = if_nametoindex("tun0");
    const std::string path = TempDir() + "/resolv.conf";
    std::ofstream(path) << "nameserver 192.0.2.53\n";
    auto ip = NativeIpHelper({.resolv_conf = path});
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
    ASSERT_EQ(Slurp(path), "nameserver 10.8.0.1\n");

    // Closing the adapter deletes the link: the system forgets its settings, and the file is the
    // machine's again. The layer learns of it from the kernel, on its own thread.
    Shell("ip link del tun0");
    for (int i = 0; i < 500 && !ip->DnsServers(tun, Family::kIPv4).empty(); ++i)
      usleep(10'000);
    EXPECT_TRUE(ip->DnsServers(tun, Family::kIPv4).empty());
    EXPECT_EQ(Slurp(path), "nameserver 192.0.2.53\n");
  });
}

TEST(IphlpWriteNetns, OctetCountersAreTheKernels) {
  RunInNewNetns([] {
    // No IPv6 chatter, so nothing is sent between the reads.
    Shell("sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    const Luid phys = PhysicalLink(false);
    auto ip = NativeIpHelper();
    // To a neighbour that never answers: only the sent side counts.
    Shell("ip neigh add 192.0.2.1 lladdr 02:00:00:00:00:01 dev phys0");
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(9)};
    inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    const std::string payload(1000, 'x');
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
                static_cast<ssize_t>(payload.size()));
    }
    close(fd);
    auto row = ip->InterfaceRow(phys);
    ASSERT_TRUE(row.has_value()) << row.error().Text();
    EXPECT_GE(row->out_octets, 3u * (1000 + 8 + 20 + 14));
    EXPECT_EQ(row->out_octets, Counter("phys0", "tx"));
    EXPECT_EQ(row->in_octets, Counter("phys0", "rx"));
  });
}

}  // namespace
}  // namespace zivo::platform::iphlp
