/*
 * Runs physicalRoute against a real kernel route table in a fresh network namespace. It makes a
 * series of look-ups for one IPv4 server, where each step's shell change carries over to the next.
 * It then checks an IPv6 choice that an interface metric moves, and a table whose only route to
 * the server is a host route, which gives an error.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "platform/iphlp/iphlp.h"
#include "platform/iphlp/netns/netns.h"
#include "service/engine/route_plan.h"

namespace zivo::engine {
namespace {

using base::IpAddr;
using platform::iphlp::Family;
using platform::iphlp::Luid;
using platform::iphlp::netns::RunInNewNetns;
using platform::iphlp::netns::Shell;

IpAddr A(const char* s) {
  return IpAddr::Parse(s).value();
}

// Three veth pairs with their peer ends up, each with a default route: a0 (metric 30), b0
// (metric 20), c0 (metric 40); a host route to the server through c0.
void Topology() {
  for (const char* n : {"a", "b", "c"}) {
    const std::string l = n;
    const std::string net = l == "a" ? "1" : l == "b" ? "2" : "3";
    Shell("ip link add " + l + "0 type veth peer name " + l + "1 && ip link set " + l +
          "1 up && ip link set " + l + "0 up && ip addr add 10." + net + ".0.1/24 dev " + l +
          "0 && ip -6 addr add fd00:" + net + "::1/64 dev " + l + "0 nodad");
  }
  Shell(
      "ip route add default via 10.1.0.2 dev a0 metric 30 && "
      "ip route add default via 10.2.0.2 dev b0 metric 20 && "
      "ip route add default via 10.3.0.2 dev c0 metric 40 && "
      "ip route add 203.0.113.7/32 via 10.3.0.2 dev c0 && "
      "ip -6 route add default via fd00:1::2 dev a0 metric 5 && "
      "ip -6 route add default via fd00:2::2 dev b0 metric 9");
}

TEST(PhysicalRouteNetns, ChoosesOverTheSystemsTable) {
  RunInNewNetns([] {
    Topology();
    auto ip = platform::iphlp::NativeIpHelper();
    const Luid a0 = if_nametoindex("a0");
    const Luid b0 = if_nametoindex("b0");
    const Luid c0 = if_nametoindex("c0");
    const IpAddr server = A("203.0.113.7");

    // Each step runs its shell before the look-up; leave_out names adapters that physicalRoute
    // must pass over; next is the expected gateway, or null for a route without one.
    struct Step {
      const char* name;
      std::string shell;  // run before the look-up
      std::vector<Luid> leave_out;
      Luid want;
      const char* next;
    };
    const std::vector<Step> steps = {
        {"the lowest route metric; the host route is never taken", "", {}, b0, "10.2.0.2"},
        {"left out", "", {b0}, a0, "10.1.0.2"},
        {"both service adapters left out", "", {a0, b0}, c0, "10.3.0.2"},
        {"a peer went down: b0 has no carrier", "ip link set b1 down", {}, a0, "10.1.0.2"},
        {"a longer prefix wins over metrics",
         "ip route add 203.0.113.0/24 dev c0 metric 500",
         {},
         c0,
         nullptr},
    };
    // All steps share one table in order, so b1 stays down from the fourth step through the fifth
    // and comes back up only for the IPv6 part.
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      if (!s.shell.empty())
        Shell(s.shell);
      auto got = physicalRoute(*ip, server, s.leave_out);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->luid, s.want);
      // The fifth step's /24 route is on-link with no gateway, so next must be empty rather than
      // 10.3.0.2.
      EXPECT_EQ(got->next, s.next ? std::optional(A(s.next)) : std::nullopt);
    }

    // The interface metric model moves the choice among IPv6 defaults: 5 + 10 against 9 + 0.
    auto v6 = physicalRoute(*ip, A("2001:db8::7"));
    ASSERT_TRUE(v6.has_value()) << v6.error().Text();
    EXPECT_EQ(v6->luid, a0);
    // Until now b0 had no carrier, so a0 won on its route metric alone; with b1 up, a0's interface
    // metric of 10 gives 5 + 10 = 15, which loses to b0's 9 + 0.
    Shell("ip link set b1 up");
    ip->SetInterfaceMetric(a0, Family::kIPv6, 10);
    v6 = physicalRoute(*ip, A("2001:db8::7"));
    ASSERT_TRUE(v6.has_value()) << v6.error().Text();
    EXPECT_EQ(v6->luid, b0);
    EXPECT_EQ(v6->next, A("fd00:2::2"));
  });
}

TEST(PhysicalRouteNetns, OnlyAHostRouteIsNoPhysicalRoute) {
  RunInNewNetns([] {
    Shell(
        "ip link add c0 type veth peer name c1 && ip link set c1 up && ip link set c0 up && "
        "ip addr add 10.3.0.1/24 dev c0 && ip route add 203.0.113.7/32 via 10.3.0.2 dev c0");
    auto ip = platform::iphlp::NativeIpHelper();
    // The /32 host route is the only route to the server and there is no default, so the look-up
    // fails with this error text.
    auto got = physicalRoute(*ip, A("203.0.113.7"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "no physical route");
  });
}

}  // namespace
}  // namespace zivo::engine
