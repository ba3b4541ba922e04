#include "app/screens/sites/sites.h"

#include <gtest/gtest.h>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/theme.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {
namespace {

using ui::Tester;

TEST(Sites, BadgeLetterAndItsColour) {
  struct Row {
    const char* name;
    const char* letter;
  };
  // ICU's full mappings and whole clusters: a thumb with its skin tone, e with a combining
  // accent, the sharp s that upper-cases to two letters, the title-case digraph.
  for (const Row& r :
       {Row{"YouTube", "Y"}, Row{"2GIS", "2"}, Row{"éclair", "É"}, Row{"e\u0301x", "E\u0301"},
        Row{"\U0001F44D\U0001F3FDok", "\U0001F44D\U0001F3FD"}, Row{"ßx", "SS"},
        Row{"\u01C6emal", "\u01C4"}, Row{"", ""}})
    EXPECT_EQ(presetLetter(r.name, "en"), r.letter) << r.name;
  // The app's language: a dotted capital in Turkish, English as the control.
  EXPECT_EQ(presetLetter("instagram", "tr"), "İ");
  EXPECT_EQ(presetLetter("instagram", "en"), "I");

  struct Lum {
    std::uint32_t rgb;
    double want;  // worked out apart from this code
  };
  for (const Lum& l : {Lum{0x000000, 0}, Lum{0xFFFFFF, 1}, Lum{0x808080, 0.215861},
                       Lum{0xF0A922, 0.470167}, Lum{0xFFDD2D, 0.731624}, Lum{0x26A5E4, 0.329238}})
    EXPECT_NEAR(relativeLuminance(ui::Color::rgb(l.rgb)), l.want, 1e-6) << std::hex << l.rgb;
}

TEST(Sites, Matching) {
  struct Row {
    const char* name;
    const char* domain;
    bool enabled, enabledOnly;
    const char* typed;
    bool want;
  };
  const Row rows[] = {
      {"YouTube", "youtube.com", false, false, "", true},
      {"YouTube", "youtube.com", false, true, "", false},
      {"YouTube", "youtube.com", true, true, "  TUBE ", true},
      {"Gosuslugi", "gosuslugi.ru", false, false, "suslugi.r", true},  // by the domain
      {"Mos.ru", "mos.ru", false, false, "moscow", false},
      {"Сбер", "sber.ru", false, false, "СБ", true},  // lower-cased beyond ASCII
      {"VK", "vk.com", false, false, " \t", true},
  };
  for (const Row& r : rows)
    EXPECT_EQ(siteMatches(r.name, r.domain, r.enabled, r.enabledOnly, siteQuery(r.typed)), r.want)
        << r.name << " / " << r.typed;
}

class SitesPageTest : public ::testing::Test {
 protected:
  SitesPageTest() {
    store_ = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    controller_.prefs = store_.get();
    controller_.addListener([this] { ++notified_; });
  }
  void mount() {
    t_.mount(ui::ThemeScope<ui::Theme>(
        std::make_shared<const ui::Theme>(buildTheme(ui::Brightness::light)),
        ui::Navigator(SplitTunnelPage(controller_), &nav_)));
  }
  void settle() { ASSERT_TRUE(t_.settle()); }
  bool shown(const std::string& key) const { return t_.one(Tester::findKey(key)).has_value(); }
  std::size_t count(const std::string& text) const { return t_.all(Tester::findText(text)).size(); }
  std::vector<std::string> presetRows() const { return presetRowsIn(t_); }
  static std::vector<std::string> presetRowsIn(const Tester& t) {
    std::vector<std::string> ids;
    for (const app::SitePreset& p : app::sitePresets())
      if (t.one(Tester::findKey("site_" + p.id)).has_value())
        ids.push_back(p.id);
    return ids;
  }
  void search(const std::string& text) {
    ASSERT_TRUE(t_.tap(Tester::findKey("tvSearch")));
    t_.pump();
    ASSERT_TRUE(t_.enterText(text));
    t_.pump();
  }
  void addSite(const std::string& text, bool withEnter = false) {
    if (!shown("siteField")) {
      ASSERT_TRUE(t_.tap(Tester::findKey("addSite")));
      settle();
    }
    ASSERT_TRUE(t_.enterText(text));
    t_.pump();
    if (withEnter)
      t_.key({.key = "Enter"});
    else
      ASSERT_TRUE(t_.tap(Tester::findKey("siteAdd")));
    settle();
  }

