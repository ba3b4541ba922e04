/*
 * Builds the desktop home page. A status column follows the AppController's connection state, a
 * connect button shows a ripple on press, statistics tiles sit below it, and on wide windows a
 * locations panel is added; the file also holds the pause sheet. HomeScreen passes the controller
 * to DesktopHomePage. The page's state copies the controller's tick into its own notifier and
 * builds its content inside a ControllerBuilder over the controller. DesktopStatusPanel stacks
 * notices, the state chip, headline, scene, button and statistics into one scrolling column, and
 * sizes the scene with homeSceneWidth. The connect button and Enter both go through pressConnect,
 * passing an alive flag that each owning state clears in dispose.
 */
#include "app/screens/home/home.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/async/loop.h"
#include "app/core/async/task.h"
#include "app/core/connect/connect.h"
#include "app/core/tray/tray.h"
#include "app/screens/account/account.h"
#include "app/screens/home/notice.h"
#include "app/screens/locations/locations.h"
#include "app/screens/scene/scene.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/components.h"
#include "app/screens/theme/controller_view.h"
#include "app/screens/theme/format.h"
#include "app/screens/theme/theme.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

using namespace ui;
using namespace std::chrono_literals;
using app::AppController;
using app::ConnState;
using app::ServerEntry;

namespace {

constexpr Color kWhite = Color::rgb(0xFFFFFF);
constexpr TextOptions kOneLine{.maxLines = 1, .ellipsis = true, .softWrap = false};

bool isPaused(const AppController& c) {
  // A pausedUntil value counts only while the state is disconnected.
  return c.state == ConnState::disconnected && c.pausedUntil.has_value();
}

// The action of the button and of Enter; `alive` tells whether the page is still there when the
// host's answer comes.
void pressConnect(AppController& c, std::shared_ptr<bool> alive) {
  // The predicate is true only while the pointer is set and the flag it points to is still true.
  // The task is spawned and not awaited.
  app::spawn(app::onConnectPressed(c, [alive] { return alive && *alive; }));
}

// The state table of the status column.
struct Status {
  Color dot;
  std::string chip;
  bool connected = false;
  std::string headline;
  std::optional<std::string> subline;
};

// One case per connection state; a disconnected state falls out of the switch to the paused and
// idle rows below. When connected, the headline reads "name, country" of the current or best
// server, falling back to pcHeadOff when there is none. When connecting, it shows the best
// server's name or the connecting text.
Status statusOf(Place& place, AppController& c) {
  const std::string headOff = localizedText(place, "pcHeadOff");
  switch (c.state) {
    case ConnState::connected: {
      const std::optional<ServerEntry> server = c.currentOrBestServer();
      return {kConnectedGreen, localizedText(place, "connected"), true,
              server ? server->name + ", " + countryName(place, server->country) : headOff,
              localizedText(place, "pcHeadOn")};
    }
    case ConnState::connecting: {
      const std::optional<ServerEntry> best = c.bestServer();
      return {kAccent, localizedText(place, "connecting"), false,
              best ? best->name : localizedText(place, "connecting"), std::nullopt};
    }
    case ConnState::error:
      return {themeOf(place).colors.error, localizedText(place, "notConnected"), false, headOff,
              std::nullopt};
    case ConnState::disconnected:
      break;
  }
  std::optional<std::string> carried;
  // The carried-traffic line appears only above 1,048,576 bytes; exactly 1,048,576 shows nothing.
  if (const std::int64_t total = c.lifetimeTraffic(); total > 1'048'576)
    carried = localizedText(place, "carriedTotal", {isolatedFigure(formatBytes(total))});
  if (isPaused(c)) {
    // pausedUntil holds milliseconds. The headline shows that moment as a time of day in the
    // locale's language.
    const base::WallTime end{std::chrono::milliseconds(*c.pausedUntil)};
    return {kAccent, localizedText(place, "pcPaused"), false,
            localizedText(place, "pausedUntil",
                          {isolatedFigure(formatTimeOfDay(appLocaleOf(place).languageCode, end))}),
            std::move(carried)};
  }
  return {mutedTextColor(place), localizedText(place, "notConnected"), false, headOff,
          std::move(carried)};
}

// A small text button with an icon in the muted colour (visual density -2).
InkWell quietButton(Place& place, std::string icon, double iconSize, std::string label,
                    double textSize, std::function<void()> onTap) {
  const Color muted = mutedTextColor(place);
  // A corner radius of 16 on a height of 32 makes a pill. The row hugs its content, so the ink
  // area is only as wide as icon and label.
  return InkWell(
      {.onTap = std::move(onTap), .content = muted, .radii = Radii::all(16)},
      SizedArea({}, 32,
                Padding(Insets::symmetric(10, 0),
                        Row({Icon(std::move(icon), iconSize, muted), SizedArea(6, {}),
                             Text(std::move(label),
                                  {.size = textSize, .weight = 500, .color = muted}, kOneLine)},
                            {.mainSize = MainSize::min}))));
}

ViewRef statisticsRow(Place& place, const AppController& c) {
  const bool active = c.state == ConnState::connected;
  // Three equal tiles with 10-unit gaps, at most 420 wide in all. Their icons turn green only
  // while connected.
  return Limits({.maxWidth = 420},
                Row({Flexed(DesktopStatTile("schedule_rounded", localizedText(place, "activeTime"),
                                            formatClock(c.sessionDuration), active)),
                     SizedArea(10, {}),
                     Flexed(DesktopStatTile("south_rounded", localizedText(place, "download"),
                                            formatBitRate(c.rxRate), active)),
                     SizedArea(10, {}),
                     Flexed(DesktopStatTile("north_rounded", localizedText(place, "upload"),
                                            formatBitRate(c.txRate), active))}));
}

// The server's place in the visible list: 0 without a server, -1 when it is not listed.
int serverIndexOf(const AppController& c, const std::optional<ServerEntry>& server) {
  if (!server)
    return 0;
  for (std::size_t i = 0; i < c.visibleServers.size(); ++i)
    if (c.visibleServers[i].id == server->id)
      return static_cast<int>(i);
  // A server that isn't in visibleServers gives -1, which is passed on to ConnectionVisual.
  return -1;
}

ViewRef below(double gap, ViewRef child) {
  return Padding(Insets{0, 0, 0, gap}, std::move(child));
}

ViewRef atMost(double width, ViewRef child) {
  return Limits({.maxWidth = width}, std::move(child));
}

}  // namespace

