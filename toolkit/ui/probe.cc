/*
 * Answers probe requests about a laid-out tree and measures what the tree paints. The lookups walk
 * the tree with visitNodes and keep the last node that matches and that every IndexedStack above
 * it shows. The chosen node's global rect is then scaled by the screen ratio. paintedBounds paints
 * the tree into BoundsCanvas. That canvas follows transform, clip and opacity on a stack of levels
 * and records texts, keyed views and scroll thumbs as items with a paint order. It records opaque
 * fills as covers, and its result drops each item that a later cover wholly contains.
 */
#include "toolkit/ui/probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "toolkit/ui/canvas.h"
#include "toolkit/ui/effects.h"
#include "toolkit/ui/input.h"
#include "toolkit/ui/node.h"
#include "toolkit/ui/paint_watch.h"
#include "toolkit/ui/text.h"
#include "toolkit/ui/text_layout.h"
#include "toolkit/ui/tree.h"

namespace zivo::ui {
namespace {

// Whether every IndexedStack above `node` shows the branch it is in.
bool shown(const Node& node) {
  // Walks each child and parent pair up to the root; only parents whose view is an IndexedStack
  // are checked.
  for (const Node* child = &node; const Node* parent = child->parent(); child = parent) {
    const auto* stack = dynamic_cast<const IndexedStack*>(&parent->view());
    if (!stack)
      continue;
    const auto children = parent->children();
    // An index out of range means the stack shows none of its children, so this branch is hidden
    // too.
    if (stack->index < 0 || static_cast<std::size_t>(stack->index) >= children.size() ||
        children[static_cast<std::size_t>(stack->index)].get() != child)
      return false;
  }
  return true;
}

// The last shown node that `match` accepts.
template <class Match>
const Node* lastShown(const ViewTree& tree, Match match) {
  // found is overwritten at each match, so the last match visitNodes reaches is kept.
  const Node* found = nullptr;
  if (const Node* root = tree.root())
    visitNodes(*root, [&](const Node& n) {
      if (match(n) && shown(n))
        found = &n;
    });
  return found;
}

const Node* keyedNode(const ViewTree& tree, std::string_view key) {
  return lastShown(tree, [key](const Node& n) { return n.view().key == key; });
}

std::string rectAnswer(const ViewTree& tree, const Node* node) {
  if (!node)
    return "none";
  const double k = tree.screen().ratio;
  const Rect r = node->globalRect();
  // Logical pixels become window pixels: at ratio 2 a view at 10, 40 sized 120 x 40 answers "20 80
  // 240 80".
  const auto px = [k](double v) { return static_cast<long long>(std::lround(v * k)); };
  return fmt::format("{} {} {} {}", px(r.x), px(r.y), px(r.width), px(r.height));
}

std::string textsUnder(const Node& node) {
  std::string out;
  visitNodes(node, [&out](const Node& n) {
    // Empty texts are skipped, so the join never has doubled spaces.
    if (const auto* t = dynamic_cast<const Text*>(&n.view()); t && !t->text.empty()) {
      if (!out.empty())
        out += ' ';
      out += t->text;
    }
  });
  return out;
}

// The tappable view around the shown text `text`.
const Node* tappableShowing(const ViewTree& tree, std::string_view text) {
  const Node* label = lastShown(tree, [text](const Node& n) {
    const auto* t = dynamic_cast<const Text*>(&n.view());
    return t && t->text == text;
  });
  // Climbs from the matching text, itself included, to the nearest Tappable; none when the text is
  // not shown or nothing tappable is above it.
  for (const Node* n = label; n; n = n->parent())
    if (dynamic_cast<const Tappable*>(&n->view()))
      return n;
  return nullptr;
}

// A canvas that draws nothing and keeps, in screen coordinates, the boxes of the texts, keyed
// views and scroll thumbs painted, with the transform, the clip (as a bounding box) and the
// layers' opacity followed as a back-end would. What an opaque fill painted later covers wholly
// (a page pushed over another) does not show, and is left out at the end.
class BoundsCanvas final : public Canvas, public internal::PaintWatch {
 public:
  // The canvas registers itself as the paint watch for its lifetime, so entered and left reach it
  // while the tree paints into it.
  BoundsCanvas() { internal::paintWatch = this; }
  ~BoundsCanvas() { internal::paintWatch = nullptr; }
  BoundsCanvas(const BoundsCanvas&) = delete;
  BoundsCanvas& operator=(const BoundsCanvas&) = delete;

