/*
 * Runs the live connection picture. ConnectionVisual's state listens to the window-active and
 * lifecycle notifiers and wraps an inner Scene in a TickerSwitch that mutes its tickers while
 * either says the app is away. SceneState owns three AnimationControllers, for the level, the
 * phase loop and the server-change pulse; Painted reads them through LiveScene at paint time, and
 * every controller tick fires a repaint without rebuilding. updatePhaseDriver alone decides how
 * the phase moves: stopped while muted, a slow repeating loop when connected at full level, a 50
 * ms timer at rest, and a 1400 ms repeating loop otherwise. SceneStill paints one fixed frame from
 * a SceneMoment with none of this.
 */
#include <chrono>
#include <cmath>
#include <memory>

#include "app/screens/scene/scene.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

using namespace ui;
using namespace std::chrono_literals;
using app::ConnState;

namespace {

// Period of the phase loop while anything moves; the idle timer divides by the same 1400 ms, so
// the phase keeps one speed whether frames or the timer drive it.
constexpr base::Duration kLoopPeriod = 1400ms;
// Slower loop for a connected, settled scene, where the tunnel's dots flow on frames instead of on
// the idle timer.
constexpr base::Duration kStandingPeriod = 2800ms;
constexpr base::Duration kIdleTick = 50ms;
// Wait after a server change before the pulse runs; meanwhile the pulse stands at 0.001 and the
// level at 0.
constexpr base::Duration kPulseDelay = 280ms;
constexpr base::Duration kPulseDuration = 1100ms;

// Lets the state fire the Painted's repaint on every controller tick without rebuilding the view.
class Repaint final : public Listenable {
 public:
  using Listenable::notifyListeners;
};

// The visual below the switch its gate puts up: its tickers stand still, banking their time,
// while the window is inactive or the app hidden, exactly as when its page is not shown.
class Scene : public StatefulView {
 public:
  // Copies the inputs but not the notifiers: muting reaches the scene only through the
  // TickerSwitch above it.
  explicit Scene(const ConnectionVisual& v)
      : state(v.state), size(v.size), serverId(v.serverId), serverIndex(v.serverIndex) {}
  std::unique_ptr<StateBase> createState() const override;

  ConnState state;
  double size;
  std::optional<std::string> serverId;
  int serverIndex;
};

class SceneState final : public State<Scene> {
 public:
  void initState() override {
    // Starts at its state's level, so a visual created connected stands at 2 with no run.
    level_ =
        std::make_unique<AnimationController>(place(), kLoopPeriod, levelForState(view().state));
    loop_ = std::make_unique<AnimationController>(place(), kLoopPeriod);
    pulse_ = std::make_unique<AnimationController>(place(), kPulseDuration);
    for (AnimationController* a : {level_.get(), loop_.get(), pulse_.get()})
      subs_.push_back(a->listen([this] { repaint_.notifyListeners(); }));
    // A run that ends between the controller's bounds (at 0.6, say) changes no status, so the
    // end of each run is also caught from the values.
    for (AnimationController* a : {level_.get(), pulse_.get()})
      subs_.push_back(a->listen([this] { noticeRunEnds(); }));
    // When a change ends, the pulse drops to 0 and the level, left at 0, runs to the level of the
    // state at that moment, taking up any state change didUpdate held back.
    subs_.push_back(pulse_->listenStatus([this](AnimationStatus s) {
      if (s == AnimationStatus::completed) {
        pulse_->setValue(0);
        retargetLevel(levelForState(view().state));
      }
    }));
    for (AnimationController* a : {level_.get(), pulse_.get()})
      subs_.push_back(a->listenStatus([this](AnimationStatus) { updatePhaseDriver(); }));
    loop_->repeat(kLoopPeriod);
    // Whether the switch above lets tickers run; read again on each scopesChanged.
    tickersOn_ = TickerSwitch::of(place());
    updatePhaseDriver();
  }

  void scopesChanged() override {
    tickersOn_ = TickerSwitch::of(place());
    updatePhaseDriver();
  }

