/*
 * Tests the native IP helper against the kernel, each test inside a fresh network namespace from
 * RunInNewNetns, so links and routes made with Shell start from nothing and touch no other
 * namespace. Helpers build veth links and read the kernel's own view through `ip -json`, which the
 * tests compare with the helper's rows, field by field or as whole tables. A peer namespace
 * supplies a real neighbour for resolution tests. The Changes class gathers route-watch callbacks
 * under a mutex so the test thread can wait on them.
 */
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/clock/fake_clock.h"
#include "platform/iphlp/iphlp.h"
#include "platform/iphlp/iphlp_linux.h"
#include "platform/iphlp/netns/netns.h"

namespace zivo::platform::iphlp {
namespace {

using base::IpAddr;
using base::IpPrefix;
using netns::RunInNewNetns;
using netns::Shell;

// Takes a literal the test knows to be well-formed and uses the parsed value without checking it.
IpAddr Addr(const char* s) {
  return IpAddr::Parse(s).value();
}
IpPrefix Prefix(const char* s) {
  return IpPrefix::Parse(s).value();
}
// if_nametoindex gives 0 for a name with no link, and no row of a real link carries luid 0.
Luid Index(const char* name) {
  return if_nametoindex(name);
}

// Two veth pairs with their peer ends up: a0 (10.1.0.1/24, fd00:a::1/64) and b0 (10.2.0.1/24,
// fd00:b::1/64).
void TwoLinks() {
  // Each peer is brought up so that a0 and b0 have carrier; nodad keeps the IPv6 addresses from
  // staying tentative.
  Shell(
      "ip link add a0 type veth peer name a1 && ip link set a1 up && ip link set a0 up && "
      "ip addr add 10.1.0.1/24 dev a0 && ip -6 addr add fd00:a::1/64 dev a0 nodad && "
      "ip link add b0 type veth peer name b1 && ip link set b1 up && ip link set b0 up && "
      "ip addr add 10.2.0.1/24 dev b0 && ip -6 addr add fd00:b::1/64 dev b0 nodad");
}

// The main table as `ip -json route` prints it, one row per next hop, in the same terms as Route.
std::vector<Route> KernelTable(const std::string& family) {
  std::vector<Route> rows;
  const bool v4 = family == "-4";
  for (const auto& r :
       nlohmann::json::parse(Shell("ip -json " + family + " route show table main"))) {
    // `ip -json` omits "type" for plain unicast routes, so a missing type counts as unicast.
    const std::string type = r.value("type", "unicast");
    // Unreachable, blackhole and similar routes have no device and are left out, as the helper
    // leaves them out.
    if (type != "unicast" && type != "local")
      continue;
    std::string dst = r.at("dst");
    if (dst == "default")
      dst = v4 ? "0.0.0.0/0" : "::/0";
    else if (dst.find('/') == std::string::npos)
      dst += v4 ? "/32" : "/128";
    // A multipath route lists its hops under "nexthops" and shares one dst and metric; a
    // single-hop route is treated as its own only hop.
    std::vector<nlohmann::json> hops;
    if (r.contains("nexthops"))
      hops = r.at("nexthops").get<std::vector<nlohmann::json>>();
    else
      hops.push_back(r);
    for (const auto& h : hops) {
      // The device is looked up by name in this namespace, and the same number serves as both luid
      // and index.
      const Luid dev = Index(h.at("dev").get<std::string>().c_str());
      Route row{.destination = IpPrefix::Parse(dst).value(),
                .luid = dev,
                .index = static_cast<uint32_t>(dev),
                .metric = r.value("metric", 0u),
                .loopback = type == "local" || h.at("dev") == "lo"};
      if (h.contains("gateway"))
        row.next_hop = Addr(h.at("gateway").get<std::string>().c_str());
      else if (h.contains("via"))
        row.next_hop = Addr(h.at("via").at("host").get<std::string>().c_str());
      rows.push_back(row);
    }
  }
  return rows;
}

TEST(IphlpNetns, RouteTableMatchesTheKernel) {
  RunInNewNetns([] {
    TwoLinks();
    Shell(
        "ip route add default via 10.1.0.2 dev a0 metric 30 && "
        "ip route add default via 10.2.0.2 dev b0 metric 20 && "
        "ip route add 198.51.100.0/24 via 10.1.0.2 dev a0 metric 5 && "
        "ip route add 198.51.100.7 via 10.2.0.2 dev b0 && "
        "ip route add 203.0.113.0/24 nexthop via 10.1.0.2 dev a0 nexthop via 10.2.0.2 dev b0 && "
        "ip route add 192.0.2.200/32 via inet6 fe80::2 dev a0 && "
        "ip route add 198.51.100.128/25 nexthop via inet6 fe80::3 dev b0 nexthop via 10.1.0.2 "
        "dev a0 && "
        "ip route add 192.0.2.77/32 dev lo && "
        "ip route add local 198.18.0.0/24 dev a0 table main && "
        "ip route add unreachable 192.0.2.0/24 && "
        "ip route add 192.0.2.128/25 via 10.1.0.2 table 100 && "
        "ip -6 route add default via fd00:a::2 dev a0 metric 7 && "
        "ip -6 route add 2001:db8::/32 nexthop via fd00:a::2 dev a0 nexthop via fd00:b::2 dev b0");
    auto ip = NativeIpHelper();
    const Luid a0 = Index("a0");
    const Luid b0 = Index("b0");
    const Luid lo = Index("lo");

    // Vector equality also compares order, so the helper must list rows in the kernel's dump
    // order, one per next hop.
    auto v4 = ip->RouteTable(Family::kIPv4);
    ASSERT_TRUE(v4.has_value()) << v4.error().Text();
    EXPECT_EQ(*v4, KernelTable("-4"));
    // Multipath destinations yield a row per hop, so both destination and luid are needed to pick
    // one; the first match is returned.
    auto row = [&](const std::vector<Route>& table, const char* dst, Luid luid) {
      for (const Route& r : table) {
        if (r.destination == Prefix(dst) && r.luid == luid)
          return std::optional<Route>(r);
      }
      return std::optional<Route>();
    };
    struct Want {
      const char* dst;
      Luid luid;
      std::optional<IpAddr> next;
      uint32_t metric;
      bool loopback;
    };
    const std::vector<Want> wants = {
        {"0.0.0.0/0", a0, Addr("10.1.0.2"), 30, false},
        {"0.0.0.0/0", b0, Addr("10.2.0.2"), 20, false},
        {"10.1.0.0/24", a0, std::nullopt, 0, false},
        {"198.51.100.0/24", a0, Addr("10.1.0.2"), 5, false},
        {"198.51.100.7/32", b0, Addr("10.2.0.2"), 0, false},
        {"203.0.113.0/24", a0, Addr("10.1.0.2"), 0, false},
        {"203.0.113.0/24", b0, Addr("10.2.0.2"), 0, false},
        {"192.0.2.200/32", a0, Addr("fe80::2"), 0, false},
        {"198.51.100.128/25", b0, Addr("fe80::3"), 0, false},
        {"198.51.100.128/25", a0, Addr("10.1.0.2"), 0, false},
        {"192.0.2.77/32", lo, std::nullopt, 0, true},
        {"198.18.0.0/24", a0, std::nullopt, 0, true},
    };
    for (const Want& w : wants) {
      SCOPED_TRACE(w.dst);
      auto r = row(*v4, w.dst, w.luid);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->index, w.luid);
      EXPECT_EQ(r->next_hop, w.next);
      EXPECT_EQ(r->metric, w.metric);
      EXPECT_EQ(r->loopback, w.loopback);
    }
    // The unreachable route has no device, so luid 0 is the only way the lookup could find it.
    EXPECT_FALSE(row(*v4, "192.0.2.0/24", 0).has_value());     // unreachable: no row
    EXPECT_FALSE(row(*v4, "192.0.2.128/25", a0).has_value());  // another table

    auto v6 = ip->RouteTable(Family::kIPv6);
    ASSERT_TRUE(v6.has_value()) << v6.error().Text();
    EXPECT_EQ(*v6, KernelTable("-6"));
    auto def6 = row(*v6, "::/0", a0);
    ASSERT_TRUE(def6.has_value());
    EXPECT_EQ(def6->next_hop, Addr("fd00:a::2"));
    EXPECT_EQ(def6->metric, 7u);
    EXPECT_TRUE(row(*v6, "2001:db8::/32", a0).has_value());
    EXPECT_TRUE(row(*v6, "2001:db8::/32", b0).has_value());

    // A dump asked for a family without a route handler, as IPv6 is on a kernel without it, is
    // answered with the routes of every family; each family's table is still its own alone.
    internal::Request req(RTM_GETROUTE, NLM_F_DUMP);
    req.Header<rtmsg>().rtm_family = AF_PACKET;
    std::set<int> answered;
    // Only RTM_NEWROUTE messages are counted; the family of each answered route is collected.
    ASSERT_TRUE(internal::Ask(req, "RTM_GETROUTE", [&](const nlmsghdr* nlh) {
      if (nlh->nlmsg_type == RTM_NEWROUTE)
        answered.insert(static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh))->rtm_family);
    }));
    EXPECT_TRUE(answered.contains(AF_INET) && answered.contains(AF_INET6));
    // Asked through AF_PACKET, RouteDump must filter the mixed answer down to the requested
    // family, giving exactly that family's table.
    for (const auto& [family, table] : {std::pair{Family::kIPv4, *v4}, {Family::kIPv6, *v6}}) {
      auto any = internal::RouteDump(AF_PACKET, family);
      ASSERT_TRUE(any.has_value()) << any.error().Text();
      EXPECT_EQ(*any, table);
    }
  });
}