  app::TestLoop loop_;
  app::ScriptedHost host_;
  app::StateEvents events_{nullptr, nullptr};
  app::NativeBridge bridge_{host_, events_};
  std::unique_ptr<toolkit::prefs::FileStore> store_;
  app::AppController controller_{bridge_};
  int notified_ = 0;
  ui::NavigatorHandle nav_;
  Tester t_{{480, 2600}};
};

TEST_F(SitesPageTest, SearchLooksAtNamesAndFirstDomainsOnly) {
  struct Row {
    const char* typed;
    std::vector<std::string> presets;
  };
  const Row rows[] = {
      {"  TUBE ", {"youtube"}},
      {"gosuslugi.ru", {"gosuslugi"}},
      {"googlevideo", {}},  // YouTube's later domain
      {"zzz", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.typed);
    t_.mount(nullptr);
    mount();
    search(r.typed);
    EXPECT_EQ(presetRows(), r.presets);
    EXPECT_TRUE(shown("addSite"));
    EXPECT_EQ(count("No apps match your search"), r.presets.empty() ? 1u : 0u);
  }
}

TEST_F(SitesPageTest, EnabledOnly) {
  controller_.customSites.clear();
  mount();
  const ui::Rect filter = *t_.rectOf(Tester::findKey("showEnabledSites"));
  t_.tapAt({filter.x + filter.width - 12, filter.y + filter.height / 2});
  t_.pump();
  EXPECT_EQ(presetRows(), std::vector<std::string>{});
  EXPECT_TRUE(shown("addSite"));
  EXPECT_EQ(count("No sites switched on"), 1u);
  EXPECT_EQ(count("POPULAR"), 0u);

  // A preset switched on shows; a user's domain counts as on.
  controller_.setSitePresetEnabled("vk", true);
  ASSERT_TRUE(controller_.addCustomSite("example.org"));
  t_.pump();
  EXPECT_EQ(presetRows(), std::vector<std::string>{"vk"});
  EXPECT_TRUE(shown("removeSite_example.org"));
  EXPECT_EQ(count("No sites switched on"), 0u);
  // Switched off, it leaves the list at once.
  ASSERT_TRUE(t_.tap(Tester::findKey("siteSwitch_vk")));
  t_.pump();
  EXPECT_FALSE(controller_.enabledSites.contains("vk"));
  EXPECT_EQ(presetRows(), std::vector<std::string>{});
}

TEST_F(SitesPageTest, RowsAndModeStoreTheChoice) {
  mount();
  ASSERT_TRUE(t_.tap(Tester::findKey("site_youtube")));  // the row, off its switch
  t_.pump();
  EXPECT_TRUE(controller_.enabledSites.contains("youtube"));
  EXPECT_EQ(store_->GetStringList("sites"), std::vector<std::string>{"youtube"});
  ASSERT_TRUE(t_.tap(Tester::findKey("siteSwitch_youtube")));
  t_.pump();
  EXPECT_FALSE(controller_.enabledSites.contains("youtube"));

  EXPECT_EQ(count(localizedText("en", "sitesHint")), 1u);
  for (int i = 0; i < 2; ++i) {  // the second tap on the selected label stores it again
    ASSERT_TRUE(t_.tap(Tester::findKey("segment1")));
    t_.pump();
    EXPECT_TRUE(controller_.sitesOnly);
    EXPECT_EQ(store_->GetBool("sitesOnly"), true);
  }
  EXPECT_EQ(count(localizedText("en", "sitesOnlyHint")), 1u);
  ASSERT_TRUE(t_.tap(Tester::findKey("segment0")));
  t_.pump();
  EXPECT_FALSE(controller_.sitesOnly);
}

// By keyboard alone: the mode segments are stops of Tab that Enter chooses and the arrows move
// between; a preset's row and its switch, the filter switch, the add row and the dialog's field,
// and a domain's remove button all work by Tab, Enter and Space.
TEST_F(SitesPageTest, ThePageByKeyboardAlone) {
  mount();
  settle();
  EXPECT_TRUE(t_.untabbable().empty()) << t_.untabbable().front().view().key;
  const auto press = [this](const std::string& key, const std::string& control) {
    ASSERT_TRUE(t_.tabTo(Tester::findKey(control))) << control;
    EXPECT_TRUE(t_.key({.key = key})) << control;
    settle();
  };
  press("Enter", "segment1");
  EXPECT_TRUE(controller_.sitesOnly);
  EXPECT_EQ(count(localizedText("en", "sitesOnlyHint")), 1u);
  EXPECT_TRUE(t_.key({.key = "ArrowLeft"}));
  settle();
  EXPECT_FALSE(controller_.sitesOnly);
  ASSERT_EQ(t_.tabTo(Tester::findKey("segment0"), 0), 0) << "the focus went with the choice";

  press(" ", "site_youtube");
  EXPECT_TRUE(controller_.enabledSites.contains("youtube"));
  press(" ", "siteSwitch_youtube");
  EXPECT_FALSE(controller_.enabledSites.contains("youtube"));
  press(" ", "showEnabledSites");
  EXPECT_EQ(presetRows(), std::vector<std::string>{});
  press("Enter", "showEnabledSites");

  press("Enter", "addSite");
  ASSERT_TRUE(shown("siteField"));
  ASSERT_TRUE(t_.enterText("example.org"));
  t_.key({.key = "Enter"});
  settle();
  EXPECT_EQ(controller_.customSites, std::vector<std::string>{"example.org"});
  press(" ", "removeSite_example.org");
  EXPECT_TRUE(controller_.customSites.empty());
}

// A site removed by Enter on its × leaves the focus where the user was: on the × of the row
// that takes its place (the next, else the one before), or on the add row once none is left. A
// tap leaves the focus alone.
// A search that leaves the list short enough to drop its scrollbar moves the column not at all,
// left to right and right to left.
TEST_F(SitesPageTest, TheColumnStaysWhereItWasWithoutItsScrollbar) {
  for (const ui::TextDirection dir : {ui::TextDirection::ltr, ui::TextDirection::rtl}) {
    SCOPED_TRACE(dir == ui::TextDirection::rtl ? "rtl" : "ltr");
    Tester t({1000, 700});
    t.mount(ui::ThemeScope<ui::Theme>(
        std::make_shared<const ui::Theme>(buildTheme(ui::Brightness::light)),
        ui::DirectionScope(dir, ui::Navigator(SplitTunnelPage(controller_)))));
    ASSERT_TRUE(t.settle());
    const ui::Rect before = *t.rectOf(Tester::findKey("tvSearch"));
    ASSERT_TRUE(t.tap(Tester::findKey("tvSearch")));
    ASSERT_TRUE(t.enterText("youtube"));
    ASSERT_TRUE(t.settle());
    ASSERT_EQ(presetRowsIn(t), std::vector<std::string>{"youtube"}) << "the list is short now";
    EXPECT_EQ(*t.rectOf(Tester::findKey("tvSearch")), before);
  }
}

TEST_F(SitesPageTest, RemovingASiteKeepsTheFocusInTheList) {
  controller_.customSites = {"a.example", "b.example", "c.example"};
  mount();
  settle();
  const auto focusedIn = [this](const std::string& key) {
    const std::optional<ui::Found> f = t_.focusedView();
    for (const ui::Node* n = f ? &f->node() : nullptr; n; n = n->parent())
      if (n->view().key == key)
        return true;
    return false;
  };
  struct Row {
    const char* remove;
    const char* then;  // where the focus is next
  };
  for (const Row& r : {Row{"removeSite_b.example", "removeSite_c.example"},
                       Row{"removeSite_c.example", "removeSite_a.example"},
                       Row{"removeSite_a.example", "addSite"}}) {
    SCOPED_TRACE(r.remove);
    ASSERT_TRUE(t_.tabTo(Tester::findKey(r.remove)));
    EXPECT_TRUE(t_.key({.key = "Enter"}));
    settle();
    EXPECT_FALSE(shown(r.remove));
    EXPECT_TRUE(focusedIn(r.then));
  }
  EXPECT_TRUE(controller_.customSites.empty());
  controller_.customSites = {"a.example", "b.example"};
  controller_.notifyChanged();
  settle();
  ASSERT_TRUE(t_.tabTo(Tester::findKey("segment0")));
  ASSERT_TRUE(t_.tap(Tester::findKey("removeSite_a.example")));
  settle();
  EXPECT_TRUE(focusedIn("segment0")) << "a tap moves no focus";
}

// The arrows choose the neighbour in reading order, round at the ends, and the focus follows.
TEST(SegmentedTabs, ArrowsMoveInReadingOrder) {
  struct Row {
    ui::TextDirection dir;
    const char* key;
    int want;  // from the first segment
  };
  const Row rows[] = {
      {ui::TextDirection::ltr, "ArrowRight", 1},
      {ui::TextDirection::ltr, "ArrowLeft", 2},
      {ui::TextDirection::rtl, "ArrowLeft", 1},
      {ui::TextDirection::rtl, "ArrowRight", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.key) + (r.dir == ui::TextDirection::rtl ? " rtl" : " ltr"));
    int chosen = -1;
    Tester t({400, 60});
    t.mount(
        ui::DirectionScope(r.dir, SegmentedTabs({"a", "b", "c"}, 0, [&](int i) { chosen = i; })));
    ASSERT_EQ(t.tabTo(Tester::findKey("segment0")), 1);
    EXPECT_TRUE(t.key({.key = r.key}));
    t.pump();
    EXPECT_EQ(chosen, r.want);
    EXPECT_EQ(t.tabTo(Tester::findKey("segment" + std::to_string(r.want)), 0), 0);
    EXPECT_FALSE(t.key({.key = "ArrowDown"})) << "only the arrows along the bar";
  }
}

