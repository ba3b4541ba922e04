// The real app.so in the real engine, against a scripted desktop program on the host's end of
// the channels: what the start-up leaves in the controller, read from its log line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/clock/fake_clock.h"
#include "base/testing/build_tree.h"
#include "toolkit/engine/channels.h"
#include "toolkit/engine/engine.h"

// The module's fonts stay in Pango's and fontconfig's caches for the life of the process (the
// module's own suppression is hidden inside it): the same suppression as the view layer's.
extern "C" const char* __lsan_default_suppressions() {
  // Newline-separated leak suppressions for the font libraries' caches, which live for the whole
  // process.
  return "leak:libfontconfig.so\nleak:libpangoft2-1.0.so\n";
}

namespace zivo::app {
namespace {

namespace fs = std::filesystem;
using toolkit::engine::ChannelValue;
using toolkit::engine::EventChannel;
using toolkit::engine::EventSink;
using toolkit::engine::Messenger;
using toolkit::engine::MethodCall;
using toolkit::engine::MethodChannel;
using toolkit::engine::MethodResult;

// One start-up case: what the host answers, and what the captured log must and must not contain.
struct Row {
  const char* name;
  // Written to the prefs file before the engine loads; null leaves no file at all.
  const char* stored;  // prefs.json, or null
  std::function<void(const MethodCall&, MethodResult&)> answer;
  std::vector<std::string> want;     // lines that must be there
  std::vector<std::string> refused;  // texts that must not
};

// The default host: key "K=", state "disconnected", no DNS-filter method, and "unavailable" for
// everything else.
void Host(const MethodCall& call, MethodResult& result) {
  if (call.method == "getPublicKey")
    result.Success("K=");
  else if (call.method == "getState")
    result.Success("disconnected");
  else if (call.method == "dnsFilterRunning")
    result.NotImplemented();
  else
    result.Error("unavailable", "Zivo service is not running");
}

TEST(App, TheControllerLineAfterTheStartUp) {
  // Fixes the locale so the logged language does not depend on the machine running the test.
  setenv("LC_ALL", "C", 1);
  unsetenv("ZIVO_APP_ASSETS");
  // The start-up pings the built-in servers: nothing may leave this machine.
  setenv("ZIVO_NET_LOOPBACK_ONLY", "1", 1);
  // The last row stores a server list carrying a token. The log must report the bad list without
  // echoing that token.
  const std::vector<Row> rows = {
      {"a first start",
       nullptr,
       Host,
       {"[app] controller: state=disconnected paused_until=- servers=6/6 chosen=auto theme=0 "
        "language=- smart=off key=K=\n"},
       {}},
      {"a pause at start",
       nullptr,
       [](const MethodCall& call, MethodResult& result) {
         // A paused state carries its end in milliseconds, and that value appears as
         // `paused_until`.
         if (call.method == "getState")
           result.Success("paused:1700000600000");
         else
           Host(call, result);
       },
       {"paused_until=1700000600000 servers=6/6"},
       {}},
      {"no service",
       nullptr,
       [](const MethodCall& call, MethodResult& result) {
         // With no key the line ends in "key=-", and the start-up must not log a failure.
         if (call.method == "getPublicKey")
           result.Error("unavailable", "Zivo service is not running");
         else
           Host(call, result);
       },
       {" key=-\n"},
       {"start-up:"}},
      {"stored values",
       R"({"server":"gone","theme":2,"country":"tr","language":5,)"
       R"("serversJson":"[{\"id\":\"x\",\"signupToken\":\"SECRET\"}]"})",
       Host,
       {"servers=0/0 chosen=auto theme=2 language=- smart=on", "[app] bad server list: "},
       {"SECRET"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The pid in the directory name keeps parallel test processes apart. The directory is removed
    // before and after each row.
    const fs::path home = fs::temp_directory_path() / ("app-test-" + std::to_string(getpid()));
    fs::remove_all(home);
    const fs::path prefs = home / "Welo Solutions/Zivo VPN/prefs.json";
    if (row.stored) {
      fs::create_directories(prefs.parent_path());
      std::ofstream(prefs) << row.stored;
    }
    // The fake clock never advances here, so nothing timed fires during the polls.
    base::FakeClock clock;
    testing::internal::CaptureStderr();
    {
      auto engine =
          toolkit::engine::Engine::Load({.library = zivo::build_tree::Program("data/app.so"),
                                         .clock = &clock,
                                         .prefs_path = prefs.string()});
      ASSERT_TRUE(engine.has_value()) << engine.error().Text();
      Messenger host((*engine)->messenger());
      MethodChannel vpn(host, "vpnapp/vpn");
      vpn.SetMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        row.answer(call, *result);
      });
      // The state stream sends "disconnected" as soon as the app listens.
      EventChannel state(host, "vpnapp/state");
      state.SetStreamHandler(
          {.on_listen = [](const ChannelValue&,
                           std::unique_ptr<EventSink> sink) { sink->Success("disconnected"); },
           .on_cancel = [](const ChannelValue&) {}});
      // Twenty polling rounds; `restart` before each `poll` lets the io run again after it has run
      // out of work.
      for (int i = 0; i < 20; ++i) {
        (*engine)->io().restart();
        (*engine)->io().poll();
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    for (const std::string& want : row.want)
      EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
    for (const std::string& refused : row.refused)
      EXPECT_EQ(err.find(refused), std::string::npos) << refused << "\n" << err;
    fs::remove_all(home);
  }
}

// A line to the app's UI probe and its answer, the engine's io run between them.
std::string Probe(toolkit::engine::Engine& engine, const fs::path& socket,
                  const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short, so the zeroed address keeps its terminating NUL.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "(no connection)";
  }
  const std::string request = line + "\n";
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string got;
  // The app answers on this same thread, so each round polls the engine's io before a non-blocking
  // read. An empty read sleeps a millisecond. After 200 rounds whatever has arrived is returned,
  // even if it is empty or has no newline.
  for (int i = 0; i < 200 && got.find('\n') == std::string::npos; ++i) {
    engine.io().restart();
    engine.io().poll();
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0)
      got.append(buf, static_cast<std::size_t>(n));
    else
      usleep(1000);
  }
  ::close(fd);
  return got;
}

// The UI probe listens only where ZIVO_UI_PROBE says, answers from the window's tree in the
// window's language, and takes its socket away at the end.
TEST(App, TheUiProbeOnlyWhereItIsAskedFor) {
  setenv("LC_ALL", "C", 1);
  unsetenv("ZIVO_APP_ASSETS");
  setenv("ZIVO_NET_LOOPBACK_ONLY", "1", 1);
  const fs::path home = fs::temp_directory_path() / ("app-probe-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const fs::path socket = home / "probe.sock";
  // Unset, no socket may appear; set, the socket answers. In both cases the path must be gone once
  // the engine is destroyed.
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked for" : "not asked for");
    if (asked)
      setenv("ZIVO_UI_PROBE", socket.c_str(), 1);
    else
      unsetenv("ZIVO_UI_PROBE");
    base::FakeClock clock;
    testing::internal::CaptureStderr();
    {
      auto engine =
          toolkit::engine::Engine::Load({.library = zivo::build_tree::Program("data/app.so"),
                                         .clock = &clock,
                                         .prefs_path = (home / "prefs.json").string()});
      ASSERT_TRUE(engine.has_value()) << engine.error().Text();
      Messenger host((*engine)->messenger());
      MethodChannel vpn(host, "vpnapp/vpn");
      vpn.SetMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        Host(call, *result);
      });
      for (int i = 0; i < 20; ++i) {
        (*engine)->io().restart();
        (*engine)->io().poll();
      }
      EXPECT_EQ(fs::exists(socket), asked);
      if (asked) {
        // The fake clock stands still: the launch screen stays.
        EXPECT_EQ(Probe(**engine, socket, "text launch"), "Zivo VPN Finding the fastest tunnel…\n");
        EXPECT_EQ(Probe(**engine, socket, "rect getStarted"), "none\n");
        EXPECT_EQ(Probe(**engine, socket, "jump"), "error: want a request and its argument\n");
      }
    }
    testing::internal::GetCapturedStderr();
    // The probe's destructor unlinks the socket path.
    EXPECT_FALSE(fs::exists(socket));
  }
  unsetenv("ZIVO_UI_PROBE");
  fs::remove_all(home);
}

