/*
 * Tests the input rules through a Tester that mounts a view tree at a given size, sends it
 * pointer, key, text and preedit events, pumps frames, and reads back the cursor, the focus, view
 * rectangles, painted pixels and the caret rectangle given to the host. Pointer tests cover the
 * drag slop, modal barriers and cursors. Focus tests cover Tab order in both directions and both
 * text directions, keys bubbling up to Shortcuts, scrolling the focused view into sight and the
 * hidden pages of an IndexedStack. Text field and Pressable tests cover grapheme editing, length
 * limits, preedit, clipboard, bidi caret placement, keyboard activation, visual states and
 * behaviour without an action; some remount on the same Tester to see what a rebuild keeps.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "toolkit/ui/tester.h"
#include "toolkit/ui/text_field.h"
#include "toolkit/ui/ui.h"

namespace zivo::ui {
namespace {

using namespace std::chrono_literals;

TEST(Pointer, AMovePast8pxIsADragAndCancelsTheTap) {
  struct Row {
    double move;
    bool tap, drag;
  };
  // A 7 px move stays under the 8 px kDragSlop and is a tap; a 9 px move passes it and becomes a
  // drag.
  for (const Row& r : {Row{7, true, false}, Row{9, false, true}}) {
    int taps = 0, starts = 0;
    Point velocity;
    std::vector<bool> pressed;
    Tester t({200, 200});
    t.mount(
        Draggable({.onStart = [&](Point) { ++starts; }, .onEnd = [&](Point v) { velocity = v; }},
                  Tappable([&] { ++taps; }, SizedArea(200, 200),
                           [&](bool p, Point) { pressed.push_back(p); })));
    // One step of r.move px; the velocity check below takes that step to last 0.016 s, so 9 px
    // gives 9 / 0.016 = 562.5 px per second, within 1.
    t.dragFrom({50, 50}, {r.move, 0}, 1);
    EXPECT_EQ(taps, r.tap ? 1 : 0) << r.move;
    EXPECT_EQ(starts, r.drag ? 1 : 0) << r.move;
    // Both rows hear true then false: the tap at its release, the drag when it cancels the press.
    EXPECT_EQ(pressed, (std::vector<bool>{true, false})) << r.move;
    if (r.drag) {
      EXPECT_NEAR(velocity.x, r.move / 0.016, 1) << "px per second over the moves";
    }
  }
}

TEST(Pointer, ABarrierHidesWhatIsBelowAndTheCursorFollowsTheView) {
  int below = 0, barrier = 0;
  Tester t({200, 200});
  // The barrier fills rows 0 to 100 of the 200 px stack (top 0, bottom 100 from the end) and, as
  // the later child, lies over the Tappable there; the lower half still shows the Tappable.
  t.mount(Stack(
      {Tappable([&] { ++below; }, SizedArea(200, 200)),
       Placed({.start = 0, .top = 0, .end = 0, .bottom = 100}, ModalBarrier([&] { ++barrier; }))}));
  t.hoverAt({50, 150});
  t.pump();
  EXPECT_EQ(t.cursor(), Cursor::hand);
  // Over the barrier the Tappable below is hidden, so its hand gives way to the arrow.
  t.hoverAt({50, 50});
  t.pump();
  EXPECT_EQ(t.cursor(), Cursor::arrow);
  // The press at y 50 lands only on the barrier and the one at y 150 reaches the Tappable, so each
  // counter ends at 1.
  ASSERT_TRUE(t.tapAt({50, 50}));
  ASSERT_TRUE(t.tapAt({50, 150}));
  EXPECT_EQ(barrier, 1);
  EXPECT_EQ(below, 1);
}

// Three focusable boxes in a row, each naming itself when it takes a key.
class Boxes : public StatefulView {
 public:
  // Each instance gets a fresh BoxesState, which owns the three focus nodes.
  std::unique_ptr<StateBase> createState() const override;
  // Points at a vector owned by the test; every box and the page shortcuts append to it.
  std::vector<std::string>* seen;
  TextDirection dir = TextDirection::ltr;
};

class BoxesState : public State<Boxes> {
 public:
  // One focus node per box, held by the state and handed to Focus by reference on every build.
  FocusNode nodes[3];
  ViewRef build(Place&) override {
    std::vector<ViewRef> row;
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string>* seen = view().seen;
      const std::string name = std::string(1, char('a' + i));
      row.push_back(
          keyed(name, Focus(nodes[i], SizedArea(50, 50), {.onKey = [seen, name](const KeyEvent& e) {
                              if (e.down && e.key != "Tab")
                                seen->push_back(name + ":" + e.key);
                              return false;
                            }})));
    }
    // The test below expects the {"f", true} entry to fire for a key event "F" sent with ctrl,
    // logging "page:Ctrl+F".
    return DirectionScope(
        view().dir, Shortcuts({{{"Enter"}, [s = view().seen] { s->push_back("page:Enter"); }},
                               {{"f", true}, [s = view().seen] { s->push_back("page:Ctrl+F"); }}},
                              Row(std::move(row))));
  }
};

std::unique_ptr<StateBase> Boxes::createState() const {
  return std::make_unique<BoxesState>();
}

// Finds the Focus view whose node is the tree's focused node and returns its key; returns "" when
// nothing is focused or no Focus view owns that node, so the strings built from it skip those
// steps.
std::string focusedKey(Tester& t) {
  FocusNode* f = t.tree().focused();
  for (const Found& found : t.all(Tester::findType<Focus>()))
    if (found.as<Focus>()->node == f)
      return found.view().key;
  return "";
}

TEST(Focus, TabWalksInReadingOrderBothWaysAndMirrorsInRtl) {
  struct Row {
    TextDirection dir;
    std::vector<KeyEvent> keys;
    std::string want;  // keys of the boxes focused after each Tab, and their places' order
  };
  const KeyEvent tab{.key = "Tab"}, back{.key = "Tab", .shift = true};
  // Four Tabs from nothing focused go a, b, c and wrap to a; two Shift+Tabs from nothing start at
  // the last box, c, then b; in rtl the order stays a, b though a stands rightmost.
  const Row rows[] = {
      {TextDirection::ltr, {tab, tab, tab, tab}, "abca"},
      {TextDirection::ltr, {back, back}, "cb"},
      {TextDirection::rtl, {tab, tab}, "ab"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> seen;
    Boxes b;
    b.seen = &seen;
    b.dir = r.dir;
    Tester t({300, 100});
    t.mount(b);
    std::string got;
    for (const KeyEvent& k : r.keys) {
      // Tab counts as handled even when nothing was focused before it.
      EXPECT_TRUE(t.key(k));
      got += focusedKey(t);
    }
    EXPECT_EQ(got, r.want);
    if (r.dir == TextDirection::rtl) {
      EXPECT_GT(t.rectOf(Tester::findKey("a"))->x, t.rectOf(Tester::findKey("b"))->x)
          << "the first in reading order stands at the right";
    }
  }
}

TEST(Focus, KeysBubbleFromTheFocusedViewAndGoNowhereWithoutFocus) {
  std::vector<std::string> seen;
  Boxes b;
  b.seen = &seen;
  Tester t({300, 100});
  t.mount(b);
  // With no focused node the key reaches no handler, not even the page Shortcuts.
  EXPECT_FALSE(t.key({.key = "Enter"})) << "nothing focused: nothing handles keys";
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(t.key({.key = "Tab"}));
  ASSERT_TRUE(t.key({.key = "Tab"}));
  // The press plus two repeats log three box/page pairs, all from b, which two Tabs focused.
  EXPECT_TRUE(t.key({.key = "Enter"}, /*repeats=*/2));
  EXPECT_TRUE(t.key({.key = "F", .ctrl = true}));
  EXPECT_EQ(seen, (std::vector<std::string>{"b:Enter", "page:Enter", "b:Enter", "page:Enter",
                                            "b:Enter", "page:Enter", "b:F", "page:Ctrl+F"}));
}

