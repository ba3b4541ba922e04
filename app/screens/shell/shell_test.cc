/*
 * Drives the desktop shell and its parts through a UI tester on a scripted host. Each test builds
 * a Shell fixture and mounts a view under a theme, a locale and a navigator. It then alternates
 * draining the app loop with pumping frames, so host answers arrive before the frame that shows
 * them is checked. The tests find rendered views by key or type and inspect the calls the host
 * received. They cover rail width and tooltips, page switching and ticker state, the kill-switch
 * read and write, the window-theme sync, the service banner, partial repaints and keyboard reach.
 */
#include "app/screens/shell/shell.h"

#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/async/loop.h"
#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/screens/home/home.h"
#include "app/screens/protection/protection.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/format.h"
#include "app/screens/theme/theme.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {
namespace {

using namespace std::chrono_literals;
using app::ChannelMap;
using app::ConnState;
using app::MethodResponse;
using ui::Tester;

// A getProtect answer carrying the given kill switch; lanAccess is always true, so a test can tell
// a real reading (true) from none (nullopt) in lanAccessNotifier.
MethodResponse protect(bool killSwitch) {
  return MethodResponse::Success(ChannelMap{{"killSwitch", killSwitch}, {"lanAccess", true}});
}

// The shell in a theme, a language and a navigator of its own, on a scripted host; the app's
// tasks and the tree's frames share the loop's clock. Logged lines and escaped failures are
// kept.
struct Shell {
  app::TestLoop loop;
  app::ScriptedHost host;
  // Both callbacks do nothing; tests push the desktop program's state texts through events.Emit.
  app::StateEvents events{[] {}, [] {}};
  app::NativeBridge bridge{host, events};
  // Members are built in declaration order: host and events before the bridge that borrows them,
  // and the bridge before the controller that borrows it.
  app::AppController controller{bridge};
  std::shared_ptr<const ui::Theme> light =
      std::make_shared<const ui::Theme>(buildTheme(ui::Brightness::light));
  std::shared_ptr<const ui::Theme> dark =
      std::make_shared<const ui::Theme>(buildTheme(ui::Brightness::dark));
  std::vector<std::string> logged, escaped;
  Tester t;

  // The 1000 px default is above kShellWideWidth, so a default Shell shows the wide rail.
  explicit Shell(ui::Size size = {1000, 660}) : t(size, 1, loop.clock()) {
    // These notifiers outlive each fixture; clearing them starts every test from "not yet read",
    // which the disabled-until-read checks depend on.
    killSwitchNotifier().set(std::nullopt);
    lanAccessNotifier().set(std::nullopt);
    // Default answers: a read with the kill switch off and a setWindowTheme that succeeds, so a
    // plain mount logs nothing; tests replace entries before mounting or tapping.
    host.answers["getProtect"] = protect(false);
    host.answers["setWindowTheme"] = MethodResponse::Success({});
    // Both hooks are process-wide, so the destructor resets them before this fixture's vectors are
    // destroyed.
    app::SetLogSink([this](const std::string& line) { logged.push_back(line); });
    app::SetCrashHook([this](const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        escaped.push_back(e.what());
      } catch (...) {
        escaped.push_back("unknown exception");
      }
    });
  }
  ~Shell() {
    // Mounting a 1×1 box first removes the shell, so no view of it is mounted when the controller
    // is disposed; the drain then runs what disposal queued, and only after that are the hooks
    // into this object cleared.
    t.mount(ui::SizedArea(1, 1));
    controller.dispose();
    loop.Drain();
    app::SetLogSink(nullptr);
    app::SetCrashHook(nullptr);
  }

