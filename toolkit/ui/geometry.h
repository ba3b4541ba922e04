// Plain value types of the view layer: points, sizes, rectangles, corner radii, insets,
// alignments, box constraints and the text direction they resolve against.
//
// Everything is in logical pixels; the device-pixel ratio is applied only when painting.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace zivo::ui {

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

enum class TextDirection { ltr, rtl };

struct Point {
  double x = 0;
  double y = 0;

  friend constexpr Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
  friend constexpr Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
  friend constexpr Point operator*(Point a, double k) { return {a.x * k, a.y * k}; }
  friend constexpr bool operator==(Point, Point) = default;
};

struct Size {
  double width = 0;
  double height = 0;

  friend constexpr bool operator==(Size, Size) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  static constexpr Rect fromLTRB(double l, double t, double r, double b) {
    return {l, t, r - l, b - t};
  }
  static constexpr Rect fromSize(Size s) { return {0, 0, s.width, s.height}; }
  static constexpr Rect around(Point centre, double width, double height) {
    return {centre.x - width / 2, centre.y - height / 2, width, height};
  }

  constexpr double left() const { return x; }
  constexpr double top() const { return y; }
  constexpr double right() const { return x + width; }
  constexpr double bottom() const { return y + height; }
  constexpr Point center() const { return {x + width / 2, y + height / 2}; }
  constexpr Size size() const { return {width, height}; }
  constexpr bool empty() const { return width <= 0 || height <= 0; }
  // Half-open: the right and bottom edges are outside.
  constexpr bool contains(Point p) const {
    return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height;
  }
  constexpr Rect translated(Point d) const { return {x + d.x, y + d.y, width, height}; }
  // Grown by `d` on every side (shrunk for a negative `d`).
  constexpr Rect inflated(double d) const { return {x - d, y - d, width + 2 * d, height + 2 * d}; }

  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

// Circular corner radii, clockwise from the top left. Corners are physical: they do not follow the
// text direction.
struct Radii {
  double topLeft = 0;
  double topRight = 0;
  double bottomRight = 0;
  double bottomLeft = 0;

  static constexpr Radii all(double r) { return {r, r, r, r}; }
  static constexpr Radii top(double r) { return {r, r, 0, 0}; }
  static constexpr Radii bottom(double r) { return {0, 0, r, r}; }

  constexpr bool isZero() const {
    return topLeft == 0 && topRight == 0 && bottomRight == 0 && bottomLeft == 0;
  }
  friend constexpr bool operator==(const Radii&, const Radii&) = default;
};

// A rectangle with rounded corners. Radii larger than the sides allow are scaled down together
// when the shape is drawn, as CSS does, so a radius of half the height gives a pill.
struct RRect {
  Rect rect;
  Radii radii;

  // The radii after scaling them down to fit the rectangle.
  Radii fittedRadii() const;
  bool contains(Point p) const;
  friend bool operator==(const RRect&, const RRect&) = default;
};

struct Insets {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;

  static constexpr Insets all(double v) { return {v, v, v, v}; }
  static constexpr Insets symmetric(double horizontal, double vertical) {
    return {horizontal, vertical, horizontal, vertical};
  }
  constexpr double horizontal() const { return left + right; }
  constexpr double vertical() const { return top + bottom; }
  friend constexpr bool operator==(const Insets&, const Insets&) = default;
};

// Insets whose start and end sides follow the text direction (start is the left in ltr).
struct DirectionalInsets {
  double start = 0;
  double top = 0;
  double end = 0;
  double bottom = 0;

  static constexpr DirectionalInsets all(double v) { return {v, v, v, v}; }
  static constexpr DirectionalInsets symmetric(double horizontal, double vertical) {
    return {horizontal, vertical, horizontal, vertical};
  }
  constexpr Insets resolve(TextDirection d) const {
    return d == TextDirection::ltr ? Insets{start, top, end, bottom}
                                   : Insets{end, top, start, bottom};
  }
  friend constexpr bool operator==(const DirectionalInsets&, const DirectionalInsets&) = default;
};

// A point in a box: x and y from -1 (left, top) to 1 (right, bottom); 0 is the centre.
struct Alignment {
  double x = 0;
  double y = 0;

  static constexpr Alignment topLeft() { return {-1, -1}; }
  static constexpr Alignment topCenter() { return {0, -1}; }
  static constexpr Alignment topRight() { return {1, -1}; }
  static constexpr Alignment centerLeft() { return {-1, 0}; }
  static constexpr Alignment center() { return {0, 0}; }
  static constexpr Alignment centerRight() { return {1, 0}; }
  static constexpr Alignment bottomLeft() { return {-1, 1}; }
  static constexpr Alignment bottomCenter() { return {0, 1}; }
  static constexpr Alignment bottomRight() { return {1, 1}; }

  // Where a child of `inner` size sits in a box of `outer` size.
  constexpr Point place(Size outer, Size inner) const {
    return {(outer.width - inner.width) * (x + 1) / 2, (outer.height - inner.height) * (y + 1) / 2};
  }
  friend constexpr bool operator==(Alignment, Alignment) = default;
};

// An Alignment whose x runs from the start side (-1) to the end side (1) of the text direction.
struct DirectionalAlignment {
  double start = 0;  // -1 start, 0 centre, 1 end
  double y = 0;

  static constexpr DirectionalAlignment topStart() { return {-1, -1}; }
  static constexpr DirectionalAlignment topEnd() { return {1, -1}; }
  static constexpr DirectionalAlignment centerStart() { return {-1, 0}; }
  static constexpr DirectionalAlignment centerEnd() { return {1, 0}; }
  static constexpr DirectionalAlignment bottomStart() { return {-1, 1}; }
  static constexpr DirectionalAlignment bottomEnd() { return {1, 1}; }

  constexpr Alignment resolve(TextDirection d) const {
    return {d == TextDirection::ltr ? start : -start, y};
  }
  friend constexpr bool operator==(DirectionalAlignment, DirectionalAlignment) = default;
};

// The sizes a parent allows a child: min <= size <= max on each axis; max may be kInfinity.
struct Constraints {
  double minWidth = 0;
  double maxWidth = kInfinity;
  double minHeight = 0;
  double maxHeight = kInfinity;

  static constexpr Constraints tight(Size s) { return {s.width, s.width, s.height, s.height}; }
  static constexpr Constraints loose(Size s) { return {0, s.width, 0, s.height}; }

  constexpr bool hasBoundedWidth() const { return maxWidth < kInfinity; }
  constexpr bool hasBoundedHeight() const { return maxHeight < kInfinity; }
  constexpr bool isTight() const { return minWidth >= maxWidth && minHeight >= maxHeight; }

  // The size nearest to `s` that these constraints allow.
  constexpr Size constrain(Size s) const {
    return {std::clamp(s.width, minWidth, std::max(minWidth, maxWidth)),
            std::clamp(s.height, minHeight, std::max(minHeight, maxHeight))};
  }
  constexpr Size smallest() const { return {minWidth, minHeight}; }
  // The largest allowed size; an unbounded axis gives its minimum.
  constexpr Size biggest() const {
    return {hasBoundedWidth() ? maxWidth : minWidth, hasBoundedHeight() ? maxHeight : minHeight};
  }
  constexpr Constraints loosen() const { return {0, maxWidth, 0, maxHeight}; }
  // Shrunk by insets, never below zero.
  Constraints deflate(const Insets& in) const;
  // These constraints kept within `outer` (the parent's), as a nested limit is.
  Constraints enforce(const Constraints& outer) const;

  friend constexpr bool operator==(const Constraints&, const Constraints&) = default;
};

}  // namespace zivo::ui
