/*
 * Builds the top of the view tree: the root state picks its home stage (launch, intro or shell)
 * from its own two flags and the controller, and AppFrame wraps that home in the theme, the locale
 * and the navigator. The start-up task runs once from initState and sets ready_ when it ends,
 * while the launch screen's callback clears launchRunning_; the launch gives way only once both
 * have happened. The intro runs its own entrance animation and, on "Get started", a timer that
 * ends in the controller's setOnboarded, which rebuilds the root into the shell.
 */
#include "app/screens/root/root.h"

#include <algorithm>

#include "app/screens/art/art.h"
#include "app/screens/art/launch.h"
#include "app/screens/scene/scene.h"
#include "app/screens/shell/shell.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/components.h"
#include "app/screens/theme/controller_view.h"
#include "app/screens/theme/theme.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

using namespace ui;
using namespace std::chrono_literals;

namespace {

// A plain page: the theme's surface under the whole screen, the content inside the safe area.
ViewRef page(Place& place, ViewRef content) {
  const Insets safe = ScreenScope::of(place).safeArea;
  return Decorated({.fill = themeOf(place).colors.surface},
                   SizedArea(kInfinity, kInfinity, Padding(safe, std::move(content))));
}

ViewRef title(Place& place, double logo, double size, double spacing) {
  return Row({AppLogo(logo), SizedArea(10, 0),
              Text("Zivo VPN", {.size = size,
                                .weight = 800,
                                .letterSpacing = spacing,
                                .color = themeOf(place).colors.onSurface})},
             {.mainSize = MainSize::min});
}

// Holds the entrance animation, whose every tick rebuilds the page, and the leave timer; leaving_
// turns the scene to connecting and takes the button's callback away.
class IntroScreenState final : public State<IntroScreen> {
  std::unique_ptr<AnimationController> entrance_;
  Subscription tick_;
  bool leaving_ = false;
  TimerHandle leave_;

  void initState() override {
    entrance_ = std::make_unique<AnimationController>(place(), IntroScreen::kEntrance);
    // Each tick calls changed(), so build reads the new value; dispose cancels this subscription
    // before it stops the controller.
    tick_ = entrance_->listen([this] { changed(); });
    entrance_->forward(0);
  }
  void dispose() override {
    tick_.cancel();
    leave_.cancel();
    entrance_->stop();
  }

  // The "getStarted" action: a second press while leaving does nothing.
  void leaveIntro() {
    if (leaving_)
      return;
    changed([this] { leaving_ = true; });
    // leaving_ is set inside changed first, so the rebuild drops the button's callback. The timer
    // checks mounted() because the intro may be gone when it fires, and onDone may be empty.
    leave_ = after(place(), IntroScreen::kLeave, [this] {
      if (mounted() && view().onDone)
        view().onDone();
    });
  }

  ViewRef build(Place& place) override {
    const double e = entrance_->value();
    const Color text = themeOf(place).colors.onSurface;
    const Color muted = mutedTextColor(place);
    const double width = ScreenScope::of(place).size.width;
    // The scene is 72% of the width, kept within 200 to 300: a 600-wide screen gives 432, held to
    // 300, and a 250-wide one gives 180, raised to 200.
    const double scene = std::clamp(0.72 * width, 200.0, 300.0);
    const TextOptions centred{.align = TextAlign::center};
    ViewRef visual =
        ConnectionVisual(leaving_ ? app::ConnState::connecting : app::ConnState::disconnected,
                         scene, std::nullopt, 0, &app::windowActive());
    ViewRef middle = Center(Column(
        {visual, SizedArea(0, 20),
         introReveal(
             Text(localizedText(place, "intro1Title"),
                  {.size = 26, .weight = 800, .letterSpacing = -0.5, .color = text}, centred),
             0.2, e),
         SizedArea(0, 12),
         introReveal(Text(localizedText(place, "intro1Body"),
                          {.size = 15.5, .lineHeight = 1.45, .color = muted}, centred),
                     0.35, e)},
        {.mainSize = MainSize::min}));
    // Left empty once leaving, so a second press reaches no callback and setOnboarded runs only
    // once.
    std::function<void()> leave;
    if (!leaving_)
      leave = [this] { leaveIntro(); };
    ViewRef bottom = Column(
        {keyed("pcStartsNote", Text(localizedText(place, "pcStartsWithWindows"),
                                    {.size = 13, .weight = 600, .color = muted}, centred)),
         SizedArea(0, 14),
         keyed("getStarted", PrimaryButton(localizedText(place, "getStarted"),
                                           {.onPressed = std::move(leave), .autofocus = true}))},
        {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch});
    // The title reveals from 0, the two texts at 0.2 and 0.35 and the bottom block at 0.5, so the
    // blocks arrive one after another over the entrance.
    return page(place, Padding(Insets::symmetric(24, 16),
                               Column({introReveal(Center(title(place, 30, 22, -0.3)), 0, e),
                                       Flexed(middle), introReveal(bottom, 0.5, e)},
                                      {.crossAlign = CrossAlign::stretch})));
  }
};

}  // namespace

NavigatorHandle& navigatorKey() {
  // Made on the first call and never deleted, so every caller gets the same handle for the rest of
  // the run.
  static NavigatorHandle* handle = new NavigatorHandle();
  return *handle;
}