TEST(Focus, TheFocusedViewIsScrolledIntoSight) {
  std::vector<FocusNode> nodes(10);
  std::vector<ViewRef> rows;
  for (int i = 0; i < 10; ++i)
    rows.push_back(keyed("r" + std::to_string(i), Focus(nodes[i], SizedArea(100, 50))));
  Tester t({100, 120});
  t.mount(ScrollView(Column(std::move(rows))));
  nodes[7].requestFocus();
  // The pump lets the focus request take effect and scroll; r7 must then lie wholly between 0 and
  // 120.
  t.pump();
  const Rect r = *t.rectOf(Tester::findKey("r7"));
  EXPECT_GE(r.y, 0);
  EXPECT_LE(r.bottom(), 120);
}

// The pages of an IndexedStack that are not shown keep their states but no stop of Tab: the
// focus walks the page shown and the views around the stack, both ways.
TEST(Focus, TabPassesOverThePagesNotShown) {
  std::vector<FocusNode> nodes(5);
  const auto box = [&](int i) {
    return keyed(std::string(1, static_cast<char>('a' + i)), Focus(nodes[i], SizedArea(20, 20)));
  };
  Tester t({300, 100});
  for (const int shown : {0, 1}) {
    SCOPED_TRACE(shown);
    // Shown 0 makes b and c the live page, so Tab visits a, b, c, e and Shift+Tab from e gives c,
    // b, a; shown 1 shows d, so Tab gives a, d, e and wraps to a, and Shift+Tab from a wraps to e,
    // d, a.
    t.mount(Row({box(0), IndexedStack(shown, {Row({box(1), box(2)}), box(3)}), box(4)}));
    std::string forward, back;
    for (int i = 0; i < 4; ++i) {
      t.key({.key = "Tab"});
      forward += focusedKey(t);
    }
    for (int i = 0; i < 3; ++i) {
      t.key({.key = "Tab", .shift = true});
      back += focusedKey(t);
    }
    EXPECT_EQ(forward, shown == 0 ? "abce" : "adea");
    EXPECT_EQ(back, shown == 0 ? "cba" : "eda");
    // Focusing and then unfocusing a clears the focus, so the next round starts with nothing
    // focused.
    nodes[0].requestFocus();
    nodes[0].unfocus();
  }
}

