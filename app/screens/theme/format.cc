/*
 * Turns byte counts, rates, durations and times into display text. Sizes and rates are scaled to
 * integers in 128-bit arithmetic, rounded by roundDiv and given their decimal point by fixed, so
 * no floating point or locale is involved. Dates and times go through ICU: a locale from
 * figureLocale, a skeleton picked for each case, and the locale's best pattern for that skeleton.
 */
#include "app/screens/theme/format.h"

#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "app/screens/theme/unicode.h"
#include "toolkit/ui/scopes.h"

namespace zivo::screens {

namespace {

using Wide = unsigned __int128;

// round(n / d) with ties up, for n >= 0.
std::uint64_t roundDiv(Wide n, Wide d) {
  // Adding half of d before dividing rounds ties up: n 2560, d 1024 give 6144 / 2048 = 3.
  return static_cast<std::uint64_t>((2 * n + d) / (2 * d));
}

// `scaled` (the value times 10^decimals) written with that many decimals.
std::string fixed(std::uint64_t scaled, int decimals) {
  std::string s = std::to_string(scaled);
  if (decimals == 0)
    return s;
  // Zeros are padded so that one digit stays before the point: 3 with 1 decimal becomes "03", then
  // "0.3"; 7 with 2 becomes "007", then "0.07".
  if (s.size() <= static_cast<std::size_t>(decimals))
    s.insert(0, decimals + 1 - s.size(), '0');
  s.insert(s.size() - decimals, ".");
  return s;
}

std::string twoDigits(std::int64_t v) {
  return v < 10 ? "0" + std::to_string(v) : std::to_string(v);
}

}  // namespace

std::string formatBytes(std::int64_t bytes) {
  // Negative counts clamp to 0; the 128-bit width keeps n * 100 from overflowing for any int64.
  const Wide n = static_cast<Wide>(std::max<std::int64_t>(bytes, 0));
  constexpr Wide kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (n < 10 * kKiB)
    return fixed(roundDiv(n * 10, kKiB), 1) + " KB";
  if (n < kMiB)
    return fixed(roundDiv(n, kKiB), 0) + " KB";
  if (n < kGiB)
    return fixed(roundDiv(n * 10, kMiB), 1) + " MB";
  // 3,000,000,000 B gives 300,000,000,000 / 1,073,741,824, about 279.4, which rounds to 279 and
  // prints as "2.79 GB".
  return fixed(roundDiv(n * 100, kGiB), 2) + " GB";
}

std::string formatBitRate(std::int64_t bytesPerSecond) {
  const Wide bits = 8 * static_cast<Wide>(std::max<std::int64_t>(bytesPerSecond, 0));
  // The bits are divided by 100,000 to get tenths of a megabit: 131,250 B/s is 1,050,000 bits,
  // which rounds to 11 and prints as "1.1".
  if (bits >= 1'000'000)
    return fixed(roundDiv(bits, 100'000), 1) + " Mb/s";
  // 63 B/s is 504 bits, which rounds to 1 Kb/s; 62 B/s is 496 bits, which rounds to 0.
  return fixed(roundDiv(bits, 1'000), 0) + " Kb/s";
}

std::string formatClock(base::Duration d) {
  const std::int64_t s =
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0);
  // Hours are not wrapped, so 360,000 s gives "100:00:00".
  return twoDigits(s / 3600) + ":" + twoDigits(s / 60 % 60) + ":" + twoDigits(s % 60);
}

namespace {

UDate epochMs(base::WallTime w) {
  return static_cast<UDate>(
      std::chrono::duration_cast<std::chrono::milliseconds>(w.time_since_epoch()).count());
}

// `t` in local time by the locale's best pattern for `skeleton`; "" when ICU has none.
std::string formatBySkeleton(const icu::Locale& locale, const icu::UnicodeString& skeleton,
                             base::WallTime t) {
  UErrorCode err = U_ZERO_ERROR;
  // A new generator is created on every call; if creating it fails, the result is an empty string.
  std::unique_ptr<icu::DateTimePatternGenerator> gen(
      icu::DateTimePatternGenerator::createInstance(locale, err));
  if (U_FAILURE(err))
    return {};
  const icu::UnicodeString pattern = gen->getBestPattern(skeleton, err);
  icu::SimpleDateFormat format(pattern, locale, err);
  if (U_FAILURE(err))
    return {};
  icu::UnicodeString out;
  format.format(epochMs(t), out);
  return utf8(out);
}

}  // namespace

std::string formatDateShort(std::string_view language, base::WallTime t, base::WallTime now) {
  const icu::Locale locale = figureLocale(language);
  UErrorCode err = U_ZERO_ERROR;
  // The calendar of the locale in the process's time zone: the local year of both times.
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(locale, err));
  int32_t yearT = 0, yearNow = 0;
  // If the calendar cannot be created, both years stay 0, so the month-and-day skeleton is used.
  if (U_SUCCESS(err)) {
    cal->setTime(epochMs(t), err);
    yearT = cal->get(UCAL_YEAR, err);
    cal->setTime(epochMs(now), err);
    yearNow = cal->get(UCAL_YEAR, err);
  }
  // The year appears only when `t` falls in a different local year from `now`.
  return formatBySkeleton(locale, icu::UnicodeString(yearT == yearNow ? u"MMMd" : u"yMd"), t);
}

std::string formatTimeOfDay(std::string_view language, base::WallTime t) {
  return formatBySkeleton(figureLocale(language), icu::UnicodeString(u"jm"), t);
}

std::string formatDateShort(ui::Place& place, base::WallTime t, const base::Clock& clock) {
  return formatDateShort(ui::LocaleScope::of(place), t, clock.Now());
}

std::string isolatedFigure(std::string_view figure) {
  // LEFT-TO-RIGHT ISOLATE ... POP DIRECTIONAL ISOLATE
  return "\u2066" + std::string(figure) + "\u2069";
}

std::string upperCase(std::string_view text, std::string_view language) {
  icu::UnicodeString u = unicode(text);
  // An empty language uses the root locale's casing rules and none of any language's special
  // cases.
  u.toUpper(language.empty() ? icu::Locale::getRoot() : icu::Locale(std::string(language).c_str()));
  return utf8(u);
}

}  // namespace zivo::screens