TEST(IphlpNetns, InterfaceSettingsFollowTheLink) {
  RunInNewNetns([] {
    TwoLinks();
    auto ip = NativeIpHelper();
    const Luid a0 = Index("a0");
    // The lookup is repeated after each link change, since connected reflects carrier at the time
    // of the read.
    auto connected = [&] {
      auto s = ip->InterfaceSettings(a0, Family::kIPv4);
      EXPECT_TRUE(s.has_value()) << s.error().Text();
      return s && s->connected;
    };
    EXPECT_TRUE(connected());
    Shell("ip link set a1 down");  // the peer: a0 loses its carrier
    EXPECT_FALSE(connected());
    Shell("ip link set a1 up");
    EXPECT_TRUE(connected());
    Shell("ip link set a0 down");
    EXPECT_FALSE(connected());

    // Metric is kept per family: setting IPv6's to 25 leaves IPv4's at 0.
    EXPECT_EQ(ip->InterfaceSettings(a0, Family::kIPv6)->metric, 0u);
    ip->SetInterfaceMetric(a0, Family::kIPv6, 25);
    EXPECT_EQ(ip->InterfaceSettings(a0, Family::kIPv6)->metric, 25u);
    EXPECT_EQ(ip->InterfaceSettings(a0, Family::kIPv4)->metric, 0u);
    EXPECT_EQ(ip->InterfaceSettings(a0, Family::kIPv6)->index, a0);

    // 9999 is taken as an index that no link in the fresh namespace has.
    auto gone = ip->InterfaceSettings(9999, Family::kIPv4);
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().Is(kErrNotFound)) << gone.error().Text();
  });
}

