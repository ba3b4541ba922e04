/*
 * Tests FakeIpHelper's own rules on one fixture that registers interface kTun in interfaces, so
 * calls that check the interface succeed; LUID 99 is absent. The tests cover on-link route
 * storage, exact replacement of addresses, DNS servers per family, and which interface settings a
 * write reaches.
 */
#include "platform/iphlp/fake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zivo::platform::iphlp {
namespace {

using base::IpAddr;
using base::IpPrefix;

IpAddr Addr(const char* s) {
  return IpAddr::Parse(s).value();
}
IpPrefix Prefix(const char* s) {
  return IpPrefix::Parse(s).value();
}

constexpr Luid kTun = 7;

class FakeTest : public testing::Test {
 protected:
  FakeTest() { ip.interfaces[kTun] = {.luid = kTun, .index = 7, .name = "Zivo"}; }
  FakeIpHelper ip;
};

TEST_F(FakeTest, OnLinkRoutesAsTheNativeLayerReadsThem) {
  // Written with the unspecified next hop, as Windows callers do; read back with none.
  const Route on_link{
      .destination = Prefix("0.0.0.0/1"), .next_hop = Addr("0.0.0.0"), .luid = kTun};
  // The route gives index 0, so the stored 7 comes from kTun's row in interfaces.
  ASSERT_TRUE(ip.CreateRoute(on_link).has_value());
  ASSERT_EQ(ip.routes4.size(), 1u);
  EXPECT_EQ(ip.routes4[0].next_hop, std::nullopt);
  EXPECT_EQ(ip.routes4[0].index, 7u);

  // The same destination with metric 0 and no next hop is a duplicate, because the fake compares
  // only destination and metric.
  auto again = ip.CreateRoute({.destination = Prefix("0.0.0.0/1"), .luid = kTun});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Code(), kErrorObjectAlreadyExists);

  // Deleting with the unspecified next hop matches the stored none, since both sides go through
  // OnLinkAsNone; the second delete then finds nothing.
  ASSERT_TRUE(ip.DeleteRoute(on_link).has_value());
  auto gone = ip.DeleteRoute(on_link);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Code(), kErrorNotFound);
  EXPECT_TRUE(gone.error().Is(kErrNotFound));
  // The expected text is the route context followed by kErrNotFound's own text.
  EXPECT_EQ(gone.error().Text(), "route 0.0.0.0/1: element not found");
}

TEST_F(FakeTest, AddressesReplacedExactly) {
  struct Step {
    const char* name;
    Family family;
    std::vector<IpPrefix> set;
    bool ok;
    std::vector<IpPrefix> want4;
    std::vector<IpPrefix> want6;
  };
  const std::vector<Step> steps = {
      {"IPv4, a repeat dropped",
       Family::kIPv4,
       {Prefix("10.8.0.2/32"), Prefix("10.9.0.1/24"), Prefix("10.8.0.2/32")},
       true,
       {Prefix("10.8.0.2/32"), Prefix("10.9.0.1/24")},
       {}},
      {"IPv6 beside IPv4",
       Family::kIPv6,
       {Prefix("fd00::2/128")},
       true,
       {Prefix("10.8.0.2/32"), Prefix("10.9.0.1/24")},
       {Prefix("fd00::2/128")}},
      {"another family refused, nothing changed",
       Family::kIPv4,
       {Prefix("10.8.0.3/32"), Prefix("fd00::3/128")},
       false,
       {Prefix("10.8.0.2/32"), Prefix("10.9.0.1/24")},
       {Prefix("fd00::2/128")}},
      {"replaced",
       Family::kIPv4,
       {Prefix("10.8.0.3/32")},
       true,
       {Prefix("10.8.0.3/32")},
       {Prefix("fd00::2/128")}},
      {"emptied", Family::kIPv6, {}, true, {Prefix("10.8.0.3/32")}, {}},
  };
  // The steps run in order on one fake, so each step's expected lists include what earlier steps
  // left behind.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(ip.SetAddresses(kTun, s.family, s.set).has_value(), s.ok);
    EXPECT_EQ(ip.Addresses(kTun, Family::kIPv4).value(), s.want4);
    EXPECT_EQ(ip.Addresses(kTun, Family::kIPv6).value(), s.want6);
  }
  // LUID 99 is not in interfaces, so even an empty list fails here, unlike clearing DNS servers.
  EXPECT_TRUE(ip.SetAddresses(99, Family::kIPv4, {}).error().Is(kErrNotFound));
  EXPECT_TRUE(ip.Addresses(99, Family::kIPv4).error().Is(kErrNotFound));
}

