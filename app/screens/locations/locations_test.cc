/*
 * Drives the locations views through the toolkit's Tester on a controller over a scripted host,
 * holding four servers and with its choice ports swapped for lambdas that log into calls_. Each
 * test mounts the panel, the selector row or the list page, acts by tap, hover, typing, Tab or
 * keys, then compares calls_, the controller's fields and what is shown. Table tests build a fresh
 * Tester per row but share the fixture's controller, so the rows that change it set state, choice
 * and current server anew before mounting. The last test checks the shipped server list's
 * countries in every language.
 */
#include "app/screens/locations/locations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/core/records/records.h"
#include "app/screens/art/art.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/theme.h"
#include "base/testing/build_tree.h"
#include "toolkit/prefs/prefs.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {
namespace {

using app::ConnState;
using ui::Tester;

// One server record in the JSON form applyServerList parses; only id, name and country vary, the
// connection fields are fixed fillers.
std::string entry(const std::string& id, const std::string& name, const std::string& country) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","country":")" + country +
         R"(","host":"192.0.2.1","port":1,"serverPublicKey":"K","dns":"d"})";
}

// Fixture: the controller holds servers s1 to s4, each with an id unlike its name, and its choice
// ports only append a word to calls_, so a test proves what a pick did by comparing calls_ with
// the expected sequence.
class LocationsTest : public ::testing::Test {
 protected:
  LocationsTest() {
    store_ = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    // The store is a fixture member declared before c_, so it is built first and destroyed after
    // the controller that points at it.
    c_.prefs = store_.get();
    // Ids unlike the names, and a country without a text of its own.
    c_.applyServerList("[" + entry("s1", "Berlin", "DE") + "," + entry("s2", "Helsinki", "FI") +
                       "," + entry("s3", "Ålesund", "NO") + "," + entry("s4", "Nowhere", "ZZ") +
                       "]");
    // Only s1 and s2 have pings; s3 and s4 show none.
    c_.pings = {{"s1", 40}, {"s2", 25}};
    auto& p = c_.choicePorts;
    p.refreshHintsAndDirectApps = [this] { calls_.push_back("refresh"); };
    p.pingAllServers = [this] { calls_.push_back("ping"); };
    p.connectPressed = [this] { calls_.push_back("press"); };
    // Logs "start:" plus the given server's id, or "start:new" when called with no server, which
    // separates a switch to a known server from a fresh start.
    p.startConnection = [this](std::optional<app::ServerEntry> s) {
      calls_.push_back("start:" + (s ? s->id : std::string("new")));
    };
  }

  // `content` as the app frames it, in `language`.
  ui::ViewRef framed(ui::ViewRef content, std::string language = "en") {
    // The Navigator gives a pushed page, such as the list page, somewhere to show over the
    // content.
    return ui::ThemeScope<ui::Theme>(theme_,
                                     appLocaleScope(std::move(language), ui::Navigator(content)));
  }
  // Puts the panel in a 300-px column at the right of the surface, stretched to its full height,
  // as the wide home page does.
  ui::ViewRef panel(std::string language = "en") {
    return framed(
        ui::Row({ui::FlexSpace(), ui::SizedArea(300, ui::kInfinity, LocationsPanel(c_, focus_))},
                {.crossAlign = ui::CrossAlign::stretch}),
        std::move(language));
  }
  // Keys of every LocationRow in tree order, so a comparison checks which rows are listed and
  // their order.
  static std::vector<std::string> rowKeys(const Tester& t) {
    std::vector<std::string> keys;
    for (const ui::Found& f : t.all(Tester::findType<LocationRow>()))
      keys.push_back(f.view().key);
    return keys;
  }
  bool shown(const Tester& t, const std::string& text) const {
    return !t.all(Tester::findText(text)).empty();
  }

  // Declaration order is construction order: bridge_ needs host_ and events_ first, and c_ needs
  // bridge_.
  app::TestLoop loop_;
  app::ScriptedHost host_;
  app::StateEvents events_{nullptr, nullptr};
  app::NativeBridge bridge_{host_, events_};
  std::unique_ptr<toolkit::prefs::FileStore> store_;
  app::AppController c_{bridge_};
  std::shared_ptr<const ui::Theme> theme_ =
      std::make_shared<const ui::Theme>(buildTheme(ui::Brightness::light));
  ui::FocusNode focus_;
  std::vector<std::string> calls_;
};

