// The launch screen's animation: three mounds on a strip of ground, the mascot popping out of the
// left hole, then the right one, then the middle one, where it stays while a green glow grows
// behind it and a check badge pops up. One run of 1.9 s; all lengths are in a unit of 1/300 of
// the frame's width.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "toolkit/ui/canvas.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// The rise of one figure at the run's progress `t`: 0 before `start`, up within 0.07 of the run
// with a little overshoot (about 1.1 at most), and, unless it `stay`s, down within the last 0.07
// before `end` and 0 after it.
double popInProgress(double t, double start, double end, bool stay);

// One frame of the animation at `progress` (0 to 1); `dark` turns the soil and ground darker.
// Paints nothing on a canvas of no width.
struct PopInScenePainter {
  double progress = 0;
  bool dark = false;

  void paint(ui::Canvas& canvas, ui::Size size) const;
  bool shouldRepaint(const PopInScenePainter& old) const {
    return old.progress != progress || old.dark != dark;
  }
  // Equal for two painters exactly when they paint the same picture (Painted's version).
  std::uint64_t version() const;
};

// A box `width` wide and 0.55 × `width` high that plays the animation once from its mounting and
// then calls `onDone`; removed before the end, it never calls it. While the tree's animations
// are off (a TickerSwitch), the run stands still.
class LaunchAnimation : public ui::StatefulView {
 public:
  static constexpr auto kDuration = std::chrono::milliseconds(1900);

  LaunchAnimation(double width, std::function<void()> onDone)
      : width(width), onDone(std::move(onDone)) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  double width;
  std::function<void()> onDone;
};

}  // namespace zivo::screens
