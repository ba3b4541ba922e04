/*
 * Tests TrayBridge by mounting it under a Navigator on a tester, with a controller whose bridge
 * talks to a scripted host, and driving it through a fake channel that keeps the handler the
 * bridge installs. Each case builds a fresh Rig, sets the controller's state, mounts, calls tray
 * methods through the kept handler, and then reads back what the host received, in order. Settle
 * alternates draining the test loop and pumping the tester, so that coroutine work and rebuilds
 * both finish. Advance moves the loop's clock for the 15 s poll and for the repair recheck.
 */
#include "app/core/tray/tray.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;
using toolkit::engine::MethodResponse;
using ui::Tester;

// Keeps the handler so that tests can call it directly and can check that unmounting empties it.
class FakeTrayChannel final : public TrayChannel {
 public:
  void setHandler(Handler h) override { handler = std::move(h); }
  Handler handler;
};

// Only id, country and host are filled; the tray model shows the country through countryName, so
// "DE" appears as "C:DE".
ServerEntry Server(std::string id, std::string country) {
  ServerEntry e;
  e.id = std::move(id);
  e.country = std::move(country);
  e.host = "192.0.2.1";
  return e;
}

// The bridge calls that tell what the tray did, in order. The connect flow's actions are
// stand-ins that show themselves on the host too: start as "connect", stop as "disconnect".
constexpr std::string_view kActs[] = {"connect", "disconnect", "resume",
                                      "pause",   "quitApp",    "notify"};

// A controller on a scripted host and a TrayBridge around a text, under a Navigator.
struct Rig {
  // Each method the tray may send answers success, so no act fails. "serviceStatus" starts as
  // "running", so no banner shows until a test changes it. "windowState" answers active false,
  // which WindowStatesSetTheNotifiers reads right after mounting.
  Rig() {
    for (const char* m : {"updateTray", "pause", "resume", "disconnect", "connect", "quitApp",
                          "notify", "repairService"})
      host.answers[m] = MethodResponse::Success({});
    host.answers["serviceStatus"] = MethodResponse::Success("running");
    host.answers["windowState"] = MethodResponse::Success(ChannelMap{{"active", false}});
    store = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    c.prefs = store.get();
    c.visibleServers = {Server("de1", "DE")};
    // The notifiers are process-wide, so each Rig resets them; otherwise one row's window call
    // would carry into the next.
    windowVisible().set(true);
    windowActive().set(true);
  }
  // Start and stop go through the bridge, so they land in host.sent. Resume marks the controller
  // connecting only while resumeConnects holds, which lets a row model a resume that left the
  // state unchanged.
  TrayActions Actions() {
    return {
        .startConnection = [](AppController& c) -> Task<void> {
          (void)co_await c.bridge().connect({});
        },
        .stopVpn = [](AppController& c) -> Task<Answer<void>> {
          co_return co_await c.bridge().disconnect();
        },
        .resumeVpn = [this](AppController& c) -> Task<void> {
          (void)co_await c.bridge().resume();
          if (resumeConnects) {
            c.pausedUntil.reset();
            c.state = ConnState::connecting;
          }
        },
    };
  }
  // Keys come back prefixed "T:" and codes "C:", so a test can tell a localized label from a raw
  // key. The banner keeps the repair callback it is given, so a test can press repair.
  void Mount() {
    const TrayTexts texts = {
        .localizedText = [](std::string_view key) { return "T:" + std::string(key); },
        .countryName = [](std::string_view code) { return "C:" + std::string(code); },
    };
    ServiceBanner banner = [this](const std::string& state, std::function<void()> fix) {
      repair = std::move(fix);
      return ui::ViewRef(ui::Text("banner:" + state));
    };
    t.mount(ui::Navigator(
        TrayBridge(c, channel, ui::Center(ui::Text("content")), texts, banner, Actions()), &nav));
    Settle();
  }
  // Three rounds, so that work started in one round (a task resuming, a rebuild that sends the
  // tray model) gets to finish in the next.
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      loop.Drain();
      t.pump();
    }
  }
  void Advance(std::chrono::nanoseconds d) {
    loop.Advance(d);
    Settle();
  }
  // Asserts before calling, so a call made before mounting or after unmounting fails the test
  // instead of invoking an empty std::function.
  void Call(const std::string& method, const ChannelValue& argument = {}) {
    ASSERT_TRUE(channel.handler) << method;
    channel.handler(method, argument);
    Settle();
  }
  // Filters host.sent down to kActs and joins the names with spaces. A connected quit answered
  // with "quitDisconnect" gives "disconnect quitApp"; updateTray and serviceStatus are left out.
  std::string Acts() const {
    std::string out;
    for (const auto& [method, args] : host.sent)
      if (std::find(std::begin(kActs), std::end(kActs), method) != std::end(kActs))
        out += (out.empty() ? "" : " ") + method;
    return out;
  }
  // Reads each argument of that method as a map, in the order the host received them.
  std::vector<ChannelMap> Sent(const std::string& method) const {
    std::vector<ChannelMap> out;
    for (const auto& [m, args] : host.sent)
      if (m == method)
        out.push_back(args.Get<ChannelMap>());
    return out;
  }
  std::size_t Count(const std::string& method) const {
    return static_cast<std::size_t>(std::count_if(
        host.sent.begin(), host.sent.end(), [&](const auto& s) { return s.first == method; }));
  }
  bool Shows(const std::string& text) const { return !t.all(Tester::findText(text)).empty(); }

  // Construction follows this order: the loop before the tester that reads its clock, the host and
  // events before the bridge built from them, and the bridge before the controller. The store is
  // declared before the controller, so it is destroyed after it.
  TestLoop loop;
  ScriptedHost host;
  StateEvents events{nullptr, nullptr};
  NativeBridge bridge{host, events};
  std::unique_ptr<toolkit::prefs::FileStore> store;
  AppController c{bridge};
  FakeTrayChannel channel;
  bool resumeConnects = true;
  std::function<void()> repair;
  ui::NavigatorHandle nav;
  Tester t{{800, 600}, 1, loop.clock()};
};

