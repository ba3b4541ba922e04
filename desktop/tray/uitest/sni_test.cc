#include <gtest/gtest.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/build_tree.h"
#include "desktop/tray/bus_names.h"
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

// Folders of the test's own as the data folders of the XDG base directories, so that what the
// machine has installed counts for nothing; gone with the object.
class DataDirs {
 public:
  DataDirs() {
    char tmpl[] = "/tmp/tray-data-XXXXXX";
    root_ = mkdtemp(tmpl) ? tmpl : "";
    setenv("XDG_DATA_HOME", (root_ + "/home").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ + "/system").c_str(), 1);
  }
  ~DataDirs() { std::filesystem::remove_all(root_); }
  // Lays out the program's desktop entry, as an install does.
  void Install() {
    std::filesystem::create_directories(root_ + "/system/applications");
    std::ofstream(root_ + "/system/applications/zivo.desktop")
        << "[Desktop Entry]\nType=Application\nName=Zivo\nExec=Zivo\n";
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// What tray-watcher prints of a notice's picture: the program's own icon at 64 pixels, RGBA.
std::string ProgramIconHint() {
  const window::IconImage icon = ProgramIcon(64);
  std::uint32_t h = 2166136261u;
  for (std::uint32_t px : icon.argb)
    for (int shift : {16, 8, 0, 24})
      h = (h ^ static_cast<std::uint8_t>(px >> shift)) * 16777619u;
  char sum[9];
  std::snprintf(sum, sizeof sum, "%08x", h);
  return std::string("image-data=64x64/256/1/8/4/") + sum;
}

// Whether `name` gets an owner on the session bus within five seconds.
bool NameOwned(const char* name) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0)
    return false;
  bool owned = false;
  for (int i = 0; i < 250 && !owned; ++i) {
    sd_bus_message* reply = nullptr;
    int has = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                           name) >= 0 &&
        sd_bus_message_read(reply, "b", &has) >= 0)
      owned = has != 0;
    sd_bus_message_unref(reply);
    if (!owned)
      usleep(20'000);
  }
  sd_bus_flush_close_unref(bus);
  return owned;
}

// One item of dbusmenu-dumper's dump, in the dump's order (an item before its submenu).
struct Dumped {
  int id = 0;
  std::string type, label;
  bool enabled = true;
};

// The dump's `"key": value` lines: a new item at each id, its properties after it.
std::vector<Dumped> ReadDump(const std::vector<std::string>& lines) {
  std::vector<Dumped> items;
  for (const std::string& raw : lines) {
    std::string_view l = raw;
    l.remove_prefix(std::min(l.find_first_not_of(' '), l.size()));
    const std::size_t colon = l.find("\": ");
    if (l.empty() || l.front() != '"' || colon == std::string_view::npos)
      continue;
    const std::string_view key = l.substr(1, colon - 1);
    std::string_view value = l.substr(colon + 3);
    if (!value.empty() && value.back() == ',')
      value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
      value = value.substr(1, value.size() - 2);
    if (key == "id")
      items.push_back({.id = std::atoi(std::string(value).c_str())});
    else if (items.empty())
      continue;
    else if (key == "type")
      items.back().type = value;
    else if (key == "label")
      items.back().label = value;
    else if (key == "enabled")
      items.back().enabled = value != "false";
  }
  return items;
}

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
  DataDirs data;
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
  ASSERT_TRUE(
      watcher.WaitFor("notify-hints " + ProgramIconHint() + " desktop-entry=", Serve(*tray)))
      << ::testing::PrintToString(watcher.lines);
  // Where the install laid out the desktop entry, the notice names it.
  data.Install();
  icon.ShowBalloon("T", "B");
  ASSERT_TRUE(watcher.WaitForAll(
      {"notify \"T\" \"B\"", "notify-hints " + ProgramIconHint() + " desktop-entry=zivo"},
      Serve(*tray)))
      << ::testing::PrintToString(watcher.lines);

  EXPECT_EQ(Watcher({"click", "115"}).Finish(Serve(*tray)), 0);
  EXPECT_EQ(Watcher({"activate"}).Finish(Serve(*tray)), 0);
  EXPECT_EQ(commands, (std::vector<std::string>{"pause 15", "open 0"}));

  icon.RemoveIcon();
  ASSERT_TRUE(watcher.WaitFor("gone", Serve(*tray)));
}

