/*
 * Tests the settings page mounted in a Tester under a theme, a locale, a text direction and a
 * Navigator, with a ScriptedHost answering each bridge method from its `answers` map and recording
 * every call in `sent`. The fixture drains a TestLoop and pumps frames so host answers reach the
 * tiles. Tests then check what was asked (`calls`, `argumentsOf`) and what the switches show
 * (`switchOf`). The cases cover: the column or chips by width and direction; when each category's
 * tiles load; the toggle round trip; the kill switch's shared notifier; language and theme;
 * keyboard reach and focus return; the speed test; and the short device id and version texts.
 */
#include "app/screens/settings/settings.h"

#include <gtest/gtest.h>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/core/net/http.h"
#include "app/screens/protection/protection.h"
#include "app/screens/sites/sites.h"
#include "app/screens/speed/speed_sheet.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/theme.h"
#include "toolkit/prefs/prefs.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {
namespace {

using app::ChannelMap;
using app::MethodResponse;
using ui::Tester;

// The answer to getProtect, one map carrying both flags; the kill switch tile and the LAN access
// tile each read it with a call of their own.
MethodResponse protect(bool killSwitch, bool lanAccess) {
  return MethodResponse::Success(ChannelMap{{"killSwitch", killSwitch}, {"lanAccess", lanAccess}});
}

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    // The controller reads and writes its preferences through this store, so it is set before any
    // view is mounted.
    store_ = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    controller_.prefs = store_.get();
    // Both notifiers are process-wide and outlive the fixture, so a value left by an earlier test
    // would otherwise show in this test's tiles.
    killSwitchNotifier().set(std::nullopt);
    lanAccessNotifier().set(std::nullopt);
  }
  ~SettingsTest() override {
    // Unmounting before dispose leaves no view holding the controller while it shuts down;
    // draining afterwards lets tasks spawned by the views run out before the members they use are
    // destroyed.
    t_.mount(nullptr);
    controller_.dispose();
    loop_.Drain();
    killSwitchNotifier().set(std::nullopt);
    lanAccessNotifier().set(std::nullopt);
  }

  // The default width of 752 is above kSettingsWideFrom (620), so the categories stand in a column
  // unless a test passes a narrower width.
  void mount(double width = 752, ui::TextDirection direction = ui::TextDirection::ltr,
             std::string language = "en") {
    t_.mount(ui::ThemeScope<ui::Theme>(
        std::make_shared<const ui::Theme>(buildTheme(ui::Brightness::light)),
        ui::LocaleScope(
            std::move(language),
            ui::DirectionScope(
                direction,
                ui::Navigator(ui::Align(ui::DirectionalAlignment::topStart(),
                                        ui::SizedArea(width, 660, SettingsPage(controller_))))))));
    settle();
  }
  // The host's answers to what was asked, then the frames they ask for.
  void settle() {
    // Four rounds so that chained work settles: each Drain delivers the host answers to what the
    // last frame asked, and each pump builds the frames those answers request, which may ask the
    // host again. `settle` then asserts that no frames remain.
    for (int i = 0; i < 4; ++i) {
      loop_.Drain();
      t_.pump();
    }
    ASSERT_TRUE(t_.settle());
  }
  void tap(const std::string& key) {
    ASSERT_TRUE(t_.tap(Tester::findKey(key))) << key;
    t_.pump();
  }
  bool shown(const std::string& key) const { return t_.one(Tester::findKey(key)).has_value(); }
  bool textShown(const std::string& text) const { return !t_.all(Tester::findText(text)).empty(); }
  // The switch of a tile keyed `key`: none while disabled.
  std::optional<bool> switchOf(const std::string& key) const {
    // A tile shows its switch without onChanged while its value is unknown or still loading, which
    // is read here as none. The dereference requires the key to be present.
    const ui::Switch* s = t_.one(Tester::findKey(key + "Switch"))->as<ui::Switch>();
    if (!s->onChanged)
      return std::nullopt;
    return s->value;
  }
  int calls(const std::string& method) const {
    int n = 0;
    // Counts every call of that name, so a tile that loads twice counts twice.
    for (const std::string& m : host_.Methods())
      n += m == method;
    return n;
  }
  std::vector<app::ChannelValue> argumentsOf(const std::string& method) const {
    std::vector<app::ChannelValue> out;
    for (const auto& [m, args] : host_.sent)
      if (m == method)
        out.push_back(args);
    return out;
  }

  // Construction follows declaration order: bridge_ takes host_ and events_, controller_ takes
  // bridge_, and t_ uses loop_'s clock, so each member must come after the ones it takes.
  app::TestLoop loop_;
  app::ScriptedHost host_;
  app::StateEvents events_{nullptr, nullptr};
  app::NativeBridge bridge_{host_, events_};
  std::unique_ptr<toolkit::prefs::FileStore> store_;
  app::AppController controller_{bridge_};
  Tester t_{{900, 700}, 1, loop_.clock()};
};