ViewRef desktopAppBuilder(Place&, ViewRef child) {
  if (!child)
    child = SizedArea(0, 0);
  // Only the ticker switch is rebuilt when visibility changes; the child is captured once and
  // kept.
  return NotifierBuilder<bool>(windowVisible(), [child](Place&, const bool& visible) {
    return TickerSwitch(visible, child);
  });
}

AppThemes AppThemes::build() {
  return {std::make_shared<const Theme>(buildTheme(Brightness::light)),
          std::make_shared<const Theme>(buildTheme(Brightness::dark))};
}

ViewRef AppFrame::build(Place& place) const {
  // "Auto" follows the desktop's brightness, which the host reads from the system.
  const bool dark = controller->themeMode == app::ThemeMode::dark ||
                    (controller->themeMode == app::ThemeMode::system &&
                     ScreenScope::of(place).platformBrightness == Brightness::dark);
  ViewRef app = desktopAppBuilder(place, Navigator(home, &navigatorKey()));
  return AnimatedTheme<Theme>(
      dark ? themes->dark : themes->light,
      appLocaleScope(resolveAppLanguage(controller->language, controller->locale), std::move(app)),
      {.duration = 200ms, .curve = linear});
}

std::unique_ptr<StateBase> VpnApp::createState() const {
  return std::make_unique<AppRoot>();
}

void AppRoot::initState() {
  // Without a start-up, ready_ stays false and the launch screen stays for good.
  if (!view().startUp)
    return;
  // A capture-less lambda takes the root by reference and the task by value, so the running task
  // lives in the coroutine's frame and not in the temporary closure or the view's StartUp
  // callable. The lifetime token taken before the wait is checked after it, so a root disposed
  // meanwhile is never touched.
  app::spawn([](AppRoot& root, app::Task<void> run) -> app::Task<void> {
    const app::LifetimeToken alive = root.lifetime_.token();
    co_await std::move(run);
    if (alive)
      root.changed([&root] { root.ready_ = true; });
  }(*this, view().startUp()));
}

void AppRoot::dispose() {
  // The lifetime ends first, so a start-up or launch callback that arrives later finds its token
  // dead.
  lifetime_.End();
  view().controller->dispose();
}

void AppRoot::onLaunchDone() {
  // Ignores repeats (a tap followed by the animation's own end) and any call after unmounting.
  if (!launchRunning_ || !mounted())
    return;
  changed([this] { launchRunning_ = false; });
}

ViewRef AppRoot::build(Place&) {
  return ControllerBuilder(*view().controller, [this](Place& place) { return content(place); });
}

ViewRef AppRoot::content(Place&) {
  app::AppController& c = *view().controller;
  ViewRef home;
  // The launch stays until the start-up is done and the animation has ended or been tapped. A
  // start-up done at 500 ms waits for the animation's end; a tap at 400 ms with the start-up done
  // at 1000 ms switches at 1000 ms.
  if (launchRunning_ || !ready_) {
    // The token guards against the launch animation calling back after the root is gone.
    home = keyed("launch", LaunchScreen([this, alive = lifetime_.token()] {
                   if (alive)
                     onLaunchDone();
                 }));
  } else if (!c.onboarded) {
    home = keyed("intro", IntroScreen([&c] { c.setOnboarded(); }));
  } else {
    if (app::TrayChannel* tray = view().tray) {
      // Looked up at each tray update, so a change of language reaches the menu.
      auto language = [&c] { return resolveAppLanguage(c.language, c.locale); };
      app::TrayTexts texts{
          .localizedText =
              [language](std::string_view key) { return localizedText(language(), key); },
          .countryName =
              [language](std::string_view code) { return countryName(language(), code); }};
      home = keyed("shell", app::TrayBridge(c, *tray, DesktopShell(c), std::move(texts),
                                            serviceBannerFor(c.bridge())));
    } else {
      home = keyed("shell", DesktopShell(c));
    }
  }
  // The stages differ by key, and the switcher cross-fades between them over kStageFade.
  return AppFrame(c, themes_, AnimatedSwitcher(std::move(home), kStageFade));
}

ViewRef LaunchScreen::build(Place& place) const {
  // 80% of the width, kept within 240 to 360: a 600-wide screen gives 480, held to 360.
  const double width = std::clamp(0.8 * ScreenScope::of(place).size.width, 240.0, 360.0);
  ViewRef column =
      Column({title(place, 34, 26, -0.4), SizedArea(0, 28), LaunchAnimation(width, onDone),
              SizedArea(0, 18),
              Text(localizedText(place, "launchFinding"),
                   {.size = 14, .color = mutedTextColor(place)}, {.align = TextAlign::center})},
             {.mainSize = MainSize::min});
  // The whole page takes the tap, its empty space too.
  return Tappable(onDone, page(place, Center(std::move(column))));
}

std::unique_ptr<StateBase> IntroScreen::createState() const {
  return std::make_unique<IntroScreenState>();
}

ViewRef introReveal(ViewRef child, double start, double entrance) {
  // The reveal spans half the entrance from start, cut at 1: start 0.35 runs to 0.85 and start 0.5
  // runs to 1. Entrance 0.6 at start 0.35 is halfway and gives kEaseOut(0.5). Before start the
  // block is clear and 0.15 of its height down; past the end it is fully in place.
  const double end = std::clamp(start + 0.5, 0.0, 1.0);
  const double v = Interval(start, end, kEaseOut)(entrance);
  return Opacity(v, Slide({0, 0.15 * (1 - v)}, std::move(child)));
}

}  // namespace zivo::screens
