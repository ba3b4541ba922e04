// Numbers that come from outside (a file on disk, a backend's answer) checked against a sane
// range as they are read, and the arithmetic done on them held inside the 64-bit range, so that a
// damaged value reads as absent instead of overflowing.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace zivo::base {

// The last millisecond that the wall clock's time point can hold (2262-04-11 on a nanosecond
// clock): a Unix time beyond it, or before 1970, is a damaged value, not a moment.
inline constexpr std::int64_t kMaxUnixMs =
    std::chrono::floor<std::chrono::milliseconds>(
        std::chrono::system_clock::time_point::max().time_since_epoch())
        .count();
inline constexpr std::int64_t kMaxUnixSeconds = kMaxUnixMs / 1000;

// `v` when it lies in [lo, hi]; none otherwise.
constexpr std::optional<std::int64_t> Within(std::optional<std::int64_t> v, std::int64_t lo,
                                             std::int64_t hi) {
  if (v && *v >= lo && *v <= hi)
    return v;
  return std::nullopt;
}

// A real truncated to a whole number, when that lies in [lo, hi]; none otherwise and for NaN.
inline std::optional<std::int64_t> WholeWithin(double v, std::int64_t lo, std::int64_t hi) {
  const double t = std::trunc(v);
  // 2^63 is exact as a double; the cast is defined only below it.
  if (!(t >= -0x1p63 && t < 0x1p63))
    return std::nullopt;
  return Within(static_cast<std::int64_t>(t), lo, hi);
}

// now − then for a moment recorded in the past. A moment that is absent, before 1970 or after now
// (a damaged record, a clock set back) counts as 1970, so it is as old as now and never reads as
// fresh for ever; the difference cannot overflow.
constexpr std::int64_t AgeSince(std::optional<std::int64_t> then, std::int64_t now) {
  return now - (then && *then >= 0 && *then <= now ? *then : 0);
}

// a + b, held at the 64-bit limits.
constexpr std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out))
    return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace zivo::base
