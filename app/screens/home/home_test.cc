/*
 * Drives the home page through a UI tester on the fixture's scripted host. Each test sets the
 * controller's fields, mounts the page at a chosen width, and pumps frames with the app loop
 * drained between them. It then checks the host methods sent, the texts shown, the focus or the
 * layout. Most tests loop over table rows and build a fresh Tester for each row, so focus and open
 * sheets never carry over. The controller and the store are shared by all rows, so each row resets
 * what earlier rows changed.
 */
#include "app/screens/home/home.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/account/account.h"
#include "app/screens/home/home_fixture.h"
#include "app/screens/home/notice.h"
#include "app/screens/locations/locations.h"

namespace zivo::screens {
namespace {

using namespace std::chrono_literals;
using app::ConnState;
using ui::Tester;

class HomeTest : public HomeFixture {
 protected:
  // The page is pinned top-left in a box `width` wide and 660 high, so `width` alone decides
  // compact or wide while the height stays the window's default.
  ui::ViewRef page(double width = 1000, std::string language = "en") {
    return framed(ui::Align(ui::Alignment::topLeft(), ui::SizedArea(width, 660, HomeScreen(c_))),
                  std::move(language));
  }
  // `state`, or paused when `paused`, on the Berlin server.
  void enter(ConnState state, bool paused = false) {
    c_.state = state;
    c_.currentServer = c_.visibleServers.front();
    // A pause ending 900,000 ms (fifteen minutes) past the controller's clock marks the paused
    // case; the state is set as given, so paused rows pass disconnected.
    c_.pausedUntil = paused ? std::optional<std::int64_t>(c_.nowMs() + 900'000) : std::nullopt;
    // The page rebuilds only on the controller's announcement, which matters when `enter` runs
    // after mounting.
    c_.notifyChanged();
  }
};

TEST_F(HomeTest, TheButtonAndEnterPressConnectByTheState) {
  struct Row {
    ConnState state;
    bool paused;
    std::vector<std::string> sent;  // the host's first call
    std::size_t held;               // calls for a press and two repeats
  };
  // A resume is connecting at once, so its repeats find nothing to do.
  const std::vector<Row> rows{
      {ConnState::disconnected, false, {"vpnPermitted"}, 3},
      {ConnState::error, false, {"vpnPermitted"}, 3},
      {ConnState::connected, false, {"disconnect"}, 3},
      {ConnState::disconnected, true, {"resume"}, 1},
      {ConnState::connecting, false, {}, 0},
  };
  // Each state is pressed three ways: a tap on pcConnect, one Enter, and an Enter with two
  // repeats; connecting expects no call, as its spinner takes neither taps nor keys.
  for (const Row& r : rows)
    for (const std::string how : {"tap", "enter", "held enter"}) {
      SCOPED_TRACE(std::string(app::Name(r.state)) + (r.paused ? " paused " : " ") + how);
      Tester t({1000, 660});
      enter(r.state, r.paused);
      t.mount(page());
      pumpFor(t, 50ms);
      // Drops the calls made while mounting, so `got` holds only the press's.
      sent();
      if (how == "tap")
        ASSERT_TRUE(t.tap(Tester::findKey("pcConnect")));
      else
        t.key({.key = "Enter"}, how == "held enter" ? 2 : 0);
      // The press's work runs on the app loop, which is drained before the host's record is read.
      loop_.Drain();
      std::vector<std::string> got = sent();
      if (how == "held enter") {
        // Three presses give three calls, except a paused resume: after one resume the tunnel is
        // connecting, so the repeats call nothing.
        EXPECT_EQ(got.size(), r.held);
      }
      // Only the first call is compared; for connecting the empty list stays empty.
      got.resize(std::min<std::size_t>(got.size(), 1));
      EXPECT_EQ(got, r.sent);
    }
}

TEST_F(HomeTest, BelowSevenHundredPixelsThePageIsCompactAndCtrlFDoesNothing) {
  struct Row {
    double width;
    bool panel;
  };
  // 699 and 700 sit either side of kHomeWideFrom; only from 700 does the 300-wide locations panel
  // replace the compact selector row.
  for (const Row& r : {Row{699, false}, Row{700, true}}) {
    SCOPED_TRACE(r.width);
    Tester t({1000, 660});
    t.mount(page(r.width));
    pumpFor(t);
    EXPECT_EQ(t.all(Tester::findType<LocationsPanel>()).size(), r.panel ? 1u : 0u);
    EXPECT_EQ(t.all(Tester::findType<ServerSelectorRow>()).size(), r.panel ? 0u : 1u);
    if (r.panel) {
      auto panel = t.rectOf(Tester::findType<LocationsPanel>());
      ASSERT_TRUE(panel);
      EXPECT_EQ(panel->width, 300);
    }
    // Ctrl+F yields a text input only on the wide page, where it focuses the locations filter.
    t.key({.key = "f", .ctrl = true});
    t.pump();
    EXPECT_EQ(t.textInput().has_value(), r.panel) << "the filter has the focus";
    if (!r.panel)
      continue;
    // Typing Hel narrows the list to Helsinki; Enter then stays in the focused filter, so connect
    // is not pressed and the host gets no call.
    t.enterText("Hel");
    pumpFor(t, 100ms);
    EXPECT_FALSE(shown(t, "Berlin"));
    EXPECT_TRUE(shown(t, "Helsinki"));
    sent();
    t.key({.key = "Enter"});
    loop_.Drain();
    EXPECT_TRUE(sent().empty()) << "Enter in the filter pressed connect";
  }
}

// The page by keyboard alone, with a notice and an update offer above the status: Tab reaches
// every control that takes a click, and Enter or Space does what a click does. The update's own
// button starts the update; only its close button skips the offer.
TEST_F(HomeTest, EveryControlIsReachedByTabAndUsedByEnterOrSpace) {
  host_.answers["installUpdate"] =
      toolkit::engine::MethodResponse::Success(toolkit::engine::ChannelValue());
  std::vector<std::string> ports;
  // The choice ports record their calls, so the locations panel's rows can be checked without the
  // host.
  c_.choicePorts.pingAllServers = [&] { ports.push_back("ping"); };
  c_.choicePorts.connectPressed = [&] { ports.push_back("press"); };
  struct Row {
    const char* control;
    const char* key;  // "Enter" or " "
    std::function<bool()> done;
  };
  // The status link opens a URL, and the notice's close stores the dismissed id. The update's
  // start sets progress to zero without skipping, and its close records 2.4.0 as skipped. A
  // location's row chooses its server with no port call, while the row's Connect calls the press
  // port.
  const std::vector<Row> rows{
      {"noticeStatus", "Enter", [&] { return sent() == std::vector<std::string>{"openUrl"}; }},
      {"noticeClose", " ",
       [&] { return store_->GetString(std::string(kNoticeDismissedKey)).has_value(); }},
      {"updateStart", "Enter",
       [&] { return c_.updateProgress == 0.0 && !store_->GetString("updateSkipped"); }},
      {"updateSkip", " ", [&] { return store_->GetString("updateSkipped") == "2.4.0"; }},
      {"pcConnect", " ", [&] { return sent() == std::vector<std::string>{"vpnPermitted"}; }},
      {"pcLocRefresh", "Enter", [&] { return ports == std::vector<std::string>{"ping"}; }},
      {"pcLoc_s2", "Enter", [&] { return c_.chosenServer == "s2" && ports.empty(); }},
      {"pcLocConnect", " ",
       [&] { return c_.chosenServer == "s1" && ports == std::vector<std::string>{"press"}; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.control);
    // Every row restores the notice, the update offer and the automatic server, because earlier
    // rows dismiss, skip, start or choose.
    c_.campaignNotice =
        app::CampaignNotice{.text = {{"en", "Maintenance: tonight"}}, .severity = "warning"};
    store_->Remove(std::string(kNoticeDismissedKey));
    store_->Remove("updateSkipped");
    c_.updateOffer = app::UpdateOffer{.version = "2.4.0", .url = "https://dl.test/"};
    c_.updateBundle = "bundle";
    c_.updateProgress.reset();
    c_.setServer("auto");
    Tester t({1000, 660});
    t.mount(page());
    pumpFor(t, 50ms);
    // The message reads the first untabbable view only when the check fails, since gtest streams a
    // message only on failure, and the list is then non-empty.
    EXPECT_TRUE(t.untabbable().empty()) << t.untabbable().front().view().key;
    // The row's Connect is the stop after the first location's row.
    if (std::string(r.control) == "pcLocConnect") {
      ASSERT_TRUE(t.tabTo(Tester::findKey("pcLoc_s1")));
    }
    ASSERT_TRUE(t.tabTo(Tester::findKey(r.control)));
    pumpFor(t, 50ms);
    // Clears host and port calls made so far, so `done` sees only the key's effect.
    sent();
    ports.clear();
    EXPECT_TRUE(t.key({.key = r.key}));
    pumpFor(t, 50ms);
    EXPECT_TRUE(r.done());
  }
}

// In the other states and narrow, the page's controls take the keyboard as well: the pause
// button while connected, the report button in an error, the selector row when compact.
TEST_F(HomeTest, EveryStateAndWidthHasNoControlWithoutAStopOfTab) {
  struct Row {
    ConnState state;
    double width;
    ui::Finder control;  // one that only this state or width shows
  };
  // Each row shows one control that the default page lacks.
  const Row rows[] = {
      {ConnState::connected, 1000, Tester::findKey("pcPause")},
      {ConnState::error, 1000, Tester::findKey("pcReport")},
      {ConnState::disconnected, 699, Tester::findType<ServerSelectorRow>()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.control.description);
    enter(r.state);
    // The error row needs a text key, since an error without a code shows no report button.
    c_.errorCode =
        r.state == ConnState::error ? std::optional<std::string>("errNoResponse") : std::nullopt;
    c_.notifyChanged();
    Tester t({1000, 660});
    t.mount(page(r.width));
    pumpFor(t, 50ms);
    EXPECT_TRUE(t.untabbable().empty()) << t.untabbable().front().view().key;
    EXPECT_TRUE(t.tabTo(r.control));
  }
}

TEST_F(HomeTest, ThePageTakesTheKeysWhenItIsShownAgain) {
  ui::FocusNode other;
  // Another focus node, autofocused, sits above a switch that hides or shows the page; mounting
  // again with homeShown true shows the page in the same tree.
  const auto shell = [&](bool homeShown) {
    return framed(ui::Column(
        {ui::Focus(other, ui::SizedArea(10, 10), {.autofocus = true}),
         ui::Flexed(ui::TickerSwitch(homeShown, ui::SizedArea(1000, 650, HomeScreen(c_))))}));
  };
  Tester t({1000, 660});
  t.mount(shell(false));
  pumpFor(t, 50ms);
  // The focus is moved away, so the page must take it back when it is shown.
  other.requestFocus();
  t.pump();
  sent();
  EXPECT_FALSE(t.key({.key = "Enter"})) << "a hidden page took Enter";
  t.mount(shell(true));
  pumpFor(t, 50ms);
  // Shown again, the page takes the focus, so Enter presses connect and the host gets
  // vpnPermitted.
  EXPECT_TRUE(t.key({.key = "Enter"}));
  loop_.Drain();
  EXPECT_EQ(sent(), std::vector<std::string>{"vpnPermitted"});
}

TEST_F(HomeTest, TheSceneWidthComesFromTheFixedReservedHeights) {
  struct Row {
    ui::Size panel;
    SceneRoom room;
    double want;
  };
  // 400 wide leaves 344, so the insets take 56 together. Each reserving row adds to the 690-high
  // panel exactly what its part reserves, so the width stays at 500: 70 for the selector row, 96
  // for a notice, 160 for a notice card (in place of the 96, not added) and 34 for the pause
  // button. Two messages take 44. The last row reserves 96 + 34 = 130 with no extra height, so the
  // width drops by 130 / 0.78 ≈ 166.7 to ≈ 333.3.
  const std::vector<Row> rows{
      {{2000, 2000}, {}, 520},                     // the upper limit
      {{100, 100}, {}, 150},                       // the lower limit wins
      {{400, 2000}, {}, 344},                      // the width less its insets
      {{1000, 300 + 390}, {}, 500},                // the height after the reserve
      {{1000, 690 + 70}, {.compact = true}, 500},  // the selector row
      {{1000, 690 + 96}, {.notice = true}, 500},   // a notice
      {{1000, 690 + 160}, {.notice = true, .noticeCard = true}, 500},  // a notice card
      {{1000, 690 + 34}, {.connected = true}, 500},                    // the pause button
      {{1000, 690 + 44}, {.messages = 2}, 500},                        // two messages
      {{1000, 690}, {.notice = true, .connected = true}, 500 - 130 / 0.78},
  };
  for (const Row& r : rows)
    EXPECT_DOUBLE_EQ(homeSceneWidth(r.panel, r.room), r.want)
        << r.panel.width << "x" << r.panel.height;
}

// With a notice of a title, three lines and the status link, the column still fits the page
// beside the wide rail at the window's default height: the statistics stay whole in the window.
TEST_F(HomeTest, ANoticeLeavesTheStatisticsInsideTheWindow) {
  // Both states are checked, since connected also reserves room for the pause button.
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "disconnected");
    c_.campaignNotice = app::CampaignNotice{
        .text = {{"en",
                  "Maintenance: servers in Germany restart tonight between 02:00 and 02:30 UTC; "
                  "connections there may drop for a minute."}},
        .severity = "warning"};
    enter(connected ? ConnState::connected : ConnState::disconnected);
    // 752 × 660 is a wide page, so the column shares the width with the 300-wide locations panel.
    Tester t({752, 660});
    t.mount(page(752));
    pumpFor(t, 50ms);
    const ui::TextLayout* body = nullptr;
    // The body is sought with its first letter capitalized, as the split after "Maintenance:"
    // leaves it.
    for (const auto& f : t.all(Tester::findText(
             "Servers in Germany restart tonight between 02:00 and 02:30 UTC; connections there "
             "may drop for a minute.")))
      body = f.node().textLayout();
    ASSERT_NE(body, nullptr);
    // Three lines is the most the notice card's reserve allows for.
    ASSERT_EQ(body->lineCount(), 3);
    const auto label = t.rectOf(Tester::findText("Active time"));
    ASSERT_TRUE(label);
    // Below the label come a gap of 3, the value's 20 and the tile's inset of 10; the sum must
    // stay within 660.
    EXPECT_LE(label->bottom() + 3 + 20 + 10, 660) << "the value under the label, the tile's inset";
  }
}

TEST_F(HomeTest, TheStatusColumnFollowsTheState) {
  // The figure stands isolated in its sentence, so that it reads "1.0 MB" in any direction.
  const std::string kCarried1MB = "Zivo has carried \u20661.0 MB\u2069 for you";
  struct Row {
    std::string name;
    std::function<void()> set;
    std::string chip, headline;
    std::vector<std::string> shownTexts, hiddenTexts;
  };
  // The carried line shows only above exactly one MiB: 1,048,576 bytes hides it, 1,048,577 shows
  // it. The headline adds the country only once connected, and a stage hint shows only while
  // connecting. An error shows its text key's sentence or else its raw code, and the report button
  // needs a code.
  const std::vector<Row> rows{
      {"off, exactly one MiB carried",
       [&] { store_->Set("lifetimeBytes", std::int64_t{1'048'576}); },
       "Not connected",
       "Zivo is waiting",
       {"Connect"},
       {kCarried1MB, "Pause"}},
      {"off, one byte more",
       [&] { store_->Set("lifetimeBytes", std::int64_t{1'048'577}); },
       "Not connected",
       "Zivo is waiting",
       {kCarried1MB},
       {}},
      {"connected",
       [&] { enter(ConnState::connected); },
       "Connected",
       "Berlin, Germany",
       {"Disconnect", "Your traffic goes through Zivo’s tunnel", "Pause"},
       {}},
      {"connecting with a hint",
       [&] {
         c_.stageHint = "hintNewAddress";
         enter(ConnState::connecting);
       },
       "Connecting…",
       "Berlin",
       {"This server's address was blocked. Trying its new address…"},
       {"Pause", "Report a problem"}},
      {"a hint outside connecting",
       [&] {
         c_.stageHint = "hintNewAddress";
         enter(ConnState::connected);
       },
       "Connected",
       "Berlin, Germany",
       {},
       {"This server's address was blocked. Trying its new address…"}},
      {"error with a text key",
       [&] {
         c_.errorCode = "errNoResponse";
         enter(ConnState::error);
       },
       "Not connected",
       "Zivo is waiting",
       {"The server didn't respond. Try again or pick another server.", "Report a problem"},
       {"Pause"}},
      {"error with a code of its own",
       [&] {
         c_.errorCode = "tun: busy";
         enter(ConnState::error);
       },
       "Not connected",
       "Zivo is waiting",
       {"tun: busy", "Report a problem"},
       {}},
      {"error without a code",
       [&] { enter(ConnState::error); },
       "Not connected",
       "Zivo is waiting",
       {},
       {"Report a problem"}},
      {"paused",
       [&] { enter(ConnState::disconnected, true); },
       "Paused",
       "",  // the time of day depends on the machine's zone
       {"Resume"},
       {"Pause"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts disconnected, with no error, hint, pause or carried bytes.
    c_.state = ConnState::disconnected;
    c_.errorCode.reset();
    c_.stageHint.reset();
    c_.pausedUntil.reset();
    store_->Remove("lifetimeBytes");
    r.set();
    Tester t({1000, 900});
    t.mount(page());
    pumpFor(t, 100ms);
    EXPECT_EQ(textOf(t, "pcStateChip"), r.chip);
    if (!r.headline.empty())
      EXPECT_EQ(textOf(t, "pcHeadline"), r.headline);
    else
      EXPECT_TRUE(textOf(t, "pcHeadline").starts_with("Paused until ")) << textOf(t, "pcHeadline");
    for (const std::string& text : r.shownTexts)
      EXPECT_TRUE(shown(t, text)) << text;
    for (const std::string& text : r.hiddenTexts)
      EXPECT_FALSE(shown(t, text)) << text;
  }
}

TEST_F(HomeTest, PauseForAnHourSendsItsMillisecondsAndClosesTheSheet) {
  enter(ConnState::connected);
  Tester t({1000, 900});
  t.mount(page());
  pumpFor(t);
  ASSERT_TRUE(t.tap(Tester::findKey("pcPause")));
  pumpFor(t);
  ASSERT_TRUE(t.tap(Tester::findKey("pause60")));
  pumpFor(t);
  // Only the pause call reaches the host, its map carrying ms = 60 × 60,000 = 3,600,000.
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(host_.sent[0].first, "pause");
  const auto* args = host_.sent[0].second.If<toolkit::engine::ChannelMap>();
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(app::AnyInteger(args->at(toolkit::engine::ChannelValue(std::string("ms")))), 3'600'000);
  EXPECT_TRUE(t.all(Tester::findKey("pause60")).empty()) << "the sheet stayed";
  EXPECT_EQ(textOf(t, "pcStateChip"), "Connected") << "only a state event shows the pause";
}

// Paused by keyboard, the pause button goes: the keys go to the connect button, which resumes,
// rather than nowhere; closed by Escape, the sheet gives them back to the pause button.
TEST_F(HomeTest, ThePauseSheetByKeyboardLeavesTheFocusOnTheHome) {
  // True when the focused view or any of its ancestors carries `key`, so the focus inside a keyed
  // control counts.
  const auto focusedIn = [](const Tester& t, const std::string& key) {
    const std::optional<ui::Found> f = t.focusedView();
    for (const ui::Node* n = f ? &f->node() : nullptr; n; n = n->parent())
      if (n->view().key == key)
        return true;
    return false;
  };
  // One run closes the sheet with Escape; the other picks fifteen minutes.
  for (const bool choose : {false, true}) {
    SCOPED_TRACE(choose ? "paused" : "Escape");
    host_.sent.clear();
    enter(ConnState::connected);
    Tester t({1000, 900});
    t.mount(page());
    pumpFor(t);
    ASSERT_TRUE(t.tabTo(Tester::findKey("pcPause")));
    EXPECT_TRUE(t.key({.key = "Enter"}));
    pumpFor(t);
    if (!choose) {
      EXPECT_TRUE(t.key({.key = "Escape"}));
      pumpFor(t);
      EXPECT_TRUE(t.all(Tester::findKey("pause60")).empty());
      EXPECT_TRUE(focusedIn(t, "pcPause"));
      EXPECT_TRUE(host_.sent.empty());
      continue;
    }
    ASSERT_TRUE(t.tabTo(Tester::findKey("pause15")));
    EXPECT_TRUE(t.key({.key = "Enter"}));
    pumpFor(t);
    enter(ConnState::disconnected, true);  // the service's state event
    pumpFor(t);
    EXPECT_TRUE(t.all(Tester::findKey("pcPause")).empty());
    EXPECT_TRUE(focusedIn(t, "pcConnect"));
  }
}

TEST_F(HomeTest, TheReportButtonOpensTheProblemReport) {
  c_.errorCode = "errNoResponse";
  enter(ConnState::error);
  Tester t({1000, 900});
  t.mount(page());
  pumpFor(t, 100ms);
  ASSERT_TRUE(t.tap(Tester::findKey("pcReport")));
  pumpFor(t, 300ms);
  EXPECT_EQ(t.all(Tester::findType<SendReportDialog>()).size(), 1u);
}

TEST_F(HomeTest, ATickRebuildsTheStatisticsRowAlone) {
  enter(ConnState::connected);
  Tester t({1000, 900});
  t.mount(page());
  pumpFor(t, 100ms);
  ASSERT_TRUE(shown(t, "00:00:00"));
  // Changes the controller has not announced: only the tick's row may show them.
  c_.sessionDuration = 65s;
  c_.currentServer = c_.visibleServers.back();
  // Bumping the tick rebuilds only the statistics row: the duration reads 00:01:05 while the
  // headline still names Berlin.
  c_.tick.Set(c_.tick.value() + 1);
  pumpFor(t, 100ms);
  EXPECT_TRUE(shown(t, "00:01:05"));
  EXPECT_EQ(textOf(t, "pcHeadline"), "Berlin, Germany");
  // The announcement rebuilds the whole page, and the headline catches up with Helsinki.
  c_.notifyChanged();
  pumpFor(t, 100ms);
  EXPECT_EQ(textOf(t, "pcHeadline"), "Helsinki, Finland");
}

}  // namespace
}  // namespace zivo::screens
