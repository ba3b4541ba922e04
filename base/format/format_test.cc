/*
 * Checks the text helpers row by row: Quote escaping, cutting UTF-8 to a UTF-16 budget, duration
 * text and rounding, hexadecimal, RFC 3339 formatting and parsing, a local time of day, and ASCII
 * case, trimming and splitting. Each test walks a table of inputs and expected texts, and
 * SCOPED_TRACE names the row, so a failing row does not hide the others unless an ASSERT stops the
 * test. Rows that depend on local time build a WithZone first, which points TZ at a POSIX rule for
 * that row and puts the previous value back when the row ends. The last RFC 3339 test feeds
 * FormatRFC3339 output straight back to ParseRFC3339, so the two must stay in step.
 */
#include "base/format/format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace zivo::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The extreme nanosecond counts; rows built from them check that duration text, rounding,
// formatting and parsing reach both ends of the int64 range without wrapping.
constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();

// Expected texts follow Go's strconv.Quote; the printable verdicts for non-ASCII code points
// were checked against Python's str.isprintable, which applies the same rule (categories other
// than C* and Z*, plus the ASCII space).
TEST(Quote, MatchesGoRules) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\"\\", R"("\"\\")"},
      {"'", R"("'")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      // Printable non-ASCII runes stay as UTF-8.
      {"caf\u00e9 \u263a \u4e16 \U0001f600", "\"caf\u00e9 \u263a \u4e16 \U0001f600\""},
      {"e\u0301", "\"e\u0301\""},  // a combining mark is printable
      {"\ufffd", "\"\ufffd\""},    // an encoded replacement character is a valid rune
      // Non-printable runes: C1 controls, spaces other than U+0020, format characters, private
      // use, unassigned and noncharacters.
      {"\u0080\u0085\u009f", R"("\u0080\u0085\u009f")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u00ad\u200b\u200d\u2028\u2029\ufeff", R"("\u00ad\u200b\u200d\u2028\u2029\ufeff")"},
      {"\ue000\u0378\uffff", R"("\ue000\u0378\uffff")"},
      {"\U000e0001\U000f0000\U0010ffff", R"("\U000e0001\U000f0000\U0010ffff")"},
      // Invalid UTF-8, one byte at a time: lone continuation, overlong, surrogate, above
      // U+10FFFF, truncated sequences (also before a valid byte), bytes that never start one.
      {"\x80", R"("\x80")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xe2\x82"
       "A",
       R"("\xe2\x82A")"},
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
      {"\xf5\xfe", R"("\xf5\xfe")"},
  };
  for (const Case& c : cases) {
    // The expected text is already quoted, so the trace stays readable even when the input holds
    // control bytes or invalid UTF-8.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// CutUtf16 keeps as many whole code points as fit in the given count of UTF-16 code units: with 2
// units, 'a' takes one and U+1F600 needs a surrogate pair, so the rune is dropped rather than
// split. Each invalid input byte comes out as its own U+FFFD, three bytes of output apiece.
TEST(CutUtf16, KeepsWholeCodePointsAndReplacesInvalidBytes) {
  struct Case {
    std::string in;
    std::size_t units;
    std::string want;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 9, "abc"},
      {"a\u00b7b", 2, "a\u00b7"},     // U+00B7 is one unit
      {"a\xf0\x9f\x98\x80", 2, "a"},  // U+1F600 needs two: not split
      {"a\xf0\x9f\x98\x80", 3, "a\xf0\x9f\x98\x80"},
      {"a\xff\xc3", 9, "a\xef\xbf\xbd\xef\xbf\xbd"},                // each invalid byte one U+FFFD
      {"\xed\xa0\x80", 9, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in) + " " + std::to_string(c.units));
    EXPECT_EQ(CutUtf16(c.in, c.units), c.want);
  }
  // 0xC0 can never start a valid sequence and 0xAF is a lone continuation byte, so each becomes
  // its own U+FFFD before the x.
  EXPECT_EQ(ToValidUtf8("ok\xc0\xafx"), "ok\xef\xbf\xbd\xef\xbf\xbdx");
}

