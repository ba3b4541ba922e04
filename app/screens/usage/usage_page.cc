/*
 * Builds the usage page: tiles with today's and the month's totals, a bar chart with one column
 * per day of the current month, and a list of the month's days with traffic, newest first.
 * UsagePageState fetches the counters when it starts and then every kUsagePollPeriod, each time
 * swapping in a new shared map; build derives every figure from that map and the clock's current
 * local day. Each chart column is wrapped in a DayTooltip that formats its date text only when the
 * pointer first enters it, using DayFormatter to write Gregorian dates in the language's short
 * month-weekday-day form with the digits 0-9.
 */
#include "app/screens/usage/usage_page.h"

#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <optional>

#include "app/screens/texts/texts.h"
#include "app/screens/theme/components.h"
#include "app/screens/theme/format.h"
#include "app/screens/theme/theme.h"
#include "app/screens/theme/unicode.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

using namespace ui;

namespace {

// Holds the tallest bar (95) plus the label gap (6) and the label slot (14): 115 of 120.
constexpr double kChartHeight = 120;
constexpr double kLabelSlot = 14;
constexpr double kLabelGap = 6;

// One "MMMEd" formatter of a language, for as many dates as a build needs.
class DayFormatter {
 public:
  explicit DayFormatter(std::string_view language) : locale_(figureLocale(language)) {
    UErrorCode err = U_ZERO_ERROR;
    // The page counts Gregorian months (its month card, its chart): the days are Gregorian dates
    // too, in the language's own words, so that one page holds one calendar.
    locale_.setKeywordValue("calendar", "gregorian", err);
    // On any failure format_ stays null and every call gives an empty string.
    if (U_FAILURE(err))
      return;
    std::unique_ptr<icu::DateTimePatternGenerator> gen(
        icu::DateTimePatternGenerator::createInstance(locale_, err));
    if (U_FAILURE(err))
      return;
    // The "MMMEd" skeleton (short month, weekday, day) becomes the order and punctuation the
    // locale uses for those fields.
    const icu::UnicodeString pattern = gen->getBestPattern(u"MMMEd", err);
    format_ = std::make_unique<icu::SimpleDateFormat>(pattern, locale_, err);
    // Both constructions share `err`, so the one check below drops format_ if either failed.
    calendar_ = std::make_unique<icu::GregorianCalendar>(locale_, err);
    if (U_FAILURE(err))
      format_.reset();
  }

  std::string operator()(std::chrono::year_month_day date) const {
    if (!format_)
      return {};
    UErrorCode err = U_ZERO_ERROR;
    // Noon of the local day: no time-zone change moves it into a neighbouring day.
    calendar_->clear();
    calendar_->set(static_cast<int>(date.year()), static_cast<unsigned>(date.month()) - 1,
                   static_cast<unsigned>(date.day()), 12, 0, 0);
    const UDate at = calendar_->getTime(err);
    if (U_FAILURE(err))
      return {};
    icu::UnicodeString out;
    format_->format(at, out);
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
  }

 private:
  icu::Locale locale_;
  std::unique_ptr<icu::SimpleDateFormat> format_;
  std::unique_ptr<icu::GregorianCalendar> calendar_;
};

// A column's tooltip, worked out when the pointer first rests on the column: a month of ICU
// date formats in every build would cost more than the whole chart.
class DayTooltip : public StatefulView {
 public:
  DayTooltip(std::chrono::year_month_day date, std::int64_t total, ViewRef child)
      : date(date), total(total), child(std::move(child)) {}
  std::unique_ptr<StateBase> createState() const override;

