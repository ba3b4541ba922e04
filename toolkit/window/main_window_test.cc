/*
 * Drives MainWindow on the ModelBackend with Host standing in for the registry and the
 * application. The hooks write to a map and append to a log of strings, which each test compares.
 * The cases cover the --tray argument, the once-only tray notice, starting hidden, clamping with
 * the logical view size at 144 DPI, and the order of the quit steps.
 */
#include "toolkit/window/main_window.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zivo::window {
namespace {

// The registry and the application, as the hooks see them.
struct Host {
  // operator[] inserts 0 for a missing key, so HiddenToastShown reads false until set;
  // load_position checks contains first, so a missing X or Y gives no point.
  std::map<std::string, int> registry;
  std::vector<std::string> log;
  // When false, hiddenToTray is logged but `shown` is never called, as with no listener.
  bool listening = true;  // the application hears "hiddenToTray"

  MainWindowHooks Hooks() {
    return {
        .load_position = [this]() -> std::optional<std::pair<int, int>> {
          if (!registry.contains("X") || !registry.contains("Y"))
            return std::nullopt;
          return std::pair{registry["X"], registry["Y"]};
        },
        .save_position = [this](int x, int y) { registry["X"] = x, registry["Y"] = y; },
        .hidden_toast_shown = [this] { return registry["HiddenToastShown"] != 0; },
        .set_hidden_toast_shown = [this] { registry["HiddenToastShown"] = 1; },
        .hidden_to_tray =
            [this](std::function<void()> shown) {
              log.push_back("hiddenToTray");
              if (listening)
                shown();
            },
        .state_changed = [this] { log.push_back("state"); },
        .view_size = [this](double w, double h,
                            double r) { log.push_back(fmt::format("{}x{}@{}", w, h, r)); },
        .before_destroy = [this] { log.push_back("icon removed"); },
        .destroyed = [this] { log.push_back("destroyed"); },
    };
  }
};

TEST(StartsHidden, OnlyTheExactArgument) {
  struct Case {
    std::vector<const char*> args;
    bool hidden;
  } cases[] = {
      {{}, false},         {{"--tray"}, true},    {{"x", "--tray"}, true},
      {{"--TRAY"}, false}, {{"--tray=1"}, false}, {{"-tray"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(StartsHidden(c.args), c.hidden);
  }
}

TEST(MainWindow, ClosesToTheTrayTellingTheApplicationOnceEver) {
  ModelBackend backend;
  Host host;
  // Both runs share backend and host. The first run centres the window, and its close saves 460,
  // 210. The second run restores that point, so the box is the same.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto main = MainWindow::Create(backend, "Zivo", false, host.Hooks());
    ASSERT_TRUE(main);
    ModelWindow* w = backend.last_window();
    EXPECT_EQ(w->title(), "Zivo");
    EXPECT_EQ(w->GetBox(), (Box{460, 210, 1460, 870})) << "centred the first time, then saved";
    EXPECT_FALSE(w->IsVisible());
    main->OnFirstFrame();
    EXPECT_TRUE(main->visible());
    host.log.clear();
    w->UserClose();
    EXPECT_FALSE(main->visible());
    // A second close while hidden: on run 0 the first close already set the flag, so there is no
    // second ask; on run 1 the flag was set all along, so there is no ask at all.
    w->UserClose();
    EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "hiddenToTray"), run == 0 ? 1 : 0);
    EXPECT_EQ(host.log.front(), "state") << "the hide is reported";
    EXPECT_EQ(host.registry["X"], 460);
    EXPECT_EQ(host.registry["Y"], 210);
    EXPECT_EQ(host.registry["HiddenToastShown"], 1);
  }
}