TEST(IphlpNetns, InterfaceRows) {
  RunInNewNetns([] {
    TwoLinks();
    Shell(
        "ip link set a0 address 02:00:00:00:0a:00 && ip link set a0 alias 'Zivo Test' && "
        "ip tuntap add dev t0 mode tun");
    auto ip = NativeIpHelper();
    struct Case {
      const char* name;
      std::string alias;
      uint32_t type;
      std::vector<uint8_t> mac;
    };
    // Loopback reports six zero bytes as its address, while a TUN link has no link-layer address
    // at all, so its vector is empty.
    const std::vector<Case> cases = {
        {"a0", "Zivo Test", kIfTypeEthernet, {0x02, 0, 0, 0, 0x0a, 0}},
        {"lo", "", kIfTypeLoopback, {0, 0, 0, 0, 0, 0}},
        {"t0", "", kIfTypeTunnel, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto row = ip->InterfaceRow(Index(c.name));
      ASSERT_TRUE(row.has_value()) << row.error().Text();
      EXPECT_EQ(row->name, c.name);
      EXPECT_EQ(row->alias, c.alias);
      EXPECT_EQ(row->type, c.type);
      EXPECT_EQ(row->physical_address, c.mac);
      EXPECT_EQ(row->luid, Index(c.name));
    }

    // A moved sysfs root that shows a0 as a wireless link.
    const std::filesystem::path root = "/tmp/iphlp-netns-sysfs-" + std::to_string(getpid());
    std::filesystem::create_directories(root / "class/net/a0/wireless");
    // Only the presence of class/net/a0/wireless under the given sysfs root distinguishes this a0
    // from the Ethernet one above.
    auto wifi = NativeIpHelper({.sysfs = root.string()})->InterfaceRow(Index("a0"));
    // The directory is removed before the assertions, so a failing ASSERT does not leave it
    // behind.
    std::filesystem::remove_all(root);
    ASSERT_TRUE(wifi.has_value());
    EXPECT_EQ(wifi->type, kIfTypeWifi);

    auto gone = ip->InterfaceRow(9999);
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().Is(kErrNotFound));
  });
}

