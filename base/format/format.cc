#include "base/format/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace zivo::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Times are carried with nanoseconds, as the RFC 3339 texts and the durations are.
static_assert(std::is_same_v<system_clock::duration, nanoseconds>);

constexpr char kLowerHex[] = "0123456789abcdef";

struct RuneRange {
  char32_t first;
  char32_t last;
};

// FIXME: generated from Python's Unicode 14.0 tables while Go follows a newer Unicode version, so
// code points assigned since then (CJK Extension H, Kawi, ...) are escaped here but kept by Go.
constexpr RuneRange kPrintable[] = {
#include "base/format/print_table.inc"
};

// unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  if (r < 0x80)
    return r >= 0x20 && r < 0x7f;
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& range) { return v < range.first; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->last;
}

struct Rune {
  char32_t value;
  size_t width;
};

// Decodes the UTF-8 sequence at the front of a non-empty `s` as Go's utf8.DecodeRuneInString
// does: overlong forms, surrogates, values above U+10FFFF and truncated sequences are invalid,
// and an invalid sequence is one byte wide.
std::optional<Rune> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80)
    return Rune{c, 1};
  size_t width;
  unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
  char32_t value;
  if (c >= 0xc2 && c <= 0xdf) {
    width = 2;
    value = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    width = 3;
    value = c & 0x0f;
    if (c == 0xe0)
      lo = 0xa0;
    if (c == 0xed)
      hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    width = 4;
    value = c & 0x07;
    if (c == 0xf0)
      lo = 0x90;
    if (c == 0xf4)
      hi = 0x8f;
  } else {
    return std::nullopt;
  }
  if (s.size() < width || b(1) < lo || b(1) > hi)
    return std::nullopt;
  for (size_t i = 1; i < width; ++i) {
    if (i > 1 && (b(i) < 0x80 || b(i) > 0xbf))
      return std::nullopt;
    value = (value << 6) | (b(i) & 0x3f);
  }
  return Rune{value, width};
}

constexpr std::string_view kReplacementUtf8 = "\xef\xbf\xbd";

}  // namespace

std::string CutUtf16(std::string_view s, std::size_t units) {
  std::string out;
  std::size_t used = 0;
  while (!s.empty()) {
    const std::optional<Rune> rune = DecodeRune(s);
    const std::size_t need = rune && rune->value >= 0x10000 ? 2 : 1;
    if (used + need > units)
      break;
    used += need;
    if (rune) {
      out.append(s.substr(0, rune->width));
      s.remove_prefix(rune->width);
    } else {
      out.append(kReplacementUtf8);
      s.remove_prefix(1);
    }
  }
  return out;
}

std::string ToValidUtf8(std::string_view s) {
  return CutUtf16(s, s.size() * 2);
}

namespace {

void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kLowerHex[(v >> shift) & 0xf];
}

void AppendEscapedRune(std::string& out, char32_t r, std::string_view bytes) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += bytes;
    return;
  }
  if (IsPrint(r)) {
    out += bytes;
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// Writes the fraction of v / 10^prec (".12") in front of `w`, trailing zeros and a bare point
// left out, and returns the integer part.
uint64_t FormatFraction(char* buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print)
      buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print)
    buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, size_t& w, uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

// A time's calendar fields in a zone and that zone's offset from UTC.
struct CivilTime {
  std::tm tm;
  long offset_seconds;
  uint32_t nanos;  // within the second, never negative
};

CivilTime ToCivil(system_clock::time_point t, Zone zone) {
  // Split by hand: chrono's floor converts the whole seconds back to nanoseconds, which overflows
  // near the most negative time.
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  CivilTime c{};
  c.nanos = static_cast<uint32_t>(rem);
  std::time_t tt = static_cast<std::time_t>(secs);
  // Every year a nanosecond time_point holds is one localtime_r can convert; only a broken zone
  // could fail it, and then the time is still shown, in UTC.
  if (zone == Zone::kUtc || localtime_r(&tt, &c.tm) == nullptr)
    gmtime_r(&tt, &c.tm);
  c.offset_seconds = c.tm.tm_gmtoff;
  return c;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    std::optional<Rune> rune = DecodeRune(s);
    if (!rune) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    AppendEscapedRune(out, rune->value, s.substr(0, rune->width));
    s.remove_prefix(rune->width);
  }
  out += '"';
  return out;
}

std::string FormatDuration(nanoseconds d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Unsigned negation keeps the most negative value representable.
  uint64_t u = neg ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < 1'000'000'000) {
    // Below a second the unit shrinks so the number keeps its digits: 1.2ms, 3µs.
    int prec;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FormatFraction(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg)
    buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

nanoseconds RoundDuration(nanoseconds d, nanoseconds m) {
  int64_t v = d.count(), step = m.count();
  if (step <= 0)
    return d;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t r = v % step;
  // r + r may exceed int64 when step is large; unsigned arithmetic keeps the comparison exact.
  auto less_than_half = [step](int64_t x) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(step);
  };
  int64_t out;
  if (v < 0) {
    r = -r;
    if (less_than_half(r))
      return nanoseconds(v + r);
    return nanoseconds(__builtin_sub_overflow(v, step - r, &out) ? kMin : out);
  }
  if (less_than_half(r))
    return nanoseconds(v - r);
  return nanoseconds(__builtin_add_overflow(v, step - r, &out) ? kMax : out);
}

