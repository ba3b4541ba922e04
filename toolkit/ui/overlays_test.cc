#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <string>

#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::ui {
namespace {

using namespace std::chrono_literals;

std::string resultText(const RouteResult& r) {
  if (!r.done())
    return "open";
  if (!r.value().has_value())
    return "none";
  return std::any_cast<std::string>(r.value());
}

struct App {
  NavigatorHandle nav;
  Tester t{{600, 400}};
  App() {
    t.mount(Navigator(Center(keyed("home", TextButton("open", [] {}))), &nav));
  }
};

// A text handed to a dialog without a style reads in the theme's body style (light on the dark
// card); one with a style of its own keeps it, nested texts included.
TEST(AlertDialog, ContentWithoutAStyleTakesTheBodyStyle) {
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    const auto theme = std::make_shared<const Theme>(Theme::make(brightness));
    const TextStyle own{.size = 20, .color = Color(0xFF123456u)};
    NavigatorHandle nav;
    Tester t{{600, 400}};
    t.mount(ThemeScope<Theme>(theme, Navigator(SizedArea(10, 10), &nav)));
    nav.push(dialogRoute([&](Place&) {
      return AlertDialog("Title", Column({Text("Plain"), Text("Own", own)}), {});
    }));
    ASSERT_TRUE(t.settle());
    auto styleOf = [&](const char* text) {
      auto found = t.one(Tester::findText(text));
      EXPECT_TRUE(found) << text;
      return found ? found->node().textLayout()->style() : TextStyle{};
    };
    EXPECT_EQ(styleOf("Plain"), theme->type.body);
    EXPECT_EQ(styleOf("Own"), own);
  }
}

// A dialog takes the keys while it is open and gives them back when it closes, unless the view
// that had them went meanwhile.
TEST(Navigator, AClosedDialogGivesTheFocusBack) {
  for (const bool keepField : {true, false}) {
    SCOPED_TRACE(keepField ? "the view stays" : "the view goes");
    NavigatorHandle nav;
    Tester t{{600, 400}};
    auto node = std::make_unique<FocusNode>();
    const auto home = [&node](bool withField) -> ViewRef {
      return Center(withField ? ViewRef(Focus(*node, SizedArea(10, 10))) : SizedArea(10, 10));
    };
    t.mount(Navigator(home(true), &nav));
    node->requestFocus();
    ASSERT_TRUE(node->hasFocus());
    nav.push(dialogRoute([](Place&) { return AlertDialog("Title", Text("Body"), {}); }));
    EXPECT_TRUE(t.settle());
    EXPECT_FALSE(node->hasFocus());
    if (!keepField) {
      t.mount(Navigator(home(false), &nav));
      node.reset();
    }
    nav.pop({});
    EXPECT_TRUE(t.settle());
    if (keepField)
      EXPECT_TRUE(node->hasFocus());
    else
      EXPECT_EQ(t.tree().focused(), nullptr);
  }
}

TEST(Navigator, DialogResultsByTapAndByTheBarrier) {
  struct Row {
    const char* tap;  // a key, or "barrier" for a point outside the card
    std::string want;
  };
  for (const Row& r : {Row{"ok", "yes"}, Row{"barrier", "none"}}) {
    App a;
    RouteResult result = a.nav.push(dialogRoute([&a](Place&) {
      return AlertDialog("Title", Text("Body"),
                         {keyed("ok", TextButton("OK", [&a] { a.nav.pop(std::string("yes")); }))});
    }));
    a.t.pump();
    EXPECT_EQ(a.nav.depth(), 1);
    if (std::string(r.tap) == "barrier")
      ASSERT_TRUE(a.t.tapAt({5, 5}));
    else
      ASSERT_TRUE(a.t.tap(Tester::findKey(r.tap)));
    a.t.pump();
    EXPECT_EQ(resultText(result), r.want) << r.tap;
    EXPECT_EQ(a.nav.depth(), 0);
  }
}

TEST(Navigator, TheTopRouteTakesTheInputBehindItsBarrier) {
  App a;
  int homeTaps = 0;
  a.t.mount(Navigator(
      Align(Alignment::topLeft(), keyed("homeButton", TextButton("open", [&] { ++homeTaps; }))),
      &a.nav));
  RouteResult r = a.nav.push(dialogRoute([](Place&) { return Text("modal"); }));
  r.then([](const std::any&) {});
  a.t.pump();
  ASSERT_TRUE(a.t.tap(Tester::findKey("homeButton")));  // lands on the barrier, which closes it
  a.t.pump();
  EXPECT_EQ(homeTaps, 0);
  EXPECT_EQ(resultText(r), "none");
}

