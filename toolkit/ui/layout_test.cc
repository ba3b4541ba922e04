/*
 * Checks the layout views by mounting view trees in a Tester with a fixed screen size and
 * comparing the screen rects of keyed views with the expected ones. The table test runs every case
 * through one Tester, and each mount replaces what the screen shows. The other tests cover
 * baseline alignment of text, scroll offsets that survive rebuilds and are clamped, a scrollbar
 * found in the painted commands of a RecordingCanvas, and a right-to-left row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "toolkit/ui/recording_canvas.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::ui {
namespace {

// A childless SizedArea of fixed width and height, keyed so the Tester can find it.
ViewRef box(std::string key, double w, double h) {
  return keyed(std::move(key), SizedArea(w, h));
}

// A failed lookup records a test failure with the error text and yields an empty Rect, so the
// remaining checks still run.
Rect rectOf(Tester& t, const std::string& key) {
  auto r = t.rectOf(Tester::findKey(key));
  EXPECT_TRUE(r) << r.error().Text();
  return r.value_or(Rect{});
}

// One layout, placed at the top left of a 400 x 300 screen, and where its keyed views land.
struct LayoutCase {
  std::string name;
  ViewRef view;
  std::vector<std::pair<std::string, Rect>> want;
};

// Puts the view at the screen's top left, where the expected rects of a case are measured from.
ViewRef topLeft(ViewRef v) {
  return Align(Alignment::topLeft(), std::move(v));
}
// Below this scope, rows and wraps run from the right, and directional insets, alignments and
// placements swap their start and end sides.
ViewRef rtl(ViewRef v) {
  return DirectionScope(TextDirection::rtl, std::move(v));
}

// Worked values. For the flex 1:2 case, 400 − 100 leaves 300, split 100 and 200. For space
// between, 400 − 300 leaves 100, so the two gaps are 50 each and b sits at 150. For the wrap, 150
// + 10 + 150 = 310, and c would pass 400, so it starts a run at 30 + 5 = 35. For center, (400 −
// 100) / 2 = 150 and (300 − 50) / 2 = 125.
TEST(Layout, Table) {
  // In rtl the wrap sizes itself to 310 and fills each run from its right edge: a at 310 − 150 =
  // 160, then b at 160 − 10 − 150 = 0. The placed rtl box sits at 400 − 10 − 20 = 370, and its y
  // of 55 is 50 for the first stack plus top 5. The directional padding's 5 lands on the left in
  // rtl, and its y of 16 is 2 + 10 + 4 from the plain padding above.
  const std::vector<LayoutCase> cases = {
      {"flex 1:1",
       topLeft(SizedArea(
           400, 50,
           Row({keyed("a", Flexed(1, SizedArea({}, {}))), keyed("b", Flexed(1, SizedArea({}, {})))},
               {.crossAlign = CrossAlign::stretch}))),
       {{"a", {0, 0, 200, 50}}, {"b", {200, 0, 200, 50}}}},
      {"flex 1:2 after a fixed child",
       topLeft(SizedArea(400, 50,
                         Row({box("fixed", 100, 50), keyed("a", Flexed(1, SizedArea({}, {}))),
                              keyed("b", Flexed(2, SizedArea({}, {})))},
                             {.crossAlign = CrossAlign::stretch}))),
       {{"fixed", {0, 0, 100, 50}}, {"a", {100, 0, 100, 50}}, {"b", {200, 0, 200, 50}}}},
      {"flex space pushes to the end",
       topLeft(SizedArea(400, 50, Row({box("a", 50, 50), FlexSpace(), box("b", 50, 50)}))),
       {{"a", {0, 0, 50, 50}}, {"b", {350, 0, 50, 50}}}},
      {"row of min main size",
       topLeft(
           keyed("row", Row({box("a", 50, 20), box("b", 30, 40)}, {.mainSize = MainSize::min}))),
       {{"row", {0, 0, 80, 40}}, {"a", {0, 10, 50, 20}}, {"b", {50, 0, 30, 40}}}},
      {"row of max main size takes the width",
       topLeft(keyed("row", Row({box("a", 50, 20)}))),
       {{"row", {0, 0, 400, 20}}}},
      {"main center and end",
       topLeft(
           Column({SizedArea(400, 10, Row({box("c", 100, 10)}, {.mainAlign = MainAlign::center})),
                   SizedArea(400, 10, Row({box("e", 100, 10)}, {.mainAlign = MainAlign::end}))})),
       {{"c", {150, 0, 100, 10}}, {"e", {300, 10, 100, 10}}}},
      {"space between",
       topLeft(SizedArea(400, 10,
                         Row({box("a", 100, 10), box("b", 100, 10), box("c", 100, 10)},
                             {.mainAlign = MainAlign::spaceBetween}))),
       {{"a", {0, 0, 100, 10}}, {"b", {150, 0, 100, 10}}, {"c", {300, 0, 100, 10}}}},
      {"cross start, end and stretch in a column",
       topLeft(SizedArea(
           200, 100,
           Column({Column({box("s", 50, 10)}, {.crossAlign = CrossAlign::start}),
                   Column({box("e", 50, 10)},
                          {.mainSize = MainSize::min, .crossAlign = CrossAlign::end}),
                   Column({keyed("st", SizedArea({}, 10))},
                          {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch})},
                  {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch}))),
       {{"s", {0, 0, 50, 10}}, {"e", {150, 10, 50, 10}}, {"st", {0, 20, 200, 10}}}},
      {"row mirrored in rtl",
       rtl(topLeft(SizedArea(400, 10, Row({box("a", 100, 10), box("b", 50, 10)})))),
       {{"a", {300, 0, 100, 10}}, {"b", {250, 0, 50, 10}}}},
      {"column cross start is the right side in rtl",
       rtl(topLeft(
           SizedArea(400, 100, Column({box("a", 100, 10)}, {.crossAlign = CrossAlign::start})))),
       {{"a", {300, 0, 100, 10}}}},
      {"padding, plain and directional in rtl",
       topLeft(Column({Padding(Insets{1, 2, 3, 4}, box("p", 10, 10)),
                       rtl(Padding(DirectionalInsets{20, 0, 5, 0}, box("d", 10, 10)))},
                      {.mainSize = MainSize::min, .crossAlign = CrossAlign::start})),
       {{"p", {1, 2, 10, 10}}, {"d", {5, 16, 10, 10}}}},
      {"align directional in ltr and rtl",
       Column({SizedArea(400, 20, Align(DirectionalAlignment::centerEnd(), box("l", 10, 10))),
               rtl(SizedArea(400, 20, Align(DirectionalAlignment::centerEnd(), box("r", 10, 10))))},
              {.mainSize = MainSize::min}),
       {{"l", {390, 5, 10, 10}}, {"r", {0, 25, 10, 10}}}},
      {"placed by start in ltr and rtl",
       Column({SizedArea(400, 50, Stack({Placed({.start = 10, .top = 5}, box("l", 20, 20))})),
               rtl(SizedArea(400, 50, Stack({Placed({.start = 10, .top = 5}, box("r", 20, 20))})))},
              {.mainSize = MainSize::min}),
       {{"l", {10, 5, 20, 20}}, {"r", {370, 55, 20, 20}}}},
      {"placed between both edges, stack sized by its flowing child",
       topLeft(keyed("stack", Stack({box("base", 100, 60),
                                     Placed({.start = 10, .top = 10, .end = 10, .bottom = 10},
                                            box("fill", 0, 0))}))),
       {{"stack", {0, 0, 100, 60}}, {"fill", {10, 10, 80, 40}}}},
      {"wrap breaks into runs",
       topLeft(keyed("wrap", Wrap({box("a", 150, 20), box("b", 150, 30), box("c", 150, 20)},
                                  {.spacing = 10, .runSpacing = 5}))),
       {{"wrap", {0, 0, 310, 55}},
        {"a", {0, 0, 150, 20}},
        {"b", {160, 0, 150, 30}},
        {"c", {0, 35, 150, 20}}}},
      {"wrap from the right in rtl",
       rtl(topLeft(
           Wrap({box("a", 150, 20), box("b", 150, 20), box("c", 150, 20)}, {.spacing = 10}))),
       {{"a", {160, 0, 150, 20}}, {"b", {0, 0, 150, 20}}, {"c", {160, 20, 150, 20}}}},
      {"sizes clamped by the parent",
       topLeft(Column({box("wide", 500, 10), Limits({.maxWidth = 80}, box("lim", 200, 10)),
                       Limits({.minWidth = 50, .minHeight = 30}, box("min", 10, 10))},
                      {.mainSize = MainSize::min, .crossAlign = CrossAlign::start})),
       {{"wide", {0, 0, 400, 10}}, {"lim", {0, 10, 80, 10}}, {"min", {0, 20, 50, 30}}}},
      {"center", Center(box("c", 100, 50)), {{"c", {150, 125, 100, 50}}}},
  };
  // One Tester serves every case, so each case's mount replaces the previous tree on the same 400
  // x 300 screen.
  Tester t({400, 300});
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    t.mount(c.view);
    for (const auto& [key, want] : c.want) {
      SCOPED_TRACE(key);
      const Rect got = rectOf(t, key);
      // Each field is compared within a tolerance rather than exactly, because layout divides
      // lengths in doubles (flex shares, centering).
      EXPECT_NEAR(got.x, want.x, 1e-9);
      EXPECT_NEAR(got.y, want.y, 1e-9);
      EXPECT_NEAR(got.width, want.width, 1e-9);
      EXPECT_NEAR(got.height, want.height, 1e-9);
    }
  }
}

// Baseline alignment should shift the smaller text down so both baselines share one y. The row's
// height is then the larger baseline plus the larger descent below it.
TEST(Layout, BaselinesOfSmallAndLargeTextLineUp) {
  Tester t({400, 100});
  t.mount(topLeft(keyed(
      "row",
      Row({keyed("small", Text("Agx", {.size = 13})), keyed("large", Text("Agx", {.size = 26}))},
          {.mainSize = MainSize::min, .crossAlign = CrossAlign::baseline}))));
  const auto small = *t.one(Tester::findKey("small"));
  const auto large = *t.one(Tester::findKey("large"));
  const double bs = small.rect().y + small.node().textLayout()->baseline();
  const double bl = large.rect().y + large.node().textLayout()->baseline();
  EXPECT_NEAR(bs, bl, 1e-9);
  EXPECT_GT(small.rect().y, large.rect().y);
  // The large text's top is the row's top, its baseline the row's baseline.
  EXPECT_NEAR(large.rect().y, 0, 1e-9);
  const Rect row = *t.rectOf(Tester::findKey("row"));
  const double descent = std::max(small.rect().height - small.node().textLayout()->baseline(),
                                  large.rect().height - large.node().textLayout()->baseline());
  EXPECT_NEAR(row.height, bl + descent, 1e-9);
  // Inter's ascent scales with the size.
  EXPECT_NEAR(large.node().textLayout()->baseline(), 2 * small.node().textLayout()->baseline(),
              0.1);
}

// Each row is 50 tall and stretched across the 200-wide viewport, so `rows` rows give 50 × rows of
// content in a 100-tall scroll view.
ViewRef list(int rows) {
  std::vector<ViewRef> children;
  for (int i = 0; i < rows; ++i)
    children.push_back(keyed("row" + std::to_string(i),
                             Decorated({.fill = Color::rgb(0x808080)}, SizedArea({}, 50))));
  return SizedArea(
      200, 100,
      keyed("scroll",
            ScrollView(Column(std::move(children),
                              {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch}))));
}

TEST(Layout, ScrollOffsetIsKeptThenClampedWhenContentShrinks) {
  Tester t({200, 100});
  t.mount(topLeft(list(10)));  // 500 tall in a 100 viewport
  // The furthest the list can scroll is 500 − 100 = 400, which is why the later request for 1000
  // ends at −400.
  ASSERT_TRUE(t.scroll(Tester::findKey("scroll"), 120));
  // Reads rects only after a pump, so that the scroll has taken effect in the layout.
  t.pump();
  EXPECT_EQ(rectOf(t, "row0").y, -120);
  ASSERT_TRUE(t.scroll(Tester::findKey("scroll"), 1000));  // clamped at the end
  t.pump();
  EXPECT_EQ(rectOf(t, "row0").y, -400);

  // A rebuilt list keeps the offset ...
  t.mount(topLeft(list(10)));
  EXPECT_EQ(rectOf(t, "row0").y, -400);
  // ... until the content is shorter: 4 rows are 200 tall, so at most 100.
  t.mount(topLeft(list(4)));
  // Four rows give 200 − 100 = 100 as the largest offset, so the kept 400 is clamped down to 100.
  EXPECT_EQ(rectOf(t, "row0").y, -100);
  // A scroll view made anew under the same key starts where the last stood.
  t.mount(Text("elsewhere"));
  t.mount(topLeft(list(10)));
  // Starts at the last clamped offset of 100 rather than 400, even though the scroll node was
  // unmounted in between.
  EXPECT_EQ(rectOf(t, "row0").y, -100);
  // Taps land on what shows through the viewport.
  EXPECT_EQ(t.tree().hitTest({10, 10}).front()->view().key, "row2");
}

// The bar and the content gutter go to the end side: right in ltr, left in rtl. With 2 rows the
// content is exactly 100, so nothing overflows, no bar paints and the rows keep the full 200
// width.
TEST(Layout, ScrollbarShowsAtTheEndSideWhileContentOverflows) {
  struct Case {
    TextDirection dir;
    int rows;
    const char* want;  // the scrollbar's line, or none
    Rect row;          // where the rows lie: beside the scrollbar's gutter while it shows
  };
  // 10 rows: 500 of content in a 100 viewport, so the bar is 24 long (its minimum is above
  // 100 × 100 / 500 = 20).
  for (const Case& c :
       {Case{TextDirection::ltr, 10, "rrect 194,0 4x24 radii 2 fill #66808080", {0, 0, 192, 50}},
        Case{TextDirection::rtl, 10, "rrect 2,0 4x24 radii 2 fill #66808080", {8, 0, 192, 50}},
        Case{TextDirection::ltr, 2, nullptr, {0, 0, 200, 50}},
        Case{TextDirection::rtl, 2, nullptr, {0, 0, 200, 50}}}) {
    SCOPED_TRACE(c.rows);
    Tester t({200, 100});
    t.mount(DirectionScope(c.dir, topLeft(list(c.rows))));
    EXPECT_EQ(rectOf(t, "row0"), c.row);
    RecordingCanvas rec;
    t.tree().paint(rec);
    const auto& lines = rec.lines();
    // found requires the exact command string; anyBar looks for the bar's colour in any command,
    // so a bar drawn elsewhere still fails the no-bar cases.
    const bool found = c.want && std::find(lines.begin(), lines.end(), c.want) != lines.end();
    const bool anyBar = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("#66808080") != std::string::npos;
    });
    EXPECT_EQ(anyBar, c.want != nullptr);
    if (c.want) {
      EXPECT_TRUE(found) << rec.text();
    }
  }
}

// In rtl the row fills from the right. The 30-wide icon takes 270 to 300 and the 10-wide gap takes
// 260 to 270, so the flexed label gets the remaining 260 starting at x 0.
TEST(Layout, RightToLeftDemoRowPutsTheIconOnTheRight) {
  Tester t({300, 60});
  auto card = [](TextDirection d) {
    return DirectionScope(d, topLeft(SizedArea(300, 40,
                                               Row({box("icon", 30, 30), SizedArea(10, {}),
                                                    Flexed(keyed("label", Text("مرحبا")))}))));
  };
  t.mount(card(TextDirection::rtl));
  EXPECT_EQ(rectOf(t, "icon").x, 270);
  EXPECT_EQ(rectOf(t, "label").x, 0);
  EXPECT_EQ(rectOf(t, "label").width, 260);
}

}  // namespace
}  // namespace zivo::ui
