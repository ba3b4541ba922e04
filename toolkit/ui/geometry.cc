/*
 * Holds rounded-rectangle geometry and layout-constraint arithmetic. RRect scales its corner radii
 * to fit its box before hit testing. Constraints shrink by insets or clamp into an outer range,
 * keeping each minimum no greater than its maximum.
 */
#include "toolkit/ui/geometry.h"

namespace zivo::ui {

Radii RRect::fittedRadii() const {
  Radii r = radii;
  // Negative radii become 0, which makes those corners square.
  auto clampPositive = [](double v) { return v > 0 ? v : 0; };
  r.topLeft = clampPositive(r.topLeft);
  r.topRight = clampPositive(r.topRight);
  r.bottomRight = clampPositive(r.bottomRight);
  r.bottomLeft = clampPositive(r.bottomLeft);
  // One factor for all corners (CSS backgrounds, 5.5): the smallest ratio of a side to the sum of
  // the radii along it.
  double k = 1;
  // For example, width 100 with topLeft 80 and topRight 40 gives 120 > 100, so k becomes 100/120 ≈
  // 0.833 and the corners become about 66.7 and 33.3. The a + b > 0 test rules out division by
  // zero, and a negative side gives k = 0.
  auto fit = [&k](double side, double a, double b) {
    if (a + b > side && a + b > 0)
      k = std::min(k, std::max(side, 0.0) / (a + b));
  };
  fit(rect.width, r.topLeft, r.topRight);
  fit(rect.width, r.bottomLeft, r.bottomRight);
  fit(rect.height, r.topLeft, r.bottomLeft);
  fit(rect.height, r.topRight, r.bottomRight);
  if (k < 1) {
    r.topLeft *= k;
    r.topRight *= k;
    r.bottomRight *= k;
    r.bottomLeft *= k;
  }
  return r;
}

bool RRect::contains(Point p) const {
  if (!rect.contains(p))
    return false;
  const Radii r = fittedRadii();
  // A point counts as outside only when it lies beyond the corner circle's centre on both axes and
  // farther than the radius from that centre.
  auto outsideCorner = [&p](double cx, double cy, double rad, bool left, bool top) {
    if (rad <= 0)
      return false;
    const bool inX = left ? p.x < cx : p.x > cx;
    const bool inY = top ? p.y < cy : p.y > cy;
    if (!inX || !inY)
      return false;
    const double dx = p.x - cx, dy = p.y - cy;
    return dx * dx + dy * dy > rad * rad;
  };
  return !(
      outsideCorner(rect.left() + r.topLeft, rect.top() + r.topLeft, r.topLeft, true, true) ||
      outsideCorner(rect.right() - r.topRight, rect.top() + r.topRight, r.topRight, false, true) ||
      outsideCorner(rect.right() - r.bottomRight, rect.bottom() - r.bottomRight, r.bottomRight,
                    false, false) ||
      outsideCorner(rect.left() + r.bottomLeft, rect.bottom() - r.bottomLeft, r.bottomLeft, true,
                    false));
}

Constraints Constraints::deflate(const Insets& in) const {
  const double h = in.horizontal(), v = in.vertical();
  const double minW = std::max(0.0, minWidth - h);
  const double minH = std::max(0.0, minHeight - v);
  // Each maximum is raised to at least its minimum. For example, maxWidth 10 with horizontal
  // insets of 16 gives a width range of 0..0.
  return {minW, std::max(minW, maxWidth - h), minH, std::max(minH, maxHeight - v)};
}

Constraints Constraints::enforce(const Constraints& outer) const {
  // When outer's maximum is below its minimum, the minimum wins, so every result stays at or above
  // outer's minimum.
  auto clampTo = [](double v, double lo, double hi) { return std::clamp(v, lo, std::max(lo, hi)); };
  return {clampTo(minWidth, outer.minWidth, outer.maxWidth),
          clampTo(maxWidth, outer.minWidth, outer.maxWidth),
          clampTo(minHeight, outer.minHeight, outer.maxHeight),
          clampTo(maxHeight, outer.minHeight, outer.maxHeight)};
}

}  // namespace zivo::ui