  // What shows, in paint order.
  PaintedBounds result() const {
    PaintedBounds out;
    for (const Item& i : items_) {
      // Dropped items are those never seen or seen only where the clip or a zero opacity hid them.
      if (i.dropped || covered(i))
        continue;
      switch (i.kind) {
        case Item::text:
          out.texts.push_back({i.name, i.box, i.lines, i.size, i.shown});
          break;
        case Item::key:
          out.keys.push_back({i.name, i.box});
          break;
        case Item::thumb:
          out.thumbs.push_back(i.box);
          break;
      }
    }
    return out;
  }

  // A keyed view takes its place in the list when it begins to paint and its order for covers
  // when it ends: what it paints over itself does not hide it.
  void entered(const Node& node, Point origin) override {
    std::optional<std::size_t> slot;
    if (!node.view().key.empty()) {
      // The keyed item is pushed on entry, before anything its children paint, so the keys list
      // stays in tree order; dropped hides it until left fills it in.
      slot = items_.size();
      items_.push_back({Item::key, node.view().key, {}, 0, 0, {}});
      items_.back().dropped = true;
    }
    open_.push_back({origin, slot});
  }
  void left(const Node& node) override {
    // entered and left pair like a stack: the innermost open view closes first.
    const Open o = open_.back();
    open_.pop_back();
    if (!o.slot)
      return;
    Item& i = items_[*o.slot];
    // The box is mapped with the transform in place when the view ends its paint.
    i.box = onScreen({o.origin.x, o.origin.y, node.size().width, node.size().height});
    i.shown = shownPart(i.box);
    i.dropped = !visible(i.box);
    // The order is taken after the children's fills, so covers painted inside the view count as
    // earlier and cannot hide it.
    i.order = next_++;
  }