// Height is reserved for what the column shows besides the scene, and the rest is divided by 0.78.
// Example: a 900×700 panel with nothing extra gives min(844, 400/0.78 ≈ 512.8) ≈ 512.8. The same
// panel when compact and connected with two messages reserves 448 and gives ≈ 323.1. The result is
// held between 150 and 520, so a short panel can overflow, and the column then scrolls.
double homeSceneWidth(Size panel, const SceneRoom& room) {
  double reserved = 300;
  if (room.compact)
    reserved += 70;
  if (room.notice)
    reserved += 96;
  if (room.noticeCard)
    reserved += 64;
  if (room.connected)
    reserved += 34;
  reserved += 22 * room.messages;
  const double s = std::min(panel.width - 56, (panel.height - reserved) / 0.78);
  return std::max(std::min(s, 520.0), 150.0);
}

ViewRef HomeScreen::build(Place&) const {
  return DesktopHomePage(*controller);
}

ViewRef StateChip::build(Place& place) const {
  // A radius of 99 rounds the ends fully at the chip's height.
  Decoration pill{.radii = Radii::all(99)};
  Decoration dotBox{.fill = dot, .circle = true};
  if (connected) {
    pill.fill = kConnectedGreen.atOpacity(16);
    pill.border = Border::all({kConnectedGreen.atOpacity(40), 1});
    // When connected, the chip gets a green tint and border, and its dot a soft 3-unit halo in its
    // own colour.
    dotBox.shadows = {{.color = dot.atOpacity(30), .spread = 3}};
  } else {
    pill.fill = cardColor(place);
    pill.border = Border::all({themeOf(place).colors.outlineVariant, 1});
  }
  return keyed(
      "pcStateChip",
      Decorated(
          pill,
          Padding(Insets::symmetric(12, 6),
                  Row({Decorated(dotBox, SizedArea(8, 8)), SizedArea(8, {}),
                       Text(text,
                            {.size = 12.5, .weight = 500, .color = themeOf(place).colors.onSurface},
                            kOneLine)},
                      {.mainSize = MainSize::min}))));
}

