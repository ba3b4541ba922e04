#include "platform/wfp/nft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "base/format/format.h"
#include "base/netaddr/netaddr.h"

namespace zivo::platform::wfp {
namespace {

constexpr std::string_view kOwn = "/opt/zivo/zivo-svc";

// The service by its mark; the desktop program by its group; xray.exe by two jobs.
AppIdentity Identities(std::string_view app) {
  if (app == kOwn)
    return {.mark = true};
  if (app == "/usr/bin/Zivo")
    return {.gid = 990};
  if (app == "/opt/zivo/xray.exe")
    return {.cgroups = {{"unified/zivo/job-1", 2}, {"unified/zivo/job-2", 2}}};
  return {.missing = "unknown"};
}

V4AddrMask V4(uint32_t addr, int bits) {
  return {.addr = addr, .mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits)};
}

Filter Make(std::string name, Layer layer, uint8_t weight, Action action,
            std::vector<Condition> conds = {}) {
  return {.display = {"Zivo: " + name, ""},
          .layer = layer,
          .weight = weight,
          .conditions = std::move(conds),
          .action = action};
}

Condition App(std::string path) {
  return {.field = Field::kAleAppId, .value = ByteBlob{path}};
}
Condition Proto(uint8_t p) {
  return {.field = Field::kIpProtocol, .value = p};
}
Condition LocalPort(uint16_t p) {
  return {.field = Field::kIpLocalPort, .value = p};
}
Condition RemotePort(uint16_t p) {
  return {.field = Field::kIpRemotePort, .value = p};
}

// Values no store lets in, given to the renderer and to Decide directly: a condition that does not
// fit its field never holds, so a field left without another alternative leaves the filter out.
TEST(RenderNft, AConditionOfTheWrongFormNeverHolds) {
  using enum Layer;
  const std::vector<Filter> never = {
      Make("app as a number", kAleAuthConnectV4, 15, Action::kBlock,
           {{.field = Field::kAleAppId, .value = uint8_t{1}}}),
      Make("port as bytes", kAleAuthConnectV4, 15, Action::kBlock,
           {{.field = Field::kIpRemotePort, .value = ByteBlob{"53"}}}),
      Make("protocol as a port", kAleAuthConnectV4, 15, Action::kBlock,
           {{.field = Field::kIpProtocol, .value = uint16_t{17}}}),
      Make("v4 in v6", kAleAuthConnectV6, 15, Action::kBlock,
           {{.field = Field::kIpRemoteAddress, .value = V4(0x0a000000, 8)}}),
      Make("holes", kAleAuthConnectV4, 15, Action::kBlock,
           {{.field = Field::kIpRemoteAddress,
             .value = V4AddrMask{.addr = 0x0a000001, .mask = 0xff0000ff}}}),
  };
  const Flow flow = {.app = "1",
                     .local_addr = *base::IpAddr::Parse("10.0.0.2"),
                     .remote_addr = *base::IpAddr::Parse("10.0.0.1"),
                     .remote_port = 53,
                     .protocol = 17};
  for (const Filter& f : never) {
    SCOPED_TRACE(f.display.name);
    EXPECT_EQ(RenderNft(std::span(&f, 1), Identities).find("drop"), std::string::npos);
    EXPECT_FALSE(internal::Decide(std::span(&f, 1), f.layer, flow).filter.has_value());
  }
  // Beside a sound alternative only the sound one is rendered.
  const Filter mixed =
      Make("mixed", kAleAuthConnectV4, 15, Action::kBlock,
           {{.field = Field::kIpRemotePort, .value = ByteBlob{"53"}}, RemotePort(53)});
  const std::string out = RenderNft(std::span(&mixed, 1), Identities);
  EXPECT_NE(out.find("th dport 53 drop comment \"Zivo: mixed\""), std::string::npos) << out;
  EXPECT_TRUE(internal::Decide(std::span(&mixed, 1), mixed.layer, flow).filter.has_value());
}

TEST(RenderNft, NoFiltersRemovesTheTable) {
  EXPECT_EQ(RenderNft({}, Identities), "table inet zivo\ndelete table inet zivo\n");
}

TEST(RenderNft, GoldenSet) {
  using enum Layer;
  const std::vector<Filter> filters = {
      Make("app /opt/zivo/zivo-svc", kAleAuthConnectV4, 15, Action::kPermit,
           {App(std::string(kOwn))}),
      Make("app /opt/zivo/zivo-svc", kAleAuthRecvAcceptV4, 15, Action::kPermit,
           {App(std::string(kOwn))}),
      Make("app /usr/bin/Zivo", kAleAuthConnectV4, 15, Action::kPermit, {App("/usr/bin/Zivo")}),
      Make("app /opt/zivo/xray.exe", kAleAuthConnectV6, 15, Action::kPermit,
           {App("/opt/zivo/xray.exe")}),
      // A program without an identity gets no permit.
      Make("app /usr/bin/other", kAleAuthConnectV4, 15, Action::kPermit, {App("/usr/bin/other")}),
      Make("dns tunnel", kAleAuthConnectV4, 15, Action::kPermit,
           {RemotePort(53),
            Proto(17),
            Proto(6),
            {.field = Field::kIpRemoteAddress, .value = V4(0x0a070035, 32)},
            {.field = Field::kIpLocalInterface, .value = ByteBlob{"Zivo"}},
            {.field = Field::kIpLocalInterface, .value = ByteBlob{"Zivo-X"}}}),
      Make("dns other", kAleAuthConnectV4, 14, Action::kBlock,
           {RemotePort(53), Proto(17), Proto(6)}),
      Make("loopback", kAleAuthRecvAcceptV6, 13, Action::kPermit,
           {{.field = Field::kFlags,
             .match = Match::kFlagsAllSet,
             .value = kConditionFlagIsLoopback}}),
      Make("dhcp", kAleAuthRecvAcceptV4, 12, Action::kPermit,
           {Proto(17), LocalPort(68), RemotePort(67)}),
      Make("ndp", kAleAuthConnectV6, 12, Action::kPermit,
           {Proto(58), LocalPort(133), LocalPort(134), LocalPort(135)}),
      // Host bits are cleared and a prefix inside another is left out.
      Make("tunnel", kAleAuthRecvAcceptV4, 12, Action::kPermit,
           {{.field = Field::kIpLocalAddress, .value = V4(0x0a070002, 32)},
            {.field = Field::kIpLocalAddress, .value = V4(0xac13e901, 30)},
            {.field = Field::kIpLocalAddress, .value = V4(0x0a000000, 8)},
            {.field = Field::kIpLocalInterface, .value = ByteBlob{"Zivo"}}}),
      Make("lan \"v6\"", kAleAuthConnectV6, 12, Action::kPermit,
           {{.field = Field::kIpRemoteAddress,
             .value = V6AddrMask{.addr = {0xfe, 0x80}, .prefix_length = 10}},
            {.field = Field::kIpRemoteAddress,
             .value = V6AddrMask{.addr = {0xfc}, .prefix_length = 7}}}),
      // Ports without a protocol hold for the port-carrying protocols and for ICMP.
      Make("port 9", kAleAuthConnectV4, 2, Action::kBlock, {RemotePort(9)}),
      // A block on another program blocks everyone: never more open than the model.
      Make("app block", kAleAuthConnectV4, 1, Action::kBlock, {App("/usr/bin/other")}),
      // One that all its programs' identities cover blocks them alone.
      Make("app block known", kAleAuthConnectV4, 1, Action::kBlock,
           {App("/usr/bin/Zivo"), Proto(17)}),
      Make("block", kAleAuthConnectV4, 0, Action::kBlock),
      Make("block", kAleAuthRecvAcceptV6, 0, Action::kBlock),
      // Every packet from the tunnel's addresses by its adapters or loopback only: a chain ahead
      // of the established flows.
      Make("tunnel elsewhere", kOutboundIpPacketV6, 0, Action::kBlock,
           {{.field = Field::kIpLocalAddress,
             .value = V6AddrMask{.addr = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                                 .prefix_length = 128}}}),
      // No sets there: a drop must hold also for a packet that meets the chain as a batch
      // commits, and a set's look-up at that moment can miss.
      Make("tunnel only", kOutboundIpPacketV4, 2, Action::kPermit,
           {{.field = Field::kIpLocalAddress, .value = V4(0x0a070002, 32)},
            {.field = Field::kIpLocalInterface, .value = ByteBlob{"Zivo"}},
            {.field = Field::kIpLocalAddress, .value = V4(0xac13e901, 30)},
            {.field = Field::kIpLocalInterface, .value = ByteBlob{"Zivo-X"}}}),
      Make("tunnel loopback", kOutboundIpPacketV4, 1, Action::kPermit,
           {{.field = Field::kIpLocalAddress, .value = V4(0x0a070002, 32)},
            {.field = Field::kFlags,
             .match = Match::kFlagsAllSet,
             .value = kConditionFlagIsLoopback}}),
      Make("tunnel elsewhere", kOutboundIpPacketV4, 0, Action::kBlock,
           {{.field = Field::kIpLocalAddress, .value = V4(0x0a070002, 32)},
            {.field = Field::kIpLocalAddress, .value = V4(0xac13e901, 30)}}),
  };
  // The chains stay and their rules are replaced: a chain deleted and made again in the same
  // batch would leave a moment in which a packet meets neither the old rules nor the new.
  const std::string rules = R"(flush chain inet zivo packet
flush chain inet zivo output
flush chain inet zivo input
add rule inet zivo packet meta nfproto ipv4 oifname "Zivo" ip saddr 10.7.0.2/32 accept comment "Zivo: tunnel only"
add rule inet zivo packet meta nfproto ipv4 oifname "Zivo-X" ip saddr 10.7.0.2/32 accept comment "Zivo: tunnel only"
add rule inet zivo packet meta nfproto ipv4 oifname "Zivo" ip saddr 172.19.233.0/30 accept comment "Zivo: tunnel only"
add rule inet zivo packet meta nfproto ipv4 oifname "Zivo-X" ip saddr 172.19.233.0/30 accept comment "Zivo: tunnel only"
add rule inet zivo packet meta nfproto ipv4 oifname "lo" ip saddr 10.7.0.2/32 accept comment "Zivo: tunnel loopback"
add rule inet zivo packet meta nfproto ipv6 ip6 saddr fd00::2/128 drop comment "Zivo: tunnel elsewhere"
add rule inet zivo packet meta nfproto ipv4 ip saddr 10.7.0.2/32 drop comment "Zivo: tunnel elsewhere"
add rule inet zivo packet meta nfproto ipv4 ip saddr 172.19.233.0/30 drop comment "Zivo: tunnel elsewhere"
add rule inet zivo output ct state established,related accept
add rule inet zivo output meta nfproto ipv4 meta mark 0x7a69766f accept comment "Zivo: app /opt/zivo/zivo-svc"
add rule inet zivo output meta nfproto ipv4 meta skgid 990 accept comment "Zivo: app /usr/bin/Zivo"
add rule inet zivo output meta nfproto ipv6 socket cgroupv2 level 2 "unified/zivo/job-1" accept comment "Zivo: app /opt/zivo/xray.exe"
add rule inet zivo output meta nfproto ipv6 socket cgroupv2 level 2 "unified/zivo/job-2" accept comment "Zivo: app /opt/zivo/xray.exe"
add rule inet zivo output meta nfproto ipv4 oifname { "Zivo", "Zivo-X" } ip daddr 10.7.0.53/32 meta l4proto { 6, 17 } th dport 53 accept comment "Zivo: dns tunnel"
add rule inet zivo output meta nfproto ipv4 meta l4proto { 6, 17 } th dport 53 drop comment "Zivo: dns other"
add rule inet zivo output meta nfproto ipv6 meta l4proto 58 icmpv6 type { 133, 134, 135 } accept comment "Zivo: ndp"
add rule inet zivo output meta nfproto ipv6 ip6 daddr { fe80::/10, fc00::/7 } accept comment "Zivo: lan _v6_"
add rule inet zivo output meta nfproto ipv4 meta l4proto { 6, 17, 33, 132, 136 } th dport 9 drop comment "Zivo: port 9"
add rule inet zivo output meta nfproto ipv4 meta l4proto 1 icmp code 9 drop comment "Zivo: port 9"
add rule inet zivo output meta nfproto ipv4 drop comment "Zivo: app block"
add rule inet zivo output meta nfproto ipv4 meta skgid 990 meta l4proto 17 drop comment "Zivo: app block known"
add rule inet zivo output meta nfproto ipv4 drop comment "Zivo: block"
add rule inet zivo input ct state established,related accept
add rule inet zivo input meta nfproto ipv6 iifname "lo" accept comment "Zivo: loopback"
add rule inet zivo input meta nfproto ipv4 meta l4proto 17 th dport 68 th sport 67 accept comment "Zivo: dhcp"
add rule inet zivo input meta nfproto ipv4 iifname "Zivo" ip daddr { 172.19.233.0/30, 10.0.0.0/8 } accept comment "Zivo: tunnel"
add rule inet zivo input meta nfproto ipv6 drop comment "Zivo: block"
)";
  const std::string chains = R"(table inet zivo {
	chain packet {
		type filter hook output priority filter - 10; policy accept;
	}
	chain output {
		type filter hook output priority filter; policy accept;
	}
	chain input {
		type filter hook input priority filter; policy accept;
	}
}
)";
  EXPECT_EQ(RenderNft(filters, Identities), chains + rules);
  // A table another program reshaped is made again first.
  EXPECT_EQ(RenderNft(filters, Identities, true),
            "table inet zivo\ndelete table inet zivo\n" + chains + rules);
}

