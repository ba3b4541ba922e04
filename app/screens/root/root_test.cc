/*
 * Tests the root's stage sequence and its frame against a scripted host. Each test builds a Root
 * fixture whose start-up is held on a future, mounts the app, and steps the tester and the test
 * loop together through pump. It then checks which keyed stage, scope or frame the tree holds.
 * Tables drive the launch timings, the frame's theme and language, and the intro reveal's curve.
 */
#include "app/screens/root/root.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/screens/art/launch.h"
#include "app/screens/shell/shell.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {
namespace {

using namespace std::chrono_literals;
using ui::Tester;

// A controller on a scripted host, a start-up held until the test lets it finish, and a tester
// on the loop's clock, so the app's tasks and the tree's frames share one time.
struct Root {
  app::TestLoop loop;
  app::ScriptedHost host;
  app::StateEvents events{[] {}, [] {}};
  app::NativeBridge bridge{host, events};
  app::AppController controller{bridge};
  app::Future<bool> ready;
  bool onboardedAtStart = false;
  // 600 by 500 at ratio 1 on the loop's clock, so timers in tasks and frames in the tree advance
  // together.
  Tester t{{600, 500}, 1, loop.clock()};

  // A start-up still held ends here, so no coroutine is left waiting.
  ~Root() {
    // Releases a start-up that was never let go and drains the loop before the members go, so no
    // coroutine is left holding them.
    ready.Set(true);
    loop.Drain();
  }

