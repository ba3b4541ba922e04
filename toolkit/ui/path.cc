/*
 * Builds a path as a list of elements while tracking the current point and the start of the open
 * sub-path. Every drawing call first makes sure a sub-path is open, so drawing on an empty path or
 * after close() begins with an implicit move. Arcs are turned into cubics as they are added, and
 * rounded rectangles and ovals are built from the same calls. PathMeasure walks the elements once,
 * flattens curves into chords that each record the distance where they start, and at()
 * binary-searches those chords.
 */
#include "toolkit/ui/path.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zivo::ui {

namespace {

double distance(Point a, Point b) {
  return std::hypot(b.x - a.x, b.y - a.y);
}

// The kappa of a cubic that follows a circular arc of `sweep` radians (|sweep| <= pi/2).
double arcKappa(double sweep) {
  // A quarter turn (pi/2) gives 4/3 * tan(pi/8), about 0.5523, the usual control-point length for
  // a quarter circle of radius 1.
  return 4.0 / 3.0 * std::tan(sweep / 4);
}

}  // namespace

void Path::ensureStarted() {
  // After close() the current point is the sub-path's start, so the implicit move reopens there;
  // on a fresh path it is the default Point.
  if (!open_)
    moveTo(current_);
}

Path& Path::moveTo(Point p) {
  elements_.push_back({Verb::move, {p, {}, {}}});
  current_ = start_ = p;
  open_ = true;
  return *this;
}

Path& Path::lineTo(Point p) {
  ensureStarted();
  elements_.push_back({Verb::line, {p, {}, {}}});
  current_ = p;
  return *this;
}

Path& Path::quadTo(Point control, Point end) {
  ensureStarted();
  elements_.push_back({Verb::quad, {control, end, {}}});
  current_ = end;
  return *this;
}

Path& Path::cubicTo(Point c1, Point c2, Point end) {
  ensureStarted();
  elements_.push_back({Verb::cubic, {c1, c2, end}});
  current_ = end;
  return *this;
}

