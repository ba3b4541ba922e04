// A vector path (moves, lines, quadratic and cubic curves, SVG-style elliptical arcs, closes) and
// its measurement: length, and the point and tangent at a distance along it.
//
// Arcs are stored as the cubic curves that approximate them (at most a quarter turn each), so a
// canvas back-end and the measurement see the same curve.
#pragma once

#include <cstddef>
#include <vector>

#include "toolkit/ui/geometry.h"

namespace zivo::ui {

class Path {
 public:
  enum class Verb { move, line, quad, cubic, close };
  struct Element {
    Verb verb;
    Point p[3];  // move/line: p[0]; quad: control p[0], end p[1]; cubic: p[0], p[1], end p[2]
  };

  Path& moveTo(Point p);
  Path& lineTo(Point p);
  Path& quadTo(Point control, Point end);
  Path& cubicTo(Point c1, Point c2, Point end);
  // The SVG "A" command from the current point to `end`: an arc of the ellipse with radii rx, ry
  // turned by `rotation` radians, the large or small one, clockwise (sweep) or not. Zero radii
  // give a line; radii too small to reach `end` are scaled up as SVG says (F.6.6).
  Path& arcTo(double rx, double ry, double rotation, bool largeArc, bool sweep, Point end);
  Path& close();

  // Closed sub-paths of whole shapes, clockwise from their top left.
  Path& addRect(const Rect& r);
  Path& addRRect(const RRect& r);
  Path& addOval(const Rect& r);

  const std::vector<Element>& elements() const { return elements_; }
  bool empty() const { return elements_.empty(); }
  // The point the next element starts at.
  Point current() const { return current_; }

 private:
  void ensureStarted();

  std::vector<Element> elements_;
  Point current_;
  Point start_;  // of the open sub-path, for close()
  bool open_ = false;
};

// Where a path runs at a distance along it.
struct PathPosition {
  Point point;
  Point tangent;  // unit vector in the direction of travel; (1, 0) for an empty path
  double angle() const;
};

// The length of a path and positions along it, measured on the path flattened into short chords.
// Sub-paths are measured one after the other; a move between them adds no length.
class PathMeasure {
 public:
  explicit PathMeasure(const Path& path);

  double length() const { return length_; }
  // The position at `distance`, clamped to [0, length()].
  PathPosition at(double distance) const;

 private:
  struct Segment {
    Point from;
    Point to;
    double start;  // distance at `from`
  };
  std::vector<Segment> segments_;
  double length_ = 0;
};

}  // namespace zivo::ui