TEST(Scroll, TheThumbDragsTheControllerFollowsAndShortContentCentres) {
  ScrollController c;
  Tester t({100, 100});
  t.mount(ScrollView(SizedArea(100, 400), {.controller = &c}));
  // 400 px of content in a 100 px viewport leaves 400 - 100 = 300 px to scroll.
  EXPECT_EQ(c.maxOffset(), 300);
  // The thumb is a quarter of the track (100 of 400): dragging it 30 px moves 30 × 300 / 75.
  t.dragFrom({97, 10}, {0, 30}, 3);
  t.pump();
  EXPECT_DOUBLE_EQ(c.offset(), 120);
  // Jumping past the end clamps the offset to maxOffset, 300.
  c.jumpTo(1000);
  t.pump();
  EXPECT_EQ(c.offset(), 300);
  t.mount(ScrollView(keyed("short", SizedArea(100, 40)), {.centerWhenFits = true}));
  // A 40 px child centred in 100 px stands at (100 - 40) / 2 = 30.
  EXPECT_EQ(t.rectOf(Tester::findKey("short"))->y, 30);
}

// --- text fields ---

struct Field {
  // Lives outside the Tester, so the tests can set and read the text directly.
  TextEditingController controller;
  std::vector<std::string> submitted;
  // Logs Enter only when it reaches the page shortcut; staying empty shows the field used Enter
  // itself.
  std::vector<std::string> shortcut;
  // Wraps the field in a direction scope, a page Enter shortcut and a 300 px wide centred area
  // keyed "field".
  ViewRef view(TextFieldOptions o = {}, TextDirection dir = TextDirection::ltr) {
    // Autofocus lets typed text and keys reach the field without a tap first.
    o.autofocus = true;
    o.onSubmitted = [this](const std::string& s) { submitted.push_back(s); };
    return DirectionScope(
        dir,
        Shortcuts({{{"Enter"}, [this] { shortcut.push_back("Enter"); }}},
                  Center(SizedArea(300, {}, keyed("field", TextField(controller, std::move(o)))))));
  }
};