Path& Path::arcTo(double rx, double ry, double rotation, bool largeArc, bool sweep, Point end) {
  ensureStarted();
  const Point p0 = current_;
  // Equal endpoints leave no arc to draw, so nothing is added.
  if (p0 == end)
    return *this;
  rx = std::abs(rx);
  ry = std::abs(ry);
  if (rx == 0 || ry == 0)
    return lineTo(end);

  // Endpoint to centre parameterisation, SVG 1.1 appendix F.6.5.
  const double c = std::cos(rotation), s = std::sin(rotation);
  const double dx = (p0.x - end.x) / 2, dy = (p0.y - end.y) / 2;
  const double x1 = c * dx + s * dy;
  const double y1 = -s * dx + c * dy;
  // A lambda above 1 means the radii cannot span the chord. Scaling both radii by sqrt(lambda)
  // makes them just fit, which drives num to about zero and puts the centre at the chord's
  // midpoint.
  const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  // max(0, ...) keeps rounding from taking the root of a slightly negative number after that
  // scaling.
  double k = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
  // Of the two centres that fit, the sign picks the one whose arc matches the largeArc and sweep
  // flags.
  if (largeArc == sweep)
    k = -k;
  const double cx1 = k * rx * y1 / ry;
  const double cy1 = -k * ry * x1 / rx;
  const double cx = c * cx1 - s * cy1 + (p0.x + end.x) / 2;
  const double cy = s * cx1 + c * cy1 + (p0.y + end.y) / 2;

  auto angleOf = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const double theta1 = angleOf(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
  double delta = angleOf((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
  // atan2 gives a turn in (-pi, pi], so a full turn is added or taken away to make its sign follow
  // the sweep direction.
  if (!sweep && delta > 0)
    delta -= 2 * std::numbers::pi;
  else if (sweep && delta < 0)
    delta += 2 * std::numbers::pi;

  // Quarter turns at most, each one cubic on the unit circle mapped onto the ellipse.
  const int n =
      std::max(1, static_cast<int>(std::ceil(std::abs(delta) / (std::numbers::pi / 2) - 1e-9)));
  // Half an ellipse (delta = pi) gives n = ceil(2 - 1e-9) = 2 and a step of pi/2. The 1e-9 stops
  // an exact quarter turn from being split in two by rounding.
  const double step = delta / n;
  const double kappa = arcKappa(step);
  auto mapPoint = [&](double ux, double uy) {
    const double ex = rx * ux, ey = ry * uy;
    return Point{c * ex - s * ey + cx, s * ex + c * ey + cy};
  };
  double t = theta1;
  for (int i = 0; i < n; ++i) {
    const double t2 = t + step;
    const double cos1 = std::cos(t), sin1 = std::sin(t);
    const double cos2 = std::cos(t2), sin2 = std::sin(t2);
    // Each control point lies kappa along the tangent from its end of the piece on the unit
    // circle, and is then mapped onto the rotated ellipse.
    const Point a = mapPoint(cos1 - kappa * sin1, sin1 + kappa * cos1);
    const Point b = mapPoint(cos2 + kappa * sin2, sin2 - kappa * cos2);
    // The last piece ends exactly at `end`, so rounding leaves no gap before the next element.
    const Point e = i == n - 1 ? end : mapPoint(cos2, sin2);
    cubicTo(a, b, e);
    t = t2;
  }
  return *this;
}

Path& Path::close() {
  if (open_) {
    // Closing with no open sub-path does nothing, so a second close() adds no element.
    elements_.push_back({Verb::close, {}});
    current_ = start_;
    open_ = false;
  }
  return *this;
}

Path& Path::addRect(const Rect& r) {
  moveTo({r.left(), r.top()});
  lineTo({r.right(), r.top()});
  lineTo({r.right(), r.bottom()});
  lineTo({r.left(), r.bottom()});
  return close();
}

Path& Path::addRRect(const RRect& rr) {
  const Radii r = rr.fittedRadii();
  const Rect& b = rr.rect;
  // 1 - 0.5523 gives about 0.4477, the fraction of each radius by which a control point sits in
  // from the corner.
  const double k = 1 - arcKappa(std::numbers::pi / 2);  // control points inset from the corner
  moveTo({b.left() + r.topLeft, b.top()});
  lineTo({b.right() - r.topRight, b.top()});
  if (r.topRight > 0)
    cubicTo({b.right() - r.topRight * k, b.top()}, {b.right(), b.top() + r.topRight * k},
            {b.right(), b.top() + r.topRight});
  lineTo({b.right(), b.bottom() - r.bottomRight});
  if (r.bottomRight > 0)
    cubicTo({b.right(), b.bottom() - r.bottomRight * k},
            {b.right() - r.bottomRight * k, b.bottom()}, {b.right() - r.bottomRight, b.bottom()});
  lineTo({b.left() + r.bottomLeft, b.bottom()});
  if (r.bottomLeft > 0)
    cubicTo({b.left() + r.bottomLeft * k, b.bottom()}, {b.left(), b.bottom() - r.bottomLeft * k},
            {b.left(), b.bottom() - r.bottomLeft});
  lineTo({b.left(), b.top() + r.topLeft});
  if (r.topLeft > 0)
    cubicTo({b.left(), b.top() + r.topLeft * k}, {b.left() + r.topLeft * k, b.top()},
            {b.left() + r.topLeft, b.top()});
  return close();
}

Path& Path::addOval(const Rect& r) {
  const double rx = r.width / 2, ry = r.height / 2;
  const Point c = r.center();
  moveTo({c.x + rx, c.y});
  // Two half turns from the rightmost point, each of which arcTo splits into two cubics.
  arcTo(rx, ry, 0, false, true, {c.x - rx, c.y});
  arcTo(rx, ry, 0, false, true, {c.x + rx, c.y});
  return close();
}

double PathPosition::angle() const {
  return std::atan2(tangent.y, tangent.x);
}

PathMeasure::PathMeasure(const Path& path) {
  Point cur, start;
  auto add = [this](Point a, Point b) {
    const double d = distance(a, b);
    // Zero-length chords are dropped, so at() never divides by a zero length.
    if (d <= 0)
      return;
    segments_.push_back({a, b, length_});
    length_ += d;
  };
  // Chords short enough that the error stays far below a device pixel: a curve is cut into
  // pieces by the length of its control polygon, at least 8, at most 1024.
  auto pieces = [](double polygon) {
    // A control polygon of 30 px gives 300 chords, one of 0.5 px is raised to 8, and very long
    // curves stop at 1024.
    return std::clamp(static_cast<int>(std::ceil(polygon / 0.1)), 8, 1024);
  };
  for (const Path::Element& e : path.elements()) {
    switch (e.verb) {
      case Path::Verb::move:
        // A move only sets the points and adds no length between sub-paths.
        cur = start = e.p[0];
        break;
      case Path::Verb::line:
        add(cur, e.p[0]);
        cur = e.p[0];
        break;
      case Path::Verb::quad: {
        const Point p0 = cur, p1 = e.p[0], p2 = e.p[1];
        const int n = pieces(distance(p0, p1) + distance(p1, p2));
        Point prev = p0;
        for (int i = 1; i <= n; ++i) {
          const double t = static_cast<double>(i) / n, u = 1 - t;
          const Point q = p0 * (u * u) + p1 * (2 * u * t) + p2 * (t * t);
          add(prev, q);
          prev = q;
        }
        cur = p2;
        break;
      }
      case Path::Verb::cubic: {
        const Point p0 = cur, p1 = e.p[0], p2 = e.p[1], p3 = e.p[2];
        const int n = pieces(distance(p0, p1) + distance(p1, p2) + distance(p2, p3));
        Point prev = p0;
        for (int i = 1; i <= n; ++i) {
          const double t = static_cast<double>(i) / n, u = 1 - t;
          const Point q =
              p0 * (u * u * u) + p1 * (3 * u * u * t) + p2 * (3 * u * t * t) + p3 * (t * t * t);
          add(prev, q);
          prev = q;
        }
        cur = p3;
        break;
      }
      case Path::Verb::close:
        // The chord back to the sub-path's start counts towards the length.
        add(cur, start);
        cur = start;
        break;
    }
  }
}

PathPosition PathMeasure::at(double d) const {
  // With no chords there is no direction, so the tangent defaults to (1, 0).
  if (segments_.empty())
    return {{}, {1, 0}};
  d = std::clamp(d, 0.0, length_);
  // For chords starting at 0, 5 and 12 and d = 7, upper_bound finds the chord at 12, and the one
  // before it (starting at 5) holds d.
  auto it = std::upper_bound(segments_.begin(), segments_.end(), d,
                             [](double v, const Segment& s) { return v < s.start; });
  const Segment& s = it == segments_.begin() ? *it : *std::prev(it);
  const double len = distance(s.from, s.to);
  // The clamp keeps t within the chord when d sits on a boundary or rounding overshoots.
  const double t = std::clamp((d - s.start) / len, 0.0, 1.0);
  const Point dir = (s.to - s.from) * (1 / len);
  return {s.from + (s.to - s.from) * t, dir};
}

}  // namespace zivo::ui
