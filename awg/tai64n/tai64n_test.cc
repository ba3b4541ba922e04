/*
 * Checks Stamp against fixed byte strings, that comparison follows time only in 2^24 ns steps, and
 * String's text under a pinned time zone.
 */
#include "awg/tai64n/tai64n.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace awg::tai64n {
namespace {

using namespace std::chrono;

// Lowercase hex of all 12 bytes, so a mismatch shows which byte differs.
std::string Hex(const Timestamp& ts) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : ts.bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// The sum is converted to the clock's own duration, so on a clock coarser than nanoseconds the
// fraction is rounded down before Stamp sees it.
system_clock::time_point At(int64_t secs, int64_t nanos) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

// Expected bytes from python3: struct.pack('>Q', 2**62+10+s) + struct.pack('>I', n & ~(2**24-1)).
TEST(Tai64n, KnownAnswers) {
  // The edge cases sit on both sides of 2^24 ns: 16777215 truncates to zero and 16777216 to the
  // first step.
  struct Case {
    int64_t secs, nanos;
    const char* hex;
  } cases[] = {
      {0, 0, "400000000000000a00000000"},
      {1700000000, 500000000, "400000006553f10a1d000000"},
      {1700000000, 16777215, "400000006553f10a00000000"},
      {1700000000, 16777216, "400000006553f10a01000000"},
      {1700000000, 999999999, "400000006553f10a3b000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Hex(Stamp(At(c.secs, c.nanos))), c.hex);
  }
}

TEST(Tai64n, OrderFollowsTimeInStepsOf2To24Nanoseconds) {
  Timestamp a = Stamp(At(1700000000, 16777216));
  Timestamp same_step = Stamp(At(1700000000, 2 * 16777216 - 1));
  Timestamp next_step = Stamp(At(1700000000, 2 * 16777216));
  Timestamp next_second = Stamp(At(1700000001, 0));
  EXPECT_EQ(a, same_step);
  EXPECT_FALSE(same_step.After(a));
  EXPECT_TRUE(next_step.After(a));
  EXPECT_TRUE(next_second.After(next_step));
  EXPECT_TRUE(a.After(Timestamp{}));
}

TEST(Tai64n, StringInLocalTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // TZ is forced to UTC and tzset re-reads it, so localtime_r inside String gives a fixed offset;
  // the old value is put back afterwards, or removed if there was none.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Stamp(At(1700000000, 500000000)).String(), "2023-11-14 22:13:20.486539264 +0000 UTC");
  EXPECT_EQ(Stamp(At(0, 0)).String(), "1970-01-01 00:00:00 +0000 UTC");
  // 5 * 2^24 ns = 83886080 ns: the trailing zero is dropped.
  EXPECT_EQ(Stamp(At(1700000000, 83886080)).String(), "2023-11-14 22:13:20.08388608 +0000 UTC");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace awg::tai64n