  // Remounting a matching tree with another width or brightness is how later tests change the
  // layout or theme without losing the shell's state.
  void mount(ui::ViewRef view, bool isDark = false, std::string language = "en") {
    t.mount(ui::ThemeScope<ui::Theme>(
        isDark ? dark : light,
        appLocaleScope(std::move(language), ui::Navigator(std::move(view)))));
  }
  void mountShell(bool isDark = false, std::string language = "en") {
    mount(DesktopShell(controller), isDark, std::move(language));
  }
  // The host's answers, then the frame they ask for.
  void settle(std::chrono::milliseconds d = 0ms) {
    // The first drain delivers queued host answers, the pump advances by d and builds a frame, the
    // second drain runs tasks that frame started, and the last pump shows their results.
    loop.Drain();
    t.pump(d);
    loop.Drain();
    t.pump();
  }
  bool showsText(const char* text) const { return !t.all(Tester::findText(text)).empty(); }
  // Null when no view has the key; the row's view exposes its value and its onChange, whose
  // absence means the row is disabled.
  const QuickToggleRow* row(const char* key) const {
    auto found = t.one(Tester::findKey(key));
    return found ? found->as<QuickToggleRow>() : nullptr;
  }
  // Arguments of every call to `method`, in the order sent, so tests can assert on call counts.
  std::vector<ChannelMap> sent(const std::string& method) const {
    std::vector<ChannelMap> out;
    for (const auto& [m, args] : host.sent)
      if (m == method)
        out.push_back(args.Get<ChannelMap>());
    return out;
  }
};

TEST(DesktopShell, RailIsWideFrom860PxAndCompactBelowWithTooltipsAfterHalfASecond) {
  struct Row {
    double width;
    const char* language;
    double rail;
    bool labels;
  };
  // Widths sit one pixel either side of 860, and Arabic checks the right-to-left side: for 1000 px
  // wide, the rail's x must be 1000 − 248 = 752.
  for (const Row& r : {Row{860, "en", kRailWide, true}, Row{859, "en", kRailCompact, false},
                       Row{1000, "ar", kRailWide, true}, Row{700, "ar", kRailCompact, false}}) {
    SCOPED_TRACE(std::to_string(r.width) + r.language);
    Shell s({r.width, 660});
    s.mountShell(false, r.language);
    s.settle();
    auto rail = s.t.rectOf(Tester::findType<NavRail>());
    ASSERT_TRUE(rail.has_value());
    EXPECT_EQ(rail->width, r.rail);
    const bool rtl = std::string(r.language) == "ar";
    EXPECT_EQ(rail->x, rtl ? r.width - r.rail : 0) << "the rail stands at the start side";
    const std::string stats = localizedText(r.language, "sectionStats");
    const std::string railText = s.t.one(Tester::findType<NavRail>())->text();
    EXPECT_EQ(railText.find("Zivo VPN") != std::string::npos, r.labels);
    EXPECT_EQ(railText.find(stats) != std::string::npos, r.labels);
    if (r.labels)
      continue;
    // The usage page's own title is the one text of the label before the tooltip.
    const auto labels = [&] { return s.t.all(Tester::findText(stats)).size(); };
    // Hovering entry 1 starts the tooltip delay; 499 ms leaves it 1 ms short of kRailTooltipDelay,
    // and the next 1 ms crosses it, taking the count of matching texts from 1 to 2.
    ASSERT_TRUE(s.t.hover(Tester::findKey("pcNav1")).has_value());
    s.settle(499ms);
    EXPECT_EQ(labels(), 1u);
    s.settle(1ms);
    EXPECT_EQ(labels(), 2u) << "the tooltip after 500 ms";
  }
}