// 620 is the first wide width and gives the 216-wide column; 619 gives chips, narrower than 200
// and above the page; in rtl the column lies to the right of the page.
TEST_F(SettingsTest, ColumnOrChipsByWidth) {
  struct Row {
    double width;
    ui::TextDirection direction;
    bool column;
  };
  for (const Row& r :
       {Row{620, ui::TextDirection::ltr, true}, Row{619, ui::TextDirection::ltr, false},
        Row{752, ui::TextDirection::rtl, true}}) {
    SCOPED_TRACE(testing::Message()
                 << r.width << (r.direction == ui::TextDirection::rtl ? " rtl" : ""));
    // Unmounting first drops the page's state, so each row starts again at the first category.
    t_.mount(nullptr);
    mount(r.width, r.direction);
    const ui::Rect first = *t_.rectOf(Tester::findKey("pcCat0"));
    const ui::Rect last = *t_.rectOf(Tester::findKey("pcCat4"));
    const ui::Rect page = *t_.rectOf(Tester::findKey("pcCatPage0"));
    EXPECT_EQ(r.column, shown("pcCatColumn"));
    if (r.column) {
      EXPECT_DOUBLE_EQ(first.width, 216);
      // The page's top above the last entry's bottom means the two stand side by side.
      EXPECT_LT(page.y, last.bottom());  // beside the entries, not below them
      if (r.direction == ui::TextDirection::rtl)
        EXPECT_GE(first.x, page.right());
      else
        EXPECT_LE(first.right(), page.x);
    } else {
      EXPECT_LT(first.width, 200);
      EXPECT_LE(last.bottom(), page.y);
    }
  }
}

// Tiles load only when their category's page is built: the first page reads autostart once, and
// the protection reads wait for the second category.
TEST_F(SettingsTest, CategoryStaysAndANewOneLoadsItsTilesAgain) {
  host_.answers["getProtect"] = protect(false, true);
  host_.answers["getAutostart"] = MethodResponse::Success(true);
  mount();
  EXPECT_EQ(calls("getAutostart"), 1);
  EXPECT_EQ(calls("getProtect"), 0);

  tap("pcCat1");
  settle();
  EXPECT_TRUE(shown("pcCatPage1"));
  EXPECT_EQ(calls("getProtect"), 2);  // the kill switch and LAN access
  EXPECT_EQ(switchOf("pcLan"), true);

  // A notify rebuilds SettingsPage with a new category list; the selection and the page key stay,
  // so no tile is built afresh and nothing is read again.
  controller_.setAutoConnect(true);
  controller_.notifyChanged();
  settle();
  EXPECT_TRUE(shown("pcCatPage1"));
  EXPECT_EQ(calls("getProtect"), 2);  // a rebuild is not a new page

  // Leaving the category and coming back builds the page under its key afresh, so every tile loads
  // once more: autostart reaches 2 calls and getProtect reaches 4 (two tiles, twice).
  tap("pcCat0");
  settle();
  tap("pcCat1");
  settle();
  EXPECT_EQ(calls("getAutostart"), 2);
  EXPECT_EQ(calls("getProtect"), 4);
}

