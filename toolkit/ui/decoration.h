// Painted boxes: fills, borders, corner radii, circles and box shadows; clips; and custom
// painters. A decoration paints behind its child and does not change its size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "toolkit/ui/canvas.h"
#include "toolkit/ui/color.h"
#include "toolkit/ui/geometry.h"
#include "toolkit/ui/notifier.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

struct BorderSide {
  Color color;
  double width = 0;  // 0: no line on this side

  friend bool operator==(const BorderSide&, const BorderSide&) = default;
};

// Lines along the inside of the box's edges. `start` and `end` follow the text direction and
// win over the physical side they resolve to.
struct Border {
  BorderSide top, right, bottom, left;
  std::optional<BorderSide> start, end;

  static Border all(BorderSide s) { return {s, s, s, s, std::nullopt, std::nullopt}; }
  static Border onStart(BorderSide s) { return {.start = s}; }
  static Border onEnd(BorderSide s) { return {.end = s}; }

  // The physical sides in direction `d`.
  Border resolve(TextDirection d) const;
  bool isNone() const;

  friend bool operator==(const Border&, const Border&) = default;
};

struct Shadow {
  Color color;
  Point offset;
  double blur = 0;    // radius; the Gaussian's sigma is blurSigma(blur)
  double spread = 0;  // grows the shape before blurring

  friend bool operator==(const Shadow&, const Shadow&) = default;
};

struct Decoration {
  std::optional<Color> fill;
  Border border;
  Radii radii;                  // ignored for a circle
  bool circle = false;          // the largest circle centred in the box
  std::vector<Shadow> shadows;  // painted first, first one lowest

  friend bool operator==(const Decoration&, const Decoration&) = default;
};

// Where `decoration` paints for a box: the box and its shadows' blur.
Rect decorationBounds(const Decoration& decoration, const Rect& box);

class Decorated : public View {
 public:
  explicit Decorated(Decoration decoration, ViewRef child = nullptr)
      : decoration(std::move(decoration)), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  Decoration decoration;
  ViewRef child;
};

// Paints `decoration` in `box` for direction `d`: what Decorated paints behind its child.
void paintDecoration(Canvas& canvas, const Decoration& decoration, const Rect& box,
                     TextDirection d);

// The child clipped to a rounded rectangle (anti-aliased) of its own size; hits outside it miss.
class RoundClip : public View {
 public:
  RoundClip(Radii radii, ViewRef child) : radii(radii), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  Radii radii;
  ViewRef child;
};

class RectClip : public View {
 public:
  explicit RectClip(ViewRef child) : child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  ViewRef child;
};

// Calls `painter` with the canvas moved to the box's top left and clipped to the box, behind the
// child. Without a child the box is `size` within the parent's limits. Painters keep no state
// between frames. A new description calls the painter again in the next frame, unless it has the
// same `version` as the last one (a painter whose picture did not change). Each notification of
// `repaint` (borrowed; must outlive the node) paints the box again in the next frame, and nothing
// else: no build, no layout.
class Painted : public View {
 public:
  using Painter = std::function<void(Canvas& canvas, Size size)>;
  Painted(Painter painter, Size size, ViewRef child = nullptr,
          std::optional<std::uint64_t> version = std::nullopt, Listenable* repaint = nullptr)
      : painter(std::move(painter)),
        size(size),
        child(std::move(child)),
        version(version),
        repaint(repaint) {}
  std::unique_ptr<Node> createNode() const override;

  Painter painter;
  Size size;
  ViewRef child;
  std::optional<std::uint64_t> version;
  Listenable* repaint;
};

}  // namespace zivo::ui