// The refresh belongs to a new panel's first frame: a rebuild of the same panel asks nothing, and
// only a panel made again after the page narrowed and widened asks once more.
TEST_F(LocationsTest, OneRefreshAfterTheFirstFrameAndAgainWhenThePageWidens) {
  // The home page's choice: the panel from 700 px.
  const auto page = [this](double width) {
    return framed(ui::Align(
        ui::Alignment::topLeft(),
        ui::SizedArea(width, 500, ui::WidthBuilder([this](ui::Place&, double w) -> ui::ViewRef {
                        // Below 700 px the builder gives a placeholder, so the panel leaves the
                        // tree; exactly 700 shows it again.
                        if (w < 700)
                          return ui::SizedArea(10, 10);
                        return LocationsPanel(c_, focus_);
                      }))));
  };
  Tester t({900, 500});
  t.mount(page(800));
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(calls_, std::vector<std::string>{"refresh"});
  c_.notifyChanged();
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(calls_.size(), 1u) << "a rebuild refreshes nothing";
  t.mount(page(699));
  ASSERT_TRUE(t.settle());
  // At 699 px there is no panel, so nothing more is logged.
  EXPECT_EQ(calls_.size(), 1u);
  t.mount(page(700));
  ASSERT_TRUE(t.settle());
  // The panel made at 700 px is a fresh state and so asks for its own refresh.
  EXPECT_EQ(calls_, (std::vector<std::string>{"refresh", "refresh"}));
}

TEST_F(LocationsTest, TheFilterFindsByNameOrCountryNeverById) {
  struct Row {
    std::string typed;
    std::vector<std::string> rows;
  };
  // The fastest row comes first, then the servers in list order.
  const std::vector<std::string> all{"pcLocAuto", "pcLoc_s1", "pcLoc_s2", "pcLoc_s3", "pcLoc_s4"};
  const std::vector<Row> rows{
      {"", all},
      {"   ", all},  // spaces alone are no query
      {"  BERL ", {"pcLoc_s1"}},
      {"germ", {"pcLoc_s1"}},  // the country's name
      {"FINLAND", {"pcLoc_s2"}},
      {"ÅLE", {"pcLoc_s3"}},  // case folded beyond ASCII
      {"zz", {"pcLoc_s4"}},   // the raw code where no name exists
      {"s1", {}},             // never the id
      {"zzz", {}},
  };
  for (const Row& r : rows) {
    Tester t({600, 700});
    t.mount(panel());
    // A click into the field, or the home page's Ctrl+F through the node it gave.
    if ((&r - rows.data()) % 2 == 0) {
      ASSERT_TRUE(t.tap(Tester::findKey("pcLocFilter")));
    } else {
      focus_.requestFocus();
    }
    t.pump();
    ASSERT_TRUE(focus_.hasFocus()) << "'" << r.typed << "'";
    // Nothing is typed for the empty row.
    if (!r.typed.empty()) {
      ASSERT_TRUE(t.enterText(r.typed));
    }
    t.pump();
    EXPECT_EQ(rowKeys(t), r.rows) << "'" << r.typed << "'";
    // "   " trims to an empty query, so it behaves like "" here: the "ALL LOCATIONS" header shows
    // and the clear button is absent.
    const bool query = !locationFilterQuery(r.typed).empty();
    EXPECT_EQ(shown(t, "ALL LOCATIONS"), !query) << "'" << r.typed << "'";
    EXPECT_EQ(shown(t, "Nothing matches"), r.rows.empty()) << "'" << r.typed << "'";
    // All four servers are counted even when the filter hides every row.
    EXPECT_TRUE(shown(t, "4 servers")) << "the count ignores the filter";
    EXPECT_EQ(t.all(Tester::findKey("pcLocFilterClear")).size(), query ? 1u : 0u);
  }
}

