// The application's theme under the portal's scheme, the whole way: the stand-in portal on the
// test's own bus, the portal layer, the engine's brightness, the view's screen and the root's
// application frame with the theme setting on "Auto" or "Light".
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/bridge/scripted_host.h"
#include "app/screens/root/root.h"
#include "base/testing/build_tree.h"
#include "desktop/appearance/appearance.h"
#include "toolkit/engine/engine.h"
#include "toolkit/ui/engine_view.h"
#include "toolkit/ui/ui.h"
#include "toolkit/window/uitest/display_server.h"

namespace zivo::desktop {
namespace {

using namespace std::chrono_literals;
using zivo::testing::Child;

// Records the brightness of the theme it is built under, each build.
class ThemeProbe final : public ui::StatelessView {
 public:
  explicit ThemeProbe(std::vector<ui::Brightness>* seen) : seen(seen) {}
  ui::ViewRef build(ui::Place& place) const override {
    seen->push_back(ui::themeOf(place).brightness);
    return ui::SizedArea(10, 10);
  }
  std::vector<ui::Brightness>* seen;
};

// What the application entry needs: made by the test, read by the entry on the engine's thread.
struct AppRig {
  app::ScriptedHost host;
  app::StateEvents events{nullptr, nullptr};
  app::NativeBridge bridge{host, events};
  app::AppController controller{bridge};
  screens::AppThemes themes = screens::AppThemes::build();
  std::vector<ui::Brightness> seen;
  std::unique_ptr<ui::EngineView> view;
};
AppRig* rig = nullptr;

void Entry(const zivo_app_api* api, int, const char* const*) {
  rig->view = std::make_unique<ui::EngineView>(api);
  rig->view->mount(screens::AppFrame(rig->controller, rig->themes, ThemeProbe(&rig->seen)));
}

// The engine with the application frame, told the portal's scheme as the desktop program does.
class Running {
 public:
  Running(AppRig& made, app::ThemeMode mode) : made_(made) {
    made.controller.themeMode = mode;
    rig = &made;
    engine_ = toolkit::engine::Engine::Start(Entry, {});
    engine_->SetViewSize(400, 300, 1);
    appearance_ = OpenPortalAppearance();
    if (!appearance_)
      return;
    auto tell = [this](ColorScheme s) {
      engine_->SetPlatformBrightness(s == ColorScheme::dark ? ZIVO_BRIGHTNESS_DARK
                                                            : ZIVO_BRIGHTNESS_LIGHT);
    };
    tell(appearance_->scheme());
    appearance_->SetListener(tell);
  }
  ~Running() {
    engine_.reset();
    made_.view.reset();
    rig = nullptr;
  }
  bool open() const { return appearance_ != nullptr; }

  // The engine's tasks and the bus until `done`, for `limit` at most.
  template <class F>
  bool RunUntil(F done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      engine_->io().restart();
      engine_->io().run_for(10ms);
      pollfd p{appearance_->EventFd(), POLLIN, 0};
      poll(&p, 1, 0);
      appearance_->Process();
    }
    return done();
  }

 private:
  AppRig& made_;
  std::unique_ptr<toolkit::engine::Engine> engine_;
  std::unique_ptr<Appearance> appearance_;
};

TEST(PortalTheme, AutoFollowsTheDesktopAndLightStaysLight) {
  auto bus = zivo::testing::StartSessionBus();
  if (!bus)
    GTEST_SKIP() << "dbus-daemon cannot start here";
  for (app::ThemeMode mode : {app::ThemeMode::system, app::ThemeMode::light}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Child portal({zivo::build_tree::Program("portal-standin"), "2", "1"});
    ASSERT_TRUE(portal.WaitFor("ready"));
    AppRig made;
    Running run(made, mode);
    ASSERT_TRUE(run.open());
    ASSERT_TRUE(run.RunUntil([&] { return !made.seen.empty(); }, 2s));
    EXPECT_EQ(made.seen.back(), ui::Brightness::light) << "the portal answers light";

    kill(portal.pid(), SIGUSR1);
    ASSERT_TRUE(portal.WaitFor("changed 1"));
    const bool dark = run.RunUntil([&] { return made.seen.back() == ui::Brightness::dark; }, 1s);
    if (mode == app::ThemeMode::system)
      EXPECT_TRUE(dark) << "not dark within a second";
    else
      EXPECT_FALSE(dark) << "the setting says light";
  }
}

TEST(PortalTheme, ADarkDesktopAtStartGivesADarkFirstBuild) {
  auto bus = zivo::testing::StartSessionBus();
  if (!bus)
    GTEST_SKIP() << "dbus-daemon cannot start here";
  Child portal({zivo::build_tree::Program("portal-standin"), "1"});
  ASSERT_TRUE(portal.WaitFor("ready"));
  AppRig made;
  Running run(made, app::ThemeMode::system);
  ASSERT_TRUE(run.open());
  ASSERT_TRUE(run.RunUntil([&] { return !made.seen.empty(); }, 2s));
  run.RunUntil([] { return false; }, 300ms);  // past a theme animation, were one to start
  EXPECT_EQ(made.seen, std::vector<ui::Brightness>(made.seen.size(), ui::Brightness::dark))
      << "a light build before the dark one";
}

}  // namespace
}  // namespace zivo::desktop
