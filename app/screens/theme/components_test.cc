/*
 * Tests the shared components and the theme by mounting each into a Tester under a themed
 * Navigator and checking sampled pixels, found views, layout rectangles and tap counts. Most tests
 * run a table of rows, with a fresh Tester and mount for each row. The toast and sheet tests
 * capture a Place from a WidthBuilder callback during the mount, so that showToast, showAppSheet
 * and the close actions can be called afterwards through that place's Navigator.
 */
#include "app/screens/theme/components.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>

#include "app/screens/theme/theme.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {
namespace {

using namespace std::chrono_literals;
using ui::Tester;

// `content` under a Navigator in the app's theme of `brightness`.
ui::ViewRef themed(ui::ViewRef content, ui::Brightness brightness = ui::Brightness::light,
                   ui::NavigatorHandle* nav = nullptr) {
  // The ThemeScope wraps the Navigator, so every route it pushes (toasts, sheets) reads the same
  // theme; `nav` is handed to the Navigator unchanged, nullptr included.
  return ui::ThemeScope<ui::Theme>(std::make_shared<const ui::Theme>(buildTheme(brightness)),
                                   ui::Navigator(std::move(content), nav));
}

// Samples two pixels of an off switch to check its track and thumb colours in each brightness.
TEST(Theme, SwitchedOffSwitchColours) {
  struct Row {
    ui::Brightness brightness;
    ui::Color thumb, track;
  };
  for (const Row& r :
       {Row{ui::Brightness::light, ui::Color::rgb(0xFFFFFF), ui::Color::rgb(0xD5D8DC)},
        Row{ui::Brightness::dark, ui::Color::rgb(0x6B717A), ui::Color::rgb(0x2A2E33)}}) {
    Tester t({120, 60});
    t.mount(themed(ui::Center(ui::Switch(false, [](bool) {})), r.brightness));
    // The samples are placed from the switch's box: for a box at x 40 that is 60 wide, the track
    // is read at x 88 and the thumb at x 56, both at mid-height.
    const ui::Rect box = *t.rectOf(Tester::findType<ui::Switch>());
    // The track's middle (no thumb there) and the thumb's centre near the start.
    const ui::Color track =
        t.image().pixel(int(box.x + box.width - 12), int(box.y + box.height / 2));
    const ui::Color thumb = t.image().pixel(int(box.x + 16), int(box.y + box.height / 2));
    EXPECT_EQ(track, r.track);
    EXPECT_EQ(thumb, r.thumb);
  }
}

TEST(Theme, AccentTextFollowsBrightness) {
  for (auto [b, want] : {std::pair{ui::Brightness::light, kAccentTextLight},
                         std::pair{ui::Brightness::dark, kAccentTextDark}}) {
    ui::Color seen;
    Tester t({50, 50});
    // The callback draws nothing (it returns nullptr); it records the colour during the build, and
    // the check after mount relies on that build having already run.
    t.mount(themed(ui::WidthBuilder([&seen](ui::Place& p, double) -> ui::ViewRef {
                     seen = accentTextColor(p);
                     return nullptr;
                   }),
                   b));
    EXPECT_EQ(seen, want);
  }
}

TEST(AppCard, BorderAndRippleOnlyWhenAsked) {
  struct Row {
    bool border, tap;
  };
  // All four combinations of border and tap, so each option is checked both on its own and
  // together with the other.
  for (const Row& r : {Row{false, false}, Row{true, false}, Row{false, true}, Row{true, true}}) {
    AppCard::Options o;
    int taps = 0;
    if (r.border)
      o.border = kConnectedGreen;
    if (r.tap)
      o.onTap = [&taps] { ++taps; };
    Tester t({300, 200});
    // Keyed so that the tap below finds the card whatever child it holds.
    t.mount(themed(ui::Center(keyed("card", AppCard(ui::SizedArea(100, 40), o)))));
    auto deco = t.one(Tester::findType<ui::AnimatedDecorated>());
    ASSERT_TRUE(deco);
    // The border is read from the decoration itself; only the top side's colour and 1.5 width are
    // compared.
    const ui::Border& b = deco->as<ui::AnimatedDecorated>()->box.decoration.border;
    EXPECT_EQ(b.isNone(), !r.border) << r.border << r.tap;
    if (r.border) {
      EXPECT_EQ(b.top, (ui::BorderSide{kConnectedGreen, 1.5}));
    }
    EXPECT_EQ(t.all(Tester::findType<ui::InkWell>()).size(), r.tap ? 1u : 0u);
    // The tap is made in every row; `taps` shows whether it reached onTap.
    ASSERT_TRUE(t.tap(Tester::findKey("card")));
    t.pump();
    EXPECT_EQ(taps, r.tap ? 1 : 0);
  }
}

// A long title and subtitle fill their lines up to a gap before the control, in either direction.
TEST(SettingsTile, TextsKeepClearOfTheControl) {
  // The gap is measured on the control's start side: ltr subtracts the text's right edge from the
  // control's x, rtl the control's right edge from the text's x. A control at x 352 and a title
  // ending at 340 give 12, which passes the 8 px minimum.
  for (const ui::TextDirection direction : {ui::TextDirection::ltr, ui::TextDirection::rtl}) {
    const std::string title(60, 'W'), subtitle(90, 'w');
    SettingsTile::Options o{.icon = "bolt",
                            .title = title,
                            .subtitle = subtitle,
                            .trailing = keyed("control", ui::SizedArea(40, 24))};
    Tester t({400, 200});
    t.mount(themed(ui::DirectionScope(direction, ui::Column({SettingsTile(o)}))));
    const ui::Rect control = *t.rectOf(Tester::findKey("control"));
    for (const std::string& text : {title, subtitle}) {
      const ui::Rect box = *t.rectOf(Tester::findText(text));
      const double gap =
          direction == ui::TextDirection::ltr ? control.x - box.right() : box.x - control.right();
      EXPECT_GE(gap, 8) << static_cast<int>(direction) << " " << text.size();
    }
  }
}

TEST(SettingsTile, ChevronOnlyForATappableRowWithoutControl) {
  struct Row {
    bool trailing, tap;
    size_t chevrons;
  };
  for (const Row& r :
       {Row{false, false, 0}, Row{true, false, 0}, Row{false, true, 1}, Row{true, true, 0}}) {
    int taps = 0;
    SettingsTile::Options o{
        .icon = "bolt", .title = "Protocol", .subtitle = "How it connects", .value = "Auto"};
    if (r.trailing)
      o.trailing = keyed("control", ui::SizedArea(40, 20));
    if (r.tap)
      o.onTap = [&taps] { ++taps; };
    Tester t({400, 120});
    t.mount(themed(ui::Column({keyed("tile", SettingsTile(o))})));
    EXPECT_EQ(t.all(Tester::findKey("chevron")).size(), r.chevrons) << r.trailing << r.tap;
    EXPECT_EQ(t.all(Tester::findKey("control")).size(), r.trailing ? 1u : 0u);
    // Every row is at least 50 px high, whether or not it has a control.
    EXPECT_GE(t.rectOf(Tester::findKey("tile"))->height, 50);
    // The tap lands on the title text rather than the row's key, so the tappable area must include
    // the text.
    ASSERT_TRUE(t.tap(Tester::findText("Protocol")));
    t.pump();
    EXPECT_EQ(taps, r.tap ? 1 : 0);
  }
}

// A value that names something (a handle, a device id, a version, an address) keeps its left to
// right order in a right-to-left language and stands at the row's end side; a value in words
// reads in its own script.
TEST(SettingsTile, IdentifierValuesRunLeftToRightInEveryLanguage) {
  struct Value {
    const char* what;
    std::string text;
    ui::TextDirection want;
  };
  // The digit-first id and the address with a prefix cover values that do not begin with a letter;
  // the last entry is the one value expected to run right to left.
  const Value values[] = {
      {"handle", "@zivo_support", ui::TextDirection::ltr},
      {"device id", "Vb3kP0r9\u2026", ui::TextDirection::ltr},
      {"device id of digits first", "+9/3kP0r9\u2026", ui::TextDirection::ltr},
      {"version", "v0.7.3", ui::TextDirection::ltr},
      {"address", "10.8.0.2", ui::TextDirection::ltr},
      {"address with its prefix", "10.8.0.0/24", ui::TextDirection::ltr},
      {"a language's name", "\u0627\u0644\u0639\u0631\u0628\u064a\u0629", ui::TextDirection::rtl},
  };
  // The page runs right to left for every language except "en".
  for (const char* language : {"ar", "fa", "ur", "en"}) {
    const ui::TextDirection page =
        std::string_view(language) == "en" ? ui::TextDirection::ltr : ui::TextDirection::rtl;
    for (const Value& v : values) {
      SCOPED_TRACE(std::string(language) + " " + v.what);
      // The direction is checked twice: from tileValueDirection alone and from the text layout as
      // it is drawn.
      EXPECT_EQ(tileValueDirection(v.text), v.want);
      SettingsTile::Options o{.icon = "chat", .title = "Support", .value = v.text};
      Tester t({400, 80});
      t.mount(themed(
          ui::LocaleScope(language, ui::DirectionScope(page, ui::Column({SettingsTile(o)})))));
      auto value = t.one(Tester::findText(v.text));
      ASSERT_TRUE(value);
      const ui::TextLayout* layout = value->node().textLayout();
      ASSERT_NE(layout, nullptr);
      EXPECT_EQ(layout->direction(), v.want);
      // At the end side of the row: the left in rtl, the right in ltr.
      const ui::Rect box = *t.rectOf(Tester::findText(v.text));
      // Adding the ink bounds to the box's x gives the glyphs' own extent in the 400 px window.
      // Ink from 20 to 120 leaves margins of 20 and 280, so the value stands at the left, the end
      // side in rtl.
      const double inkLeft = box.x + layout->inkBounds().left();
      const double inkRight = box.x + layout->inkBounds().right();
      if (page == ui::TextDirection::rtl)
        EXPECT_LT(inkLeft, 400 - inkRight);
      else
        EXPECT_GT(inkLeft, 400 - inkRight);
    }
  }
}

TEST(SettingsTile, ARowThatLeavesTheAppShowsTheOpenOutsideIcon) {
  for (const bool leaves : {false, true}) {
    Tester t({400, 80});
    t.mount(themed(ui::Column({SettingsTile(
        {.icon = "chat", .title = "Support", .onTap = [] {}, .leavesApp = leaves})})));
    EXPECT_EQ(t.all(Tester::findKey("openOutside")).size(), leaves ? 1u : 0u);
    EXPECT_EQ(t.all(Tester::findKey("chevron")).size(), leaves ? 0u : 1u);
  }
}

TEST(PrimaryButton, DisabledWithoutAnAction) {
  for (bool enabled : {true, false}) {
    int presses = 0;
    Tester t({300, 100});
    PrimaryButton::Options o{.icon = "bolt"};
    if (enabled)
      o.onPressed = [&presses] { ++presses; };
    t.mount(themed(ui::Column({keyed("button", PrimaryButton("Connect", o))})));
    const ui::Rect r = *t.rectOf(Tester::findKey("button"));
    EXPECT_EQ(r.width, 300);
    EXPECT_EQ(r.height, 50);
    // The pixel 4 px from the left and 25 px down lies inside the full-width 50 px button, the
    // only child of the column; it is amber only when the button is enabled.
    EXPECT_EQ(t.image().pixel(4, 25) == kAccent, enabled);
    ASSERT_TRUE(t.tap(Tester::findKey("button")));
    t.pump();
    EXPECT_EQ(presses, enabled ? 1 : 0);
  }
}

TEST(Toast, ASecondOneReplacesTheFirst) {
  ui::NavigatorHandle nav;
  Tester t({400, 300});
  std::function<void(std::string)> show;
  t.mount(themed(ui::WidthBuilder([&show](ui::Place& p, double) -> ui::ViewRef {
                   // `show` keeps a reference to the place from the build, and the calls below go
                   // through it after the mount.
                   show = [&p](std::string m) { showToast(p, std::move(m)); };
                   return nullptr;
                 }),
                 ui::Brightness::light, &nav));
  show("First");
  t.pump();
  show("Second");
  // Forty 16 ms frames (640 ms); at most one toast may exist in any frame, so the second never
  // overlaps the first.
  for (int i = 0; i < 40; ++i) {
    t.pump(16ms);
    ASSERT_LE(t.all(Tester::findSemantics("toast")).size(), 1u);
  }
  EXPECT_EQ(t.all(Tester::findText("Second")).size(), 1u);
  EXPECT_EQ(t.all(Tester::findText("First")).size(), 0u);
}

// An empty themed page under a Navigator; its place opens the sheets.
ui::Place* mountEmpty(Tester& t, ui::NavigatorHandle& nav) {
  // The pointer is set during the mount's build and stays usable as long as the Tester keeps this
  // tree mounted.
  ui::Place* home = nullptr;
  t.mount(themed(ui::WidthBuilder([&home](ui::Place& p, double) -> ui::ViewRef {
                   home = &p;
                   return nullptr;
                 }),
                 ui::Brightness::light, &nav));
  return home;
}

TEST(Sheet, ResultsOfItsActionsAndScrolling) {
  struct Row {
    const char* action;
    bool scrollControlled;
    const char* want;
  };
  // Each row presses a different button: close should give no value, yes true and no false.
  for (const Row& r :
       {Row{"close", false, "none"}, Row{"yes", true, "true"}, Row{"no", false, "false"}}) {
    ui::NavigatorHandle nav;
    Tester t({400, 300});
    ui::Place* home = mountEmpty(t, nav);
    ui::RouteResult result =
        showAppSheet(*home,
                     [](ui::Place& p) -> ui::ViewRef {
                       // The buttons take the sheet's own place, so each of them closes the
                       // sheet's route.
                       return ui::Column({keyed("close", ui::TextButton("Close", closeSheet(p))),
                                          keyed("yes", ui::TextButton("Yes", popTrue(p))),
                                          keyed("no", ui::TextButton("No", popFalse(p)))},
                                         {.mainSize = ui::MainSize::min});
                     },
                     {.fill = cardColor(*home),
                      .radii = ui::Radii::top(24),
                      .scrollControlled = r.scrollControlled,
                      .dragHandle = true});
    t.pump();
    ASSERT_TRUE(t.settle());
    // The content is wrapped in a ScrollView only when the caller did not ask for
    // scrollControlled.
    EXPECT_EQ(t.all(Tester::findType<ui::ScrollView>()).size(), r.scrollControlled ? 0u : 1u);
    ASSERT_TRUE(t.tap(Tester::findKey(r.action)));
    ASSERT_TRUE(t.settle());
    // The result must be complete once the sheet has closed and settled; a bool is read only when
    // it holds a value.
    ASSERT_TRUE(result.done());
    std::string got = "none";
    if (result.value().has_value())
      got = std::any_cast<bool>(result.value()) ? "true" : "false";
    EXPECT_EQ(got, r.want) << r.action;
  }
}

TEST(Sheet, AsTallAsItsContentUpToTheWindowThenScrolls) {
  struct Row {
    double content;
    double height;  // the sheet's, its 26 px handle included, in a 300 px high window
    double scrolled;
  };
  // 100 px of content gives a 126 px sheet (100 plus the 26 px handle) that cannot scroll; 1000 px
  // is capped at the 300 px window and scrolls the full 80 px.
  for (const Row& r : {Row{100, 126, 0}, Row{1000, 300, 80}}) {
    ui::NavigatorHandle nav;
    Tester t({400, 300});
    ui::Place* home = mountEmpty(t, nav);
    (void)showAppSheet(*home,
                       [h = r.content](ui::Place&) -> ui::ViewRef {
                         return keyed("body", ui::SizedArea({}, h, ui::Text("body")));
                       },
                       {.dragHandle = true});
    ASSERT_TRUE(t.settle());
    auto sheet = t.rectOf(Tester::findSemantics("sheet"));
    ASSERT_TRUE(sheet) << r.content;
    EXPECT_DOUBLE_EQ(sheet->height, r.height) << r.content;
    // Both sheets sit on the window's bottom edge.
    EXPECT_DOUBLE_EQ(sheet->bottom(), 300) << r.content;
    const double top = t.rectOf(Tester::findKey("body"))->top();
    // The scroll must succeed in both rows, so a ScrollView exists even when the content fits; it
    // just does not move.
    ASSERT_TRUE(t.scroll(Tester::findType<ui::ScrollView>(), 80));
    ASSERT_TRUE(t.settle());
    EXPECT_DOUBLE_EQ(top - t.rectOf(Tester::findKey("body"))->top(), r.scrolled) << r.content;
  }
}

}  // namespace
}  // namespace zivo::screens