TEST_F(LocationsTest, ThePanelsPicks) {
  // Each row: the situation, the row hovered (or tapped when no button is named), what the
  // trailing element reads, and what follows.
  struct Row {
    const char* what;
    ConnState state;
    std::string chosen;
    std::optional<std::string> current;  // the server of the tunnel (also while paused)
    bool paused;
    std::string row;
    std::optional<std::string> button;  // "Connect", "Switch" or none shown
    std::vector<std::string> calls;
    std::string chosenAfter;
  };
  // Example: "paused, another server" has s1 chosen and in use while paused; hovering s2 shows
  // Connect, and pressing it logs "start:new" and chooses s2, whereas the same row logs "press"
  // and keeps s1.
  for (const Row& r : {
           Row{"tap, disconnected",
               ConnState::disconnected,
               "auto",
               {},
               false,
               "pcLoc_s2",
               "Connect",
               {"press"},
               "s2"},
           Row{"switch while connected",
               ConnState::connected,
               "s1",
               "s1",
               false,
               "pcLoc_s2",
               "Switch",
               {"start:s2"},
               "s2"},
           Row{"the row in use", ConnState::connected, "s1", "s1", false, "pcLoc_s1", {}, {}, "s1"},
           Row{"fastest in use",
               ConnState::connected,
               "auto",
               "s1",
               false,
               "pcLocAuto",
               {},
               {},
               "auto"},
           Row{"fastest while on a fixed one",
               ConnState::connected,
               "s2",
               "s2",
               false,
               "pcLocAuto",
               "Switch",
               {"start:s1"},
               "auto"},
           Row{"connecting",
               ConnState::connecting,
               "s1",
               "s1",
               false,
               "pcLoc_s2",
               "Connect",
               {},
               "s1"},
           Row{"paused, another server",
               ConnState::disconnected,
               "s1",
               "s1",
               true,
               "pcLoc_s2",
               "Connect",
               {"start:new"},
               "s2"},
           Row{"paused, the same server",
               ConnState::disconnected,
               "s1",
               "s1",
               true,
               "pcLoc_s1",
               "Connect",
               {"press"},
               "s1"},
       }) {
    c_.state = r.state;
    c_.chosenServer = r.chosen;
    // The current server is set only when the row names one; a row whose current is empty compares
    // unequal to every id and leaves it reset.
    c_.currentServer.reset();
    for (const app::ServerEntry& s : c_.visibleServers)
      if (r.current == s.id)
        c_.currentServer = s;
    // Any value in pausedUntil marks the service as paused for the controller.
    c_.pausedUntil = r.paused ? std::optional<std::int64_t>(1) : std::nullopt;
    calls_.clear();
    Tester t({600, 700});
    t.mount(panel());
    ASSERT_TRUE(t.settle());
    // Only the pick's own calls are compared, so the refresh logged by the first frame is dropped.
    calls_.clear();  // the first frame's refresh
    ASSERT_TRUE(t.hover(Tester::findKey(r.row))) << r.what;
    t.pump();
    // The button in the row, by its key: the fastest row holds an unseen copy of its label to
    // keep its slot's width.
    std::optional<std::string> shownButton;
    for (const ui::Found& f : t.all(Tester::findKey("pcLocConnect")))
      if (t.rectOf(Tester::findKey(r.row))->contains(f.rect().center()))
        shownButton = f.text();
    EXPECT_EQ(shownButton, r.button) << r.what;
    // With a button shown the pick goes through it; rows that show none are tapped as a whole.
    if (r.button) {
      ASSERT_TRUE(t.tap(Tester::findKey("pcLocConnect"))) << r.what;
    } else {
      ASSERT_TRUE(t.tap(Tester::findKey(r.row))) << r.what;
    }
    t.pump();
    EXPECT_EQ(calls_, r.calls) << r.what;
    EXPECT_EQ(c_.chosenServer, r.chosenAfter) << r.what;
    // Picks act only through the logged ports; no message reaches the host.
    EXPECT_TRUE(host_.sent.empty()) << r.what << ": nothing stopped";
  }
}