TEST_F(FakeTest, DnsServersPerInterfaceAndFamily) {
  ASSERT_TRUE(ip.SetDnsServers(kTun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
  ASSERT_TRUE(ip.SetDnsServers(kTun, Family::kIPv6, {Addr("fd00::53")}).has_value());
  // An IPv6 server given for kIPv4 fails and leaves the earlier IPv4 list as it was.
  EXPECT_FALSE(ip.SetDnsServers(kTun, Family::kIPv4, {Addr("fd00::54")}).has_value());
  EXPECT_EQ(ip.DnsServers(kTun, Family::kIPv4), std::vector<IpAddr>{Addr("10.8.0.1")});
  EXPECT_EQ(ip.DnsServers(kTun, Family::kIPv6), std::vector<IpAddr>{Addr("fd00::53")});

  ASSERT_TRUE(ip.SetDnsServers(kTun, Family::kIPv4, {}).has_value());
  EXPECT_TRUE(ip.DnsServers(kTun, Family::kIPv4).empty());
  // Clearing removes the key itself, not just its contents.
  EXPECT_FALSE(ip.dns.contains({kTun, Family::kIPv4}));
  // Clearing what an absent interface never had is no error; setting it is.
  EXPECT_TRUE(ip.SetDnsServers(99, Family::kIPv4, {}).has_value());
  EXPECT_TRUE(ip.SetDnsServers(99, Family::kIPv4, {Addr("10.8.0.1")}).error().Is(kErrNotFound));
}

TEST_F(FakeTest, InterfaceSettingsWriteWhatTheLayerWrites) {
  ip.settings[{kTun, Family::kIPv4}] = {
      .luid = kTun, .index = 7, .family = Family::kIPv4, .connected = true, .mtu = 1500};
  IpInterface s = ip.InterfaceSettings(kTun, Family::kIPv4).value();
  // connected and index are changed here, but SetInterfaceSettings does not copy them, so want
  // restores the held values.
  s.connected = false;
  s.index = 99;
  s.mtu = 1280;
  s.metric = 0;
  s.router_discovery = false;
  s.managed_address_configuration = true;
  s.other_stateful_configuration = true;
  s.use_automatic_metric = false;
  ASSERT_TRUE(ip.SetInterfaceSettings(s).has_value());
  IpInterface want = s;
  want.connected = true;
  want.index = 7;
  EXPECT_EQ(ip.InterfaceSettings(kTun, Family::kIPv4).value(), want);

  s.mtu = 0;  // leaves the MTU
  ASSERT_TRUE(ip.SetInterfaceSettings(s).has_value());
  // 1280 is the MTU that the previous write stored.
  EXPECT_EQ(ip.InterfaceSettings(kTun, Family::kIPv4)->mtu, 1280u);

  // No IPv6 settings: unreadable, unwritable.
  s.family = Family::kIPv6;
  // The lookup uses find, so a failed write adds no IPv6 entry.
  EXPECT_TRUE(ip.SetInterfaceSettings(s).error().Is(kErrNotFound));
  EXPECT_FALSE(ip.settings.contains({kTun, Family::kIPv6}));
}

}  // namespace
}  // namespace zivo::platform::iphlp