// The menu as a real menu client reads it: dbusmenu-dumper, a client of the menu library that
// panels use (unpacked into the build tree from its Debian packages), keys the items by id. Both
// separators come through, each id once, none 0 but the root's, each item as the menu has it.
TEST(StatusNotifierItem, AMenuClientReadsEveryItemOnce) {
  const std::string dir = zivo::build_tree::BinDir() + "/../third_party/dbusmenu";
  const std::string dumper = dir + "/usr/libexec/dbusmenu-dumper";
  if (access(dumper.c_str(), X_OK) != 0)
    GTEST_SKIP() << dumper << " is not there: scripts/bootstrap fetches its package";
  auto display = testing::StartXvfb();
  if (!display)
    GTEST_SKIP() << "Xvfb cannot start here";
  auto bus = testing::StartSessionBus();
  if (!bus)
    GTEST_SKIP() << "dbus-daemon cannot start here";
  Watcher watcher({"watch"});
  auto tray = OpenStatusNotifierItem();
  ASSERT_TRUE(tray);
  TrayIcon icon(*tray, [](const std::string&, int) {});
  // Texts in ASCII: the dumper prints every other character as a question mark.
  icon.SetTrayStatus("on", "", {{"status", "Connected"}});
  ASSERT_TRUE(
      watcher.WaitFor("menu 1:Connected:off - 3:Disconnect 100:Pause 105:5 min 115:15 "
                      "min 160:1 hour - 4:Open Zivo 5:Quit",
                      Serve(*tray)))
      << ::testing::PrintToString(watcher.lines);

  setenv("LD_LIBRARY_PATH", (dir + "/usr/lib/x86_64-linux-gnu").c_str(), 1);
  testing::Child dump({dumper,
                       "--dbus-name=org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1",
                       std::string("--dbus-object=") + bus::kMenuPath});
  ASSERT_EQ(dump.Finish(Serve(*tray)), 0);
  const std::vector<Dumped> items = ReadDump(dump.lines);
  ASSERT_FALSE(items.empty()) << ::testing::PrintToString(dump.lines);
  EXPECT_EQ(items[0].id, 0) << "the root";
  std::vector<int> ids;
  std::string line;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const Dumped& d = items[i];
    ids.push_back(d.id);
    line += line.empty() ? "" : " ";
    line += d.type == "separator"
                ? std::string("-")
                : std::to_string(d.id) + ":" + d.label + (d.enabled ? "" : ":off");
  }
  EXPECT_EQ(line,
            "1:Connected:off - 3:Disconnect 100:Pause 105:5 min 115:15 min 160:1 hour - 4:Open "
            "Zivo 5:Quit");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0), 0);
  std::sort(ids.begin(), ids.end());
  EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end())
      << ::testing::PrintToString(ids);
}

// The notices on a real notification server (dunst, unpacked into the build tree from its Debian
// package), on the test's own display and bus: it takes the program's icon as the notice's
// picture, and the desktop entry where one is installed.
TEST(StatusNotifierItem, ANoticeOnARealNotificationServerCarriesTheProgramsIcon) {
  const std::string dunst = zivo::build_tree::BinDir() + "/../third_party/dunst/usr/bin/dunst";
  if (access(dunst.c_str(), X_OK) != 0)
    GTEST_SKIP() << dunst << " is not there: scripts/bootstrap fetches its package";
  auto display = testing::StartXvfb();
  if (!display)
    GTEST_SKIP() << "Xvfb cannot start here";
  auto bus = testing::StartSessionBus();
  if (!bus)
    GTEST_SKIP() << "dbus-daemon cannot start here";
  DataDirs data;
  // Its settings of the test's own: the defaults, whatever the machine's user has.
  const std::string config = data.root() + "/dunstrc";
  std::ofstream(config) << "[global]\n";
  // It takes a Wayland compositor named in the environment over the X server: the test's own
  // display only, never the session's screen the tests were started from.
  unsetenv("WAYLAND_DISPLAY");
  testing::Child server({dunst, "-config", config, "-print"});
  ASSERT_TRUE(NameOwned("org.freedesktop.Notifications")) << "dunst took no name on the bus";

  auto tray = OpenStatusNotifierItem();
  ASSERT_TRUE(tray);
  TrayIcon icon(*tray, [](const std::string&, int) {});
  icon.ShowBalloon("Zivo is still running", "B");
  ASSERT_TRUE(server.WaitForAll({"\tappname: 'Zivo'", "\tsummary: 'Zivo is still running'",
                                 "\tbody: 'B'", "\traw_icon set: true", "\tdesktop_entry: ''"},
                                Serve(*tray)))
      << ::testing::PrintToString(server.lines);
  data.Install();
  icon.ShowBalloon("T", "B");
  ASSERT_TRUE(server.WaitForAll(
      {"\tsummary: 'T'", "\traw_icon set: true", "\tdesktop_entry: 'zivo'"}, Serve(*tray)))
      << ::testing::PrintToString(server.lines);
}

}  // namespace
}  // namespace zivo::desktop
