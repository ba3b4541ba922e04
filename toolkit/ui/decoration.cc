/*
 * Resolves logical borders to physical sides and paints decorations: shadows first, then the fill,
 * then the border rings. It also defines the nodes behind the decoration, clip and custom-painter
 * views. paintDecoration is the shared painter, and decorationBounds gives the area it can touch.
 * DecoratedNode records the text direction during layout and uses it at paint time. PaintedNode
 * keeps one subscription to its repaint listenable, renews it when the listenable changes and
 * cancels it on unmount.
 */
#include "toolkit/ui/decoration.h"

#include <algorithm>

#include "toolkit/ui/node.h"
#include "toolkit/ui/scopes.h"

namespace zivo::ui {

// In ltr, start writes left and end writes right; in rtl they swap. start and end are then
// cleared, so the result holds physical sides only.
Border Border::resolve(TextDirection d) const {
  Border b = *this;
  const bool ltr = d == TextDirection::ltr;
  if (start)
    (ltr ? b.left : b.right) = *start;
  if (end)
    (ltr ? b.right : b.left) = *end;
  b.start.reset();
  b.end.reset();
  return b;
}

// A border counts as none only when every side, including a present start or end, has width 0 or
// less.
bool Border::isNone() const {
  return top.width <= 0 && right.width <= 0 && bottom.width <= 0 && left.width <= 0 &&
         (!start || start->width <= 0) && (!end || end->width <= 0);
}

namespace {

// The ring between the box's edge and the edge moved in by the side widths, as CSS draws a
// border: inner corner radii shrink by the widths of the sides they join.
void paintBorderRing(Canvas& canvas, const RRect& outer, const BorderSide& top,
                     const BorderSide& right, const BorderSide& bottom, const BorderSide& left,
                     Color color) {
  const Rect& o = outer.rect;
  const Radii r = outer.fittedRadii();
  // The inner rectangle is the box inset by each side's width, so a zero-width side leaves that
  // edge flush.
  const Rect inner = Rect::fromLTRB(o.left() + left.width, o.top() + top.width,
                                    o.right() - right.width, o.bottom() - bottom.width);
  // Each inner radius shrinks by the wider of its two sides, clamped at 0. For example, radius 8
  // with left 2 and top 3 gives 5.
  auto shrink = [](double rad, double a, double b) { return std::max(0.0, rad - std::max(a, b)); };
  const Radii ir{shrink(r.topLeft, left.width, top.width),
                 shrink(r.topRight, right.width, top.width),
                 shrink(r.bottomRight, right.width, bottom.width),
                 shrink(r.bottomLeft, left.width, bottom.width)};
  // drawDRRect fills the area between the outer and inner rounded rectangles, which forms the
  // ring.
  canvas.drawDRRect(RRect{o, r}, RRect{inner, ir}, Paint::fill(color));
}

}  // namespace

Rect decorationBounds(const Decoration& d, const Rect& box) {
  Rect b = box;
  for (const Shadow& s : d.shadows) {
    // The mask's margin: three sigmas and a device pixel, rounded up.
    const Rect r = box.translated(s.offset).inflated(s.spread + 3 * blurSigma(s.blur) + 2);
    b = Rect::fromLTRB(std::min(b.left(), r.left()), std::min(b.top(), r.top()),
                       std::max(b.right(), r.right()), std::max(b.bottom(), r.bottom()));
  }
  return b;
}

void paintDecoration(Canvas& canvas, const Decoration& d, const Rect& box, TextDirection dir) {
  RRect shape{box, d.radii};
  // A 100×60 box centred at (50, 30) becomes a 60×60 square from x 20 to 80, with radius 30.
  if (d.circle) {
    const double side = std::min(box.width, box.height);
    const Point c = box.center();
    shape = RRect{{c.x - side / 2, c.y - side / 2, side, side}, Radii::all(side / 2)};
  }
  for (const Shadow& s : d.shadows) {
    RRect sh = shape;
    sh.rect = shape.rect.translated(s.offset).inflated(s.spread);
    // A positive spread grows each rounded corner and a negative one shrinks it, clamped at 0. A
    // square corner stays square either way.
    if (s.spread != 0) {
      auto grow = [&s](double r) { return r > 0 ? std::max(0.0, r + s.spread) : 0.0; };
      const Radii fr = shape.fittedRadii();
      sh.radii = {grow(fr.topLeft), grow(fr.topRight), grow(fr.bottomRight), grow(fr.bottomLeft)};
    }
    canvas.drawShadow(sh, s.color, s.blur);
  }
  // An absent or fully transparent fill draws nothing. The shadows above are still drawn.
  if (d.fill && !d.fill->isTransparent()) {
    if (d.circle)
      canvas.drawCircle(shape.rect.center(), shape.rect.width / 2, Paint::fill(*d.fill));
    else if (shape.radii.isZero())
      canvas.drawRect(box, Paint::fill(*d.fill));
    else
      canvas.drawRRect(shape, Paint::fill(*d.fill));
  }
  if (d.border.isNone())
    return;
  // Sides are read in the direction recorded at layout, so start and end land on the correct
  // physical side.
  const Border b = d.border.resolve(dir);
  const BorderSide none{};
  // One ring when the drawn sides share a colour; otherwise a ring per colour.
  std::vector<Color> colors;
  // Colours are collected in first-seen order across top, right, bottom and left. Sides with no
  // width add none.
  for (const BorderSide* s : {&b.top, &b.right, &b.bottom, &b.left})
    if (s->width > 0 && std::find(colors.begin(), colors.end(), s->color) == colors.end())
      colors.push_back(s->color);
  // FIXME: sides of different colours overlap at the corners instead of meeting on a diagonal;
  // the screens use one colour per border.
  for (Color c : colors) {
    auto pick = [&](const BorderSide& s) -> const BorderSide& {
      return s.width > 0 && s.color == c ? s : none;
    };
    // In each ring, sides of other colours are replaced by the zero-width side, so each pass draws
    // only its own colour's lines.
    paintBorderRing(canvas, shape, pick(b.top), pick(b.right), pick(b.bottom), pick(b.left), c);
  }
}

namespace {

using internal::MultiChildNode;
using internal::SingleChildNode;

class DecoratedNode final : public SingleChildNode<Decorated> {
 public:
  void paint(Canvas& canvas, Point origin) const override {
    // The decoration is painted before the children, so it stays behind them.
    paintDecoration(canvas, v().decoration, Rect{origin.x, origin.y, size().width, size().height},
                    direction_);
    paintChildren(canvas, origin);
  }