  // Each level starts as a copy of the one below, so a restore undoes every change made since.
  void save() override { stack_.push_back(top()); }
  void saveLayer(std::optional<Rect> bounds, double opacity) override {
    save();
    if (bounds)
      clipTo(*bounds);
    // Opacities multiply: 0.5 inside 0.5 gives 0.25, and 0 anywhere hides all below it.
    stack_.back().opacity *= opacity;
  }
  void restore() override {
    // The bottom level is never popped, so top() always has a level; an extra restore is ignored.
    if (stack_.size() > 1)
      stack_.pop_back();
  }
  void translate(double dx, double dy) override {
    Matrix& m = stack_.back().m;
    // The offset goes through the current linear part: after scale(2, 2), translate(5, 0) moves e
    // by 10.
    m.e += m.a * dx + m.c * dy;
    m.f += m.b * dx + m.d * dy;
  }
  void rotate(double radians) override {
    Matrix& m = stack_.back().m;
    const double cs = std::cos(radians), sn = std::sin(radians);
    // Post-multiplies by the rotation; the translation e, f stays.
    m = {m.a * cs + m.c * sn,
         m.b * cs + m.d * sn,
         m.c * cs - m.a * sn,
         m.d * cs - m.b * sn,
         m.e,
         m.f};
  }
  void scale(double sx, double sy) override {
    Matrix& m = stack_.back().m;
    // Scaling multiplies the x column (a, b) by sx and the y column (c, d) by sy.
    m.a *= sx, m.b *= sx, m.c *= sy, m.d *= sy;
  }
  void clipRect(const Rect& r) override { clipTo(r); }
  void clipRRect(const RRect& r) override { clipTo(r.rect); }
  void clipPath(const Path& p) override {
    // The bounding box of the points, control points included: the curves lie within it.
    double l = kInfinity, t = kInfinity, r = -kInfinity, b = -kInfinity;
    for (const Path::Element& e : p.elements()) {
      // Points each element carries: none for close, control and end for quad, two controls and
      // end for cubic, one for move and line.
      const int points = e.verb == Path::Verb::close   ? 0
                         : e.verb == Path::Verb::quad  ? 2
                         : e.verb == Path::Verb::cubic ? 3
                                                       : 1;
      for (int i = 0; i < points; ++i) {
        l = std::min(l, e.p[i].x), r = std::max(r, e.p[i].x);
        t = std::min(t, e.p[i].y), b = std::max(b, e.p[i].y);
      }
    }
    // A path with no points leaves l > r and clips to an empty rect, hiding all inside.
    clipTo(l <= r ? Rect::fromLTRB(l, t, r, b) : Rect{});
  }
  void drawRect(const Rect& r, const Paint& p) override { fill(r, p); }
  void drawRRect(const RRect& r, const Paint& p) override {
    // The part the corners leave whole.
    const Radii k = r.fittedRadii();
    // A point 0.3 R in from both sides lies about 0.99 R from its corner's centre, inside the arc;
    // a radius of 10 gives an inset of 3.
    const double in = std::max({k.topLeft, k.topRight, k.bottomRight, k.bottomLeft}) * 0.3;
    fill(Rect::fromLTRB(r.rect.left() + in, r.rect.top() + in, r.rect.right() - in,
                        r.rect.bottom() - in),
         p);
  }
  // These shapes neither record an item nor cover anything.
  void drawDRRect(const RRect&, const RRect&, const Paint&) override {}
  void drawCircle(Point, double, const Paint&) override {}
  void drawOval(const Rect&, const Paint&) override {}
  void drawArc(const Rect&, double, double, bool, const Paint&) override {}
  void drawLine(Point, Point, const Paint&) override {}
  void drawPath(const Path&, const Paint&) override {}
  void drawShadow(const RRect&, Color, double) override {}
  void drawText(const TextLayout& text, Point origin) override {
    const Rect box = onScreen({origin.x, origin.y, text.size().width, text.size().height});
    if (visible(box))
      add({Item::text, text.text(), box, text.lineCount(), text.style().size, shownPart(box)});
  }
  void drawScrollThumb(const RRect& r, const Paint&) override {
    const Rect box = onScreen(r.rect);
    if (visible(box))
      add({Item::thumb, {}, box, 0, 0, shownPart(box)});
  }

 private:
  struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    // The affine map x' = a x + c y + e, y' = b x + d y + f.
    Point map(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  };
  struct Level {
    Matrix m;
    std::optional<Rect> clip;  // on the screen
    double opacity = 1;
  };
  struct Open {
    Point origin;
    std::optional<std::size_t> slot;  // a keyed view's item
  };
  struct Item {
    enum Kind { text, key, thumb } kind;
    std::string name;
    Rect box;
    int lines;
    double size;
    Rect shown;  // the box within the clip
    std::size_t order = 0;
    bool dropped = false;
  };
  struct Cover {
    Rect area;
    std::size_t order;
  };

