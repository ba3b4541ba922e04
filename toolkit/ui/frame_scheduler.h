// Where frames come from. The engine layer's UI loop implements it for a window; the tester has a
// fake that produces frames when a test pumps.
#pragma once

#include <functional>

#include "base/clock/clock.h"

namespace zivo::ui {

class FrameScheduler {
 public:
  using FrameCallback = std::function<void(base::SteadyTime frameTime)>;

  virtual ~FrameScheduler() = default;

  // Asks for `cb` to run once, on the UI thread, when the next frame is due (at the display's
  // next refresh, or at once where there is none), with the frame's time on the steady clock.
  // Callbacks requested before a frame all run in that frame, in order. Never runs `cb` inside
  // this call. May be called from the UI thread only.
  virtual void requestFrame(FrameCallback cb) = 0;
};

}  // namespace zivo::ui