// A pause argument counts as minutes only when it is an integer: 15 sends 900000 ms, and a 64-bit
// 60 sends 3600000. No number, a text or a real falls back to 300000. "hiddenToTray" sends
// "notify", and an unknown method sends none of the acts.
TEST(TrayBridge, CommandsFromTheMenu) {
  struct Row {
    const char* trace;
    const char* method;
    ChannelValue argument;
    const char* acts;
    std::int64_t pauseMs;  // of the "pause" sent, 0 for none
  };
  const Row rows[] = {
      {"pause 15", "pause", 15, "pause", 900'000},
      {"pause 60 as a long", "pause", std::int64_t{60}, "pause", 3'600'000},
      {"pause without a number", "pause", {}, "pause", 300'000},
      {"pause with a text", "pause", "15", "pause", 300'000},
      {"pause with a real", "pause", 15.0, "pause", 300'000},
      {"disconnect", "disconnect", {}, "disconnect", 0},
      {"first close to the tray", "hiddenToTray", {}, "notify", 0},
      {"unknown", "reboot", {}, "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.trace);
    Rig rig;
    rig.c.state = ConnState::connected;
    rig.Mount();
    rig.Call(r.method, r.argument);
    EXPECT_EQ(rig.Acts(), r.acts);
    // A pauseMs of 0 means no "pause" is expected, so the argument check is skipped.
    if (r.pauseMs) {
      ASSERT_EQ(rig.Sent("pause").size(), 1u);
      EXPECT_EQ(rig.Sent("pause")[0].at("ms"), ChannelValue(r.pauseMs));
    }
  }
  // A separate rig checks that the first-close notice takes its title and text from localizedText.
  Rig rig;
  rig.Mount();
  rig.Call("hiddenToTray");
  EXPECT_EQ(rig.Sent("notify").at(0),
            (ChannelMap{{"title", "T:trayHiddenTitle"}, {"text", "T:trayHiddenText"}}));
}

// While connected or connecting, nothing is sent. When idle (disconnected or error), the
// connection starts. When paused, the tray resumes first, and it starts anew only if the resume
// left the state disconnected.
TEST(TrayBridge, ConnectResumesAPauseFirstAndStartsOnlyWhenIdle) {
  struct Row {
    ConnState state;
    bool paused;
    bool resumeConnects;
    const char* acts;
  };
  const Row rows[] = {
      {ConnState::connected, false, true, ""},
      {ConnState::connecting, false, true, ""},
      {ConnState::disconnected, false, true, "connect"},
      {ConnState::error, false, true, "connect"},
      {ConnState::disconnected, true, true, "resume"},
      // A resume that failed left the state as it was: the tray connects anew.
      {ConnState::disconnected, true, false, "resume connect"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(Name(r.state)) + (r.paused ? " paused" : ""));
    Rig rig;
    rig.c.state = r.state;
    if (r.paused)
      rig.c.pausedUntil = rig.c.nowMs() + 60'000;
    rig.resumeConnects = r.resumeConnects;
    rig.Mount();
    rig.Call("connect");
    EXPECT_EQ(rig.Acts(), r.acts);
  }
}

// An idle quit (disconnected or error) sends "quitApp" with no dialog, so the navigator depth
// stays 0. Connected, connecting or paused pushes the question (depth 1). Only "quitDisconnect"
// stops the tunnel first. "notNow" and the barrier send nothing.
TEST(TrayBridge, QuitAsksUnlessIdleAndActsOnTheAnswer) {
  struct Row {
    ConnState state;
    bool paused;
    const char* tap;  // a key of the dialog, "barrier", or none when no dialog is expected
    const char* acts;
  };
  const Row rows[] = {
      {ConnState::disconnected, false, nullptr, "quitApp"},
      {ConnState::error, false, nullptr, "quitApp"},
      {ConnState::connected, false, "quitDisconnect", "disconnect quitApp"},
      {ConnState::connecting, false, "quitKeep", "quitApp"},
      {ConnState::connected, false, "notNow", ""},
      {ConnState::connected, false, "barrier", ""},
      {ConnState::disconnected, true, "quitKeep", "quitApp"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(Name(r.state)) + (r.paused ? " paused " : " ") +
                 (r.tap ? r.tap : "-"));
    Rig rig;
    rig.c.state = r.state;
    if (r.paused)
      rig.c.pausedUntil = rig.c.nowMs() + 60'000;
    rig.Mount();
    rig.Call("quit");
    EXPECT_EQ(rig.nav.depth(), r.tap ? 1 : 0);
    if (r.tap) {
      // Nothing is sent while the question is open.
      EXPECT_EQ(rig.Acts(), "");
      EXPECT_TRUE(rig.Shows("T:quitTitle"));
      EXPECT_TRUE(rig.Shows("T:quitText"));
      // (5, 5) in the 800×600 surface lies on the barrier, not on the dialog.
      if (std::string(r.tap) == "barrier")
        ASSERT_TRUE(rig.t.tapAt({5, 5}));
      else
        ASSERT_TRUE(rig.t.tap(Tester::findKey(r.tap)));
      rig.Settle();
      EXPECT_EQ(rig.nav.depth(), 0);
    }
    EXPECT_EQ(rig.Acts(), r.acts);
  }
}

// Quit chosen twice in the menu while connected: one question, gone with one "Not now"; the
// next quit asks again.
TEST(TrayBridge, QuitTwiceShowsOneDialog) {
  // A second quit while the question is open pushes no second route.
  Rig rig;
  rig.c.state = ConnState::connected;
  rig.Mount();
  rig.Call("quit");
  rig.Call("quit");
  EXPECT_EQ(rig.nav.depth(), 1);
  EXPECT_EQ(rig.t.all(Tester::findText("T:quitTitle")).size(), 1u);
  ASSERT_TRUE(rig.t.tap(Tester::findKey("notNow")));
  rig.Settle();
  // Lets the route's exit finish, so the title has left the tree before it is checked.
  ASSERT_TRUE(rig.t.settle());
  EXPECT_EQ(rig.nav.depth(), 0);
  EXPECT_FALSE(rig.Shows("T:quitTitle"));
  EXPECT_EQ(rig.Acts(), "");
  rig.Call("quit");
  EXPECT_EQ(rig.nav.depth(), 1);
  ASSERT_TRUE(rig.t.tap(Tester::findKey("quitKeep")));
  rig.Settle();
  EXPECT_EQ(rig.Acts(), "quitApp");
}

// After mounting, exactly one model has been sent: state "off", the first visible server's country
// name, and nine labels. A notification that changes nothing visible sends no new model.
TEST(TrayBridge, TheTrayModelIsSentWhenItChanges) {
  Rig rig;
  rig.Mount();
  ASSERT_EQ(rig.Count("updateTray"), 1u);
  const ChannelMap first = rig.Sent("updateTray")[0];
  EXPECT_EQ(first.at("state"), "off");
  EXPECT_EQ(first.at("server"), "C:DE");
  const ChannelMap labels = first.at("labels").Get<ChannelMap>();
  EXPECT_EQ(labels.size(), 9u);
  EXPECT_EQ(labels.at("connect"), "T:connectBtn");
  EXPECT_EQ(labels.at("quit"), "T:trayQuit");
  EXPECT_EQ(labels.at("status"), "T:notConnected");
  // Notifications that change nothing visible send nothing.
  rig.c.notifyChanged();
  rig.c.notifyChanged();
  rig.Settle();
  EXPECT_EQ(rig.Count("updateTray"), 1u);

  struct Row {
    std::function<void(AppController&)> change;
    const char* state;
    const char* server;
    const char* status;
  };
  // The server is currentServer while connected (the paused row still shows "C:FR"). Otherwise it
  // is the first visible server, and empty when there is none.
  const Row rows[] = {
      {[](AppController& c) { c.state = ConnState::connecting; }, "connecting", "C:DE",
       "T:connecting"},
      {[](AppController& c) {
         c.state = ConnState::connected;
         c.currentServer = Server("fr1", "FR");
       },
       "on", "C:FR", "T:connected"},
      {[](AppController& c) { c.pausedUntil = c.nowMs() + 1000; }, "paused", "C:FR", "T:pause"},
      {[](AppController& c) {
         c.pausedUntil.reset();
         c.state = ConnState::error;
       },
       "error", "C:DE", "T:connectionFailed"},
      {[](AppController& c) {
         c.state = ConnState::disconnected;
         c.visibleServers.clear();
       },
       "off", "", "T:notConnected"},
  };
  // Counts the models expected so far; each row must add exactly one.
  std::size_t sent = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    r.change(rig.c);
    rig.c.notifyChanged();
    rig.Settle();
    ASSERT_EQ(rig.Count("updateTray"), ++sent);
    const ChannelMap m = rig.Sent("updateTray").back();
    EXPECT_EQ(m.at("state"), r.state);
    EXPECT_EQ(m.at("server"), r.server);
    EXPECT_EQ(m.at("labels").Get<ChannelMap>().at("status"), r.status);
  }
}

// At mount, the "windowState" answer sets active to false, and the missing "visible" key leaves
// visible true. In each later window call, a key that is missing or not a bool counts as true. An
// argument that is not a map changes neither notifier.
TEST(TrayBridge, WindowStatesSetTheNotifiers) {
  Rig rig;
  rig.Mount();
  // The answer of "windowState" at the start.
  EXPECT_TRUE(windowVisible().value());
  EXPECT_FALSE(windowActive().value());
  struct Row {
    ChannelValue value;
    bool visible;
    bool active;
  };
  const Row rows[] = {
      {ChannelMap{{"visible", false}}, false, true},
      {ChannelMap{}, true, true},
      {ChannelMap{{"visible", true}, {"active", false}}, true, false},
      {"hidden", true, false},  // not a map: ignored
      {ChannelMap{{"visible", "no"}, {"active", 0}}, true, true},
  };
  for (const Row& r : rows) {
    rig.Call("window", r.value);
    EXPECT_EQ(windowVisible().value(), r.visible);
    EXPECT_EQ(windowActive().value(), r.active);
  }
}

// The status is polled every 15 s: at 14 s the old "running" still holds, and at 15 s the banner
// appears above the content. Repair sends "repairService" and reads the status again 2 s later:
// the banner is still shown at 1900 ms and gone at 2000 ms. An unanswered status shows "missing".
TEST(TrayBridge, TheServiceBannerFollowsThePollAndTheRepair) {
  Rig rig;
  rig.Mount();
  EXPECT_TRUE(rig.Shows("content"));
  EXPECT_FALSE(rig.Shows("banner:stopped"));
  rig.host.answers["serviceStatus"] = MethodResponse::Success("stopped");
  rig.Advance(14s);
  EXPECT_FALSE(rig.Shows("banner:stopped"));
  rig.Advance(1s);
  EXPECT_TRUE(rig.Shows("banner:stopped"));
  EXPECT_TRUE(rig.Shows("content"));

  rig.host.answers["serviceStatus"] = MethodResponse::Success("running");
  ASSERT_TRUE(rig.repair);
  rig.repair();
  rig.Settle();
  EXPECT_EQ(rig.Count("repairService"), 1u);
  rig.Advance(1900ms);
  EXPECT_TRUE(rig.Shows("banner:stopped"));
  rig.Advance(100ms);
  EXPECT_FALSE(rig.Shows("banner:stopped"));

  // A status that cannot be read is "missing".
  rig.host.answers.erase("serviceStatus");
  rig.Advance(15s);
  EXPECT_TRUE(rig.Shows("banner:missing"));
}

// Mounting another tree removes the bridge. After that, the handler is empty, and neither a state
// change nor 60 s sends a model or a poll.
TEST(TrayBridge, LeavingTheTreeEndsHandlerListenerAndPoll) {
  Rig rig;
  rig.Mount();
  ASSERT_TRUE(rig.channel.handler);
  rig.t.mount(ui::Navigator(ui::Text("elsewhere"), &rig.nav));
  rig.Settle();
  EXPECT_FALSE(rig.channel.handler);
  const std::size_t polls = rig.Count("serviceStatus");
  const std::size_t models = rig.Count("updateTray");
  rig.c.state = ConnState::connected;
  rig.c.notifyChanged();
  rig.Advance(60s);
  EXPECT_EQ(rig.Count("serviceStatus"), polls);
  EXPECT_EQ(rig.Count("updateTray"), models);
}

}  // namespace
}  // namespace zivo::app
