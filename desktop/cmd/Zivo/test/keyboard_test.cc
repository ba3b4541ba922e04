// The real window by keyboard alone, under an X server and on a session bus of the test's own:
// Escape closes each kind of overlay, the focus goes back to what opened it, and nothing behind
// it moved.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/build_tree.h"
#include "desktop/cmd/Zivo/test/session_folder.h"
#include "toolkit/window/uitest/display_server.h"

namespace {

namespace fs = std::filesystem;
using zivo::testing::Child;

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zivo::testing::MakeSessionFolder("keys");
    setenv("ZIVO_NET_LOOPBACK_ONLY", "1", 1);
    setenv("ZIVO_UI_PROBE", (dir_ / "probe").c_str(), 1);
    unsetenv("ZIVO_APP_LIBRARY");
    unsetenv("ZIVO_HEADLESS");
    // Past the intro: the shell, as a returning user sees it.
    fs::create_directories(dir_ / "config/Welo Solutions/Zivo VPN");
    std::ofstream(dir_ / "config/Welo Solutions/Zivo VPN/prefs.json") << R"({"onboarded":true})";
  }
  void TearDown() override {
    if (zivo_) {
      kill(zivo_->pid(), SIGTERM);
      zivo_->Finish({}, std::chrono::seconds(10));
    }
    zivo_.reset();
    unsetenv("ZIVO_UI_PROBE");
    unsetenv("ZIVO_NET_LOOPBACK_ONLY");
    bus_.reset();
    xvfb_.reset();
    fs::remove_all(dir_);
  }

  // The window up, its shell shown and holding the keyboard; false when the X server or the bus
  // cannot start here.
  bool Start() {
    if (auto xvfb = zivo::testing::StartXvfb())
      xvfb_.emplace(std::move(*xvfb));
    if (auto bus = zivo::testing::StartSessionBus())
      bus_.emplace(std::move(*bus));
    if (!xvfb_ || !bus_)
      return false;
    zivo_.emplace(std::vector<std::string>{zivo::build_tree::Program("Zivo")});
    EXPECT_TRUE(Probe({"--wait", "--timeout", "20", "rect", "pcNav2"})) << "no shell";
    EXPECT_EQ(
        Run({"/usr/bin/xdotool", "search", "--sync", "--name", "^Zivo$", "windowfocus", "--sync"}),
        0);
    return true;
  }

  static int Run(std::vector<std::string> args) {
    return Child(std::move(args)).Finish({}, std::chrono::seconds(25));
  }
  // The probe's answer; none when it has none ("none" included) or cannot be reached.
  static std::optional<std::string> Probe(std::vector<std::string> request) {
    request.insert(request.begin(), zivo::build_tree::Program("zivo-ui-probe"));
    Child probe(std::move(request));
    if (probe.Finish({}, std::chrono::seconds(25)) != 0 || probe.lines.empty() ||
        probe.lines[0] == "none")
      return std::nullopt;
    return probe.lines[0];
  }
  static bool Shown(const std::string& key) { return Probe({"rect", key}).has_value(); }
  // Whether the view keyed `key` is around the focused one.
  static bool FocusedIn(const std::string& key) {
    const std::string keys = " " + Probe({"focus"}).value_or("") + " ";
    return keys.find(" " + key + " ") != std::string::npos;
  }
  static void Key(const std::string& key) { ASSERT_EQ(Run({"/usr/bin/xdotool", "key", key}), 0); }
  // Waits up to 5 s for `what` to hold, as the window draws in its own time.
  template <class F>
  static bool Becomes(F what) {
    for (int i = 0; i < 100; ++i, usleep(50'000))
      if (what())
        return true;
    return false;
  }
  // Presses Tab until the focus is in the view keyed `key`, then Enter.
  static void Open(const std::string& key) {
    for (int i = 0; i < 80 && !FocusedIn(key); ++i)
      Key("Tab");
    ASSERT_TRUE(FocusedIn(key)) << key << " not reached by Tab";
    Key("Return");
  }

  fs::path dir_;
  std::optional<zivo::testing::Server> xvfb_, bus_;
  std::optional<Child> zivo_;
};

// Each kind of overlay, the two sheets that had no control to leave by among them (the speed
// test without a test address, the theme sheet): Escape closes it, the focus is back on its
// opener, the settings page behind it kept its category, and the window stays. So does the theme
// sheet closed by choosing a theme, which draws the whole window anew.
TEST_F(KeyboardTest, EscapeClosesEachOverlayAndGivesTheFocusBack) {
  if (!Start())
    GTEST_SKIP() << "Xvfb or dbus-daemon cannot start here";
  struct Row {
    const char* kind;
    const char* category;
    const char* opener;
    const char* inside;            // a key the overlay shows
    const char* choose = nullptr;  // closed by Enter on this; none: by Escape
  };
  const Row rows[] = {
      {"sheet", "pcCat2", "pcTheme", "theme_0"},
      {"sheet without controls", "pcCat0", "pcSpeed", "sheet"},
      {"pushed page", "pcCat2", "pcLanguage", "lang_auto"},
      {"pushed page", "pcCat0", "pcSplit", "tvSearch"},
      {"pushed page", "pcCat4", "pcTerms", "appBarBack"},
      {"dialog", "pcCat4", "pcReport", "reportNote"},
      {"sheet closed by its choice", "pcCat2", "pcTheme", "theme_0", "theme_2"},
  };
  Open("pcNav2");
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.kind) + " of " + r.opener);
    Open(r.category);
    const std::string page = std::string("pcCatPage") + r.category[5];
    ASSERT_TRUE(Becomes([&] { return Shown(page); }));
    Open(r.opener);
    ASSERT_TRUE(Becomes([&] { return Shown(r.inside); })) << "not opened";
    EXPECT_FALSE(FocusedIn(r.opener)) << "the overlay has the keys";
    if (r.choose)
      Open(r.choose);
    else
      Key("Escape");
    EXPECT_TRUE(Becomes([&] { return !Shown(r.inside); })) << "still open";
    EXPECT_TRUE(Becomes([&] { return FocusedIn(r.opener); })) << Probe({"focus"}).value_or("none");
    EXPECT_TRUE(Shown(page)) << "the page behind moved";
    EXPECT_TRUE(Shown("pcNav2")) << "the window went";
  }
}

}  // namespace
