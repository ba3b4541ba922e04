/*
 * Builds the desktop shell: a rail holding the logo, three page entries, two quick toggles and a
 * connection status, beside an IndexedStack of the home, usage and settings pages. It also builds
 * the banner shown when the service is missing or stopped. DesktopShellState holds the selected
 * page index; the rail's taps reach selectShellPage through a callback that first checks that the
 * state is still mounted. QuickToggles follows the shared killSwitchNotifier and sends changes
 * through the bridge without awaiting them, and runLoggingFailure logs any refusal. Each shell
 * build also tells the desktop program the window's theme, but only when the brightness or
 * background differs from what was last sent.
 */
#include "app/screens/shell/shell.h"

#include <chrono>
#include <exception>
#include <vector>

#include "app/core/async/loop.h"
#include "app/core/async/task.h"
#include "app/screens/art/art.h"
#include "app/screens/home/home.h"
#include "app/screens/protection/protection.h"
#include "app/screens/settings/settings.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/controller_view.h"
#include "app/screens/theme/format.h"
#include "app/screens/theme/theme.h"
#include "app/screens/usage/usage_page.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

using namespace ui;
using app::ConnState;

namespace {

constexpr Color kPausedAmber = Color::rgb(0xF0A922);
// One ellipsized line, used for rail labels and the status text.
constexpr TextOptions kOneLine{.maxLines = 1, .ellipsis = true, .softWrap = false};
// The settings page keeps a readable line length on a wide window.
constexpr double kSettingsMaxWidth = 784;

// Runs `call` to its end without anyone awaiting it: a refusal (or anything thrown) is logged
// here, so it neither goes unseen nor reaches the crash hook.
app::Task<void> runLoggingFailure(std::string what, app::Task<app::Answer<void>> call) {
  std::string failure;
  // The try covers the await, so anything thrown by the call ends here instead of leaving the
  // spawned task.
  try {
    const app::Answer<void> answer = co_await std::move(call);
    if (!answer)
      failure = answer.error().Text();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!failure.empty())
    app::Log(what + ": " + failure);
}

// The icon shown when the entry is not selected, the one shown when it is, and a text key for the
// label.
struct RailEntry {
  const char* icon;
  const char* selectedIcon;
  const char* label;
};
// The index of each entry is the page index that DesktopShellState uses and the suffix of its
// "pcNav" key.
constexpr RailEntry kRailEntries[] = {
    {"home_outlined", "home_rounded", "pcHome"},
    {"insert_chart_outlined_rounded", "insert_chart_rounded", "sectionStats"},
    {"settings_outlined", "settings", "settings"},
};

Color onSurface(Place& place) {
  return themeOf(place).colors.onSurface;
}

}  // namespace

std::string_view siteUrl() {
  // A build-time macro.
  return ZIVO_SITE_URL;
}

std::string formatTimeOfDay(std::string_view language, std::int64_t epochMs) {
  // Turns milliseconds since the epoch into a WallTime and formats it with the WallTime overload.
  return formatTimeOfDay(language, base::WallTime(std::chrono::milliseconds(epochMs)));
}

ViewRef ServiceBanner::build(Place& place) const {
  const Insets safe = ScreenScope::of(place).safeArea;
  // A stopped service gets the given repair; a missing one gets a button that opens the site in
  // the browser instead, spawned and not awaited.
  std::function<void()> fix = repair;
  if (missing)
    fix = [bridge = bridge] { app::spawn(bridge->openUrl(std::string(siteUrl()))); };
  ViewRef row =
      Row({Icon("warning_amber_rounded", 20, kAccent), SizedArea(10, {}),
           Flexed(Text(localizedText(place, missing ? "serviceMissing" : "serviceStopped"),
                       {.size = 13, .color = onSurface(place)})),
           keyed("serviceFix",
                 TextButton(localizedText(place, missing ? "serviceReinstall" : "serviceRepair"),
                            std::move(fix)))});
  // The tint stands on the page background, not on whatever lies under the window.
  return Decorated({.fill = themeOf(place).colors.surface},
                   Decorated({.fill = kAccent.atOpacity(16)},
                             Padding(Insets{safe.left, safe.top, safe.right, 0},
                                     Padding(DirectionalInsets{16, 8, 8, 8}, std::move(row)))));
}

