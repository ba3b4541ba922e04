/*
 * Holds the stateful parts of the buttons, the switch and the progress indicators, together with
 * the three buttons that are built on InkWell. Each state class makes its own AnimationController
 * in initState, stops it in dispose, and hands a raw pointer to it to the Painted view it builds.
 * Every build copies the view options and state fields into locals, so the paint lambdas capture
 * plain values and not the state. The createState factories at the end pair each public view with
 * its hidden state class.
 */
#include "toolkit/ui/components.h"

#include <cmath>
#include <numbers>

#include "toolkit/ui/animation.h"
#include "toolkit/ui/decoration.h"
#include "toolkit/ui/icon.h"
#include "toolkit/ui/layout.h"
#include "toolkit/ui/overlays.h"
#include "toolkit/ui/pressable.h"
#include "toolkit/ui/scopes.h"
#include "toolkit/ui/text.h"
#include "toolkit/ui/theme.h"

namespace zivo::ui {

namespace {

using namespace std::chrono_literals;

class InkWellState final : public State<InkWell> {
  void initState() override { ripple_ = std::make_unique<AnimationController>(place(), 300ms); }
  void dispose() override { ripple_->stop(); }

  ViewRef build(Place&) override {
    const InkWell::Options& o = view().options;
    // An InkWell with no onTap is disabled, so it never draws a hover or press layer.
    const bool enabled = static_cast<bool>(o.onTap);
    const Color content = o.content;
    const Radii radii = o.radii;
    const bool circle = o.circle;
    // This is a snapshot of the press point and ripple flag, so the painter only sees a new press
    // once the state has been built again.
    const Point at = pressAt_;
    AnimationController* ripple = ripple_.get();
    const bool showRipple = rippling_;
    ViewRef child = view().child;
    return Pressable(
        {.onTap = o.onTap,
         .autofocus = o.autofocus,
         .ring = FocusRing{.radii = radii, .circle = circle, .fill = o.fill},
         .onPress =
             [this](bool down, Point p) {
               // Only the press going down starts a ripple, and the release does not cut it short.
               if (down)
                 changed([&] {
                   pressAt_ = p;
                   rippling_ = true;
                   // Each new press starts the ripple over from 0 at the new point.
                   ripple_->forward(0);
                 });
             }},
        [=](const PressState& s) -> ViewRef {
          // The keyboard focus is the ring's to show (pressable.h).
          const double layer = !enabled ? 0 : s.pressed ? 10 : s.hovered ? 8 : 0;
          ViewRef ink = Painted(
              [=](Canvas& canvas, Size size) {
                // A circle well uses half its shorter side as the radius, so a 36 × 36 well gets
                // radius 18.
                const RRect shape{
                    Rect::fromSize(size),
                    circle ? Radii::all(std::min(size.width, size.height) / 2) : radii};
                CanvasSaver saver(canvas);
                canvas.clipRRect(shape);
                if (layer > 0)
                  canvas.drawRect(Rect::fromSize(size), Paint::fill(content.atOpacity(layer)));
                if (showRipple) {
                  // The radius is the distance to the farthest corner, so the ripple covers the
                  // whole shape wherever it was pressed. In a 100 × 40 well pressed at (10, 10),
                  // the corners are 14.1, 90.6, 31.6 and 94.9 away, so far = 94.9.
                  const double far =
                      std::max({std::hypot(at.x, at.y), std::hypot(size.width - at.x, at.y),
                                std::hypot(at.x, size.height - at.y),
                                std::hypot(size.width - at.x, size.height - at.y)});
                  // The circle reaches full size at t = 0.7, and its opacity runs 10 × min(1, (1 −
                  // t) / 0.3). At t = 0.85 that is 5 %, which is alpha round(5 × 2.55) = 13. At t
                  // = 1 it is 0, so a finished ripple draws nothing visible.
                  const double t = ripple->value();
                  // 10 % while it grows, fading out over the last third.
                  canvas.drawCircle(
                      at, far * std::min(1.0, t / 0.7),
                      Paint::fill(content.atOpacity(10 * std::min(1.0, (1 - t) / 0.3))));
                }
              },
              {}, nullptr, std::nullopt, ripple);
          // The ink is pinned to all four edges, so it covers exactly the child's area and is
          // drawn on top of it.
          return Stack(
              {child, Placed({.start = 0, .top = 0, .end = 0, .bottom = 0}, std::move(ink))},
              {.alignment = {0, 0}});
        });
  }

