// Time in the tree: tickers that run once a frame, animation controllers on them, view timers and
// the frame clock.
//
// A Ticker counts time from the frame it was started in, on the frames' clock (the engine's, or
// the tester's fake one); it asks for the next frame only while it runs, so a tree at rest gets no
// frames. A TickerSwitch that is off above a ticker's place mutes it: its elapsed time stands
// still, and goes on from there when the switch turns on again.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/clock/clock.h"
#include "toolkit/ui/curves.h"
#include "toolkit/ui/frame_scheduler.h"
#include "toolkit/ui/host.h"
#include "toolkit/ui/notifier.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

class Node;
class ViewTree;

class Ticker {
 public:
  using OnTick = std::function<void(base::Duration elapsed)>;
  // `place` must outlive the ticker (a state's place(), with the ticker a member of the state).
  Ticker(Place& place, OnTick onTick);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Restarts the count at 0 in the next frame.
  void start();
  void stop();
  bool active() const { return active_; }
  bool muted() const { return muted_; }
  // Whether the next frame has something to tick: running, and every switch above it on.
  bool wantsFrame();

  // Called by the tree at the start of each frame.
  void tick(base::SteadyTime frameTime);

 private:
  Node* node_;
  OnTick onTick_;
  bool active_ = false;
  bool muted_ = false;
  std::optional<base::SteadyTime> since_;  // the frame the count last (re)started at
  base::Duration banked_{};                // elapsed before `since_`
  base::Duration last_{};
};

enum class AnimationStatus { dismissed, forward, reverse, completed };

// A value from 0 to 1 (or any target) moved over time; listeners (listen) hear every new value.
class AnimationController : public Listenable {
 public:
  AnimationController(Place& place, base::Duration duration, double value = 0);

  double value() const { return value_; }
  AnimationStatus status() const { return status_; }
  bool isAnimating() const { return ticker_.active(); }
  base::Duration duration() const { return duration_; }
  void setDuration(base::Duration d) { duration_ = d; }

  // To 1 (or 0), from `from` or from the current value, over the part of the duration left.
  void forward(std::optional<double> from = std::nullopt);
  void reverse(std::optional<double> from = std::nullopt);
  // To `target` from the current value, over `duration` (the controller's scaled by the distance
  // when none), along `curve`.
  void animateTo(double target, std::optional<base::Duration> duration = std::nullopt,
                 Curve curve = linear);
  // From the current value up to 1, then again from 0, each round `period` long, until stop().
  void repeat(base::Duration period);
  void stop();
  // Jumps to `v` and stops.
  void setValue(double v);

  [[nodiscard]] Subscription listenStatus(std::function<void(AnimationStatus)> fn);

 private:
  class StatusNotifier : public Listenable {
   public:
    using Listenable::notifyListeners;
  };
  void onTick(base::Duration elapsed);
  void setStatus(AnimationStatus s);

  Ticker ticker_;
  base::Duration duration_;
  double value_;
  AnimationStatus status_ = AnimationStatus::dismissed;
  double from_ = 0, to_ = 0;
  base::Duration run_{};
  Curve curve_ = linear;
  std::optional<base::Duration> period_;
  double phase_ = 0;
  StatusNotifier statusListeners_;
};

// View timers on the tree's host clock: `fn` after `delay`, or every `period`, until the handle
// ends (a state keeps it as a member). Without a host they never fire.
TimerHandle after(Place& place, base::Duration delay, std::function<void()> fn);
TimerHandle every(Place& place, base::Duration period, std::function<void()> fn);

// Frames on a host's clock at 60 Hz at most: a frame asked for comes at once when the last one is
// at least 16.7 ms old, else when it will be; no frame comes unless one is asked for.
class FrameClock final : public FrameScheduler {
 public:
  static constexpr base::Duration kInterval = std::chrono::microseconds(16667);

  explicit FrameClock(TreeHost& host) : host_(host) {}
  void requestFrame(FrameCallback cb) override;

 private:
  void run();

  TreeHost& host_;
  std::vector<FrameCallback> pending_;
  TimerHandle timer_;
  std::optional<base::SteadyTime> last_;
};

}  // namespace zivo::ui
