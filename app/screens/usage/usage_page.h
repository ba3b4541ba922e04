// The usage page of the desktop shell: today's and this month's traffic, the month's chart by
// day and the list of its days, from the service's day counters. The page asks for them when it
// is mounted and every 15 s after, shown or not, and keeps only the last answer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/bridge/bridge.h"
#include "app/screens/usage/counters.h"
#include "base/clock/clock.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

inline constexpr std::chrono::seconds kUsagePollPeriod{15};

// A calendar day in `language`'s abbreviated weekday, month and day ("Thu, Dec 3").
std::string formatUsageDay(std::string_view language, std::chrono::year_month_day date);

// The month of `today` as one column per day, 120 px high: a bar above a label slot, each
// column with a tooltip of its date and total. Bars are keyed "bar" + day, labels "label" + day.
class DailyUsageChart : public ui::StatelessView {
 public:
  DailyUsageChart(std::shared_ptr<const UsageMap> usage, std::chrono::year_month_day today)
      : usage(std::move(usage)), today(today) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::shared_ptr<const UsageMap> usage;
  std::chrono::year_month_day today;
};

// The page in its desktop form. "Now" is read from `clock` at every build, so the day and the
// month roll over at the first build after local midnight. Both are borrowed and must outlive
// the page.
class UsagePage : public ui::StatefulView {
 public:
  explicit UsagePage(app::NativeBridge& bridge, const base::Clock& clock = base::RealClock())
      : bridge(&bridge), clock(&clock) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::NativeBridge* bridge;
  const base::Clock* clock;
};

}  // namespace zivo::screens
