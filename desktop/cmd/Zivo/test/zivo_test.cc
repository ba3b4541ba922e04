// The desktop program end to end: under an X server and on a session bus of the test's own with
// tray-watcher as the notification area, and headless without either.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/build_tree.h"
#include "desktop/cmd/Zivo/test/session_folder.h"
#include "toolkit/window/uitest/display_server.h"

namespace {

namespace fs = std::filesystem;
using zivo::testing::Child;

class ZivoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zivo::testing::MakeSessionFolder("e2e");
    setenv("ZIVO_APP_LIBRARY", zivo::build_tree::Program("data/script-app.so").c_str(), 1);
    std::ofstream(dir_ / "script")
        << R"({"call":"updateTray","args":{"state":"on","server":"Frankfurt","labels":{"status":"Connected"}}})"
        << "\n"
        << R"({"call":"notify","args":{"title":"T","text":"B"}})"
        << "\n";
    setenv("ZIVO_SCRIPT", (dir_ / "script").c_str(), 1);
    unsetenv("ZIVO_HEADLESS");
  }
  void TearDown() override {
    unsetenv("ZIVO_UI_PROBE");
    unsetenv("ZIVO_NET_LOOPBACK_ONLY");
    bus_.reset();
    xvfb_.reset();
    fs::remove_all(dir_);
  }

  // An X server and a session bus of the test's own, and the real application (its traffic on
  // loopback only) with its UI probe at dir_/probe; false when the server or the bus cannot start.
  bool OnADisplayWithTheRealApp() {
    if (auto xvfb = zivo::testing::StartXvfb())
      xvfb_.emplace(std::move(*xvfb));
    if (auto bus = zivo::testing::StartSessionBus())
      bus_.emplace(std::move(*bus));
    if (!xvfb_ || !bus_)
      return false;
    unsetenv("ZIVO_APP_LIBRARY");
    setenv("ZIVO_NET_LOOPBACK_ONLY", "1", 1);
    setenv("ZIVO_UI_PROBE", (dir_ / "probe").c_str(), 1);
    return true;
  }

  // xwininfo's view of the window "Zivo": "IsViewable 460,210 1000x660" and the like.
  static std::string Window() {
    FILE* p = popen("xwininfo -name Zivo 2>/dev/null", "r");
    std::string out, x, y, w, h, state;
    char line[256];
    while (p && fgets(line, sizeof line, p)) {
      std::string l = line;
      auto value = [&](const char* key, std::string& into) {
        if (auto at = l.find(key); at != std::string::npos) {
          into = l.substr(at + std::strlen(key));
          into.erase(into.find_last_not_of(" \n") + 1);
        }
      };
      value("Absolute upper-left X:  ", x);
      value("Absolute upper-left Y:  ", y);
      value("Width: ", w);
      value("Height: ", h);
      value("Map State: ", state);
    }
    if (p)
      pclose(p);
    return state + " " + x + "," + y + " " + w + "x" + h;
  }
  static bool WindowBecomes(const std::string& want) {
    for (int i = 0; i < 100; ++i, usleep(50'000))
      if (Window() == want)
        return true;
    return false;
  }
  static std::vector<std::string> Zivo(std::vector<std::string> args = {}) {
    args.insert(args.begin(), zivo::build_tree::Program("Zivo"));
    return args;
  }
  static int Tool(std::vector<std::string> args) { return Child(std::move(args)).Finish(); }

  fs::path dir_;
  std::optional<zivo::testing::Server> xvfb_, bus_;
};

TEST_F(ZivoTest, WindowTrayAndSingleInstanceOnADisplay) {
  auto xvfb = zivo::testing::StartXvfb();
  auto bus = zivo::testing::StartSessionBus();
  if (!xvfb || !bus)
    GTEST_SKIP() << "Xvfb or dbus-daemon cannot start here";
  Child watcher({zivo::build_tree::Program("tray-watcher"), "watch"});
  Child zivo(Zivo());
  const std::string open = "IsViewable 460,210 1000x660";
  ASSERT_TRUE(zivo.WaitFor("answer notify null")) << ::testing::PrintToString(zivo.lines);
  ASSERT_TRUE(WindowBecomes(open)) << Window();
  ASSERT_TRUE(watcher.WaitForAll(
      {"tooltip \"Zivo · Connected · Frankfurt\"", "icon 16 dot=3dd68c", "notify \"T\" \"B\""}))
      << ::testing::PrintToString(watcher.lines);

  // Close to the tray, once told; a second start shows the window again and ends.
  ASSERT_EQ(Tool({zivo::build_tree::Program("x11-ctl"), "close", "Zivo"}), 0);
  ASSERT_TRUE(zivo.WaitFor("tray hiddenToTray null"));
  ASSERT_TRUE(zivo.WaitFor("tray window {\"active\":false,\"visible\":false}"));
  EXPECT_TRUE(WindowBecomes("IsUnMapped 460,210 1000x660")) << Window();
  EXPECT_EQ(Child(Zivo()).Finish(), 0);
  EXPECT_TRUE(WindowBecomes(open)) << Window();
  ASSERT_EQ(Tool({zivo::build_tree::Program("x11-ctl"), "close", "Zivo"}), 0);

  // Quit from the menu: the application hears it, answers quitApp, the icon goes, exit 0.
  ASSERT_EQ(Tool({zivo::build_tree::Program("tray-watcher"), "click", "5"}), 0);
  ASSERT_TRUE(zivo.WaitFor("tray quit null"));
  EXPECT_TRUE(watcher.WaitFor("gone"));
  EXPECT_EQ(zivo.Finish(), 0);
  EXPECT_EQ(std::count(zivo.lines.begin(), zivo.lines.end(), "tray hiddenToTray null"), 1);

  // Started hidden, shown by the icon.
  Child hidden(Zivo({"--tray"}));
  ASSERT_TRUE(hidden.WaitFor("answer notify null"));
  EXPECT_EQ(Window().substr(0, 10), "IsUnMapped");
  ASSERT_TRUE(watcher.WaitFor("item Zivo"));
  ASSERT_EQ(Tool({zivo::build_tree::Program("tray-watcher"), "activate"}), 0);
  EXPECT_TRUE(WindowBecomes(open)) << Window();
  kill(hidden.pid(), SIGTERM);
  EXPECT_EQ(hidden.Finish(), 0);
}

// The real application on its home page (the intro finished once) moves the connection scene
// while its window is shown and in front. Hidden, from the start or closed to the tray, the
// window presents nothing at all; shown from the tray, it moves again.
TEST_F(ZivoTest, AHiddenWindowPresentsNoFrameUntilShown) {
  if (!OnADisplayWithTheRealApp())
    GTEST_SKIP() << "Xvfb or dbus-daemon cannot start here";
  const fs::path count = dir_ / "frames";
  setenv("ZIVO_FRAME_COUNT", count.c_str(), 1);
  fs::create_directories(dir_ / "config/Welo Solutions/Zivo VPN");
  std::ofstream(dir_ / "config/Welo Solutions/Zivo VPN/prefs.json") << R"({"onboarded":true})";
  const auto frames = [&count] {
    std::ifstream in(count);
    long n = 0;
    return in >> n ? n : 0L;
  };
  // True once the count went past `from` by more than a few frames within five seconds.
  const auto moves = [&frames](long from) {
    for (int i = 0; i < 100; ++i, usleep(50'000))
      if (frames() > from + 5)
        return true;
    return false;
  };
  const auto stands = [&frames] {
    const long before = frames();
    sleep(3);
    return frames() - before;
  };
  Child watcher({zivo::build_tree::Program("tray-watcher"), "watch"});
  Child zivo(Zivo({"--tray"}));
  ASSERT_TRUE(watcher.WaitFor("item Zivo", {}, std::chrono::seconds(20)))
      << ::testing::PrintToString(watcher.lines);
  EXPECT_EQ(stands(), 0);
  EXPECT_EQ(frames(), 0);

  ASSERT_EQ(Tool({zivo::build_tree::Program("tray-watcher"), "activate"}), 0);
  ASSERT_TRUE(WindowBecomes("IsViewable 460,210 1000x660")) << Window();
  EXPECT_EQ(Child({zivo::build_tree::Program("zivo-ui-probe"), "--wait", "--timeout", "20", "rect",
                   "pcStateChip"})
                .Finish({}, std::chrono::seconds(25)),
            0)
      << "no home page";
  ASSERT_TRUE(moves(frames())) << "the shown home page does not animate";

  ASSERT_EQ(Tool({zivo::build_tree::Program("x11-ctl"), "close", "Zivo"}), 0);
  ASSERT_TRUE(WindowBecomes("IsUnMapped 460,210 1000x660")) << Window();
  usleep(300'000);  // a frame on its way when the window went
  EXPECT_EQ(stands(), 0);

  ASSERT_EQ(Tool({zivo::build_tree::Program("tray-watcher"), "activate"}), 0);
  EXPECT_TRUE(moves(frames())) << "shown again, the scene does not move";
  kill(zivo.pid(), SIGTERM);
  EXPECT_EQ(zivo.Finish(), 0);
  unsetenv("ZIVO_FRAME_COUNT");
}

// The notice that Zivo keeps running in the notification area counts as given only once the
// application heard the ask: closed during its intro (no tray bridge yet), it is neither shown nor
// marked; the next start, in the shell, shows it at the first close and never again.
TEST_F(ZivoTest, TheNoticeOfAnIntroCloseWaitsForTheShell) {
  if (!OnADisplayWithTheRealApp())
    GTEST_SKIP() << "Xvfb or dbus-daemon cannot start here";
  const std::string open = "IsViewable 460,210 1000x660", hidden = "IsUnMapped 460,210 1000x660";
  const auto shows = [](const char* key) {
    return Child({zivo::build_tree::Program("zivo-ui-probe"), "--wait", "--timeout", "20", "rect",
                  key})
               .Finish({}, std::chrono::seconds(25)) == 0;
  };
  const auto marked = [this] {
    std::ifstream in(dir_ / "config/zivo/registry.json");
    return std::string(std::istreambuf_iterator<char>(in), {}).find("HiddenToastShown") !=
           std::string::npos;
  };
  Child watcher({zivo::build_tree::Program("tray-watcher"), "watch"});
  // Closes the window, shows it again by a second start, and closes it again.
  const auto closeTwice = [&] {
    ASSERT_EQ(Tool({zivo::build_tree::Program("x11-ctl"), "close", "Zivo"}), 0);
    ASSERT_TRUE(WindowBecomes(hidden)) << Window();
    EXPECT_EQ(Child(Zivo()).Finish(), 0);
    ASSERT_TRUE(WindowBecomes(open)) << Window();
    ASSERT_EQ(Tool({zivo::build_tree::Program("x11-ctl"), "close", "Zivo"}), 0);
    ASSERT_TRUE(WindowBecomes(hidden)) << Window();
  };
  const auto notices = [&watcher] {
    watcher.WaitFor("gone");
    return std::count_if(watcher.lines.begin(), watcher.lines.end(),
                         [](const std::string& l) { return l.starts_with("notify "); });
  };

  {
    Child zivo(Zivo());
    ASSERT_TRUE(WindowBecomes(open)) << Window();
    ASSERT_TRUE(shows("pcStartsNote")) << "no intro";
    closeTwice();
    kill(zivo.pid(), SIGTERM);
    EXPECT_EQ(zivo.Finish(), 0);
  }
  EXPECT_EQ(notices(), 0);
  EXPECT_FALSE(marked());

  fs::create_directories(dir_ / "config/Welo Solutions/Zivo VPN");
  std::ofstream(dir_ / "config/Welo Solutions/Zivo VPN/prefs.json") << R"({"onboarded":true})";
  {
    Child zivo(Zivo());
    ASSERT_TRUE(WindowBecomes(open)) << Window();
    ASSERT_TRUE(shows("pcStateChip")) << "no home page";
    closeTwice();
    ASSERT_TRUE(watcher.WaitFor(
        "notify \"Zivo is still running\" \"Zivo keeps working in the tray. To quit, "
        "right-click the Zivo icon there.\"",
        {}, std::chrono::seconds(10)))
        << ::testing::PrintToString(watcher.lines);
    kill(zivo.pid(), SIGTERM);
    EXPECT_EQ(zivo.Finish(), 0);
  }
  EXPECT_EQ(notices(), 1);
  EXPECT_TRUE(marked());
}

TEST_F(ZivoTest, HeadlessWithoutDisplayOrBus) {
  unsetenv("DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const fs::path png = dir_ / "frame.png";
  setenv("ZIVO_FRAME_PNG", png.c_str(), 1);
  Child zivo(Zivo());
  ASSERT_TRUE(zivo.WaitFor("answer notify null"));
  for (int i = 0; i < 100 && !fs::exists(png); ++i)
    usleep(50'000);
  unsetenv("ZIVO_FRAME_PNG");
  // The PNG's header: width and height, big-endian, at bytes 16 and 20.
  std::ifstream in(png, std::ios::binary);
  unsigned char head[24] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  ASSERT_EQ(std::string(reinterpret_cast<char*>(head) + 1, 3), "PNG");
  EXPECT_EQ(head[18] << 8 | head[19], 1000);
  EXPECT_EQ(head[22] << 8 | head[23], 660);
  kill(zivo.pid(), SIGTERM);
  EXPECT_EQ(zivo.Finish(), 0);
}

// A hive that parses but nests past the JSON layer's bound, or one that does not parse over an
// earlier damaged copy that is a folder: Zivo starts (its start writes the hive), keeps the hive
// aside, and autostart goes on from a fresh one.
TEST_F(ZivoTest, ADamagedHiveIsKeptAsideAndAutostartStillAnswers) {
  unsetenv("DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const fs::path hive = dir_ / "config/zivo/registry.json";
  const fs::path aside = hive.string() + ".damaged";
  struct Case {
    const char* what;
    std::string text;
    bool earlier_folder;
  };
  const Case cases[] = {
      {"nested 100000 deep",
       R"({"keys":{},"unused":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       false},
      {"torn, over a damaged folder", R"({"keys":{"Soft)", true},
  };
  std::ofstream(dir_ / "script") << R"({"call":"setAutostart","args":{"on":true}})"
                                 << "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "config");
    fs::create_directories(hive.parent_path());
    std::ofstream(hive) << c.text;
    if (c.earlier_folder)
      fs::create_directories(aside / "inside");
    Child zivo(Zivo());
    ASSERT_TRUE(zivo.WaitFor("answer setAutostart true"));
    kill(zivo.pid(), SIGTERM);
    EXPECT_EQ(zivo.Finish(), 0);
    ASSERT_TRUE(fs::is_regular_file(aside));
    std::ifstream in(aside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
    EXPECT_TRUE(fs::exists(dir_ / "config/autostart/zivo.desktop"));
    std::ifstream written(hive);
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(written), {}).find("AutostartSet"),
              std::string::npos);
  }
}

// Set-group-id (made here, as root) and started by another account (nobody, outside the group:
// a secure start), the program takes its library from its own folder whatever ZIVO_APP_LIBRARY
// names: the named one does not exist, so only the built-in one can answer.
TEST_F(ZivoTest, ASetGroupIdCopyLoadsOnlyItsOwnLibrary) {
  if (geteuid() != 0 || getgid() == 65534)
    GTEST_SKIP() << "making a set-group-id copy needs root";
  unsetenv("DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const fs::path app = dir_ / "app";
  fs::create_directories(app / "data");
  fs::copy_file(zivo::build_tree::Program("data/script-app.so"), app / "data/app.so");
  // The secure start keeps no ZIVO_SCRIPT: the script lies beside the library.
  fs::copy_file(dir_ / "script", app / "data/script");
  fs::copy_file(zivo::build_tree::Program("Zivo"), app / "Zivo");
  ASSERT_EQ(chown((app / "Zivo").c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod((app / "Zivo").c_str(), 02755), 0);
  setenv("ZIVO_APP_LIBRARY", (dir_ / "missing.so").c_str(), 1);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Its per-user places are the system's then: nobody's home is none, its instance folder the
  // /tmp one.
  const fs::path instance = "/tmp/zivo-65534";
  const bool had_instance = fs::exists(instance);
  Child zivo({"/usr/bin/setpriv", "--reuid=65534", "--regid=65533", "--clear-groups",
              (app / "Zivo").string()});
  ASSERT_TRUE(zivo.WaitFor("answer notify null"));
  kill(zivo.pid(), SIGTERM);
  EXPECT_EQ(zivo.Finish(), 0);
  if (!had_instance)
    fs::remove_all(instance);
}

// Installed, the program is set-group-id; the lab starts such a copy with the group as its own
// (no secure start, so its settings hold; a secure start finds the bus at its socket address too,
// which netns/ shows). On a bus of the test's own with the desktop portal's scheme dark (1) or
// light (2), the copy's first frame already has that scheme.
TEST_F(ZivoTest, ASetGroupIdCopyDrawsItsFirstFrameInTheDesktopsScheme) {
  if (geteuid() != 0 || getgid() == 65534)
    GTEST_SKIP() << "making a set-group-id copy needs root";
  auto bus = zivo::testing::StartSessionBus();
  if (!bus)
    GTEST_SKIP() << "dbus-daemon cannot start here";
  unsetenv("DISPLAY");
  unsetenv("ZIVO_APP_LIBRARY");
  setenv("ZIVO_NET_LOOPBACK_ONLY", "1", 1);
  const fs::path app = dir_ / "app";
  fs::create_directories(app);
  fs::create_directory_symlink(fs::path(zivo::build_tree::Program("Zivo")).parent_path() / "data",
                               app / "data");
  fs::copy_file(zivo::build_tree::Program("Zivo"), app / "Zivo");
  ASSERT_EQ(chown((app / "Zivo").c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod((app / "Zivo").c_str(), 02755), 0);

  // The mean brightness of a PNG's pixels, 0 to 255.
  const auto brightness = [](const fs::path& png) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    double sum = 0;
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const unsigned char* p = data + y * stride + x * 4;
        sum += (p[0] + p[1] + p[2]) / 3.0;
      }
    cairo_surface_destroy(s);
    return w * h > 0 ? sum / (w * h) : -1.0;
  };
  struct Case {
    const char* scheme;
    bool dark;
  } cases[] = {{"1", true}, {"2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    Child portal({zivo::build_tree::Program("portal-standin"), c.scheme});
    ASSERT_TRUE(portal.WaitFor("ready"));
    const fs::path png = dir_ / "frame.png", first = dir_ / "first.png";
    fs::remove(png);
    fs::remove(first);
    setenv("ZIVO_FRAME_PNG", png.c_str(), 1);
    Child zivo({"/usr/bin/setpriv", "--regid=65534", "--clear-groups", (app / "Zivo").string()});
    // Each frame replaces the file: a link to the first one that came keeps it.
    for (int i = 0; i < 5000 && link(png.c_str(), first.c_str()) != 0; ++i)
      usleep(2'000);
    unsetenv("ZIVO_FRAME_PNG");
    kill(zivo.pid(), SIGTERM);
    EXPECT_EQ(zivo.Finish(), 0);
    kill(portal.pid(), SIGTERM);
    portal.Finish();
    ASSERT_TRUE(fs::exists(first)) << "no frame";
    const double seen = brightness(first);
    EXPECT_TRUE(c.dark ? seen < 80 : seen > 170) << "mean brightness " << seen;
  }
  unsetenv("ZIVO_NET_LOOPBACK_ONLY");
}

}  // namespace
