/*
 * Exercises EngineView against FakeEngine, which implements the view and frame tables in memory.
 * Scheduled frames wait until Pump runs them, each present copies the back buffer to the front
 * one, and registered handlers are kept so that tests can call them and check that the view's
 * destructor cleared them. The tests cover painting and resizing, input with damage-only presents,
 * and frame pacing on a controlled clock and task runner.
 */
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
  // back is the buffer handed to the view; present copies it to front, which At reads.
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
  zivo_input_fn input_fn = nullptr;
  void* input_data = nullptr;
  zivo_release_fn input_release = nullptr;
  std::vector<std::vector<std::int32_t>> damage;  // the boxes of each damage present
  std::vector<int> cursors;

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
      .set_input_handler =
          [](void* c, zivo_input_fn fn, void* data, zivo_release_fn release) {
            auto* e = static_cast<FakeEngine*>(c);
            if (e->input_release)
              e->input_release(e->input_data);
            e->input_fn = fn, e->input_data = data, e->input_release = release;
          },
      .set_cursor = [](void* c,
                       int cursor) { static_cast<FakeEngine*>(c)->cursors.push_back(cursor); },
      .present_damage =
          [](void* c, const std::int32_t* boxes, std::size_t n) {
            auto* e = static_cast<FakeEngine*>(c);
            e->front = e->back;
            ++e->presents;
            e->damage.emplace_back(boxes, boxes + 4 * n);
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
  // Without clock or task runner the view uses the steady clock and has no timers, so its frames
  // go unpaced.
  zivo_app_api api{.struct_size = sizeof(zivo_app_api), .frames = &frame_table, .view = &view};

  void Pump() {
    // The queue is taken first, so frames asked for by these callbacks wait for the next Pump;
    // every frame gets time 0.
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
    // The buffer is cleared so it is sized afresh at the next paint.
    back.clear();
    size_fn(size_data, w, h, r);
  }
  std::uint32_t At(int x, int y) const {
    // Rows are width times ratio pixels long, as in buffer.
    return front[std::size_t(y) * std::lround(width * ratio) + x];
  }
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
    // The top ten rows hold the first fill with full alpha.
    EXPECT_EQ(engine.At(5, 5), 0xFF336699u);
    EXPECT_EQ(engine.At(5, 15), 0xFFCC0000u);

    // At ratio 2 the buffer has twice the pixels each way and the same picture.
    engine.Resize(40, 20, 2);
    engine.Pump();
    ASSERT_EQ(engine.presents, 2);
    ASSERT_EQ(engine.front.size(), 80u * 40u);
    // At ratio 2 the first fill covers device rows 0 to 19: (79, 19) is its bottom-right pixel and
    // row 20 starts the second fill.
    EXPECT_EQ(engine.At(79, 19), 0xFF336699u);
    EXPECT_EQ(engine.At(0, 20), 0xFFCC0000u);
    engine.Pump();
    EXPECT_EQ(engine.presents, 2) << "nothing changed: no frame";
  }
  // Leaving the scope ran the destructor, which cleared the handler.
  EXPECT_EQ(engine.size_fn, nullptr) << "the size handler goes with the view";
}

TEST(EngineView, HandsInputToItsTreeAndPresentsOnlyTheDamage) {
  FakeEngine engine;
  int taps = 0;
  {
    EngineView view(&engine.api);
    view.mount(Row(
        {SizedArea(20, 20, Tappable([&] { ++taps; }, Decorated({.fill = Color::rgb(0x336699)}))),
         SizedArea(20, 20, Decorated({.fill = Color::rgb(0xCC0000)}))}));
    engine.Pump();
    ASSERT_NE(engine.input_fn, nullptr);
    // Move, down and up at (5, 5), inside the left Tappable, make one tap.
    for (int kind : {ZIVO_INPUT_MOVE, ZIVO_INPUT_DOWN, ZIVO_INPUT_UP}) {
      const zivo_input_event e{.kind = kind, .x = 5, .y = 5};
      engine.input_fn(engine.input_data, &e);
    }
    EXPECT_EQ(taps, 1);
    engine.Pump();
    // Hovering over the Tappable set the hand cursor.
    ASSERT_FALSE(engine.cursors.empty());
    EXPECT_EQ(engine.cursors.back(), ZIVO_CURSOR_HAND);
    // A new fill on the right half: that box alone is presented.
    view.mount(Row(
        {SizedArea(20, 20, Tappable([&] { ++taps; }, Decorated({.fill = Color::rgb(0x336699)}))),
         SizedArea(20, 20, Decorated({.fill = Color::rgb(0x00CC00)}))}));
    engine.Pump();
    ASSERT_FALSE(engine.damage.empty());
    // Only the right half, in device pixels, is presented.
    EXPECT_EQ(engine.damage.back(), (std::vector<std::int32_t>{20, 0, 40, 20}));
    EXPECT_EQ(engine.At(30, 10), 0xFF00CC00u);
  }
  EXPECT_EQ(engine.input_fn, nullptr) << "the input handler goes with the view";
}

