#include "platform/wfp/nft.h"

#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/format/format.h"
#include "base/netaddr/netaddr.h"

namespace zivo::platform::wfp {
namespace {

// nftables refuses longer comments.
constexpr size_t kMaxComment = 128;

// The protocols whose transport header starts with the two ports: TCP, UDP, DCCP, SCTP, UDP-Lite.
const std::set<uint8_t> kPortProtocols = {6, 17, 33, 132, 136};

struct Prefix {
  base::IpAddr addr;  // masked
  int bits = 0;
};

// `v` is an address of either family with a contiguous mask (CheckCondition).
Prefix PrefixOf(const Value& v) {
  if (const auto* v4 = std::get_if<V4AddrMask>(&v)) {
    const uint32_t a = v4->addr & v4->mask;
    return {base::IpAddr::V4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                              static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)}),
            std::countl_one(v4->mask)};
  }
  const auto& v6 = *std::get_if<V6AddrMask>(&v);
  std::array<uint8_t, 16> b = v6.addr;
  for (int bit = v6.prefix_length; bit < 128; ++bit)
    b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  return {base::IpAddr::V6(b), v6.prefix_length};
}

// The address right after the last one of `p`; none past the end of the family's space.
std::optional<base::IpAddr> After(const Prefix& p, base::IpAddr* last) {
  const std::span<const uint8_t> bytes = p.addr.Bytes();
  std::array<uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  const int len = p.addr.BitLen();
  for (int bit = p.bits; bit < len; ++bit)
    b[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  auto make = [len](const std::array<uint8_t, 16>& a) {
    return len == 32 ? base::IpAddr::V4({a[0], a[1], a[2], a[3]}) : base::IpAddr::V6(a);
  };
  *last = make(b);
  for (int i = len / 8 - 1; i >= 0; --i) {
    if (++b[i] != 0)
      return make(b);
  }
  return std::nullopt;
}

// The elements of an anonymous set, or the one value bare. Interval sets refuse overlapping
// elements, and a prefix inside another adds nothing to an alternative, so those are left out:
// what stays are the prefixes no other one covers, each where it first came. A filter holds
// hundreds of them, so they are found in one sweep over the list in address order, not by a
// search of what was kept: two prefixes are disjoint or one holds the other, so one that some
// kept prefix covers is covered by the last one kept. Kept prefixes that follow each other
// without a gap become one range, where the first of them came: the same addresses, and a
// tenth of the elements for the outside of a split tunnel, which libnftables parses and merges
// one by one.
struct AddrText {
  std::string text;
  size_t elements = 0;
};

AddrText AddrSet(const std::vector<const Value*>& values) {
  std::vector<Prefix> all;
  all.reserve(values.size());
  for (const Value* v : values)
    all.push_back(PrefixOf(*v));
  std::vector<size_t> order(all.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&all](size_t a, size_t b) {
    if (auto c = all[a].addr <=> all[b].addr; c != 0)
      return c < 0;
    if (all[a].bits != all[b].bits)
      return all[a].bits < all[b].bits;
    return a < b;
  });
  // Runs of kept prefixes without a gap, in address order: where the first came, its text.
  std::vector<std::pair<size_t, std::string>> runs;
  std::optional<base::IpPrefix> last;
  std::optional<base::IpAddr> next;  // the address after the run so far
  base::IpAddr run_start, run_last;
  size_t run_first = 0, run_size = 0;
  auto close = [&] {
    if (run_size == 1)
      runs.emplace_back(run_first,
                        fmt::format("{}/{}", all[run_first].addr.ToString(), all[run_first].bits));
    else if (run_size > 1)
      runs.emplace_back(run_first, fmt::format("{}-{}", run_start.ToString(), run_last.ToString()));
    run_size = 0;
  };
  for (size_t i : order) {
    const Prefix& p = all[i];
    if (last && last->Bits() <= p.bits && last->Contains(p.addr))
      continue;
    auto made = base::IpPrefix::Make(p.addr, p.bits);
    last = made ? std::optional(*made) : std::nullopt;
    if (run_size == 0 || !next || *next != p.addr) {
      close();
      run_start = p.addr;
      run_first = i;
    }
    run_first = std::min(run_first, i);
    ++run_size;
    next = After(p, &run_last);
  }
  close();
  std::sort(runs.begin(), runs.end());
  if (runs.size() == 1)
    return {runs[0].second, 1};
  std::vector<std::string> items;
  for (auto& [first, text] : runs)
    items.push_back(std::move(text));
  return {fmt::format("{{ {} }}", fmt::join(items, ", ")), items.size()};
}

