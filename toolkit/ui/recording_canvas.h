// A Canvas that paints nothing and writes each call as one line of text, so painter and view
// tests can compare what was drawn:
//
//   rrect 0,0 100x40 radii 8,8,0,0 fill #FFF0A922
//   shadow 0,4 100x40 radii 8 #33000000 blur 12
//   text "Connect" 10,12 52x17 #FFFFFFFF
//
// Numbers print in the shortest form that keeps six significant digits ("0.3", "16", "-1").
#pragma once

#include <string>
#include <vector>

#include "toolkit/ui/canvas.h"

namespace zivo::ui {

class RecordingCanvas final : public Canvas {
 public:
  const std::vector<std::string>& lines() const { return lines_; }
  // The lines joined with "\n".
  std::string text() const;
  void clear() { lines_.clear(); }

  void save() override;
  void saveLayer(std::optional<Rect> bounds, double opacity) override;
  void restore() override;
  void translate(double dx, double dy) override;
  void rotate(double radians) override;
  void scale(double sx, double sy) override;
  void clipRect(const Rect& r) override;
  void clipRRect(const RRect& r) override;
  void clipPath(const Path& p) override;
  void drawRect(const Rect& r, const Paint& paint) override;
  void drawRRect(const RRect& r, const Paint& paint) override;
  void drawDRRect(const RRect& outer, const RRect& inner, const Paint& paint) override;
  void drawCircle(Point center, double radius, const Paint& paint) override;
  void drawOval(const Rect& r, const Paint& paint) override;
  void drawArc(const Rect& r, double start, double sweep, bool useCenter,
               const Paint& paint) override;
  void drawLine(Point a, Point b, const Paint& paint) override;
  void drawPath(const Path& p, const Paint& paint) override;
  void drawShadow(const RRect& shape, Color color, double blur) override;
  void drawText(const TextLayout& text, Point origin) override;

 private:
  std::vector<std::string> lines_;
};

}  // namespace zivo::ui