  std::unique_ptr<AnimationController> ripple_;
  bool rippling_ = false;
  Point pressAt_;
};

// Keeps a progress share within 0 to 1, so a value of 1.3 draws as full and −0.2 draws as empty.
double clamp01(double v) {
  return std::clamp(v, 0.0, 1.0);
}

class SwitchState final : public State<Switch> {
  void initState() override {
    // The controller starts at the current value, so a switch that first appears on shows its
    // thumb already at the end, with no slide.
    slide_ = std::make_unique<AnimationController>(place(), 150ms, view().value ? 1 : 0);
  }
  void didUpdate(const Switch& old) override {
    // The switch slides only when the value really changes. forward moves it toward on (t = 1) and
    // reverse moves it toward off.
    if (old.value != view().value)
      view().value ? slide_->forward() : slide_->reverse();
  }
  void dispose() override { slide_->stop(); }
  ViewRef build(Place& place) override {
    const ComponentStyles& s = themeOf(place).components;
    const bool enabled = static_cast<bool>(view().onChanged);
    AnimationController* slide = slide_.get();
    const TextDirection dir = DirectionScope::of(place);
    const Color trackOn = s.switchTrackOn, trackOff = s.switchTrackOff, thumbOn = s.switchThumbOn,
                thumbOff = enabled ? s.switchThumbOff : themeOf(place).colors.onSurfaceVariant;
    ViewRef track = Painted(
        [=](Canvas& c, Size size) {
          const double t = slide->value();
          // A disabled switch keeps its track, so it is as plain to see as an enabled one beside
          // it; its hollow thumb is what tells it cannot be moved.
          c.drawRRect({Rect::fromSize(size), Radii::all(size.height / 2)},
                      Paint::fill(lerp(trackOff, trackOn, t)));
          const double r = lerp(8, 12, t);
          // The thumb centre runs 16 px in from each end, so on the 52-wide track it goes from x =
          // 16 to x = 36.
          const double x0 = 16, x1 = size.width - 16;
          // In right-to-left text the ends swap, so "on" sits at the left.
          const double x = dir == TextDirection::ltr ? lerp(x0, x1, t) : lerp(x1, x0, t);
          const Color thumb = lerp(thumbOff, thumbOn, t);
          if (enabled)
            c.drawCircle({x, size.height / 2}, r, Paint::fill(thumb));
          else
            c.drawCircle({x, size.height / 2}, r - 1, Paint::stroke(thumb, 2));
        },
        {52, 32}, nullptr, std::nullopt, slide);
    // Without an InkWell the disabled switch takes no taps and no focus.
    if (!enabled)
      return track;
    const bool value = view().value;
    auto changedFn = view().onChanged;
    // A tap only reports !value. The thumb moves only after the owner passes the new value back
    // and didUpdate sees the change. The focus ring gets the track's current colour.
    return InkWell({.onTap = [changedFn, value] { changedFn(!value); },
                    .content = trackOn,
                    .radii = Radii::all(16),
                    .fill = value ? trackOn : trackOff},
                   std::move(track));
  }
  std::unique_ptr<AnimationController> slide_;
};

// A progress indicator's motion: round every 1.4 s while it has no value to show, still otherwise.
void runWhileUnknown(AnimationController& motion, const std::optional<double>& value) {
  // A known value stops the motion, and an unknown one loops it every 1.4 s.
  if (value)
    motion.stop();
  else
    motion.repeat(1400ms);
}

class RingState final : public State<ProgressRing> {
  void initState() override {
    spin_ = std::make_unique<AnimationController>(place(), 1400ms);
    runWhileUnknown(*spin_, view().value);
  }
  void didUpdate(const ProgressRing& old) override {
    // The motion is reset only when a value appears or disappears, so a determinate value that
    // keeps changing never restarts it.
    if (old.value.has_value() != view().value.has_value())
      runWhileUnknown(*spin_, view().value);
  }
  void dispose() override { spin_->stop(); }
  ViewRef build(Place& place) override {
    const Color color = view().color.value_or(themeOf(place).colors.primary);
    const std::optional<double> value = view().value;
    const double stroke = view().stroke;
    AnimationController* spin = spin_.get();
    return Painted(
        [=](Canvas& c, Size s) {
          // The stroke is centred on the arc, so the circle is inset by half a stroke on each
          // side. With size 40 and stroke 4, d = 36 and the rect is (2, 2, 36, 36).
          const double d = std::min(s.width, s.height) - stroke;
          const Rect r{(s.width - d) / 2, (s.height - d) / 2, d, d};
          const Paint p = Paint::stroke(color, stroke, StrokeCap::round);
          constexpr double kTop = -std::numbers::pi / 2;
          if (value) {
            // The arc starts at the top (−π/2), and a value of 0.25 sweeps π/2, a quarter turn.
            c.drawArc(r, kTop, 2 * std::numbers::pi * clamp01(*value), false, p);
            return;
          }
          const double t = spin->value();
          // Without a value, a three-quarter arc is drawn with its start turned by t full turns.
          c.drawArc(r, kTop + 2 * std::numbers::pi * t, std::numbers::pi * 1.5, false, p);
        },
        {view().size, view().size}, nullptr, value ? std::optional<std::uint64_t>() : std::nullopt,
        value ? nullptr : spin);
  }
  std::unique_ptr<AnimationController> spin_;
};

class BarState final : public State<ProgressBar> {
  void initState() override {
    run_ = std::make_unique<AnimationController>(place(), 1400ms);
    runWhileUnknown(*run_, view().value);
  }
  void didUpdate(const ProgressBar& old) override {
    if (old.value.has_value() != view().value.has_value())
      runWhileUnknown(*run_, view().value);
  }
  void dispose() override { run_->stop(); }
  ViewRef build(Place& place) override {
    const Theme& th = themeOf(place);
    const Color fill = view().color.value_or(th.colors.primary);
    const Color track = th.colors.surfaceVariant;
    const std::optional<double> value = view().value;
    const TextDirection dir = DirectionScope::of(place);
    AnimationController* run = run_.get();
    return Painted(
        [=](Canvas& c, Size s) {
          c.drawRRect({Rect::fromSize(s), Radii::all(s.height / 2)}, Paint::fill(track));
          // A segment of 40 % enters at the start side and leaves at the end, clipped to the track.
          double from = 0, to = s.width * clamp01(value.value_or(0));
          if (!value) {
            const double seg = s.width * 0.4;
            // The segment head travels 0 to width + seg. On a 200 px bar (seg 80), t = 0.1 gives
            // 0–28, t = 0.5 gives 60–140, and t = 1 gives 200–200, an empty segment.
            from = std::max(0.0, run->value() * (s.width + seg) - seg);
            to = std::min(s.width, run->value() * (s.width + seg));
          }
          const double w = to - from;
          // Nothing is drawn for an empty fill, such as a value of 0 or the segment at the very
          // start or end of its run.
          if (w <= 0)
            return;
          // In right-to-left text the fill is mirrored, so the span 0–28 on a 200 px bar is drawn
          // at x = 172.
          const double x = dir == TextDirection::ltr ? from : s.width - to;
          c.drawRRect({{x, 0, w, s.height}, Radii::all(s.height / 2)}, Paint::fill(fill));
        },
        {kInfinity, 6}, nullptr, std::nullopt, value ? nullptr : run);
  }
  std::unique_ptr<AnimationController> run_;
};

}  // namespace

std::unique_ptr<StateBase> InkWell::createState() const {
  return std::make_unique<InkWellState>();
}
std::unique_ptr<StateBase> Switch::createState() const {
  return std::make_unique<SwitchState>();
}
std::unique_ptr<StateBase> ProgressRing::createState() const {
  return std::make_unique<RingState>();
}
std::unique_ptr<StateBase> ProgressBar::createState() const {
  return std::make_unique<BarState>();
}

ViewRef TextButton::build(Place& place) const {
  const Theme& th = themeOf(place);
  const bool enabled = static_cast<bool>(onPressed);
  TextStyle style = th.type.button;
  if (!enabled)
    style.color = th.colors.onSurface.atOpacity(38);
  return InkWell({.onTap = onPressed, .content = th.colors.primary, .radii = Radii::all(16)},
                 Limits({64, kInfinity, 32, 32},
                        Padding(Insets::symmetric(12, 0),
                                Row({Text(label, style, {.maxLines = 1, .ellipsis = true})},
                                    {.mainSize = MainSize::min, .mainAlign = MainAlign::center}))));
}

ViewRef FilledButton::build(Place& place) const {
  const Theme& th = themeOf(place);
  const bool enabled = static_cast<bool>(onPressed);
  TextStyle style = th.type.button;
  style.color = enabled ? th.colors.onPrimary : th.colors.onSurface.atOpacity(38);
  // A disabled fill is on-surface at alpha round(12 × 2.55) = 31. The same fill is painted by
  // Decorated beneath the ink and passed to InkWell for its focus ring.
  const Color fill = enabled ? th.colors.primary : th.colors.onSurface.atOpacity(12);
  std::vector<ViewRef> content;
  if (!icon.empty()) {
    // The icon uses the label's colour, so it dims along with the label when the button is
    // disabled.
    content.push_back(Icon(icon, 18, style.color));
    content.push_back(SizedArea(8, 0));
  }
  content.push_back(Text(label, style, {.maxLines = 1, .ellipsis = true}));
  return Decorated(
      {.fill = fill, .radii = Radii::all(20)},
      InkWell({.onTap = onPressed,
               .content = th.colors.onPrimary,
               .radii = Radii::all(20),
               .autofocus = autofocus,
               .fill = fill},
              Limits({64, kInfinity, 40, 40},
                     Padding(Insets::symmetric(24, 0),
                             Row(std::move(content),
                                 {.mainSize = MainSize::min, .mainAlign = MainAlign::center})))));
}

ViewRef IconButton::build(Place& place) const {
  const Theme& th = themeOf(place);
  const bool enabled = static_cast<bool>(onPressed);
  Color c = options.color.value_or(th.colors.onSurfaceVariant);
  // When disabled, the colour always becomes the dimmed on-surface, even if a custom colour was
  // given.
  if (!enabled)
    c = th.colors.onSurface.atOpacity(38);
  const double side = options.compact ? 32 : 36;
  ViewRef button = InkWell({.onTap = onPressed, .content = c, .circle = true},
                           SizedArea(side, side, Center(Icon(icon, options.iconSize, c))));
  // A tooltip wraps the button only when its text is non-empty.
  if (options.tooltip.empty())
    return button;
  return Tooltip(options.tooltip, std::move(button));
}

}  // namespace zivo::ui