  void didUpdate(const Scene& old) override {
    // The driver is decided again on a zero-delay timer, once this update has been applied.
    driverSoon_ = after(place(), base::Duration::zero(), [this] { updatePhaseDriver(); });
    const Scene& now = view();
    // Only two present ids that differ count as a change; an id appearing or going, or a new index
    // for the same id, does not.
    if (old.serverId && now.serverId && *old.serverId != *now.serverId) {
      // An unlisted server's index of -1 counts as earlier than any listed one; an equal index
      // runs forward.
      direction_ = now.serverIndex < old.serverIndex ? -1 : 1;
      level_->setValue(0);
      pulse_->setValue(0.001);
      // The check inside skips a pulse that is already running or already back at 0.
      pulseStart_ = after(place(), kPulseDelay, [this] {
        if (mounted() && !pulse_->isAnimating() && pulse_->value() > 0)
          startPulse();
      });
      return;
    }
    // While a change is shown, state changes wait; the completion handler retargets to the state
    // of that moment.
    if (pulse_->value() > 0)
      return;
    if (now.state != old.state) {
      retargetLevel(levelForState(now.state));
    }
  }

  void dispose() override {
    // Timers and subscriptions go before the controllers, so no callback reaches a freed
    // controller.
    stopIdleTicker();
    pulseStart_.cancel();
    driverSoon_.cancel();
    subs_.clear();
    level_.reset();
    loop_.reset();
    pulse_.reset();
  }

  ViewRef build(Place& place) override {
    const double w = view().size;
    // The painter keeps pointers to the controllers and reads them at paint time; direction and
    // state are copied, so new values take effect on the next build.
    return Painted(internal::LiveScene{level_.get(), loop_.get(), pulse_.get(), direction_,
                                       view().state, themeOf(place).brightness == Brightness::dark},
                   {w, 0.78 * w}, nullptr, std::nullopt, &repaint_);
  }

 private:
  void retargetLevel(double target) {
    // Duration is 950 ms per level unit clamped to 250–2200 ms: 0 to 0.6 takes 570 ms, 2 to 0
    // takes 1900, and a distance of 0.1 gets the floor of 250. Targets within 0.001 start no run.
    const double d = std::fabs(target - level_->value());
    if (d < 0.001)
      return;
    const auto ms = std::clamp<std::int64_t>(std::llround(d * 950), 250, 2200);
    level_->animateTo(target, std::chrono::milliseconds(ms), kEaseInOut);
  }

  void startPulse() {
    if (!tickersOn_) {
      // Started when animations may run again, so nothing is scheduled meanwhile.
      pulseWaiting_ = true;
      return;
    }
    pulse_->forward(0.001);
  }

  void noticeRunEnds() {
    // Value listeners fire on every tick; the driver is called again only when either controller
    // has started or stopped running since it last looked.
    const bool levelRuns = level_->isAnimating(), pulseRuns = pulse_->isAnimating();
    if (levelRuns == levelRan_ && pulseRuns == pulseRan_)
      return;
    levelRan_ = levelRuns;
    pulseRan_ = pulseRuns;
    updatePhaseDriver();
  }

  void updatePhaseDriver() {
    if (!mounted() || !level_)
      return;
    // Records what the driver saw, for noticeRunEnds to compare against.
    levelRan_ = level_->isAnimating();
    pulseRan_ = pulse_->isAnimating();
    // Muted: no timer and no running loop, so nothing asks for frames and the phase keeps its
    // value.
    if (!tickersOn_) {
      stopIdleTicker();
      loop_->stop();
      return;
    }
    // A pulse that came due while muted starts now.
    if (pulseWaiting_) {
      pulseWaiting_ = false;
      if (!pulse_->isAnimating() && pulse_->value() > 0) {
        pulse_->forward(0.001);
        return;  // the status change runs this again
      }
    }
    const ConnState state = view().state;
    // At rest means not connecting, no level run and no change being shown.
    if (state != ConnState::connecting && !level_->isAnimating() && !(pulse_->value() > 0)) {
      // Connected at its full level: the dots flow on the slow repeating loop rather than on the
      // timer.
      if (state == ConnState::connected && level_->value() > 1.95) {
        stopIdleTicker();
        setLoopPeriod(kStandingPeriod);
        return;
      }
      // A running timer is kept, so its base and start are not reset on every pass.
      if (idleTimer_)
        return;
      loop_->stop();
      // The timer counts from the loop's current value and the present time, so the phase
      // continues where the loop stopped.
      idleBase_ = loop_->value();
      idleStart_ = place().tree().now();
      idleTimer_ = every(place(), kIdleTick, [this] {
        if (!mounted())
          return;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(place().tree().now() - idleStart_)
                .count();
        // With a base of 0.9 and 250 ms elapsed, 0.9 + 250/1400 ≈ 1.079 wraps to about 0.079.
        loop_->setValue(std::fmod(idleBase_ + static_cast<double>(ms) / 1400, 1.0));
      });
      return;
    }
    stopIdleTicker();
    // Something is moving: the loop repeats at its normal 1400 ms on frames.
    setLoopPeriod(std::nullopt);
  }

