// Texts printed the way the system's messages print them: quoted strings, durations, hexadecimal
// numbers and times as a Go program's %q, %v and %#x show them, so every package prints them alike.
//
// Everything here is a pure function and may be called from any thread. The local-time forms use
// the process's zone as the C library last read it (tzset(); TZ in tests).
//
// Including this header makes `fmt::format("{}", d)` print a std::chrono::duration as
// FormatDuration does ("1.5s", "30m0s"). Do not include fmt/chrono.h in a file that formats
// durations: it brings a second formatter for the same types, and which one a translation unit
// picks would then depend on its includes.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error/error.h"

#ifdef FMT_CHRONO_H_
#error "base/format/format.h formats durations itself; do not include fmt/chrono.h with it"
#endif

namespace zivo::base {

// `s` in double quotes with Go's strconv.Quote escapes: \a \b \f \n \r \t \v \\ \", other ASCII
// controls and DEL as \xHH, each byte of invalid UTF-8 as \xHH, printable runes as they are and
// other runes as \uHHHH or \UHHHHHHHH (lower-case hex).
std::string Quote(std::string_view s);

// `s` with each byte of invalid UTF-8 replaced by U+FFFD, as receivers that refuse invalid text
// (D-Bus, X11 properties, the clipboard) need it.
std::string ToValidUtf8(std::string_view s);

// The longest prefix of the UTF-8 text `s` that fits `units` UTF-16 code units without splitting a
// code point (a supplementary one takes two units); invalid bytes count as one U+FFFD each and come
// out as U+FFFD.
std::string CutUtf16(std::string_view s, std::size_t units);

// ASCII case mapping; every other byte stays as it is.
std::string AsciiUpper(std::string_view s);
std::string AsciiLower(std::string_view s);
// `s` without leading and trailing ASCII white space (space, tab, LF, VT, FF, CR).
std::string_view TrimSpace(std::string_view s);
// The parts between the `sep`s, empty ones included: "" is one empty part.
std::vector<std::string_view> SplitText(std::string_view s, char sep);

// Go's time.Duration text: "0s", "999ns", "1.5µs", "1ms", "30m0s", "24h0m0.000000001s", "-1.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// `d` rounded to the nearest multiple of `m`, halfway values away from zero; a result beyond the
// range saturates. `m` <= 0 returns `d` unchanged.
std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

// Go's %#x: "0x1f", "0x0".
std::string Hex(std::uint64_t v);

// Local wall time of day with milliseconds (truncated), as log lines carry it: "13:07:45.031".
std::string RingTime(std::chrono::system_clock::time_point t);

// The zone a time is written in: the process's local zone or UTC.
enum class Zone { kLocal, kUtc };

// RFC 3339 with up to nine fraction digits, trailing zeros dropped (no point when the fraction is
// zero), then "Z" when the zone's offset is zero and "+hh:mm" / "-hh:mm" otherwise:
// "2024-07-01T12:00:00.5+02:00", "2024-07-01T10:00:00Z".
std::string FormatRFC3339(std::chrono::system_clock::time_point t, Zone zone = Zone::kLocal);

// Reads "YYYY-MM-DDTHH:MM:SS[.F](Z|+hh:mm|-hh:mm)" with 1 to 9 fraction digits; 'T' and 'Z' may
// be lower case. Every field is range checked (day against its month and leap year, second <= 59),
// and so is the result against what a time_point holds (years 1677 to 2262). Errors read
// `parsing time "<text>": <what is wrong>`.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

namespace internal {

// duration_cast to nanoseconds that saturates instead of overflowing.
template <class Rep, class Period>
constexpr std::chrono::nanoseconds SaturatingNanoseconds(std::chrono::duration<Rep, Period> d) {
  using R = std::ratio_divide<Period, std::nano>;
  // The product of a 64-bit count and a 63-bit numerator fits in 127 bits.
  __int128 ns = static_cast<__int128>(d.count()) * R::num / R::den;
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  constexpr auto kMin = std::numeric_limits<std::chrono::nanoseconds::rep>::min();
  if (ns > kMax)
    return std::chrono::nanoseconds(kMax);
  if (ns < kMin)
    return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ns));
}

}  // namespace internal
}  // namespace zivo::base

template <class Rep, class Period>
requires std::is_integral_v<Rep>
struct fmt::formatter<std::chrono::duration<Rep, Period>> : fmt::formatter<std::string_view> {
  auto format(std::chrono::duration<Rep, Period> d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        zivo::base::FormatDuration(zivo::base::internal::SaturatingNanoseconds(d)), ctx);
  }
};