// The selected mark follows the choice in every state, while the in-use mark appears only when
// connected; connecting to s2 selects its row but marks none in use.
TEST_F(LocationsTest, SelectionAndUseMarks) {
  struct Row {
    ConnState state;
    std::string chosen;
    std::vector<std::string> selected, inUse;
    std::string fastest;  // the fastest row's subtitle: the server the choice gives
  };
  for (const Row& r :
       {Row{ConnState::connected,
            "auto",
            {"pcLocAuto"},
            {"pcLocAuto"},
            "Automatic selection · Berlin"},
        Row{ConnState::disconnected, "auto", {"pcLocAuto"}, {}, "Automatic selection · Berlin"},
        Row{ConnState::connected,
            "s2",
            {"pcLoc_s2"},
            {"pcLoc_s2"},
            "Automatic selection · Helsinki"},
        Row{ConnState::connecting, "s2", {"pcLoc_s2"}, {}, "Automatic selection · Helsinki"}}) {
    c_.state = r.state;
    c_.chosenServer = r.chosen;
    // Index 0 is s1 (Berlin) and index 1 is s2 (Helsinki), matching the expected fastest
    // subtitles.
    c_.currentServer = c_.visibleServers[r.chosen == "s2" ? 1 : 0];
    Tester t({600, 700});
    t.mount(panel());
    std::vector<std::string> selected, inUse;
    for (const ui::Found& f : t.all(Tester::findType<LocationRow>())) {
      const LocationRow& row = *f.as<LocationRow>();
      if (row.selected)
        selected.push_back(row.key);
      if (row.inUse)
        inUse.push_back(row.key);
    }
    EXPECT_EQ(selected, r.selected) << Name(r.state) << " " << r.chosen;
    EXPECT_EQ(inUse, r.inUse) << Name(r.state) << " " << r.chosen;
    EXPECT_EQ(t.one(Tester::findKey("pcLocAuto"))->as<LocationRow>()->subtitle, r.fastest);
    // The subtitle's parts, each whole on the line it fits.
    const bool marked = shown(t, "in use") &&
                        ((shown(t, "Automatic selection\u00A0·") && shown(t, "Berlin\u00A0·")) ||
                         shown(t, "Finland ·"));
    // The "in use" text and the marked subtitle show exactly when some row is in use.
    EXPECT_EQ(marked, !r.inUse.empty()) << Name(r.state) << " " << r.chosen;
  }
}

// In every language the fastest row keeps one height and its texts whole at rest, hovered, and
// with the focus on it or on its button: nothing below it jumps as the pointer or Tab passes.
TEST_F(LocationsTest, TheFastestRowKeepsItsHeightAndTextsInEveryState) {
  // Every language of the app's text table is checked, since label lengths differ between them.
  for (const AppTextLanguage& l : appTextTable()) {
    SCOPED_TRACE(l.code);
    Tester t({600, 700});
    t.mount(panel(std::string(l.code)));
    ASSERT_TRUE(t.settle());
    // Fails on any text in the fastest row that is ellipsized or wider than its node by more than
    // half a pixel, the margin allowing for rounding, and returns the row's height to compare
    // across states.
    const auto look = [&t](const char* state) {
      const ui::Found row = *t.one(Tester::findKey("pcLocAuto"));
      visitNodes(row.node(), [state](const ui::Node& n) {
        const ui::TextLayout* text = n.textLayout();
        if (!text)
          return;
        EXPECT_FALSE(text->ellipsized() || text->size().width > n.size().width + 0.5)
            << state << ": \"" << text->text() << "\" cut";
      });
      return row.rect().height;
    };
    const double rest = look("at rest");
    ASSERT_TRUE(t.hover(Tester::findKey("pcLocAuto")));
    ASSERT_TRUE(t.settle());
    EXPECT_EQ(look("hovered"), rest);
    // The bottom-left corner lies outside the right-hand panel, so the pointer leaves the row and
    // the focused states are measured without hover.
    t.hoverAt({0, 699});
    ASSERT_TRUE(t.tabTo(Tester::findKey("pcLocAuto")));
    ASSERT_TRUE(t.settle());
    EXPECT_EQ(look("focused"), rest);
    ASSERT_TRUE(t.tabTo(Tester::findKey("pcLocConnect")));
    ASSERT_TRUE(t.settle());
    EXPECT_EQ(look("its button focused"), rest);
  }
}