// In every row the switch turns on before any answer. Whatever setAutostart answers (success, a
// platform error, not implemented, or a value of the wrong type), the second getAutostart alone
// decides what shows.
TEST_F(SettingsTest, AToggleMovesAtOnceThenShowsWhatTheHostReads) {
  struct Row {
    std::string trace;
    MethodResponse saved;
    bool after;  // what getAutostart reads after the save
  };
  const Row rows[] = {
      {"accepted", MethodResponse::Success(app::ChannelValue()), true},
      {"a platform error", MethodResponse::Error("denied", "no rights"), false},
      {"not implemented", MethodResponse::NotImplemented(), false},
      {"a wrong answer", MethodResponse::Success(std::string("yes")), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.trace);
    t_.mount(nullptr);
    host_.sent.clear();
    host_.answers["getAutostart"] = MethodResponse::Success(false);
    host_.answers["setAutostart"] = r.saved;
    mount();
    ASSERT_EQ(switchOf("pcAutostart"), false);

    tap("pcAutostart");
    EXPECT_EQ(switchOf("pcAutostart"), true);  // before any answer
    // The reading is rescripted after the tap and before the settle: the first load read false,
    // and the reload after the save reads `r.after`.
    host_.answers["getAutostart"] = MethodResponse::Success(r.after);
    settle();
    EXPECT_EQ(argumentsOf("setAutostart").size(), 1u);
    EXPECT_EQ(calls("getAutostart"), 2);
    EXPECT_EQ(switchOf("pcAutostart"), r.after);
  }
}

TEST_F(SettingsTest, NothingToggledWhileLoading) {
  host_.answers["getAutostart"] = MethodResponse::Success(false);
  // Mounted without settle, so getAutostart's answer has not yet reached the tile.
  t_.mount(ui::ThemeScope<ui::Theme>(
      std::make_shared<const ui::Theme>(buildTheme(ui::Brightness::light)),
      ui::Navigator(SettingsPage(controller_))));
  EXPECT_EQ(switchOf("pcAutostart"), std::nullopt);
  tap("pcAutostart");
  EXPECT_EQ(calls("setAutostart"), 0);
  settle();
  EXPECT_EQ(switchOf("pcAutostart"), false);
  EXPECT_EQ(calls("setAutostart"), 0);
}

// With the service unreachable nothing is read: the protection tiles stay as not yet read and
// take no tap, and the desktop program's next state text (sent when the pipe is back) reads them.
TEST_F(SettingsTest, ProtectionOfAServiceThatIsAwayIsNotRead) {
  // With no answer scripted, every call fails: neither protection tile learns a value, a tap sends
  // nothing, and no failure text appears on the page.
  mount();  // nothing scripted: every call fails
  tap("pcCat1");
  settle();
  EXPECT_EQ(switchOf("pcLan"), std::nullopt);
  EXPECT_EQ(switchOf("pcKillSwitch"), std::nullopt);
  tap("pcLan");
  settle();
  EXPECT_EQ(calls("setLanAccess"), 0);
  EXPECT_EQ(switchOf("pcLan"), std::nullopt);
  EXPECT_FALSE(textShown("not implemented"));

  // Scripted before the event, so the reread triggered by the state text finds these values.
  host_.answers["getProtect"] = protect(true, false);
  events_.Emit(app::ChannelValue("disconnected"));
  settle();
  EXPECT_EQ(switchOf("pcLan"), false);
  EXPECT_EQ(switchOf("pcKillSwitch"), true);
}

TEST_F(SettingsTest, KillSwitchSharesTheNotifier) {
  host_.answers["getProtect"] = protect(false, true);
  host_.answers["setKillSwitch"] = MethodResponse::Success(app::ChannelValue());
  mount();
  tap("pcCat1");
  settle();
  EXPECT_EQ(switchOf("pcKillSwitch"), false);
  EXPECT_EQ(killSwitchNotifier().value(), false);

  // Only a pump and no Drain: the tile follows the notifier directly, without asking the host.
  killSwitchNotifier().set(true);  // the shell's quick toggle
  t_.pump();
  EXPECT_EQ(switchOf("pcKillSwitch"), true);

  // The reread after the save finds the kill switch off, matching the value sent, so the switch
  // stays where the tap put it.
  host_.answers["getProtect"] = protect(false, true);
  tap("pcKillSwitch");
  EXPECT_EQ(switchOf("pcKillSwitch"), false);
  settle();
  ASSERT_EQ(argumentsOf("setKillSwitch").size(), 1u);
  EXPECT_EQ(argumentsOf("setKillSwitch")[0], app::ChannelValue(ChannelMap{{"on", false}}));
  EXPECT_EQ(killSwitchNotifier().value(), false);
}