TEST(TextField, EnterSubmitsAndTheShortcutMissesIt) {
  Field f;
  Tester t({400, 200});
  t.mount(f.view());
  ASSERT_TRUE(t.enterText("hello world"));
  EXPECT_TRUE(t.key({.key = "Enter"}));
  EXPECT_EQ(f.submitted, (std::vector<std::string>{"hello world"}));
  EXPECT_TRUE(f.shortcut.empty());
  t.pump();
  // Only after a pump does the host get the caret rectangle.
  ASSERT_TRUE(t.textInput().has_value()) << "the host knows where the caret is";
}

TEST(TextField, EditsByGraphemeCluster) {
  struct Row {
    const char* name;
    std::string start;
    std::vector<KeyEvent> keys;
    std::string want;
  };
  const KeyEvent bs{.key = "Backspace"}, del{.key = "Delete"}, home{.key = "Home"};
  const Row rows[] = {
      {"emoji with a skin tone", "a👍🏽", {bs}, "a"},
      {"devanagari consonant and vowel sign", "नमस्ते", {bs}, "नमस्"},
      {"delete at the start", "👍🏽b", {home, del}, "b"},
  };
  for (const Row& r : rows) {
    Field f;
    f.controller.setText(r.start);
    Tester t({400, 200});
    t.mount(f.view());
    // Return values are not checked; only the text afterwards matters.
    for (const KeyEvent& k : r.keys)
      t.key(k);
    EXPECT_EQ(f.controller.text(), r.want) << r.name;
  }
}

TEST(TextField, MaxLengthCountsClustersAndPreeditCommits) {
  Field f;
  Tester t({400, 200});
  // maxLength counts grapheme clusters, so ten emoji with skin tones plus "abcdef" is cut to 10 +
  // 4 = 14 clusters, and the counter reads "14/14".
  t.mount(f.view({.counter = true, .maxLength = 14}));
  ASSERT_TRUE(t.enterText(
      "👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽abcdef"));
  EXPECT_EQ(graphemeCount(f.controller.text()), 14);
  EXPECT_EQ(f.controller.text(),
            "👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽abcd");
  t.pump();
  EXPECT_EQ(t.all(Tester::findText("14/14")).size(), 1u);
  f.controller.setText("ni");
  // The cursor 3 is the byte offset after the single character, which takes three bytes in UTF-8.
  ASSERT_TRUE(t.preedit({"你", 3}));
  EXPECT_EQ(f.controller.text(), "ni") << "composed text is not the field's text yet";
  t.pump();
  // Committing sends the composed text as ordinary text, which is appended after "ni".
  ASSERT_TRUE(t.enterText("你"));
  EXPECT_EQ(f.controller.text(), "ni你");
}

TEST(TextField, ArrowsMoveVisuallyAndShiftExtendsInArabic) {
  Field f;
  f.controller.setText("سلام");  // four letters, two bytes each
  Tester t({400, 200});
  t.mount(f.view({}, TextDirection::rtl));
  ASSERT_TRUE(t.key({.key = "Home"}));
  // In right-to-left text the left arrow moves towards the end.
  ASSERT_TRUE(t.key({.key = "ArrowLeft", .shift = true}));
  ASSERT_TRUE(t.key({.key = "ArrowLeft", .shift = true}));
  // Two letters of two bytes each extend the selection from byte 0 to byte 4.
  EXPECT_EQ(f.controller.selection(), (TextSelection{0, 4}));
  ASSERT_TRUE(t.key({.key = "ArrowRight"}));
  EXPECT_EQ(f.controller.selection(), (TextSelection{0, 0})) << "collapsed to its right end";
}