ViewRef DesktopStatTile::build(Place& place) const {
  const Color muted = mutedTextColor(place);
  // The value is scaled down rather than wrapped. It uses tabular figures and a fixed
  // left-to-right direction, so changing numbers keep an even width.
  return Decorated(
      {.fill = cardColor(place), .radii = Radii::all(12)},
      Padding(Insets{12, 9, 12, 10},
              Column({Row({Icon(icon, 13, active ? kConnectedGreen : muted), SizedArea(4, {}),
                           Flexed(Text(label, {.size = 11.5, .color = muted}, kOneLine))}),
                      SizedArea({}, 3),
                      Align(Alignment::centerLeft(),
                            FitBox(Fit::scaleDown, Text(value,
                                                        {.size = 15,
                                                         .weight = 700,
                                                         .color = themeOf(place).colors.onSurface,
                                                         .tabularFigures = true},
                                                        {.maxLines = 1,
                                                         .softWrap = false,
                                                         .direction = TextDirection::ltr})))},
                     {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch})));
}

namespace {

class ConnectButtonState final : public State<DesktopConnectButton> {
  void initState() override { ripple_ = std::make_unique<AnimationController>(place(), 300ms); }
  // The flag is cleared first, so any connect answer still pending sees the button gone.
  void dispose() override {
    *alive_ = false;
    ripple_->stop();
  }

  ViewRef build(Place& place) override {
    AppController& c = *view().controller;
    const bool connected = c.state == ConnState::connected;
    const bool connecting = c.state == ConnState::connecting;
    const Color fill = connected ? kConnectedGreen : kAccent;

    // Checked in this order: connected, connecting, paused, otherwise connect.
    std::string label = localizedText(place, connected     ? "pcDisconnect"
                                             : connecting  ? "connecting"
                                             : isPaused(c) ? "pcResume"
                                                           : "connectBtn");
    std::vector<ViewRef> texts{Text(label, {.size = 18, .weight = 800, .color = kWhite}, kOneLine)};
    if (connected)
      if (const std::optional<ServerEntry> server = c.currentOrBestServer())
        texts.push_back(
            Text(server->name, {.size = 11.5, .color = kWhite.atOpacity(85)}, kOneLine));
    // A spinning ring while connecting; otherwise a play icon when paused and a power icon when
    // not.
    ViewRef lead =
        connecting ? ViewRef(SizedArea(20, 20, ProgressRing(std::nullopt, 20, 2.5, kWhite)))
                   : ViewRef(Icon(isPaused(c) ? "play_arrow_rounded" : "power_settings_new_rounded",
                                  24, kWhite));
    ViewRef content =
        Center(Padding(Insets::symmetric(20, 0),
                       Row({std::move(lead), SizedArea(12, {}),
                            Limits({.maxWidth = 300 - 2 * 20 - 24 - 12},
                                   Column(std::move(texts), {.mainSize = MainSize::min,
                                                             .crossAlign = CrossAlign::start}))},
                           {.mainSize = MainSize::min})));

    // The ink painter captures copies of these values taken at build time. A new press rebuilds
    // the button, so the painter sees the new point.
    const AnimationController* ripple = ripple_.get();
    const Point at = pressAt_;
    const bool rippling = rippling_;
    ViewRef ink = Painted(
        [ripple, at, rippling](Canvas& canvas, Size s) {
          if (!rippling || ripple->value() >= 1)
            return;
          // The distance to the farthest corner, so the full circle covers the button. Example: a
          // 300×56 button pressed at (50, 20) gives √(250² + 36²) ≈ 252.6.
          const double far = std::max({std::hypot(at.x, at.y), std::hypot(s.width - at.x, at.y),
                                       std::hypot(at.x, s.height - at.y),
                                       std::hypot(s.width - at.x, s.height - at.y)});
          // The circle reaches full size at t = 0.7. Its opacity of 18 holds until then and fades
          // to 0 at t = 1.
          const double t = ripple->value();
          canvas.drawCircle(at, far * std::min(1.0, t / 0.7),
                            Paint::fill(kWhite.atOpacity(18 * std::min(1.0, (1 - t) / 0.3))));
        },
        {}, nullptr, std::nullopt, ripple_.get());

    // While connecting the button ignores taps and keys, and keeps the focus it has.
    std::function<void()> tap = [] {};
    if (!connecting)
      tap = [&c, alive = alive_] { pressConnect(c, alive); };
    return keyed(
        "pcConnect",
        Semantics(
            label,
            Pressable(
                {.onTap = tap,
                 .ring = FocusRing{.radii = Radii::all(18), .fill = fill},
                 .onPress =
                     [this, connecting](bool down, Point p) {
                       // Only a press going down starts a ripple, and none starts while
                       // connecting.
                       if (!down || connecting)
                         return;
                       // The point, the flag and the restart from 0 all happen inside changed(),
                       // so the rebuild captures the new press.
                       changed([&] {
                         pressAt_ = p;
                         rippling_ = true;
                         ripple_->forward(0);
                       });
                     }},
                [=](const PressState& s) -> ViewRef {
                  // Hovering lightens the fill 8% toward white, except while connecting. Fill
                  // changes, such as accent to green, animate over 250 ms.
                  Decoration d{
                      .fill = s.hovered && !connecting ? lerp(fill, kWhite, 0.08) : fill,
                      .radii = Radii::all(18),
                      .shadows = {{.color = fill.atOpacity(25), .offset = {0, 10}, .blur = 30}}};
                  return AnimatedDecorated(
                      {.decoration = d, .size = Size{300, 56}},
                      RoundClip(
                          Radii::all(18),
                          Stack({content,
                                 Placed({.start = 0, .top = 0, .end = 0, .bottom = 0}, ink)})),
                      {.duration = 250ms});
                })));
  }

