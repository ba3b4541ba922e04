/*
 * Tests the pure rule builders: Outside4's complement, Rules::Build for the dynamic set,
 * StrictRules::Build and BuildBinding, and the Spec and layer text forms. Built specs are compared
 * through their String() lines or the prefix texts of their conditions, and Named picks them out
 * by name and layer. The expectations pin the full order of a full-tunnel set, the 200-prefix
 * split of long lists, which permits carry the adapters, the packet-layer binding of the tunnel's
 * addresses, and that no weight holds both actions across the two sets.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "service/firewall/firewall.h"

namespace zivo::firewall {
namespace {

using base::IpAddr;
using base::IpPrefix;

// Dereferences the parse result unchecked, so every literal given to P, A and Ps must be valid.
IpPrefix P(const char* s) {
  return *IpPrefix::Parse(s);
}
IpAddr A(const char* s) {
  return *IpAddr::Parse(s);
}

// Keeps the input order, which the expectations depend on: family keeps first occurrences in the
// order given.
std::vector<IpPrefix> Ps(std::initializer_list<const char*> list) {
  std::vector<IpPrefix> out;
  for (const char* s : list)
    out.push_back(P(s));
  return out;
}

// Compared as text so a failed expectation prints readable prefixes.
std::vector<std::string> Texts(const std::vector<IpPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps)
    out.push_back(p.ToString());
  return out;
}

// Spec::String gives "layer action wN name (k conds)", so these lines check order, weights,
// actions and counts, but not what the conditions hold.
std::vector<std::string> Lines(const std::vector<Spec>& specs) {
  std::vector<std::string> out;
  for (const Spec& s : specs)
    out.push_back(s.String());
  return out;
}

// The specs named `name` at `layer`.
std::vector<Spec> Named(const std::vector<Spec>& specs, std::string_view name, Layer layer) {
  std::vector<Spec> out;
  for (const Spec& s : specs) {
    if (s.Name == name && s.Layer == layer)
      out.push_back(s);
  }
  return out;
}

// Only conditions that carry a Prefix count: port, protocol, interface and loopback conditions are
// skipped, so the four-condition "dns tunnel" spec yields one prefix.
std::vector<IpPrefix> PrefixesOf(const Spec& s) {
  std::vector<IpPrefix> out;
  for (const Cond& c : s.Conds) {
    if (c.Prefix)
      out.push_back(*c.Prefix);
  }
  return out;
}

// The four empty conditions only feed the count in the text; their contents play no part in
// String().
TEST(Spec, StringAndLayerTexts) {
  EXPECT_EQ((Spec{"block", Out4, Block, 0, {}}).String(), "out4 block w0 block (0 conds)");
  EXPECT_EQ((Spec{"dns tunnel", In6, Permit, 15, {{}, {}, {}, {}}}).String(),
            "in6 permit w15 dns tunnel (4 conds)");
  EXPECT_EQ(String(Out4), "out4");
  EXPECT_EQ(String(In4), "in4");
  EXPECT_EQ(String(Out6), "out6");
  EXPECT_EQ(String(In6), "in6");
  EXPECT_EQ(String(Packet4), "packet4");
  EXPECT_EQ(String(Packet6), "packet6");
  EXPECT_FALSE(V6(Out4));
  EXPECT_FALSE(V6(In4));
  EXPECT_TRUE(V6(Out6));
  EXPECT_TRUE(V6(In6));
}

// Expected lists computed with Python's ipaddress (summarize_address_range over the gaps).
TEST(Outside4, ComplementsTheIPv4Members) {
  // want is the complement in ascending order, one CIDR block per gap piece.
  struct Case {
    const char* what;
    std::vector<IpPrefix> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one host",
       Ps({"1.2.3.4/32"}),
       {"0.0.0.0/8",   "1.0.0.0/15", "1.2.0.0/23",  "1.2.2.0/24",  "1.2.3.0/30",  "1.2.3.5/32",
        "1.2.3.6/31",  "1.2.3.8/29", "1.2.3.16/28", "1.2.3.32/27", "1.2.3.64/26", "1.2.3.128/25",
        "1.2.4.0/22",  "1.2.8.0/21", "1.2.16.0/20", "1.2.32.0/19", "1.2.64.0/18", "1.2.128.0/17",
        "1.3.0.0/16",  "1.4.0.0/14", "1.8.0.0/13",  "1.16.0.0/12", "1.32.0.0/11", "1.64.0.0/10",
        "1.128.0.0/9", "2.0.0.0/7",  "4.0.0.0/6",   "8.0.0.0/5",   "16.0.0.0/4",  "32.0.0.0/3",
        "64.0.0.0/2",  "128.0.0.0/1"}},
      {"10/8",
       Ps({"10.0.0.0/8"}),
       {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3",
        "64.0.0.0/2", "128.0.0.0/1"}},
      {"empty", {}, {"0.0.0.0/0"}},
      {"both halves", Ps({"0.0.0.0/1", "128.0.0.0/1"}), {}},
      {"the whole space", Ps({"0.0.0.0/0"}), {}},
      {"the last address",
       Ps({"255.255.255.255/32"}),
       {"0.0.0.0/1",          "128.0.0.0/2",        "192.0.0.0/3",        "224.0.0.0/4",
        "240.0.0.0/5",        "248.0.0.0/6",        "252.0.0.0/7",        "254.0.0.0/8",
        "255.0.0.0/9",        "255.128.0.0/10",     "255.192.0.0/11",     "255.224.0.0/12",
        "255.240.0.0/13",     "255.248.0.0/14",     "255.252.0.0/15",     "255.254.0.0/16",
        "255.255.0.0/17",     "255.255.128.0/18",   "255.255.192.0/19",   "255.255.224.0/20",
        "255.255.240.0/21",   "255.255.248.0/22",   "255.255.252.0/23",   "255.255.254.0/24",
        "255.255.255.0/25",   "255.255.255.128/26", "255.255.255.192/27", "255.255.255.224/28",
        "255.255.255.240/29", "255.255.255.248/30", "255.255.255.252/31", "255.255.255.254/32"}},
      {"unsorted, nested, host bits, IPv6 and mapped ignored",
       Ps({"192.168.1.7/24", "10.1.0.0/16", "::ffff:8.8.8.8/128", "10.0.0.0/8", "2001:db8::/32",
           "172.16.0.0/12"}),
       {"0.0.0.0/5",       "8.0.0.0/7",       "11.0.0.0/8",      "12.0.0.0/6",
        "16.0.0.0/4",      "32.0.0.0/3",      "64.0.0.0/2",      "128.0.0.0/3",
        "160.0.0.0/5",     "168.0.0.0/6",     "172.0.0.0/12",    "172.32.0.0/11",
        "172.64.0.0/10",   "172.128.0.0/9",   "173.0.0.0/8",     "174.0.0.0/7",
        "176.0.0.0/4",     "192.0.0.0/9",     "192.128.0.0/11",  "192.160.0.0/13",
        "192.168.0.0/24",  "192.168.2.0/23",  "192.168.4.0/22",  "192.168.8.0/21",
        "192.168.16.0/20", "192.168.32.0/19", "192.168.64.0/18", "192.168.128.0/17",
        "192.169.0.0/16",  "192.170.0.0/15",  "192.172.0.0/14",  "192.176.0.0/12",
        "192.192.0.0/10",  "193.0.0.0/8",     "194.0.0.0/7",     "196.0.0.0/6",
        "200.0.0.0/5",     "208.0.0.0/4",     "224.0.0.0/3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Texts(Outside4(c.in)), c.want);
  }
}

// A full tunnel as the controller hands it over, pinned whole: the order is the contract.
TEST(Rules, FullTunnelSet) {
  const Rules r{.Tunnel = Ps({"10.7.0.2/32", "172.19.233.1/30", "fdfe:dcba:9876:233::1/126"}),
                .DNS = {A("10.7.0.53")},
                .Apps = {"/opt/zivo/zivo-svc"},
                .LAN = true};
  // Order follows Build: apps on each layer, then DNS per layer, then loopback, DHCP and NDP, then
  // per layer tunnel and lan, then block. Outside is empty, so prefixSpecs emits no "outside"
  // filter. The IPv6 layers get only "dns other": the one server is IPv4, and the stub is IPv4
  // only.
  const std::vector<std::string> want = {
      "out4 permit w15 app /opt/zivo/zivo-svc (1 conds)",
      "in4 permit w15 app /opt/zivo/zivo-svc (1 conds)",
      "out6 permit w15 app /opt/zivo/zivo-svc (1 conds)",
      "in6 permit w15 app /opt/zivo/zivo-svc (1 conds)",
      "out4 permit w15 dns tunnel (4 conds)",
      "out4 permit w15 dns stub (5 conds)",
      "out4 block w14 dns other (3 conds)",
      "in4 permit w15 dns tunnel (4 conds)",
      "in4 permit w15 dns stub (5 conds)",
      "in4 block w14 dns other (3 conds)",
      "out6 block w14 dns other (3 conds)",
      "in6 block w14 dns other (3 conds)",
      "out4 permit w13 loopback (1 conds)",
      "in4 permit w13 loopback (1 conds)",
      "out6 permit w13 loopback (1 conds)",
      "in6 permit w13 loopback (1 conds)",
      "out4 permit w12 dhcp (3 conds)",
      "in4 permit w12 dhcp (3 conds)",
      "out6 permit w12 dhcp (3 conds)",
      "in6 permit w12 dhcp (3 conds)",
      "out6 permit w12 ndp (6 conds)",
      "in6 permit w12 ndp (6 conds)",
      "out4 permit w12 tunnel (2 conds)",
      "out4 permit w12 lan (6 conds)",
      "in4 permit w12 tunnel (2 conds)",
      "in4 permit w12 lan (6 conds)",
      "out6 permit w12 tunnel (1 conds)",
      "out6 permit w12 lan (3 conds)",
      "in6 permit w12 tunnel (1 conds)",
      "in6 permit w12 lan (3 conds)",
      "out4 block w0 block (0 conds)",
      "in4 block w0 block (0 conds)",
      "out6 block w0 block (0 conds)",
      "in6 block w0 block (0 conds)",
  };
  const std::vector<Spec> specs = r.Build();
  EXPECT_EQ(Lines(specs), want);

  // specs[4] is out4 "dns tunnel": the three DNS conditions, then the server as a /32, and no
  // interface condition since no adapters were given.
  const Spec& dns = specs[4];
  const std::vector<Cond> dns_conds = {{.Kind = CondRemotePort, .N = 53},
                                       {.Kind = CondProtocol, .N = 17},
                                       {.Kind = CondProtocol, .N = 6},
                                       {.Kind = CondRemoteAddr, .Prefix = P("10.7.0.53/32")}};
  EXPECT_EQ(dns.Conds, dns_conds);
  EXPECT_EQ(Texts(PrefixesOf(specs[5])),
            (std::vector<std::string>{"127.0.0.53/32", "127.0.0.54/32"}));
  // The tunnel's addresses themselves, not the networks they came with.
  EXPECT_EQ(Texts(PrefixesOf(specs[22])),
            (std::vector<std::string>{"10.7.0.2/32", "172.19.233.1/32"}));
  // The LAN list is not ascending (192.168 comes before 169.254), so family takes its repeat
  // search, which still keeps the declared order rather than sorting.
  EXPECT_EQ(Texts(PrefixesOf(specs[23])),
            (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                      "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32"}));
  // specs[27] is out6 "lan": only the IPv6 members of the same list survive family.
  EXPECT_EQ(Texts(PrefixesOf(specs[27])),
            (std::vector<std::string>{"fe80::/10", "fc00::/7", "ff00::/8"}));
  // NDP is ICMPv6 (protocol 58), its message types 133 to 137 carried in the local-port condition.
  const std::vector<Cond> ndp = {
      {.Kind = CondProtocol, .N = 58},   {.Kind = CondLocalPort, .N = 133},
      {.Kind = CondLocalPort, .N = 134}, {.Kind = CondLocalPort, .N = 135},
      {.Kind = CondLocalPort, .N = 136}, {.Kind = CondLocalPort, .N = 137}};
  EXPECT_EQ(specs[20].Conds, ndp);
  // specs[18] is out6 "dhcp": the DHCPv6 client and server ports, where the IPv4 layers use 68 and
  // 67.
  const std::vector<Cond> dhcp6 = {{.Kind = CondProtocol, .N = 17},
                                   {.Kind = CondLocalPort, .N = 546},
                                   {.Kind = CondRemotePort, .N = 547}};
  EXPECT_EQ(specs[18].Conds, dhcp6);
}

// In want, an empty outer list means no spec of that name at that layer, and {{}} means one spec
// holding no prefixes, as "dns other", whose conditions are only port and protocol.
TEST(Rules, EdgeCases) {
  struct Case {
    const char* what;
    Rules rules;
    std::map<std::pair<std::string, Layer>, std::vector<std::vector<std::string>>> want;
  };
  std::vector<IpPrefix> many;
  for (int i = 0; i < 450; ++i)
    many.push_back(*IpPrefix::Make(
        IpAddr::V4({11, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0}), 24));
  // With no servers dnsSpecs returns before anything, "dns other" included. With IPv4 servers
  // only, the IPv6 layers get no "dns tunnel", because its conditions never grow past the three
  // DNS ones, yet still get "dns other". The mapped tunnel address is dropped by family, leaving
  // the IPv6 layers no tunnel filter.
  const Case cases[] = {
      {"no DNS servers: no DNS rules",
       {.Tunnel = Ps({"10.7.0.2/32"})},
       {{{"dns tunnel", Out4}, {}},
        {{"dns stub", Out4}, {}},
        {{"dns other", Out4}, {}},
        {{"dns other", In6}, {}}}},
      {"IPv4 servers only",
       {.DNS = {A("10.7.0.53"), A("10.7.0.54")}},
       {{{"dns tunnel", Out4}, {{"10.7.0.53/32", "10.7.0.54/32"}}},
        {{"dns tunnel", In4}, {{"10.7.0.53/32", "10.7.0.54/32"}}},
        {{"dns tunnel", Out6}, {}},
        {{"dns stub", Out4}, {{"127.0.0.53/32", "127.0.0.54/32"}}},
        {{"dns stub", Out6}, {}},
        {{"dns other", Out6}, {{}}},
        {{"dns other", In6}, {{}}}}},
      {"a mapped server is an IPv4 server; a zone is dropped",
       {.DNS = {A("::ffff:10.7.0.53"), A("fe80::53%phys0")}},
       {{{"dns tunnel", Out4}, {{"10.7.0.53/32"}}}, {{"dns tunnel", Out6}, {{"fe80::53/128"}}}}},
      {"no IPv6 tunnel prefix: no tunnel filter on the IPv6 layers",
       {.Tunnel = Ps({"10.7.0.2/32", "::ffff:10.7.0.2/128"})},
       {{{"tunnel", Out4}, {{"10.7.0.2/32"}}}, {{"tunnel", Out6}, {}}, {{"tunnel", In6}, {}}}},
      {"outside never on the IPv6 layers",
       {.Outside = Ps({"192.0.2.0/24", "2001:db8::/32"})},
       {{{"outside", Out4}, {{"192.0.2.0/24"}}},
        {{"outside", In4}, {{"192.0.2.0/24"}}},
        {{"outside", Out6}, {}},
        {{"outside", In6}, {}}}},
      {"LAN off: no lan filter", {}, {{{"lan", Out4}, {}}, {{"lan", In6}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Spec> specs = c.rules.Build();
    for (const auto& [key, want] : c.want) {
      SCOPED_TRACE(key.first + " " + std::string(String(key.second)));
      std::vector<std::vector<std::string>> got;
      for (const Spec& s : Named(specs, key.first, key.second))
        got.push_back(Texts(PrefixesOf(s)));
      EXPECT_EQ(got, want);
    }
  }

  // "outside" is built only for the IPv4 layers, so Out6 must have none even with a long list.
  const std::vector<Spec> big = Rules{.Outside = many}.Build();
  for (Layer l : {Out4, In4}) {
    std::vector<size_t> sizes;
    for (const Spec& s : Named(big, "outside", l))
      sizes.push_back(s.Conds.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));
  }
  EXPECT_TRUE(Named(big, "outside", Out6).empty());
}

// The service's limit of a split-tunnel list, scattered so that its complement is large: built
// in a blink, every block left out of "outside" and every gap in it, each prefix once.
TEST(Rules, TwentyThousandScatteredBlocks) {
  // A xorshift sequence with a fixed seed, masked to /24 starts; the set drops repeats, so exactly
  // 20000 distinct blocks result, with no range excluded.
  std::set<uint32_t> starts;
  uint64_t x = 88172645463325252ull;
  while (starts.size() < 20000) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    starts.insert(static_cast<uint32_t>(x >> 32) & 0xFFFFFF00u);
  }
  auto v4 = [](uint32_t a) {
    return IpAddr::V4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                       static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)});
  };
  std::vector<IpPrefix> blocks;
  for (uint32_t a : starts)
    blocks.push_back(*IpPrefix::Make(v4(a), 24));
  // Repeats and a host address of a block change nothing.
  blocks.push_back(blocks.front());
  // Masked, this entry equals the first block, so it adds no gap.
  blocks.push_back(*IpPrefix::Make(v4(*starts.begin() + 7), 24));

  // Outside4 returns its blocks ascending and masked, so familyOf uses the list itself rather than
  // a copy.
  const std::vector<Spec> specs = Rules{.Outside = Outside4(blocks)}.Build();
  for (Layer l : {Out4, In4}) {
    SCOPED_TRACE(String(l));
    std::vector<IpPrefix> outside;
    for (const Spec& s : Named(specs, "outside", l)) {
      EXPECT_LE(s.Conds.size(), 200u);
      const auto ps = PrefixesOf(s);
      outside.insert(outside.end(), ps.begin(), ps.end());
    }
    // No prefix appears twice across all the "outside" filters of a layer.
    EXPECT_EQ(std::set<IpPrefix>(outside.begin(), outside.end()).size(), outside.size());
    // Sorted, the blocks of the complement and the list's own tile the space without overlap.
    std::map<uint64_t, std::pair<uint64_t, bool>> tiles;  // start: end, is a list block
    // Complement blocks go in first; the list's blocks then go in with emplace, which fails when a
    // start is already taken, meaning the two overlap.
    for (const IpPrefix& p : outside) {
      const auto b = p.Addr().Bytes();
      const uint64_t a = (uint64_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
      tiles[a] = {a + (uint64_t{1} << (32 - p.Bits())), false};
    }
    for (uint32_t a : starts)
      ASSERT_TRUE(tiles.emplace(a, std::pair(uint64_t{a} + 256, true)).second) << a;
    // Walking the starts in order, each tile must begin where the last ended, so a gap and an
    // overlap both fail, and an end of 2^32 means the space is covered whole.
    uint64_t cursor = 0;
    for (const auto& [start, tile] : tiles) {
      ASSERT_EQ(start, cursor);
      cursor = tile.first;
    }
    EXPECT_EQ(cursor, uint64_t{1} << 32);
  }
}

// The tunnel's own addresses and DNS servers exist only inside it: their permits name the adapters,
// so that while the tunnel's routes are not in force (before they are set, after they went, with
// the uplink gone) those flows meet "dns other" and "block" on the physical link. Nothing that is
// meant for the physical link (apps, outside, LAN, DHCP) is tied to an adapter.
TEST(Rules, TheTunnelsOwnPermitsHoldOnlyThroughItsAdapters) {
  // 250 IPv4 hosts and one IPv6 host: each IPv4 layer splits into two filters (200 and 50), each
  // IPv6 layer has one.
  std::vector<IpPrefix> many = Ps({"fd00::2/128"});
  for (int i = 0; i < 250; ++i)
    many.push_back(*IpPrefix::Make(IpAddr::V4({10, 7, static_cast<uint8_t>(i), 2}), 32));
  const Rules r{.Tunnel = many,
                .Outside = Ps({"192.0.2.0/24"}),
                .DNS = {A("10.7.0.53"), A("fd00::53")},
                .Apps = {"/a"},
                .LAN = true,
                .Adapters = {"Zivo", "Zivo X"}};
  // Both adapters, in the order given, appended after each filter's prefixes.
  const std::vector<Cond> through = {{.Kind = CondInterface, .Interface = "Zivo"},
                                     {.Kind = CondInterface, .Interface = "Zivo X"}};
  auto adapters = [](const Spec& s) {
    std::vector<Cond> out;
    for (const Cond& c : s.Conds) {
      if (c.Kind == CondInterface)
        out.push_back(c);
    }
    return out;
  };
  size_t tied = 0;
  for (const Spec& s : r.Build()) {
    SCOPED_TRACE(s.String());
    // "tunnel loopback" and "tunnel elsewhere" are built without adapters, so they fall in the
    // untied branch.
    if (s.Name == "tunnel" || s.Name == "dns tunnel" || s.Name == "tunnel only") {
      EXPECT_EQ(adapters(s), through);
      ++tied;
    } else {
      EXPECT_TRUE(adapters(s).empty());
    }
  }
  // dns tunnel on all four layers; tunnel in two filters on each IPv4 layer, one on each IPv6;
  // tunnel only in two on packet4, one on packet6.
  EXPECT_EQ(tied, 4u + 2 * 2 + 2 + 3);
  // Every share of a long prefix list names the adapters.
  std::vector<size_t> sizes;
  // Each share is 200 or 50 prefixes though it holds two more conditions: kMaxConds counts
  // prefixes, and throughAdapters adds the interfaces beyond it.
  for (const Spec& s : Named(r.Build(), "tunnel", Out4))
    sizes.push_back(PrefixesOf(s).size());
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 50}));
}

// Every packet from the tunnel's addresses, of a flow new or old, leaves by its adapters or
// loopback or not at all: a socket keeps its source address when the tunnel's routes or its
// address go, and would go on by the physical link. The dynamic set binds the tunnel it guards,
// the strict set the last one, also while the internet is allowed (BuildBinding); without
// adapters nothing is bound.
TEST(Rules, TheTunnelsAddressesAreBoundToItsAdaptersForEveryPacket) {
  const TunnelBinding binding{.Tunnel = Ps({"10.7.0.2/32", "fd00::2/128"}),
                              .Adapters = {"Zivo", "Zivo X"}};
  // Per packet layer, weights 2, 1, 0: "tunnel only" is one prefix plus two interfaces, "tunnel
  // loopback" a prefix plus the loopback condition, and "tunnel elsewhere" a prefix alone with the
  // action set to Block.
  const std::vector<std::string> want = {
      "packet4 permit w2 tunnel only (3 conds)",     "packet4 permit w1 tunnel loopback (2 conds)",
      "packet4 block w0 tunnel elsewhere (1 conds)", "packet6 permit w2 tunnel only (3 conds)",
      "packet6 permit w1 tunnel loopback (2 conds)", "packet6 block w0 tunnel elsewhere (1 conds)",
  };
  auto packet = [](const std::vector<Spec>& specs) {
    std::vector<Spec> out;
    for (const Spec& s : specs) {
      if (s.Layer == Packet4 || s.Layer == Packet6)
        out.push_back(s);
    }
    return out;
  };
  // Former is empty here, so the dynamic set binds exactly binding.Tunnel, the same as the strict
  // set's Last.
  const std::vector<Spec> dynamic =
      packet(Rules{.Tunnel = binding.Tunnel, .Adapters = binding.Adapters}.Build());
  EXPECT_EQ(Lines(dynamic), want);
  EXPECT_EQ(Lines(packet(StrictRules{.Apps = {"/a"}, .Last = binding}.Build())), want);
  // BuildBinding calls bindingSpecs alone, so LAN and Apps add nothing to it.
  EXPECT_EQ(Lines(StrictRules{.Apps = {"/a"}, .LAN = true, .Last = binding}.BuildBinding()), want);
  const std::vector<Cond> only4 = {{.Kind = CondLocalAddr, .Prefix = P("10.7.0.2/32")},
                                   {.Kind = CondInterface, .Interface = "Zivo"},
                                   {.Kind = CondInterface, .Interface = "Zivo X"}};
  // dynamic[0] is packet4 "tunnel only"; dynamic[4] below is packet6 "tunnel loopback".
  EXPECT_EQ(dynamic[0].Conds, only4);
  const std::vector<Cond> loopback6 = {{.Kind = CondLocalAddr, .Prefix = P("fd00::2/128")},
                                       {.Kind = CondLoopback}};
  EXPECT_EQ(dynamic[4].Conds, loopback6);

  // Without adapters bindingSpecs returns at once, in each of the three builders.
  EXPECT_TRUE(packet(Rules{.Tunnel = binding.Tunnel}.Build()).empty());
  EXPECT_TRUE(packet(StrictRules{.Apps = {"/a"}}.Build()).empty());
  EXPECT_TRUE(StrictRules{.Apps = {"/a"}}.BuildBinding().empty());
}

// A server's address with a short prefix binds the address alone, not the network around it
// (a LAN's addresses there go on by their own links); an earlier tunnel's addresses are bound in
// the packet layers beside the current one's and open no flow.
TEST(Rules, OnlyTheTunnelsOwnAddressesAreBound) {
  const Rules r{.Tunnel = Ps({"10.8.0.2/24", "fd00::2/64"}),
                .Adapters = {"Zivo"},
                .Former = Ps({"10.7.0.2/32", "10.9.0.9/16"})};
  auto addresses = [](const std::vector<Spec>& specs, std::string_view name, Layer layer) {
    std::vector<std::string> out;
    for (const Spec& s : specs) {
      if (s.Name == name && s.Layer == layer)
        for (const Cond& c : s.Conds)
          if (c.Kind == CondLocalAddr)
            out.push_back(c.Prefix->ToString());
    }
    return out;
  };
  const std::vector<Spec> specs = r.Build();
  const struct {
    std::string_view name;
    Layer layer;
    std::vector<std::string> want;
  } cases[] = {
      {"tunnel", Out4, {"10.8.0.2/32"}},
      {"tunnel", In6, {"fd00::2/128"}},
      {"tunnel only", Packet4, {"10.8.0.2/32", "10.7.0.2/32", "10.9.0.9/32"}},
      {"tunnel elsewhere", Packet4, {"10.8.0.2/32", "10.7.0.2/32", "10.9.0.9/32"}},
      {"tunnel only", Packet6, {"fd00::2/128"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.name, String(c.layer)));
    EXPECT_EQ(addresses(specs, c.name, c.layer), c.want);
  }
  // A binding an earlier service stored masked (its address lost) stays as it was.
  const StrictRules strict{
      .Last = {.Tunnel = Ps({"10.8.0.2/24", "172.19.233.0/30"}), .Adapters = {"Zivo"}}};
  EXPECT_EQ(addresses(strict.BuildBinding(), "tunnel elsewhere", Packet4),
            (std::vector<std::string>{"10.8.0.2/32", "172.19.233.0/30"}));
}

// Strict has no tunnel or DNS permits; "lan dns" blocks at weight 11, above the LAN permit at 10,
// so DNS to LAN addresses stays blocked. Each layer gets lan and then lan dns.
TEST(StrictRules, LanThenLanDnsPerLayer) {
  const std::vector<std::string> want = {
      "out4 permit w15 app /a (1 conds)",   "in4 permit w15 app /a (1 conds)",
      "out6 permit w15 app /a (1 conds)",   "in6 permit w15 app /a (1 conds)",
      "out4 permit w13 loopback (1 conds)", "in4 permit w13 loopback (1 conds)",
      "out6 permit w13 loopback (1 conds)", "in6 permit w13 loopback (1 conds)",
      "out4 permit w12 dhcp (3 conds)",     "in4 permit w12 dhcp (3 conds)",
      "out6 permit w12 dhcp (3 conds)",     "in6 permit w12 dhcp (3 conds)",
      "out6 permit w12 ndp (6 conds)",      "in6 permit w12 ndp (6 conds)",
      "out4 permit w10 lan (6 conds)",      "out4 block w11 lan dns (3 conds)",
      "in4 permit w10 lan (6 conds)",       "in4 block w11 lan dns (3 conds)",
      "out6 permit w10 lan (3 conds)",      "out6 block w11 lan dns (3 conds)",
      "in6 permit w10 lan (3 conds)",       "in6 block w11 lan dns (3 conds)",
      "out4 block w0 block (0 conds)",      "in4 block w0 block (0 conds)",
      "out6 block w0 block (0 conds)",      "in6 block w0 block (0 conds)",
  };
  EXPECT_EQ(Lines(StrictRules{.Apps = {"/a"}, .LAN = true}.Build()), want);

  std::vector<std::string> without_lan;
  for (const std::string& line : want) {
    // " lan" matches both "lan" and "lan dns", so both are removed for the LAN-off set.
    if (line.find(" lan") == std::string::npos)
      without_lan.push_back(line);
  }
  EXPECT_EQ(Lines(StrictRules{.Apps = {"/a"}}.Build()), without_lan);
}

// Filters of one weight class are ranked by the platform, not by us: a class that held both
// actions would leave the verdict to chance. Also across the two sets, which share the sublayer.
TEST(Rules, NoWeightCarriesBothActions) {
  // Weights seen: 15, 13, 12, 10, 2 and 1 permit; 14, 11 and 0 block. "tunnel elsewhere" shares
  // weight 0 with "block", and both block.
  const std::vector<Rules> inputs = {
      {},
      {.Tunnel = Ps({"10.7.0.2/32", "fd00::2/128"}),
       .DNS = {A("10.7.0.53"), A("fd00::53")},
       .Apps = {"/a", "/b"},
       .LAN = true},
      {.Tunnel = Ps({"10.7.0.2/32"}), .Outside = Outside4(Ps({"10.0.0.0/8"})), .LAN = false},
      {.Tunnel = Ps({"10.7.0.2/32"}),
       .DNS = {A("10.7.0.53")},
       .Apps = {"/a"},
       .Adapters = {"Zivo", "Zivo X"}},
  };
  for (const Rules& r : inputs) {
    for (bool lan : {false, true}) {
      std::map<int, std::set<Action>> classes;
      std::vector<Spec> all = r.Build();
      // Strict is built with the same apps but no Last, so it adds no packet-layer specs here.
      const std::vector<Spec> strict = StrictRules{.Apps = r.Apps, .LAN = lan}.Build();
      all.insert(all.end(), strict.begin(), strict.end());
      for (const Spec& s : all)
        classes[s.Weight].insert(s.Action);
      for (const auto& [weight, actions] : classes) {
        SCOPED_TRACE(weight);
        EXPECT_EQ(actions.size(), 1u);
      }
    }
  }
}

}  // namespace
}  // namespace zivo::firewall