TEST_F(SettingsTest, LanguageAndTheme) {
  struct Row {
    std::optional<std::string> language;
    std::string label;
    std::optional<std::string> selectedRow;
  };
  // With no code the label is "Auto" and the auto row is selected; a code of the table shows its
  // native name; an unknown code shows "English" and selects no row.
  const Row rows[] = {
      {std::nullopt, "Auto", "lang_auto"},
      {"ru", "Русский", "lang_ru"},
      {"xx", "English", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.language.value_or("none"));
    t_.mount(nullptr);
    controller_.language = r.language;
    mount();
    tap("pcCat2");
    settle();
    EXPECT_TRUE(textShown(r.label));
    tap("pcLanguage");
    ASSERT_TRUE(t_.settle());
    std::vector<std::string> selected;
    // Collects the keys of the selected rows, so the expectation checks both which row is selected
    // and that at most one is.
    for (const ui::Found& f : t_.all(Tester::findType<LanguageOption>()))
      if (f.as<LanguageOption>()->selected)
        selected.push_back(f.view().key);
    EXPECT_EQ(selected, r.selectedRow ? std::vector<std::string>{*r.selectedRow}
                                      : std::vector<std::string>{});
  }

  // The language page opened for the last row is still open here.
  tap("lang_de");
  ASSERT_TRUE(t_.settle());
  EXPECT_EQ(controller_.language, "de");
  EXPECT_TRUE(shown("lang_auto"));  // the page stays
}