// Closed while the application cannot listen yet (its launch and intro screens), the window
// asks again at the next close, until the application has heard it once.
TEST(MainWindow, TheNoticeCountsAsGivenOnlyOnceTheApplicationHeardIt) {
  ModelBackend backend;
  Host host;
  auto main = MainWindow::Create(backend, "Zivo", false, host.Hooks());
  struct Close {
    bool listening;
    int asked;  // "hiddenToTray" so far
    int shown;  // "HiddenToastShown" after the close
  };
  // Two closes without a listener ask each time and leave the flag 0; the first close with one
  // sets it; the last close asks no more.
  const Close closes[] = {{false, 1, 0}, {false, 2, 0}, {true, 3, 1}, {true, 3, 1}};
  for (const Close& c : closes) {
    host.listening = c.listening;
    main->ShowAndRaise();
    backend.last_window()->UserClose();
    EXPECT_FALSE(main->visible());
    EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "hiddenToTray"), c.asked);
    EXPECT_EQ(host.registry["HiddenToastShown"], c.shown);
  }
}

TEST(MainWindow, StartedHiddenStaysHiddenUntilShown) {
  ModelBackend backend;
  Host host;
  auto main = MainWindow::Create(backend, "Zivo", true, host.Hooks());
  main->OnFirstFrame();
  EXPECT_FALSE(main->visible());
  main->ShowAndRaise();
  EXPECT_TRUE(main->active());
  backend.last_window()->UserMinimise();
  EXPECT_FALSE(main->visible()) << "a minimised window is neither visible nor active";
  EXPECT_FALSE(main->active());
  main->ShowAndRaise();
  EXPECT_TRUE(main->active());
}

TEST(MainWindow, ResizeIsClampedAndTellsTheViewItsLogicalSize) {
  // One 1920 × 1080 monitor at 144 DPI: the window is 1500 × 990, centred at 210, 45, with a
  // minimum of 960 × 840, and the view gets 1000 × 660 at 1.5.
  ModelBackend backend({.monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 144}}});
  Host host;
  auto main = MainWindow::Create(backend, "Zivo", false, host.Hooks());
  ModelWindow* w = backend.last_window();
  EXPECT_EQ(w->GetBox().width(), 1500);
  EXPECT_EQ(w->minimum(), (std::pair{960, 840}));
  EXPECT_EQ(host.log, (std::vector<std::string>{"1000x660@1.5"}));
  host.log.clear();
  // 1200 wide from 1000 ends at 2200; the resized event clamps it back to 1920 − 1200 = 720.
  w->UserResize({1000, 100, 2200, 1000});  // past the right edge
  EXPECT_EQ(w->GetBox(), (Box{720, 100, 1920, 1000}));
  // UserResize grows it to the minimum, and the view hears 960 / 1.5 × 840 / 1.5 = 640 × 560.
  w->UserResize({0, 0, 100, 100});  // below the minimum
  EXPECT_EQ(w->GetBox(), (Box{0, 0, 960, 840}));
  EXPECT_EQ(host.log.back(), "640x560@1.5");
  // A pure move is left alone.
  w->SetBox({1500, 500, 2460, 1340});
  // Same size, so no resized event and no clamp, though the right edge is at 2460.
  EXPECT_EQ(w->GetBox().left, 1500);
}

TEST(MainWindow, QuitRemovesTheIconBeforeTheWindowGoes) {
  ModelBackend backend;
  Host host;
  auto main = MainWindow::Create(backend, "Zivo", false, host.Hooks());
  main->OnFirstFrame();
  // Same 1000 × 660 size, so resized does not fire and the box is not clamped back onto the
  // screen.
  backend.last_window()->SetBox({-100, 40, 900, 700});  // dragged partly off the screen
  host.log.clear();
  main->OnQuitRequested();
  EXPECT_EQ(host.log, (std::vector<std::string>{"icon removed", "destroyed"}));
  EXPECT_EQ(host.registry["X"], -100) << "the signed value";
  EXPECT_EQ(main->window(), nullptr);
  EXPECT_EQ(host.registry["HiddenToastShown"], 0);
}

}  // namespace
}  // namespace zivo::window