  std::chrono::year_month_day date;
  std::int64_t total;
  ViewRef child;
};

class DayTooltipState final : public State<DayTooltip> {
  // A new date or total for this column drops the cached text so the next hover formats it afresh.
  void didUpdate(const DayTooltip& old) override {
    if (old.date != view().date || old.total != view().total)
      message_.reset();
  }
  ViewRef build(Place& place) override {
    const std::string_view language = LocaleScope::of(place);
    // A language change also drops the cache; language_ remembers which language the text was made
    // in.
    if (language != language_)
      message_.reset();
    if (message_)
      return Tooltip(*message_, view().child);
    // The Tooltip that replaces this hears the pointer after the next frame.
    return Hoverable({.onEnter =
                          [this] {
                            // Setting message_ inside changed() rebuilds this state, which then
                            // returns the Tooltip instead of the Hoverable.
                            changed([this] {
                              language_ = std::string(LocaleScope::of(this->place()));
                              // formatUsageDay builds a fresh DayFormatter, so this ICU work runs
                              // once per column and language, only for columns the pointer
                              // reaches.
                              message_ = formatUsageDay(language_, view().date) + " · " +
                                         isolatedFigure(formatBytes(view().total));
                            });
                          }},
                     view().child);
  }

  std::optional<std::string> message_;
  std::string language_;
};

std::unique_ptr<StateBase> DayTooltip::createState() const {
  return std::make_unique<DayTooltipState>();
}

// The figure is scaled down rather than wrapped when the tile is narrow, and kept left-to-right in
// every language.
ViewRef statTile(Place& place, std::string icon, std::string label, std::int64_t bytes) {
  const Color muted = mutedTextColor(place);
  return AppCard(
      Column({Row({Icon(std::move(icon), 18, kAccent), SizedArea(8, 0),
                   Flexed(Text(std::move(label), {.size = 13.5, .color = muted},
                               {.maxLines = 1, .ellipsis = true, .softWrap = false}))}),
              SizedArea(0, 8),
              FitBox(Fit::scaleDown,
                     Text(formatBytes(bytes),
                          {.size = 28,
                           .weight = 700,
                           .letterSpacing = -0.5,
                           .color = themeOf(place).colors.onSurface},
                          {.maxLines = 1, .softWrap = false, .direction = TextDirection::ltr}))},
             {.mainSize = MainSize::min, .crossAlign = CrossAlign::start}),
      {.padding = DirectionalInsets::all(16)});
}

class UsagePageState final : public State<UsagePage> {
  void initState() override {
    fetch();
    // The timer handle is kept so dispose can cancel it.
    poll_ = every(place(), kUsagePollPeriod, [this] { fetch(); });
  }
  void dispose() override {
    poll_.cancel();
    // Ending the lifetime makes a fetch still in flight find `alive` false and return without
    // touching this state.
    lifetime_.End();
  }

  void fetch() {
    // self and the token are parameters of the coroutine lambda, not captures, so they live in the
    // coroutine frame after the lambda object is gone.
    app::spawn([](UsagePageState* self, app::LifetimeToken alive) -> app::Task<void> {
      UsageMap usage = co_await getUsage(*self->view().bridge);
      if (!alive)
        co_return;
      // The map is replaced, never changed in place, so a chart still holding the old pointer
      // keeps reading a whole, consistent map.
      self->changed([&] { self->usage_ = std::make_shared<const UsageMap>(std::move(usage)); });
    }(this, lifetime_.token()));
  }

