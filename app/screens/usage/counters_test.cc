/*
 * Tests the day-counter code with hand-built host answers and fixed dates: which entries survive
 * parsing and how their values clamp, which day keys parse, today's and the month's sums with the
 * newest-first list of days, and the chart's column counts, bar heights and labels.
 */
#include "app/screens/usage/counters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zivo::screens {
namespace {

using namespace std::chrono;
using app::ChannelList;
using app::ChannelMap;
using app::ChannelValue;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(UsageCounters, ParseTakesWellFormedEntriesOnly) {
  const ChannelMap answer{
      {"2026-12-01", ChannelList{std::int64_t{5}, std::int64_t{7}}},
      {"2026-12-02", ChannelList{2.9, std::int32_t{1}, "extra"}},
      {"2026-12-03", ChannelList{std::int64_t{5}}},
      {"2026-12-04", ChannelList{"5", std::int64_t{1}}},
      {std::int64_t{20261205}, ChannelList{std::int64_t{1}, std::int64_t{1}}},
      {"2026-12-06", ChannelList{std::nan(""), std::int64_t{1}}},
      {"2026-12-07", ChannelList{std::numeric_limits<double>::infinity(), std::int64_t{1}}},
      {"2026-12-08", ChannelList{std::int64_t{-5}, 1e300}},
      {"2026-12-09", "not a list"},
  };
  // Survivors: 2.9 truncated to 2 with the trailing "extra" ignored, and -5 clamped to 0 with
  // 1e300 clamped to kMax; the short list, the text number, the integer key, NaN, infinity and the
  // non-list value are all dropped.
  const UsageMap want{{"2026-12-01", {5, 7}}, {"2026-12-02", {2, 1}}, {"2026-12-08", {0, kMax}}};
  EXPECT_EQ(parseUsageMap(answer), want);
  EXPECT_EQ(parseUsageMap(std::nullopt), UsageMap{});
  // Total saturates rather than wrapping negative.
  EXPECT_EQ((UsageCounter{kMax, 1}.total()), kMax);
}

TEST(UsageCounters, DayKeys) {
  struct Row {
    const char* key;
    std::optional<year_month_day> want;
  };
  const Row rows[] = {
      {"2026-12-16", 2026y / 12 / 16}, {"2024-02-29", 2024y / 2 / 29}, {"2023-02-29", std::nullopt},
      {"2026-13-01", std::nullopt},    {"2026-1-01", std::nullopt},    {"2026-12-1", std::nullopt},
      {"2026-12-00", std::nullopt},    {"x026-12-16", std::nullopt},   {"-12-16", std::nullopt},
      {"2026-12-16 ", std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(parseUsageDate(row.key), row.want) << row.key;
}

TEST(UsageCounters, TodayMonthAndTheMonthsDays) {
  const UsageMap usage{{"2026-11-30", {100, 0}}, {"2026-12-01", {1, 2}}, {"2026-12-05", {0, 0}},
                       {"2026-12-16", {10, 20}}, {"2026-12-09", {0, 4}}, {"2026-12-xx", {7, 7}}};
  const auto today = 2026y / 12 / 16;
  // The month's sum takes every key of the month, zero ones and unreadable ones too.
  EXPECT_EQ(computeUsageSummary(usage, today), (UsageSummary{{10, 20}, {18, 33}}));
  // No key for the 17th, so today is all zeros.
  EXPECT_EQ(computeUsageSummary(usage, 2026y / 12 / 17).today, (UsageCounter{}));
  const auto entries = monthUsageEntries(usage, today);
  std::vector<year_month_day> dates;
  for (const auto& e : entries)
    dates.push_back(e.date);
  // The 5th is dropped for a zero total, "xx" for not parsing, the 30 November key for its month.
  EXPECT_EQ(dates, (std::vector<year_month_day>{2026y / 12 / 16, 2026y / 12 / 9, 2026y / 12 / 1}));
}

TEST(UsageCounters, ChartColumns) {
  struct Row {
    year_month_day today;
    std::size_t days;
  };
  // 2000 is a leap year (divisible by 400), 1900 is not.
  for (const Row& row : {Row{2000y / 2 / 10, 29}, Row{1900y / 2 / 10, 28}, Row{2024y / 2 / 10, 29},
                         Row{2026y / 12 / 16, 31}, Row{2026y / 4 / 3, 30}})
    EXPECT_EQ(dailyColumns({}, row.today).size(), row.days);

  const auto today = 2026y / 12 / 3;
  const auto cols = dailyColumns({{"2026-12-02", {1000, 0}}, {"2026-12-03", {0, 100}}}, today);
  // Index 1 is day 2, the busiest day: 3 + 92 = 95; day 3 has 100 / 1000 of it: 3 + 9.2.
  EXPECT_DOUBLE_EQ(cols[1].barHeight, 95);
  EXPECT_DOUBLE_EQ(cols[2].barHeight, 3 + 9.2);
  EXPECT_DOUBLE_EQ(cols[0].barHeight, 3);
  std::vector<unsigned> labelled;
  for (const auto& c : cols)
    if (c.labelled)
      labelled.push_back(c.day);
  // Every fifth day from 1, plus today (3).
  EXPECT_EQ(labelled, (std::vector<unsigned>{1, 3, 6, 11, 16, 21, 26, 31}));
  EXPECT_TRUE(cols[2].today);
  // An empty map gives every day the stub height.
  for (const auto& c : dailyColumns({}, 2026y / 12 / 1))
    EXPECT_EQ(c.barHeight, 3);
}

}  // namespace
}  // namespace zivo::screens
