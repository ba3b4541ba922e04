// A set's verdicts for many flows. A split tunnel's set holds a hundred filters of 200 prefixes
// each that differ in nothing else: they are one group here, its prefixes kept by length, so that
// a flow is looked up once per length instead of being matched against every condition.
#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "platform/wfp/wfp.h"

namespace zivo::platform::wfp::internal {
namespace {

using Bits = std::array<uint8_t, 16>;

// The first `bits` bits of an address of either family (an IPv4 one in its first 4 bytes).
Bits Masked(std::span<const uint8_t> addr, int bits) {
  Bits out{};
  for (size_t i = 0; i < addr.size() && i < out.size(); ++i) {
    const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    out[i] = static_cast<uint8_t>(addr[i] & (0xFF00 >> keep));
  }
  return out;
}

// A valid address condition's value as address bytes and length.
std::pair<Bits, int> PrefixOf(const Value& v) {
  if (const auto* v4 = std::get_if<V4AddrMask>(&v)) {
    const uint32_t a = v4->addr;
    const std::array<uint8_t, 4> b = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                      static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
    const int bits = std::countl_one(v4->mask);
    return {Masked(b, bits), bits};
  }
  const auto& v6 = std::get<V6AddrMask>(v);
  return {Masked(v6.addr, v6.prefix_length), v6.prefix_length};
}

// What tells one condition from another, for grouping.
std::string KeyOf(const Condition& c) {
  std::string key = {static_cast<char>(c.field), static_cast<char>(c.match),
                     static_cast<char>(c.value.index())};
  std::visit(
      [&key](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ByteBlob>) {
          key += v.data;
        } else if constexpr (std::is_same_v<T, V4AddrMask>) {
          key.append(reinterpret_cast<const char*>(&v.addr), sizeof v.addr);
          key.append(reinterpret_cast<const char*>(&v.mask), sizeof v.mask);
        } else if constexpr (std::is_same_v<T, V6AddrMask>) {
          key.append(reinterpret_cast<const char*>(v.addr.data()), v.addr.size());
          key.push_back(static_cast<char>(v.prefix_length));
        } else {
          key.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
      },
      c.value);
  return key;
}

struct Group {
  uint8_t weight = 0;
  // The conditions every member has, by field; each field holds when one of its own does.
  std::map<Field, std::vector<Condition>> fixed;
  // The address field the members differ in, if any; their prefixes by length, each with the
  // lowest position of a member that has it.
  std::optional<Field> free;
  std::map<int, std::map<Bits, size_t>, std::greater<>> by_length;
  size_t first = 0;  // the lowest position of a member
};

}  // namespace

struct Judge::Impl {
  // Per layer, heaviest first.
  std::map<Layer, std::vector<Group>> layers;
  std::map<Layer, bool> interface;
};

Judge::Judge(std::span<const Filter> filters) : impl_(std::make_unique<Impl>()) {
  // (layer, weight, free field, fixed conditions' keys) -> group
  std::map<std::tuple<Layer, uint8_t, int, std::vector<std::string>>, Group> groups;
  for (size_t i = 0; i < filters.size(); ++i) {
    const Filter& f = filters[i];
    std::map<Field, std::vector<const Condition*>> by_field;
    for (const Condition& c : f.conditions) {
      std::vector<const Condition*>& list = by_field[c.field];
      if (CheckCondition(c, f.layer))
        list.push_back(&c);
    }
    // A field none of whose conditions can hold: the filter never matches.
    if (std::any_of(by_field.begin(), by_field.end(),
                    [](const auto& e) { return e.second.empty(); }))
      continue;
    std::optional<Field> free;
    for (Field candidate : {Field::kIpRemoteAddress, Field::kIpLocalAddress}) {
      if (!free && by_field.contains(candidate))
        free = candidate;
    }
    std::vector<std::string> keys;
    std::map<Field, std::vector<Condition>> fixed;
    for (const auto& [field, list] : by_field) {
      if (field == free)
        continue;
      for (const Condition* c : list) {
        keys.push_back(KeyOf(*c));
        fixed[field].push_back(*c);
      }
    }
    std::sort(keys.begin(), keys.end());
    keys.insert(keys.begin(), std::string(1, static_cast<char>(f.action)));
    auto [it, made] = groups.try_emplace(
        std::tuple(f.layer, f.weight, free ? static_cast<int>(*free) : -1, std::move(keys)));
    Group& g = it->second;
    if (made) {
      g.weight = f.weight;
      g.fixed = std::move(fixed);
      g.free = free;
      g.first = i;
    }
    if (free) {
      for (const Condition* c : by_field[*free]) {
        auto [bits, length] = PrefixOf(c->value);
        g.by_length[length].try_emplace(bits, i);
      }
    }
    if (by_field.contains(Field::kIpLocalInterface))
      impl_->interface[f.layer] = true;
  }
  for (auto& [key, g] : groups)
    impl_->layers[std::get<0>(key)].push_back(std::move(g));
  for (auto& [layer, list] : impl_->layers) {
    std::stable_sort(list.begin(), list.end(),
                     [](const Group& a, const Group& b) { return a.weight > b.weight; });
  }
}

Judge::~Judge() = default;
Judge::Judge(Judge&&) noexcept = default;
Judge& Judge::operator=(Judge&&) noexcept = default;

bool Judge::NamesInterface(Layer layer) const {
  auto it = impl_->interface.find(layer);
  return it != impl_->interface.end() && it->second;
}

std::optional<size_t> Judge::Top(Layer layer, const Flow& flow, bool any_interface) const {
  auto it = impl_->layers.find(layer);
  if (it == impl_->layers.end())
    return std::nullopt;
  std::optional<size_t> best;
  int best_weight = -1;
  for (const Group& g : it->second) {
    if (g.weight < best_weight)
      break;
    const bool fixed = std::all_of(g.fixed.begin(), g.fixed.end(), [&](const auto& e) {
      if (any_interface && e.first == Field::kIpLocalInterface)
        return true;
      return std::any_of(e.second.begin(), e.second.end(),
                         [&](const Condition& c) { return Holds(c, layer, flow); });
    });
    if (!fixed)
      continue;
    std::optional<size_t> at;
    if (!g.free) {
      at = g.first;
    } else {
      const base::IpAddr& addr =
          *g.free == Field::kIpLocalAddress ? flow.local_addr : flow.remote_addr;
      // Of the layer's family, and an IPv6 one without a zone, as MatchAddr takes it.
      if (addr.Is6() != IsV6(layer) || !addr.Zone().empty())
        continue;
      for (const auto& [length, prefixes] : g.by_length) {
        auto found = prefixes.find(Masked(addr.Bytes(), length));
        if (found != prefixes.end() && (!at || found->second < *at))
          at = found->second;
      }
    }
    if (at && (!best || *at < *best)) {
      best = at;
      best_weight = g.weight;
    }
  }
  return best;
}

}  // namespace zivo::platform::wfp::internal
