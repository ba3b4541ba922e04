// One frame of a settings-like page of about 1,500 nodes at 1000 x 660, ratio 1: the whole tree
// described anew, reconciled, laid out and painted into an image. Reported as milliseconds per
// frame and as a fraction of the 16.7-ms frame of a 60-Hz display. BM_Scene: the same page still,
// with a 520 x 405 animated picture over it that repaints alone each frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "toolkit/ui/cairo_canvas.h"
#include "toolkit/ui/fonts.h"
#include "toolkit/ui/headless.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::ui {
namespace {

constexpr Color kAmber = Color::rgb(0xF0A922);
constexpr Color kMuted = Color::rgb(0x7E838B);

// A location row: icon box, two lines of text, ping bars and a figure.
class Tile : public StatelessView {
 public:
  Tile(int index, int ping) : index(index), ping(ping) {}
  ViewRef build(Place&) const override {
    std::vector<ViewRef> bars;
    for (int j = 0; j < 3; ++j)
      bars.push_back(Padding(Insets{0, 0, 1.5, 0},
                             Decorated({.fill = j < 2 ? Color::rgb(0x2EBD7A) : Color::rgb(0xE6E8EB),
                                        .radii = Radii::all(1.5)},
                                       SizedArea(3.5, 5 + 3.5 * j))));
    return Padding(
        Insets::symmetric(6, 3),
        Hoverable({},
                  Tappable([] {}, Decorated({.fill = Color::rgb(0xFFFFFF),
                                             .border = Border::all({kAmber.atOpacity(35), 1}),
                                             .radii = Radii::all(11),
                                             .shadows = {{Color(0x14000000), {0, 2}, 6, 0}}},
                                            Padding(Insets::symmetric(8, 5),
                                                    Row({Decorated({.fill = kAmber.atOpacity(14),
                                                                    .radii = Radii::all(9)},
                                                                   Painted(
                                                                       [](Canvas& c, Size s) {
                                                                         c.drawCircle(
                                                                             {s.width / 2,
                                                                              s.height / 2},
                                                                             6,
                                                                             Paint::stroke(kAmber,
                                                                                           2));
                                                                       },
                                                                       {22, 22}, nullptr, 1)),
                                                         SizedArea(8, {}),
                                                         Flexed(Column(
                                                             {Text("Location " +
                                                                       std::to_string(index),
                                                                   {.size = 12.5, .weight = 600},
                                                                   {.maxLines = 1,
                                                                    .ellipsis = true}),
                                                              Text("Country name",
                                                                   {.size = 10.5, .color = kMuted},
                                                                   {.maxLines = 1,
                                                                    .ellipsis = true})},
                                                             {.mainSize = MainSize::min,
                                                              .crossAlign = CrossAlign::start})),
                                                         SizedArea(6, {}),
                                                         Row(std::move(bars),
                                                             {.mainSize = MainSize::min,
                                                              .crossAlign = CrossAlign::end}),
                                                         SizedArea(5, {}),
                                                         Text(std::to_string(ping) + " ms",
                                                              {.size = 11,
                                                               .weight = 600,
                                                               .tabularFigures = true})}))))));
  }
  int index;
  int ping;
};

ViewRef page(int frame) {
  std::vector<ViewRef> columns;
  for (int c = 0; c < 4; ++c) {
    std::vector<ViewRef> tiles;
    for (int r = 0; r < 15; ++r) {
      const int i = c * 15 + r;
      // One figure changes per frame, as a live counter would.
      tiles.push_back(keyed("t" + std::to_string(i), Tile(i, i == 0 ? frame % 300 : 20 + i)));
    }
    columns.push_back(Flexed(Column(std::move(tiles), {.crossAlign = CrossAlign::stretch})));
  }
  return Decorated(
      {.fill = Color::rgb(0xF3F4F6)},
      Padding(Insets::all(4), Row(std::move(columns), {.crossAlign = CrossAlign::stretch})));
}

// Runs `change` and a frame per iteration; counts the nodes and reports the frame's time in
// milliseconds and as a share of a 60-Hz frame.
void timeFrames(benchmark::State& state, ViewTree& tree, const std::function<void()>& change) {
  std::size_t nodes = 0;
  visitNodes(*tree.root(), [&nodes](const Node&) { ++nodes; });
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    change();
    tree.drawFrame({});
    total +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  const double ms = total / static_cast<double>(state.iterations());
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["frame_ms"] = ms;
  state.counters["of_16.7ms"] = ms / 16.7;
}

// `full`: every frame repaints the whole screen, as after the window was uncovered.
void runFrames(benchmark::State& state, bool full) {
  (void)initFonts();
  FakeFrameScheduler frames;
  BlurCache blurs;
  auto image = ImageSurface::create({1000, 660}, 1);
  ViewTree tree(frames, Screen{{1000, 660}, 1, {}});
  tree.setPainter([&](ViewTree& t) { paintFrame(t, *image, blurs); });
  int frame = 0;
  tree.mount(page(frame));
  tree.drawFrame({});  // warm caches: text layouts, shadow masks, glyphs
  timeFrames(state, tree, [&] {
    tree.mount(page(++frame));
    if (full)
      tree.invalidateAll();
  });
}
// The page rebuilt from the root with one live figure changed: what a frame of a running screen
// costs.
void BM_Frame(benchmark::State& state) {
  runFrames(state, false);
}
BENCHMARK(BM_Frame)->Unit(benchmark::kMillisecond);

void BM_FrameFullRepaint(benchmark::State& state) {
  runFrames(state, true);
}
BENCHMARK(BM_FrameFullRepaint)->Unit(benchmark::kMillisecond);

// The root: the page, and over its middle a picture repainted through its listenable.
class Scene : public StatelessView {
 public:
  Scene(Notifier<int>& frame, int& builds) : frame(&frame), builds(&builds) {}
  ViewRef build(Place&) const override {
    ++*builds;
    Notifier<int>* f = frame;
    return Stack(
        {page(0), Placed({.start = 240, .top = 127, .width = 520, .height = 405},
                         Painted(
                             [f](Canvas& c, Size s) {
                               // Rings and a moving dot, as a connection picture draws them.
                               const double t = f->value() / 60.0;
                               const Point mid{s.width / 2, s.height / 2};
                               c.drawRect(
                                   Rect::fromSize(s),
                                   Paint{.gradient = RadialGradient{mid,
                                                                    s.width / 2,
                                                                    {{0, kAmber.atOpacity(20)},
                                                                     {1, Color::transparent()}}}});
                               for (int i = 1; i <= 6; ++i)
                                 c.drawCircle(mid, 28.0 * i + 6 * std::sin(t * 2 + i),
                                              Paint::stroke(kAmber.atOpacity(60 - 8 * i), 2));
                               const double a = t * 2 * std::numbers::pi / 3;
                               c.drawCircle({mid.x + 150 * std::cos(a), mid.y + 150 * std::sin(a)},
                                            9, Paint::fill(kAmber));
                               c.drawArc({mid.x - 60, mid.y - 60, 120, 120}, a, 2.2, false,
                                         Paint::stroke(kAmber, 6, StrokeCap::round));
                             },
                             {520, 405}, nullptr, 1, f))});
  }
  Notifier<int>* frame;
  int* builds;
};

// The page at rest with the picture animating: what a home screen with its scene costs per
// frame. To reach: a quarter of the 16.7-ms frame, and no build of the root.
void BM_Scene(benchmark::State& state) {
  (void)initFonts();
  FakeFrameScheduler frames;
  BlurCache blurs;
  auto image = ImageSurface::create({1000, 660}, 1);
  ViewTree tree(frames, Screen{{1000, 660}, 1, {}});
  tree.setPainter([&](ViewTree& t) { paintFrame(t, *image, blurs); });
  Notifier<int> frame(0);
  int builds = 0;
  tree.mount(Scene(frame, builds));
  tree.drawFrame({});
  const int buildsBefore = builds;
  timeFrames(state, tree, [&] { frame.set(frame.value() + 1); });
  state.counters["root_builds"] = builds - buildsBefore;
}
BENCHMARK(BM_Scene)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zivo::ui
