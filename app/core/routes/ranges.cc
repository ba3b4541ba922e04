/*
 * Converts addresses to and from 128-bit numbers and works on inclusive ranges of them. Text goes
 * in through parseCidr or addressBlock. mergeRanges sorts and joins ranges, and subtractRanges
 * builds on it. ipRangeToCidrs turns each result back into CIDR texts. IPv4 numbers stay below
 * 2^32, and every function checks the family flag so that the two families never mix.
 */
#include "app/core/routes/ranges.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ostream>

#include "base/format/format.h"

namespace zivo::app {
namespace {

constexpr u128 kAll = ~u128(0);

// The highest address number of the family: 2^128 − 1 or 2^32 − 1.
u128 Max(bool isV6) {
  return isV6 ? kAll : u128(0xffffffffu);
}

// The block of `host` host bits from `start`: its last address, without overflow at ::/0.
u128 BlockEnd(u128 start, int host) {
  // 1 << 128 is undefined for a 128-bit integer, so a block of 128 host bits is given its end
  // directly.
  return host >= 128 ? kAll : start + ((u128(1) << host) - 1);
}

}  // namespace

// Digits come out least significant first, from n % 10, and are reversed at the end; 4294967295 is
// built as "5929674924" and then turned round.
std::string NumberText(u128 n) {
  if (n == 0)
    return "0";
  std::string out;
  while (n != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

u128 AddressNumber(const base::IpAddr& addr) {
  u128 n = 0;
  for (std::uint8_t b : addr.Bytes())
    n = (n << 8) | b;
  return n;
}

// The inverse of AddressNumber: the lowest byte fills the last slot, and bits above the family's
// width are dropped.
base::IpAddr NumberAddress(u128 n, bool isV6) {
  if (!isV6) {
    std::array<std::uint8_t, 4> b;
    for (int i = 3; i >= 0; --i, n >>= 8)
      b[i] = static_cast<std::uint8_t>(n & 0xff);
    return base::IpAddr::V4(b);
  }
  std::array<std::uint8_t, 16> b;
  for (int i = 15; i >= 0; --i, n >>= 8)
    b[i] = static_cast<std::uint8_t>(n & 0xff);
  return base::IpAddr::V6(b);
}

std::string RangeText(const IpRange& r) {
  return NumberAddress(r.start, r.isV6).ToString() + "-" + NumberAddress(r.end, r.isV6).ToString();
}

void PrintTo(const IpRange& r, std::ostream* os) {
  *os << RangeText(r) << " (" << NumberText(r.start) << ".." << NumberText(r.end) << ")";
}

std::optional<IpRange> parseCidr(std::string_view text) {
  text = base::TrimSpace(text);
  const std::size_t slash = text.find('/');
  // With no slash, substr(0, npos) takes the whole text as the address.
  auto addr = base::IpAddr::Parse(text.substr(0, slash));
  if (!addr)
    return std::nullopt;
  const bool isV6 = addr->Is6();
  const int bits = isV6 ? 128 : 32;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    std::string_view part = text.substr(slash + 1);
    part = part.substr(0, part.find('/'));
    part = base::TrimSpace(part);
    // from_chars takes no leading '+', so "+8" is read as 8 once the sign is removed.
    if (!part.empty() && part.front() == '+')
      part.remove_prefix(1);
    long long n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec == std::errc() && end == part.data() + part.size() && !part.empty()) {
      // A length the family cannot have names no range.
      if (n < 0 || n > bits)
        return std::nullopt;
      prefix = static_cast<int>(n);
    }
  }
  const int host = bits - prefix;
  const u128 mask = host >= 128 ? kAll : (u128(1) << host) - 1;
  // For IPv4, ~mask also sets the bits above 32; the Max mask clears them again.
  const u128 start = AddressNumber(addr->WithoutZone()) & ~mask & Max(isV6);
  return IpRange{isV6, start, BlockEnd(start, host)};
}

IpRange addressBlock(const base::IpAddr& addr) {
  const bool isV6 = addr.Is6();
  // 8 host bits give the /24 of an IPv4 address and 80 give the /48 of an IPv6 one;
  // 2001:db8:1:2::5 falls in 2001:db8:1::/48.
  const int host = isV6 ? 80 : 8;
  const u128 start = AddressNumber(addr.WithoutZone()) & ~((u128(1) << host) - 1);
  return IpRange{isV6, start, BlockEnd(start, host)};
}

std::vector<IpRange> mergeRanges(std::vector<IpRange> ranges) {
  std::vector<IpRange> out;
  // Doing IPv6 first puts all IPv6 ranges ahead of the IPv4 ones in the output.
  for (const bool isV6 : {true, false}) {
    std::vector<IpRange> family;
    for (const IpRange& r : ranges)
      if (r.isV6 == isV6)
        family.push_back(r);
    std::stable_sort(family.begin(), family.end(),
                     [](const IpRange& a, const IpRange& b) { return a.start < b.start; });
    for (const IpRange& r : family) {
      // "start <= last.end + 1", written so that a last range ending at the top cannot wrap.
      if (!out.empty() && out.back().isV6 == isV6 &&
          (r.start <= out.back().end || r.start - 1 == out.back().end)) {
        out.back().end = std::max(out.back().end, r.end);
      } else {
        out.push_back(r);
      }
    }
  }
  return out;
}

std::vector<IpRange> subtractRanges(const std::vector<IpRange>& a, const std::vector<IpRange>& b) {
  std::vector<IpRange> result = mergeRanges(a);
  // Each merged range of b cuts every range left so far. Pieces keep their order, so the result
  // stays sorted and disjoint.
  for (const IpRange& s : mergeRanges(b)) {
    std::vector<IpRange> next;
    for (const IpRange& r : result) {
      if (r.isV6 == s.isV6 && s.end >= r.start && s.start <= r.end) {
        // The guards keep s.start − 1 from going below r.start and s.end + 1 from wrapping past
        // the top.
        if (s.start > r.start)
          next.push_back({r.isV6, r.start, s.start - 1});
        if (s.end < r.end)
          next.push_back({r.isV6, s.end + 1, r.end});
      } else {
        next.push_back(r);
      }
    }
    result = std::move(next);
  }
  return result;
}

std::vector<std::string> ipRangeToCidrs(const IpRange& range) {
  std::vector<std::string> out;
  const int bits = range.isV6 ? 128 : 32;
  // An inverted range, or one past the family's top, gives no blocks at all.
  if (range.start > range.end || range.end > Max(range.isV6))
    return out;
  u128 cur = range.start;
  for (;;) {
    // The largest block that starts at `cur` and ends at or before `end`.
    int host = 0;
    while (host < bits) {
      const int wider = host + 1;
      // Only ::/0 itself has 128 host bits; testing that case directly avoids the shift 1 << 128.
      if (wider == 128) {
        if (cur == 0 && range.end == kAll)
          host = wider;
        break;
      }
      const u128 size = u128(1) << wider;
      if ((cur & (size - 1)) != 0 || range.end - cur < size - 1)
        break;
      host = wider;
    }
    out.push_back(NumberAddress(cur, range.isV6).ToString() + "/" + std::to_string(bits - host));
    const u128 last = BlockEnd(cur, host);
    // Stopping here, before last + 1, keeps a range that ends at the family's top from wrapping to
    // zero.
    if (last >= range.end)
      break;
    cur = last + 1;
  }
  return out;
}

}  // namespace zivo::app