  // The start-up's body lives in the test, not in the closure the view holds, which goes when
  // the view is replaced.
  static app::Task<void> heldStartUp(Root& r) {
    // Sets onboarded only after the wait, so each test chooses what the controller holds when
    // start-up ends.
    co_await r.ready;
    r.controller.onboarded = r.onboardedAtStart;
  }
  void mount() {
    t.mount(VpnApp(controller, [this] { return heldStartUp(*this); }));
  }
  void pump(std::chrono::milliseconds d) {
    // Advances the tree, runs the tasks its timers woke, then pumps a frame with no time so the
    // tree shows what those tasks changed.
    t.pump(d);
    loop.Drain();
    t.pump();
  }
  bool shows(const char* key) const { return !t.all(Tester::findKey(key)).empty(); }
  // The launch animation's picture: changes exactly when its frame does.
  std::optional<std::uint64_t> launchFrame() const {
    auto found = t.all(Tester::findType<LaunchAnimation>());
    if (found.empty())
      return std::nullopt;
    // The animation's first child is the painted view, and its version serves as the frame number;
    // none once the launch screen is gone.
    return dynamic_cast<const ui::Painted&>(found[0].node().children()[0]->view()).version;
  }
};

TEST(AppRoot, LaunchStaysForTheStartUpAndTheAnimationOrATap) {
  struct Row {
    const char* name;
    std::optional<int> readyAt, tapAt;  // ms after mounting
    bool onboarded;
    const char* next;           // the stage after the launch
    std::optional<int> nextAt;  // when it comes; none: the launch stays
  };
  // A quick start-up waits for the animation's end at about 1900 ms. A tap before ready only
  // clears the animation wait, so the switch comes when ready does. A tap after ready switches at
  // once. With ready never set in the loop, no next stage comes.
  for (const Row& r : {
           Row{"a quick start-up waits for the animation", 500, {}, false, "intro", 1900},
           Row{"a slow one is waited for", 3000, {}, false, "intro", 3000},
           Row{"a tap before ready ends nothing", 1000, 400, false, "intro", 1000},
           Row{"a tap after ready switches at once", 300, 800, false, "intro", 800},
           Row{"no start-up, no next stage", {}, 400, false, "intro", {}},
           Row{"onboarded goes to the shell", 500, {}, true, "shell", 1900},
       }) {
    SCOPED_TRACE(r.name);
    Root root;
    root.onboardedAtStart = r.onboarded;
    root.mount();
    std::optional<int> seen;
    std::optional<std::uint64_t> frameAtTap;
    bool playsOn = false;
    // Steps of 50 ms up to 4 s; seen is the end of the step in which the next stage first shows,
    // so a switch due at nextAt shows at nextAt or one step later.
    for (int ms = 0; ms <= 4000 && !seen; ms += 50) {
      if (r.readyAt && ms == *r.readyAt)
        root.ready.Set(true);
      if (r.tapAt && ms == *r.tapAt) {
        // Records the frame at the tap, to see later whether the animation still moves.
        ASSERT_TRUE(root.t.tap(Tester::findKey("launch")).has_value());
        frameAtTap = root.launchFrame();
      }
      root.pump(50ms);
      if (frameAtTap && root.launchFrame() && root.launchFrame() != frameAtTap)
        playsOn = true;
      if (root.shows(r.next))
        seen = ms + 50;
    }
    EXPECT_EQ(seen.has_value(), r.nextAt.has_value());
    if (seen && r.nextAt) {
      EXPECT_GE(*seen, *r.nextAt);
      EXPECT_LE(*seen, *r.nextAt + 50);
    }
    // With no next stage the tap must not freeze the animation: some later frame differs from the
    // one at the tap.
    if (r.tapAt && !r.nextAt) {
      EXPECT_TRUE(playsOn) << "the tap does not stop the animation";
    }
    // The other stage never shows, so an onboarded user skips the intro and a new one never
    // reaches the shell.
    EXPECT_FALSE(root.shows(r.onboarded ? "intro" : "shell"));
    if (seen) {
      EXPECT_TRUE(root.t.settle());
      EXPECT_FALSE(root.shows("launch")) << "gone after the cross-fade";
    }
  }
}

TEST(AppRoot, GetStartedTwiceLeavesOnce) {
  Root root;
  root.mount();
  root.ready.Set(true);
  root.pump(2000ms);
  ASSERT_TRUE(root.t.settle());
  ASSERT_TRUE(root.shows("intro"));
  ASSERT_TRUE(root.shows("pcStartsNote"));
  int notified = 0;
  // Counts controller notifications from here on, so only those that getStarted causes are seen.
  root.controller.addListener([&] { ++notified; });

  ASSERT_TRUE(root.t.tap(Tester::findKey("getStarted")).has_value());
  root.pump(300ms);
  // The second tap at 300 ms still finds the button but reaches no callback: onboarding lands 700
  // ms after the first tap, not after the second, and notifies once.
  EXPECT_TRUE(root.t.tap(Tester::findKey("getStarted")).has_value());
  root.pump(399ms);
  EXPECT_FALSE(root.controller.onboarded);
  root.pump(1ms);
  EXPECT_TRUE(root.controller.onboarded);
  EXPECT_EQ(notified, 1);
  root.pump(1000ms);
  EXPECT_TRUE(root.t.settle());
  EXPECT_TRUE(root.shows("shell"));
  EXPECT_FALSE(root.shows("intro"));
  EXPECT_EQ(notified, 1);
}

TEST(AppRoot, AHiddenWindowFreezesTheAnimation) {
  Root root;
  root.mount();
  root.ready.Set(true);
  root.pump(500ms);
  const auto before = root.launchFrame();
  // windowVisible is one notifier for the whole run, and it is set back to true below. The first
  // 16 ms lets the ticker switch take effect; then a whole second passes on the same frame with no
  // frame requested.
  windowVisible().set(false);
  root.pump(16ms);
  const auto hidden = root.launchFrame();
  root.pump(1000ms);
  EXPECT_EQ(root.launchFrame(), hidden);
  EXPECT_FALSE(root.t.tree().frameRequested()) << "no frames while hidden";
  windowVisible().set(true);
  root.pump(16ms);
  root.pump(16ms);
  // Two frames after showing again, the picture has moved past both the hidden frame and the one
  // before hiding.
  EXPECT_NE(root.launchFrame(), hidden);
  EXPECT_NE(root.launchFrame(), before);
  // The second spent hidden moves the end of the launch by as much.
  root.pump(1300ms);
  // About 500 + 32 + 1300 ms of visible time have passed, under the launch's 1900 ms, so it stays;
  // 200 ms more passes its end.
  EXPECT_TRUE(root.shows("launch"));
  EXPECT_FALSE(root.shows("intro"));
  root.pump(200ms);
  EXPECT_TRUE(root.shows("intro"));
}

// The desktop program's tray calls, none of which the test makes.
struct SilentTray final : app::TrayChannel {
  // The handler is dropped, so no tray command ever reaches the app.
  void setHandler(Handler) override {}
};

TEST(AppRoot, TheShellStandsUnderTheServiceBannerUntilTheServiceRuns) {
  SilentTray tray;  // outlives the tree
  Root root;
  // The service reports stopped, so the shell comes up under the banner; repairService is answered
  // so the repair can complete.
  root.host.answers["serviceStatus"] = app::MethodResponse::Success("stopped");
  root.host.answers["repairService"] = app::MethodResponse::Success({});
  root.onboardedAtStart = true;
  root.t.mount(VpnApp(
      root.controller, [&root] { return Root::heldStartUp(root); }, &tray));
  root.ready.Set(true);
  root.pump(2000ms);
  ASSERT_TRUE(root.t.settle());
  root.pump(16ms);
  EXPECT_EQ(root.t.all(Tester::findType<DesktopShell>()).size(), 1u);
  ASSERT_TRUE(root.shows("serviceFix"));

  // The status turns to running before the tap, so the banner's next read finds the service up.
  // After 5 s the banner is gone and there is still exactly one shell.
  root.host.answers["serviceStatus"] = app::MethodResponse::Success("running");
  ASSERT_TRUE(root.t.tap(Tester::findKey("serviceFix")).has_value());
  root.pump(16ms);
  EXPECT_EQ(root.host.Methods().back(), "repairService");
  root.pump(5000ms);
  EXPECT_FALSE(root.shows("serviceFix"));
  EXPECT_EQ(root.t.all(Tester::findType<DesktopShell>()).size(), 1u);
}

TEST(AppRoot, LeavingTheTreeDisposesTheController) {
  Root root;
  root.mount();
  // Mounting another view replaces the root, which disposes it and, with it, the controller.
  root.t.mount(ui::SizedArea(1, 1));
  EXPECT_FALSE(root.controller.token().alive());
  // A start-up finishing after that changes nothing.
  root.ready.Set(true);
  root.pump(16ms);
}

TEST(AppFrame, ThemeLanguageAndDirectionFollowTheController) {
  struct Row {
    app::ThemeMode mode;
    std::optional<std::string> language;
    const char* locale;
    bool dark;
    const char* want;
    ui::TextDirection direction;
  };
  // With no language set, the locale decides: ru_RU gives ru, ar_EG.UTF-8 gives ar written right
  // to left, and sw_KE falls back to en. A set language overrides the locale, so ru wins over
  // ar_EG.
  for (const Row& r : {
           Row{app::ThemeMode::system, std::nullopt, "ru_RU", false, "ru", ui::TextDirection::ltr},
           Row{app::ThemeMode::dark, std::nullopt, "ar_EG.UTF-8", true, "ar",
               ui::TextDirection::rtl},
           Row{app::ThemeMode::light, std::nullopt, "sw_KE.UTF-8", false, "en",
               ui::TextDirection::ltr},
           Row{app::ThemeMode::dark, "ru", "ar_EG", true, "ru", ui::TextDirection::ltr},
       }) {
    SCOPED_TRACE(r.locale);
    app::TestLoop loop;
    app::ScriptedHost host;
    app::StateEvents events{[] {}, [] {}};
    app::NativeBridge bridge{host, events};
    app::AppController c{bridge};
    c.themeMode = r.mode;
    c.language = r.language;
    c.locale = r.locale;
    const AppThemes themes = AppThemes::build();
    Tester t({400, 300}, 1, loop.clock());
    t.mount(AppFrame(c, themes, ui::SizedArea(10, 10)));
    auto locale = t.one(Tester::findType<ui::LocaleScope>());
    auto direction = t.one(Tester::findType<ui::DirectionScope>());
    auto theme = t.one(Tester::findType<ui::ThemeScope<ui::Theme>>());
    ASSERT_TRUE(locale && direction && theme);
    EXPECT_EQ(locale->as<ui::LocaleScope>()->language, r.want);
    EXPECT_EQ(direction->as<ui::DirectionScope>()->direction, r.direction);
    // Compares pointers, so the scope must hold the very theme object built for the row.
    EXPECT_EQ(theme->as<ui::ThemeScope<ui::Theme>>()->theme, r.dark ? themes.dark : themes.light);
  }
}

TEST(IntroReveal, EachBlockEasesInOverHalfTheEntrance) {
  struct Row {
    double start, entrance, opacity;
  };
  // Start 0.5 at 0.45 is before the reveal, start 0.2 at 0.95 is past its end at 0.7, and start
  // 0.35 at 0.6 is halfway through 0.35 to 0.85.
  for (const Row& r : {Row{0, 0, 0}, Row{0, 0.5, 1}, Row{0.5, 0.45, 0}, Row{0.5, 1, 1},
                       Row{0.35, 0.6, ui::kEaseOut(0.5)}, Row{0.2, 0.95, 1}}) {
    ui::Tester t({200, 200});
    t.mount(introReveal(ui::SizedArea(100, 40), r.start, r.entrance));
    auto opacity = t.one(Tester::findType<ui::Opacity>());
    auto slide = t.one(Tester::findType<ui::Slide>());
    ASSERT_TRUE(opacity && slide);
    EXPECT_NEAR(opacity->as<ui::Opacity>()->opacity, r.opacity, 1e-9)
        << r.start << " " << r.entrance;
    // The slide follows the opacity: 0.15 of the height when clear, 0 when fully shown.
    EXPECT_NEAR(slide->as<ui::Slide>()->fraction.y, 0.15 * (1 - r.opacity), 1e-9);
  }
}

}  // namespace
}  // namespace zivo::screens
