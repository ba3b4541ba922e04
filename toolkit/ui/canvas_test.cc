/*
 * Tests for the painting layer, each checked against worked answers: colour arithmetic, the lines
 * RecordingCanvas writes for decorations and painters, path measuring, the Gaussian blur and
 * BlurCache, the pixels CairoCanvas leaves at device-pixel ratios, and headless rendering to PNG.
 * Recording tests compare exact text lines. Cairo tests read back single un-premultiplied pixels
 * by device coordinates. Headless tests compare encoded PNG bytes, which works because equal
 * pixels encode to equal bytes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "toolkit/ui/cairo_canvas.h"
#include "toolkit/ui/headless.h"
#include "toolkit/ui/recording_canvas.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::ui {
namespace {

// Shared fill colour; Color::rgb gives it full alpha, so the recorded lines show it as #FFF0A922.
constexpr Color kAmber = Color::rgb(0xF0A922);

// The published figures of the contrast formula: black on white, and the greys on each side of
// the 4.5:1 line on white (#767676 at 4.54, #777777 at 4.48).
TEST(Color, ContrastRatioKnownAnswers) {
  // Two colours and the expected ratio, matched to 1e-4, so 4.5422 and 4.4781 must agree to four
  // decimals; equal colours give 1.
  struct Row {
    std::uint32_t a, b;
    double want;
  };
  for (const Row& r : {Row{0xFFFFFF, 0x000000, 21}, Row{0x767676, 0xFFFFFF, 4.5422},
                       Row{0x777777, 0xFFFFFF, 4.4781}, Row{0x808080, 0x808080, 1}})
    EXPECT_NEAR(contrastRatio(Color::rgb(r.a), Color::rgb(r.b)), r.want, 1e-4) << std::hex << r.a;
}

TEST(Color, OpacityIsRoundedPercentOfFull) {
  struct Case {
    double percent;
    std::uint8_t alpha;
  };
  // Alpha is round(percent × 255 / 100): 5 gives 12.75, so 13; 8 gives 20.4, so 20; 14 gives 35.7,
  // so 36; 35 gives 89.25, so 89.
  for (const Case& c : {Case{0, 0}, Case{5, 13}, Case{8, 20}, Case{13, 33}, Case{14, 36},
                        Case{16, 41}, Case{35, 89}, Case{100, 255}}) {
    SCOPED_TRACE(c.percent);
    const Color got = kAmber.atOpacity(c.percent);
    EXPECT_EQ(got.alpha(), c.alpha);
    // Only alpha changes; the colour bits stay the same.
    EXPECT_EQ(got.argb() & 0xFFFFFF, 0xF0A922u);
  }
}

// What paintDecoration records for one box.
struct DecorationCase {
  std::string name;
  Decoration decoration;
  TextDirection direction;
  std::vector<std::string> want;
};

TEST(RecordingCanvas, DecorationLines) {
  // Every case paints this 100×40 box at (10, 20), so each expected line can be worked out from
  // its edges.
  const Rect box{10, 20, 100, 40};
  // A 2-wide side. Border::onStart puts it on the left in ltr, so the inner box starts at x 12. In
  // rtl it goes on the right, so the inner box keeps x 10. Both are 98 wide.
  const BorderSide line{Color::rgb(0x112233), 2};
  // Worked cases: the circle sits at the box centre (60, 40) with half the shorter side, 20, as
  // radius. A 1.5 border all round gives an inner box of 97×37 with radius 14.5. The top and left
  // lines move only those sides, to 12,22 98×38, and the corner drops to 8 − 2 = 6. The shadow's
  // offset (0, 4) and spread 2 give 8,22 104×44 with radius 10, recorded before the fill.
  const std::vector<DecorationCase> cases = {
      {"per-corner radii",
       {.fill = kAmber, .radii = {8, 8, 0, 0}},
       TextDirection::ltr,
       {"rrect 10,20 100x40 radii 8,8,0,0 fill #FFF0A922"}},
      {"plain fill", {.fill = kAmber}, TextDirection::ltr, {"rect 10,20 100x40 fill #FFF0A922"}},
      {"circle",
       {.fill = kAmber, .circle = true},
       TextDirection::ltr,
       {"circle 60,40 20 fill #FFF0A922"}},
      {"start border in ltr",
       {.border = Border::onStart(line)},
       TextDirection::ltr,
       {"drrect 10,20 100x40 radii 0 inner 12,20 98x40 radii 0 fill #FF112233"}},
      {"start border in rtl",
       {.border = Border::onStart(line)},
       TextDirection::rtl,
       {"drrect 10,20 100x40 radii 0 inner 10,20 98x40 radii 0 fill #FF112233"}},
      {"rounded border all round",
       {.border = Border::all({kAmber, 1.5}), .radii = Radii::all(16)},
       TextDirection::ltr,
       {"drrect 10,20 100x40 radii 16 inner 11.5,21.5 97x37 radii 14.5 fill #FFF0A922"}},
      {"top and left lines with a rounded corner between them",
       {.border = {.top = line, .left = line}, .radii = {8, 0, 0, 0}},
       TextDirection::ltr,
       {"drrect 10,20 100x40 radii 8,0,0,0 inner 12,22 98x38 radii 6,0,0,0 fill #FF112233"}},
      {"shadow with offset and spread, under the fill",
       {.fill = kAmber, .radii = Radii::all(8), .shadows = {{Color(0x33000000), {0, 4}, 12, 2}}},
       TextDirection::ltr,
       {"shadow 8,22 104x44 radii 10 #33000000 blur 12",
        "rrect 10,20 100x40 radii 8 fill #FFF0A922"}},
  };
  for (const DecorationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case, so one case's lines never carry into the next.
    RecordingCanvas rec;
    paintDecoration(rec, c.decoration, box, c.direction);
    EXPECT_EQ(rec.lines(), c.want);
  }
}

TEST(RecordingCanvas, ClipsAndPaintersKeepTheirStateToThemselves) {
  RecordingCanvas rec;
  FakeFrameScheduler frames;
  ViewTree tree(frames, Screen{{200, 100}});
  // A clipped card, a painter that mirrors its canvas, then a plain card. The last card's line
  // shows whether the mirror or the clip leaked.
  tree.mount(Align(Alignment::topLeft(),
                   Row({RoundClip(Radii::all(6), Decorated({.fill = kAmber}, SizedArea(40, 30))),
                        Painted(
                            [](Canvas& c, Size s) {
                              c.scale(-1, 1);  // a mirrored painter
                              c.drawLine({0, 0}, {s.width, s.height},
                                         Paint::stroke(Color(0xFF000000), 1.5, StrokeCap::round));
                            },
                            {20, 10}),
                        Decorated({.fill = kAmber}, SizedArea(10, 10))},
                       {.mainSize = MainSize::min, .crossAlign = CrossAlign::start})));
  // Lays the tree out; paint then only records.
  tree.drawFrame({});
  tree.paint(rec);
  // The clipped card's clip and the painter's translate, clip and scale each sit between their own
  // save and restore. The third card, which changes no state, is drawn at its absolute place 60,0
  // with no save.
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{
                             "save",
                             "clipRRect 0,0 40x30 radii 6",
                             "rect 0,0 40x30 fill #FFF0A922",
                             "restore",
                             "save",
                             "translate 40,0",
                             "clipRect 0,0 20x10",
                             "scale -1,1",
                             "line 0,0 20,10 stroke 1.5 #FF000000 cap=round",
                             "restore",
                             "rect 60,0 10x10 fill #FFF0A922",
                         }));
}

TEST(Path, MeasureKnownShapes) {
  struct Case {
    std::string name;
    Path path;
    double length;
    double at;
    Point point;
    Point tangent;
  };
  // Each case: the expected length, a distance along the path, and the point and unit tangent
  // found there.
  const std::vector<Case> cases = {
      {"3-4-5 line", Path().moveTo({0, 0}).lineTo({3, 4}), 5, 2.5, {1.5, 2}, {0.6, 0.8}},
      {"closed square", Path().addRect({0, 0, 10, 10}), 40, 25, {5, 10}, {-1, 0}},
      // A semicircle of radius 10 from (0,0) to (20,0), clockwise on screen: over (10,-10).
      {"svg arc, half turn",
       Path().moveTo({0, 0}).arcTo(10, 10, 0, false, true, {20, 0}),
       10 * std::numbers::pi,
       5 * std::numbers::pi,
       {10, -10},
       {1, 0}},
      // Radii too small to reach the end are scaled up to the same half circle.
      {"svg arc, radii scaled up",
       Path().moveTo({0, 0}).arcTo(1, 1, 0, false, true, {20, 0}),
       10 * std::numbers::pi,
       5 * std::numbers::pi,
       {10, -10},
       {1, 0}},
      {"svg arc, other sweep",
       Path().moveTo({0, 0}).arcTo(10, 10, 0, false, false, {20, 0}),
       10 * std::numbers::pi,
       5 * std::numbers::pi,
       {10, 10},
       {1, 0}},
      // Length by fine numeric integration in python: 16.23225240136071.
      {"quadratic",
       Path().moveTo({0, 0}).quadTo({10, 0}, {10, 10}),
       16.23225240136071,
       0,
       {0, 0},
       {1, 0}},
      {"rounded rectangle",
       Path().addRRect({{0, 0, 100, 40}, Radii::all(10)}),
       200 + 20 * std::numbers::pi,
       40,
       {50, 0},
       {1, 0}},
      {"two sub-paths: the move between adds nothing",
       Path().moveTo({0, 0}).lineTo({10, 0}).moveTo({100, 100}).lineTo({100, 110}),
       20,
       15,
       {100, 105},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PathMeasure m(c.path);
    // Tolerance is 0.2% of the length, room for a curve that is measured by approximation.
    EXPECT_NEAR(m.length(), c.length, 2e-3 * c.length);
    const PathPosition p = m.at(c.at);
    EXPECT_NEAR(p.point.x, c.point.x, 0.02);
    EXPECT_NEAR(p.point.y, c.point.y, 0.02);
    EXPECT_NEAR(p.tangent.x, c.tangent.x, 0.01);
    EXPECT_NEAR(p.tangent.y, c.tangent.y, 0.01);
  }
  // Clamped at both ends.
  const PathMeasure line(Path().moveTo({0, 0}).lineTo({3, 4}));
  // Distances outside 0..length clamp to the endpoints.
  EXPECT_EQ(line.at(-1).point, (Point{0, 0}));
  EXPECT_EQ(line.at(99).point, (Point{3, 4}));
}

TEST(Blur, SigmaFromRadius) {
  // Worked: 0.57735 × 10 + 0.5 = 6.2735 and 0.57735 × 12 + 0.5 = 7.4282; a blur of 0 still has
  // sigma 0.5.
  EXPECT_DOUBLE_EQ(blurSigma(0), 0.5);
  EXPECT_DOUBLE_EQ(blurSigma(10), 6.2735);
  EXPECT_DOUBLE_EQ(blurSigma(12), 7.4282);
}

TEST(Blur, GaussianKeepsMassAndSymmetry) {
  const int w = 41, h = 41;
  std::vector<std::uint8_t> img(w * h, 0);
  // A 5x5 block in the middle: 25 × 255 of mass.
  for (int y = 18; y < 23; ++y)
    for (int x = 18; x < 23; ++x)
      img[y * w + x] = 255;
  // Stride equals width: packed rows.
  internal::gaussianBlurA8(img.data(), w, h, w, 2.0);
  long sum = 0;
  for (std::uint8_t v : img)
    sum += v;
  // The kernel reaches 3 × 2 = 6 pixels, and the block lies 18 pixels from every border. No mass
  // falls outside, so only rounding may move the sum, within 2%.
  EXPECT_NEAR(sum, 25 * 255, 25 * 255 * 0.02);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The block spans 18..22 around centre 20 of 0..40. A separable blur treating both axes
      // alike must stay mirror-symmetric and equal under transposition.
      ASSERT_EQ(img[y * w + x], img[y * w + (w - 1 - x)]) << x << "," << y;
      ASSERT_EQ(img[y * w + x], img[x * w + y]) << x << "," << y;
    }
  // Mass spreads, so the centre falls below full.
  EXPECT_LT(img[20 * w + 20], 255);
  // The corner lies far beyond 3 sigma of the block.
  EXPECT_EQ(img[0], 0);
}

TEST(Blur, ShadowEdgeIsHalfAndMasksAreCached) {
  auto surface = ImageSurface::create({300, 300}, 1);
  ASSERT_TRUE(surface);
  BlurCache cache;
  {
    CairoCanvas c(*surface, &cache);
    c.drawShadow(RRect{{50, 50, 200, 200}, {}}, Color(0xFF000000), 10);
    // Same shape, blur and ratio: the second draw is a cache hit.
    c.drawShadow(RRect{{50, 50, 200, 200}, {}}, Color(0xFF000000), 10);
  }
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.hits(), 1u);
  // Two shadows over each other: alpha 1 - (1 - a)^2. Deep inside a = 1, at a straight edge 0.5
  // (the Gaussian's half mass), far outside 0.
  EXPECT_EQ(surface->pixel(150, 150).alpha(), 255);
  // At the edge each mask is 0.5, so 1 − 0.5² = 0.75, about 191.
  EXPECT_NEAR(surface->pixel(50, 150).alpha(), 255 * (1 - 0.25), 8);
  // 45 pixels outside the edge, far past 3 × 6.2735 ≈ 18.8.
  EXPECT_EQ(surface->pixel(5, 150).alpha(), 0);

  // Another ratio is another mask.
  auto big = ImageSurface::create({300, 300}, 2);
  CairoCanvas c2(*big, &cache);
  // Ratio 2 gives another key, so it is a miss and a second entry.
  c2.drawShadow(RRect{{50, 50, 200, 200}, {}}, Color(0xFF000000), 10);
  EXPECT_EQ(cache.misses(), 2u);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(CairoCanvas, DevicePixelsLayersAndMasks) {
  auto img = ImageSurface::create({20, 20}, 2);
  ASSERT_TRUE(img);
  // 20 logical × ratio 2 = 40 device pixels.
  EXPECT_EQ(img->width(), 40);
  EXPECT_EQ(img->height(), 40);
  {
    CairoCanvas c(*img);
    c.drawRect({0, 0, 5, 5}, Paint::fill(Color(0xFFFF0000)));
    // A layer at half opacity.
    c.saveLayer(std::nullopt, 0.5);
    c.drawRect({10, 0, 10, 10}, Paint::fill(Color(0xFF0000FF)));
    c.restore();
    // A mask: keep the green square only inside the circle.
    {
      CanvasSaver layer(c, Rect{0, 10, 10, 10}, 1);
      c.drawRect({0, 10, 10, 10}, Paint::fill(Color(0xFF00FF00)));
      c.drawCircle({5, 15}, 3, Paint{.color = Color(0xFF000000), .blend = BlendMode::dstIn});
    }
  }
  // The logical 0..5 square covers device pixels 0..9, so (9, 9) is its last red pixel.
  EXPECT_EQ(img->pixel(9, 9), Color(0xFFFF0000));
  // Device (10, 10) is logical (5, 5): just past the red square and left of the blue one.
  EXPECT_EQ(img->pixel(10, 10), Color::transparent());
  // Device (30, 10) is logical (15, 5), inside the blue rect. The half-opacity layer gives alpha
  // 128, and un-premultiplying restores full blue.
  const Color half = img->pixel(30, 10);
  EXPECT_NEAR(half.alpha(), 128, 1);
  EXPECT_EQ(half.blue(), 255);
  // Device (10, 30) is logical (5, 15), the circle's centre.
  EXPECT_EQ(img->pixel(10, 30), Color(0xFF00FF00));    // centre of the circle
  // Device (1, 21) is logical (0.5, 10.5), about 6.4 from the centre, past radius 3, so dstIn
  // wiped it.
  EXPECT_EQ(img->pixel(1, 21), Color::transparent());  // corner outside it
}

TEST(CairoCanvas, GradientsArcsAndStrokes) {
  auto img = ImageSurface::create({100, 100}, 1);
  ASSERT_TRUE(img);
  {
    CairoCanvas c(*img);
    c.drawRect({0, 0, 100, 20},
               Paint{.gradient = LinearGradient{
                         {0, 0}, {100, 0}, {{0, Color(0xFFFF0000)}, {1, Color(0xFF0000FF)}}}});
    c.drawCircle({50, 60}, 20,
                 Paint{.gradient = RadialGradient{
                           {50, 60}, 20, {{0, Color(0xFFFFFFFF)}, {1, Color(0xFF000000)}}}});
    // A quarter pie from 0 (east) to pi/2 (south) around (20, 80).
    c.drawArc({0, 60, 40, 40}, 0, std::numbers::pi / 2, true, Paint::fill(Color(0xFF00FF00)));
    c.drawLine({60, 95}, {90, 95}, Paint::stroke(Color(0xFF000000), 4, StrokeCap::butt));
  }
  EXPECT_GT(img->pixel(2, 10).red(), 240);
  EXPECT_GT(img->pixel(97, 10).blue(), 240);
  // Halfway along the gradient, so about half red.
  EXPECT_NEAR(img->pixel(50, 10).red(), 128, 4);
  EXPECT_GT(img->pixel(50, 60).red(), 240);             // white at the centre
  // 18 from the centre of a radius-20 disc, near the black stop.
  EXPECT_LT(img->pixel(50, 78).red(), 40);              // dark at the rim
  // East and south of the pie centre (20, 80), inside the 0..π/2 sweep.
  EXPECT_EQ(img->pixel(28, 88), Color(0xFF00FF00));     // inside the south-east quarter
  EXPECT_EQ(img->pixel(12, 88), Color::transparent());  // the south-west one is not drawn
  EXPECT_EQ(img->pixel(75, 94), Color(0xFF000000));
  // A 4-wide stroke on y 95 covers 93..97, so row 94 is filled and row 98 is not.
  EXPECT_EQ(img->pixel(75, 98), Color::transparent());  // 4 wide: 93 to 97
}

// A glow from the cache (a disc filled from its centre, at sub-pixel places, at two ratios, on a
// backdrop and inside a layer) has the pixels the fill itself gives; the second one is a hit.
TEST(CairoCanvas, AGlowFromTheCacheHasThePixelsOfTheFill) {
  struct Case {
    double ratio;
    Point centre;
    double radius;
  };
  // From translucent to fully transparent in the same hue, like a glow.
  const std::vector<GradientStop> stops = {{0, Color(0x3830A0F0)}, {1, Color(0x0030A0F0)}};
  // Whole and sub-pixel centres, and ratio 1.5, so the cached image must land on the same device
  // pixels as a direct fill.
  for (const Case& k :
       {Case{1, {40, 41}, 30}, Case{1, {40.3, 40.7}, 29.6}, Case{1.5, {40.25, 39.9}, 31}}) {
    SCOPED_TRACE(k.ratio);
    // Each run: a cleared backdrop, then a disc filled from its own centre, then a half-size one
    // inside a half-opacity layer.
    const auto paint = [&](BlurCache* cache) {
      auto img = ImageSurface::create({80, 80}, k.ratio);
      img->clear(Color::rgb(0xF3F4F6));
      CairoCanvas c(*img, cache);
      c.drawCircle(k.centre, k.radius,
                   Paint{.gradient = RadialGradient{k.centre, k.radius, stops}});
      c.saveLayer(std::nullopt, 0.5);
      c.drawCircle(k.centre, k.radius / 2,
                   Paint{.gradient = RadialGradient{k.centre, k.radius / 2, stops}});
      c.restore();
      return std::move(*img);
    };
    BlurCache cache;
    // Without a cache every disc is filled directly. The first cached run misses once for each of
    // its two discs.
    const ImageSurface plain = paint(nullptr), cached = paint(&cache);
    EXPECT_EQ(cache.misses(), 2u);
    (void)paint(&cache);
    EXPECT_EQ(cache.hits(), 2u);
    int worst = 0;
    for (int y = 0; y < plain.height(); ++y)
      for (int x = 0; x < plain.width(); ++x) {
        const Color a = plain.pixel(x, y), b = cached.pixel(x, y);
        for (auto [p, q] : {std::pair{a.red(), b.red()},
                            {a.green(), b.green()},
                            {a.blue(), b.blue()},
                            {a.alpha(), b.alpha()}})
          worst = std::max(worst, std::abs(int(p) - int(q)));
      }
    // No channel of any pixel differs by more than 1 between the direct fill and the cached image.
    EXPECT_LE(worst, 1);
  }
}

// Three padded white cards with uneven corners and one shadow each, in a column on a grey fill.
ViewRef cards() {
  std::vector<ViewRef> rows;
  for (int i = 0; i < 3; ++i)
    rows.push_back(Padding(
        Insets::all(8),
        Decorated(
            {.fill = Color::rgb(0xFFFFFF),
             .radii = {16, 4, 16, 4},
             .shadows = {{Color(0x40000000), {0, 3}, 10, 0}}},
            Padding(Insets::all(10),
                    Row({Decorated({.fill = kAmber, .radii = Radii::all(9)}, SizedArea(30, 30)),
                         SizedArea(10, {}), Flexed(Text("Zivo digs under blocks"))})))));
  return Decorated({.fill = Color::rgb(0xF3F4F6)}, Column(rows));
}

TEST(Headless, SameTreeGivesSameBytes) {
  // 320×200 at ratio 2.
  auto a = renderToImage(cards(), {320, 200}, 2);
  ASSERT_TRUE(a) << a.error().Text();
  auto b = renderToImage(cards(), {320, 200}, 2);
  ASSERT_TRUE(b);
  const std::string pa = *a->encodePng(), pb = *b->encodePng();
  EXPECT_EQ(pa, pb);
  // The PNG header's size: 640 x 400 device pixels, big-endian in IHDR.
  ASSERT_GT(pa.size(), 24u);
  // Reads a big-endian 32-bit value from the PNG bytes.
  auto be32 = [&pa](size_t at) {
    return (std::uint32_t{static_cast<std::uint8_t>(pa[at])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(pa[at + 1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(pa[at + 2])} << 8) |
           std::uint32_t{static_cast<std::uint8_t>(pa[at + 3])};
  };
  EXPECT_EQ(pa.substr(1, 3), "PNG");
  // In PNG the IHDR width sits at byte 16 and the height at byte 20: 320 × 2 = 640 and 200 × 2 =
  // 400.
  EXPECT_EQ(be32(16), 640u);
  EXPECT_EQ(be32(20), 400u);
}

// A screen that changes in steps: texts, colours, removal, reordering, a shadowed card that
// moves, scrolling.
ViewRef steppedScreen(int step) {
  std::vector<ViewRef> rows;
  // Steps build on one another. Step 3 drops row 2, step 4 reverses the rest, step 1 changes row
  // 0's text, step 2 recolours row 1, and step 5 moves the amber card down by 40.
  std::vector<int> order = {0, 1, 2, 3, 4, 5};
  if (step >= 3)
    order.erase(order.begin() + 2);
  if (step >= 4)
    std::reverse(order.begin(), order.end());
  for (int i : order) {
    const bool hot = step >= 2 && i == 1;
    // Keys let a row keep its identity when it is removed or reordered.
    rows.push_back(keyed(
        "r" + std::to_string(i),
        Padding(Insets::all(6),
                Decorated({.fill = hot ? Color::rgb(0xFFE9C0) : Color::rgb(0xFFFFFF),
                           .radii = Radii::all(10),
                           .shadows = {{Color(0x30000000), {0, 3}, 8, 0}}},
                          Padding(Insets::all(8),
                                  Text(step >= 1 && i == 0 ? "changed" : "row " + std::to_string(i),
                                       {.size = 14}))))));
  }
  return Decorated(
      {.fill = Color::rgb(0xF3F4F6)},
      Column({Padding(Insets{step >= 5 ? 40.0 : 0.0, 0, 0, 0},
                      Decorated({.fill = kAmber,
                                 .radii = Radii::all(8),
                                 .shadows = {{Color(0x60000000), {0, 4}, 12, 2}}},
                                SizedArea(60, 30))),
              Flexed(keyed("list", ScrollView(Column(rows, {.mainSize = MainSize::min,
                                                            .crossAlign = CrossAlign::stretch}))))},
             {.crossAlign = CrossAlign::start}));
}

TEST(Headless, RepaintingWhatChangedGivesTheFullPicture) {
  class Stepper : public StatefulView {
   public:
    explicit Stepper(int* step) : step(step) {}
    std::unique_ptr<StateBase> createState() const override {
      class S : public State<Stepper> {
        ViewRef build(Place&) override { return steppedScreen(*view().step); }
      };
      return std::make_unique<S>();
    }
    int* step;
  };
  int step = 0;
  for (double ratio : {1.0, 1.5}) {
    SCOPED_TRACE(ratio);
    Tester t({240, 200}, ratio);
    t.mount(Stepper(&step));
    // Remounting with the same pointer rebuilds the state from the new step; step 6 also scrolls
    // the list by 37.
    for (step = 0; step <= 6; ++step) {
      SCOPED_TRACE(step);
      t.mount(Stepper(&step));
      if (step == 6) {
        ASSERT_TRUE(t.scroll(Tester::findKey("list"), 37));
      }
      t.pump();
      if (step == 1) {
        // A changed text repaints its own line, nothing else.
        const Rect row = *t.rectOf(Tester::findKey("r0"));
        // A text change must damage only row r0's vertical span.
        for (const Rect& r : t.tree().damage()) {
          EXPECT_GE(r.top(), row.top());
          EXPECT_LE(r.bottom(), row.bottom());
        }
      }
      const std::string incremental = *t.image().encodePng();
      // Forcing a full repaint must give one damage area and the same bytes as the incremental
      // repaint, so no stale pixels remain.
      t.tree().invalidateAll();
      t.pump();
      EXPECT_EQ(t.tree().damage().size(), 1u);
      EXPECT_TRUE(incremental == *t.image().encodePng()) << "stale pixels after step " << step;
    }
  }
}

TEST(Headless, WritesThePngAndNamesTheFailingPath) {
  // The process id keeps parallel runs from sharing a file.
  const std::string path = fmt::format("{}ui-headless-{}.png", testing::TempDir(), getpid());
  ASSERT_TRUE(renderToPng(cards(), {100, 50}, 1, path));
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::remove(path.c_str());
  auto bad = renderToPng(cards(), {100, 50}, 1, "/nonexistent-dir/x.png");
  ASSERT_FALSE(bad);
  // The error text must quote the path that failed.
  EXPECT_NE(bad.error().Text().find("\"/nonexistent-dir/x.png\""), std::string::npos)
      << bad.error().Text();
}

}  // namespace
}  // namespace zivo::ui