TEST(TextField, ClipboardAndPointerSelection) {
  Field f;
  Tester t({400, 200});
  t.mount(f.view());
  ASSERT_TRUE(t.enterText("hello world"));
  // Ctrl+A selects all and Ctrl+X cuts it into the in-memory clipboard, leaving the field empty;
  // two Ctrl+V then paste it twice.
  ASSERT_TRUE(t.key({.key = "a", .ctrl = true}));
  ASSERT_TRUE(t.key({.key = "x", .ctrl = true}));
  EXPECT_EQ(t.memoryClipboard().GetText(), "hello world");
  EXPECT_EQ(f.controller.text(), "");
  ASSERT_TRUE(t.key({.key = "v", .ctrl = true}));
  ASSERT_TRUE(t.key({.key = "v", .ctrl = true}));
  EXPECT_EQ(f.controller.text(), "hello worldhello world");
  f.controller.setText("hello world");
  t.pump();
  // A double click on the first word selects it.
  const Rect r = *t.rectOf(Tester::findType<EditableText>());
  // 10 px into the editable text lands inside "hello", so the second tap, a double click, selects
  // bytes 0 to 5.
  const Point p{r.x + 10, r.center().y};
  t.tapAt(p);
  t.tapAt(p);
  EXPECT_EQ(f.controller.selection(), (TextSelection{0, 5}));
  t.pump();
  EXPECT_EQ(t.cursor(), Cursor::ibeam);
  // The 300 px field is centred in 400 px, so it starts at x 50 and (2, 2) lies outside it, where
  // the arrow shows.
  t.hoverAt({2, 2});
  t.pump();
  EXPECT_EQ(t.cursor(), Cursor::arrow);
}

// Typed text reads in its own direction, whatever the page's; an empty field, and one of digits
// only, follow the page. The caret after the last character shows where the text ends.
TEST(TextField, TakesItsDirectionFromItsContent) {
  struct Row {
    TextDirection page;
    std::string text;
    bool endsRight;  // the caret at the end stands at the text's right end
  };
  const Row rows[] = {
      {TextDirection::rtl, "Hello.", true},  // Latin in an Arabic page: the full stop at its end
      {TextDirection::rtl, "مرحبا.", false},
      {TextDirection::ltr, "مرحبا.", false},  // Arabic in a Latin page
      {TextDirection::ltr, "Hello.", true},
      {TextDirection::rtl, "123", false},  // no letter: the page's direction
      {TextDirection::ltr, "123", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text + (r.page == TextDirection::rtl ? " in rtl" : " in ltr"));
    Field f;
    Tester t({400, 200});
    t.mount(f.view({.hint = "hint"}, r.page));
    const Rect box = *t.rectOf(Tester::findType<EditableText>());
    // Empty, the caret stands at the page's start side.
    ASSERT_TRUE(t.textInput().has_value());
    // An empty field's caret stands right of centre only on an rtl page.
    EXPECT_EQ(t.textInput()->center().x > box.center().x, r.page == TextDirection::rtl);
    ASSERT_TRUE(t.enterText(r.text));
    t.pump();
    const Rect caret = *t.textInput();
    // The text starts at the start side of its own direction; the caret after it marks its end,
    // which is its right end only when the text runs left to right.
    const bool ltrText = r.endsRight;
    EXPECT_EQ(caret.center().x > box.center().x, !ltrText);
    // The text spans from the box edge on its start side to the caret: left edge to caret for ltr
    // text, caret to right edge for rtl.
    const double textLeft = ltrText ? box.x : caret.x;
    const double textRight = ltrText ? caret.x : box.right();
    EXPECT_GT(textRight - textLeft, 10);
    // A six-character word must take more than 10 px and less than half the editable width, so the
    // caret sits at the text's end and not at the box's far edge.
    EXPECT_LT(textRight - textLeft, box.width / 2);
  }
}