app::ServiceBanner serviceBannerFor(app::NativeBridge& bridge) {
  // The state text "missing" gives the reinstall banner, and any other text gives the stopped one
  // with `repair`. The bridge is captured by reference, so it must outlive the returned function.
  return [&bridge](const std::string& state, std::function<void()> repair) -> ViewRef {
    return ServiceBanner(state == "missing", std::move(repair), bridge);
  };
}

namespace {

class NavRailItemState final : public State<NavRailItem> {
  ViewRef build(Place& place) override {
    const NavRailItem& v = view();
    const Color ink = onSurface(place);
    const Color iconColor = v.selected ? ink : mutedTextColor(place);
    Decoration d{.fill = Color::transparent(), .radii = Radii::all(6)};
    // The fill goes by priority: selected, then hovered, then transparent.
    if (v.selected)
      d.fill = ink.atOpacity(8);
    else if (hovered_)
      d.fill = ink.atOpacity(5);
    ViewRef content;
    if (v.compact) {
      content = Center(Icon(v.icon, 20, iconColor));
    } else {
      content = Padding(
          DirectionalInsets::symmetric(14, 0),
          Row({Icon(v.icon, 20, iconColor), SizedArea(14, {}),
               Flexed(Text(v.label, {.size = 14, .weight = v.selected ? 600 : 400, .color = ink},
                           kOneLine))}));
    }
    std::vector<ViewRef> layers{InkWell({.onTap = v.onTap, .content = ink, .radii = Radii::all(6)},
                                        SizedArea(kInfinity, 40, std::move(content)))};
    // A selected item also gets a 3-wide accent bar at its start edge, inset 12 from the top and
    // bottom of its 40 height.
    if (v.selected)
      layers.push_back(Placed({.start = 0, .top = 12, .bottom = 12, .width = 3},
                              Decorated({.fill = kAccent, .radii = Radii::all(2)})));
    // Hover changes go through changed(), so the decoration animates to the new fill.
    ViewRef item = Hoverable({.onEnter = [this] { changed([this] { hovered_ = true; }); },
                              .onExit = [this] { changed([this] { hovered_ = false; }); }},
                             AnimatedDecorated({.decoration = d}, Stack(std::move(layers))));
    // The compact rail shows the icon only, so the label moves into a tooltip.
    if (v.compact)
      item = Tooltip(v.label, std::move(item), kRailTooltipDelay);
    return Padding(Insets::symmetric(0, 2), std::move(item));
  }

  bool hovered_ = false;
};

}  // namespace

std::unique_ptr<StateBase> NavRailItem::createState() const {
  return std::make_unique<NavRailItemState>();
}

ViewRef QuickToggleRow::build(Place& place) const {
  const Color iconColor = value ? kAccent : mutedTextColor(place);
  std::function<void()> tap;
  std::function<void(bool)> onSwitch;
  // Without onChange, both the row's tap and the switch stay empty, so the whole row is disabled.
  // A tap asks for the opposite of the shown value, so off becomes onChange(true).
  if (onChange) {
    tap = [onChange = onChange, next = !value] { onChange(next); };
    onSwitch = onChange;
  }
  const Color ink = onSurface(place);
  if (compact) {
    return Tooltip(title,
                   InkWell({.onTap = std::move(tap), .content = ink, .radii = Radii::all(6)},
                           SizedArea(kInfinity, 40, Center(Icon(icon, 20, iconColor)))),
                   kRailTooltipDelay);
  }
  // The switch at three quarters of its 52 x 32, hits scaled with it.
  ViewRef toggle = SizedArea(52 * 0.75, 32 * 0.75, FitBox(Fit::contain, Switch(value, onSwitch)));
  return InkWell(
      {.onTap = std::move(tap), .content = ink, .radii = Radii::all(6)},
      Padding(
          DirectionalInsets{14, 2, 0, 2},
          Row({Icon(icon, 20, iconColor), SizedArea(14, {}),
               Flexed(Text(title, {.size = 13.5, .color = ink}, {.maxLines = 2, .ellipsis = true})),
               // A title that wraps keeps clear of its switch.
               SizedArea(8, {}), std::move(toggle)})));
}

namespace {

class QuickTogglesState final : public State<QuickToggles> {
  void initState() override {
    // Listening rebuilds the toggles whenever anyone sets the notifier, the settings tile
    // included. A read through the bridge starts only while the notifier holds no value.
    sub_ = killSwitchNotifier().listen([this] { changed(); });
    if (!killSwitchNotifier().value())
      app::spawn(refreshKillSwitch(view().controller->bridge()));
  }
  void dispose() override { sub_.cancel(); }