// Escape closes the top route only, of every kind, whether something in it has the focus or not,
// and gives the focus back to the opener; a route that a tap outside keeps open swallows it, and
// with no route the key is left to others. Nothing behind sees the key.
TEST(Navigator, EscapeClosesTheTopRouteAndGivesTheFocusBack) {
  struct Row {
    const char* name;
    Route::Kind kind;
    bool dismissible;
    bool focusInside;
    int depthAfter;      // of the two routes pushed
    bool field = false;  // the route holds a text field, not a button
  };
  const Row rows[] = {
      {"page", Route::Kind::page, true, false, 1},
      {"dialog, its button focused", Route::Kind::dialog, true, true, 1},
      {"dialog, nothing focused", Route::Kind::dialog, true, false, 1},
      {"sheet, nothing focused", Route::Kind::sheet, true, false, 1},
      {"sheet, its button focused", Route::Kind::sheet, true, true, 1},
      {"dialog a tap outside keeps", Route::Kind::dialog, false, false, 2},
      {"dialog, its text field focused", Route::Kind::dialog, true, true, 1, true},
  };
  TextEditingController text;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    NavigatorHandle nav;
    Tester t{{600, 400}};
    int homeKeys = 0;
    t.mount(Navigator(KeyHandler({.onKey =
                                      [&homeKeys](const KeyEvent& e) {
                                        homeKeys += e.down;
                                        return true;
                                      }},
                                 Center(keyed("opener", TextButton("open", [] {})))),
                      &nav));
    ASSERT_TRUE(t.tabTo(Tester::findKey("opener")));
    FocusNode* opener = t.tree().focused();
    // A first route under the one tested, opened from the home's button.
    nav.push(pageRoute([](Place&) { return keyed("below", TextButton("below", [] {})); }));
    ASSERT_TRUE(t.settle());
    ASSERT_TRUE(t.tabTo(Tester::findKey("below")));
    FocusNode* below = t.tree().focused();
    Route top{.kind = r.kind,
              .builder = [&text, field = r.field](Place&) -> ViewRef {
                if (field)
                  return ViewRef(keyed("inside", TextField(text)));
                return ViewRef(keyed("inside", TextButton("inside", [] {})));
              },
              .barrierDismissible = r.dismissible};
    RouteResult second = nav.push(std::move(top));
    ASSERT_TRUE(t.settle());
    if (r.focusInside) {
      ASSERT_TRUE(t.tabTo(Tester::findKey("inside")));
    }
    EXPECT_TRUE(t.key({.key = "Escape"}, 2));  // held: it closes one route, not two
    ASSERT_TRUE(t.settle());
    EXPECT_EQ(nav.depth(), r.depthAfter);
    EXPECT_EQ(homeKeys, 0);
    if (r.depthAfter == 1) {
      EXPECT_EQ(resultText(second), "none");
      EXPECT_EQ(t.tree().focused(), below);
      EXPECT_TRUE(t.key({.key = "Escape"}));
      ASSERT_TRUE(t.settle());
      EXPECT_EQ(nav.depth(), 0);
      EXPECT_EQ(t.tree().focused(), opener);
      EXPECT_EQ(homeKeys, 0);
      EXPECT_TRUE(t.key({.key = "Escape"}));  // nothing left to close: the home hears it
      EXPECT_EQ(homeKeys, 1);
    }
  }
}

TEST(Navigator, SheetsCloseByDragPastAQuarterOrByFling) {
  struct Row {
    double drag;
    int steps;
    bool closes;
  };
  // The sheet is 100 px of content plus its handle: a quarter is about 32 px.
  const Row rows[] = {{20, 10, false}, {60, 10, true}, {20, 1, true}};
  for (const Row& r : rows) {
    App a;
    RouteResult result =
        a.nav.push(sheetRoute([](Place&) { return SizedArea({}, 100, Text("sheet body")); }));
    a.t.pump();
    a.t.pump();
    ASSERT_TRUE(a.t.one(Tester::findKey("dragHandle")));
    ASSERT_TRUE(a.t.one(Tester::findSemantics("sheet")));
    ASSERT_TRUE(a.t.drag(Tester::findKey("sheet"), {0, r.drag}, r.steps));
    a.t.pump();
    EXPECT_EQ(resultText(result), r.closes ? "none" : "open") << r.drag << " in " << r.steps;
  }
}

