/*
 * Implements the nodes behind the effect views: opacity layers, paint-only scale and move, slides,
 * fit-to-box scaling, a stack that shows one child, builders driven by constraints, and a label
 * node. Paint-only effects report a visualRect built from childrenArea, so a change repaints
 * everything the old look covered. SlideNode, FitBoxNode and IndexedStackNode map a hit point the
 * same way they paint, and add themselves to the path after a child is hit.
 */
#include "toolkit/ui/effects.h"

#include <algorithm>
#include <optional>

#include "toolkit/ui/canvas.h"
#include "toolkit/ui/node.h"
#include "toolkit/ui/paint_watch.h"
#include "toolkit/ui/tree.h"

namespace zivo::ui {

namespace {

using internal::MultiChildNode;
using internal::SingleChildNode;

Rect unite(const Rect& a, const Rect& b) {
  // An empty rectangle adds nothing to the union, so it cannot stretch the result toward the
  // origin.
  if (a.empty())
    return b;
  if (b.empty())
    return a;
  return Rect::fromLTRB(std::min(a.left(), b.left()), std::min(a.top(), b.top()),
                        std::max(a.right(), b.right()), std::max(a.bottom(), b.bottom()));
}

// Where the children painted in the last frame, in this node's coordinates, with the box: what
// a change of the whole subtree's look must repaint.
Rect childrenArea(const Node& n) {
  const Rect g = n.globalRect();
  Rect r = Rect::fromSize(n.size());
  for (const auto& c : n.children())
    r = unite(r, c->paintBounds().translated({-g.x, -g.y}));
  return r;
}

class OpacityNode final : public SingleChildNode<Opacity> {
 public:
  void paint(Canvas& canvas, Point origin) const override {
    const double o = std::clamp(v().opacity, 0.0, 1.0);
    // Opacity 0 skips painting, and opacity 1 paints without a layer. Only values in between pay
    // for the layer.
    if (o <= 0)
      return;
    if (o >= 1) {
      paintChildren(canvas, origin);
      return;
    }
    CanvasSaver layer(canvas, std::nullopt, o);
    paintChildren(canvas, origin);
  }

 protected:
  bool paintsSameAs(const View& old) const override {
    return static_cast<const Opacity&>(old).opacity == v().opacity;
  }
  Rect visualRect() const override { return childrenArea(*this); }
};

class TransformedNode final : public SingleChildNode<Transformed> {
 public:
  void paint(Canvas& canvas, Point origin) const override {
    CanvasSaver saver(canvas);
    // A point p ends up at c + translation + (p − c)·scale. With a 100×100 box at the origin and
    // scale 2, the corner (0, 0) maps to (−50, −50).
    const Point c = origin + Point{size().width / 2, size().height / 2};
    canvas.translate(c.x + v().translation.x, c.y + v().translation.y);
    canvas.scale(v().scale, v().scale);
    canvas.translate(-c.x, -c.y);
    // The children paint outside their tracked bounds: paint them all.
    for (const auto& ch : children_)
      internal::paintChild(*ch, canvas, origin + ch->offset());
  }

 protected:
  bool paintsSameAs(const View& old) const override {
    const auto& o = static_cast<const Transformed&>(old);
    return o.scale == v().scale && o.translation == v().translation;
  }
  Rect visualRect() const override {
    const Rect a = childrenArea(*this);
    const Point c{size().width / 2, size().height / 2};
    // A scale below 1 keeps the picture inside the unscaled area, so k stays at least 1. The union
    // then covers both the old and the moved picture.
    const double k = std::max(1.0, v().scale);
    const Rect scaled = Rect::fromLTRB(c.x + (a.left() - c.x) * k, c.y + (a.top() - c.y) * k,
                                       c.x + (a.right() - c.x) * k, c.y + (a.bottom() - c.y) * k);
    return unite(a, scaled.translated(v().translation));
  }
};

class SlideNode final : public SingleChildNode<Slide> {
 public:
  // The moved child is hit where it shows, also outside this box.
  bool hitTest(Point local, std::vector<Node*>& path) override {
    Node* ch = child();
    if (ch && ch->hitTest(local - ch->offset(), path)) {
      path.push_back(this);
      return true;
    }
    return false;
  }

 protected:
  Size performLayout(const Constraints& c) override {
    Size s = c.smallest();
    if (Node* ch = child()) {
      s = ch->layout(c);
      // The offset is a fraction of the child's size. For example, fraction (1, 0) with a 200-wide
      // child places it at x = 200, while this node keeps the child's size.
      place(*ch, {v().fraction.x * s.width, v().fraction.y * s.height});
    }
    return s;
  }
};

class FitBoxNode final : public SingleChildNode<FitBox> {
 public:
  void paint(Canvas& canvas, Point origin) const override {
    if (!child())
      return;
    CanvasSaver saver(canvas);
    // Each child is placed at zero, so it paints at the origin of the shifted and scaled canvas.
    canvas.translate(origin.x + shift_.x, origin.y + shift_.y);
    canvas.scale(scale_, scale_);
    for (const auto& ch : children_)
      internal::paintChild(*ch, canvas, {});
  }
  bool hitTest(Point local, std::vector<Node*>& path) override {
    if (!Rect::fromSize(size()).contains(local))
      return false;
    Node* ch = child();
    // This undoes the paint transform: with shift (0, 25) and scale 0.5, the point (50, 50) maps
    // to (100, 50). A scale of 0 hits nothing.
    if (ch && scale_ > 0 && ch->hitTest((local - shift_) * (1 / scale_), path)) {
      path.push_back(this);
      return true;
    }
    return false;
  }