  std::unique_ptr<AnimationController> ripple_;
  // Stays true after the first press; once the controller reaches 1, the painter draws nothing.
  bool rippling_ = false;
  Point pressAt_;
  // Shared with every tap closure handed to pressConnect, so a closure that outlives the state
  // still reads false.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<StateBase> DesktopConnectButton::createState() const {
  return std::make_unique<ConnectButtonState>();
}

ViewRef DesktopStatusPanel::build(Place&) const {
  AppController& c = *controller;
  const bool compactPanel = compact;
  Notifier<std::int64_t>* ticks = tick;
  // Captures the controller by reference and the two fields by value rather than the panel itself.
  // The available size drives both the scene width and the column's minimum height.
  return SizeBuilder([&c, compactPanel, ticks](Place& place, Size size) -> ViewRef {
    const Theme& th = themeOf(place);
    const Status status = statusOf(place, c);
    std::vector<ViewRef> items;

    const std::optional<app::CampaignNotice> notice = activeCampaignNotice(c);
    // The campaign notice comes first, then the update offer, each at most 460 wide.
    if (notice)
      items.push_back(below(10, atMost(460, NoticeCard(c, *notice))));
    if (c.updateOffer)
      items.push_back(below(10, atMost(460, UpdateBanner(c))));

    items.push_back(below(12, StateChip(status.dot, status.chip, status.connected)));
    items.push_back(below(
        4,
        keyed("pcHeadline", Text(status.headline,
                                 {.size = 30,
                                  .weight = 800,
                                  .letterSpacing = -0.6,
                                  .lineHeight = 1.15,
                                  .color = th.colors.onSurface},
                                 {.maxLines = 2, .ellipsis = true, .align = TextAlign::center}))));
    // The subline always gets an 18-high slot, even when empty, so the headline and scene don't
    // jump when it comes and goes.
    items.push_back(SizedArea(
        {}, 18,
        status.subline
            ? ViewRef(Text(
                  *status.subline, {.size = 12.5, .color = mutedTextColor(place)},
                  {.maxLines = 1, .ellipsis = true, .softWrap = false, .align = TextAlign::center}))
            : nullptr));

    // The messages under the statistics.
    std::vector<ViewRef> messages;
    if (c.state == ConnState::error && c.errorCode) {
      const std::string& code = *c.errorCode;
      // Codes starting with "err" are looked up as text keys; any other code is shown as it
      // stands.
      messages.push_back(Text(code.starts_with("err") ? localizedText(place, code) : code,
                              {.size = 12.5, .color = th.colors.error},
                              {.maxLines = 3, .ellipsis = true, .align = TextAlign::center}));
    }
    if (c.state == ConnState::connecting && c.stageHint)
      messages.push_back(Text(localizedText(place, *c.stageHint),
                              {.size = 12.5, .color = mutedTextColor(place)},
                              {.maxLines = 2, .ellipsis = true, .align = TextAlign::center}));
    if (c.state == ConnState::error && c.errorCode)
      messages.push_back(keyed("pcReport", quietButton(place, "bug_report_outlined", 16,
                                                       localizedText(place, "reportProblem"), 13,
                                                       [&place, &c] { reportProblem(place, c); })));

    const std::optional<ServerEntry> server = c.currentOrBestServer();
    // The notice flag counts either a campaign notice or an update offer, while noticeCard counts
    // only the former. Each message takes 22 more units from the scene.
    const double scene = homeSceneWidth(size, {.compact = compactPanel,
                                               .notice = notice || c.updateOffer,
                                               .noticeCard = notice.has_value(),
                                               .connected = status.connected,
                                               .messages = static_cast<int>(messages.size())});
    items.push_back(
        below(8, ConnectionVisual(c.state, scene, server ? std::optional(server->id) : std::nullopt,
                                  serverIndexOf(c, server), &app::windowActive())));
    if (compactPanel)
      items.push_back(below(14, atMost(380, ServerSelectorRow(c))));
    items.push_back(below(16, DesktopConnectButton(c)));
    // With a tick notifier, only the statistics row rebuilds on each tick; without one, it is
    // built once with the panel.
    if (ticks)
      items.push_back(NotifierBuilder<std::int64_t>(
          *ticks, [&c](Place& p, const std::int64_t&) { return statisticsRow(p, c); }));
    else
      items.push_back(statisticsRow(place, c));
    if (status.connected)
      items.push_back(Padding(
          Insets{0, 6, 0, 0},
          keyed("pcPause", quietButton(place, "pause_rounded", 18, localizedText(place, "pause"),
                                       13.5, [&place, &c] { showPauseSheet(place, c); }))));
    for (ViewRef& m : messages)
      items.push_back(Padding(Insets{0, 6, 0, 0}, atMost(460, std::move(m))));

    // A minimum height equal to the panel keeps a short column centred; a taller one scrolls.
    return ScrollView(
        Limits({.minHeight = size.height},
               Center(Padding(Insets{28, 22, 28, 20},
                              Column(std::move(items), {.mainSize = MainSize::min})))));
  });
}

namespace {

// Listens to the controller's tick for as long as the state lives, moving the listener when the
// controller changes. It mirrors the tick into ticks_, which the status panel's statistics row
// watches.
class HomePageState final : public State<DesktopHomePage> {
  void initState() override { listen(); }
  void didUpdate(const DesktopHomePage& old) override {
    if (old.controller != view().controller) {
      // Without this, the old controller would keep calling into this state with the old
      // reference.
      unlisten(*old.controller);
      listen();
    }
  }
  void dispose() override {
    *alive_ = false;
    unlisten(*view().controller);
  }
  void listen() {
    AppController& c = *view().controller;
    // Copies the current value at once, so ticks_ is right before the first change arrives.
    ticks_.set(c.tick.value());
    tickListener_ = c.tick.AddListener([this, &c] { ticks_.set(c.tick.value()); });
  }
  void unlisten(AppController& c) { c.tick.RemoveListener(tickListener_); }