TEST_F(SettingsTest, EntriesOpenTheirPages) {
  struct Row {
    std::string category, entry;
    std::function<bool(const Tester&)> open;
  };
  // Split tunnelling pushes a page, while the speed test and the theme open sheets; each is found
  // by its view type.
  const Row rows[] = {
      {"pcCat0", "pcSplit",
       [](const Tester& t) { return t.one(Tester::findType<SplitTunnelPage>()).has_value(); }},
      {"pcCat0", "pcSpeed",
       [](const Tester& t) { return t.one(Tester::findType<SpeedTestSheet>()).has_value(); }},
      {"pcCat2", "pcTheme",
       [](const Tester& t) { return t.one(Tester::findType<ThemePicker>()).has_value(); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.entry);
    t_.mount(nullptr);
    mount();
    tap(r.category);
    settle();
    tap(r.entry);
    ASSERT_TRUE(t_.settle());
    EXPECT_TRUE(r.open(t_));
  }

  // On the theme sheet still open from the last row, the row keyed 2 is the dark mode. Choosing it
  // closes the sheet.
  tap("theme_2");
  ASSERT_TRUE(t_.settle());
  EXPECT_EQ(controller_.themeMode, app::ThemeMode::dark);
  EXPECT_FALSE(shown("theme_2"));  // closed
}

// By keyboard alone, with the categories in their column and as chips: Tab reaches every
// category and every control of its page, Enter opens the category, Space moves a switch, and the
// language page's rows take Space too.
TEST_F(SettingsTest, EveryCategoryAndControlByKeyboardAlone) {
  // Answers are scripted so that the protection and autostart tiles load and their saves succeed
  // at both widths.
  host_.answers["getProtect"] = protect(false, true);
  host_.answers["getAutostart"] = MethodResponse::Success(false);
  for (const char* m : {"setLanAccess", "setAutostart"})
    host_.answers[m] = MethodResponse::Success(app::ChannelValue());
  // 752 puts the categories in a column and 619 shows them as chips.
  for (const double width : {752.0, 619.0}) {
    SCOPED_TRACE(width);
    t_.mount(nullptr);
    mount(width);
    // The categories are walked from last to first, so each width ends on the first category,
    // where the autostart switch is. An empty `untabbable` means every control on the page can be
    // reached by Tab.
    for (int i = 4; i >= 0; --i) {
      const std::string category = "pcCat" + std::to_string(i);
      ASSERT_TRUE(t_.tabTo(Tester::findKey(category))) << category;
      EXPECT_TRUE(t_.key({.key = "Enter"}));
      settle();
      EXPECT_TRUE(shown("pcCatPage" + std::to_string(i)));
      EXPECT_TRUE(t_.untabbable().empty()) << category << " " << t_.untabbable().front().view().key;
    }
    host_.sent.clear();
    ASSERT_TRUE(t_.tabTo(Tester::findKey("pcAutostartSwitch")));
    EXPECT_TRUE(t_.key({.key = " "}));
    settle();
    EXPECT_EQ(calls("setAutostart"), 1);
  }
  // The 619-wide mount from the last round stays; here Space, rather than Enter, opens a category.
  ASSERT_TRUE(t_.tabTo(Tester::findKey("pcCat1")));
  EXPECT_TRUE(t_.key({.key = " "}));
  settle();
  ASSERT_TRUE(t_.tabTo(Tester::findKey("pcLanSwitch")));
  EXPECT_TRUE(t_.key({.key = " "}));
  settle();
  EXPECT_EQ(argumentsOf("setLanAccess").size(), 1u);

  ASSERT_TRUE(t_.tabTo(Tester::findKey("pcCat2")));
  EXPECT_TRUE(t_.key({.key = "Enter"}));
  settle();
  ASSERT_TRUE(t_.tabTo(Tester::findKey("pcLanguage")));
  EXPECT_TRUE(t_.key({.key = "Enter"}));
  ASSERT_TRUE(t_.settle());
  EXPECT_TRUE(t_.untabbable().empty()) << t_.untabbable().front().view().key;
  ASSERT_TRUE(t_.tabTo(Tester::findKey("lang_de")));
  EXPECT_TRUE(t_.key({.key = " "}));
  ASSERT_TRUE(t_.settle());
  EXPECT_EQ(controller_.language, "de");
}

// A sheet or pushed page opened by keyboard and closed by Escape or by its own choice gives the
// focus back to the tile that opened it, and nothing behind it moved: the next Tab goes on from
// there.
TEST_F(SettingsTest, TheFocusComesBackToTheOpenerOfEachSheetAndPage) {
  struct Row {
    const char* category;
    const char* opener;
    const char* close;  // a key inside to press Enter on; none: Escape
    const char* next;   // the stop after the opener
  };
  // Where the opener is the last control of its page (speed, theme), the next Tab stop is the
  // first category again.
  const Row rows[] = {
      {"pcCat0", "pcSplit", nullptr, "pcSpeed"},    {"pcCat0", "pcSpeed", nullptr, "pcCat0"},
      {"pcCat2", "pcTheme", nullptr, "pcCat0"},     {"pcCat2", "pcTheme", "theme_2", "pcCat0"},
      {"pcCat2", "pcLanguage", nullptr, "pcTheme"},
  };
  // Focus rests on a view inside the keyed one, so the check walks the focused node's ancestors
  // for the key.
  const auto focusedIn = [this](const char* key) {
    const std::optional<ui::Found> f = t_.focusedView();
    for (const ui::Node* n = f ? &f->node() : nullptr; n; n = n->parent())
      if (n->view().key == key)
        return true;
    return false;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.opener) + " closed by " + (r.close ? r.close : "Escape"));
    t_.mount(nullptr);
    mount();
    ASSERT_TRUE(t_.tabTo(Tester::findKey(r.category)));
    EXPECT_TRUE(t_.key({.key = "Enter"}));
    settle();
    ASSERT_TRUE(t_.tabTo(Tester::findKey(r.opener)));
    EXPECT_TRUE(t_.key({.key = "Enter"}));
    settle();
    // While the sheet or page is open, the focus is inside it and not on its opener.
    EXPECT_FALSE(focusedIn(r.opener)) << "the opened route has the keys";
    if (r.close) {
      ASSERT_TRUE(t_.tabTo(Tester::findKey(r.close)));
      EXPECT_TRUE(t_.key({.key = "Enter"}));
    } else {
      EXPECT_TRUE(t_.key({.key = "Escape"}));
    }
    settle();
    EXPECT_TRUE(focusedIn(r.opener));
    EXPECT_TRUE(t_.key({.key = "Tab"}));
    settle();
    EXPECT_TRUE(focusedIn(r.next));
  }
}