  void setLoopPeriod(std::optional<base::Duration> p) {
    // Called on every driver pass; a loop already repeating at the asked period is left as it is.
    if (loop_->isAnimating() && p == loopPeriod_)
      return;
    loopPeriod_ = p;
    loop_->repeat(p.value_or(kLoopPeriod));
  }

  void stopIdleTicker() { idleTimer_.cancel(); }

  std::unique_ptr<AnimationController> level_, loop_, pulse_;
  int direction_ = 1;
  TimerHandle idleTimer_;
  base::SteadyTime idleStart_{};
  double idleBase_ = 0;
  std::optional<base::Duration> loopPeriod_;
  bool tickersOn_ = true;
  bool pulseWaiting_ = false;
  bool levelRan_ = false, pulseRan_ = false;
  TimerHandle pulseStart_;
  TimerHandle driverSoon_;
  Repaint repaint_;
  std::vector<Subscription> subs_;
};

std::unique_ptr<StateBase> Scene::createState() const {
  return std::make_unique<SceneState>();
}

// A missing notifier counts as allowed; of the lifecycle states only hidden and paused mute, so
// inactive and detached do not.
bool animationsAllowed(const ConnectionVisual& v) {
  if (v.windowActive && !v.windowActive->value())
    return false;
  if (v.lifecycle) {
    const LifecycleState s = v.lifecycle->value();
    if (s == LifecycleState::hidden || s == LifecycleState::paused)
      return false;
  }
  return true;
}

// Listens to the window and the app's life cycle and mutes the scene's tickers through a switch.
class VisualState final : public State<ConnectionVisual> {
  void initState() override { subscribe(); }
  // Resubscribes only when a notifier pointer changes.
  void didUpdate(const ConnectionVisual& old) override {
    if (old.windowActive != view().windowActive || old.lifecycle != view().lifecycle)
      subscribe();
  }
  void dispose() override {
    windowSub_.cancel();
    lifecycleSub_.cancel();
  }
  // Each build reads both notifiers' current values; the subscriptions below call changed() on any
  // notification.
  ViewRef build(Place&) override { return TickerSwitch(animationsAllowed(view()), Scene(view())); }
  void subscribe() {
    windowSub_ =
        view().windowActive ? view().windowActive->listen([this] { changed(); }) : Subscription();
    lifecycleSub_ =
        view().lifecycle ? view().lifecycle->listen([this] { changed(); }) : Subscription();
  }
  Subscription windowSub_, lifecycleSub_;
};

class SceneStill : public StatelessView {
 public:
  SceneStill(ConnState state, double size, SceneMoment moment)
      : state(state), size(size), moment(moment) {}
  // No controllers or timers: the level defaults to the state's own level, and the rest comes from
  // the moment.
  ViewRef build(Place& place) const override {
    const ConnectionScenePainter p{.level = moment.level.value_or(levelForState(state)),
                                   .phase = moment.phase,
                                   .pulse = moment.pulse,
                                   .direction = moment.direction,
                                   .state = state,
                                   .levelAnimating = moment.levelAnimating,
                                   .darkTheme = themeOf(place).brightness == Brightness::dark};
    return Painted([p](Canvas& c, Size s) { p.paint(c, s); }, {size, 0.78 * size});
  }
  ConnState state;
  double size;
  SceneMoment moment;
};

}  // namespace

// Names match exactly and case-sensitively; any other string reads as resumed.
LifecycleState lifecycleStateNamed(std::string_view name) {
  if (name == "inactive")
    return LifecycleState::inactive;
  if (name == "hidden")
    return LifecycleState::hidden;
  if (name == "paused")
    return LifecycleState::paused;
  if (name == "detached")
    return LifecycleState::detached;
  return LifecycleState::resumed;
}

std::unique_ptr<StateBase> ConnectionVisual::createState() const {
  return std::make_unique<VisualState>();
}

ViewRef connectionSceneAt(ConnState state, double size, SceneMoment moment) {
  return SceneStill(state, size, moment);
}

namespace internal {

ConnectionScenePainter LiveScene::frame() const {
  // Read at paint time, so each repaint shows the controllers' latest values.
  return {.level = level->value(),
          .phase = loop->value(),
          .pulse = pulse->value(),
          .direction = direction,
          .state = state,
          .levelAnimating = level->isAnimating(),
          .darkTheme = darkTheme};
}

}  // namespace internal

}  // namespace zivo::screens