// Thirty notifications before one pump must cost one build: the best-server port is asked once,
// and the ping shown is the last one written, 29.
TEST_F(LocationsTest, ABurstOfNotificationsIsOneBuild) {
  int asked = 0;
  c_.choicePorts.bestServer = [this, &asked] {
    ++asked;
    return std::optional<app::ServerEntry>(c_.visibleServers[0]);
  };
  Tester t({600, 700});
  t.mount(panel());
  ASSERT_TRUE(t.settle());
  // The count from the first build is dropped; only the burst's builds are counted.
  asked = 0;
  for (int i = 0; i < 30; ++i) {
    c_.pings["s1"] = i;
    c_.notifyChanged();
  }
  t.pump();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(shown(t, "29 ms"));
}

// The refresh button asks for pings; while pinging it is replaced by a single progress ring.
TEST_F(LocationsTest, TheRefreshButtonWhileNotPinging) {
  Tester t({600, 700});
  t.mount(panel());
  ASSERT_TRUE(t.settle());
  calls_.clear();
  ASSERT_TRUE(t.tap(Tester::findKey("pcLocRefresh")));
  t.pump();
  EXPECT_EQ(calls_, std::vector<std::string>{"ping"});
  c_.pinging = true;
  c_.notifyChanged();
  t.pump();
  EXPECT_TRUE(t.all(Tester::findKey("pcLocRefresh")).empty());
  EXPECT_EQ(t.all(Tester::findType<ui::ProgressRing>()).size(), 1u);
}

TEST_F(LocationsTest, TheSelectorRowOpensTheListPage) {
  struct Row {
    ConnState state;
    bool opens;
  };
  // While connecting the tap must open nothing; disconnected, it opens the page.
  for (const Row& r : {Row{ConnState::connecting, false}, Row{ConnState::disconnected, true}}) {
    c_.state = r.state;
    c_.chosenServer = "s2";
    calls_.clear();
    Tester t({420, 700});
    t.mount(framed(ui::Align(ui::Alignment::topCenter(), ServerSelectorRow(c_))));
    // The row shows the chosen s2 by its name and country.
    EXPECT_TRUE(shown(t, "Helsinki"));
    EXPECT_TRUE(shown(t, "Finland"));
    ASSERT_TRUE(t.tap(Tester::findType<ServerSelectorRow>()));
    ASSERT_TRUE(t.settle());
    EXPECT_EQ(shown(t, "Choose server"), r.opens);
    if (!r.opens)
      continue;
    // The list page asks for its refresh when made.
    EXPECT_EQ(calls_, std::vector<std::string>{"refresh"});
    ASSERT_TRUE(t.tap(Tester::findKey("pcOptAuto")));
    ASSERT_TRUE(t.settle());
    // Picking the fastest option sets the choice to "auto" and closes the page.
    EXPECT_EQ(c_.chosenServer, "auto");
    EXPECT_FALSE(shown(t, "Choose server"));
  }
}