TEST(Navigator, AToastRisesAboveASheetAndLetsTapsThrough) {
  struct Row {
    double content;
    double toastBottom;  // in a 400 px high window
  };
  // A short sheet (100 px and its 26 px handle) leaves room above it; a full-height one does not,
  // and the toast stays at the bottom over it, where taps pass through it to the sheet.
  for (const Row& r : {Row{100, 400 - 126 - 24}, Row{1000, 400 - 24}}) {
    App a;
    int taps = 0;
    Route sheet = sheetRoute([&](Place&) {
      return ScrollView(InkWell({.onTap = [&] { ++taps; }}, SizedArea({}, r.content)));
    });
    sheet.scrollControlled = true;
    a.nav.push(std::move(sheet));
    a.t.pump();
    a.nav.showToast("Copied");
    a.t.pump();
    a.t.pump();
    auto toast = a.t.rectOf(Tester::findSemantics("toast"));
    ASSERT_TRUE(toast) << r.content;
    EXPECT_DOUBLE_EQ(toast->bottom(), r.toastBottom) << r.content;
    if (toast->bottom() > a.t.rectOf(Tester::findSemantics("sheet"))->top()) {
      ASSERT_TRUE(a.t.tapAt(toast->center()));
      a.t.pump();
      EXPECT_EQ(taps, 1) << r.content;
      EXPECT_EQ(a.nav.depth(), 1) << r.content;
    }
  }
}

TEST(Navigator, ANewToastHidesTheShownOneFirst) {
  App a;
  a.nav.showToast("first");
  a.t.pump();
  EXPECT_EQ(a.t.all(Tester::findText("first")).size(), 1u);
  a.nav.showToast("second");
  a.t.pump(16ms);
  EXPECT_TRUE(a.t.all(Tester::findText("second")).empty()) << "two toasts at once";
  a.t.pump(150ms);
  a.t.pump(16ms);
  EXPECT_TRUE(a.t.all(Tester::findText("first")).empty());
  EXPECT_EQ(a.t.all(Tester::findText("second")).size(), 1u);
  a.t.pump(4s);
  ASSERT_TRUE(a.t.settle());
  a.t.pump(200ms);
  EXPECT_TRUE(a.t.all(Tester::findText("second")).empty()) << "gone after 4 s";
}

TEST(Tooltip, ShowsAfterItsHoverDelayOnly) {
  NavigatorHandle nav;
  Tester t({400, 300});
  t.mount(Navigator(Center(keyed("icon", Tooltip("Settings", SizedArea(32, 32), 500ms))), &nav));
  ASSERT_TRUE(t.hover(Tester::findKey("icon")));
  t.pump(499ms);
  EXPECT_TRUE(t.all(Tester::findText("Settings")).empty());
  t.pump(1ms);
  t.pump();
  EXPECT_EQ(t.all(Tester::findText("Settings")).size(), 1u);
  t.hoverAt({1, 1});
  t.pump();
  EXPECT_TRUE(t.all(Tester::findText("Settings")).empty());
}

// A tooltip by an anchor at the window's side (a compact rail's icon) stays inside the window,
// pushed towards the room it has, in both directions; without room below it stands above.
// The keyboard's focus shows the name at once and keeps it while the pointer comes and goes;
// it leaves with the focus (and the pointer).
TEST(Tooltip, ShowsWhileTheFocusIsInItsChild) {
  NavigatorHandle nav;
  Tester t({400, 300});
  t.mount(Navigator(Row({keyed("first", TextButton("first", [] {})),
                         keyed("icon", Tooltip("Settings", IconButton("settings", [] {}), 500ms))}),
                    &nav));
  const auto shown = [&t] { return t.all(Tester::findText("Settings")).size() == 1; };
  ASSERT_TRUE(t.tabTo(Tester::findKey("first")));
  ASSERT_TRUE(t.settle());
  EXPECT_FALSE(shown());
  ASSERT_TRUE(t.tabTo(Tester::findKey("icon")));
  t.pump();
  EXPECT_TRUE(shown()) << "at once, with no delay";
  ASSERT_TRUE(t.hover(Tester::findKey("icon")));
  t.hoverAt({399, 299});
  t.pump();
  EXPECT_TRUE(shown()) << "the pointer leaving does not take it while focused";
  ASSERT_TRUE(t.tabTo(Tester::findKey("first")));
  t.pump();
  EXPECT_FALSE(shown());
}

