#include "app/screens/usage/scenes.h"

#include <fmt/format.h>

#include "app/screens/usage/usage_page.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

namespace {

std::string dayKey(std::chrono::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// The page on the page background, as the shell shows it.
class UsageScreen : public ui::StatelessView {
 public:
  UsageScreen(app::NativeBridge& bridge, const base::Clock& clock)
      : bridge(&bridge), clock(&clock) {}
  ui::ViewRef build(ui::Place& place) const override {
    return ui::Decorated({.fill = ui::themeOf(place).colors.surface}, UsagePage(*bridge, *clock));
  }

  app::NativeBridge* bridge;
  const base::Clock* clock;
};

}  // namespace

app::ChannelMap galleryUsageAnswer(std::chrono::year_month_day today) {
  using std::chrono::day;
  app::ChannelMap answer;
  const unsigned last = static_cast<unsigned>(today.day());
  for (unsigned d = 1; d <= last; ++d) {
    if (d % 4 == 3 && d != last)
      continue;  // days without traffic; today always has some, so its amber bar shows
    // A fixed, uneven pattern so the picture stays the same from run to run.
    const std::int64_t mobile = std::int64_t{(d * 37) % 11} * 9'000'000;
    const std::int64_t other = std::int64_t{(d * 53) % 17 + 2} * 41'000'000;
    answer[app::ChannelValue(dayKey({today.year(), today.month(), day(d)}))] =
        app::ChannelValue(app::ChannelList{mobile, other});
  }
  const std::chrono::year_month prev =
      std::chrono::year_month{today.year(), today.month()} - std::chrono::months(1);
  const std::chrono::year_month_day before{prev.year(), prev.month(), day(10)};
  answer[app::ChannelValue(dayKey(before))] =
      app::ChannelValue(app::ChannelList{std::int64_t{0}, std::int64_t{5'000'000'000}});
  return answer;
}

ui::ViewRef usageScene(app::NativeBridge& bridge, const base::Clock& clock) {
  return UsageScreen(bridge, clock);
}

}  // namespace zivo::screens
