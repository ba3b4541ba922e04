// The service's day counters as the usage page reads them: one counter pair per local calendar
// day ("YYYY-MM-DD"), today's and this month's sums, the month's days with traffic, and the
// chart's day columns.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/async/task.h"
#include "app/core/bridge/bridge.h"

namespace zivo::screens {

struct UsageCounter {
  std::int64_t mobile = 0;  // bytes while the active network was a mobile one
  std::int64_t other = 0;   // bytes on every other network
  // Saturates: the counters come from outside.
  std::int64_t total() const;
  UsageCounter& operator+=(const UsageCounter& o);
  friend bool operator==(const UsageCounter&, const UsageCounter&) = default;
};

using UsageMap = std::map<std::string, UsageCounter>;

// Entries whose key is a text and whose value is a list starting with two numbers; fractions
// dropped, values clamped to 0..INT64_MAX, non-finite ones skipped. None gives an empty map.
UsageMap parseUsageMap(const std::optional<app::ChannelMap>& answer);
// The getUsage call of the host; an empty map when it fails.
app::Task<UsageMap> getUsage(app::NativeBridge& bridge);

// The local date a day key names; none unless it is "Y-MM-DD" of a real day.
std::optional<std::chrono::year_month_day> parseUsageDate(std::string_view key);
// The local calendar day of `now`.
std::chrono::year_month_day localDay(std::chrono::system_clock::time_point now);

struct UsageSummary {
  UsageCounter today;
  UsageCounter month;
  friend bool operator==(const UsageSummary&, const UsageSummary&) = default;
};
UsageSummary computeUsageSummary(const UsageMap& usage, std::chrono::year_month_day today);

struct MonthEntry {
  std::chrono::year_month_day date;
  UsageCounter counter;
  friend bool operator==(const MonthEntry&, const MonthEntry&) = default;
};
// The present month's days with at least one byte, newest first.
std::vector<MonthEntry> monthUsageEntries(const UsageMap& usage, std::chrono::year_month_day today);

// One column per day of the month: its total and its bar's height (3 px stub up to 95 px).
struct DayColumn {
  unsigned day = 0;
  std::int64_t total = 0;
  double barHeight = 0;
  bool today = false;
  bool labelled = false;  // days 1, 6, 11, ... and today
};
std::vector<DayColumn> dailyColumns(const UsageMap& usage, std::chrono::year_month_day today);

}  // namespace zivo::screens