// Address sets of at least this many elements go into named sets (SetNamer); smaller ones cost
// little to parse again.
constexpr size_t kNamedSetMin = 64;

// Gives large address sets their names in the table: the same elements, the same name, so that
// the filters of both sets (and both layers) that hold one list share one set, and a change that
// leaves a list as it was leaves its set alone. A name is the hash of its elements and family;
// two different lists of one hash within a render keep the second anonymous.
class SetNamer {
 public:
  // What a rule names: "@name", or the elements themselves.
  std::string Use(bool v6, AddrText set) {
    if (set.elements < kNamedSetMin)
      return std::move(set.text);
    uint64_t h = 1469598103934665603ull;
    for (char c : std::string_view(v6 ? "6" : "4"))
      h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    for (char c : set.text)
      h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    const std::string name = fmt::format("r{:016x}", h);
    auto [it, fresh] = used_.try_emplace(name, NftSet{.v6 = v6, .elements = {}});
    if (fresh)
      it->second.elements = std::move(set.text);
    else if (it->second.v6 != v6 || it->second.elements != set.text)
      return std::move(set.text);
    return "@" + name;
  }
  const std::map<std::string, NftSet>& Used() const { return used_; }

 private:
  std::map<std::string, NftSet> used_;
};

template <class T>
std::string NumberSet(const std::set<T>& values) {
  if (values.size() == 1)
    return fmt::format("{}", *values.begin());
  return fmt::format("{{ {} }}", fmt::join(values, ", "));
}

std::string Comment(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f && c != '"' && c != '\\' ? c : '_');
  }
  if (out.size() > kMaxComment)
    out.resize(kMaxComment);
  return out;
}

// Names the engine let in: no quote, backslash nor blank to escape.
std::string NameSet(const std::vector<const Value*>& values) {
  std::set<std::string> names;
  for (const Value* v : values)
    names.insert(fmt::format("\"{}\"", std::get<ByteBlob>(*v).data));
  if (names.size() == 1)
    return *names.begin();
  return fmt::format("{{ {} }}", fmt::join(names, ", "));
}

template <class T>
std::set<T> Numbers(const std::vector<const Value*>& values) {
  std::set<T> out;
  for (const Value* v : values)
    out.insert(*std::get_if<T>(v));
  return out;
}

// The nftables matches of a program's sockets, each enough alone.
std::vector<std::string> Matches(const AppIdentity& id) {
  std::vector<std::string> out;
  if (id.mark)
    out.push_back(fmt::format("meta mark {:#010x}", kOwnTrafficMark));
  if (id.gid)
    out.push_back(fmt::format("meta skgid {}", *id.gid));
  for (const CgroupMatch& c : id.cgroups)
    out.push_back(fmt::format("socket cgroupv2 level {} \"{}\"", c.level, c.path));
  return out;
}