// A press anywhere in a field's box, its padding and border included, focuses it.
TEST(TextField, APressAnywhereInTheBoxFocuses) {
  TextEditingController first, second;
  FocusNode focus1, focus2;
  Tester t({600, 200});
  // Two flexed fields share a 560 px row with a 24 px gap; the second is outlined and has error
  // text and a counter, and the first takes the focus at mount.
  t.mount(Center(SizedArea(
      560, {},
      Row({Flexed(keyed("first", TextField(first, {.hint = "Search", .autofocus = true}, &focus1))),
           SizedArea(24, {}),
           Flexed(keyed("second", TextField(second,
                                            {.hint = "Promo code",
                                             .outlined = true,
                                             .errorText = "The code has 14 characters",
                                             .counter = true,
                                             .maxLength = 14,
                                             .align = TextAlign::center,
                                             .letterSpacing = 2},
                                            &focus2)))},
          {.crossAlign = CrossAlign::center}))));
  t.pump();
  ASSERT_TRUE(focus1.hasFocus());
  const Rect box = *t.rectOf(Tester::findKey("second"));
  // The second field's editable is the last one found.
  const Rect editable = t.all(Tester::findType<EditableText>()).back().rect();
  const double fieldBottom = editable.bottom() + 14;  // the box's padding under the text
  // The keyed rect can reach below the box with the error text and counter, so the box's own
  // middle is taken between box.y and fieldBottom.
  const Point points[] = {
      {box.center().x, box.y + (fieldBottom - box.y) / 2},  // the middle of the box
      {box.center().x, box.center().y},                     // the middle of the keyed rect
      {box.x + 3, box.y + 3},                               // in the padding, near a corner
      {box.right() - 3, fieldBottom - 3},
  };
  for (const Point p : points) {
    SCOPED_TRACE(fmt::format("{},{}", p.x, p.y));
    // Each point starts with focus back on the first field, so the tap itself must move it.
    focus1.requestFocus();
    t.pump();
    ASSERT_TRUE(focus1.hasFocus());
    ASSERT_TRUE(t.tapAt(p));
    t.pump();
    EXPECT_TRUE(focus2.hasFocus());
  }
  // Typed text now goes to the second field's controller.
  ASSERT_TRUE(t.enterText("hello world"));
  EXPECT_EQ(second.text(), "hello world");
}

}  // namespace
}  // namespace zivo::ui