  ViewRef build(Place&) override {
    return ControllerBuilder(*view().controller, [this](Place& place) { return content(place); });
  }

  ViewRef content(Place& place) {
    AppController& c = *view().controller;
    // The shell keeps hidden pages mounted with their tickers off: the page takes the keys each
    // time it is shown again.
    const bool shown = TickerSwitch::of(place);
    // Focus is requested only when the page goes from hidden to shown, and after the frame so the
    // focus node is in the tree. The alive check covers a state disposed before the callback runs.
    if (shown && !shown_)
      place.afterFrame([this, alive = alive_] {
        if (*alive)
          pageFocus_.requestFocus();
      });
    shown_ = shown;
    return WidthBuilder([this, &c](Place& place, double width) -> ViewRef {
      const bool wide = width >= kHomeWideFrom;
      // Enter is ignored while connecting, just as the button's tap is.
      std::vector<Shortcuts::Binding> keys{{{"Enter"}, [this, &c] {
                                              if (c.state != ConnState::connecting)
                                                pressConnect(c, alive_);
                                            }}};
      std::vector<ViewRef> row{Flexed(DesktopStatusPanel(c, !wide, &ticks_))};
      if (wide) {
        // Ctrl+F is bound only when wide, because only then is the locations panel with its filter
        // built.
        keys.push_back({{.key = "f", .ctrl = true}, [this] { filterFocus_.requestFocus(); }});
        const Theme& th = themeOf(place);
        const bool dark = th.brightness == Brightness::dark;
        row.push_back(
            SizedArea(300, kInfinity,
                      Decorated({.fill = Color::rgb(0x000000).atOpacity(dark ? 8 : 2),
                                 .border = Border::onStart({th.colors.outlineVariant, 1})},
                                LocationsPanel(c, filterFocus_))));
      }
      // Autofocus gives the page the keys when first built. Because tabbing is off on this node,
      // the keys only reach it when focus is requested.
      return Shortcuts(std::move(keys),
                       Focus(pageFocus_, Row(std::move(row), {.crossAlign = CrossAlign::stretch}),
                             {.autofocus = true, .canTab = false}));
    });
  }

