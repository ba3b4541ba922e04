/*
 * Turns the host's getUsage answer into a map from day key to byte counters and derives the usage
 * page's figures from it: today's and the month's sums, the month's days with traffic newest
 * first, and one chart column per day. Counter sums saturate at INT64_MAX. Month membership is
 * decided two ways: computeUsageSummary matches the text prefix "YYYY-MM-", while
 * monthUsageEntries and dailyColumns parse each key and compare year and month, so a key of the
 * month that does not parse adds to the month sum but never to a row or a column.
 */
#include "app/screens/usage/counters.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace zivo::screens {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// A day with no bytes still gets a 3 px bar; the tallest day gets 3 + 92 = 95 px.
constexpr double kStubPx = 3;
constexpr double kBarRangePx = 92;

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Any overflow gives kMax; counters from Bytes are never negative, so overflow can only be
  // upward.
  return __builtin_add_overflow(a, b, &out) ? kMax : out;
}

// A counter value: the whole part, clamped to 0..INT64_MAX; none when it is not a finite number.
std::optional<std::int64_t> Bytes(const app::ChannelValue& v) {
  if (const auto* n = v.If<std::int64_t>())
    return std::max<std::int64_t>(*n, 0);
  if (const auto* n = v.If<std::int32_t>())
    return std::max<std::int64_t>(*n, 0);
  if (const auto* d = v.If<double>()) {
    if (!std::isfinite(*d))
      return std::nullopt;
    if (*d <= 0)
      return 0;
    // 2^63 is INT64_MAX + 1; casting a double at or above it would be undefined, so it clamps
    // instead, e.g. 1e300 gives kMax, while 2.9 truncates to 2.
    return *d >= 9223372036854775808.0 ? kMax : static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// The whole text must be decimal digits: from_chars into an unsigned takes no sign or leading
// space, so "-1", " 1" and "1 " all fail, as does a number too large for unsigned.
std::optional<unsigned> Digits(std::string_view s) {
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return n;
}

}  // namespace

std::int64_t UsageCounter::total() const {
  return SaturatingAdd(mobile, other);
}

UsageCounter& UsageCounter::operator+=(const UsageCounter& o) {
  mobile = SaturatingAdd(mobile, o.mobile);
  other = SaturatingAdd(other, o.other);
  return *this;
}

UsageMap parseUsageMap(const std::optional<app::ChannelMap>& answer) {
  UsageMap out;
  if (!answer)
    return out;
  for (const auto& [key, value] : *answer) {
    const auto* day = key.If<std::string>();
    const auto* list = value.If<app::ChannelList>();
    // Extra list elements past the first two are ignored.
    if (!day || !list || list->size() < 2)
      continue;
    const auto mobile = Bytes((*list)[0]);
    const auto other = Bytes((*list)[1]);
    // If either number is unreadable (a NaN, an infinity, a text) the whole day is dropped, not
    // just that half.
    if (mobile && other)
      out[*day] = UsageCounter{*mobile, *other};
  }
  return out;
}

app::Task<UsageMap> getUsage(app::NativeBridge& bridge) {
  co_return parseUsageMap(co_await bridge.getUsage());
}

std::optional<std::chrono::year_month_day> parseUsageDate(std::string_view key) {
  const std::size_t first = key.find('-');
  // Any run of characters before the first '-' is taken as the year, then exactly "MM-DD" must
  // follow: "2026-12-16" has first = 4, size 10 = 4 + 6 and '-' at 7; "2026-1-01" fails the size
  // test.
  if (first == std::string_view::npos || key.size() != first + 6 || key[first + 3] != '-')
    return std::nullopt;
  const auto y = Digits(key.substr(0, first));
  const auto m = Digits(key.substr(first + 1, 2));
  const auto d = Digits(key.substr(first + 4, 2));
  // A year with leading zeros such as "02026" still reads as 2026, so two keys can name one date.
  if (!y || !m || !d || *y > 9999)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*y)),
                                         std::chrono::month(*m), std::chrono::day(*d)};
  // ok() rejects month 13, day 00 and 29 February of a non-leap year.
  if (!date.ok())
    return std::nullopt;
  return date;
}

std::chrono::year_month_day localDay(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return {std::chrono::year(local.tm_year + 1900),
          std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
          std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

UsageSummary computeUsageSummary(const UsageMap& usage, std::chrono::year_month_day today) {
  const int y = static_cast<int>(today.year());
  const unsigned m = static_cast<unsigned>(today.month());
  // Zero-padded to match the host's keys, e.g. 2026-12-03 gives "2026-12-03" and the prefix
  // "2026-12-".
  const std::string todayKey =
      fmt::format("{:04}-{:02}-{:02}", y, m, static_cast<unsigned>(today.day()));
  const std::string monthPrefix = fmt::format("{:04}-{:02}-", y, m);
  UsageSummary out;
  // No key for today leaves today's counter at zero.
  if (auto it = usage.find(todayKey); it != usage.end())
    out.today = it->second;
  for (const auto& [key, counter] : usage)
    if (key.starts_with(monthPrefix))
      out.month += counter;
  return out;
}

std::vector<MonthEntry> monthUsageEntries(const UsageMap& usage,
                                          std::chrono::year_month_day today) {
  std::vector<MonthEntry> out;
  for (const auto& [key, counter] : usage) {
    const auto date = parseUsageDate(key);
    // Days whose saturated total is zero are left out, so the list holds only days with traffic.
    if (!date || date->year() != today.year() || date->month() != today.month() ||
        counter.total() < 1)
      continue;
    out.push_back({*date, counter});
  }
  // Sorted by date, newest first.
  std::ranges::sort(out, [](const MonthEntry& a, const MonthEntry& b) {
    return std::chrono::sys_days(a.date) > std::chrono::sys_days(b.date);
  });
  return out;
}

std::vector<DayColumn> dailyColumns(const UsageMap& usage, std::chrono::year_month_day today) {
  // Days in today's month, e.g. 29 for February 2024 and 28 for February 1900.
  const unsigned n = static_cast<unsigned>(
      std::chrono::year_month_day_last(today.year(), std::chrono::month_day_last(today.month()))
          .day());
  std::vector<DayColumn> columns(n);
  for (const MonthEntry& e : monthUsageEntries(usage, today))
    columns[static_cast<unsigned>(e.date.day()) - 1].total = e.counter.total();
  std::int64_t max = 0;
  for (const DayColumn& c : columns)
    max = std::max(max, c.total);
  for (unsigned i = 0; i < n; ++i) {
    DayColumn& c = columns[i];
    c.day = i + 1;
    c.today = c.day == static_cast<unsigned>(today.day());
    c.labelled = c.day % 5 == 1 || c.today;
    // Heights scale linearly to the busiest day: totals 1000 and 100 give 3 + 92 = 95 and 3 + 9.2
    // = 12.2; with max 0 every bar is the stub and no division by zero happens.
    c.barHeight =
        max == 0
            ? kStubPx
            : kStubPx + kBarRangePx * (static_cast<double>(c.total) / static_cast<double>(max));
  }
  return columns;
}

}  // namespace zivo::screens