// An animation asks for a frame in every frame; the engine would run the next at once, so the
// view asks for it only once 16.7 ms of the engine's clock have passed since the last.
TEST(EngineView, AnimationsGetAtMostOneFramePer16msOfTheEnginesClock) {
  FakeEngine engine;
  std::int64_t now = 0;
  struct Delayed {
    std::int64_t at;
    zivo_task_fn fn;
    void* data;
    zivo_release_fn release;
  };
  std::vector<Delayed> delayed;
  struct Tables {
    std::int64_t* now;
    std::vector<Delayed>* delayed;
  } tables{&now, &delayed};
  // Both tables read the test's time in nanoseconds; the runner stores each task with its due time
  // now + delay.
  zivo_clock clock{.struct_size = sizeof(zivo_clock),
                   .context = &tables,
                   .epoch_ms = [](void*) -> std::int64_t { return 0; },
                   .monotonic_ns = [](void* c) { return *static_cast<Tables*>(c)->now; }};
  zivo_task_runner runner{.struct_size = sizeof(zivo_task_runner),
                          .context = &tables,
                          .post = nullptr,
                          .post_delayed = [](void* c, std::int64_t delay, zivo_task_fn fn,
                                             void* data, zivo_release_fn release) {
                            auto* t = static_cast<Tables*>(c);
                            t->delayed->push_back({*t->now + delay, fn, data, release});
                          }};
  engine.api.clock = &clock;
  engine.api.task_runner = &runner;
  // Frames run at the engine's time; timers that came due run first.
  auto advance = [&](std::int64_t ns) {
    now += ns;
    for (auto it = delayed.begin(); it != delayed.end();) {
      if (it->at > now) {
        ++it;
        continue;
      }
      Delayed d = *it;
      it = delayed.erase(it);
      d.fn(d.data);
      if (d.release)
        d.release(d.data);
      it = delayed.begin();
    }
    auto due = std::move(engine.frames);
    engine.frames.clear();
    for (auto& f : due) {
      f.fn(f.data, now);
      if (f.release)
        f.release(f.data);
    }
  };
  {
    EngineView view(&engine.api);
    view.mount(Center(ProgressRing(std::nullopt, 16)));
    // The indeterminate ring animates: the first frame presents and asks for another, which at the
    // same time 0 goes to a timer instead.
    advance(0);
    EXPECT_EQ(engine.presents, 1);
    EXPECT_TRUE(engine.frames.empty()) << "the next frame waits";
    // At 10 ms the timer is not yet due.
    advance(10'000'000);
    EXPECT_EQ(engine.presents, 1);
    // At 16.667 ms the timer runs and schedules a frame, which runs in the same step.
    advance(6'667'000);
    EXPECT_EQ(engine.presents, 2);
    for (int i = 0; i < 60; ++i)
      advance(1'000'000);
    // Later frames come at about 34, 51 and 68 ms, so 60 ms more gives 5 presents, with 6 allowed
    // for rounding.
    EXPECT_GE(engine.presents, 5);
    EXPECT_LE(engine.presents, 6) << "60 ms more, at most one frame per 16.7 ms";
  }
  // Tasks still queued after the view is gone are released here so their data is freed.
  for (auto& d : delayed)
    if (d.release)
      d.release(d.data);
}

}  // namespace
}  // namespace zivo::ui
