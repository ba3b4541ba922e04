/*
 * Converts inclusive 32-bit ranges between text and values and draws values from them; ToString
 * prints the same two forms that FromString accepts.
 */
#include "awg/device/uint_range.h"

#include <fmt/format.h>

#include "awg/device/text.h"

namespace awg::device {

using zivo::base::Fail;
using zivo::base::Result;

Result<UintRange> UintRange::FromString(std::string_view text) {
  size_t dash = text.find('-');
  // A second dash, as in "1-2-3", fails before any number is parsed.
  if (dash != std::string_view::npos && text.find('-', dash + 1) != std::string_view::npos) {
    return Fail("wrong format");
  }
  constexpr uint64_t kMax = UINT32_MAX;
  // With no dash, substr takes the whole text; each part is parsed against the UINT32_MAX limit
  // before the cast.
  auto lo = static_cast<uint32_t>(ZIVO_TRY(ParseUint(text.substr(0, dash), kMax)));
  if (dash == std::string_view::npos)
    return FromUint32(lo);
  auto hi = static_cast<uint32_t>(ZIVO_TRY(ParseUint(text.substr(dash + 1), kMax)));
  // "5-3" fails here, while "3-3" gives the range of the single value 3.
  if (hi < lo)
    return Fail("wrong range specified");
  return UintRange{lo, hi};
}

std::string UintRange::ToString() const {
  if (lo == hi)
    return fmt::format("{}", lo);
  return fmt::format("{}-{}", lo, hi);
}

uint32_t UintRange::PickOne(zivo::base::FastRandom& random) const {
  // Counted in 64 bits: the full range holds 2^32 values, which 32 bits would wrap to 0.
  uint64_t count = uint64_t{hi} - lo + 1;
  return lo + static_cast<uint32_t>(random.Below(count));
}

}  // namespace awg::device