  FocusNode filterFocus_, pageFocus_;
  Notifier<std::int64_t> ticks_;
  std::uint64_t tickListener_ = 0;
  bool shown_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<StateBase> DesktopHomePage::createState() const {
  return std::make_unique<HomePageState>();
}

namespace {

app::Task<void> pauseFor(AppController& c, std::chrono::minutes length) {
  // Example: 5 minutes becomes 300,000,000 microseconds.
  const app::Answer<void> paused = co_await c.bridge().pause(
      std::chrono::duration_cast<std::chrono::microseconds>(length).count());
  // The page shows the pause only when the service's state event says so.
  if (!paused)
    app::Log("pause: " + paused.error().Text());
}

}  // namespace

// Keeps the addresses of the controller and the home page's place, so the sheet's builder and taps
// can reach them after this call returns.
void showPauseSheet(Place& place, AppController& controller) {
  AppController* c = &controller;
  Place* home = &place;
  (void)showAppSheet(
      place,
      [c, home](Place& sheet) -> ViewRef {
        const Theme& th = themeOf(sheet);
        std::vector<ViewRef> items{Text(localizedText(sheet, "pauseTitle"),
                                        {.size = 17, .weight = 700, .color = th.colors.onSurface},
                                        {.align = TextAlign::center}),
                                   SizedArea({}, 12)};
        struct Option {
          const char* key;
          int minutes;
        };
        // Looked up when the sheet is built; when there is none, a tap leaves the sheet open.
        NavigatorHandle* nav = Navigator::of(sheet);
        for (const Option o : {Option{"pause5", 5}, Option{"pause15", 15}, Option{"pause60", 60}})
          items.push_back(below(
              8,
              keyed(o.key,
                    AppCard(
                        Row({Icon("pause_circle_outline_rounded", 22, kAccent), SizedArea(12, {}),
                             Flexed(Text(localizedText(sheet, o.key),
                                         {.size = 15, .weight = 600, .color = th.colors.onSurface},
                                         kOneLine))}),
                        {.padding = DirectionalInsets::symmetric(14, 13),
                         .onTap = [c, nav, home, minutes = o.minutes] {
                           if (nav)
                             nav->pop();
                           // The pause button goes once paused: the keys stay with the connect
                           // button beside it, which resumes, rather than going nowhere.
                           if (focusIsInKeyed(*home, "pcPause"))
                             (void)focusKeyed(*home, "pcConnect");
                           // The pause runs as a detached task. A failure is only logged, and the
                           // page's state doesn't change.
                           app::spawn(pauseFor(*c, std::chrono::minutes(minutes)));
                         }}))));
        return Padding(Insets{20, 0, 20, 12},
                       Column(std::move(items),
                              {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch}));
      },
      {.fill = cardColor(place), .radii = Radii::top(24), .dragHandle = true});
}

}  // namespace zivo::screens
