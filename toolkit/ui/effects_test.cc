/*
 * Tests of the toolkit's effect and layout views, driven through Tester and offscreen rendering.
 * They cover icon glyphs and their fonts, mirroring of icons under right-to-left direction, and
 * Painted views that repaint alone from a Notifier without a rebuild. They also check backdrops
 * when such pictures leave or outnumber what the canvas keeps, along with IndexedStack,
 * SizeBuilder, FitBox, Slide and implicit animations. Several tests compare a frame painted from
 * damage over the previous one with the same state painted afresh in a second Tester, so any stale
 * pixel shows up as a difference.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "toolkit/ui/headless.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/text_layout.h"
#include "toolkit/ui/ui.h"

namespace zivo::ui {
namespace {

using namespace std::chrono_literals;

// Each name must shape into exactly one glyph with no unknown glyphs, drawn from a single font:
// the family its icon glyph belongs to.
TEST(Icon, EveryNamedIconIsOneGlyphOfItsFamily) {
  const char* names[] = {"arrow_back",
                         "close",
                         "clear",
                         "check",
                         "search",
                         "bolt",
                         "chevron_right",
                         "home_outlined",
                         "home_rounded",
                         "close_rounded",
                         "settings_outlined",
                         "shield_outlined",
                         "gpp_good_outlined",
                         "campaign_outlined",
                         "bug_report_outlined",
                         "pause_rounded",
                         "play_arrow_rounded",
                         "power_settings_new_rounded",
                         "schedule_rounded",
                         "warning_amber_rounded",
                         "error_outline_rounded",
                         "system_update_rounded",
                         "insert_chart_rounded",
                         "insert_chart_outlined_rounded",
                         "pause_circle_outline_rounded",
                         "north_rounded",
                         "south_rounded",
                         "arrow_forward_rounded"};
  // One Tester is reused for every name; each mount replaces the root, and the test relies on
  // one() then finding only the Icon just mounted.
  Tester t({40, 40});
  for (const char* name : names) {
    t.mount(Center(Icon(name, 24)));
    auto found = t.one(Tester::findType<Icon>());
    ASSERT_TRUE(found) << found.error().Text();
    const TextLayout* l = found->node().textLayout();
    ASSERT_NE(l, nullptr);
    // A name whose ligature does not form lays out as several glyphs instead of one.
    EXPECT_EQ(l->glyphs().size(), 1u) << name << ": the ligature did not form";
    EXPECT_EQ(l->unknownGlyphs(), 0) << name;
    ASSERT_EQ(l->usedFonts().size(), 1u) << name;
    // The one font used must be the family that iconFontFamily gives for the glyph family
    // iconGlyph reports for this name.
    EXPECT_EQ(l->usedFonts()[0].family, iconFontFamily(iconGlyph(name).family)) << name;
  }
}

TEST(Icon, ArrowsMirrorInRightToLeft) {
  auto render = [](const char* name, TextDirection d) {
    // Ratio 1 in a 40 x 40 image maps layout units one to one onto pixels, which the 40 x 40 loops
    // in differ rely on.
    auto img = renderToImage(DirectionScope(d, Icon(name, 40)), {40, 40}, 1);
    EXPECT_TRUE(img);
    return std::move(*img);
  };
  // Pixels that differ from the other picture, as it is and mirrored.
  auto differ = [](const ImageSurface& a, const ImageSurface& b, bool mirror) {
    // Counts pixels whose alpha differs by more than 64; with mirror set, column x of a is
    // compared with column 39 - x of b, the horizontal flip of a 40-pixel-wide image.
    int n = 0;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x)
        n += std::abs(a.pixel(x, y).alpha() - b.pixel(mirror ? 39 - x : x, y).alpha()) > 64;
    return n;
  };
  const ImageSurface ltr = render("arrow_back", TextDirection::ltr);
  const ImageSurface rtl = render("arrow_back", TextDirection::rtl);
  // Unflipped, the two arrows must differ in over 50 pixels, so the right-to-left picture really
  // changed; flipped, they must agree except for fewer than 5 edge pixels.
  EXPECT_GT(differ(ltr, rtl, false), 50);
  EXPECT_LT(differ(ltr, rtl, true), 5);
  // An upward arrow is not mirrored: both directions render identical pixels.
  EXPECT_EQ(differ(render("north_rounded", TextDirection::ltr),
                   render("north_rounded", TextDirection::rtl), false),
            0);
}

TEST(Painted, RepaintDamagesOnlyItsBoundsWithoutABuild) {
  Notifier<int> tick(0);
  int builds = 0, paints = 0;
  class Page : public StatelessView {
   public:
    // The view keeps pointers to the test's counters and notifier, so they must outlive the
    // Tester.
    Page(Notifier<int>& n, int& builds, int& paints) : n(&n), builds(&builds), paints(&paints) {}
    ViewRef build(Place&) const override {
      ++*builds;
      // The painter captures the counter pointer by value, because it runs in later frames after
      // build has returned.
      int* p = paints;
      // The 100 x 50 text puts the Painted at y 50; Insets{20, 10, 0, 0} then place the 30 x 20
      // picture at x 20 and y 50 + 10 = 60, the rect the damage check expects.
      return Column({SizedArea(100, 50, Text("static")),
                     Padding(Insets{20, 10, 0, 0},
                             Painted([p](Canvas&, Size) { ++*p; }, {30, 20}, nullptr, 1, n))},
                    {.crossAlign = CrossAlign::start});
    }
    Notifier<int>* n;
    int* builds;
    int* paints;
  };
  Tester t({200, 200});
  t.mount(Page(tick, builds, paints));
  ASSERT_EQ(builds, 1);
  // Read after mount, because the first frame already ran the painter.
  const int before = paints;
  tick.set(1);
  t.pump();
  // The notifier reaches only the painter: build is not run again, the painter runs once more, and
  // the damage is exactly the picture's rect {20, 60, 30, 20}.
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(paints, before + 1);
  EXPECT_EQ(t.tree().damage(), (std::vector<Rect>{{20, 60, 30, 20}}));
}

// A translucent picture repainting alone over a page: each frame's pixels, painted from the damage
// alone, equal those of the same state painted afresh, whatever changed under, over or around it.
TEST(Painted, RepaintOverWhatLiesUnderGivesTheFullPicture) {
  // Two different badge fills, so a badge change alters pixels over the picture.
  constexpr Color kBlue = Color(0x803050FF), kGreen = Color(0x8030C050);
  struct Step {
    const char* what;
    bool tick;
    const char* under;  // the text under the picture
    Color over;         // the badge over it
    double top;         // where the picture sits
    double opacity;     // of the picture
  };
  // Each step changes one thing at a time: a tick alone, the text under the picture together with
  // a tick, the badge alone, the picture's position, and then its opacity.
  const Step steps[] = {
      {"first frame", false, "under", kBlue, 30, 1},
      {"tick", true, "under", kBlue, 30, 1},
      {"tick again", true, "under", kBlue, 30, 1},
      {"text under changes with a tick", true, "changed", kBlue, 30, 1},
      {"tick after the change", true, "changed", kBlue, 30, 1},
      {"badge over changes alone", false, "changed", kGreen, 30, 1},
      {"tick after the badge", true, "changed", kGreen, 30, 1},
      {"picture moves", true, "changed", kGreen, 42, 1},
      {"tick after the move", true, "changed", kGreen, 42, 1},
      {"picture half opaque", true, "changed", kGreen, 42, 0.5},
      {"tick in the layer", true, "changed", kGreen, 42, 0.5},
  };
  Notifier<int> tick(0);
  // The painter reads the notifier when it paints, so the circle's centre moves 7 units per tick:
  // at tick 3 it sits at x 41.
  auto page = [&tick](const Step& s) {
    Notifier<int>* n = &tick;
    ViewRef picture = Painted(
        [n](Canvas& c, Size size) {
          const double t = n->value();
          c.drawRect(Rect::fromSize(size), Paint::fill(Color(0x4000A0FF)));
          c.drawCircle({20 + 7 * t, size.height / 2}, 12, Paint::fill(Color(0x80FF3000)));
        },
        {90, 50}, nullptr, 1, n);
    // The badge at x 40 to 70 and y 50 to 62 lies inside the picture's area (x 8.5 to 98.5, y 30
    // to 80 before the move), so it sits over a repainting picture; the fractional start puts the
    // picture's edges between device pixels at ratio 1.
    return Stack({Decorated({.fill = Color::rgb(0xF3F4F6)},
                            Column({Text(s.under, {.size = 20}), Text("still", {.size = 20})},
                                   {.crossAlign = CrossAlign::start})),
                  Placed({.start = 8.5, .top = s.top, .width = 90, .height = 50},
                         Opacity(s.opacity, picture)),
                  Placed({.start = 40, .top = 50, .width = 30, .height = 12},
                         Decorated({.fill = s.over, .radii = Radii::all(4)}, nullptr))});
  };
  // At 1.5, layout edges such as 8.5 land at 12.75 device pixels, which exercises rounding of the
  // damage.
  for (double ratio : {1.0, 1.5}) {
    SCOPED_TRACE(ratio);
    // This Tester lives across all steps, so each frame is painted from damage over the one
    // before.
    Tester t({140, 100}, ratio);
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      // The tick advances before both mounts, so the persistent and the fresh Tester paint the
      // same notifier value.
      if (s.tick)
        tick.set(tick.value() + 1);
      t.mount(page(s));
      // A new Tester per step paints the same state from nothing; equal PNG bytes mean the
      // incremental frame left no stale pixels.
      Tester fresh({140, 100}, ratio);
      fresh.mount(page(s));
      EXPECT_TRUE(*t.image().encodePng() == *fresh.image().encodePng()) << "stale pixels";
    }
  }
}

// A picture holding a backdrop leaves with a sibling painted before it over the same area: the
// sibling's leaving spoils the backdrop first, and the tree must still forget the picture's node
// (a memory checker sees the stale pointer in the last frame otherwise).
TEST(Painted, ABackdropSpoiledAsItsNodeLeavesIsForgotten) {
  Notifier<int> tick(0);
  Notifier<int>* n = &tick;
  // Hidden, the page is a plain white fill; shown, a 40 x 40 Painted sits at (10, 10) over a gray
  // 100 x 100 area.
  auto page = [n](bool shown) -> ViewRef {
    if (!shown)
      return Decorated({.fill = Color::rgb(0xFFFFFF)});
    return Stack({Decorated({.fill = Color::rgb(0xF3F4F6)}, SizedArea(100, 100)),
                  Placed({.start = 10, .top = 10, .width = 40, .height = 40},
                         Painted(
                             [n](Canvas& c, Size size) {
                               c.drawCircle({size.width / 2, size.height / 2}, 5.0 + n->value(),
                                            Paint::fill(Color(0x80FF3000)));
                             },
                             {40, 40}, nullptr, 1, n))});
  };
  Tester t({100, 100});
  t.mount(page(true));
  tick.set(1);
  t.pump();  // painted alone: the backdrop is kept
  // The sibling and the picture leave together, in the frame after the picture last repainted
  // alone.
  t.mount(page(false));
  // This tick asks for one more frame after the picture's node has left.
  tick.set(2);
  t.pump();
  // (30, 30) is the centre of the picture's former area, where its circle was drawn; only the
  // white page may show there.
  EXPECT_EQ(t.image().pixel(30, 30), Color::rgb(0xFFFFFF));
}

// More pictures repaint alone than the canvas keeps backdrops for. In one frame the first is
// painted again over its backdrop while the rows under the others change, so they save theirs
// anew before the first's is put back: its backdrop must outlive those saves, or its area stays
// as the host cleared it (black in a window).
TEST(Painted, ABackdropPutBackAfterManyNewOnesIsStillThere) {
  Notifier<int> tick(0);
  Notifier<int>* n = &tick;
  // Only the first row keeps a fixed gray fill; the other six take `rows`, so changing it rebuilds
  // their backgrounds under their pictures.
  auto page = [n](Color rows, std::uint64_t firstVersion) {
    std::vector<ViewRef> items;
    for (int i = 0; i < 7; ++i) {
      ViewRef picture = Painted(
          [n, i](Canvas& c, Size size) {
            // Each picture's bar moves with the tick; its fill depends on its index, so
            // neighbouring pictures differ.
            c.drawRect({4.0 + n->value(), 2, 10, size.height - 4},
                       Paint::fill(Color(0x80FF3000 + 0x20 * i)));
          },
          {60, 12}, nullptr, i == 0 ? firstVersion : 1, n);
      items.push_back(Decorated({.fill = i == 0 ? Color::rgb(0xF3F4F6) : rows},
                                Padding(Insets::all(2), std::move(picture))));
    }
    return Decorated({.fill = Color::rgb(0xFFFFFF)},
                     Column(std::move(items), {.crossAlign = CrossAlign::start}));
  };
  struct Step {
    const char* what;
    bool tick;
    Color rows;
    std::uint64_t firstVersion;  // a new one repaints the first picture alone
  };
  // In the third and fourth steps the first picture repaints alone while the six rows under the
  // others change in the same frame.
  const Step steps[] = {
      {"first frame", false, Color::rgb(0xE0E0FF), 1},
      {"all tick", true, Color::rgb(0xE0E0FF), 1},
      {"the first repaints as the rows change", false, Color::rgb(0xFFE0E0), 2},
      {"again", false, Color::rgb(0xE0FFE0), 3},
      {"all tick after", true, Color::rgb(0xE0FFE0), 3},
  };
  for (double ratio : {1.0, 1.5}) {
    SCOPED_TRACE(ratio);
    // Seven rows of 12 plus 2 + 2 padding take 7 x 16 = 112 units, which fits the height of 120.
    Tester t({70, 120}, ratio);
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      if (s.tick)
        tick.set(tick.value() + 1);
      t.mount(page(s.rows, s.firstVersion));
      // Each frame must match a full repaint of the same state in every pixel.
      EXPECT_EQ(t.pixelsUnlikeFullPaint(), 0);
    }
  }
}

TEST(Views, IndexedStackKeepsEveryChildMountedAndShowsOne) {
  Tester t({100, 100});
  // Both children are keyed, so switching the index keeps each one's element.
  auto page = [](int i) { return IndexedStack(i, {keyed("a", Text("A")), keyed("b", Text("B"))}); };
  t.mount(page(0));
  // "B" is found while index 0 shows "A": the hidden child stays mounted.
  EXPECT_EQ(t.all(Tester::findText("B")).size(), 1u);
  int tapsA = 0;
  // Index 1 shows "B" while the hidden first child is a Tappable filling the whole stack.
  t.mount(IndexedStack(1, {Tappable([&] { ++tapsA; }, SizedArea(100, 100)), Text("B")}));
  ASSERT_TRUE(t.tapAt({5, 5}));
  // A tap at (5, 5) lands on the hidden child's area, yet it must not reach that child.
  EXPECT_EQ(tapsA, 0) << "the hidden child took the tap";
}

TEST(Views, SizeBuilderBuildsAgainOnlyWhenItsSizeChanges) {
  Tester t({300, 200});
  std::vector<Size> built;
  const auto view = [&](double w, double h) {
    // The SizedArea gives the builder a tight w x h size, and the top-left Align keeps it from
    // stretching to the screen.
    return Align(Alignment::topLeft(), SizedArea(w, h, SizeBuilder([&](Place&, Size s) -> ViewRef {
                                                   built.push_back(s);
                                                   return Text(s.height < 100 ? "low" : "tall");
                                                 })));
  };
  // First build at (120, 80).
  t.mount(view(120, 80));
  // A different view replaces the builder, so the next mount creates a new one.
  t.mount(Align(Alignment::topLeft(), SizedArea(120, 80, Text("other"))));
  // The new builder builds again at the same (120, 80).
  t.mount(view(120, 80));
  // A frame with no size change builds nothing.
  t.pump();
  // Height 150 changes the size: a third build, and 150 >= 100 picks "tall".
  t.mount(view(120, 150));
  EXPECT_EQ(built, (std::vector<Size>{{120, 80}, {120, 80}, {120, 150}}));
  EXPECT_EQ(t.all(Tester::findText("tall")).size(), 1u);
}

TEST(Views, FitBoxScalesDownAndContains) {
  struct Row {
    Fit fit;
    double box;
    Point tap;
    bool hits;
  };
  // A 100 x 20 child: halved in a 50 box; kept in a 400 box by scaleDown, four times by contain.
  const Row rows[] = {{Fit::scaleDown, 50, {2, 25}, true},
                      {Fit::scaleDown, 50, {25, 34}, false},
                      {Fit::scaleDown, 400, {350, 200}, false},
                      {Fit::contain, 400, {350, 200}, true},
                      {Fit::contain, 400, {200, 150}, false}};
  for (const Row& r : rows) {
    // The screen is exactly the box, so FitBox is given a box x box area.
    Tester t({r.box, r.box});
    int taps = 0;
    t.mount(FitBox(r.fit, Tappable([&] { ++taps; }, SizedArea(100, 20))));
    ASSERT_TRUE(t.tapAt(r.tap));
    EXPECT_EQ(taps, r.hits ? 1 : 0) << r.box << " at " << r.tap.x << "," << r.tap.y;
  }
}

TEST(Views, SlideMovesByAFractionOfItsSizeAndHitsFollow) {
  Tester t({200, 100});
  int taps = 0;
  t.mount(
      Align(Alignment::topLeft(), Slide({0.5, 1}, Tappable([&] { ++taps; }, SizedArea(100, 40)))));
  // The fraction {0.5, 1} of the 100 x 40 child moves it by (50, 40).
  EXPECT_EQ(*t.rectOf(Tester::findType<Tappable>()), (Rect{50, 40, 100, 40}));
  // (60, 50) lies only inside the moved rect, so a hit there shows that hit testing follows the
  // slide.
  ASSERT_TRUE(t.tapAt({60, 50}));
  EXPECT_EQ(taps, 1);
}

// An implicit animation given a new target half-way goes on from where it stood.
TEST(Implicit, RetargetedHalfWayGoesOnFromTheCurrentValue) {
  auto page = [](double o) { return AnimatedOpacity(o, SizedArea(10, 10), {.duration = 200ms}); };
  // Reads the opacity of the Opacity view that AnimatedOpacity currently builds.
  auto opacity = [](Tester& t) {
    return t.one(Tester::findType<Opacity>())->as<Opacity>()->opacity;
  };
  Tester t({50, 50});
  t.mount(page(0));
  // Retargeting from 0 to 1: after 100 ms of the 200 ms the value is 0.5.
  t.mount(page(1));
  t.pump(100ms);
  EXPECT_DOUBLE_EQ(opacity(t), 0.5);
  t.mount(page(0));  // from 0.5 back to 0
  // A new full 200 ms animation starts from 0.5, so halfway through it is 0.25 and not a value
  // computed from 1.
  t.pump(100ms);
  EXPECT_DOUBLE_EQ(opacity(t), 0.25);
  // settle must run frames until the animation ends, leaving exactly 0.
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(opacity(t), 0);
}

class Counter : public StatefulView {
 public:
  std::unique_ptr<StateBase> createState() const override;
};

// State counts the taps and shows the view's key followed by the count.
class CounterState : public State<Counter> {
  int n = 0;
  ViewRef build(Place&) override {
    // changed() wraps the increment, so the text is rebuilt: "a1" after one tap under key "a".
    return Tappable([this] { changed([&] { ++n; }); }, Text(view().key + std::to_string(n)));
  }
};

std::unique_ptr<StateBase> Counter::createState() const {
  return std::make_unique<CounterState>();
}

TEST(Implicit, TheSwitcherKeepsTheOutgoingStateUntilItsFadeEnds) {
  Tester t({100, 100});
  // The switcher's children differ by key, so a new key starts a fade of 350 ms between the old
  // and the new child.
  auto page = [](const char* k) { return AnimatedSwitcher(keyed(k, Counter()), 350ms); };
  t.mount(page("a"));
  ASSERT_TRUE(t.tap(Tester::findType<Tappable>()));
  t.pump();
  EXPECT_EQ(t.all(Tester::findText("a1")).size(), 1u);
  t.mount(page("b"));
  // At 340 ms the fade has not ended: the outgoing child must still show its count "a1" beside the
  // new "b0".
  t.pump(340ms);
  EXPECT_EQ(t.all(Tester::findText("a1")).size(), 1u) << "the outgoing child lost its state";
  EXPECT_EQ(t.all(Tester::findText("b0")).size(), 1u);
  // Two 16 ms frames take the time to 372 ms, past 350, after which the outgoing child is gone.
  t.pump(16ms);
  t.pump(16ms);
  EXPECT_TRUE(t.all(Tester::findText("a1")).empty());
}

}  // namespace
}  // namespace zivo::ui