 protected:
  Size performLayout(const Constraints& c) override {
    Node* ch = child();
    if (!ch)
      return c.smallest();
    // The child is laid out with default constraints to get its natural size. The scale is then
    // chosen from the box the parent allows.
    const Size natural = ch->layout({});
    place(*ch, {});
    const Size box = c.constrain(natural);
    double k = 1;
    if (natural.width > 0 && natural.height > 0)
      k = std::min(box.width / natural.width, box.height / natural.height);
    if (v().fit == Fit::scaleDown)
      k = std::min(k, 1.0);
    // A changed scale needs a repaint even when the description is unchanged.
    if (k != scale_)
      markNeedsPaint();
    scale_ = k;
    shift_ = {(box.width - natural.width * k) / 2, (box.height - natural.height * k) / 2};
    return box;
  }
  Rect visualRect() const override { return Rect::fromSize(size()); }

 private:
  double scale_ = 1;
  Point shift_;
};

class IndexedStackNode final : public MultiChildNode<IndexedStack> {
 public:
  void paint(Canvas& canvas, Point origin) const override {
    if (const Node* ch = shown())
      internal::paintChild(*ch, canvas, origin + ch->offset());
  }
  bool hitTest(Point local, std::vector<Node*>& path) override {
    if (!Rect::fromSize(size()).contains(local))
      return false;
    if (Node* ch = shown(); ch && ch->hitTest(local - ch->offset(), path)) {
      path.push_back(this);
      return true;
    }
    return false;
  }
  // Tab traversal enters only the child that is shown.
  bool tabsInto(const Node& child) const override { return &child == shown(); }

 protected:
  Size performLayout(const Constraints& c) override {
    Size s;
    for (auto& ch : children_) {
      // Every child is laid out with loosened constraints, so children that are not shown keep
      // their layout. The size is the largest width and height among them.
      const Size cs = ch->layout(c.loosen());
      s = {std::max(s.width, cs.width), std::max(s.height, cs.height)};
      place(*ch, {});
    }
    return c.constrain(s);
  }
  bool paintsSameAs(const View& old) const override {
    // Only a change of index repaints the stack.
    return static_cast<const IndexedStack&>(old).index == v().index;
  }
  // A change of the shown child repaints the box.
  Rect visualRect() const override { return childrenArea(*this); }

 private:
  Node* shown() const {
    const int i = v().index;
    // An index out of range shows nothing, and nothing in the stack is painted or hit.
    return i >= 0 && static_cast<size_t>(i) < children_.size() ? children_[i].get() : nullptr;
  }
};

// Builds its child from what `limit` takes of the constraints, again when that changes.
template <class V, class Limit>
class BuilderNode final : public Node {
 protected:
  void onMount() override { stale_ = true; }
  void onUpdate(const View&) override { stale_ = true; }
  Size performLayout(const Constraints& c) override {
    const auto limit = Limit{}(c);
    // The child is rebuilt when a new description arrives or the limit changes. For example, max
    // width 300 then 300 keeps the child, while 400 rebuilds it.
    if (stale_ || !limit_ || *limit_ != limit) {
      stale_ = false;
      limit_ = limit;
      setChild(static_cast<const V&>(view()).builder(*this, limit));
    }
    return Node::performLayout(c);
  }

 private:
  bool stale_ = true;
  // Holds whatever the limit functor returns, a width or a Size. It is empty until the first
  // layout.
  std::optional<decltype(Limit{}(Constraints{}))> limit_;
};

struct MaxWidth {
  double operator()(const Constraints& c) const { return c.maxWidth; }
};
struct MaxSize {
  Size operator()(const Constraints& c) const { return {c.maxWidth, c.maxHeight}; }
};

// Adds no behaviour of its own to the single-child node.
class SemanticsNode final : public SingleChildNode<Semantics> {};

}  // namespace

std::unique_ptr<Node> Opacity::createNode() const {
  return std::make_unique<OpacityNode>();
}
std::unique_ptr<Node> Transformed::createNode() const {
  return std::make_unique<TransformedNode>();
}
std::unique_ptr<Node> Slide::createNode() const {
  return std::make_unique<SlideNode>();
}
std::unique_ptr<Node> FitBox::createNode() const {
  return std::make_unique<FitBoxNode>();
}
std::unique_ptr<Node> IndexedStack::createNode() const {
  return std::make_unique<IndexedStackNode>();
}
// The two builders share one node type and differ only in which part of the constraints they
// watch.
std::unique_ptr<Node> WidthBuilder::createNode() const {
  return std::make_unique<BuilderNode<WidthBuilder, MaxWidth>>();
}
std::unique_ptr<Node> SizeBuilder::createNode() const {
  return std::make_unique<BuilderNode<SizeBuilder, MaxSize>>();
}
std::unique_ptr<Node> Semantics::createNode() const {
  return std::make_unique<SemanticsNode>();
}

}  // namespace zivo::ui