  ViewRef build(Place& place) override {
    app::AppController& c = *view().controller;
    const bool compact = view().compact;
    const std::optional<bool> kill = killSwitchNotifier().value();
    std::function<void(bool)> changeKill;
    // While the kill switch is unknown, its row stays disabled and is drawn as off.
    if (kill) {
      changeKill = [&bridge = c.bridge()](bool on) {
        // Setting the notifier first moves this row and the settings tile before the service
        // answers.
        killSwitchNotifier().set(on);
        app::spawn(runLoggingFailure("kill switch", applyKillSwitch(bridge, on)));
      };
    }
    std::function<void(bool)> changeAds;
    // The ads toggle takes no change while a connection is being made.
    if (c.state != ConnState::connecting) {
      changeAds = [&c](bool on) { app::spawn(runLoggingFailure("block ads", c.setBlockAds(on))); };
    }
    return Column({keyed("pcQuickKill",
                         QuickToggleRow("gpp_good_outlined", localizedText(place, "killSwitch"),
                                        kill.value_or(false), compact, std::move(changeKill))),
                   keyed("pcQuickAds",
                         QuickToggleRow("shield_outlined", localizedText(place, "blockAdsTitle"),
                                        c.blockAds, compact, std::move(changeAds)))},
                  {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch});
  }

  Subscription sub_;
};

}  // namespace

std::unique_ptr<StateBase> QuickToggles::createState() const {
  return std::make_unique<QuickTogglesState>();
}

ViewRef StatusPill::build(Place& place) const {
  app::AppController& c = *controller;
  Color dot = mutedTextColor(place);
  std::string text;
  std::string server;
  switch (c.state) {
    case ConnState::connected:
      dot = kConnectedGreen;
      text = localizedText(place, "connected");
      // The server name is added only when connected and not compact.
      if (!compact)
        if (const std::optional<app::ServerEntry> s = c.currentOrBestServer())
          server = s->name;
      break;
    case ConnState::connecting:
      dot = kPausedAmber;
      text = localizedText(place, "connecting");
      break;
    case ConnState::error:
      dot = themeOf(place).colors.error;
      text = localizedText(place, "notConnected");
      break;
    case ConnState::disconnected:
      // A pause shows in amber with its end time; otherwise the state reads as not connected.
      if (c.pausedUntil) {
        dot = kPausedAmber;
        text = localizedText(
            place, "pausedUntil",
            {isolatedFigure(formatTimeOfDay(LocaleScope::of(place), *c.pausedUntil))});
      } else {
        text = localizedText(place, "notConnected");
      }
      break;
  }
  ViewRef dotView = keyed("pcStatusDot", Decorated({.fill = dot, .circle = true}, SizedArea(8, 8)));
  // Compact shows only the dot, with the state text in its tooltip.
  if (compact)
    return Tooltip(text, SizedArea(kInfinity, 24, Center(std::move(dotView))), kRailTooltipDelay);
  if (!server.empty())
    text += " · " + server;
  return Padding(DirectionalInsets::symmetric(14, 4),
                 Row({std::move(dotView), SizedArea(10, {}),
                      Flexed(Text(std::move(text), {.size = 12.5, .color = mutedTextColor(place)},
                                  kOneLine))}));
}

namespace {

class NavRailState final : public State<NavRail> {
  ViewRef build(Place&) override {
    // The content is built inside ControllerBuilder over the controller, so the toggles and the
    // status are drawn from the controller at each build.
    return ControllerBuilder(*view().controller, [this](Place& place) { return content(place); });
  }

  ViewRef content(Place& place) {
    const NavRail& v = view();
    const bool compact = v.compact;
    std::vector<ViewRef> header{AppLogo(30)};
    if (!compact) {
      header.push_back(SizedArea(10, {}));
      header.push_back(Flexed(Text(
          "Zivo VPN", {.size = 17, .weight = 700, .letterSpacing = -0.3, .color = onSurface(place)},
          kOneLine)));
    }
    std::vector<ViewRef> rows{
        Padding(DirectionalInsets{compact ? 9.0 : 10.0, 4, 0, 18}, Row(std::move(header)))};
    // Each tap closure copies onSelect and its index; an empty onSelect makes the tap do nothing.
    for (int i = 0; i < 3; ++i) {
      const RailEntry& e = kRailEntries[i];
      const bool selected = i == v.current;
      auto select = v.onSelect;
      rows.push_back(
          keyed("pcNav" + std::to_string(i),
                NavRailItem(selected ? e.selectedIcon : e.icon, localizedText(place, e.label),
                            selected, compact, [select, i] {
                              if (select)
                                select(i);
                            })));
    }
    rows.push_back(SizedArea({}, 14));
    rows.push_back(QuickToggles(*v.controller, compact));
    // Takes the free height, so the status sits at the bottom of the rail.
    rows.push_back(FlexSpace());
    rows.push_back(StatusPill(*v.controller, compact));
    rows.push_back(SizedArea({}, 8));
    return SizedArea(compact ? kRailCompact : kRailWide, kInfinity,
                     Padding(DirectionalInsets::symmetric(compact ? 8 : 12, 14),
                             Column(std::move(rows), {.crossAlign = CrossAlign::stretch})));
  }
};

}  // namespace

