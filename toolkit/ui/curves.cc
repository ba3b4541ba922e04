/*
 * Evaluates easing curves and blends values between two states. Cubic solves a Bézier's x for the
 * given progress and returns the matching y. Interval maps progress into a sub-range before
 * applying its curve. The lerp overloads blend numbers, geometry, colours and whole decorations,
 * with the decoration blend built from the smaller ones.
 */
#include "toolkit/ui/curves.h"

#include <algorithm>
#include <cmath>

namespace zivo::ui {

namespace {

// Cubic calls this once with the x control values to find the x at parameter s, and once with the
// y values to get the output. For example, s = 0.5 with p1 = 0.42 and p2 = 0.58 gives 0.375·0.42 +
// 0.375·0.58 + 0.125 = 0.5.
double bezier(double p1, double p2, double s) {
  // B(s) for 0, p1, p2, 1.
  const double u = 1 - s;
  return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
}

// The derivative of bezier with respect to s, used as the divisor of each Newton step.
double bezierSlope(double p1, double p2, double s) {
  const double u = 1 - s;
  return 3 * u * u * p1 + 6 * u * s * (p2 - p1) + 3 * s * s * (1 - p2);
}

}  // namespace

double Cubic::operator()(double t) const {
  // Progress outside [0, 1] returns the exact endpoint without solving, so an overshooting curve
  // overshoots only for inputs inside the range.
  if (t <= 0)
    return 0;
  if (t >= 1)
    return 1;
  // Newton from s = t, then bisection where the slope is flat; x(s) rises on [0, 1] because the
  // control points' x lie in [0, 1].
  double s = t;
  for (int i = 0; i < 8; ++i) {
    const double err = bezier(x1_, x2_, s) - t;
    if (std::fabs(err) < 1e-9)
      return bezier(y1_, y2_, s);
    const double d = bezierSlope(x1_, x2_, s);
    // A near-zero slope would make the Newton step huge, so the solver leaves for bisection
    // instead.
    if (std::fabs(d) < 1e-6)
      break;
    s -= err / d;
  }
  double lo = 0, hi = 1;
  // Bisection starts again from s = t, not from Newton's last guess. lo keeps the side where x < t
  // and hi the side where x > t.
  s = t;
  for (int i = 0; i < 60 && hi - lo > 1e-12; ++i) {
    const double x = bezier(x1_, x2_, s);
    if (std::fabs(x - t) < 1e-9)
      break;
    (x < t ? lo : hi) = s;
    s = (lo + hi) / 2;
  }
  return bezier(y1_, y2_, s);
}

// With begin 0.2 and end 0.6, t = 0.4 gives curve_(0.5). When begin equals end, every t is caught
// by one of the two checks, so the division is never reached.
double Interval::operator()(double t) const {
  if (t <= begin_)
    return 0;
  if (t >= end_)
    return 1;
  return curve_((t - begin_) / (end_ - begin_));
}

// A t outside [0, 1] extrapolates past a or b.
double lerp(double a, double b, double t) {
  return a + (b - a) * t;
}

Point lerp(Point a, Point b, double t) {
  return {lerp(a.x, b.x, t), lerp(a.y, b.y, t)};
}

Size lerp(Size a, Size b, double t) {
  return {lerp(a.width, b.width, t), lerp(a.height, b.height, t)};
}

// Each channel is rounded and clamped. Red 0 to 255 at t = 0.5 gives 127.5, which rounds to 128;
// at t = 1.2 it gives 306, which clamps to 255.
Color lerp(Color a, Color b, double t) {
  auto ch = [t](int x, int y) {
    return static_cast<std::uint32_t>(std::clamp(std::lround(lerp(x, y, t)), 0l, 255l));
  };
  return Color(ch(a.alpha(), b.alpha()) << 24 | ch(a.red(), b.red()) << 16 |
               ch(a.green(), b.green()) << 8 | ch(a.blue(), b.blue()));
}

Insets lerp(const Insets& a, const Insets& b, double t) {
  return {lerp(a.left, b.left, t), lerp(a.top, b.top, t), lerp(a.right, b.right, t),
          lerp(a.bottom, b.bottom, t)};
}

Radii lerp(const Radii& a, const Radii& b, double t) {
  return {lerp(a.topLeft, b.topLeft, t), lerp(a.topRight, b.topRight, t),
          lerp(a.bottomRight, b.bottomRight, t), lerp(a.bottomLeft, b.bottomLeft, t)};
}

Shadow lerp(const Shadow& a, const Shadow& b, double t) {
  return {lerp(a.color, b.color, t), lerp(a.offset, b.offset, t), lerp(a.blur, b.blur, t),
          lerp(a.spread, b.spread, t)};
}

namespace {

// A side with no width takes the other side's colour at alpha 0. The line then fades in or out in
// that colour while its width grows or shrinks.
BorderSide lerpSide(const BorderSide& a, const BorderSide& b, double t) {
  const Color ca = a.width > 0 ? a.color : b.color.withAlpha(0);
  const Color cb = b.width > 0 ? b.color : a.color.withAlpha(0);
  return {lerp(ca, cb, t), lerp(a.width, b.width, t)};
}

}  // namespace

Decoration lerp(const Decoration& a, const Decoration& b, double t) {
  Decoration d;
  if (a.fill || b.fill) {
    // In this branch at least one fill exists, so the Color() fallback is never reached. A missing
    // fill becomes the other fill with alpha 0; for example, opaque red to none at t = 0.5 gives
    // red at alpha 128.
    const Color fa = a.fill.value_or(b.fill.value_or(Color()).withAlpha(0));
    const Color fb = b.fill.value_or(a.fill.value_or(Color()).withAlpha(0));
    d.fill = lerp(fa, fb, t);
  }
  const Border ba = a.border, bb = b.border;
  d.border.top = lerpSide(ba.top, bb.top, t);
  d.border.right = lerpSide(ba.right, bb.right, t);
  d.border.bottom = lerpSide(ba.bottom, bb.bottom, t);
  d.border.left = lerpSide(ba.left, bb.left, t);
  // A start or end side present on only one side blends against a zero-width BorderSide.
  if (ba.start || bb.start)
    d.border.start = lerpSide(ba.start.value_or(BorderSide{}), bb.start.value_or(BorderSide{}), t);
  if (ba.end || bb.end)
    d.border.end = lerpSide(ba.end.value_or(BorderSide{}), bb.end.value_or(BorderSide{}), t);
  d.radii = lerp(a.radii, b.radii, t);
  // A flag cannot blend, so it switches at the halfway point.
  d.circle = t < 0.5 ? a.circle : b.circle;
  // The shorter shadow list is padded with transparent copies of the other list's shadow at the
  // same index. The offset, blur and spread then stay fixed while only the alpha fades.
  const size_t n = std::max(a.shadows.size(), b.shadows.size());
  for (size_t i = 0; i < n; ++i) {
    const Shadow none{};
    Shadow sa = i < a.shadows.size() ? a.shadows[i] : none;
    Shadow sb = i < b.shadows.size() ? b.shadows[i] : none;
    if (i >= a.shadows.size())
      sa = {sb.color.withAlpha(0), sb.offset, sb.blur, sb.spread};
    if (i >= b.shadows.size())
      sb = {sa.color.withAlpha(0), sa.offset, sa.blur, sa.spread};
    d.shadows.push_back(lerp(sa, sb, t));
  }
  return d;
}

}  // namespace zivo::ui