// Many nested, repeated and disjoint prefixes in one filter: what is left is every prefix that
// no other one covers, once, where it first came, as a plain search over the list finds them.
TEST(RenderNft, AddressSetKeepsTheOutermostInFirstOrder) {
  std::vector<V4AddrMask> values;
  uint32_t x = 2463534242u;
  for (int i = 0; i < 600; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Few distinct high bits, so that prefixes nest and repeat; every other /16 left out, so
    // that some outermost ones follow each other and some do not.
    values.push_back(V4(0x0a000000u | (x & 0x0006FFF0u), 20 + static_cast<int>(x % 11)));
  }
  auto covers = [](const V4AddrMask& outer, const V4AddrMask& inner) {
    return std::popcount(outer.mask) <= std::popcount(inner.mask) &&
           (inner.addr & outer.mask) == (outer.addr & outer.mask);
  };
  // The outermost ones: where each came, its first and last address.
  struct Kept {
    size_t at;
    uint32_t first, last;
  };
  std::vector<Kept> kept;
  for (size_t i = 0; i < values.size(); ++i) {
    bool outermost = true;
    for (size_t j = 0; j < values.size() && outermost; ++j) {
      const bool same = covers(values[i], values[j]) && covers(values[j], values[i]);
      if (j != i && covers(values[j], values[i]) && (!same || j < i))
        outermost = false;
    }
    if (outermost) {
      const uint32_t a = values[i].addr & values[i].mask;
      kept.push_back({i, a, a | ~values[i].mask});
    }
  }
  ASSERT_GT(kept.size(), 1u);
  ASSERT_LT(kept.size(), values.size() / 2);
  auto dotted = [](uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  };
  // Those without a gap between them joined into one range, where the first of them came.
  std::sort(kept.begin(), kept.end(),
            [](const Kept& a, const Kept& b) { return a.first < b.first; });
  std::vector<std::pair<size_t, std::string>> runs;
  size_t joined = 0;
  for (size_t i = 0; i < kept.size();) {
    size_t j = i, at = kept[i].at;
    while (j + 1 < kept.size() && kept[j].last + 1 == kept[j + 1].first)
      at = std::min(at, kept[++j].at);
    if (j == i) {
      runs.emplace_back(
          at, fmt::format("{}/{}", dotted(kept[i].first), std::popcount(values[kept[i].at].mask)));
    } else {
      runs.emplace_back(at, fmt::format("{}-{}", dotted(kept[i].first), dotted(kept[j].last)));
      ++joined;
    }
    i = j + 1;
  }
  std::sort(runs.begin(), runs.end());
  ASSERT_GT(joined, 0u);
  ASSERT_LT(joined, runs.size());
  std::vector<std::string> want;
  for (const auto& run : runs)
    want.push_back(run.second);
  std::vector<Condition> conds;
  for (const V4AddrMask& v : values)
    conds.push_back({.field = Field::kIpRemoteAddress, .value = v});
  const std::vector<Filter> filters = {
      Make("outside", Layer::kAleAuthConnectV4, 12, Action::kPermit, conds)};
  const std::string text = RenderNft(filters, Identities);
  EXPECT_NE(text.find(fmt::format("ip daddr {{ {} }} accept", fmt::join(want, ", "))),
            std::string::npos)
      << text;
}

