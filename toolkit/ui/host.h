// What a view tree asks of the place that shows it, beyond frames: the clock and timers, the
// pointer's cursor, the text-input area and the clipboard. The engine's view implements it for a
// window; the tester on its fake clock. A tree without a host has no timers and no clipboard.
//
// UI thread only.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "base/clock/clock.h"
#include "toolkit/ui/geometry.h"

namespace zivo::window {
class Clipboard;
}

namespace zivo::ui {

enum class Cursor { arrow, hand, ibeam };

// Ends a timer when destroyed or cancelled.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  TimerHandle(TimerHandle&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  TimerHandle& operator=(TimerHandle&& o) noexcept {
    if (this != &o) {
      cancel();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  ~TimerHandle() { cancel(); }
  void cancel() {
    if (auto c = std::exchange(cancel_, nullptr))
      c();
  }
  explicit operator bool() const { return cancel_ != nullptr; }

 private:
  std::function<void()> cancel_;
};

class TreeHost {
 public:
  virtual ~TreeHost() = default;

  virtual base::SteadyTime now() const = 0;
  // Runs `fn` once on the UI thread after `delay`, never inside this call, unless the handle
  // ends first.
  virtual TimerHandle after(base::Duration delay, std::function<void()> fn) = 0;
  virtual void setCursor(Cursor cursor) { (void)cursor; }
  // The focused text field's caret in the tree's logical pixels; none: no text input.
  virtual void setTextInput(std::optional<Rect> caret) { (void)caret; }
  virtual window::Clipboard* clipboard() { return nullptr; }
  // Whether a caret blinks; a tester keeps it still, so pictures do not depend on time.
  virtual bool blinkCaret() const { return true; }
};

}  // namespace zivo::ui
