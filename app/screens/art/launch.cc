/*
 * Paints the launch animation one frame at a time and plays it once through an animation
 * controller. PopInScenePainter::paint turns a progress value into a strip of ground and three
 * mounds with holes. Above each hole it draws a figure whose height comes from popInProgress and
 * clips it at the hole line. The last figure stays up, and a glow and a check badge join it.
 * LaunchAnimationState owns the controller, rebuilds on every value and calls onDone on
 * completion. Its build hands Painted a painter copy together with that painter's version.
 */
#include "app/screens/art/launch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "app/screens/theme/glow.h"
#include "app/screens/theme/theme.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

using namespace ui;

namespace {

constexpr double kPi = std::numbers::pi;
// The share of the run a figure takes to rise or to sink.
constexpr double kPop = 0.07;

constexpr Color kCheck = Color::rgb(0xFFFFFF);

// The figure with its top at `top`, centred on `x`; `look` (-1 to 1) turns the face, eyes and
// nose sideways.
void paintFigure(Canvas& c, double u, double x, double top, double look, bool happy) {
  // Sideways shift of the features: with look in -1..1 it reaches at most 4 units. The face oval
  // moves only 0.6 of it, so dot eyes and nose turn further than the face.
  const double f = 4 * u * look;
  c.drawRRect(
      {Rect::fromLTRB(x - 16 * u, top, x + 16 * u, top + 52 * u), Radii{16 * u, 16 * u, 0, 0}},
      Paint::fill(kMascotFur));
  c.drawOval(Rect::around({x + 0.6 * f, top + 19 * u}, 17 * u, 19 * u), Paint::fill(kMascotFace));
  for (double side : {-1.0, 1.0}) {
    if (happy) {
      Paint arc = Paint::stroke(kMascotEyes, 1.4 * u, StrokeCap::round);
      // Happy eyes are arcs from π+0.2 sweeping π-0.4, which trims 0.2 radians off each end of a
      // half ellipse. Unlike the dot eyes, they ignore `f`.
      c.drawArc(Rect::around({x + side * 5.5 * u, top + 15 * u}, 5 * u, 4 * u), kPi + 0.2,
                kPi - 0.4, false, arc);
    } else {
      c.drawCircle({x + side * 5.5 * u + f, top + 14 * u}, 1.6 * u, Paint::fill(kMascotEyes));
    }
  }
  const Point nose{x + f, top + 21 * u};
  c.drawOval(Rect::around(nose, 6 * u, 8.5 * u), Paint::fill(kMascotPink));
  const Paint whisker = Paint::stroke(kMascotWhiskers, 0.8 * u, StrokeCap::round);
  // For k = ±1.5, each side gets two whiskers that run from 5 to 14 units out from the nose and
  // spread to twice their starting offset.
  for (double k : {-1.5, 1.5}) {
    c.drawLine({nose.x - 5 * u, nose.y + k * u}, {nose.x - 14 * u, nose.y + 2 * k * u}, whisker);
    c.drawLine({nose.x + 5 * u, nose.y + k * u}, {nose.x + 14 * u, nose.y + 2 * k * u}, whisker);
  }
  for (double side : {-1.0, 1.0})
    c.drawOval(Rect::around({x + side * 13 * u, top + 33 * u}, 11 * u, 8 * u),
               Paint::fill(kMascotPink));
}

}  // namespace

double popInProgress(double t, double start, double end, bool stay) {
  // At t == start the rise is the ease of 0. At t == end a figure that doesn't stay gets the
  // ease-in of 0 for its fall.
  if (t < start || (!stay && t > end))
    return 0;
  // Example with start 0.02 at t = 0.055: (0.035)/0.07 = 0.5 is fed to the ease-out-back.
  const double rise = kEaseOutBack(std::clamp((t - start) / kPop, 0.0, 1.0));
  if (stay)
    return rise;
  const double fall = kEaseIn(std::clamp((end - t) / kPop, 0.0, 1.0));
  // While both apply, the lower one wins. The fall stays at 1 until the last 0.07, so it caps the
  // rise's overshoot at 1 for a figure that sinks.
  return std::min(rise, fall);
}