// The rules of one filter in its chain: none when it needs what nftables cannot see, two when
// its ports apply to both port-carrying protocols and ICMP.
std::vector<std::string> RenderFilter(const Filter& f, const Identify& identify, SetNamer* namer) {
  const bool in = IsInbound(f.layer);
  const bool v6 = IsV6(f.layer);
  // A condition the store would refuse never holds, as Decide sees it: a field left with no
  // other alternative leaves the filter out. No value is then of another type than its field's.
  std::map<Field, std::vector<const Value*>> by_field;
  for (const Condition& c : f.conditions) {
    std::vector<const Value*>& values = by_field[c.field];
    if (internal::CheckCondition(c, f.layer))
      values.push_back(&c.value);
  }
  if (std::any_of(by_field.begin(), by_field.end(), [](const auto& e) { return e.second.empty(); }))
    return {};
  auto group = [&by_field](Field field) -> const std::vector<const Value*>* {
    auto it = by_field.find(field);
    return it == by_field.end() ? nullptr : &it->second;
  };

  std::vector<std::string> head = {v6 ? "meta nfproto ipv6" : "meta nfproto ipv4"};
  // Alternatives: the rule is made once for each. {""}: no condition on the program.
  std::vector<std::string> who = {""};
  if (const auto* apps = group(Field::kAleAppId)) {
    std::vector<std::string> matches;
    bool all = true;
    for (const Value* v : *apps) {
      const AppIdentity id = identify(std::get_if<ByteBlob>(v)->data);
      std::vector<std::string> m = Matches(id);
      all = all && !m.empty();
      matches.insert(matches.end(), m.begin(), m.end());
    }
    if (f.action == Action::kPermit) {
      if (in || matches.empty())
        return {};
      who = std::move(matches);
    } else if (!in && all) {
      who = std::move(matches);
    }
  }
  if (group(Field::kFlags) != nullptr)
    head.push_back(in ? "iifname \"lo\"" : "oifname \"lo\"");
  if (const auto* interfaces = group(Field::kIpLocalInterface))
    head.push_back(fmt::format("{} {}", in ? "iifname" : "oifname", NameSet(*interfaces)));
  const char* family = v6 ? "ip6" : "ip";
  auto addresses = [namer, v6](const std::vector<const Value*>& values) {
    AddrText set = AddrSet(values);
    return namer != nullptr ? namer->Use(v6, std::move(set)) : std::move(set.text);
  };
  if (const auto* local = group(Field::kIpLocalAddress))
    head.push_back(fmt::format("{} {} {}", family, in ? "daddr" : "saddr", addresses(*local)));
  if (const auto* remote = group(Field::kIpRemoteAddress))
    head.push_back(fmt::format("{} {} {}", family, in ? "saddr" : "daddr", addresses(*remote)));

  const auto* protocols = group(Field::kIpProtocol);
  const auto* local_ports = group(Field::kIpLocalPort);
  const auto* remote_ports = group(Field::kIpRemotePort);
  std::vector<std::vector<std::string>> tails;
  if (local_ports == nullptr && remote_ports == nullptr) {
    tails.push_back({});
    if (protocols != nullptr)
      tails.back().push_back("meta l4proto " + NumberSet(Numbers<uint8_t>(*protocols)));
  } else {
    std::set<uint8_t> port_protocols = kPortProtocols;
    const uint8_t icmp = v6 ? 58 : 1;
    bool with_icmp = true;
    if (protocols != nullptr) {
      const std::set<uint8_t> wanted = Numbers<uint8_t>(*protocols);
      std::erase_if(port_protocols, [&wanted](uint8_t p) { return !wanted.contains(p); });
      with_icmp = wanted.contains(icmp);
    }
    if (!port_protocols.empty()) {
      std::vector<std::string> t = {"meta l4proto " + NumberSet(port_protocols)};
      if (local_ports != nullptr)
        t.push_back(fmt::format("th {} {}", in ? "dport" : "sport",
                                NumberSet(Numbers<uint16_t>(*local_ports))));
      if (remote_ports != nullptr)
        t.push_back(fmt::format("th {} {}", in ? "sport" : "dport",
                                NumberSet(Numbers<uint16_t>(*remote_ports))));
      tails.push_back(std::move(t));
    }
    if (with_icmp) {
      // The ALE layers carry an ICMP message's type as the local port and its code as the
      // remote port, in both directions.
      const char* proto = v6 ? "icmpv6" : "icmp";
      std::vector<std::string> t = {fmt::format("meta l4proto {}", icmp)};
      if (local_ports != nullptr)
        t.push_back(fmt::format("{} type {}", proto, NumberSet(Numbers<uint16_t>(*local_ports))));
      if (remote_ports != nullptr)
        t.push_back(fmt::format("{} code {}", proto, NumberSet(Numbers<uint16_t>(*remote_ports))));
      tails.push_back(std::move(t));
    }
  }

  std::vector<std::string> rules;
  const std::string verdict =
      fmt::format("{} comment \"{}\"", f.action == Action::kPermit ? "accept" : "drop",
                  Comment(f.display.name));
  for (const std::string& w : who) {
    for (const auto& tail : tails) {
      std::vector<std::string> parts = head;
      if (!w.empty())
        parts.insert(parts.begin() + 1, w);
      parts.insert(parts.end(), tail.begin(), tail.end());
      parts.push_back(verdict);
      rules.push_back(fmt::format("{}", fmt::join(parts, " ")));
    }
  }
  return rules;
}