// Once the start-up ended the tray bridge sends the tray model and takes the tray's commands.
TEST(App, TheTrayBridgeOnceStarted) {
  setenv("LC_ALL", "C", 1);
  unsetenv("ZIVO_APP_ASSETS");
  setenv("ZIVO_NET_LOOPBACK_ONLY", "1", 1);
  const fs::path home = fs::temp_directory_path() / ("app-tray-" + std::to_string(getpid()));
  fs::remove_all(home);
  // The bridge stands around the shell, which follows the launch screen once the intro was seen.
  fs::create_directories(home);
  // Marking the intro as seen lets the shell, and with it the tray bridge, follow the launch
  // screen.
  std::ofstream(home / "prefs.json") << R"({"onboarded":true})";
  base::FakeClock clock;
  std::vector<std::string> calls;
  ChannelValue model;
  testing::internal::CaptureStderr();
  {
    auto engine =
        toolkit::engine::Engine::Load({.library = zivo::build_tree::Program("data/app.so"),
                                       .clock = &clock,
                                       .prefs_path = (home / "prefs.json").string()});
    ASSERT_TRUE(engine.has_value()) << engine.error().Text();
    Messenger host((*engine)->messenger());
    MethodChannel vpn(host, "vpnapp/vpn");
    // Every method is recorded. The tray model is kept, and `quitApp` and `updateTray` succeed;
    // everything else goes to the default host.
    vpn.SetMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      calls.push_back(call.method);
      if (call.method == "updateTray")
        model = call.arguments;
      if (call.method == "quitApp" || call.method == "updateTray")
        result->Success();
      else
        Host(call, *result);
    });
    MethodChannel tray(host, "vpnapp/tray");
    // Each run advances the fake clock 20 ms at a time over 150 rounds, three seconds in all, so
    // timed steps of the start-up happen.
    const auto run = [&] {
      for (int i = 0; i < 150; ++i) {
        clock.Advance(std::chrono::milliseconds(20));
        (*engine)->io().restart();
        (*engine)->io().poll();
      }
    };
    run();
    // The quit command comes from the tray side, and the second run lets it reach the app and
    // produce `quitApp`.
    tray.InvokeMethod("quit", {});
    run();
  }
  testing::internal::GetCapturedStderr();
  fs::remove_all(home);
  ASSERT_TRUE(model.Is<toolkit::engine::ChannelMap>());
  // A disconnected controller shows as "off" in the tray model.
  EXPECT_EQ(model.Get<toolkit::engine::ChannelMap>().at("state"), ChannelValue("off"));
  EXPECT_NE(std::find(calls.begin(), calls.end(), "quitApp"), calls.end());
}

}  // namespace
}  // namespace zivo::app