// The unit follows the size: below a microsecond in ns, below a millisecond in µs, below a second
// in ms, then h, m and s, with a zero minute or second still written once a larger unit appears
// (30 minutes is 30m0s). Fractions drop trailing zeros, so 1500ns reads 1.5µs. The kMinNs row
// shows a magnitude one larger than kMaxNs, which no positive int64 holds.
TEST(FormatDuration, MatchesGoText) {
  struct Case {
    int64_t ns;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {1'100, "1.1\u00b5s"},
      {1'000'000, "1ms"},
      {2'200'000, "2.2ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {3'300'000'000, "3.3s"},
      {-1'500'000'000, "-1.5s"},
      {-1, "-1ns"},
      {61'000'000'000, "1m1s"},
      {(4 * 60 + 5) * 1'000'000'000LL + 1'000'000, "4m5.001s"},
      {30 * 60 * 1'000'000'000LL, "30m0s"},
      {8 * 60 * 1'000'000'000LL + 1, "8m0.000000001s"},
      {3'600'000'000'000, "1h0m0s"},
      {(5 * 3600 + 6 * 60 + 7) * 1'000'000'000LL + 1'000'000, "5h6m7.001s"},
      {24 * 3'600'000'000'000 + 1, "24h0m0.000000001s"},
      {kMaxNs, "2562047h47m16.854775807s"},
      {kMinNs, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
  }
}

// The fmt formatter takes any std::chrono duration, whatever its count type and period, and prints
// FormatDuration's text; a value too large for nanoseconds clamps to kMaxNs or kMinNs, as the last
// two checks show.
TEST(FormatDuration, FmtPrintsEveryDurationTypeAsGoDoes) {
  EXPECT_EQ(fmt::format("{}", 30min), "30m0s");
  EXPECT_EQ(fmt::format("{}", 1500ns), "1.5\u00b5s");
  EXPECT_EQ(fmt::format("{}", -1500ms), "-1.5s");
  EXPECT_EQ(fmt::format("{}", std::chrono::duration<int32_t, std::milli>(250)), "250ms");
  EXPECT_EQ(fmt::format("[{:>6}]", 2s), "[    2s]");
  // Beyond what nanoseconds hold, the text saturates instead of wrapping.
  EXPECT_EQ(fmt::format("{}", std::chrono::hours(std::numeric_limits<int64_t>::max())),
            "2562047h47m16.854775807s");
  EXPECT_EQ(fmt::format("{}", std::chrono::seconds(kMinNs)), "-2562047h47m16.854775808s");
}

// Hex writes lowercase digits after 0x with no padding, so zero is 0x0 and the largest uint64 is
// sixteen f digits.
TEST(Format, FmtPrintsBoolsAndHexAsGoDoes) {
  EXPECT_EQ(fmt::format("{} {}", true, false), "true false");
  EXPECT_EQ(Hex(0), "0x0");
  EXPECT_EQ(Hex(7), "0x7");
  EXPECT_EQ(Hex(0x1f), "0x1f");
  EXPECT_EQ(Hex(0xdeadbeef), "0xdeadbeef");
  EXPECT_EQ(Hex(std::numeric_limits<uint64_t>::max()), "0xffffffffffffffff");
}

// RoundDuration rounds d to the nearest multiple of m and moves a tie away from zero: 5 by 2 gives
// 6 and -5 gives -6, while 5 by 4 leaves remainder 1, below half, and falls to 4. When the rounded
// value would leave the int64 range the extreme is returned instead: kMaxNs is odd, so by 2 it
// sits exactly halfway and would round past the maximum.
TEST(RoundDuration, HalfwayAwayFromZeroAndSaturating) {
  struct Case {
    int64_t d, m, want;
  };
  const Case cases[] = {
      {0, 1, 0},
      {5, 2, 6},
      {-5, 2, -6},
      {5, 4, 4},
      {-5, 4, -4},
      {14, 10, 10},
      {15, 10, 20},
      {-14, 10, -10},
      {-15, 10, -20},
      {6'000'000'000, 4'000'000'000, 8'000'000'000},
      {-6'000'000'000, 4'000'000'000, -8'000'000'000},
      {1'234'567'891, 1'000'000, 1'235'000'000},
      {3'600'000'000'000, 0, 3'600'000'000'000},   // m <= 0: unchanged
      {3'600'000'000'000, -1, 3'600'000'000'000},  // m <= 0: unchanged
      {kMaxNs, 2, kMaxNs},                         // would round up past the maximum
      {kMinNs, 3, kMinNs},                         // would round down past the minimum
      {kMinNs, 2, kMinNs},
      {kMaxNs, kMaxNs, kMaxNs},
      {kMaxNs / 2 + 1, kMaxNs, kMaxNs},  // exactly half of a huge step: r + r overflows int64
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("Round({}, {})", c.d, c.m));
    EXPECT_EQ(RoundDuration(nanoseconds(c.d), nanoseconds(c.m)).count(), c.want);
  }
}

// Sets TZ for one test and puts the old value back. POSIX rule strings need no zone database.
class WithZone {
 public:
  // old_ is filled only when TZ was set, so the destructor can tell an unset TZ from a set one and
  // put back exactly that state.
  explicit WithZone(const char* tz) {
    if (const char* old = std::getenv("TZ"))
      old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library read TZ again; without it local-time conversions could keep using
    // the zone from before.
    tzset();
  }
  ~WithZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// POSIX TZ rules: the first two give a standard and a summer-time zone with their change rules,
// and kKolkata is a fixed offset with no summer time. POSIX writes the offset with the sign
// reversed, so -1 means one hour east of UTC.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kKolkata = "<+0530>-5:30";

// Unix times computed with Python's datetime.
system_clock::time_point At(int64_t unix_seconds, int64_t nanos = 0) {
  // nanos may be negative: At(0, -1) is one nanosecond before the epoch.
  return system_clock::time_point(std::chrono::seconds(unix_seconds) + nanoseconds(nanos));
}

// UTC rows end in Z, and local rows carry the offset in force at that instant under TZ. The
// fraction keeps only the digits it needs (500 ms is .5, 10 ns is .00000001) and is left out when
// zero. A time before the epoch keeps a positive fraction and moves to the earlier second, and a
// zero local offset, as with UTC0, is written as Z.
TEST(FormatRFC3339, UtcAndLocalZones) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    Zone zone;
    std::string_view want;
  };
  const Case cases[] = {
      {kBerlin, At(1710074096), Zone::kUtc, "2024-03-10T12:34:56Z"},
      {kBerlin, At(1710074096, 500'000'000), Zone::kUtc, "2024-03-10T12:34:56.5Z"},
      {kBerlin, At(1710074096, 120'000'000), Zone::kUtc, "2024-03-10T12:34:56.12Z"},
      {kBerlin, At(1710074096, 1), Zone::kUtc, "2024-03-10T12:34:56.000000001Z"},
      {kBerlin, At(1710074096, 123'456'789), Zone::kUtc, "2024-03-10T12:34:56.123456789Z"},
      {kBerlin, At(0, -1), Zone::kUtc, "1969-12-31T23:59:59.999999999Z"},
      {kBerlin, system_clock::time_point(nanoseconds(kMinNs)), Zone::kUtc,
       "1677-09-21T00:12:43.145224192Z"},
      {kBerlin, system_clock::time_point(nanoseconds(kMaxNs)), Zone::kUtc,
       "2262-04-11T23:47:16.854775807Z"},
      {kBerlin, At(951782400), Zone::kUtc, "2000-02-29T00:00:00Z"},
      {kBerlin, At(1705312800), Zone::kLocal, "2024-01-15T11:00:00+01:00"},
      {kBerlin, At(1719828000, 123'456'789), Zone::kLocal, "2024-07-01T12:00:00.123456789+02:00"},
      // Around the start of summer time, 2024-03-31 01:00 UTC.
      {kBerlin, At(1711846799), Zone::kLocal, "2024-03-31T01:59:59+01:00"},
      {kBerlin, At(1711846800), Zone::kLocal, "2024-03-31T03:00:00+02:00"},
      {kNewYork, At(1705312800), Zone::kLocal, "2024-01-15T05:00:00-05:00"},
      {kNewYork, At(1710054000), Zone::kLocal, "2024-03-10T03:00:00-04:00"},
      {kNewYork, At(0, -1), Zone::kLocal, "1969-12-31T18:59:59.999999999-05:00"},
      {kKolkata, At(1705312800), Zone::kLocal, "2024-01-15T15:30:00+05:30"},
      {"UTC0", At(1705312800, 10), Zone::kLocal, "2024-01-15T10:00:00.00000001Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.tz, c.want));
    // Built inside the loop so each row gets its own zone and the old TZ is back before the next
    // row starts.
    WithZone zone(c.tz);
    EXPECT_EQ(FormatRFC3339(c.t, c.zone), c.want);
  }
}

TEST(RingTime, LocalTimeOfDayWithTruncatedMilliseconds) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string_view want;
  };
  const Case cases[] = {
      // 2024-07-01T11:07:45.031999999Z
      {kBerlin, At(1719832065, 31'999'999), "13:07:45.031"},
      {kNewYork, At(1719832065, 31'999'999), "07:07:45.031"},
      {kBerlin, At(1705312800), "11:00:00.000"},
      {"UTC0", At(0, -1), "23:59:59.999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.tz, c.want));
    WithZone zone(c.tz);
    EXPECT_EQ(RingTime(c.t), c.want);
  }
}

// Each row spells an instant another way: lower-case t and z, offsets up to 23:59 either side,
// -00:00 read as UTC, and fractions of one to nine digits. The last rows sit exactly on kMaxNs and
// kMinNs, one reached through a +02:00 offset whose local date lies past the limit, so the range
// check applies after the offset is taken off.
TEST(ParseRFC3339, AcceptsEveryFormOfTheSameInstant) {
  struct Case {
    std::string_view in;
    system_clock::time_point want;
  };
  const Case cases[] = {
      {"2024-07-01T10:00:00Z", At(1719828000)},
      {"2024-07-01t10:00:00z", At(1719828000)},
      {"2024-07-01T12:00:00+02:00", At(1719828000)},
      {"2024-07-01T04:30:00-05:30", At(1719828000)},
      {"2024-07-01T10:00:00-00:00", At(1719828000)},
      {"2024-07-02T09:59:00+23:59", At(1719828000)},
      {"2024-07-01T10:00:00.5Z", At(1719828000, 500'000'000)},
      {"2024-07-01T12:00:00.123456789+02:00", At(1719828000, 123'456'789)},
      {"2024-07-01T10:00:00.000000001Z", At(1719828000, 1)},
      {"1969-12-31T23:59:59.999999999Z", At(0, -1)},
      {"2000-02-29T00:00:00Z", At(951782400)},
      {"2262-04-11T23:47:16.854775807Z", system_clock::time_point(nanoseconds(kMaxNs))},
      {"2262-04-12T01:47:16.854775807+02:00", system_clock::time_point(nanoseconds(kMaxNs))},
      {"1677-09-21T00:12:43.145224192Z", system_clock::time_point(nanoseconds(kMinNs))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    // ASSERT ends the test before got is dereferenced below, and prints the parse error that made
    // it fail.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->time_since_epoch().count(), c.want.time_since_epoch().count());
  }
}

// Every message starts with the Quote of the input. Wrong shapes (no seconds, no offset, a space
// for T, a two-digit year, an offset without a colon) share one message; text after a valid time
// is named as extra text; a field out of range names that field, February 29 passing only in leap
// years and second 60 refused. One nanosecond past kMaxNs is out of range just as year 1 or 9999
// is.
TEST(ParseRFC3339, RefusesWithTheReason) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"(parsing time "": not an RFC 3339 date and time)"},
      {"2024-07-01", R"(parsing time "2024-07-01": not an RFC 3339 date and time)"},
      {"2024-07-01 10:00:00Z",
       R"(parsing time "2024-07-01 10:00:00Z": not an RFC 3339 date and time)"},
      {"2024-7-01T10:00:00Z",
       R"(parsing time "2024-7-01T10:00:00Z": not an RFC 3339 date and time)"},
      {"24-07-01T10:00:00Z", R"(parsing time "24-07-01T10:00:00Z": not an RFC 3339 date and time)"},
      {"2024-07-01T10:00Z", R"(parsing time "2024-07-01T10:00Z": not an RFC 3339 date and time)"},
      {"2024-07-01T10:00:00",
       R"(parsing time "2024-07-01T10:00:00": not an RFC 3339 date and time)"},
      {"2024-07-01T10:00:00.Z",
       R"(parsing time "2024-07-01T10:00:00.Z": not an RFC 3339 date and time)"},
      {"2024-07-01T10:00:00+0100",
       R"(parsing time "2024-07-01T10:00:00+0100": not an RFC 3339 date and time)"},
      {"2024-07-01T10:00:00+01",
       R"(parsing time "2024-07-01T10:00:00+01": not an RFC 3339 date and time)"},
      {"2024-07-01T10:00:00ZUTC", R"(parsing time "2024-07-01T10:00:00ZUTC": extra text: "UTC")"},
      {"2024-07-01T10:00:00Z ", R"(parsing time "2024-07-01T10:00:00Z ": extra text: " ")"},
      {"2024-00-01T10:00:00Z", R"(parsing time "2024-00-01T10:00:00Z": month out of range)"},
      {"2024-13-01T10:00:00Z", R"(parsing time "2024-13-01T10:00:00Z": month out of range)"},
      {"2024-07-00T10:00:00Z", R"(parsing time "2024-07-00T10:00:00Z": day out of range)"},
      {"2024-04-31T10:00:00Z", R"(parsing time "2024-04-31T10:00:00Z": day out of range)"},
      {"2023-02-29T10:00:00Z", R"(parsing time "2023-02-29T10:00:00Z": day out of range)"},
      {"2100-02-29T10:00:00Z", R"(parsing time "2100-02-29T10:00:00Z": day out of range)"},
      {"2024-07-01T24:00:00Z", R"(parsing time "2024-07-01T24:00:00Z": hour out of range)"},
      {"2024-07-01T10:60:00Z", R"(parsing time "2024-07-01T10:60:00Z": minute out of range)"},
      {"2016-12-31T23:59:60Z", R"(parsing time "2016-12-31T23:59:60Z": second out of range)"},
      {"2024-07-01T10:00:00.1234567890Z",
       R"(parsing time "2024-07-01T10:00:00.1234567890Z": fraction has more than 9 digits)"},
      {"2024-07-01T10:00:00+24:00",
       R"(parsing time "2024-07-01T10:00:00+24:00": time zone offset hour out of range)"},
      {"2024-07-01T10:00:00+01:60",
       R"(parsing time "2024-07-01T10:00:00+01:60": time zone offset minute out of range)"},
      {"2262-04-11T23:47:16.854775808Z",
       R"(parsing time "2262-04-11T23:47:16.854775808Z": out of the range a time can hold (1677-09-21 to 2262-04-11))"},
      {"0001-01-01T00:00:00Z",
       R"(parsing time "0001-01-01T00:00:00Z": out of the range a time can hold (1677-09-21 to 2262-04-11))"},
      {"9999-12-31T23:59:59Z",
       R"(parsing time "9999-12-31T23:59:59Z": out of the range a time can hold (1677-09-21 to 2262-04-11))"},
      // The text is quoted in the message, so odd bytes cannot break the log line.
      {"\"\n\xff", R"(parsing time "\"\n\xff": not an RFC 3339 date and time)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// Round trip through three zones and both Zone modes, including both sides of a summer-time
// change, a time before the epoch and a ten-nanosecond fraction; parsing must give back the exact
// nanosecond count.
TEST(ParseRFC3339, ReadsBackWhatFormatWrites) {
  const system_clock::time_point times[] = {At(1719828000, 123'456'789), At(1711846799),
                                            At(1711846800), At(0, -1), At(951782400, 10)};
  for (const char* tz : {kBerlin, kNewYork, kKolkata}) {
    WithZone zone(tz);
    for (system_clock::time_point t : times) {
      for (Zone z : {Zone::kLocal, Zone::kUtc}) {
        std::string text = FormatRFC3339(t, z);
        SCOPED_TRACE(fmt::format("{} {}", tz, text));
        auto back = ParseRFC3339(text);
        ASSERT_TRUE(back.has_value()) << back.error().Text();
        EXPECT_EQ(back->time_since_epoch().count(), t.time_since_epoch().count());
      }
    }
  }
}

}  // namespace
}  // namespace zivo::base

namespace zivo::base {
namespace {

// AsciiUpper and AsciiLower change only ASCII letters, so the bytes of é pass through. TrimSpace
// strips leading and trailing white space and leaves an empty string when nothing else is there.
// SplitText keeps empty fields: empty text gives one empty field, and a trailing separator adds a
// trailing empty one.
TEST(Text, CaseTrimAndSplit) {
  EXPECT_EQ(AsciiUpper("ru-é"), "RU-é");
  EXPECT_EQ(AsciiLower("CC:RU"), "cc:ru");
  EXPECT_EQ(TrimSpace(" \t Asia/Shanghai \r\n"), "Asia/Shanghai");
  EXPECT_EQ(TrimSpace("   "), "");
  struct Case {
    std::string text;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,,b,", {"a", "", "b", ""}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplitText(c.text, ','), c.want) << c.text;
}

}  // namespace
}  // namespace zivo::base