void PopInScenePainter::paint(Canvas& c, Size size) const {
  // Written as a negation so that a NaN width also paints nothing.
  if (!(size.width > 0))
    return;
  const double t = progress;
  // A 300×165 frame gives u = 1, cx = 150, ground at 128.7 and hole line at 111.7.
  const double u = size.width / 300, cx = size.width / 2;
  const double gy = 0.78 * size.height, hy = gy - 17 * u;
  const Color soil = Color::rgb(dark ? 0x6A533E : 0x8A6A4C);
  const Color ground = Color::rgb(dark ? 0x4E3C2C : 0x6E5238);

  // The windows overlap by 0.02: the right figure starts rising while the left one sinks, and
  // likewise the middle one after the right.
  const double rise[3] = {popInProgress(t, 0.02, 0.32, false), popInProgress(t, 0.30, 0.60, false),
                          popInProgress(t, 0.58, 1, true)};
  // One full sine cycle over each 0.3 window. The right figure turns the opposite way to the left
  // one, and the middle figure looks straight ahead.
  const double look[3] = {std::sin(2 * kPi * std::clamp((t - 0.02) / 0.3, 0.0, 1.0)),
                          -std::sin(2 * kPi * std::clamp((t - 0.30) / 0.3, 0.0, 1.0)), 0};
  // The finale ramps from 0 at t = 0.7 to 1 at t = 0.85; for example, t = 0.76 gives s = 0.4.
  const double s = std::clamp((t - 0.7) / 0.15, 0.0, 1.0);

  c.drawRRect({Rect::fromLTRB(cx - 145 * u, gy, cx + 145 * u, gy + 4 * u), Radii::all(2 * u)},
              Paint::fill(ground));
  const double holes[3] = {cx - 95 * u, cx + 95 * u, cx};
  for (int i = 0; i < 3; ++i) {
    const double hx = holes[i];
    if (i == 2 && s > 0) {
      // The radius grows from 0.6 to 1 of 70 units. At s = 0.4 it is 70 × 0.76 = 53.2, with the
      // glow at opacity 30 × 0.4 = 12.
      const double r = 70 * u * (0.4 * s + 0.6);
      // Grown, the glow reaches past the frame's bottom: it fades out under the ground.
      paintGlow(c, {hx, hy - 6 * u}, r, kConnectedGreen.atOpacity(30 * s), gy, size.height);
    }
    Path mound;
    // Half an ellipse, 38 units wide on each side and 20 high, standing on the ground line.
    mound.moveTo({hx - 38 * u, gy})
        .arcTo(38 * u, 20 * u, 0, false, true, {hx + 38 * u, gy})
        .close();
    c.drawPath(mound, Paint::fill(soil));
    const Rect hole = Rect::around({hx, hy}, 34 * u, 10 * u);
    c.drawOval(hole, Paint::fill(kMascotHole));
    // Skips the save and clip while the figure is hidden; at rise 0 its top sits 4 units under the
    // hole line.
    if (rise[i] > 0.001) {
      CanvasSaver saver(c);
      c.clipRect(Rect::fromLTRB(0, 0, size.width, hy));
      // Rise 1 puts the top 36 units above the hole line. The overshoot of about 1.1 takes it some
      // 4 units higher. The middle figure's eyes turn happy once s passes 0.5, at t ≈ 0.775.
      paintFigure(c, u, hx, hy + 4 * u - 40 * u * rise[i], look[i], i == 2 && s > 0.5);
    }
    // The rim is drawn after the clipped figure so that it lies across the figure's base.
    c.drawArc(hole, 0, kPi, false, Paint::stroke(soil, 3.5 * u));
  }
  if (s > 0) {
    // The badge size follows the ease-out-back of s, overshoot included. The check's stroke width
    // is not scaled.
    const double k = kEaseOutBack(s);
    // For 300×165 the badge centre is (176, 62.7).
    const double bx = cx + 26 * u, by = gy - 66 * u;
    c.drawCircle({bx, by}, 9 * u * k, Paint::fill(kConnectedGreen));
    Path check;
    check.moveTo({bx - 4 * u * k, by})
        .lineTo({bx - u * k, by + 3 * u * k})
        .lineTo({bx + 4.5 * u * k, by - 3.5 * u * k});
    Paint mark = Paint::stroke(kCheck, 2 * u, StrokeCap::round);
    mark.join = StrokeJoin::round;
    c.drawPath(check, mark);
  }
}

std::uint64_t PopInScenePainter::version() const {
  // A progress of 0 to 1 has the sign bit clear, so shifting it out loses nothing.
  return (std::bit_cast<std::uint64_t>(progress) << 1) | (dark ? 1 : 0);
}

namespace {

// The controller is built in initState from this state's place. It lives until dispose, and build
// reads its value on every rebuild.
class LaunchAnimationState final : public State<LaunchAnimation> {
  std::unique_ptr<AnimationController> run_;
  Subscription value_, status_;

  void initState() override {
    run_ = std::make_unique<AnimationController>(place(), LaunchAnimation::kDuration);
    // Every new value calls changed(), so build runs and hands Painted a painter with the new
    // progress.
    value_ = run_->listen([this] { changed(); });
    status_ = run_->listenStatus([this](AnimationStatus s) {
      // Reads view() when completion comes, so the current widget's onDone is used.
      if (s == AnimationStatus::completed && view().onDone)
        view().onDone();
    });
    run_->forward(0);
  }
  void dispose() override {
    // Cancelling both subscriptions first means nothing the controller reports later reaches
    // changed() or onDone. This is why removing the view early never calls onDone.
    value_.cancel();
    status_.cancel();
    run_->stop();
  }
  ViewRef build(Place& place) override {
    // Built from the current value and theme. The lambda keeps its own copy of the painter.
    const PopInScenePainter painter{run_->value(), themeOf(place).brightness == Brightness::dark};
    const double w = view().width;
    return Painted([painter](Canvas& c, Size s) { painter.paint(c, s); }, {w, 0.55 * w}, nullptr,
                   painter.version());
  }
};

}  // namespace

std::unique_ptr<StateBase> LaunchAnimation::createState() const {
  return std::make_unique<LaunchAnimationState>();
}

}  // namespace zivo::screens