namespace zivo::ui {
namespace {

// Counts the states made for it: a child that keeps its place in the tree is made once.
class Made : public StatefulView {
 public:
  // The counter is owned by the test; each initState adds one to it.
  explicit Made(int* made) : made(made) {}
  std::unique_ptr<StateBase> createState() const override {
    struct S final : State<Made> {
      void initState() override { ++*view().made; }
      ViewRef build(Place&) override { return SizedArea(100, 40); }
    };
    return std::make_unique<S>();
  }
  int* made;
};

// A 100 x 40 white box that writes what it was shown into `seen`.
Pressable pressBox(std::function<void()> onTap, std::string* seen, bool ring = true,
                   int* made = nullptr) {
  // The builder runs with each new PressState and writes "h", "f" and "p" in that fixed order for
  // hovered, focused and pressed; ring chooses a focus ring of radius 8 or none.
  return Pressable(
      {.onTap = std::move(onTap),
       .ring = ring ? std::optional<FocusRing>(FocusRing{.radii = Radii::all(8)}) : std::nullopt},
      [seen, made](const PressState& s) {
        *seen = std::string(s.hovered ? "h" : "") + (s.focused ? "f" : "") + (s.pressed ? "p" : "");
        return Decorated({.fill = Color::rgb(0xFFFFFF)},
                         made ? ViewRef(Made(made)) : ViewRef(SizedArea(100, 40)));
      });
}

TEST(Pressable, TapEnterAndSpaceActWhileFocusedOtherKeysDoNot) {
  struct Row {
    const char* how;
    KeyEvent key;  // after Tab; none for the tap
    int taps;
  };
  const Row rows[] = {
      {"tap", {}, 1},
      {"Enter", {.key = "Enter"}, 1},
      {"Space", {.key = " "}, 1},
      {"Shift+Space", {.key = " ", .shift = true}, 1},
      {"Ctrl+Enter", {.key = "Enter", .ctrl = true}, 0},
      {"Alt+Space", {.key = " ", .alt = true}, 0},
      {"Escape", {.key = "Escape"}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.how);
    int taps = 0;
    std::string seen;
    Tester t({200, 100});
    t.mount(Center(keyed("box", pressBox([&] { ++taps; }, &seen))));
    // An empty key marks the row that taps the box instead of tabbing to it.
    if (r.key.key.empty()) {
      ASSERT_TRUE(t.tap(Tester::findKey("box")));
    } else {
      // One Tab is expected to reach the only box, and only focus shows.
      ASSERT_EQ(t.tabTo(Tester::findKey("box")), 1);
      EXPECT_EQ(seen, "f");
      // key reports true only when the box acted: Enter, Space and Shift+Space act, while
      // Ctrl+Enter, Alt+Space and Escape go unhandled.
      EXPECT_EQ(t.key(r.key), r.taps > 0);
    }
    EXPECT_EQ(taps, r.taps);
  }
}

TEST(Pressable, ShowsHoverPressAndFocusAndDrawsTheRingOnlyWhileFocused) {
  std::string seen;
  int made = 0;
  Tester t({200, 100});
  const auto mount = [&](bool ring) {
    t.mount(Center(keyed("box", pressBox([] {}, &seen, ring, &made))));
  };
  mount(true);
  const Rect box = *t.rectOf(Tester::findKey("box"));
  // Samples one pixel inside the box's left edge at mid height, where a focus ring would be drawn.
  const auto edge = [&] {
    return t.image().pixel(static_cast<int>(box.x) + 1, static_cast<int>(box.center().y));
  };
  EXPECT_EQ(edge(), Color::rgb(0xFFFFFF));
  ASSERT_TRUE(t.hover(Tester::findKey("box")));
  t.pump();
  EXPECT_EQ(seen, "h");
  t.pointer(PointerEvent::Kind::down, box.center());
  t.pump();
  EXPECT_EQ(seen, "hp");
  t.pointer(PointerEvent::Kind::up, box.center());
  t.pump();
  EXPECT_EQ(seen, "h");
  // Pressing and releasing by pointer leaves the focus ring undrawn.
  EXPECT_EQ(edge(), Color::rgb(0xFFFFFF)) << "a tap shows no ring";
  ASSERT_TRUE(t.tabTo(Tester::findKey("box")));
  EXPECT_EQ(seen, "hf");
  const Color ring = edge();
  EXPECT_LT(ring.red() + ring.green() + ring.blue(), 3 * 128) << "the ring stands out on white";
  EXPECT_EQ(made, 1) << "the child kept its state as the focus came";
  // Remounting without a ring keeps the focus, since seen still reads "hf", yet nothing darkens
  // the edge.
  mount(false);
  EXPECT_EQ(seen, "hf");
  EXPECT_EQ(edge(), Color::rgb(0xFFFFFF)) << "without a ring the child shows the focus";
}

TEST(Pressable, WithoutAnActionItTakesNothingAndGivesUpItsFocus) {
  int taps = 0;
  std::string seen;
  Tester t({300, 100});
  const auto mount = [&](bool enabled) {
    t.mount(Row(
        {keyed("box", pressBox(enabled ? std::function<void()>([&] { ++taps; }) : nullptr, &seen)),
         keyed("plain", Tappable([&] { ++taps; }, SizedArea(50, 40))),
         Tappable(nullptr, SizedArea(50, 40))}));
  };
  mount(true);
  // The only tappable view Tab cannot reach is the plain Tappable; the one with no callback takes
  // no taps and is not listed.
  ASSERT_EQ(t.untabbable().size(), 1u);
  EXPECT_EQ(t.untabbable()[0].view().key, "plain") << "a click without a key";
  ASSERT_TRUE(t.tabTo(Tester::findKey("box")));
  // Remounting without an action drops the box's focus and every state letter; Enter then goes
  // unhandled and three Tabs cannot reach it.
  mount(false);
  EXPECT_EQ(t.tree().focused(), nullptr);
  EXPECT_EQ(seen, "");
  EXPECT_FALSE(t.key({.key = "Enter"}));
  EXPECT_FALSE(t.tabTo(Tester::findKey("box"), 3));
  // The tap still finds the box, but nothing runs, so taps stays 0.
  ASSERT_TRUE(t.tap(Tester::findKey("box")));
  EXPECT_EQ(taps, 0);
}

}  // namespace
}  // namespace zivo::ui