std::unique_ptr<StateBase> NavRail::createState() const {
  return std::make_unique<NavRailState>();
}

std::unique_ptr<StateBase> DesktopShell::createState() const {
  return std::make_unique<DesktopShellState>();
}

void DesktopShellState::selectShellPage(int index) {
  // Only indexes 0 to 2 exist; a repeated or out-of-range index causes no rebuild.
  if (index == page_ || index < 0 || index > 2)
    return;
  changed([&] { page_ = index; });
}

void DesktopShellState::syncWindowTheme(Place& place) {
  // The brightness of the theme in use (an animated change flips it once, half-way) with the
  // page background of that brightness, so the frame gets one message per change and never an
  // in-between colour.
  static const Theme light = buildTheme(Brightness::light);
  static const Theme dark = buildTheme(Brightness::dark);
  const bool isDark = themeOf(place).brightness == Brightness::dark;
  const std::pair<bool, std::uint32_t> pair{isDark, (isDark ? dark : light).colors.surface.argb()};
  // Identical builds send nothing, so the desktop program gets one message per change.
  if (sentTheme_ == pair)
    return;
  sentTheme_ = pair;
  app::spawn(view().controller->bridge().setWindowTheme(pair.first, pair.second));
}

ViewRef DesktopShellState::build(Place& place) {
  syncWindowTheme(place);
  const Theme& th = themeOf(place);
  // The page area's fill lies halfway between the page background and the card colour.
  const Color area = lerp(th.colors.surface, cardColor(place), 0.5);
  const Color line = th.colors.outlineVariant;
  app::AppController& c = *view().controller;
  const int current = page_;
  const TextDirection direction = DirectionScope::of(place);

  // The order matches kRailEntries. Settings is held to kSettingsMaxWidth (784) and kept at the
  // top start.
  std::vector<ViewRef> pages{
      HomeScreen(c), UsagePage(c.bridge(), *view().clock),
      Align(DirectionalAlignment::topStart(),
            Padding(DirectionalInsets::symmetric(12, 0),
                    Limits(Constraints{0, kSettingsMaxWidth, 0, kInfinity}, SettingsPage(c))))};
  std::vector<ViewRef> stacked;
  // Keyed by index so that each page keeps its own state in the IndexedStack while another one is
  // shown.
  for (int i = 0; i < 3; ++i)
    stacked.push_back(keyed("page" + std::to_string(i), TickerSwitch(i == current, pages[i])));
  // The line runs along the top and the start edge, which faces the rail, and the corner they
  // meet at is rounded; the pages stand inside the line so none paints over it.
  const Radii corner = direction == TextDirection::rtl ? Radii{0, 8, 0, 0} : Radii{8, 0, 0, 0};
  ViewRef pageArea = RoundClip(
      corner,
      Decorated({.fill = area,
                 .border = Border{.top = {line, 1}, .start = BorderSide{line, 1}},
                 .radii = corner},
                Padding(DirectionalInsets{1, 1, 0, 0}, IndexedStack(current, std::move(stacked)))));
  // The rail may call back after this state is gone, so the index is set only while it is mounted.
  auto select = [this](int i) {
    if (mounted())
      selectShellPage(i);
  };
  return Decorated({.fill = th.colors.surface},
                   WidthBuilder([&c, current, select, pageArea](Place&, double width) -> ViewRef {
                     // pageArea is built once, outside this builder, so a width change rebuilds
                     // only the row, and the rail turns compact below kShellWideWidth.
                     const bool compact = width < kShellWideWidth;
                     return Row({NavRail(c, current, compact, select), Flexed(pageArea)},
                                {.crossAlign = CrossAlign::stretch});
                   }));
}

}  // namespace zivo::screens
