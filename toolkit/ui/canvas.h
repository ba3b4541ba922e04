// The painting interface of the view layer. Views and painters draw through it; CairoCanvas draws
// into an image, RecordingCanvas writes each call as a line of text for tests.
//
// Coordinates are logical pixels under the current transform; the back-end applies the
// device-pixel ratio. save()/restore() keep the transform, the clip and layers on one stack:
// use CanvasSaver so a painter cannot leak either into the next one.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "toolkit/ui/color.h"
#include "toolkit/ui/geometry.h"
#include "toolkit/ui/path.h"

namespace zivo::ui {

class TextLayout;

enum class PaintStyle { fill, stroke };
enum class StrokeCap { butt, round, square };
enum class StrokeJoin { miter, round, bevel };
// srcOver draws over what is there; dstIn keeps what is there only where the new shape covers it,
// weighted by the shape's alpha (a mask inside a layer).
enum class BlendMode { srcOver, dstIn };

struct GradientStop {
  double offset = 0;  // 0 to 1
  Color color;
};

struct LinearGradient {
  Point from;
  Point to;
  std::vector<GradientStop> stops;
};

struct RadialGradient {
  Point center;
  double radius = 0;
  std::vector<GradientStop> stops;
};

using Gradient = std::variant<LinearGradient, RadialGradient>;

struct Paint {
  Color color = Color(0xFF000000u);  // ignored when a gradient is set
  PaintStyle style = PaintStyle::fill;
  double strokeWidth = 1;
  StrokeCap cap = StrokeCap::butt;
  StrokeJoin join = StrokeJoin::miter;
  std::optional<Gradient> gradient;
  BlendMode blend = BlendMode::srcOver;

  static Paint fill(Color c) { return Paint{.color = c}; }
  static Paint stroke(Color c, double width, StrokeCap cap = StrokeCap::butt) {
    return Paint{.color = c, .style = PaintStyle::stroke, .strokeWidth = width, .cap = cap};
  }
};

class Canvas {
 public:
  virtual ~Canvas() = default;

  virtual void save() = 0;
  // Like save(), and everything drawn until the matching restore() goes into an offscreen layer
  // that is then composited at `opacity` (0 to 1), clipped to `bounds` when given.
  virtual void saveLayer(std::optional<Rect> bounds, double opacity) = 0;
  virtual void restore() = 0;

  virtual void translate(double dx, double dy) = 0;
  virtual void rotate(double radians) = 0;
  // A negative factor mirrors along that axis.
  virtual void scale(double sx, double sy) = 0;

  // Clips intersect the current clip; curved clips are anti-aliased.
  virtual void clipRect(const Rect& r) = 0;
  virtual void clipRRect(const RRect& r) = 0;
  virtual void clipPath(const Path& p) = 0;

  virtual void drawRect(const Rect& r, const Paint& paint) = 0;
  virtual void drawRRect(const RRect& r, const Paint& paint) = 0;
  // The area inside `outer` and outside `inner` (a border ring), always filled.
  virtual void drawDRRect(const RRect& outer, const RRect& inner, const Paint& paint) = 0;
  virtual void drawCircle(Point center, double radius, const Paint& paint) = 0;
  virtual void drawOval(const Rect& r, const Paint& paint) = 0;
  // The arc of the oval in `r` from `start` sweeping `sweep` radians (clockwise when positive, y
  // pointing down); with `useCenter` a pie slice.
  virtual void drawArc(const Rect& r, double start, double sweep, bool useCenter,
                       const Paint& paint) = 0;
  virtual void drawLine(Point a, Point b, const Paint& paint) = 0;
  virtual void drawPath(const Path& p, const Paint& paint) = 0;
  // `shape` filled with `color` and blurred by a Gaussian of sigma blurSigma(blur) (no blur at
  // 0): one box shadow, already moved by its offset and grown by its spread.
  virtual void drawShadow(const RRect& shape, Color color, double blur) = 0;
  // Shaped text with its top left corner at `origin`, in the layout's own colour.
  virtual void drawText(const TextLayout& text, Point origin) = 0;
  // A scroll view's thumb: a rounded rectangle like any other, told apart for canvases that
  // measure what a screen shows (paintedBounds in probe.h).
  virtual void drawScrollThumb(const RRect& r, const Paint& paint) { drawRRect(r, paint); }

  // Backdrops: what was drawn under an area before a view that repaints alone painted there,
  // kept so that the view can be painted again over it without what lies beneath. A canvas that
  // cannot keep pixels (the default) keeps none.
  //
  // Copies the pixels drawn so far in `area` (screen coordinates, on whole device pixels) as
  // `owner`'s backdrop `version`, replacing its last. Only when everything drawn lands in the
  // target itself (no layer open) and the current transform puts `origin` at `at` on the screen,
  // unscaled and unrotated; false otherwise.
  virtual bool saveBackdrop(const void* owner, std::uint64_t version, const Rect& area,
                            Point origin, Point at) {
    (void)owner, (void)version, (void)area, (void)origin, (void)at;
    return false;
  }
  // Whether `owner`'s backdrop `version` is kept; if so it stays kept, however many backdrops are
  // saved meanwhile, until restoreBackdrop puts it back: the frame that asks paints other views
  // first, which may save theirs.
  virtual bool holdBackdrop(const void* owner, std::uint64_t version) {
    (void)owner, (void)version;
    return false;
  }
  // Puts the kept pixels back where they were taken, whatever the clip and transform.
  virtual void restoreBackdrop(const void* owner) { (void)owner; }
  // Ends a hold without putting the pixels back.
  virtual void releaseBackdrop(const void* owner) { (void)owner; }
};

// The Gaussian's sigma for a blur radius, in the same unit: 0.57735 × blur + 0.5.
inline double blurSigma(double blur) {
  return 0.57735 * blur + 0.5;
}

// save() now, restore() at the end of the scope.
class CanvasSaver {
 public:
  explicit CanvasSaver(Canvas& c) : canvas_(c) { canvas_.save(); }
  CanvasSaver(Canvas& c, std::optional<Rect> bounds, double opacity) : canvas_(c) {
    canvas_.saveLayer(bounds, opacity);
  }
  ~CanvasSaver() { canvas_.restore(); }
  CanvasSaver(const CanvasSaver&) = delete;
  CanvasSaver& operator=(const CanvasSaver&) = delete;

 private:
  Canvas& canvas_;
};

}  // namespace zivo::ui