TEST(IphlpNetns, StaticNeighbors) {
  RunInNewNetns([] {
    TwoLinks();
    Shell(
        "ip neigh add 10.1.0.9 lladdr 02:aa:bb:cc:dd:ee dev a0 nud permanent && "
        "ip -6 neigh add fd00:a::9 lladdr 02:aa:bb:cc:dd:ef dev a0 nud permanent");
    auto ip = NativeIpHelper();
    const Luid a0 = Index("a0");
    for (const char* addr : {"10.1.0.9", "fd00:a::9"}) {
      SCOPED_TRACE(addr);
      // Pass 0 uses FindNeighbor and pass 1 uses ResolveNeighbor; for a permanent entry both must
      // return the same entry.
      for (int resolve = 0; resolve < 2; ++resolve) {
        auto n = resolve ? ip->ResolveNeighbor(Addr(addr), a0) : ip->FindNeighbor(Addr(addr), a0);
        ASSERT_TRUE(n.has_value()) << n.error().Text();
        EXPECT_EQ(n->address, Addr(addr));
        EXPECT_EQ(n->luid, a0);
        EXPECT_EQ(n->state, NeighborState::kPermanent);
        EXPECT_EQ(n->physical_address.size(), 6u);
        EXPECT_EQ(n->physical_address[0], 0x02);
      }
    }
    // Neighbour entries belong to one link: the same address asked on b0 is not found.
    auto other_link = ip->FindNeighbor(Addr("10.1.0.9"), Index("b0"));
    ASSERT_FALSE(other_link.has_value());
    EXPECT_TRUE(other_link.error().Is(kErrNotFound));
    EXPECT_FALSE(ip->FindNeighbor(Addr("10.1.0.10"), a0).has_value());
  });
}