// `f` as filters of one condition per field, one for each choice of its alternatives: for the
// packet chain, whose drops must hold while a batch is committed. The kernel looks up an
// anonymous set's elements by the generation in force at the moment of the look-up, not by the
// one the rule was read in, so a packet that meets the chain as the batch commits can miss every
// element of a rule's set and pass by the chain's policy; a plain match has no such moment.
std::vector<Filter> Singles(const Filter& f) {
  std::map<Field, std::vector<const Condition*>> by_field;
  for (const Condition& c : f.conditions)
    by_field[c.field].push_back(&c);
  std::vector<Filter> out = {f};
  out[0].conditions.clear();
  for (const auto& [field, alternatives] : by_field) {
    std::vector<Filter> next;
    for (const Filter& partial : out) {
      for (const Condition* c : alternatives) {
        next.push_back(partial);
        next.back().conditions.push_back(*c);
      }
    }
    out = std::move(next);
  }
  return out;
}

// The one address field in which `a` and `b` differ, when they differ in nothing else that a
// rule shows: then the two in a row match what one rule with the alternatives of both matches.
std::optional<Field> OnlyAddressesDiffer(const Filter& a, const Filter& b) {
  if (a.layer != b.layer || a.weight != b.weight || a.action != b.action ||
      a.display.name != b.display.name)
    return std::nullopt;
  auto by_field = [](const Filter& f) {
    std::map<Field, std::vector<const Value*>> out;
    for (const Condition& c : f.conditions)
      out[c.field].push_back(&c.value);
    return out;
  };
  const auto fa = by_field(a), fb = by_field(b);
  auto same = [](const std::vector<const Value*>& x, const std::vector<const Value*>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](const Value* p, const Value* q) { return *p == *q; });
  };
  std::optional<Field> differs;
  for (auto ia = fa.begin(), ib = fb.begin(); ia != fa.end() || ib != fb.end(); ++ia, ++ib) {
    if (ia == fa.end() || ib == fb.end() || ia->first != ib->first)
      return std::nullopt;
    if (same(ia->second, ib->second))
      continue;
    if (differs || (ia->first != Field::kIpRemoteAddress && ia->first != Field::kIpLocalAddress))
      return std::nullopt;
    differs = ia->first;
  }
  return differs;
}

// A flow chain's filters in order, each run of them that differ only in the alternatives of one
// address field (the pieces of one long list) made one filter with all of them: one rule and
// one set for the list, in place of a rule for each piece.
std::vector<Filter> Joined(const std::vector<const Filter*>& in_chain) {
  std::vector<Filter> out;
  bool in_run = false;  // out.back() has taken pieces after it, all in run_field
  Field run_field = Field::kIpRemoteAddress;
  for (const Filter* f : in_chain) {
    if (!out.empty()) {
      // The run's first piece stands for it: the others have its fields but the one.
      const std::optional<Field> field = OnlyAddressesDiffer(out.back(), *f);
      if (field && (!in_run || run_field == *field)) {
        in_run = true;
        run_field = *field;
        for (const Condition& c : f->conditions) {
          if (c.field == run_field)
            out.back().conditions.push_back(c);
        }
        continue;
      }
    }
    out.push_back(*f);
    in_run = false;
  }
  return out;
}

// The table and its chains made where missing, then the chains' rules replaced; `sets` is what
// the batch does to the named sets, put between the two. With a namer, large address sets are
// named by it.
std::string Render(std::span<const Filter> filters, const Identify& identify, bool replace,
                   SetNamer* namer, const std::function<std::string()>& sets) {
  struct Chain {
    const char* name;
    const char* hook;
    // Ahead of the flow layers' chains: its accept ends only this chain, its drop holds for
    // flows of any state.
    const char* priority;
    Layer v4;
    Layer v6;
    bool flows;  // authorised flows go on before its filters
  };
  const Chain chains[] = {
      {"packet", "output", "filter - 10", Layer::kOutboundIpPacketV4, Layer::kOutboundIpPacketV6,
       false},
      {"output", "output", "filter", Layer::kAleAuthConnectV4, Layer::kAleAuthConnectV6, true},
      {"input", "input", "filter", Layer::kAleAuthRecvAcceptV4, Layer::kAleAuthRecvAcceptV6, true},
  };
  std::string rules;
  for (const Chain& c : chains) {
    if (c.flows)
      rules += fmt::format("add rule inet zivo {} ct state established,related accept\n", c.name);
    std::vector<const Filter*> in_chain;
    for (const Filter& f : filters) {
      if (f.layer == c.v4 || f.layer == c.v6)
        in_chain.push_back(&f);
    }
    std::stable_sort(in_chain.begin(), in_chain.end(),
                     [](const Filter* a, const Filter* b) { return a->weight > b->weight; });
    std::vector<Filter> joined;
    if (namer != nullptr && c.flows) {
      joined = Joined(in_chain);
      in_chain.clear();
      for (const Filter& f : joined)
        in_chain.push_back(&f);
    }
    for (const Filter* f : in_chain) {
      const std::vector<Filter> parts = c.flows ? std::vector<Filter>{*f} : Singles(*f);
      for (const Filter& part : parts) {
        for (const std::string& rule : RenderFilter(part, identify, namer))
          rules += fmt::format("add rule inet zivo {} {}\n", c.name, rule);
      }
    }
  }
  std::string out = replace ? "table inet zivo\ndelete table inet zivo\n" : "";
  out += "table inet zivo {\n";
  for (const Chain& c : chains) {
    out += fmt::format("\tchain {} {{\n\t\ttype filter hook {} priority {}; policy accept;\n\t}}\n",
                       c.name, c.hook, c.priority);
  }
  out += "}\n";
  if (sets)
    out += sets();
  for (const Chain& c : chains)
    out += fmt::format("flush chain inet zivo {}\n", c.name);
  return out + rules;
}

