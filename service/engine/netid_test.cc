#include "service/engine/netid.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/iphlp/fake.h"
#include "platform/wlan/fake.h"

namespace zivo::engine {
namespace {

namespace iphlp = platform::iphlp;
using base::IpAddr;
using Mac = std::vector<std::uint8_t>;

IpAddr Addr(const char* s) {
  return IpAddr::Parse(s).value();
}

const Mac kGlobalMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac kLocalMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Every expected id was computed with sha256sum over the bytes written beside it, e.g.
//   printf 'zivo-net1\xc0\x00\x02\x01\x00\x00\x11\x22\x33\x44\x55' | sha256sum | cut -c1-16
TEST(NetworkID, KnownAnswers) {
  struct Case {
    const char* name;
    const char* gateway;
    Mac mac;
    std::string ssid;
    const char* want;
  };
  const std::vector<Case> cases = {
      // zivo-net1 c0000201 00 001122334455
      {"gateway and MAC", "192.0.2.1", kGlobalMac, "", "g:6c89b6f0e27bcd8f"},
      // zivo-net1 c0000201 00
      {"no link address", "192.0.2.1", {}, "", "g:022339802047f743"},
      // zivo-wifi-ssid CafeNet
      {"locally administered MAC on Wi-Fi", "192.0.2.1", kLocalMac, "CafeNet",
       "g:893b7ddc70558d20"},
      // A global MAC keeps the gateway form whatever the SSID.
      {"global MAC on Wi-Fi", "192.0.2.1", kGlobalMac, "CafeNet", "g:6c89b6f0e27bcd8f"},
      // zivo-net1 c0000201 00 021122334455
      {"locally administered MAC, no Wi-Fi", "192.0.2.1", kLocalMac, "", "g:24babd9e09dc3b47"},
      // zivo-net1 c0000201 00 0211223344: the Wi-Fi form needs 6 bytes
      {"5-byte link address",
       "192.0.2.1",
       {0x02, 0x11, 0x22, 0x33, 0x44},
       "CafeNet",
       "g:a65c7ab48072dce9"},
      // zivo-net1 c6336401 00 001122334455
      {"another gateway", "198.51.100.1", kGlobalMac, "", "g:4f7e1dc447e54e64"},
      // zivo-net1 20010db8000000000000000000000001 00 001122334455
      {"IPv6 gateway", "2001:db8::1", kGlobalMac, "", "g:e565656369d6d0aa"},
      // zivo-wifi-ssid fffe: the SSID's bytes are not re-encoded
      {"raw SSID bytes", "192.0.2.1", kLocalMac, "\xff\xfe", "g:a03f3173623b54c5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetworkIDFor(Addr(c.gateway), c.mac, c.ssid), c.want);
    if (c.ssid.empty()) {
      EXPECT_EQ(NetworkIDFrom(Addr(c.gateway), c.mac), c.want);
    }
  }
}

// A PC with interfaces 1 (phys0) and 2 (phys1), both connected with interface metric 0.
class NetworkTest : public ::testing::Test {
 protected:
  NetworkTest() {
    for (iphlp::Luid luid : {1, 2}) {
      ip->settings[{luid, iphlp::Family::kIPv4}] = {
          .luid = luid, .index = static_cast<std::uint32_t>(luid), .connected = true};
      ip->interfaces[luid] = {
          .luid = luid, .index = static_cast<std::uint32_t>(luid), .type = iphlp::kIfTypeEthernet};
    }
  }

  static iphlp::Route Default(const char* gateway, iphlp::Luid luid, std::uint32_t metric) {
    return {.destination = base::IpPrefix::Parse("0.0.0.0/0").value(),
            .next_hop = Addr(gateway),
            .luid = luid,
            .index = static_cast<std::uint32_t>(luid),
            .metric = metric};
  }
  void Neighbor(const char* addr, iphlp::Luid luid, Mac mac) {
    ip->neighbors.push_back({.address = Addr(addr),
                             .luid = luid,
                             .index = static_cast<std::uint32_t>(luid),
                             .physical_address = std::move(mac),
                             .state = iphlp::NeighborState::kReachable});
  }

  std::shared_ptr<iphlp::FakeIpHelper> ip = std::make_shared<iphlp::FakeIpHelper>();
  std::shared_ptr<platform::wlan::FakeSsidSource> wlan =
      std::make_shared<platform::wlan::FakeSsidSource>();
  Network net{ip, wlan};
};

TEST_F(NetworkTest, DefaultRouteChoice) {
  const auto on_link = [] {
    iphlp::Route r = Default("192.0.2.1", 1, 0);
    r.next_hop.reset();
    return r;
  }();
  iphlp::Route not_default = Default("192.0.2.7", 1, 0);
  not_default.destination = base::IpPrefix::Parse("10.0.0.0/8").value();
  struct Case {
    const char* name;
    std::vector<iphlp::Route> routes;
    std::uint32_t metric2;  // phys1's interface metric
    bool phys1_connected;
    std::optional<const char*> want;  // the chosen gateway
  };
  const std::vector<Case> cases = {
      {"scores 25 and 35",
       {Default("192.0.2.1", 1, 25), Default("198.51.100.1", 2, 5)},
       30,
       true,
       "192.0.2.1"},
      {"the interface metric counts",
       {Default("192.0.2.1", 1, 25), Default("198.51.100.1", 2, 5)},
       10,
       true,
       "198.51.100.1"},
      {"equal scores: the first",
       {Default("192.0.2.1", 1, 25), Default("198.51.100.1", 2, 0)},
       25,
       true,
       "192.0.2.1"},
      {"disconnected interface skipped",
       {Default("198.51.100.1", 2, 0), Default("192.0.2.1", 1, 99)},
       0,
       false,
       "192.0.2.1"},
      {"interface without settings skipped", {Default("192.0.2.1", 7, 0)}, 0, true, std::nullopt},
      {"on-link and unspecified next hops",
       {on_link, Default("0.0.0.0", 1, 0)},
       0,
       true,
       std::nullopt},
      {"no default route", {not_default}, 0, true, std::nullopt},
      {"metrics at the top do not wrap",
       {Default("192.0.2.1", 1, 10), Default("198.51.100.1", 2, 0xffffffff)},
       0xffffffff,
       true,
       "192.0.2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ip->routes4 = c.routes;
    ip->settings[{2, iphlp::Family::kIPv4}].metric = c.metric2;
    ip->settings[{2, iphlp::Family::kIPv4}].connected = c.phys1_connected;
    auto route = net.defaultRoute();
    ASSERT_EQ(route.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*route->next_hop, Addr(*c.want));
    } else {
      EXPECT_EQ(net.NetworkID(), "");
      EXPECT_EQ(net.NetType(), "none");
    }
  }

  ip->routes4 = {Default("192.0.2.1", 1, 0)};
  ip->route_error = base::Error("RTM_GETROUTE: no memory");
  EXPECT_FALSE(net.defaultRoute().has_value());
  EXPECT_EQ(net.NetworkID(), "");
}

TEST_F(NetworkTest, GatewayLinkAddress) {
  ip->routes4 = {Default("192.0.2.1", 1, 0)};
  // Nothing known, nothing resolves: hashed without link-address bytes.
  EXPECT_EQ(net.gatewayMAC(1, Addr("192.0.2.1")), std::nullopt);
  EXPECT_EQ(net.NetworkID(), "g:022339802047f743");

  // Not in the table: the resolve finds it.
  const iphlp::Neighbor resolved{.address = Addr("192.0.2.1"),
                                 .luid = 1,
                                 .index = 1,
                                 .physical_address = kGlobalMac,
                                 .state = iphlp::NeighborState::kReachable};
  ip->resolvable = {resolved};
  EXPECT_EQ(net.NetworkID(), "g:6c89b6f0e27bcd8f");

  // A row without a link address counts as none: the resolve is asked.
  ip->neighbors.clear();
  Neighbor("192.0.2.1", 1, {});
  ip->resolvable = {resolved};
  (void)net.NetworkID();
  EXPECT_TRUE(ip->resolvable.empty());

  // The neighbour of another interface is not the gateway's.
  ip->neighbors.clear();
  Neighbor("192.0.2.1", 2, kGlobalMac);
  EXPECT_EQ(net.NetworkID(), "g:022339802047f743");

  // Longer than 32 bytes is no link address.
  ip->neighbors.clear();
  Neighbor("192.0.2.1", 1, Mac(33, 0x11));
  EXPECT_EQ(net.gatewayMAC(1, Addr("192.0.2.1")), std::nullopt);
  ip->neighbors.clear();
  Neighbor("192.0.2.1", 1, Mac(32, 0x11));
  EXPECT_EQ(net.gatewayMAC(1, Addr("192.0.2.1")), Mac(32, 0x11));
}

TEST_F(NetworkTest, WifiFormOnlyBehindALocallyAdministeredGatewayOnWifi) {
  ip->routes4 = {Default("192.0.2.1", 1, 0)};
  Neighbor("192.0.2.1", 1, kLocalMac);
  wlan->Set(2, "OtherNet");
  // Over a cable (no Wi-Fi connection on the route's interface): the gateway form.
  EXPECT_EQ(net.NetworkID(), "g:24babd9e09dc3b47");

  wlan->Set(1, "CafeNet");
  EXPECT_EQ(net.NetworkID(), "g:893b7ddc70558d20");
  // The gateway's MAC changes, the SSID stays: the same network.
  ip->neighbors.clear();
  Neighbor("192.0.2.1", 1, {0x06, 0xaa, 0xbb, 0xcc, 0xdd, 0xee});
  EXPECT_EQ(net.NetworkID(), "g:893b7ddc70558d20");
  // A router with a global MAC: the gateway form whatever the SSID.
  ip->neighbors.clear();
  Neighbor("192.0.2.1", 1, kGlobalMac);
  EXPECT_EQ(net.NetworkID(), "g:6c89b6f0e27bcd8f");
}

TEST_F(NetworkTest, NetType) {
  ip->routes4 = {Default("192.0.2.1", 1, 0)};
  struct Case {
    std::uint32_t type;
    const char* want;
  };
  for (const Case& c :
       {Case{243, "mobile"}, Case{244, "mobile"}, Case{iphlp::kIfTypeEthernet, "wifi"},
        Case{iphlp::kIfTypeWifi, "wifi"}, Case{iphlp::kIfTypeOther, "wifi"}}) {
    SCOPED_TRACE(c.type);
    ip->interfaces[1].type = c.type;
    EXPECT_EQ(net.NetType(), c.want);
  }
  ip->interfaces.erase(1);
  EXPECT_EQ(net.NetType(), "wifi");
}

}  // namespace
}  // namespace zivo::engine
