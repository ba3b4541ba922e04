/*
 * Records each canvas call as one line of text, and text() joins the lines with newlines so a test
 * can compare a paint with a string. Helpers write numbers with {:g}, points as "x,y" and rects as
 * "x,y wxh". Colours are written as eight hex digits of ARGB. Paints give their style, then a
 * colour or a gradient, and then the stroke options. Nothing is drawn.
 */
#include "toolkit/ui/recording_canvas.h"

#include <fmt/format.h>

#include <variant>

#include "toolkit/ui/text_layout.h"

namespace zivo::ui {

namespace {

std::string num(double v) {
  // -0.0 compares equal to 0, and assigning 0 turns it into +0.
  if (v == 0)
    v = 0;  // no "-0"
  // {:g} drops trailing zeros and keeps six significant digits: 2.0 gives "2", 1234567 gives
  // "1.23457e+06".
  return fmt::format("{:g}", v);
}

std::string pt(Point p) {
  return num(p.x) + "," + num(p.y);
}

std::string rect(const Rect& r) {
  return fmt::format("{},{} {}x{}", num(r.x), num(r.y), num(r.width), num(r.height));
}

std::string color(Color c) {
  // Uppercase, zero-padded to all eight digits, alpha first.
  return fmt::format("#{:08X}", c.argb());
}

std::string radii(const Radii& r) {
  // Four equal radii are written once; otherwise in the order top-left, top-right, bottom-right,
  // bottom-left.
  if (r.topLeft == r.topRight && r.topLeft == r.bottomRight && r.topLeft == r.bottomLeft)
    return "radii " + num(r.topLeft);
  return fmt::format("radii {},{},{},{}", num(r.topLeft), num(r.topRight), num(r.bottomRight),
                     num(r.bottomLeft));
}

std::string rrect(const RRect& r) {
  return rect(r.rect) + " " + radii(r.radii);
}

std::string stops(const std::vector<GradientStop>& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i)
    out += (i ? " " : "") + color(s[i].color) + "@" + num(s[i].offset);
  return out + "]";
}

std::string paint(const Paint& p) {
  std::string out;
  if (p.style == PaintStyle::fill) {
    out = "fill";
  } else {
    out = "stroke " + num(p.strokeWidth);
  }
  // A gradient is written in place of the colour; an alternative other than linear or radial
  // writes neither.
  if (p.gradient) {
    if (const auto* l = std::get_if<LinearGradient>(&*p.gradient))
      out += " linear " + pt(l->from) + " " + pt(l->to) + " " + stops(l->stops);
    else if (const auto* r = std::get_if<RadialGradient>(&*p.gradient))
      out += " radial " + pt(r->center) + " " + num(r->radius) + " " + stops(r->stops);
  } else {
    out += " " + color(p.color);
  }
  if (p.style == PaintStyle::stroke) {
    // Only round or square caps and round or bevel joins are written, and only for strokes.
    if (p.cap == StrokeCap::round)
      out += " cap=round";
    else if (p.cap == StrokeCap::square)
      out += " cap=square";
    if (p.join == StrokeJoin::round)
      out += " join=round";
    else if (p.join == StrokeJoin::bevel)
      out += " join=bevel";
  }
  // dstIn is the only blend mode written.
  if (p.blend == BlendMode::dstIn)
    out += " dstIn";
  return out;
}

std::string pathText(const Path& p) {
  std::string out;
  for (const Path::Element& e : p.elements()) {
    if (!out.empty())
      out += " ";
    // One letter per element, followed by its points: M and L take one, Q two, C three and Z none.
    switch (e.verb) {
      case Path::Verb::move:
        out += "M" + pt(e.p[0]);
        break;
      case Path::Verb::line:
        out += "L" + pt(e.p[0]);
        break;
      case Path::Verb::quad:
        out += "Q" + pt(e.p[0]) + " " + pt(e.p[1]);
        break;
      case Path::Verb::cubic:
        out += "C" + pt(e.p[0]) + " " + pt(e.p[1]) + " " + pt(e.p[2]);
        break;
      case Path::Verb::close:
        out += "Z";
        break;
    }
  }
  return out;
}

}  // namespace

std::string RecordingCanvas::text() const {
  std::string out;
  // Lines are separated, with no newline after the last.
  for (size_t i = 0; i < lines_.size(); ++i)
    out += (i ? "\n" : "") + lines_[i];
  return out;
}

void RecordingCanvas::save() {
  lines_.push_back("save");
}

void RecordingCanvas::saveLayer(std::optional<Rect> bounds, double opacity) {
  // A layer without bounds is written as "all".
  lines_.push_back("saveLayer " + (bounds ? rect(*bounds) : std::string("all")) + " opacity " +
                   num(opacity));
}

void RecordingCanvas::restore() {
  lines_.push_back("restore");
}
void RecordingCanvas::translate(double dx, double dy) {
  lines_.push_back("translate " + num(dx) + "," + num(dy));
}
void RecordingCanvas::rotate(double radians) {
  lines_.push_back("rotate " + num(radians));
}
void RecordingCanvas::scale(double sx, double sy) {
  lines_.push_back("scale " + num(sx) + "," + num(sy));
}
void RecordingCanvas::clipRect(const Rect& r) {
  lines_.push_back("clipRect " + rect(r));
}
void RecordingCanvas::clipRRect(const RRect& r) {
  lines_.push_back("clipRRect " + rrect(r));
}
void RecordingCanvas::clipPath(const Path& p) {
  lines_.push_back("clipPath " + pathText(p));
}

void RecordingCanvas::drawRect(const Rect& r, const Paint& p) {
  lines_.push_back("rect " + rect(r) + " " + paint(p));
}
void RecordingCanvas::drawRRect(const RRect& r, const Paint& p) {
  lines_.push_back("rrect " + rrect(r) + " " + paint(p));
}
void RecordingCanvas::drawDRRect(const RRect& outer, const RRect& inner, const Paint& p) {
  lines_.push_back("drrect " + rrect(outer) + " inner " + rrect(inner) + " " + paint(p));
}
void RecordingCanvas::drawCircle(Point c, double r, const Paint& p) {
  lines_.push_back("circle " + pt(c) + " " + num(r) + " " + paint(p));
}
void RecordingCanvas::drawOval(const Rect& r, const Paint& p) {
  lines_.push_back("oval " + rect(r) + " " + paint(p));
}
void RecordingCanvas::drawArc(const Rect& r, double start, double sweep, bool useCenter,
                              const Paint& p) {
  lines_.push_back("arc " + rect(r) + " start " + num(start) + " sweep " + num(sweep) +
                   (useCenter ? " center " : " ") + paint(p));
}
void RecordingCanvas::drawLine(Point a, Point b, const Paint& p) {
  lines_.push_back("line " + pt(a) + " " + pt(b) + " " + paint(p));
}
void RecordingCanvas::drawPath(const Path& path, const Paint& p) {
  lines_.push_back("path " + pathText(path) + " " + paint(p));
}
void RecordingCanvas::drawShadow(const RRect& shape, Color c, double blur) {
  lines_.push_back("shadow " + rrect(shape) + " " + color(c) + " blur " + num(blur));
}
void RecordingCanvas::drawText(const TextLayout& t, Point origin) {
  const Size s = t.size();
  // The text is written between quotes as it is, with its size and its style's colour; the font
  // size is not written.
  lines_.push_back(fmt::format("text \"{}\" {} {}x{} {}", t.text(), pt(origin), num(s.width),
                               num(s.height), color(t.style().color)));
}

}  // namespace zivo::ui