TEST(IphlpNetns, ResolveAsksTheNeighbor) {
  RunInNewNetns([] {
    TwoLinks();
    netns::PeerNamespace peer;
    ASSERT_TRUE(peer.ok());
    // a1 moves into the peer's namespace, so a0's neighbour is a separate stack that answers ARP
    // itself.
    Shell("ip link set a1 address 02:00:00:00:0a:01 && ip link set a1 netns " +
          std::to_string(peer.pid()));
    peer.Shell("ip link set a1 up && ip addr add 10.1.0.2/24 dev a1");
    auto ip = NativeIpHelper();
    const Luid a0 = Index("a0");
    EXPECT_FALSE(ip->FindNeighbor(Addr("10.1.0.2"), a0).has_value());
    auto n = ip->ResolveNeighbor(Addr("10.1.0.2"), a0);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(n->physical_address, (std::vector<uint8_t>{0x02, 0, 0, 0, 0x0a, 0x01}));
    EXPECT_EQ(n->state, NeighborState::kReachable);

    // Nobody answers for .77: the limit passes on the injected clock.
    base::FakeClock clock;
    auto fake = NativeIpHelper({.clock = &clock});
    auto unanswered = std::async(std::launch::async,
                                 [&] { return fake->ResolveNeighbor(Addr("10.1.0.77"), a0); });
    // The clock is advanced only after BlockUntil reports a waiter, so the one-second step is not
    // taken before the resolve starts its wait.
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(std::chrono::seconds(1));
    auto r = unanswered.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "resolve neighbor 10.1.0.77 on " + std::to_string(a0) + ": no answer");
  });
}

// The resolution is the kernel's own: with every UDP datagram of this namespace dropped (as the
// kill switch drops what is not the tunnel's), both families resolve, and the neighbour's end of
// the link hears nothing but ARP and ICMPv6 (neighbour discovery, and the kernel's own router
// solicitations and listener reports on a fresh link).
TEST(IphlpNetns, ResolveSendsNothingOfItsOwn) {
  // The test is skipped, not failed, where nft is missing.
  if (access("/usr/sbin/nft", X_OK) != 0)
    GTEST_SKIP() << "no nft program";
  RunInNewNetns([] {
    // A neighbour solicitation needs a link-local source that is no longer tentative.
    Shell("sysctl -q -w net.ipv6.conf.default.accept_dad=0");
    TwoLinks();
    netns::PeerNamespace peer;
    ASSERT_TRUE(peer.ok());
    Shell("ip link set a1 address 02:00:00:00:0a:01 && ip link set a1 netns " +
          std::to_string(peer.pid()));
    // The peer's ingress chain accepts ARP and ICMPv6 first, so its counter rule sees only frames
    // of any other kind.
    peer.Shell(
        "ip link set a1 up && ip addr add 10.1.0.2/24 dev a1 && "
        "ip -6 addr add fd00:a::2/64 dev a1 nodad && nft add table netdev heard && "
        "nft add chain netdev heard in \"{ type filter hook ingress device a1 priority 0 ; }\" "
        "&& nft add rule netdev heard in ether type arp accept && "
        "nft add rule netdev heard in meta l4proto ipv6-icmp accept && "
        "nft add rule netdev heard in counter");
    // Every UDP datagram leaving this namespace is counted and dropped; a resolution that relied
    // on UDP would fail here.
    Shell(
        "nft add table inet t && "
        "nft add chain inet t out '{ type filter hook output priority 0; policy accept; }' && "
        "nft add rule inet t out meta l4proto udp counter drop");
    const Luid a0 = Index("a0");
    auto ip = NativeIpHelper();
    for (const char* addr : {"10.1.0.2", "fd00:a::2"}) {
      SCOPED_TRACE(addr);
      EXPECT_FALSE(ip->FindNeighbor(Addr(addr), a0).has_value());
      auto n = ip->ResolveNeighbor(Addr(addr), a0);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      EXPECT_EQ(n->physical_address, (std::vector<uint8_t>{0x02, 0, 0, 0, 0x0a, 0x01}));
    }
    const std::string sent = Shell("nft list chain inet t out");
    // Both counters must still read zero: nothing was dropped on the way out and the peer heard
    // nothing beyond ARP and ICMPv6.
    EXPECT_NE(sent.find("counter packets 0 bytes 0"), std::string::npos) << sent;
    const std::string heard = peer.Shell("nft list chain netdev heard in");
    EXPECT_NE(heard.find("counter packets 0 bytes 0"), std::string::npos) << heard;
  });
}

