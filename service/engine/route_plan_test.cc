/*
 * Table-driven tests of RoutePlan and physicalRoute. physicalRoute runs against FakeIpHelper,
 * whose routes4, routes6, settings (keyed by luid and family) and route_error fields each case
 * fills in directly.
 */
#include "service/engine/route_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/iphlp/fake.h"

namespace zivo::engine {
namespace {

using base::IpAddr;
using base::IpPrefix;
using platform::iphlp::FakeIpHelper;
using platform::iphlp::Family;
using platform::iphlp::IpInterface;
using platform::iphlp::Luid;
using platform::iphlp::Route;

// Helpers for literal test addresses and prefixes that are known to parse.
IpAddr A(const char* s) {
  return IpAddr::Parse(s).value();
}
IpPrefix P(const char* s) {
  return IpPrefix::Parse(s).value();
}

// Comparing strings makes a mismatch print readable prefixes instead of raw objects.
std::vector<std::string> Texts(const std::vector<IpPrefix>& ps) {
  std::vector<std::string> out;
  for (const IpPrefix& p : ps)
    out.push_back(p.ToString());
  return out;
}

TEST(RoutePlan, Cases) {
  struct Case {
    const char* name;
    std::vector<const char*> allowed;
    const char* server;
    std::vector<std::string> routes;
    bool full4, full6, host_route;
  };
  const std::vector<Case> cases = {
      {"both defaults",
       {"0.0.0.0/0", "::/0"},
       "203.0.113.7",
       {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"},
       true,
       true,
       true},
      {"both defaults, IPv6 server",
       {"0.0.0.0/0", "::/0"},
       "2001:db8::7",
       {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"},
       true,
       true,
       true},
      {"repeats and host bits",
       {"0.0.0.0/0", "0.0.0.0/0", "10.1.2.3/8", "10.0.0.0/8"},
       "203.0.113.7",
       {"0.0.0.0/1", "128.0.0.0/1", "10.0.0.0/8"},
       true,
       false,
       true},
      {"server outside every prefix",
       {"10.0.0.0/8", "fd00::/8"},
       "203.0.113.7",
       {"10.0.0.0/8", "fd00::/8"},
       false,
       false,
       false},
      {"server inside a split route",
       {"192.168.0.0/16", "203.0.113.0/24"},
       "203.0.113.7",
       {"192.168.0.0/16", "203.0.113.0/24"},
       false,
       false,
       true},
      {"an IPv4 server under IPv6 routes only",
       {"::/0"},
       "203.0.113.7",
       {"::/1", "8000::/1"},
       false,
       true,
       false},
      {"a host prefix", {"203.0.113.7/32"}, "203.0.113.7", {"203.0.113.7/32"}, false, false, true},
      {"nothing allowed", {}, "203.0.113.7", {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IpPrefix> allowed;
    for (const char* a : c.allowed)
      allowed.push_back(P(a));
    const Plan plan = RoutePlan(allowed, A(c.server));
    EXPECT_EQ(Texts(plan.Routes), c.routes);
    EXPECT_EQ(plan.Full4, c.full4);
    EXPECT_EQ(plan.Full6, c.full6);
    EXPECT_EQ(plan.HostRoute, c.host_route);
  }
}

class PhysicalRouteTest : public ::testing::Test {
 protected:
  // Interfaces 2, 3 and 4, connected, with interface metrics 10, 20 and 5 for both families.
  void SetUp() override {
    // Luid 9, used by one case below, gets no settings at all.
    for (auto [luid, metric] : {std::pair<Luid, uint32_t>{2, 10}, {3, 20}, {4, 5}}) {
      for (Family f : {Family::kIPv4, Family::kIPv6})
        ip_.settings[{luid, f}] = IpInterface{.luid = luid,
                                              .index = static_cast<uint32_t>(luid),
                                              .family = f,
                                              .connected = true,
                                              .metric = metric};
    }
  }
  // The index mirrors the luid. A null next leaves next_hop unset, which marks an on-link route.
  static Route R(const char* dst, Luid luid, const char* next, uint32_t metric,
                 bool loopback = false) {
    Route r{.destination = P(dst),
            .luid = luid,
            .index = static_cast<uint32_t>(luid),
            .metric = metric,
            .loopback = loopback};
    if (next != nullptr)
      r.next_hop = A(next);
    return r;
  }

  FakeIpHelper ip_;
};

TEST_F(PhysicalRouteTest, Choice) {
  struct Case {
    const char* name;
    std::vector<Route> table;
    std::vector<Luid> leave_out;
    std::vector<Luid> disconnected;
    std::vector<Luid> unreadable;  // settings that cannot be read
    Luid want_luid;                // 0: "no physical route"
    const char* want_next;
  };
  const std::vector<Case> cases = {
      {"the lower sum of metrics wins",
       {R("0.0.0.0/0", 2, "10.2.0.1", 20), R("0.0.0.0/0", 3, "10.3.0.1", 5)},
       {},
       {},
       {},
       3,
       "10.3.0.1"},  // 30 against 25
      {"a tie goes to the earlier row",
       {R("0.0.0.0/0", 2, "10.2.0.1", 15), R("0.0.0.0/0", 3, "10.3.0.1", 5)},
       {},
       {},
       {},
       2,
       "10.2.0.1"},
      {"a longer prefix beats a lower metric",
       {R("0.0.0.0/0", 4, "10.4.0.1", 0), R("203.0.113.0/24", 3, "10.3.0.1", 500)},
       {},
       {},
       {},
       3,
       "10.3.0.1"},
      {"only a host route", {R("203.0.113.7/32", 2, "10.2.0.1", 0)}, {}, {}, {}, 0, nullptr},
      {"a disconnected interface is never chosen",
       {R("0.0.0.0/0", 4, "10.4.0.1", 0), R("0.0.0.0/0", 3, "10.3.0.1", 50)},
       {},
       {4},
       {},
       3,
       "10.3.0.1"},
      {"unreadable settings count as metric 0",
       {R("0.0.0.0/0", 3, "10.3.0.1", 10), R("0.0.0.0/0", 9, "10.9.0.1", 12)},
       {},
       {},
       {9},
       9,
       "10.9.0.1"},  // 30 against 12
      {"left out",
       {R("0.0.0.0/1", 4, nullptr, 0), R("0.0.0.0/0", 2, "10.2.0.1", 0)},
       {4},
       {},
       {},
       2,
       "10.2.0.1"},
      {"both service adapters left out",
       {R("0.0.0.0/1", 4, nullptr, 0), R("128.0.0.0/1", 3, nullptr, 0),
        R("0.0.0.0/0", 2, "10.2.0.1", 0)},
       {3, 4},
       {},
       {},
       2,
       "10.2.0.1"},
      {"0 leaves nothing out", {R("128.0.0.0/1", 3, nullptr, 0)}, {0}, {}, {}, 3, nullptr},
      {"loopback rows", {R("203.0.113.0/24", 2, nullptr, 0, true)}, {}, {}, {}, 0, nullptr},
      {"no row contains the address", {R("10.0.0.0/8", 2, "10.2.0.1", 0)}, {}, {}, {}, 0, nullptr},
      {"an empty table", {}, {}, {}, {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs again for each case to restore the connected flags and settings that the previous
    // case changed or erased.
    SetUp();
    ip_.routes4 = c.table;
    for (Luid l : c.disconnected)
      ip_.settings[{l, Family::kIPv4}].connected = false;
    for (Luid l : c.unreadable)
      ip_.settings.erase({l, Family::kIPv4});
    auto got = physicalRoute(ip_, A("203.0.113.7"), c.leave_out);
    if (c.want_luid == 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "no physical route");
      EXPECT_TRUE(got.error().Is(kErrNoPhysicalRoute));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->luid, c.want_luid);
    EXPECT_EQ(got->next, c.want_next ? std::optional(A(c.want_next)) : std::nullopt);
  }
}

// An IPv6 address reads routes6 and picks interface 3 with its link-local next hop. When
// route_error is set, the table read fails and its error comes back with its text unchanged.
TEST_F(PhysicalRouteTest, FamilyAndTableErrors) {
  ip_.routes4 = {R("0.0.0.0/0", 2, "10.2.0.1", 0)};
  ip_.routes6 = {R("::/0", 3, "fe80::1", 0)};
  auto v6 = physicalRoute(ip_, A("2001:db8::7"));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->luid, 3u);
  EXPECT_EQ(v6->next, A("fe80::1"));

  ip_.route_error = base::Error("GetIpForwardTable2: access denied");
  auto failed = physicalRoute(ip_, A("203.0.113.7"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "GetIpForwardTable2: access denied");
}

}  // namespace
}  // namespace zivo::engine