TEST_F(SitesPageTest, AddDialog) {
  mount();
  const std::string invalid = localizedText("en", "siteInvalid");
  addSite("bank");
  EXPECT_EQ(nav_.depth(), 1);
  EXPECT_EQ(count(invalid), 1u);
  EXPECT_TRUE(controller_.customSites.empty());
  // The error stays while typing, until the next Add.
  ASSERT_TRUE(t_.enterText(".r"));
  t_.pump();
  EXPECT_EQ(count(invalid), 1u);
  addSite("u");
  EXPECT_EQ(nav_.depth(), 0);
  EXPECT_EQ(controller_.customSites, std::vector<std::string>{"bank.ru"});
  EXPECT_TRUE(shown("removeSite_bank.ru"));

  // The same site again closes the dialog and changes nothing; a fresh dialog has no error.
  const int before = notified_;
  ASSERT_TRUE(t_.tap(Tester::findKey("addSite")));
  settle();
  EXPECT_EQ(count(invalid), 0u);
  addSite(" HTTPS://www.Bank.ru/path?q ", true);
  EXPECT_EQ(nav_.depth(), 0);
  EXPECT_EQ(controller_.customSites, std::vector<std::string>{"bank.ru"});
  EXPECT_EQ(notified_, before);

  ASSERT_TRUE(t_.tap(Tester::findKey("addSite")));
  settle();
  ASSERT_TRUE(t_.tap(Tester::findKey("siteCancel")));
  settle();
  EXPECT_EQ(nav_.depth(), 0);

  ASSERT_TRUE(t_.tap(Tester::findKey("removeSite_bank.ru")));
  t_.pump();
  EXPECT_TRUE(controller_.customSites.empty());
  EXPECT_FALSE(shown("removeSite_bank.ru"));
}

TEST_F(SitesPageTest, ASecondPressOnAClosingDialogLeavesThePageOpen) {
  t_.mount(ui::ThemeScope<ui::Theme>(
      std::make_shared<const ui::Theme>(buildTheme(ui::Brightness::light)),
      ui::Navigator(ui::Text("settings"), &nav_)));
  nav_.push(
      ui::pageRoute([this](ui::Place&) -> ui::ViewRef { return SplitTunnelPage(controller_); }));
  settle();
  for (const char* button : {"siteAdd", "siteCancel"}) {
    SCOPED_TRACE(button);
    ASSERT_TRUE(t_.tap(Tester::findKey("addSite")));
    settle();
    ASSERT_TRUE(t_.enterText("a.ru"));
    ASSERT_TRUE(t_.tap(Tester::findKey(button)));
    ASSERT_TRUE(t_.tap(Tester::findKey(button)));
    settle();
    EXPECT_EQ(nav_.depth(), 1);
  }
}

}  // namespace
}  // namespace zivo::screens