std::string SetType(bool v6) {
  return fmt::format("type {}; flags interval;", v6 ? "ipv6_addr" : "ipv4_addr");
}

}  // namespace

std::string RenderNft(std::span<const Filter> filters, const Identify& identify, bool replace) {
  if (filters.empty())
    return "table inet zivo\ndelete table inet zivo\n";
  return Render(filters, identify, replace, nullptr, nullptr);
}

std::string RenderNftChange(std::span<const Filter> filters, const Identify& identify,
                            const NftSets& in_table, NftSets* after) {
  if (filters.empty()) {
    after->made.clear();
    after->found.clear();
    return "table inet zivo\ndelete table inet zivo\n";
  }
  SetNamer namer;
  NftSets next;
  // Unused sets go after the rules that named them, in the same batch.
  std::string drops;
  const std::string text = Render(filters, identify, false, &namer, [&]() {
    std::string out;
    for (const auto& [name, set] : namer.Used()) {
      auto made = in_table.made.find(name);
      if (made == in_table.made.end() || made->second != set) {
        if (made != in_table.made.end() || in_table.found.contains(name)) {
          out += fmt::format("flush set inet zivo {}\nadd element inet zivo {} {}\n", name, name,
                             set.elements);
        } else {
          out += fmt::format("add set inet zivo {} {{ {} elements = {} }}\n", name, SetType(set.v6),
                             set.elements);
        }
      }
      next.made.emplace(name, set);
    }
    return out;
  });
  std::set<std::string> before = in_table.found;
  for (const auto& [name, set] : in_table.made)
    before.insert(name);
  for (const std::string& name : before) {
    if (!next.made.contains(name))
      drops += fmt::format("delete set inet zivo {}\n", name);
  }
  *after = std::move(next);
  return text + drops;
}

}  // namespace zivo::platform::wfp

namespace zivo::platform::wfp {

AppIdentity GroupIdentity(const std::string& app, const std::string& group) {
  std::vector<char> buf(16384);
  struct group g {};
  struct group* found = nullptr;
  while (getgrnam_r(group.c_str(), &g, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 4);
  if (found == nullptr)
    return {.missing = fmt::format("group {} missing", base::Quote(group))};
  struct stat st {};
  if (stat(app.c_str(), &st) != 0)
    return {.missing = base::FromErrno("stat " + app).Text()};
  if ((st.st_mode & S_ISGID) == 0)
    return {.missing = fmt::format("not set-group-id {}", base::Quote(group))};
  if (st.st_gid != found->gr_gid)
    return {.missing =
                fmt::format("set-group-id to group {}, not {}", st.st_gid, base::Quote(group))};
  return {.gid = found->gr_gid};
}

AppIdentity JobIdentity(const std::vector<std::pair<std::string, int>>& cgroups) {
  constexpr std::string_view kRoot = "/sys/fs/cgroup/";
  AppIdentity id;
  for (const auto& [dir, level] : cgroups) {
    const std::string_view rel = std::string_view(dir).substr(std::min(dir.size(), kRoot.size()));
    if (!dir.starts_with(kRoot) || rel.find_first_of("\"\\") != std::string_view::npos) {
      return {.missing = fmt::format("its job's cgroup {} is not one nftables can name",
                                     base::Quote(dir))};
    }
    id.cgroups.push_back({.path = std::string(rel), .level = level});
  }
  return id;
}

}  // namespace zivo::platform::wfp
