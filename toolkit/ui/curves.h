// Easing curves and interpolation. A curve maps the animation's progress t in [0, 1] to the
// fraction of the way from the start value to the end value (0 at 0, 1 at 1; it may overshoot).
#pragma once

#include <functional>

#include "toolkit/ui/color.h"
#include "toolkit/ui/decoration.h"
#include "toolkit/ui/geometry.h"

namespace zivo::ui {

using Curve = std::function<double(double t)>;

inline double linear(double t) {
  return t;
}

// The cubic Bézier from (0, 0) to (1, 1) with control points (x1, y1) and (x2, y2), as CSS's
// cubic-bezier(): y at the x that equals t, solved to within 1e-7.
class Cubic {
 public:
  constexpr Cubic(double x1, double y1, double x2, double y2)
      : x1_(x1), y1_(y1), x2_(x2), y2_(y2) {}
  double operator()(double t) const;

 private:
  double x1_, y1_, x2_, y2_;
};

inline constexpr Cubic kEaseInOut(.42, 0, .58, 1);
inline constexpr Cubic kEaseOutBack(.175, .885, .32, 1.275);
inline constexpr Cubic kEaseIn(.42, 0, 1, 1);
inline constexpr Cubic kEaseOut(0, 0, .58, 1);

// `curve` run within [begin, end] of the progress: 0 before, 1 after.
class Interval {
 public:
  Interval(double begin, double end, Curve curve = linear)
      : begin_(begin), end_(end), curve_(std::move(curve)) {}
  double operator()(double t) const;

 private:
  double begin_, end_;
  Curve curve_;
};

double lerp(double a, double b, double t);
Point lerp(Point a, Point b, double t);
Size lerp(Size a, Size b, double t);
// Per channel, not premultiplied; alpha included.
Color lerp(Color a, Color b, double t);
Insets lerp(const Insets& a, const Insets& b, double t);
Radii lerp(const Radii& a, const Radii& b, double t);
Shadow lerp(const Shadow& a, const Shadow& b, double t);
// A missing fill, side or shadow counts as a transparent one of the other's shape.
Decoration lerp(const Decoration& a, const Decoration& b, double t);

}  // namespace zivo::ui
