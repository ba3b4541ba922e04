/*
 * Implements tickers, animation controllers, view timers and the frame clock. A Ticker registers
 * with its node's view tree, and while it is active the tree calls tick each frame. Elapsed time
 * is banked time plus the time since the last (re)start, so a muted span adds nothing, and each
 * tick asks for the next frame. AnimationController drives its value from a Ticker, either toward
 * a target along a curve or round and round for repeat, and notifies value listeners and separate
 * status listeners. after and every schedule on the tree's host, and FrameClock gathers frame
 * requests into one timer firing at most every kInterval.
 */
#include "toolkit/ui/animation.h"

#include <cmath>
#include <memory>

#include "toolkit/ui/node.h"
#include "toolkit/ui/scopes.h"
#include "toolkit/ui/tree.h"

namespace zivo::ui {

namespace {
double seconds(base::Duration d) {
  return std::chrono::duration<double>(d).count();
}
// Scales a duration by k, clamping k at 0 so a value past the target never yields a negative run;
// for example, 200 ms at k 0.5 gives 100 ms.
base::Duration scaled(base::Duration d, double k) {
  return std::chrono::duration_cast<base::Duration>(d * std::max(0.0, k));
}
}  // namespace

// The Place is used as the Node it is. The ticker registers with that node's tree here and
// unregisters in the destructor, so the node must outlive it.
Ticker::Ticker(Place& place, OnTick onTick)
    : node_(static_cast<Node*>(&place)), onTick_(std::move(onTick)) {
  node_->viewTree()->addTicker(this);
}

Ticker::~Ticker() {
  node_->viewTree()->removeTicker(this);
}

// Clears the start frame and all banked time, so the next tick counts from 0 at its own frame
// time, and asks the tree for that frame.
void Ticker::start() {
  active_ = true;
  since_.reset();
  banked_ = last_ = {};
  node_->viewTree()->requestFrame();
}

// Only marks the ticker inactive: the next tick returns early and asks for no frame, so frames
// stop.
void Ticker::stop() {
  active_ = false;
}

bool Ticker::wantsFrame() {
  return active_ && TickerSwitch::of(*node_);
}

void Ticker::tick(base::SteadyTime t) {
  if (!active_)
    return;
  // Read each frame: the node depends on the switches, so turning one back on brings a frame.
  if (!TickerSwitch::of(*node_)) {
    // On the first muted frame, the elapsed time so far is banked and the start is forgotten, so
    // time while muted is not counted; later muted frames change nothing.
    if (!muted_) {
      muted_ = true;
      banked_ = last_;
      since_.reset();
    }
    return;
  }
  // The first tick after start or after unmuting starts the count here. For example, with 1 s
  // banked and since_ set at the resuming frame, a tick 100 ms later reports 1.1 s.
  if (muted_ || !since_) {
    muted_ = false;
    since_ = t;
  }
  last_ = banked_ + (t - *since_);
  if (auto fn = onTick_)
    fn(last_);
  // active_ is read again after the callback, because the callback may stop the ticker, as a
  // controller does when it reaches its target.
  if (active_)
    node_->viewTree()->requestFrame();
}

// The initial status follows the starting value: 1 or more is completed, anything else is
// dismissed.
AnimationController::AnimationController(Place& place, base::Duration duration, double value)
    : ticker_(place, [this](base::Duration e) { onTick(e); }),
      duration_(duration),
      value_(value),
      status_(value >= 1 ? AnimationStatus::completed : AnimationStatus::dismissed) {}

// Runs to 1 over the share of the duration still to go: from 0.5 with 200 ms, that is 100 ms. If
// animateTo found nothing to run, the ticker is off and the status ends as completed.
void AnimationController::forward(std::optional<double> from) {
  if (from)
    value_ = *from;
  animateTo(1, scaled(duration_, 1 - value_));
  setStatus(ticker_.active() ? AnimationStatus::forward : AnimationStatus::completed);
}

// Runs to 0 over the value's share of the duration, so 0.5 takes half of it; from 0 there is
// nothing to run, and the status ends as dismissed.
void AnimationController::reverse(std::optional<double> from) {
  if (from)
    value_ = *from;
  animateTo(0, scaled(duration_, value_));
  setStatus(ticker_.active() ? AnimationStatus::reverse : AnimationStatus::dismissed);
}

// Records the start, target and curve that onTick interpolates between, and cancels any repeat.
// Without an explicit duration, it uses the controller's duration times the distance: 200 ms over
// a distance of 0.25 gives 50 ms.
void AnimationController::animateTo(double target, std::optional<base::Duration> duration,
                                    Curve curve) {
  period_.reset();
  from_ = value_;
  to_ = target;
  curve_ = std::move(curve);
  run_ = duration ? *duration : scaled(duration_, std::fabs(target - value_));
  // A zero run or zero distance jumps straight to the target; setValue then notifies listeners and
  // sets completed or dismissed at the ends.
  if (run_ <= base::Duration::zero() || target == value_) {
    ticker_.stop();
    setValue(target);
    return;
  }
  setStatus(target >= from_ ? AnimationStatus::forward : AnimationStatus::reverse);
  ticker_.start();
}

// The current value becomes the phase, so from 0.5 with a 1 s period the value is 0.75 after 250
// ms and has wrapped to 0.25 after 750 ms.
void AnimationController::repeat(base::Duration period) {
  period_ = period;
  phase_ = value_;
  setStatus(AnimationStatus::forward);
  ticker_.start();
}

// Leaves the value and status as they are; only the ticking and any repeat end.
void AnimationController::stop() {
  ticker_.stop();
  period_.reset();
}

// Listeners hear only a real change, but the status is set either way; a value strictly between 0
// and 1 leaves the status as it was.
void AnimationController::setValue(double v) {
  ticker_.stop();
  period_.reset();
  const bool changed = v != value_;
  value_ = v;
  if (changed)
    notifyListeners();
  if (v >= 1)
    setStatus(AnimationStatus::completed);
  else if (v <= 0)
    setStatus(AnimationStatus::dismissed);
}

Subscription AnimationController::listenStatus(std::function<void(AnimationStatus)> fn) {
  // The wrapper reads status_ when it is notified, so each listener gets the status current at
  // that moment.
  return statusListeners_.listen([this, fn = std::move(fn)] { fn(status_); });
}

void AnimationController::setStatus(AnimationStatus s) {
  if (s == status_)
    return;
  status_ = s;
  statusListeners_.notifyListeners();
}

void AnimationController::onTick(base::Duration elapsed) {
  if (period_) {
    const double p = seconds(*period_);
    // Adds elapsed/period to the phase and wraps the result into [0, 1); a period of 0 or less
    // pins the value at 0.
    value_ = p > 0 ? std::fmod(phase_ + seconds(elapsed) / p, 1.0) : 0;
    notifyListeners();
    return;
  }
  // t is the fraction of the run done; run_ is positive here, because animateTo returns early on a
  // zero run.
  const double t = seconds(elapsed) / seconds(run_);
  if (t >= 1) {
    ticker_.stop();
    value_ = to_;
    notifyListeners();
    // At the end, a rise to 1 or more completes and a fall to 0 or less dismisses; a target
    // strictly inside (0, 1) keeps forward or reverse.
    setStatus(to_ >= from_ ? (to_ >= 1 ? AnimationStatus::completed : status_)
                           : (to_ <= 0 ? AnimationStatus::dismissed : status_));
    return;
  }
  // Before the end, the curve maps the time fraction to progress; with linear at t 0.5, a run from
  // 0 to 1 gives 0.5.
  value_ = lerp(from_, to_, curve_(t));
  notifyListeners();
}

// Without a host there is no clock, so an empty handle is returned and fn never runs.
TimerHandle after(Place& place, base::Duration delay, std::function<void()> fn) {
  TreeHost* host = place.tree().host();
  if (!host)
    return {};
  return host->after(delay, std::move(fn));
}

namespace {

// One repeating timer: each firing schedules the next; the handle's end stops it.
struct Repeater : std::enable_shared_from_this<Repeater> {
  TreeHost* host;
  base::Duration period;
  std::function<void()> fn;
  TimerHandle next;
  // Each firing arms the next one before it calls fn. The timer holds only a weak pointer, so once
  // the handle has dropped the Repeater, a firing that still arrives finds nothing and stops.
  void arm() {
    std::weak_ptr<Repeater> weak = shared_from_this();
    next = host->after(period, [weak] {
      if (auto self = weak.lock()) {
        self->arm();
        auto f = self->fn;
        f();
      }
    });
  }
};

}  // namespace

// The handle's function holds the lasting strong reference; running it cancels the pending timer
// and drops the Repeater.
TimerHandle every(Place& place, base::Duration period, std::function<void()> fn) {
  TreeHost* host = place.tree().host();
  if (!host)
    return {};
  auto r = std::make_shared<Repeater>();
  r->host = host;
  r->period = period;
  r->fn = std::move(fn);
  r->arm();
  return TimerHandle([r]() mutable {
    r->next.cancel();
    r.reset();
  });
}

// A request made while a timer is pending joins that frame. Otherwise, the wait is what is left of
// kInterval since the last frame: about 11.7 ms if the last frame was 5 ms ago, and zero if there
// was none or it is older.
void FrameClock::requestFrame(FrameCallback cb) {
  pending_.push_back(std::move(cb));
  if (timer_)
    return;
  const base::SteadyTime now = host_.now();
  base::Duration wait{};
  if (last_ && now - *last_ < kInterval)
    wait = kInterval - (now - *last_);
  timer_ = host_.after(wait, [this] { run(); });
}

void FrameClock::run() {
  // The handle is spent; dropping it must not cancel anything else.
  TimerHandle spent = std::move(timer_);
  (void)spent;
  // Every pending callback gets the same frame time. Moving the list out first lets callbacks
  // request the next frame, which starts a fresh timer because timer_ is now empty.
  last_ = host_.now();
  std::vector<FrameCallback> now = std::move(pending_);
  pending_.clear();
  for (auto& cb : now)
    cb(*last_);
}

}  // namespace zivo::ui