TEST(DesktopShell, RailEntriesSwitchPagesThatKeepTheirStateAndStopWhenHidden) {
  Shell s;
  s.mount(
      ui::Align(ui::Alignment::topLeft(), ui::SizedArea(1000, 660, DesktopShell(s.controller))));
  s.settle();
  auto home = s.t.one(Tester::findType<HomeScreen>());
  ASSERT_TRUE(home.has_value());
  // The node's address is compared after remounts and page switches, to show the home page was
  // kept rather than rebuilt.
  const ui::Node* homeNode = &home->node();
  // A page ticks when its keyed TickerSwitch is enabled; a missing key counts as not ticking.
  auto ticking = [&s](const char* page) {
    auto found = s.t.one(Tester::findKey(page));
    return found && found->as<ui::TickerSwitch>()->enabled;
  };
  EXPECT_TRUE(ticking("page0"));
  EXPECT_FALSE(ticking("page1"));

  ASSERT_TRUE(s.t.tap(Tester::findKey("pcNav1")).has_value());
  s.settle();
  EXPECT_FALSE(ticking("page0")) << "the hidden home page animates nothing";
  EXPECT_TRUE(ticking("page1"));
  EXPECT_TRUE(s.t.one(Tester::findType<NavRail>()).value().as<NavRail>()->current == 1);

  // The page stays through a switch to the compact rail and a theme change.
  s.mount(ui::Align(ui::Alignment::topLeft(), ui::SizedArea(700, 660, DesktopShell(s.controller))),
          true);
  s.settle();
  // 700 px is below kShellWideWidth, so the rail must have shrunk to the compact width.
  EXPECT_EQ(s.t.rectOf(Tester::findType<NavRail>())->width, kRailCompact);
  EXPECT_TRUE(ticking("page1"));

  ASSERT_TRUE(s.t.tap(Tester::findKey("pcNav0")).has_value());
  s.settle();
  EXPECT_TRUE(ticking("page0"));
  home = s.t.one(Tester::findType<HomeScreen>());
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(&home->node(), homeNode) << "the home page stayed mounted with its state";
}

TEST(QuickToggles, KillSwitchWaitsForTheReadShowsAChangeAtOnceThenWhatTheServiceHolds) {
  struct Row {
    const char* name;
    bool readFirst;
    std::optional<MethodResponse> setAnswer;  // none: refused
    bool readBack;
    bool failureLogged;
  };
  // readFirst is the first read, setAnswer is setKillSwitch's answer (none leaves the method
  // unanswered by the scripted host), and readBack is the read that follows the set.
  for (const Row& r : {
           Row{"taken", false, MethodResponse::Success({}), true, false},
           Row{"refused, read back as it was", false, MethodResponse::Error("denied", "no"), false,
               true},
           Row{"not implemented by the host", true, std::nullopt, true, true},
       }) {
    SCOPED_TRACE(r.name);
    Shell s;
    s.host.answers["getProtect"] = protect(r.readFirst);
    s.mountShell();
    const QuickToggleRow* kill = s.row("pcQuickKill");
    ASSERT_NE(kill, nullptr);
    // Before the first settle the read is unanswered, so the row shows off and has no onChange.
    EXPECT_FALSE(kill->value);
    EXPECT_FALSE(kill->onChange) << "disabled until read";

    s.settle();
    kill = s.row("pcQuickKill");
    EXPECT_EQ(kill->value, r.readFirst);
    ASSERT_TRUE(kill->onChange);

    if (r.setAnswer)
      s.host.answers["setKillSwitch"] = *r.setAnswer;
    // The next read is changed before the tap, so whatever follows the set returns readBack.
    s.host.answers["getProtect"] = protect(r.readBack);
    ASSERT_TRUE(s.t.tap(Tester::findKey("pcQuickKill")).has_value());
    // One pump without draining the loop renders the new value before the host has answered the
    // set.
    s.t.pump();
    EXPECT_EQ(s.row("pcQuickKill")->value, !r.readFirst) << "moves at once";
    // Two settles give both the set and the read that follows it time to be answered and shown.
    s.settle();
    s.settle();
    EXPECT_EQ(s.row("pcQuickKill")->value, r.readBack);
    ASSERT_EQ(s.sent("setKillSwitch").size(), 1u);
    EXPECT_EQ(s.sent("setKillSwitch")[0].at("on"), app::ChannelValue(!r.readFirst));
    // A refused or unanswered set logs exactly one line; a taken one logs none.
    EXPECT_EQ(s.logged.size(), r.failureLogged ? 1u : 0u);
    EXPECT_TRUE(s.escaped.empty()) << "a refusal is no crash";
  }
}

TEST(QuickToggles, AdBlockingIsDisabledWhileConnectingAndKeepsItsValue) {
  for (ConnState state :
       {ConnState::disconnected, ConnState::connecting, ConnState::connected, ConnState::error}) {
    SCOPED_TRACE(std::string(app::Name(state)));
    Shell s;
    // Fields are set before mounting, so the first build already sees them.
    s.controller.state = state;
    s.controller.blockAds = true;
    s.mountShell();
    s.settle();
    const QuickToggleRow* ads = s.row("pcQuickAds");
    ASSERT_NE(ads, nullptr);
    EXPECT_TRUE(ads->value);
    // Of the four states only connecting leaves onChange null, while the value stays true in all
    // of them.
    EXPECT_EQ(static_cast<bool>(ads->onChange), state != ConnState::connecting);
  }
}

