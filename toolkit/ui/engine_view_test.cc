#include "toolkit/ui/engine_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "toolkit/ui/ui.h"

namespace zivo::ui {
namespace {

// The engine's view and frame tables, as far as an EngineView uses them.
struct FakeEngine {
  double width = 40, height = 20, ratio = 1;
  std::vector<std::uint32_t> back, front;
  int presents = 0;
  struct Pending {
    zivo_frame_fn fn;
    void* data;
    zivo_release_fn release;
  };
  std::vector<Pending> frames;
  zivo_view_size_fn size_fn = nullptr;
  void* size_data = nullptr;
  zivo_release_fn size_release = nullptr;

  zivo_view_api view{
      .struct_size = sizeof(zivo_view_api),
      .context = this,
      .get_size =
          [](void* c, double* w, double* h, double* r) {
            auto* e = static_cast<FakeEngine*>(c);
            *w = e->width, *h = e->height, *r = e->ratio;
          },
      .set_size_handler =
          [](void* c, zivo_view_size_fn fn, void* data, zivo_release_fn release) {
            auto* e = static_cast<FakeEngine*>(c);
            if (e->size_release)
              e->size_release(e->size_data);
            e->size_fn = fn, e->size_data = data, e->size_release = release;
          },
      .buffer = [](void* c, int* w, int* h, int* stride) -> std::uint32_t* {
        auto* e = static_cast<FakeEngine*>(c);
        *w = int(std::lround(e->width * e->ratio));
        *h = int(std::lround(e->height * e->ratio));
        *stride = *w * 4;
        e->back.resize(std::size_t(*w) * *h);
        return e->back.data();
      },
      .present =
          [](void* c) {
            auto* e = static_cast<FakeEngine*>(c);
            e->front = e->back;
            ++e->presents;
          },
  };
  zivo_frames frame_table{
      .struct_size = sizeof(zivo_frames),
      .context = this,
      .schedule =
          [](void* c, zivo_frame_fn fn, void* data, zivo_release_fn release) {
            static_cast<FakeEngine*>(c)->frames.push_back({fn, data, release});
          },
  };
  zivo_app_api api{.struct_size = sizeof(zivo_app_api), .frames = &frame_table, .view = &view};

  void Pump() {
    auto due = std::move(frames);
    frames.clear();
    for (auto& f : due) {
      f.fn(f.data, 0);
      if (f.release)
        f.release(f.data);
    }
  }
  void Resize(double w, double h, double r) {
    width = w, height = h, ratio = r;
    back.clear();
    size_fn(size_data, w, h, r);
  }
  std::uint32_t At(int x, int y) const { return front[std::size_t(y) * std::lround(width * ratio) + x]; }
};

TEST(EngineView, PaintsEachFrameIntoTheEngineBufferAndFollowsItsSize) {
  FakeEngine engine;
  {
    EngineView view(&engine.api);
    view.mount(Column({SizedArea(40, 10, Decorated({.fill = Color::rgb(0x336699)})),
                       SizedArea(40, 10, Decorated({.fill = Color::rgb(0xCC0000)}))}));
    engine.Pump();
    ASSERT_EQ(engine.presents, 1);
    ASSERT_EQ(engine.front.size(), 40u * 20u);
    EXPECT_EQ(engine.At(5, 5), 0xFF336699u);
    EXPECT_EQ(engine.At(5, 15), 0xFFCC0000u);

    // At ratio 2 the buffer has twice the pixels each way and the same picture.
    engine.Resize(40, 20, 2);
    engine.Pump();
    ASSERT_EQ(engine.presents, 2);
    ASSERT_EQ(engine.front.size(), 80u * 40u);
    EXPECT_EQ(engine.At(79, 19), 0xFF336699u);
    EXPECT_EQ(engine.At(0, 20), 0xFFCC0000u);
    engine.Pump();
    EXPECT_EQ(engine.presents, 2) << "nothing changed: no frame";
  }
  EXPECT_EQ(engine.size_fn, nullptr) << "the size handler goes with the view";
}

}  // namespace
}  // namespace zivo::ui
