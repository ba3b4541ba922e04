#include "app/screens/usage/usage_page.h"

#include <gtest/gtest.h>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/screens/theme/theme.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {
namespace {

using namespace std::chrono;
using app::ChannelList;
using app::ChannelMap;
using app::MethodResponse;
using ui::Tester;

ui::ViewRef themed(ui::ViewRef content) {
  return ui::ThemeScope<ui::Theme>(
      std::make_shared<const ui::Theme>(buildTheme(ui::Brightness::light)),
      ui::Navigator(std::move(content)));
}

// Noon UTC of `d`: the same local day in every time zone the tests run in.
base::WallTime noonOf(year_month_day d) {
  return sys_days(d) + hours(12);
}

class UsagePageTest : public ::testing::Test {
 protected:
  void answer(ChannelMap m) { host_.answers["getUsage"] = MethodResponse::Success(std::move(m)); }
  void fail() { host_.answers["getUsage"] = MethodResponse::Error("unavailable", "no service"); }
  // The answer of the call in flight, then the frame it asks for.
  void settle() {
    loop_.Drain();
    t_.pump();
  }
  std::size_t calls() const { return host_.sent.size(); }
  std::size_t count(const std::string& text) const { return t_.all(Tester::findText(text)).size(); }

  app::TestLoop loop_;
  app::ScriptedHost host_;
  app::StateEvents events_{nullptr, nullptr};
  app::NativeBridge bridge_{host_, events_};
  Tester t_{{900, 900}, 1, loop_.clock()};
};

TEST_F(UsagePageTest, ChartColumnsAndBars) {
  struct Row {
    year_month_day today;
    unsigned days;
  };
  for (const Row& row : {Row{2000y / 2 / 10, 29}, Row{1900y / 2 / 10, 28}, Row{2024y / 2 / 10, 29},
                         Row{2026y / 4 / 30, 30}}) {
    SCOPED_TRACE(static_cast<int>(row.today.year()));
    t_.mount(themed(DailyUsageChart(std::make_shared<const UsageMap>(), row.today)));
    EXPECT_TRUE(t_.one(Tester::findKey("bar" + std::to_string(row.days))));
    EXPECT_FALSE(t_.one(Tester::findKey("bar" + std::to_string(row.days + 1))));
  }

  // The top bar, a tenth of it, a stub; amber today, faint for a day without a byte.
  const auto usage = std::make_shared<const UsageMap>(
      UsageMap{{"2026-12-02", {1000, 0}}, {"2026-12-03", {0, 100}}, {"2026-11-02", {5000, 0}}});
  t_.mount(themed(DailyUsageChart(usage, 2026y / 12 / 3)));
  const auto height = [&](int day) {
    return t_.rectOf(Tester::findKey("bar" + std::to_string(day)))->height;
  };
  EXPECT_DOUBLE_EQ(height(2), 95);
  EXPECT_DOUBLE_EQ(height(3), 12.2);
  EXPECT_DOUBLE_EQ(height(4), 3);
  const auto fill = [&](int day) {
    return t_.one(Tester::findKey("bar" + std::to_string(day)))->as<ui::SizedArea>()->child.get();
  };
  const auto fillOf = [&](int day) {
    return *static_cast<const ui::Decorated*>(fill(day))->decoration.fill;
  };
  EXPECT_EQ(fillOf(3), kAccent);
  EXPECT_EQ(fillOf(2), kAccent.atOpacity(45));
  EXPECT_EQ(fillOf(4).alpha(), ui::Color(0).atOpacity(18).alpha());
}

TEST_F(UsagePageTest, AnEmptyMonthHasStubsTodayAmberAndItsLabels) {
  t_.mount(themed(DailyUsageChart(std::make_shared<const UsageMap>(), 2026y / 12 / 3)));
  std::vector<int> labelled;
  for (int day = 1; day <= 31; ++day) {
    const std::string d = std::to_string(day);
    EXPECT_DOUBLE_EQ(t_.rectOf(Tester::findKey("bar" + d))->height, 3) << day;
    if (t_.one(Tester::findKey("label" + d))) {
      labelled.push_back(day);
      EXPECT_EQ(t_.one(Tester::findKey("label" + d))->text(), d);
    }
  }
  EXPECT_EQ(labelled, (std::vector<int>{1, 3, 6, 11, 16, 21, 26, 31}));
  const ui::Rect bar = *t_.rectOf(Tester::findKey("bar3"));
  EXPECT_EQ(t_.image().pixel(int(bar.x + bar.width / 2), int(bar.y + 1)), kAccent);
}

TEST_F(UsagePageTest, ThePageShowsThisMonthAndEmptiesOnAFailedCall) {
  loop_.clock().SetWall(noonOf(2026y / 12 / 3));
  answer({{"2026-11-30", ChannelList{std::int64_t{5} << 30, std::int64_t{0}}},
          {"2026-12-01", ChannelList{std::int64_t{1024}, std::int64_t{0}}},
          {"2026-12-02", ChannelList{std::int64_t{0}, std::int64_t{0}}},
          {"2026-12-03", ChannelList{std::int64_t{2048}, std::int64_t{1024}}}});
  t_.mount(themed(UsagePage(bridge_, loop_.clock())));
  EXPECT_EQ(count("0.0 KB"), 2u);  // before the first answer
  settle();
  // Today in its tile and its row; the month without November's day; Dec 2 summed as zero with
  // no row of its own; the rows newest first.
  EXPECT_EQ(count("3.0 KB"), 2u);
  EXPECT_EQ(count("4.0 KB"), 1u);
  EXPECT_EQ(count("1.0 KB"), 1u);
  EXPECT_EQ(count("5.00 GB"), 0u);
  ASSERT_EQ(count("Thu, Dec 3"), 1u);
  ASSERT_EQ(count("Tue, Dec 1"), 1u);
  EXPECT_EQ(count("Wed, Dec 2"), 0u);
  EXPECT_LT(t_.rectOf(Tester::findText("Thu, Dec 3"))->y,
            t_.rectOf(Tester::findText("Tue, Dec 1"))->y);
  EXPECT_EQ(count("Nothing counted this month yet."), 0u);

  // The tooltip is made when first shown.
  EXPECT_TRUE(t_.all(Tester::findType<ui::Tooltip>()).empty());
  ASSERT_TRUE(t_.hover(Tester::findKey("bar3")));
  t_.pump();
  t_.pump();
  EXPECT_EQ(t_.all(Tester::findType<ui::Tooltip>()).size(), 1u);
  EXPECT_EQ(count("Thu, Dec 3 · \u20663.0 KB\u2069"), 1u);  // the figure isolated

  fail();
  t_.pump(kUsagePollPeriod);
  settle();
  EXPECT_EQ(count("0.0 KB"), 2u);
  EXPECT_EQ(count("Thu, Dec 3"), 0u);
  EXPECT_EQ(count("Nothing counted this month yet."), 1u);
  EXPECT_DOUBLE_EQ(t_.rectOf(Tester::findKey("bar3"))->height, 3);
}

TEST(UsageDay, WrittenInTheDigitsOfTheFiguresBesideIt) {
  // The byte figures are written in 0-9 in every language, so the days are too.
  const year_month_day day = 2026y / December / 14;
  struct Row {
    const char* language;
    const char* want;
  };
  // One calendar on the page, the Gregorian one that its months count in: Persian says Monday,
  // 14 December in its own words (not 23 Azar), as Thai does.
  for (const Row& r :
       {Row{"en", "Mon, Dec 14"}, Row{"ar", "الاثنين، 14 ديسمبر"}, Row{"bn", "সোম 14 ডিসে"},
        Row{"fa", "دوشنبه 14 دسامبر"}, Row{"th", "จ. 14 ธ.ค."}})
    EXPECT_EQ(formatUsageDay(r.language, day), r.want) << r.language;
}

TEST_F(UsagePageTest, PollsWhileHiddenAndStopsWhenRemoved) {
  answer({});
  t_.mount(themed(ui::IndexedStack(1, {UsagePage(bridge_, loop_.clock()), ui::Text("home")})));
  settle();
  EXPECT_EQ(calls(), 1u);
  t_.pump(kUsagePollPeriod - milliseconds(1));
  EXPECT_EQ(calls(), 1u);
  t_.pump(milliseconds(1));
  settle();
  EXPECT_EQ(calls(), 2u);
  t_.pump(kUsagePollPeriod);
  EXPECT_EQ(calls(), 3u);
  // Removed with a call in flight: its answer lands on nothing, and no timer is left.
  t_.mount(themed(ui::Text("home")));
  settle();
  t_.pump(4 * kUsagePollPeriod);
  EXPECT_EQ(calls(), 3u);
}

}  // namespace
}  // namespace zivo::screens