  const Level& top() const { return stack_.back(); }
  Rect onScreen(const Rect& r) const {
    const Matrix& m = top().m;
    const Point p[] = {m.map({r.left(), r.top()}), m.map({r.right(), r.top()}),
                       m.map({r.left(), r.bottom()}), m.map({r.right(), r.bottom()})};
    // The bounding box of the four mapped corners, so a rotated box becomes the box around it.
    double l = p[0].x, t = p[0].y, rr = p[0].x, b = p[0].y;
    for (const Point& q : p) {
      l = std::min(l, q.x), rr = std::max(rr, q.x);
      t = std::min(t, q.y), b = std::max(b, q.y);
    }
    return Rect::fromLTRB(l, t, rr, b);
  }
  void clipTo(const Rect& local) {
    const Rect r = onScreen(local);
    Level& l = stack_.back();
    l.clip = l.clip ? intersection(*l.clip, r) : r;
  }
  static Rect intersection(const Rect& a, const Rect& b) {
    const double l = std::max(a.left(), b.left()), t = std::max(a.top(), b.top());
    // Right and bottom are clamped to left and top, so disjoint rects give an empty rect, not a
    // negative one.
    return Rect::fromLTRB(l, t, std::max(l, std::min(a.right(), b.right())),
                          std::max(t, std::min(a.bottom(), b.bottom())));
  }
  static bool contains(const Rect& outer, const Rect& inner) {
    return outer.left() <= inner.left() && outer.top() <= inner.top() &&
           outer.right() >= inner.right() && outer.bottom() >= inner.bottom();
  }
  Rect shownPart(const Rect& box) const {
    return top().clip ? intersection(*top().clip, box) : box;
  }
  bool visible(const Rect& box) const {
    if (top().opacity <= 0)
      return false;
    // The slight inflation lets a zero-size box, or one touching the clip's edge, still count as
    // inside.
    return !top().clip || !intersection(*top().clip, box.inflated(0.001)).empty();
  }
  void add(Item i) {
    i.order = next_++;
    items_.push_back(std::move(i));
  }
  // An opaque fill hides what was painted under it.
  void fill(const Rect& r, const Paint& p) {
    const Matrix& m = top().m;
    // Only a plain opaque colour fill, without gradient, at full layer opacity and under a
    // transform with no rotation or skew counts as a cover.
    if (p.style != PaintStyle::fill || p.gradient || p.blend != BlendMode::srcOver ||
        p.color.alpha() != 255 || top().opacity < 1 || m.b != 0 || m.c != 0 || r.empty())
      return;
    const Rect area = shownPart(onScreen(r));
    if (!area.empty())
      covers_.push_back({area, next_++});
  }
  bool covered(const Item& i) const {
    return std::any_of(covers_.begin(), covers_.end(), [&i](const Cover& c) {
      // A cover hides an item only if painted after it and holding its whole shown part.
      return c.order > i.order && contains(c.area, i.shown);
    });
  }

  std::vector<Level> stack_{Level{}};
  std::vector<Open> open_;
  std::vector<Item> items_;
  std::vector<Cover> covers_;
  std::size_t next_ = 0;
};

}  // namespace

PaintedBounds paintedBounds(const ViewTree& tree) {
  BoundsCanvas canvas;
  tree.paint(canvas);
  return canvas.result();
}

std::string probeAnswer(const ViewTree& tree, std::string_view request,
                        const ProbeTextResolver& texts) {
  if (request == "focus") {
    std::string keys;
    // The focused node is matched by its focus node, then every keyed view from it up to the root
    // is named, innermost first.
    const FocusNode* focused = tree.focused();
    const Node* at = nullptr;
    if (focused && tree.root())
      visitNodes(*tree.root(), [&](const Node& n) {
        if (n.focusNode() == focused)
          at = &n;
      });
    for (; at; at = at->parent())
      if (!at->view().key.empty())
        keys += (keys.empty() ? "" : " ") + at->view().key;
    return keys.empty() ? "none" : keys;
  }
  // The split is at the first space, so the argument keeps any spaces of its own, as a text of
  // several words does.
  const std::size_t space = request.find(' ');
  // A bare verb such as "text", or one with nothing after its space, is refused.
  if (space == std::string_view::npos || space + 1 == request.size())
    return "error: want a request and its argument";
  const std::string_view verb = request.substr(0, space);
  const std::string_view arg = request.substr(space + 1);
  if (verb == "rect")
    return rectAnswer(tree, keyedNode(tree, arg));
  if (verb == "text") {
    const Node* node = keyedNode(tree, arg);
    return node ? textsUnder(*node) : "none";
  }
  if (verb == "find")
    return rectAnswer(tree, tappableShowing(tree, arg));
  if (verb == "find-key") {
    // Without a resolver, or for an unknown key, the answer is "none".
    const std::optional<std::string> text = texts ? texts(arg) : std::nullopt;
    return text ? rectAnswer(tree, tappableShowing(tree, *text)) : "none";
  }
  return fmt::format("error: unknown request \"{}\"", verb);
}

}  // namespace zivo::ui