// The speed test asks the controller for a client of its own; this factory counts each request and
// fails it, and the sheet shows its unfinished text. The connected state and a current server are
// set so that the entry runs a test.
TEST_F(SettingsTest, TheSpeedTestRunsOnAClientOfItsOwnInThePagesLanguage) {
  int made = 0;
  controller_.newHttpClient = [&made]() -> base::Result<std::unique_ptr<app::HttpClient>> {
    ++made;
    return base::Fail("no network here");
  };
  controller_.state = app::ConnState::connected;
  controller_.currentServer =
      app::ServerEntry{.name = "Frankfurt", .speedUrl = "https://127.0.0.61:18443/file.bin"};
  mount();
  tap("pcSpeed");
  ASSERT_TRUE(t_.settle());
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(textShown("The test didn’t finish. Check the connection and try again."));
}

TEST_F(SettingsTest, TheSpeedTestSheetFollowsALanguageChangeWhileOpen) {
  controller_.state = app::ConnState::connected;
  controller_.currentServer = app::ServerEntry{.name = "Frankfurt"};
  // The sheet's texts, as one string beginning with its title.
  auto sheet = [this] {
    auto found = t_.one(Tester::findType<SpeedTestSheet>());
    return found ? found->text() : "closed";
  };
  mount();
  tap("pcSpeed");
  ASSERT_TRUE(t_.settle());
  EXPECT_TRUE(sheet().starts_with(localizedText("en", "speedTest"))) << sheet();
  // Mounting again with only the locale changed keeps the sheet open, and its texts follow the new
  // language.
  mount(752, ui::TextDirection::ltr, "de");
  EXPECT_TRUE(sheet().starts_with(localizedText("de", "speedTest"))) << sheet();
}

// The id tile shows the first 8 characters and "…", while a tap copies the whole key into the
// tester's memory clipboard.
TEST_F(SettingsTest, TheIdShowsShortAndCopiesWhole) {
  const std::string key = "Vb3kP0r9xTq2mWc8sLh1yNz4eAu7fGd6jKo5iRl0XwE=";
  controller_.devicePublicKey = key;
  mount();
  tap("pcCat3");
  settle();
  EXPECT_TRUE(textShown("Vb3kP0r9…"));
  tap("pcDeviceId");
  EXPECT_EQ(t_.memoryClipboard().GetText(), key);
}

TEST(SettingsTexts, DeviceIdAndVersion) {
  struct Row {
    std::string key, shown;
  };
  // Lengths count characters, not bytes: 10 characters stay whole, 11 are cut to 8 plus "…", empty
  // stays empty, and a Cyrillic key is cut after its eighth letter.
  for (const Row& r : {Row{"abcdefghij", "abcdefghij"}, Row{"abcdefghijk", "abcdefgh…"},
                       Row{"", ""}, Row{"ключ-ключ-ключ", "ключ-клю…"}}) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(shortDeviceId(r.key), r.shown);
  }
  struct Version {
    std::string text, shown;
  };
  // Everything from the first "+" onwards is dropped, so "2.0+a+b" gives "v2.0".
  for (const Version& v :
       {Version{"0.7.3+48", "v0.7.3"}, Version{"1.2.0", "v1.2.0"}, Version{"2.0+a+b", "v2.0"}}) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(appVersionText(v.text), v.shown);
  }
}

}  // namespace
}  // namespace zivo::screens
