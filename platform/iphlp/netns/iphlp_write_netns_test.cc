// The write side of the rtnetlink layer and the interface counters, in a namespace of the test's
// own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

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

TEST(IphlpWriteNetns, HostRoutesAddedOnceAndDeleted) {
  RunInNewNetns([] {
    const Luid phys = PhysicalLink();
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
        {{.destination = Prefix("2001:db8::7/128"),
          .next_hop = Addr("2001:db8:1::1"),
          .luid = phys},
         "2001:db8::7 via 2001:db8:1::1 dev phys0 proto static metric 1024 pref medium\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.route.destination.ToString());
      const std::string show = std::string(c.route.destination.Addr().Is4() ? "ip -4" : "ip -6") +
                               " route show " + c.route.destination.ToString();
      auto added = ip->CreateRoute(c.route);
      ASSERT_TRUE(added.has_value()) << added.error().Text();
      EXPECT_EQ(Shell(show), c.shown);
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
      EXPECT_FALSE(ip->DeleteRoute(c.route).has_value());
    }
  });
}

TEST(IphlpWriteNetns, RefusedInTheMachinesNamespaceUnlessAllowed) {
  RunInNewNetns([] {
    const Luid phys = PhysicalLink();
    const Route route{
        .destination = Prefix("203.0.113.7/32"), .next_hop = Addr("192.0.2.1"), .luid = phys};
    // This namespace stands for the machine's own.
    auto guarded = NativeIpHelper({.host_network = false, .machine_netns = "/proc/self/ns/net"});
    for (auto result : {guarded->CreateRoute(route), guarded->DeleteRoute(route)}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(),
                "refusing to change the host's network: set ZIVO_HOST_NETWORK=1");
    }
    EXPECT_EQ(Shell("ip route show 203.0.113.7/32"), "");

    auto allowed = NativeIpHelper({.host_network = true, .machine_netns = "/proc/self/ns/net"});
    ASSERT_TRUE(allowed->CreateRoute(route).has_value());
    ASSERT_TRUE(allowed->DeleteRoute(route).has_value());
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