// Collects what a route watch reports.
class Changes {
 public:
  // The callback captures this, so the Changes object must outlive the watch; the test cancels its
  // watch before Changes goes out of scope.
  RouteCallback callback() {
    // Empty optionals are stored too, but SeenLocked never matches them.
    return [this](const std::optional<RouteChange>& c) {
      std::lock_guard lock(mu_);
      seen_.push_back(c);
      cv_.notify_all();
    };
  }
  // Waits for a change of a row to `dst` of the given kind; true when it came.
  bool WaitFor(RouteChange::Kind kind, const IpPrefix& dst, std::optional<IpAddr> next) {
    // The predicate is rechecked on every notify, and the wait gives up after 20 seconds with
    // false.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return SeenLocked(kind, dst, next); });
  }
  bool Seen(RouteChange::Kind kind, const IpPrefix& dst, std::optional<IpAddr> next) {
    std::lock_guard lock(mu_);
    return SeenLocked(kind, dst, next);
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  // A change matches on kind, destination and next hop; its luid and metric are not compared.
  bool SeenLocked(RouteChange::Kind kind, const IpPrefix& dst, std::optional<IpAddr> next) {
    for (const auto& c : seen_) {
      if (c && c->kind == kind && c->row.destination == dst && c->row.next_hop == next)
        return true;
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<RouteChange>> seen_;
};

TEST(IphlpNetns, RouteChangeNotifications) {
  RunInNewNetns([] {
    TwoLinks();
    auto ip = NativeIpHelper();
    Changes changes;
    auto watch = ip->NotifyRouteChange(changes.callback());
    ASSERT_TRUE(watch.has_value()) << watch.error().Text();

    // Cancelled while idle: it wakes, joins, and hears nothing more.
    Changes cancelled;
    auto idle = ip->NotifyRouteChange(cancelled.callback());
    ASSERT_TRUE(idle.has_value());
    (*idle)->Cancel();
    (*idle)->Cancel();

    using Kind = RouteChange::Kind;
    Shell("ip route add default via 10.1.0.2 dev a0 metric 9");
    EXPECT_TRUE(changes.WaitFor(Kind::kAdded, Prefix("0.0.0.0/0"), Addr("10.1.0.2")));
    Shell("ip route del default via 10.1.0.2 dev a0 metric 9");
    EXPECT_TRUE(changes.WaitFor(Kind::kDeleted, Prefix("0.0.0.0/0"), Addr("10.1.0.2")));
    Shell("ip -6 route add default via fd00:b::2 dev b0");
    EXPECT_TRUE(changes.WaitFor(Kind::kAdded, Prefix("::/0"), Addr("fd00:b::2")));
    // A route of another table is not a change of the route table; notifications come in order,
    // so once the later one is in, the earlier would have been too.
    Shell(
        "ip route add 192.0.2.0/24 via 10.1.0.2 table 100 && "
        "ip route add 192.0.2.0/25 via 10.2.0.2");
    EXPECT_TRUE(changes.WaitFor(Kind::kAdded, Prefix("192.0.2.0/25"), Addr("10.2.0.2")));
    EXPECT_FALSE(changes.Seen(Kind::kAdded, Prefix("192.0.2.0/24"), Addr("10.1.0.2")));
    // The cancelled watch heard none of the changes made after it was cancelled.
    EXPECT_EQ(cancelled.count(), 0u);
    (*watch)->Cancel();
  });
}

}  // namespace
}  // namespace zivo::platform::iphlp
