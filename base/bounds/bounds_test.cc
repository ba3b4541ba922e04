/*
 * Checks the bounds helpers at edge values: the clock horizon, truncation of reals, clamped ages
 * and saturating sums near the 64-bit limits.
 */
#include "base/bounds/bounds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace zivo::base {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(Bounds, TheHorizonIsTheWallClocksLast) {
  // Both values pin a nanosecond system clock: the int64 maximum, 9,223,372,036,854,775,807 ns,
  // floored to milliseconds and seconds.
  EXPECT_EQ(kMaxUnixMs, 9'223'372'036'854);
  EXPECT_EQ(kMaxUnixSeconds, 9'223'372'036);
  // The horizon converts to the wall clock's time point and back without loss.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(kMaxUnixMs));
  EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count(),
            kMaxUnixMs);
}

TEST(Bounds, WholeWithin) {
  // Truncation goes toward zero, so -0.5 becomes 0 and lies in 0..10, and 10.5 becomes 10; 0x1p63
  // is refused because the cast is defined only below it, while -0x1p63 is exactly the int64
  // minimum.
  struct Case {
    double v;
    std::int64_t lo, hi;
    std::optional<std::int64_t> want;
  } cases[] = {
      {7.9, 0, 10, 7},
      {-7.9, -10, 0, -7},
      {10.5, 0, 10, 10},
      {11, 0, 10, std::nullopt},
      {-0.5, 0, 10, 0},
      {1e300, kMin, kMax, std::nullopt},
      {-1e300, kMin, kMax, std::nullopt},
      {0x1p63, kMin, kMax, std::nullopt},
      {-0x1p63, kMin, kMax, kMin},
      {std::numeric_limits<double>::quiet_NaN(), kMin, kMax, std::nullopt},
      {std::numeric_limits<double>::infinity(), kMin, kMax, std::nullopt},
      {-std::numeric_limits<double>::infinity(), kMin, kMax, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.v) + " in " + std::to_string(c.lo) + ".." + std::to_string(c.hi));
    EXPECT_EQ(WholeWithin(c.v, c.lo, c.hi), c.want);
  }
}

TEST(Bounds, AgeSince) {
  constexpr std::int64_t now = 1'700'000'000'000;
  // A then outside 0..now counts as 0, so the age is now itself: kMax with now at kMax is in range
  // and gives 0, while kMin at kMin falls back to 0 and gives kMin.
  struct Case {
    const char* trace;
    std::optional<std::int64_t> then;
    std::int64_t now, want;
  } cases[] = {
      {"a moment ago", now - 5, now, 5},
      {"now", now, now, 0},
      {"1970", 0, now, now},
      {"absent", std::nullopt, now, now},
      {"before 1970", -1, now, now},
      {"the lowest", kMin, now, now},
      {"a millisecond ahead", now + 1, now, now},
      {"the highest", kMax, now, now},
      {"the highest, now at the highest", kMax, kMax, 0},
      {"the lowest, now at the lowest", kMin, kMin, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(AgeSince(c.then, c.now), c.want);
  }
}

TEST(Bounds, SaturatingAdd) {
  // Overflow pins to the limit on b's side: kMax + 1 stays kMax, kMin + -1 stays kMin, and kMax +
  // kMin = -1 never overflows.
  struct Case {
    std::int64_t a, b, want;
  } cases[] = {
      {2, 3, 5},          {kMax, 1, kMax},  {kMax, kMax, kMax},  {kMin, -1, kMin},
      {kMin, kMin, kMin}, {kMax, kMin, -1}, {kMax - 1, 1, kMax}, {-5, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
    EXPECT_EQ(SaturatingAdd(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace zivo::base