// A title that wraps (Japanese, German) ends 8 px before its switch, at the row's end side.
TEST(QuickToggles, TitlesKeepClearOfTheirSwitches) {
  // The switch's width, 52 × 0.75 = 39 px, so each title must leave at least 47 px to the row's
  // end edge.
  constexpr double kSwitch = 52 * 0.75;
  for (const char* language : {"ja", "de", "ar"}) {
    Shell s;
    s.mountShell(false, language);
    s.settle();
    for (const char* key : {"pcQuickKill", "pcQuickAds"}) {
      const ui::Rect row = *s.t.rectOf(Tester::findKey(key));
      const std::string title = localizedText(
          language, std::string_view(key) == "pcQuickKill" ? "killSwitch" : "blockAdsTitle");
      const ui::Rect box = *s.t.rectOf(Tester::findText(title));
      // In Arabic the row's end is its left edge, so the room is measured from the row's x to the
      // title's x.
      const double room =
          std::string_view(language) == "ar" ? box.x - row.x : row.right() - box.right();
      EXPECT_GE(room, kSwitch + 8) << language << " " << key;
    }
  }
}

TEST(StatusPill, DotAndTextFollowTheConnection) {
  // Making UTC the ICU default zone keeps the paused text independent of the machine's zone.
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
  constexpr std::int64_t kPauseEnd = 1'797'345'000'000;  // 14:30 UTC
  app::ServerEntry server;
  server.id = "de";
  server.name = "Frankfurt";
  struct Row {
    const char* name;
    ConnState state;
    std::optional<std::int64_t> pausedUntil;
    bool withServer;
    bool compact;
    ui::Color dot;
    std::string text;
  };
  // The off and error dots use the light theme, which is the one mount() applies by default.
  const ui::Color muted = buildTheme(ui::Brightness::light).colors.onSurfaceVariant;
  const ui::Color error = buildTheme(ui::Brightness::light).colors.error;
  for (const Row& r : {
           Row{"connected",
               ConnState::connected,
               {},
               true,
               false,
               kConnectedGreen,
               "Connected · Frankfurt"},
           Row{"connected, no server",
               ConnState::connected,
               {},
               false,
               false,
               kConnectedGreen,
               "Connected"},
           Row{"connecting", ConnState::connecting, {}, true, false, kAccent, "Connecting…"},
           Row{"error", ConnState::error, {}, false, false, error, "Not connected"},
           Row{"paused", ConnState::disconnected, kPauseEnd, false, false, kAccent,
               "Paused until " + isolatedFigure(formatTimeOfDay("en", kPauseEnd))},
           Row{"off", ConnState::disconnected, {}, false, false, muted, "Not connected"},
           Row{"compact: the dot alone", ConnState::connected, {}, true, true, kConnectedGreen, ""},
       }) {
    SCOPED_TRACE(r.name);
    Shell s;
    s.controller.state = r.state;
    s.controller.pausedUntil = r.pausedUntil;
    if (r.withServer)
      s.controller.currentServer = server;
    // The pill is mounted alone, so text() is its whole text; compact, that text is empty because
    // it moves to a tooltip.
    s.mount(StatusPill(s.controller, r.compact));
    auto dot = s.t.one(Tester::findKey("pcStatusDot"));
    ASSERT_TRUE(dot.has_value());
    EXPECT_EQ(dot->as<ui::Decorated>()->decoration.fill, r.dot);
    auto pill = s.t.one(Tester::findType<StatusPill>());
    EXPECT_EQ(pill->text(), r.text);
  }
}

