// The rule lists: pure.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <numeric>
#include <span>

#include "service/firewall/firewall.h"

namespace zivo::firewall {
namespace {

using base::IpAddr;
using base::IpPrefix;

constexpr std::array<Layer, 4> kLayers = {Out4, In4, Out6, In6};

const std::vector<IpPrefix>& lanPrefixes() {
  static const std::vector<IpPrefix> prefixes = [] {
    std::vector<IpPrefix> out;
    for (const char* p :
         {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4",
          "255.255.255.255/32", "fe80::/10", "fc00::/7", "ff00::/8"}) {
      out.push_back(*IpPrefix::Parse(p));
    }
    return out;
  }();
  return prefixes;
}

// A prefix list packs into filters of at most this many conditions.
constexpr size_t kMaxConds = 200;

Cond Port(CondKind kind, uint16_t n) {
  return {.Kind = kind, .N = n};
}
Cond Addr(CondKind kind, const IpPrefix& p) {
  return {.Kind = kind, .Prefix = p};
}

// Port 53 over UDP or TCP.
std::vector<Cond> dnsConds() {
  return {Port(CondRemotePort, 53), Port(CondProtocol, 17), Port(CondProtocol, 6)};
}

// The valid prefixes of the wanted family, mapped IPv6 prefixes dropped from both, masked,
// repeats dropped, first occurrences in order. A split-tunnel list's complement runs to hundreds
// of thousands of blocks: the first of equal ones is found by sorting their positions, not by a
// search of what was kept.
std::vector<IpPrefix> family(const std::vector<IpPrefix>& prefixes, bool ipv6) {
  std::vector<IpPrefix> masked;
  masked.reserve(prefixes.size());
  for (const IpPrefix& p : prefixes) {
    if (p.Addr().Is6() == ipv6 && !p.Addr().Is4In6())
      masked.push_back(p.Masked());
  }
  // A list in ascending order, as Outside4 gives it, has no repeats to look for.
  if (std::adjacent_find(masked.begin(), masked.end(), std::greater_equal<IpPrefix>()) ==
      masked.end())
    return masked;
  std::vector<uint32_t> order(masked.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&masked](uint32_t a, uint32_t b) { return masked[a] < masked[b]; });
  std::vector<bool> first(masked.size(), false);
  for (size_t k = 0; k < order.size(); ++k)
    first[order[k]] = k == 0 || masked[order[k]] != masked[order[k - 1]];
  std::vector<IpPrefix> out;
  out.reserve(masked.size());
  for (size_t i = 0; i < masked.size(); ++i) {
    if (first[i])
      out.push_back(std::move(masked[i]));
  }
  return out;
}

// What family gives for the addresses of `prefixes` alone, each as a host prefix. One without a
// host part is a binding that an earlier service stored masked, its address lost: kept whole.
std::vector<IpPrefix> hosts(const std::vector<IpPrefix>& prefixes, bool ipv6) {
  std::vector<IpPrefix> out;
  out.reserve(prefixes.size());
  for (const IpPrefix& p : prefixes) {
    if (p == p.Masked())
      out.push_back(p);
    else
      out.push_back(*IpPrefix::Make(p.Addr().WithoutZone(), p.Addr().BitLen()));
  }
  return family(out, ipv6);
}

// What family gives for `prefixes`: the list itself when it is so already (Outside4's complement
// is, and it is the large one), else family's copy, kept in `copy`.
std::span<const IpPrefix> familyOf(const std::vector<IpPrefix>& prefixes, bool ipv6,
                                   std::vector<IpPrefix>& copy) {
  const bool clean =
      std::all_of(prefixes.begin(), prefixes.end(),
                  [ipv6](const IpPrefix& p) {
                    return p.Addr().Is6() == ipv6 && !p.Addr().Is4In6() && p == p.Masked();
                  }) &&
      std::adjacent_find(prefixes.begin(), prefixes.end(), std::greater_equal<IpPrefix>()) ==
          prefixes.end();
  if (clean)
    return prefixes;
  copy = family(prefixes, ipv6);
  return copy;
}

void appSpecs(const std::vector<std::string>& apps, std::vector<Spec>& out) {
  for (const std::string& app : apps) {
    for (Layer l : kLayers)
      out.push_back({"app " + app, l, Permit, 15, {{.Kind = CondApp, .App = app}}});
  }
}

// Through one of the adapters; nothing when there are none.
void throughAdapters(const std::vector<std::string>& adapters, std::vector<Cond>& conds) {
  for (const std::string& a : adapters)
    conds.push_back({.Kind = CondInterface, .Interface = a});
}

void dnsSpecs(const std::vector<IpAddr>& servers, const std::vector<std::string>& adapters,
              std::vector<Spec>& out) {
  if (servers.empty())
    return;
  // A mapped server is an IPv4 server: kept as IPv6 it would match no IPv4 flow, and the layer's
  // prefixes drop mapped ones, so its DNS would be blocked.
  std::vector<IpAddr> plain;
  for (const IpAddr& s : servers)
    plain.push_back(s.Unmap().WithoutZone());
  for (Layer l : kLayers) {
    std::vector<Cond> conds = dnsConds();
    for (const IpAddr& s : plain) {
      if (s.Is6() == V6(l))
        conds.push_back(Addr(CondRemoteAddr, *IpPrefix::Make(s, s.BitLen())));
    }
    if (conds.size() > dnsConds().size()) {
      throughAdapters(adapters, conds);
      out.push_back({"dns tunnel", l, Permit, 15, std::move(conds)});
    }
    if (!V6(l)) {
      // The system's resolver daemon answers programs on these loopback addresses and asks the
      // tunnel's servers itself, which it was given as the default route for every name; its
      // own queries are judged by where they go, as everyone's are. Nothing listens there where
      // no daemon runs.
      std::vector<Cond> stub = dnsConds();
      for (const char* a : {"127.0.0.53/32", "127.0.0.54/32"})
        stub.push_back(Addr(CondRemoteAddr, *IpPrefix::Parse(a)));
      out.push_back({"dns stub", l, Permit, 15, std::move(stub)});
    }
    out.push_back({"dns other", l, Block, 14, dnsConds()});
  }
}

void baseSpecs(std::vector<Spec>& out) {
  for (Layer l : kLayers)
    out.push_back({"loopback", l, Permit, 13, {{.Kind = CondLoopback}}});
  for (Layer l : kLayers) {
    const bool v6 = V6(l);
    out.push_back({"dhcp",
                   l,
                   Permit,
                   12,
                   {Port(CondProtocol, 17), Port(CondLocalPort, v6 ? 546 : 68),
                    Port(CondRemotePort, v6 ? 547 : 67)}});
  }
  for (Layer l : {Out6, In6}) {
    std::vector<Cond> conds = {Port(CondProtocol, 58)};
    for (uint16_t type = 133; type <= 137; ++type)
      conds.push_back(Port(CondLocalPort, type));
    out.push_back({"ndp", l, Permit, 12, std::move(conds)});
  }
}

// `adapters`, when given, are added to every filter beside its share of the prefixes.
void prefixSpecs(const std::string& name, Layer l, uint8_t weight, CondKind kind,
                 std::span<const IpPrefix> prefixes, std::vector<Spec>& out,
                 const std::vector<std::string>& adapters = {}) {
  for (size_t i = 0; i < prefixes.size(); i += kMaxConds) {
    Spec s{name, l, Permit, weight, {}};
    s.Conds.reserve(std::min(kMaxConds, prefixes.size() - i));
    for (size_t j = i; j < std::min(prefixes.size(), i + kMaxConds); ++j)
      s.Conds.push_back(Addr(kind, prefixes[j]));
    throughAdapters(adapters, s.Conds);
    out.push_back(std::move(s));
  }
}

// Every packet from the tunnel's addresses leaves by its adapters or loopback, or not at all.
void bindingSpecs(const TunnelBinding& b, std::vector<Spec>& out) {
  if (b.Adapters.empty())
    return;
  for (Layer l : {Packet4, Packet6}) {
    const std::vector<IpPrefix> own = hosts(b.Tunnel, V6(l));
    prefixSpecs("tunnel only", l, 2, CondLocalAddr, own, out, b.Adapters);
    std::vector<Spec> loopback;
    prefixSpecs("tunnel loopback", l, 1, CondLocalAddr, own, loopback);
    for (Spec& s : loopback) {
      s.Conds.push_back({.Kind = CondLoopback});
      out.push_back(std::move(s));
    }
    std::vector<Spec> elsewhere;
    prefixSpecs("tunnel elsewhere", l, 0, CondLocalAddr, own, elsewhere);
    for (Spec& s : elsewhere) {
      s.Action = Block;
      out.push_back(std::move(s));
    }
  }
}

void blockSpecs(std::vector<Spec>& out) {
  for (Layer l : kLayers)
    out.push_back({"block", l, Block, 0, {}});
}

// The CIDR blocks covering first..last, low to high, each given to `emit` as address and length.
template <class F>
void rangePrefixes(uint64_t first, uint64_t last, F&& emit) {
  while (first <= last) {
    int len = 32;
    while (len > 0) {
      const uint64_t doubled = uint64_t{1} << (32 - len + 1);
      if (first % doubled != 0 || first + doubled - 1 > last)
        break;
      --len;
    }
    emit(static_cast<uint32_t>(first), len);
    first += uint64_t{1} << (32 - len);
  }
}

uint64_t U32(const IpAddr& a) {
  const auto b = a.Bytes();
  return (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
}

}  // namespace

bool V6(Layer layer) {
  return layer == Out6 || layer == In6 || layer == Packet6;
}

std::string_view String(Layer layer) {
  switch (layer) {
    case Out4:
      return "out4";
    case In4:
      return "in4";
    case Out6:
      return "out6";
    case In6:
      return "in6";
    case Packet4:
      return "packet4";
    case Packet6:
      return "packet6";
  }
  return "out4";
}

std::string Spec::String() const {
  return fmt::format("{} {} w{} {} ({} conds)", firewall::String(Layer),
                     Action == Permit ? "permit" : "block", Weight, Name, Conds.size());
}

std::vector<Spec> Rules::Build() const {
  std::vector<Spec> out;
  appSpecs(Apps, out);
  dnsSpecs(DNS, Adapters, out);
  baseSpecs(out);
  // Each list once per family, for both of its layers.
  const std::vector<IpPrefix> tunnel[2] = {hosts(Tunnel, false), hosts(Tunnel, true)};
  std::vector<IpPrefix> outside_copy;
  const std::span<const IpPrefix> outside = familyOf(Outside, false, outside_copy);
  for (Layer l : kLayers) {
    const bool v6 = V6(l);
    prefixSpecs("tunnel", l, 12, CondLocalAddr, tunnel[v6], out, Adapters);
    if (!v6)
      prefixSpecs("outside", l, 12, CondRemoteAddr, outside, out);
    if (LAN)
      prefixSpecs("lan", l, 12, CondRemoteAddr, family(lanPrefixes(), v6), out);
  }
  blockSpecs(out);
  TunnelBinding bound{.Tunnel = Tunnel, .Adapters = Adapters};
  bound.Tunnel.insert(bound.Tunnel.end(), Former.begin(), Former.end());
  bindingSpecs(bound, out);
  return out;
}

std::vector<Spec> StrictRules::Build() const {
  std::vector<Spec> out;
  appSpecs(Apps, out);
  baseSpecs(out);
  if (LAN) {
    for (Layer l : kLayers) {
      prefixSpecs("lan", l, 10, CondRemoteAddr, family(lanPrefixes(), V6(l)), out);
      out.push_back({"lan dns", l, Block, 11, dnsConds()});
    }
  }
  blockSpecs(out);
  bindingSpecs(Last, out);
  return out;
}

std::vector<Spec> StrictRules::BuildBinding() const {
  std::vector<Spec> out;
  bindingSpecs(Last, out);
  return out;
}

std::vector<IpPrefix> Outside4(const std::vector<IpPrefix>& prefixes) {
  std::vector<IpPrefix> in = family(prefixes, false);
  std::sort(in.begin(), in.end(),
            [](const IpPrefix& a, const IpPrefix& b) { return U32(a.Addr()) < U32(b.Addr()); });
  // The gaps walked twice: counted first, so that the list is made once at its size.
  auto gaps = [&in](auto&& emit) {
    uint64_t cursor = 0;
    for (const IpPrefix& p : in) {
      const uint64_t start = U32(p.Addr());
      const uint64_t size = uint64_t{1} << (32 - p.Bits());
      if (cursor < start)
        rangePrefixes(cursor, start - 1, emit);
      cursor = std::max(cursor, start + size);
    }
    if (cursor <= 0xFFFFFFFF)
      rangePrefixes(cursor, 0xFFFFFFFF, emit);
  };
  size_t n = 0;
  gaps([&n](uint32_t, int) { ++n; });
  std::vector<IpPrefix> out;
  out.reserve(n);
  gaps([&out](uint32_t a, int len) {
    out.push_back(
        *IpPrefix::Make(IpAddr::V4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                    static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)}),
                        len));
  });
  return out;
}

}  // namespace zivo::firewall
