#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing/build_tree.h"
#include "desktop/tray/tray_icon.h"
#include "toolkit/window/uitest/display_server.h"

namespace zivo::desktop {
namespace {

// tray-watcher with the given arguments, its output read while the item's bus is served.
struct Watcher : testing::Child {
  explicit Watcher(std::vector<std::string> args) : Child(With(std::move(args))) {}
  static std::vector<std::string> With(std::vector<std::string> args) {
    args.insert(args.begin(), zivo::build_tree::Program("tray-watcher"));
    return args;
  }
};

std::function<void()> Serve(TrayBackend& tray) {
  return [&tray] {
    pollfd p = {tray.EventFd(), POLLIN, 0};
    poll(&p, 1, 10);
    tray.Process();
  };
}

TEST(StatusNotifierItem, OnTheBusWithAWatcherThatComesLate) {
  auto bus = testing::StartSessionBus();
  if (!bus)
    GTEST_SKIP() << "dbus-daemon cannot start here";
  auto tray = OpenStatusNotifierItem();
  ASSERT_TRUE(tray);
  std::vector<std::string> commands;
  TrayIcon icon(
      *tray, [&](const std::string& c, int v) { commands.push_back(c + " " + std::to_string(v)); });
  EXPECT_FALSE(icon.added()) << "no watcher yet";

  Watcher watcher({"watch"});
  // The watcher's name gets an owner: the icon is added again at once.
  ASSERT_TRUE(
      watcher.WaitForAll({"item Zivo", "tooltip \"Zivo · \"",
                          "menu 1:Zivo:off - 2:Connect - 4:Open Zivo 5:Quit", "icon 16 dot=8a8f98"},
                         Serve(*tray)))
      << ::testing::PrintToString(watcher.lines);
  EXPECT_TRUE(icon.added());

  icon.SetTrayStatus("on", "Frankfurt", {{"status", "Connected"}, {"pause15", ""}});
  ASSERT_TRUE(watcher.WaitForAll({"tooltip \"Zivo · Connected · Frankfurt\"",
                                  "menu 1:Connected · Frankfurt:off - 3:Disconnect 100:Pause "
                                  "105:5 min 115:15 min 160:1 hour - 4:Open Zivo 5:Quit",
                                  "icon 16 dot=3dd68c"},
                                 Serve(*tray)))
      << ::testing::PrintToString(watcher.lines);
  icon.ShowBalloon("T", "B\xff");
  ASSERT_TRUE(watcher.WaitFor("notify \"T\" \"B\xef\xbf\xbd\"", Serve(*tray)));

  EXPECT_EQ(Watcher({"click", "115"}).Finish(Serve(*tray)), 0);
  EXPECT_EQ(Watcher({"activate"}).Finish(Serve(*tray)), 0);
  EXPECT_EQ(commands, (std::vector<std::string>{"pause 15", "open 0"}));

  icon.RemoveIcon();
  ASSERT_TRUE(watcher.WaitFor("gone", Serve(*tray)));
}

}  // namespace
}  // namespace zivo::desktop
