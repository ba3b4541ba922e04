// Exact address-range arithmetic over IPv4 and IPv6: parse a CIDR text, merge, subtract and cover
// a range by CIDR blocks. Both families are held in 128-bit integers. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr/netaddr.h"

namespace zivo::app {

// __extension__ keeps -Wpedantic quiet about the non-standard type.
__extension__ typedef unsigned __int128 u128;

// Inclusive; start <= end, both within the family's 32 or 128 bits.
struct IpRange {
  bool isV6 = false;
  u128 start = 0;
  u128 end = 0;
  friend bool operator==(const IpRange&, const IpRange&) = default;
};

// Decimal text of a 128-bit number, which the standard library cannot print.
std::string NumberText(u128 n);
// "start-end" as addresses.
std::string RangeText(const IpRange& r);
// For test failures.
void PrintTo(const IpRange& r, std::ostream* os);

u128 AddressNumber(const base::IpAddr& addr);
base::IpAddr NumberAddress(u128 n, bool isV6);

// "address[/length]": none when the address does not parse or the length lies outside 0..bits;
// a length that is not a number counts as the whole address.
std::optional<IpRange> parseCidr(std::string_view text);
// The /24 (IPv4) or /48 (IPv6) that holds the address.
IpRange addressBlock(const base::IpAddr& addr);
// Sorted, IPv6 before IPv4, overlapping and adjacent ranges joined.
std::vector<IpRange> mergeRanges(std::vector<IpRange> ranges);
// Every address of `a` that is in no range of `b`, merged.
std::vector<IpRange> subtractRanges(const std::vector<IpRange>& a, const std::vector<IpRange>& b);
// The fewest CIDR blocks that cover the range exactly, ascending.
std::vector<std::string> ipRangeToCidrs(const IpRange& range);

}  // namespace zivo::app
