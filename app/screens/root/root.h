// The top of the view tree: the root view that the app mounts, the application frame it builds
// from the controller on every change (themes, language and direction, the navigator), and the
// first screens a user sees: the launch screen while the start-up runs and the intro until it
// was finished once. The root's home cross-fades from "launch" to "intro" to "shell", in that
// order, each stage at most once.
//
// UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/core/async/task.h"
#include "app/core/controller/controller.h"
#include "app/core/tray/tray.h"
#include "toolkit/ui/animation.h"
#include "toolkit/ui/notifier.h"
#include "toolkit/ui/overlays.h"
#include "toolkit/ui/theme.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// The handle of the application's navigator, made at first use: dialogs and sheets that have no
// screen of their own (a tray command's) open through it.
ui::NavigatorHandle& navigatorKey();

// Whether the main window is shown: the tray bridge's notifier of the desktop program's window.
using app::windowVisible;

// Wraps the whole application below the navigator: `child` (an empty box when none) behind a
// ticker switch that is on exactly while the window is visible, so a hidden window animates
// nothing and asks for no frames.
ui::ViewRef desktopAppBuilder(ui::Place& place, ui::ViewRef child);

// The two themes, built once per root.
struct AppThemes {
  std::shared_ptr<const ui::Theme> light, dark;
  static AppThemes build();
};

// The application object around `home`: the controller's theme (a change animates over 200 ms),
// the language it resolves to with that language's direction, desktopAppBuilder and the
// navigator. The controller and the themes are borrowed and outlive the view.
class AppFrame : public ui::StatelessView {
 public:
  AppFrame(const app::AppController& controller, const AppThemes& themes, ui::ViewRef home)
      : controller(&controller), themes(&themes), home(std::move(home)) {}
  ui::ViewRef build(ui::Place& place) const override;

  const app::AppController* controller;
  const AppThemes* themes;
  ui::ViewRef home;
};

// The root view. `startUp` gives the controller's start-up, run once when the root is first
// mounted; the task must not rely on the callable's captures, which go with the view. The
// controller is borrowed, and disposed when the root leaves the tree.
class VpnApp : public ui::StatefulView {
 public:
  using StartUp = std::function<app::Task<void>()>;
  // `tray` (outliving the view's node) carries the desktop program's tray calls to the shell
  // stage; none runs the stages without the tray bridge (the gallery).
  VpnApp(app::AppController& controller, StartUp startUp, app::TrayChannel* tray = nullptr)
      : controller(&controller), startUp(std::move(startUp)), tray(tray) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::AppController* controller;
  StartUp startUp;
  app::TrayChannel* tray;
};

class AppRoot final : public ui::State<VpnApp> {
 public:
  static constexpr auto kStageFade = std::chrono::milliseconds(350);

  // The launch screen's callback: ends the wait for the launch animation, once.
  void onLaunchDone();

  // True once the start-up has finished.
  bool ready() const { return ready_; }
  // False once the launch animation ended or the launch screen was tapped.
  bool launchRunning() const { return launchRunning_; }

 private:
  void initState() override;
  void dispose() override;
  ui::ViewRef build(ui::Place& place) override;
  ui::ViewRef content(ui::Place& place);

  bool ready_ = false;
  bool launchRunning_ = true;
  AppThemes themes_ = AppThemes::build();
  app::Lifetime lifetime_;
};

// The page shown while the app starts: the logo and name, the launch animation and a line of
// text. A tap anywhere calls `onDone` at once; the animation's own end calls it again.
class LaunchScreen : public ui::StatelessView {
 public:
  explicit LaunchScreen(std::function<void()> onDone) : onDone(std::move(onDone)) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::function<void()> onDone;
};

// The first-run page: its blocks fade and slide in over 900 ms; "Get started" switches the scene
// to connecting and, 700 ms later, calls `onDone` (the controller's setOnboarded).
class IntroScreen : public ui::StatefulView {
 public:
  static constexpr auto kEntrance = std::chrono::milliseconds(900);
  static constexpr auto kLeave = std::chrono::milliseconds(700);

  explicit IntroScreen(std::function<void()> onDone) : onDone(std::move(onDone)) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  std::function<void()> onDone;
};

// One block of the intro at the entrance's value `entrance` (0 to 1): it fades in and slides up
// from 0.15 of its height below its place, eased out, over the half of the entrance that
// begins at `start`.
ui::ViewRef introReveal(ui::ViewRef child, double start, double entrance);

}  // namespace zivo::screens