TEST(RenderNft, AddressSetJoinsPrefixesWithoutAGap) {
  auto v6 = [](const char* text, int bits) {
    V6AddrMask m{.prefix_length = static_cast<uint8_t>(bits)};
    const base::IpAddr a = *base::IpAddr::Parse(text);
    std::copy(a.Bytes().begin(), a.Bytes().end(), m.addr.begin());
    return m;
  };
  struct Case {
    const char* what;
    Layer layer;
    std::vector<Value> values;
    const char* want;  // what follows "daddr "
  };
  const Case cases[] = {
      {"a gap keeps them apart",
       Layer::kAleAuthConnectV4,
       {V4(0xC6336400u, 25), V4(0xC63364C0u, 26)},
       "{ 198.51.100.0/25, 198.51.100.192/26 } "},
      {"a lone range bare",
       Layer::kAleAuthConnectV4,
       {V4(0xC6336480u, 26), V4(0xC6336400u, 25)},
       "198.51.100.0-198.51.100.191 "},
      {"nested ones add nothing, the run goes where its first came",
       Layer::kAleAuthConnectV4,
       {V4(0x0A000000u, 8), V4(0xC0000200u, 24), V4(0x0B000000u, 8), V4(0x0B010000u, 16)},
       "{ 10.0.0.0-11.255.255.255, 192.0.2.0/24 } "},
      {"up to the end of the space",
       Layer::kAleAuthConnectV4,
       {V4(0x80000000u, 1), V4(0x00000000u, 1)},
       "0.0.0.0-255.255.255.255 "},
      {"v6",
       Layer::kAleAuthConnectV6,
       {v6("2001:db8:8000::", 33), v6("fc00::", 7), v6("2001:db8::", 33)},
       "{ 2001:db8::-2001:db8:ffff:ffff:ffff:ffff:ffff:ffff, fc00::/7 } "},
      {"v6 up to the end of the space",
       Layer::kAleAuthConnectV6,
       {v6("ff00::", 8), v6("fe80::", 10), v6("fec0::", 10)},
       "fe80::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Condition> conds;
    for (const Value& v : c.values)
      conds.push_back({.field = Field::kIpRemoteAddress, .value = v});
    const std::vector<Filter> filters = {Make("outside", c.layer, 12, Action::kBlock, conds)};
    const std::string text = RenderNft(filters, Identities);
    EXPECT_NE(text.find(fmt::format("daddr {}drop", c.want)), std::string::npos) << text;
  }
}

// A long list given in pieces (as the outside of a split tunnel is) becomes one rule on one named
// set, which both layers share; a change that keeps the list sends none of its elements, a
// changed list gets a new set and the old one goes after the rules, in the same batch; and a set
// found in the table is emptied and filled again.
TEST(RenderNftChange, AListKeptIsNotSentAgain) {
  auto pieces = [](uint32_t first_block) {
    std::vector<Filter> out;
    for (Layer layer : {Layer::kAleAuthConnectV4, Layer::kAleAuthRecvAcceptV4}) {
      for (uint32_t piece = 0; piece < 3; ++piece) {
        std::vector<Condition> conds;
        for (uint32_t i = 0; i < 40; ++i) {
          // Blocks a gap apart, so that none joins the next.
          const uint32_t block = first_block + (piece * 40 + i) * 2;
          conds.push_back({.field = Field::kIpRemoteAddress, .value = V4(block << 8, 24)});
        }
        out.push_back(Make("outside", layer, 12, Action::kPermit, conds));
      }
    }
    out.push_back(Make("lan", Layer::kAleAuthConnectV4, 12, Action::kPermit,
                       {{.field = Field::kIpRemoteAddress, .value = V4(0xC0A80000u, 16)}}));
    out.push_back(Make("block", Layer::kAleAuthConnectV4, 0, Action::kBlock, {}));
    return out;
  };
  auto count = [](const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  };
  const std::vector<Filter> first = pieces(0x0B0000);
  NftSets table, after;
  const std::string made = RenderNftChange(first, Identities, table, &after);
  ASSERT_EQ(after.made.size(), 1u) << made;
  const std::string name = after.made.begin()->first;
  EXPECT_EQ(count(made, "add set inet zivo " + name + " { type ipv4_addr; flags interval;"), 1u)
      << made;
  EXPECT_EQ(count(made, "ip daddr @" + name + " accept"), 1u) << made;
  EXPECT_EQ(count(made, "ip saddr @" + name + " accept"), 1u) << made;
  EXPECT_EQ(count(made, "11.0.0.0/24"), 1u) << made;  // the elements once, in the set
  EXPECT_EQ(count(made, "192.168.0.0/16 accept"), 1u) << made;
  EXPECT_LT(made.find("add set"), made.find("flush chain inet zivo output")) << made;

  // The same list again, the LAN permit gone: the rules are made again, the set is not.
  table = after;
  std::vector<Filter> second = first;
  second.erase(second.end() - 2);
  const std::string kept = RenderNftChange(second, Identities, table, &after);
  EXPECT_EQ(count(kept, "11.0.0.0/24"), 0u) << kept;
  EXPECT_EQ(count(kept, "set inet zivo"), 0u) << kept;
  EXPECT_EQ(count(kept, "ip daddr @" + name + " accept"), 1u) << kept;
  EXPECT_EQ(count(kept, "192.168.0.0/16"), 0u) << kept;
  EXPECT_EQ(after.made, table.made);

  // Another list: its set made before the rules, the old one deleted after them.
  table = after;
  const std::string changed = RenderNftChange(pieces(0x0C0000), Identities, table, &after);
  ASSERT_EQ(after.made.size(), 1u);
  const std::string other = after.made.begin()->first;
  EXPECT_NE(other, name);
  EXPECT_LT(changed.find("add set inet zivo " + other), changed.find("flush chain")) << changed;
  EXPECT_GT(changed.find("delete set inet zivo " + name), changed.rfind("add rule")) << changed;

  // Found in the table, its elements unknown: emptied and filled; a found one unused deleted.
  const NftSets found{.found = {name, "rstale"}};
  const std::string refilled = RenderNftChange(first, Identities, found, &after);
  EXPECT_NE(refilled.find("flush set inet zivo " + name + "\nadd element inet zivo " + name +
                          " { 11.0.0.0/24, "),
            std::string::npos)
      << refilled;
  EXPECT_EQ(count(refilled, "add set"), 0u) << refilled;
  EXPECT_NE(refilled.find("delete set inet zivo rstale\n"), std::string::npos) << refilled;
}

// Pieces join only where one rule matches what the pieces in a row matched: the same verdict,
// name and other fields, and one address field that differs.
TEST(RenderNftChange, OnlyPiecesOfOneListJoin) {
  std::vector<Condition> many;
  for (uint32_t i = 0; i < 70; ++i)
    many.push_back({.field = Field::kIpRemoteAddress, .value = V4((0x0B0000 + 2 * i) << 8, 24)});
  const Condition port{.field = Field::kIpRemotePort, .value = uint16_t{53}};
  auto with = [&](std::vector<Condition> conds, const Condition& extra) {
    conds.push_back(extra);
    return conds;
  };
  const Condition one{.field = Field::kIpRemoteAddress, .value = V4(0xC6336400u, 24)};
  struct Case {
    const char* what;
    std::vector<Filter> filters;
    size_t rules;  // "Zivo" rules of the output chain
  } cases[] = {
      {"two pieces",
       {Make("a", Layer::kAleAuthConnectV4, 5, Action::kPermit, many),
        Make("a", Layer::kAleAuthConnectV4, 5, Action::kPermit, {one})},
       1},
      {"another verdict",
       {Make("a", Layer::kAleAuthConnectV4, 5, Action::kPermit, many),
        Make("a", Layer::kAleAuthConnectV4, 5, Action::kBlock, {one})},
       2},
      {"another name",
       {Make("a", Layer::kAleAuthConnectV4, 5, Action::kPermit, many),
        Make("b", Layer::kAleAuthConnectV4, 5, Action::kPermit, {one})},
       2},
      {"another port",
       {Make("a", Layer::kAleAuthConnectV4, 5, Action::kPermit, with(many, port)),
        Make("a", Layer::kAleAuthConnectV4, 5, Action::kPermit, {one})},
       3},  // a port makes two rules: the port protocols', ICMP's
      {"a piece between of another verdict",
       {Make("a", Layer::kAleAuthConnectV4, 5, Action::kPermit, many),
        Make("x", Layer::kAleAuthConnectV4, 5, Action::kBlock, {one}),
        Make("a", Layer::kAleAuthConnectV4, 5, Action::kPermit, {one})},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NftSets after;
    const std::string text = RenderNftChange(c.filters, Identities, NftSets{}, &after);
    size_t rules = 0;
    for (size_t at = text.find("add rule inet zivo output meta"); at != std::string::npos;
         at = text.find("add rule inet zivo output meta", at + 1))
      ++rules;
    EXPECT_EQ(rules, c.rules) << text;
  }
}

TEST(Identity, JobsAndGroups) {
  struct Case {
    const char* what;
    AppIdentity got;
    AppIdentity want;
  };
  const Case cases[] = {
      {"no job now", JobIdentity({}), {}},
      {"jobs below /sys/fs/cgroup",
       JobIdentity(
           {{"/sys/fs/cgroup/unified/zivo/job-1", 2}, {"/sys/fs/cgroup/a.service/job-2", 2}}),
       {.cgroups = {{"unified/zivo/job-1", 2}, {"a.service/job-2", 2}}}},
      {"a mount nftables does not look into",
       JobIdentity({{"/mnt/cg/zivo/job-1", 2}}),
       {.missing = "its job's cgroup \"/mnt/cg/zivo/job-1\" is not one nftables can name"}},
      {"a name nftables cannot quote",
       JobIdentity({{"/sys/fs/cgroup/a\\x2db.service/job-1", 2}}),
       {.missing = "its job's cgroup \"/sys/fs/cgroup/a\\\\x2db.service/job-1\" is not one "
                   "nftables can name"}},
      {"a group that does not exist",
       GroupIdentity("/bin/sh", "zivo-no-such-group"),
       {.missing = "group \"zivo-no-such-group\" missing"}},
      {"a file without the bit",
       GroupIdentity("/bin/sh", "root"),
       {.missing = "not set-group-id \"root\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want) << c.got.missing;
  }
}

}  // namespace
}  // namespace zivo::platform::wfp