 protected:
  bool paintsSameAs(const View& old) const override {
    // An equal decoration skips repainting this box.
    return static_cast<const Decorated&>(old).decoration == v().decoration;
  }
  Rect visualRect() const override {
    // The area includes the shadows' blur, so a change repaints everything the old shadows
    // covered.
    return decorationBounds(v().decoration, Rect::fromSize(size()));
  }
  Size performLayout(const Constraints& c) override {
    // Paint reads the direction stored here, so it reflects the scope as of the last layout.
    direction_ = DirectionScope::of(*this);
    return Node::performLayout(c);
  }
  bool hitSelf(Point local) const override {
    const Decoration& d = v().decoration;
    // A decoration with only shadows takes no hits. A present fill takes hits even when
    // transparent.
    if (!d.fill && d.border.isNone())
      return false;
    return RRect{Rect::fromSize(size()),
                 d.circle ? Radii::all(std::min(size().width, size().height) / 2) : d.radii}
        .contains(local);
  }

 private:
  TextDirection direction_ = TextDirection::ltr;
};

class RoundClipNode final : public SingleChildNode<RoundClip> {
 public:
  void paint(Canvas& canvas, Point origin) const override {
    // The saver restores the canvas after the children, so the clip does not reach later siblings.
    CanvasSaver saver(canvas);
    canvas.clipRRect(RRect{{origin.x, origin.y, size().width, size().height}, v().radii});
    paintChildren(canvas, origin);
  }

 protected:
  // The clip shapes the children's pixels: a change repaints the whole box.
  bool paintsSameAs(const View& old) const override {
    return static_cast<const RoundClip&>(old).radii == v().radii;
  }
  Rect visualRect() const override { return Rect::fromSize(size()); }

 public:
  bool hitTest(Point local, std::vector<Node*>& path) override {
    // Points outside the rounded shape miss before any child is tried.
    if (!RRect{Rect::fromSize(size()), v().radii}.contains(local))
      return false;
    return Node::hitTest(local, path);
  }
};

class RectClipNode final : public SingleChildNode<RectClip> {
 public:
  void paint(Canvas& canvas, Point origin) const override {
    CanvasSaver saver(canvas);
    canvas.clipRect({origin.x, origin.y, size().width, size().height});
    paintChildren(canvas, origin);
  }

 protected:
  Rect visualRect() const override { return Rect::fromSize(size()); }
};

class PaintedNode final : public SingleChildNode<Painted> {
 public:
  void paint(Canvas& canvas, Point origin) const override {
    // Only a node with a repaint listenable calls paintBackdrop before the painter.
    if (v().repaint)
      paintBackdrop(canvas, origin);
    // The painter is skipped for a null painter or an empty box. Coordinates start at the box's
    // top left, and drawing is clipped to the box.
    if (v().painter && size().width > 0 && size().height > 0) {
      CanvasSaver saver(canvas);
      canvas.translate(origin.x, origin.y);
      canvas.clipRect(Rect::fromSize(size()));
      v().painter(canvas, size());
    }
    paintChildren(canvas, origin);
  }

 protected:
  void onMount() override {
    SingleChildNode::onMount();
    listen();
  }
  // The subscription is renewed only when the listenable pointer changes.
  void onUpdate(const View& old) override {
    SingleChildNode::onUpdate(old);
    if (static_cast<const Painted&>(old).repaint != v().repaint)
      listen();
  }
  // The subscription is cancelled so the callback, which captures this node, cannot fire after
  // unmount.
  void onUnmount() override { sub_.cancel(); }
  bool paintsSameAs(const View& old) const override {
    const auto& o = static_cast<const Painted&>(old);
    // Only two present, equal versions skip the painter. Versions 3 and 3 skip it, while nullopt
    // and nullopt always repaint.
    return v().version && o.version == v().version;
  }
  Rect visualRect() const override { return Rect::fromSize(size()); }
  Size performLayout(const Constraints& c) override {
    // With a child, the child's layout sets the size and v().size is ignored.
    if (child())
      return Node::performLayout(c);
    return c.constrain(v().size);
  }
  // The whole box takes hits, whether or not the painter drew there.
  bool hitSelf(Point) const override { return true; }

 private:
  void listen() {
    // The old subscription is cancelled first, so at most one listener is ever active.
    sub_.cancel();
    if (Listenable* r = v().repaint)
      sub_ = r->listen([this] { markNeedsPaint(); });
  }
  Subscription sub_;
};

}  // namespace

std::unique_ptr<Node> Decorated::createNode() const {
  return std::make_unique<DecoratedNode>();
}
std::unique_ptr<Node> RoundClip::createNode() const {
  return std::make_unique<RoundClipNode>();
}
std::unique_ptr<Node> RectClip::createNode() const {
  return std::make_unique<RectClipNode>();
}
std::unique_ptr<Node> Painted::createNode() const {
  return std::make_unique<PaintedNode>();
}

}  // namespace zivo::ui
