// The application's theme under the portal's scheme, the whole way: the stand-in portal on the
// test's own bus, the portal layer, the engine's brightness, the view's screen and the root's
// application frame with the theme setting on "Auto" or "Light".
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>

#include "app/core/bridge/scripted_host.h"
#include "app/screens/root/root.h"
#include "desktop/appearance/appearance.h"
#include "toolkit/engine/engine.h"
#include "toolkit/ui/engine_view.h"
#include "toolkit/ui/ui.h"
#include "toolkit/window/uitest/display_server.h"

namespace zivo::desktop {
namespace {

using namespace std::chrono_literals;
using zivo::testing::Child;

// Records the brightness of the theme it is built under.
class ThemeProbe final : public ui::StatelessView {
 public:
  explicit ThemeProbe(std::optional<ui::Brightness>* seen) : seen(seen) {}
  ui::ViewRef build(ui::Place& place) const override {
    *seen = ui::themeOf(place).brightness;
    return ui::SizedArea(10, 10);
  }
  std::optional<ui::Brightness>* seen;
};

// What the application entry needs: made by the test, read by the entry on the engine's thread.
struct AppRig {
  app::ScriptedHost host;
  app::StateEvents events{nullptr, nullptr};
  app::NativeBridge bridge{host, events};
  app::AppController controller{bridge};
  screens::AppThemes themes = screens::AppThemes::build();
  std::optional<ui::Brightness> seen;
  std::unique_ptr<ui::EngineView> view;
};
AppRig* rig = nullptr;

void Entry(const zivo_app_api* api, int, const char* const*) {
  rig->view = std::make_unique<ui::EngineView>(api);
  rig->view->mount(screens::AppFrame(rig->controller, rig->themes, ThemeProbe(&rig->seen)));
}

TEST(PortalTheme, AutoFollowsTheDesktopAndLightStaysLight) {
  auto bus = zivo::testing::StartSessionBus();
  if (!bus)
    GTEST_SKIP() << "dbus-daemon cannot start here";
  for (app::ThemeMode mode : {app::ThemeMode::system, app::ThemeMode::light}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Child portal({ZIVO_PORTAL_STANDIN, "2", "1"});
    ASSERT_TRUE(portal.WaitFor("ready"));
    AppRig made;
    made.controller.themeMode = mode;
    rig = &made;
    std::unique_ptr<toolkit::engine::Engine> engine = toolkit::engine::Engine::Start(Entry, {});
    engine->SetViewSize(400, 300, 1);
    auto appearance = OpenPortalAppearance();
    ASSERT_TRUE(appearance);
    auto tell = [&](ColorScheme s) {
      engine->SetPlatformBrightness(s == ColorScheme::dark ? ZIVO_BRIGHTNESS_DARK
                                                           : ZIVO_BRIGHTNESS_LIGHT);
    };
    tell(appearance->scheme());
    appearance->SetListener(tell);
    // The engine's tasks and the bus, for up to `limit`, until `done`.
    auto run = [&](auto done, std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        engine->io().restart();
        engine->io().run_for(10ms);
        pollfd p{appearance->EventFd(), POLLIN, 0};
        poll(&p, 1, 0);
        appearance->Process();
      }
      return done();
    };
    ASSERT_TRUE(run([&] { return made.seen.has_value(); }, 2s));
    EXPECT_EQ(made.seen, ui::Brightness::light) << "the portal answers light";

    kill(portal.pid(), SIGUSR1);
    ASSERT_TRUE(portal.WaitFor("changed 1"));
    const auto at = std::chrono::steady_clock::now();
    const bool dark = run([&] { return made.seen == ui::Brightness::dark; }, 1s);
    if (mode == app::ThemeMode::system) {
      EXPECT_TRUE(dark) << "not dark within a second";
      EXPECT_LT(std::chrono::steady_clock::now() - at, 1s);
    } else {
      EXPECT_FALSE(dark) << "the setting says light";
    }
    engine.reset();
    made.view.reset();
    rig = nullptr;
  }
}

}  // namespace
}  // namespace zivo::desktop