// By keyboard alone: every control of the panel is a stop of Tab. The filter's clear button
// empties it and gives the field the focus back; a row's Switch button switches, and once its
// row is the one in use the button goes and the row keeps the focus.
TEST_F(LocationsTest, ThePanelByKeyboardAlone) {
  // The focused view lies inside the view keyed `key`.
  const auto focusedIn = [](Tester& t, const std::string& key) {
    for (const ui::Found& f : t.all(Tester::findType<ui::Focus>()))
      if (f.as<ui::Focus>()->node == t.tree().focused())
        for (const ui::Node* n = &f.node(); n; n = n->parent())
          if (n->view().key == key)
            return true;
    return false;
  };
  Tester t({600, 700});
  t.mount(panel());
  ASSERT_TRUE(t.settle());
  // The streamed message is built only when the check fails, so front() is read only on a
  // non-empty list.
  EXPECT_TRUE(t.untabbable().empty()) << t.untabbable().front().view().key;

  ASSERT_TRUE(t.tabTo(Tester::findKey("pcLocFilter")));
  ASSERT_TRUE(t.enterText("Hel"));
  ASSERT_TRUE(t.settle());
  EXPECT_FALSE(shown(t, "Berlin"));
  ASSERT_TRUE(t.tabTo(Tester::findKey("pcLocFilterClear"), 1));
  EXPECT_TRUE(t.key({.key = "Enter"}));
  ASSERT_TRUE(t.settle());
  EXPECT_TRUE(shown(t, "Berlin"));
  EXPECT_TRUE(t.all(Tester::findKey("pcLocFilterClear")).empty());
  EXPECT_TRUE(focusedIn(t, "pcLocFilter")) << "typing goes on in the field";

  // Connected on s1, so s2's row offers "Switch" rather than "Connect".
  c_.state = ConnState::connected;
  c_.setServer("s1");
  c_.currentServer = c_.visibleServers.front();
  c_.notifyChanged();
  ASSERT_TRUE(t.settle());
  calls_.clear();
  ASSERT_TRUE(t.tabTo(Tester::findKey("pcLoc_s2")));
  ASSERT_TRUE(t.tabTo(Tester::findKey("pcLocConnect"), 1));
  EXPECT_TRUE(focusedIn(t, "pcLoc_s2")) << "the button belongs to its row";
  EXPECT_EQ(t.one(Tester::findKey("pcLocConnect"))->text(), "Switch");
  EXPECT_TRUE(t.key({.key = " "}));
  EXPECT_EQ(calls_, std::vector<std::string>{"start:s2"});
  // The tunnel now runs on s2, so its row becomes the one in use and loses its button while
  // keeping the focus.
  c_.currentServer = c_.visibleServers[1];
  c_.notifyChanged();
  ASSERT_TRUE(t.settle());
  EXPECT_TRUE(t.all(Tester::findKey("pcLocConnect")).empty()) << "the row in use has no button";
  EXPECT_TRUE(focusedIn(t, "pcLoc_s2"));
  EXPECT_FALSE(focusedIn(t, "pcLoc_s1"));
}

TEST_F(LocationsTest, TheListPageByKeyboardAlone) {
  Tester t({420, 700});
  ui::NavigatorHandle nav;
  t.mount(ui::ThemeScope<ui::Theme>(
      theme_,
      appLocaleScope("en", ui::Navigator(ui::SizedArea(420, 700, ServerListPage(c_)), &nav))));
  ASSERT_TRUE(t.settle());
  EXPECT_TRUE(t.untabbable().empty()) << t.untabbable().front().view().key;
  calls_.clear();
  // Enter on the refresh control asks for pings, and Space on an option picks it.
  ASSERT_TRUE(t.tabTo(Tester::findKey("pcListRefresh")));
  EXPECT_TRUE(t.key({.key = "Enter"}));
  EXPECT_EQ(calls_, std::vector<std::string>{"ping"});
  ASSERT_TRUE(t.tabTo(Tester::findKey("pcOpt_s2")));
  EXPECT_TRUE(t.key({.key = " "}));
  EXPECT_EQ(c_.chosenServer, "s2");
}

// The list the app ships, the first start's locations, names every country and draws its flag in
// every language: no raw code and no globe before the first refresh.
TEST(ShippedServers, EveryCountryHasANameAndAFlag) {
  std::ifstream in(zivo::build_tree::SourceDir() + "/app/assets" + "/servers.json");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const auto servers = app::parseServerList(text);
  // On a parse failure the error's text is printed before the test stops.
  ASSERT_TRUE(servers) << servers.error().Text();
  ASSERT_FALSE(servers->empty());
  for (const app::ServerEntry& s : *servers) {
    SCOPED_TRACE(s.id);
    EXPECT_TRUE(hasPaintedFlag(s.country)) << s.country;
    for (const AppTextLanguage& l : appTextTable())
      EXPECT_NE(countryName(l.code, s.country), s.country) << l.code;
  }
}

}  // namespace
}  // namespace zivo::screens