TEST(FormatTimeOfDay, FollowsTheLanguagesClock) {
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
  constexpr std::int64_t kAt = 1'797'345'000'000;  // 2026-12-15 14:30 UTC
  // English uses the 12-hour clock, so 14:30 shows as 2:30 with PM; find avoids pinning the
  // spacing before PM.
  EXPECT_NE(formatTimeOfDay("en", kAt).find("2:30"), std::string::npos);
  EXPECT_NE(formatTimeOfDay("en", kAt).find("PM"), std::string::npos);
  EXPECT_EQ(formatTimeOfDay("de", kAt), "14:30");
  EXPECT_EQ(formatTimeOfDay("ru", kAt), "14:30");
}

TEST(DesktopShell, WindowThemeIsSentOncePerChange) {
  Shell s;
  s.mountShell(false);
  s.settle();
  // neither notifyChanged nor remounting with the same brightness changes the pair, so the sends
  // are light, dark and light, and the repeated dark mount sends nothing.
  s.controller.notifyChanged();
  s.mountShell(false);
  s.settle();
  s.mountShell(true);
  s.settle();
  s.mountShell(true);
  s.settle();
  s.mountShell(false);
  s.settle();
  const std::vector<ChannelMap> sent = s.sent("setWindowTheme");
  ASSERT_EQ(sent.size(), 3u);
  // The page backgrounds expected with each brightness, compared as the integers the host
  // receives.
  const std::pair<bool, std::int64_t> want[] = {
      {false, 0xFFF3F4F6}, {true, 0xFF131518}, {false, 0xFFF3F4F6}};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].at("dark"), app::ChannelValue(want[i].first)) << i;
    EXPECT_EQ(sent[i].at("color"), app::ChannelValue(want[i].second)) << i;
  }
}

TEST(ServiceBanner, FixStartsTheServiceOrOpensTheSite) {
  struct Row {
    const char* state;
    const char* message;
    const char* button;
    bool repairs;
  };
  for (const Row& r : {Row{"stopped", "serviceStopped", "serviceRepair", true},
                       Row{"missing", "serviceMissing", "serviceReinstall", false}}) {
    SCOPED_TRACE(r.state);
    Shell s;
    s.host.answers["openUrl"] = MethodResponse::Success(true);
    int repairs = 0;
    // The bridge's banner slot is called with the status text and the repair callback; "stopped"
    // must repair, and "missing" must open siteUrl() through openUrl.
    s.mount(serviceBannerFor(s.bridge)(r.state, [&repairs] { ++repairs; }));
    EXPECT_TRUE(s.showsText(localizedText("en", r.message).c_str()));
    EXPECT_TRUE(s.showsText(localizedText("en", r.button).c_str()));
    ASSERT_TRUE(s.t.tap(Tester::findKey("serviceFix")).has_value());
    s.settle();
    EXPECT_EQ(repairs, r.repairs ? 1 : 0);
    const std::vector<ChannelMap> opened = s.sent("openUrl");
    ASSERT_EQ(opened.size(), r.repairs ? 0u : 1u);
    if (!r.repairs) {
      EXPECT_EQ(opened[0].at("url"), app::ChannelValue(std::string(siteUrl())));
    }
  }
}