TEST(Tooltip, StaysInsideTheWindowByItsAnchor) {
  struct Row {
    TextDirection direction;
    double top;  // of the anchor
    bool below;
  };
  constexpr double kWidth = 400, kHeight = 300;
  for (const Row& r : {Row{TextDirection::ltr, 100, true}, Row{TextDirection::rtl, 100, true},
                       Row{TextDirection::ltr, 264, false}, Row{TextDirection::rtl, 264, false}}) {
    SCOPED_TRACE(std::string(r.direction == TextDirection::rtl ? "rtl" : "ltr") +
                 (r.below ? " below" : " above"));
    NavigatorHandle nav;
    Tester t({kWidth, kHeight});
    // 32 px from the start edge, as a compact rail's icon stands.
    t.mount(Navigator(
        DirectionScope(
            r.direction,
            Stack({Placed({.start = 32, .top = r.top, .width = 32, .height = 32},
                          keyed("icon", Tooltip("Block ads & trackers now", SizedArea(32, 32))))})),
        &nav));
    ASSERT_TRUE(t.hover(Tester::findKey("icon")));
    t.pump();
    const Rect anchor = *t.rectOf(Tester::findKey("icon"));
    const base::Result<Rect> label = t.rectOf(Tester::findKey("tooltipLabel"));
    ASSERT_TRUE(label);
    EXPECT_GE(label->width, 140) << "a label wider than twice the room beside the anchor";
    EXPECT_GE(label->x, 0);
    EXPECT_LE(label->right(), kWidth);
    EXPECT_GE(label->y, 0);
    EXPECT_LE(label->bottom(), kHeight);
    if (r.below)
      EXPECT_GE(label->y, anchor.bottom());
    else
      EXPECT_LE(label->bottom(), anchor.top());
    // Pushed towards the reading side only as far as the window's edge asks.
    if (r.direction == TextDirection::ltr)
      EXPECT_LE(label->x, anchor.x);
    else
      EXPECT_GE(label->right(), anchor.right());
  }
}

TEST(Components, DisabledWithoutAnActionAndSwitchesReport) {
  std::vector<bool> changes;
  Tester t({300, 200});
  auto page = [&](bool on) {
    return Column({keyed("off", FilledButton("Off", nullptr)),
                   keyed("sw", Switch(on, [&](bool v) { changes.push_back(v); }))},
                  {.mainSize = MainSize::min});
  };
  t.mount(page(false));
  EXPECT_TRUE(t.all(Tester::findType<Focus>()).size() == 1u) << "a disabled button takes focus";
  ASSERT_TRUE(t.tap(Tester::findKey("sw")));
  EXPECT_EQ(changes, (std::vector<bool>{true}));
  EXPECT_EQ(t.rectOf(Tester::findKey("sw"))->size(), (Size{52, 32})) << "shrink-wrapped";
  t.mount(page(true));
  ASSERT_TRUE(t.settle());
}

// A disabled switch stands out from its background as much as an enabled one in the same
// position (the same track), and shows its state by a hollow thumb.
TEST(Components, ADisabledSwitchKeepsItsTrackAndHollowsItsThumb) {
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    for (bool on : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << (brightness == Brightness::dark ? "dark" : "light") << (on ? " on" : " off"));
      const auto theme = std::make_shared<const Theme>(Theme::make(brightness));
      Tester t({120, 32});
      t.mount(ThemeScope<Theme>(
          theme, Decorated({.fill = theme->colors.surface},
                           Align(Alignment::topLeft(), Row({Switch(on, [](bool) {}),
                                                            SizedArea(16, 32), Switch(on, nullptr)},
                                                           {.mainSize = MainSize::min})))));
      ASSERT_TRUE(t.settle());
      const int thumbX = on ? 36 : 16, trackX = on ? 8 : 44, disabled = 68;
      const Color track = t.image().pixel(trackX, 16);
      EXPECT_NE(track, theme->colors.surface);
      EXPECT_EQ(t.image().pixel(disabled + trackX, 16), track);
      EXPECT_NE(t.image().pixel(thumbX, 16), track) << "the enabled thumb is filled";
      EXPECT_EQ(t.image().pixel(disabled + thumbX, 16), track) << "the disabled one is hollow";
      EXPECT_NE(t.image().pixel(disabled + thumbX, 16 - (on ? 11 : 7)), track) << "its ring";
    }
  }
}

}  // namespace
}  // namespace zivo::ui