  ViewRef build(Place& place) override {
    // Today is read on every build, so after midnight the page shows the new day from its next
    // rebuild, such as the one a poll's result causes.
    const auto today = localDay(view().clock->Now());
    const UsageSummary summary = computeUsageSummary(*usage_, today);
    const std::vector<MonthEntry> entries = monthUsageEntries(*usage_, today);
    const Theme& th = themeOf(place);
    const Color muted = mutedTextColor(place);

    std::vector<ViewRef> rows;
    // This text can show while the month tile is above zero, when the month's only keys do not
    // parse as dates.
    if (entries.empty()) {
      rows.push_back(Padding(DirectionalInsets::all(16), Text(localizedText(place, "usageEmpty"),
                                                              {.size = 14, .color = muted})));
    } else {
      // One formatter serves every row of this build.
      const DayFormatter day(LocaleScope::of(place));
      for (const MonthEntry& e : entries)
        rows.push_back(SettingsTile(
            {.icon = "event",
             .title = day(e.date),
             .trailing = Text(formatBytes(e.counter.total()),
                              {.size = 14.5, .weight = 600, .color = th.colors.onSurface},
                              {.direction = TextDirection::ltr})}));
    }

    Column content(
        {DesktopPageTitle(localizedText(place, "sectionStats")),
         Row({Flexed(statTile(place, "today", localizedText(place, "usageToday"),
                              summary.today.total())),
              SizedArea(12, 0),
              Flexed(statTile(place, "date_range", localizedText(place, "usageMonth"),
                              summary.month.total()))},
             {.crossAlign = CrossAlign::start}),
         SizedArea(0, 12),
         AppCard(DailyUsageChart(usage_, today), {.padding = DirectionalInsets::all(16)}),
         SizedArea(0, 8), SectionHeader(localizedText(place, "usageDaily")),
         keyed("usageDays", GroupCard(std::move(rows))), SizedArea(0, 12),
         Padding(DirectionalInsets{4, 0, 4, 0},
                 Text(localizedText(place, "pcUsageNote"),
                      {.size = 12, .lineHeight = 1.3, .color = muted}))},
        {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch});
    // The page content is at most 784 wide, held at the top and start edges of the space it gets.
    return Align(DirectionalAlignment::topStart(),
                 Limits({0, 784, 0, kInfinity},
                        keyed("usageScroll", ScrollView(Padding(DirectionalInsets{12, 0, 12, 24},
                                                                std::move(content))))));
  }

  std::shared_ptr<const UsageMap> usage_ = std::make_shared<const UsageMap>();
  TimerHandle poll_;
  app::Lifetime lifetime_;
};

}  // namespace

std::string formatUsageDay(std::string_view language, std::chrono::year_month_day date) {
  return DayFormatter(language)(date);
}

ViewRef DailyUsageChart::build(Place& place) const {
  const Color muted = mutedTextColor(place);
  const Color amberText = accentTextColor(place);
  std::vector<ViewRef> columns;
  for (const DayColumn& c : dailyColumns(*usage, today)) {
    // Today is full accent, days with no bytes a faint muted colour, other days a lighter accent.
    const Color fill = c.today       ? kAccent
                       : c.total < 1 ? muted.atOpacity(18)
                                     : kAccent.atOpacity(45);
    ViewRef label;
    if (c.labelled)
      label = keyed("label" + std::to_string(c.day),
                    FitBox(Fit::contain, Text(std::to_string(c.day),
                                              {.size = 11, .color = c.today ? amberText : muted},
                                              {.maxLines = 1, .softWrap = false})));
    ViewRef column = Padding(
        DirectionalInsets{2, 0, 2, 0},
        Column({keyed("bar" + std::to_string(c.day),
                      SizedArea(std::nullopt, c.barHeight,
                                Decorated({.fill = fill, .radii = Radii::all(3)}))),
                SizedArea(std::nullopt, kLabelGap), SizedArea(std::nullopt, kLabelSlot, label)},
               {.mainAlign = MainAlign::end, .crossAlign = CrossAlign::stretch}));
    // The column's full date, for its tooltip.
    const std::chrono::year_month_day date{today.year(), today.month(), std::chrono::day(c.day)};
    // Every column is Flexed alike, so the month's 28 to 31 columns share the chart's width.
    columns.push_back(Flexed(DayTooltip(date, c.total, std::move(column))));
  }
  return SizedArea(kInfinity, kChartHeight,
                   Row(std::move(columns), {.crossAlign = CrossAlign::stretch}));
}

std::unique_ptr<StateBase> UsagePage::createState() const {
  return std::make_unique<UsagePageState>();
}

}  // namespace zivo::screens
