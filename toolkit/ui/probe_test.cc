#include "toolkit/ui/probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::ui {
namespace {

// Two pages behind an IndexedStack (the first shown), each with a button "Go" and a labelled
// chip, at a device-pixel ratio of 2.
struct Probed {
  Tester t{{400, 300}, 2};
  explicit Probed(int page) {
    const auto pageOf = [](const std::string& name) -> ViewRef {
      return Column(
          {keyed("chip", SizedArea(100, 20, Row({Text(name), Text("chip")}))), SizedArea(0, 10),
           keyed("go-" + name, SizedArea(120, 40, Tappable([] {}, Center(Text("Go")))))},
          {.mainSize = MainSize::min, .crossAlign = CrossAlign::start});
    };
    t.mount(Padding(Insets::all(10), IndexedStack(page, {pageOf("one"), pageOf("two")})));
  }
  std::string ask(std::string_view request) {
    return probeAnswer(t.tree(), request, [](std::string_view key) -> std::optional<std::string> {
      if (key == "goKey")
        return "Go";
      return std::nullopt;
    });
  }
};

TEST(Probe, AnswersAboutTheShownViewsInWindowPixels) {
  struct Row {
    int page;
    const char* request;
    std::string want;
  };
  const Row rows[] = {
      {0, "text chip", "one chip"},
      {1, "text chip", "two chip"},
      {0, "rect go-one", "20 80 240 80"},  // below the padding, the chip and the gap
      {0, "rect go-two", "none"},          // behind the stack
      {0, "rect nothing", "none"},
      {0, "find Go", "20 80 240 80"},
      {0, "find-key goKey", "20 80 240 80"},
      {0, "find-key unknownKey", "none"},
      {0, "find chip", "none"},  // shown, but nothing tappable around it
      {0, "text", "error: want a request and its argument"},
      {0, "tap go-one", "error: unknown request \"tap\""},
  };
  for (const Row& r : rows) {
    Probed p(r.page);
    EXPECT_EQ(p.ask(r.request), r.want) << r.request << " on page " << r.page;
  }
}

// "focus" names the keyed views around the focused one, innermost first; "none" without focus.
TEST(Probe, FocusNamesTheKeysAroundTheFocusedView) {
  Tester t({300, 100});
  t.mount(keyed("page", Row({keyed("first", TextButton("a", [] {})),
                             keyed("second", Padding(Insets::all(4), TextButton("b", [] {})))})));
  EXPECT_EQ(probeAnswer(t.tree(), "focus"), "none");
  ASSERT_TRUE(t.tabTo(Tester::findKey("second")));
  EXPECT_EQ(probeAnswer(t.tree(), "focus"), "second page");
}

// A 200 x 100 scroll view at (10, 10) over ten keyed 40 px rows, each with a text; beside it a
// scaled text, a text at opacity 0 and a short list that does not scroll.
struct Measured {
  Tester t{{400, 300}, 2};
  explicit Measured(double scrolled) {
    std::vector<ViewRef> rows;
    for (int i = 0; i < 10; ++i)
      rows.push_back(keyed("row" + std::to_string(i),
                           SizedArea({}, 40, Text("row " + std::to_string(i), {.size = 12}))));
    const auto list = [](std::vector<ViewRef> children) {
      return Column(std::move(children),
                    {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch});
    };
    t.mount(Padding(Insets::all(10),
                    Row({SizedArea(200, 100, keyed("list", ScrollView(list(rows)))),
                         SizedArea(100, 100,
                                   Column({Transformed(2, {}, Text("big", {.size = 10})),
                                           Opacity(0, Text("gone")),
                                           keyed("short", ScrollView(list({Text("fits")})))},
                                          {.mainSize = MainSize::min}))},
                        {.crossAlign = CrossAlign::start})));
    if (scrolled > 0) {
      EXPECT_TRUE(t.scroll(Tester::findKey("list"), scrolled));
      t.pump();
    }
  }
};

TEST(Probe, PaintedBoundsAreWhatTheScreenShows) {
  for (const double scrolled : {0.0, 85.0}) {
    Measured m(scrolled);
    const PaintedBounds b = paintedBounds(m.t.tree());
    std::vector<std::string> texts, keys;
    for (const PaintedText& x : b.texts) {
      texts.push_back(x.text);
      EXPECT_EQ(x.lines, 1) << x.text;
      if (x.text.starts_with("row")) {
        EXPECT_EQ(x.size, 12);
        EXPECT_EQ(x.box.x, 10) << x.text;
        EXPECT_NEAR(x.box.y, 10 + 40 * (x.text.back() - '0') - scrolled, 1e-9) << x.text;
      }
      if (x.text == "big") {  // drawn at twice its size about its centre
        EXPECT_EQ(x.size, 10);
        EXPECT_GT(x.box.height, 20);
      }
    }
    for (const KeyedRect& k : b.keys)
      keys.push_back(k.key);
    // Rows wholly outside the viewport are neither painted nor listed.
    const std::vector<std::string> wantTexts =
        scrolled == 0 ? std::vector<std::string>{"row 0", "row 1", "row 2", "big", "fits"}
                      : std::vector<std::string>{"row 2", "row 3", "row 4", "big", "fits"};
    EXPECT_EQ(texts, wantTexts) << scrolled;
    const std::vector<std::string> wantKeys =
        scrolled == 0 ? std::vector<std::string>{"list", "row0", "row1", "row2", "short"}
                      : std::vector<std::string>{"list", "row2", "row3", "row4", "short"};
    EXPECT_EQ(keys, wantKeys) << scrolled;
    // One thumb: the short list does not scroll. It lies at the list's trailing edge and moves
    // down its track as the list scrolls.
    ASSERT_EQ(b.thumbs.size(), 1u);
    const Rect thumb = b.thumbs[0];
    EXPECT_GT(thumb.x, 200);
    EXPECT_LE(thumb.right(), 210);
    EXPECT_NEAR(thumb.y, 10 + (100 - thumb.height) * scrolled / 300, 1e-9);
  }
}

// A page over another, as a navigator stacks them: what the top page's opaque fill covers is not
// listed, what shows through a translucent one (a dialog's barrier) is, and so is the top page's
// own keyed box, whose fill lies inside it.
TEST(Probe, PaintedBoundsLeaveOutWhatAnOpaquePageCovers) {
  for (const bool opaque : {true, false}) {
    Tester t({300, 200});
    const Color fill = opaque ? Color::rgb(0xFFFFFF) : Color(0x8A000000u);
    t.mount(Stack(
        {keyed("under", SizedArea(300, 200, Text("below"))),
         keyed("page", SizedArea(300, 200, Decorated({.fill = fill}, Center(Text("above")))))}));
    const PaintedBounds b = paintedBounds(t.tree());
    std::vector<std::string> texts, keys;
    for (const PaintedText& x : b.texts)
      texts.push_back(x.text);
    for (const KeyedRect& k : b.keys)
      keys.push_back(k.key);
    using V = std::vector<std::string>;
    const V wantTexts = opaque ? V{"above"} : V{"below", "above"};
    const V wantKeys = opaque ? V{"page"} : V{"under", "page"};
    EXPECT_EQ(texts, wantTexts) << opaque;
    EXPECT_EQ(keys, wantKeys) << opaque;
  }
}

}  // namespace
}  // namespace zivo::ui