// The window's frames paint only what changed; through hovers, page switches and the settings
// categories each frame must still equal the whole shell painted afresh (a dropped backdrop once
// left the "Home" item as the host cleared it).
TEST(DesktopShell, PartialRepaintsThroughTheRailAndCategoriesMatchAFullPaint) {
  Shell s;
  s.mountShell();
  s.settle();
  // The shell must first reach a still frame, so the first hover starts from a fully painted
  // window.
  ASSERT_TRUE(s.t.settle());
  // The category keys exist only once pcNav2 has opened the settings page, so this order matters.
  for (const char* key : {"pcNav1", "pcNav2", "pcCat3", "pcCat4", "pcNav0"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(s.t.hover(Tester::findKey(key)).has_value());
    s.settle();
    ASSERT_TRUE(s.t.tap(Tester::findKey(key)).has_value());
    s.settle();
    // pixelsUnlikeFullPaint counts the pixels where the partially repainted frame differs from
    // painting the whole tree again.
    EXPECT_EQ(s.t.pixelsUnlikeFullPaint(), 0) << "after the tap";
    ASSERT_TRUE(s.t.settle());
    EXPECT_EQ(s.t.pixelsUnlikeFullPaint(), 0) << "settled";
  }
}

// While the service is away the desktop program answers the protection settings with its
// fallback, which is no reading: the quick toggle stays as not yet read, and once the pipe is
// back (the desktop program then sends the service's state) it shows what the service holds.
TEST(DesktopShell, TheKillSwitchOfAServiceThatIsAwayIsNotRead) {
  Shell s;
  // An answer flagged fallback carries a killSwitch of false that must not be taken as a reading.
  const MethodResponse away = MethodResponse::Success(
      ChannelMap{{"fallback", true}, {"killSwitch", false}, {"lanAccess", true}});
  s.host.answers["getProtect"] = away;
  std::vector<std::optional<bool>> held;
  // Every value the notifier takes is recorded, so the end can check it never held false, even
  // briefly.
  auto sub = killSwitchNotifier().listen([&] { held.push_back(killSwitchNotifier().value()); });
  bool showedOff = false;
  const auto look = [&] {
    const QuickToggleRow* kill = s.row("pcQuickKill");
    EXPECT_NE(kill, nullptr);
    if (!kill)
      return false;
    if (kill->onChange && !kill->value)
      showedOff = true;
    return kill->onChange && kill->value;
  };
  s.mountShell();
  // Forty settles of 500 ms span 20 s, and the row must stay unread throughout, including after
  // the state text sent on pass 10.
  for (int i = 0; i < 40; ++i) {  // 20 s away, the desktop program's state texts meanwhile
    s.settle(500ms);
    EXPECT_FALSE(look());
    if (i == 10)
      s.events.Emit(app::ChannelValue("disconnected"));
  }
  // LAN access also stays unread, since the fallback's lanAccess was ignored too.
  EXPECT_EQ(lanAccessNotifier().value(), std::nullopt);

  // The service is started; its pipe comes back, and the desktop program sends the state.
  s.host.answers["getProtect"] = protect(true);
  // The state text sent after the answer changes leads to a new read; the loop allows four 500 ms
  // settles for the row to turn on.
  s.events.Emit(app::ChannelValue("disconnected"));
  bool on = false;
  for (int i = 0; i < 4 && !on; ++i) {
    s.settle(500ms);
    on = look();
  }
  EXPECT_TRUE(on) << "on within 2 s of the pipe's return";
  // Any frame showing an enabled row set to off would have shown the fallback's false.
  EXPECT_FALSE(showedOff);
  for (const std::optional<bool>& v : held)
    EXPECT_NE(v, std::optional<bool>(false));
  EXPECT_EQ(lanAccessNotifier().value(), true);
  sub.cancel();
}

}  // namespace
}  // namespace zivo::screens

namespace zivo::screens {
namespace {

// The rail, wide and compact, and every page behind it take the keyboard: no control takes a
// click without a stop of Tab, and Enter on a rail entry opens its page.
TEST(DesktopShell, TheRailAndItsPagesByKeyboardAlone) {
  // 859 is one pixel under kShellWideWidth, so both the wide and compact rails are covered.
  for (const double width : {1000.0, 859.0}) {
    SCOPED_TRACE(width);
    Shell s({width, 660});
    s.mountShell();
    s.settle();
    // untabbable lists controls that take a click but have no Tab stop.
    EXPECT_TRUE(s.t.untabbable().empty()) << s.t.untabbable().front().view().key;
    // While home is shown, Tab must not reach the settings page's first category, because hidden
    // pages stay out of the focus order.
    EXPECT_FALSE(s.t.tabTo(Tester::findKey("pcCat0"), 80)) << "Tab went into a hidden page";
    ASSERT_TRUE(s.t.tabTo(Tester::findKey("pcNav2")));
    EXPECT_TRUE(s.t.key({.key = "Enter"}));
    s.settle();
    ASSERT_TRUE(s.t.tabTo(Tester::findKey("pcCat0"))) << "the settings page is shown";
    ASSERT_TRUE(s.t.tabTo(Tester::findKey("pcQuickAds")));
    // Space on the focused ad-blocking row switches ad blocking on.
    EXPECT_TRUE(s.t.key({.key = " "}));
    s.settle();
    EXPECT_TRUE(s.controller.blockAds);
  }
}

}  // namespace
}  // namespace zivo::screens