std::string Hex(std::uint64_t v) {
  return fmt::format("{:#x}", v);
}

std::string RingTime(system_clock::time_point t) {
  CivilTime c = ToCivil(t, Zone::kLocal);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec,
                     c.nanos / 1'000'000);
}

std::string FormatRFC3339(system_clock::time_point t, Zone zone) {
  CivilTime c = ToCivil(t, zone);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.tm.tm_year + 1900, c.tm.tm_mon + 1,
                  c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (c.offset_seconds == 0) {
    out += 'Z';
    return out;
  }
  // Seconds of an offset (old local mean times) are dropped, as the layout has no place for them.
  long minutes = c.offset_seconds / 60;
  out += minutes < 0 ? '-' : '+';
  minutes = std::abs(minutes);
  out += fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
  return out;
}

namespace {

// A cursor over the text being parsed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // `n` decimal digits as a number, or nothing (and the cursor unmoved) when they are not there.
  std::optional<int> Digits(size_t n) {
    if (s_.size() < n)
      return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9')
        return std::nullopt;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    return v;
  }
  // Consumes one of `chars` and returns it, or 0.
  char OneOf(std::string_view chars) {
    if (s_.empty() || chars.find(s_[0]) == std::string_view::npos)
      return 0;
    char c = s_[0];
    s_.remove_prefix(1);
    return c;
  }
  size_t DigitRun() const {
    size_t n = 0;
    while (n < s_.size() && s_[n] >= '0' && s_[n] <= '9')
      ++n;
    return n;
  }
  std::string_view Rest() const { return s_; }

 private:
  std::string_view s_;
};

}  // namespace

Result<system_clock::time_point> ParseRFC3339(std::string_view text) {
  auto fail = [text](std::string_view what) {
    return Fail("parsing time {}: {}", Quote(text), what);
  };
  constexpr std::string_view kShape = "not an RFC 3339 date and time";
  Scanner in(text);

  auto year = in.Digits(4);
  if (!year || !in.OneOf("-"))
    return fail(kShape);
  auto month = in.Digits(2);
  if (!month || !in.OneOf("-"))
    return fail(kShape);
  if (*month < 1 || *month > 12)
    return fail("month out of range");
  auto day = in.Digits(2);
  if (!day || !in.OneOf("Tt"))
    return fail(kShape);
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                   std::chrono::day(*day)};
  if (!date.ok())
    return fail("day out of range");
  auto hour = in.Digits(2);
  if (!hour || !in.OneOf(":"))
    return fail(kShape);
  if (*hour > 23)
    return fail("hour out of range");
  auto minute = in.Digits(2);
  if (!minute || !in.OneOf(":"))
    return fail(kShape);
  if (*minute > 59)
    return fail("minute out of range");
  auto second = in.Digits(2);
  if (!second)
    return fail(kShape);
  if (*second > 59)
    return fail("second out of range");

  int64_t nanos = 0;
  if (in.OneOf(".")) {
    size_t n = in.DigitRun();
    if (n == 0)
      return fail(kShape);
    if (n > 9)
      return fail("fraction has more than 9 digits");
    nanos = *in.Digits(n);
    for (size_t i = n; i < 9; ++i)
      nanos *= 10;
  }

  int64_t offset_seconds = 0;
  char sign = in.OneOf("Zz+-");
  if (sign == 0)
    return fail(kShape);
  if (sign == '+' || sign == '-') {
    auto off_hour = in.Digits(2);
    if (!off_hour || !in.OneOf(":"))
      return fail(kShape);
    auto off_minute = in.Digits(2);
    if (!off_minute)
      return fail(kShape);
    if (*off_hour > 23)
      return fail("time zone offset hour out of range");
    if (*off_minute > 59)
      return fail("time zone offset minute out of range");
    offset_seconds = (*off_hour * 60 + *off_minute) * 60;
    if (sign == '-')
      offset_seconds = -offset_seconds;
  }
  if (!in.Rest().empty())
    return fail(fmt::format("extra text: {}", Quote(in.Rest())));

  // Years 0000-9999 in seconds fit easily in 64 bits; nanoseconds since 1970 may not.
  int64_t secs = std::chrono::sys_days(date).time_since_epoch().count() * 86'400 + *hour * 3'600 +
                 *minute * 60 + *second - offset_seconds;
  __int128 ns = static_cast<__int128>(secs) * 1'000'000'000 + nanos;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) {
    return fail("out of the range a time can hold (1677-09-21 to 2262-04-11)");
  }
  return system_clock::time_point(nanoseconds(static_cast<int64_t>(ns)));
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitText(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t next = s.find(sep, at);
    parts.push_back(s.substr(at, next == std::string_view::npos ? next : next - at));
    if (next == std::string_view::npos)
      return parts;
    at = next + 1;
  }
}

}  // namespace zivo::base
