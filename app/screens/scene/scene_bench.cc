// One 520 x 405 frame of the connection picture painted into an image, as the scene repaints
// alone on the home page: cleared, then drawn from its seven values. At rest (the figure out of
// the hole), connected (the tunnel with its dots) and in the middle of a server change (the
// masked layer with two mounds and the runner), at ratios 1 and 2. Reported as milliseconds per
// frame and as a fraction of the 16.7-ms frame of a 60-Hz display, painted with the cache a
// window's view keeps between frames; the same frame without it beside. To reach: 0.25 at ratio 1.
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/screens/scene/scene.h"
#include "toolkit/ui/cairo_canvas.h"

namespace zivo::screens {
namespace {

using app::ConnState;

constexpr ui::Size kFrame{520, 405};

void timeScene(benchmark::State& state, ConnectionScenePainter scene) {
  const double ratio = static_cast<double>(state.range(0));
  auto image = ui::ImageSurface::create(kFrame, ratio);
  if (!image) {
    state.SkipWithError(image.error().Text().c_str());
    return;
  }
  // The cache a window's view keeps from frame to frame, and none, each frame painted both ways.
  ui::BlurCache cache;
  double total = 0, uncached = 0;
  int frame = 0;
  const auto paint = [&](ui::BlurCache* blurs) {
    const auto t0 = std::chrono::steady_clock::now();
    image->clear();
    {
      ui::CairoCanvas canvas(*image, blurs);
      scene.paint(canvas, kFrame);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    // The phase moves each frame, as it does on screen.
    scene.phase = (frame++ % 84) / 84.0;
    total += paint(&cache);
    uncached += paint(nullptr);
  }
  const double ms = total / static_cast<double>(state.iterations());
  state.counters["frame_ms"] = ms;
  state.counters["of_16.7ms"] = ms / 16.7;
  state.counters["uncached_ms"] = uncached / static_cast<double>(state.iterations());
  state.counters["cached/uncached"] = total / uncached;
}

void BM_SceneAtRest(benchmark::State& state) {
  timeScene(state, {.state = ConnState::disconnected});
}
BENCHMARK(BM_SceneAtRest)->Arg(1)->Arg(2)->ArgName("ratio")->Unit(benchmark::kMillisecond);

void BM_SceneConnected(benchmark::State& state) {
  timeScene(state, {.level = 2, .state = ConnState::connected});
}
BENCHMARK(BM_SceneConnected)->Arg(1)->Arg(2)->ArgName("ratio")->Unit(benchmark::kMillisecond);

void BM_SceneServerChange(benchmark::State& state) {
  timeScene(state, {.pulse = 0.5, .direction = 1, .state = ConnState::connected});
}
BENCHMARK(BM_SceneServerChange)->Arg(1)->Arg(2)->ArgName("ratio")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zivo::screens
