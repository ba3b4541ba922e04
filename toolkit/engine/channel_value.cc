/*
 * Implements the total order of ChannelValue and the NaN check. Compare first orders by variant
 * index, which follows Kind. For the same kind, it dispatches on the alternative: strings and byte
 * lists go to CompareBytes, maps to CompareMaps, customs to their object's address, other
 * sequences to CompareSeq and scalars to Three. CompareSeq and CompareMaps call back into Compare
 * for nested values, and HoldsNaN walks the same nesting.
 */
#include "toolkit/engine/channel_value.h"

#include <cmath>
#include <cstring>
#include <functional>

namespace zivo::toolkit::engine {
namespace {

template <class T>
int Three(const T& a, const T& b) {
  if (a < b)
    return -1;
  if (b < a)
    return 1;
  return 0;
}

// The common prefix decides first, then the length. For "a" and "ab", one equal byte gives 0, so
// Three(1, 2) returns -1 and the prefix sorts first. For "ab" and "b", the first byte already
// gives -1.
int CompareBytes(const void* a, std::size_t na, const void* b, std::size_t nb) {
  const std::size_t n = na < nb ? na : nb;
  // memcmp compares as unsigned char, which is the order of the wire's bytes.
  if (int c = n == 0 ? 0 : std::memcmp(a, b, n); c != 0)
    return c < 0 ? -1 : 1;
  return Three(na, nb);
}

template <class T>
int CompareSeq(const std::vector<T>& a, const std::vector<T>& b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    int c;
    // Elements of a ChannelList recurse into Compare, while numeric lists use `<`. A NaN element
    // makes Three return 0, because both `a < b` and `b < a` are false.
    if constexpr (std::is_same_v<T, ChannelValue>)
      c = ChannelValue::Compare(a[i], b[i]);
    else
      c = Three(a[i], b[i]);
    if (c != 0)
      return c;
  }
  return Three(a.size(), b.size());
}

int CompareMaps(const ChannelMap& a, const ChannelMap& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  // Both maps are walked pairwise in their own key order, and the first differing key or value
  // decides. {"a": 1} is below {"a": 2}, which is below {"b": null}, because the key "a" is below
  // "b".
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (int c = ChannelValue::Compare(ia->first, ib->first); c != 0)
      return c;
    if (int c = ChannelValue::Compare(ia->second, ib->second); c != 0)
      return c;
  }
  return Three(a.size(), b.size());
}

}  // namespace

int ChannelValue::Compare(const ChannelValue& a, const ChannelValue& b) {
  // Different kinds are ordered by index alone, so any int32 is below any int64 whatever the
  // numbers.
  if (a.value_.index() != b.value_.index())
    return Three(a.value_.index(), b.value_.index());
  return std::visit(
      [&b](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        // The indexes matched above, so this std::get cannot throw.
        const T& y = std::get<T>(b.value_);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return CompareBytes(x.data(), x.size(), y.data(), y.size());
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          return CompareBytes(x.data(), x.size(), y.data(), y.size());
        } else if constexpr (std::is_same_v<T, ChannelMap>) {
          return CompareMaps(x, y);
        } else if constexpr (std::is_same_v<T, Custom>) {
          // std::less gives a total order on pointers, even for unrelated objects, which the
          // built-in `<` does not guarantee.
          const std::less<const std::any*> before;
          if (before(x.object.get(), y.object.get()))
            return -1;
          return before(y.object.get(), x.object.get()) ? 1 : 0;
        } else if constexpr (requires { x.size(); }) {
          return CompareSeq(x, y);
        } else {
          // Handles bool, int32, int64 and double.
          return Three(x, y);
        }
      },
      a.value_);
}

bool HoldsNaN(const ChannelValue& value) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          return std::isnan(x);
        } else if constexpr (std::is_same_v<T, std::vector<double>> ||
                             std::is_same_v<T, std::vector<float>>) {
          for (auto d : x)
            if (std::isnan(d))
              return true;
          return false;
        } else if constexpr (std::is_same_v<T, ChannelList>) {
          for (const auto& v : x)
            if (HoldsNaN(v))
              return true;
          return false;
        } else if constexpr (std::is_same_v<T, ChannelMap>) {
          // A map counts as holding a NaN when a key does, as well as when a value does.
          for (const auto& [k, v] : x)
            if (HoldsNaN(k) || HoldsNaN(v))
              return true;
          return false;
        } else {
          return false;
        }
      },
      value.variant());
}

}  // namespace zivo::toolkit::engine
