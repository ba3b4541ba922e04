/*
 * Lays out rows and columns with flexible children, fixed-size areas, limits, padding, alignment,
 * stacks with pinned children and wrapping runs. Each node's performLayout lays its children out
 * under constraints it derives, places them at offsets and returns its own size; most read the
 * inherited text direction through DirectionScope and mirror positions in rtl. Flexed and Placed
 * nodes add nothing to SingleChildNode: their parents, the flex and stack nodes, read the factor
 * or placement off the child's view by dynamic_cast. The createNode functions at the end tie each
 * view to its node class.
 */
#include "toolkit/ui/layout.h"

#include <algorithm>

#include "toolkit/ui/node.h"
#include "toolkit/ui/scopes.h"

namespace zivo::ui {

namespace {

using internal::MultiChildNode;
using internal::SingleChildNode;

class FlexNode final : public MultiChildNode<Flex> {
 protected:
  Size performLayout(const Constraints& c) override;

 public:
  std::optional<double> baseline() const override;
};

// Returns a Flexed child's factor when it is positive and 0 otherwise, so zero or negative factors
// lay out as inflexible children.
double flexOf(const Node& n) {
  const auto* f = dynamic_cast<const Flexed*>(&n.view());
  return f && f->factor > 0 ? f->factor : 0;
}

// Works in three passes: inflexible children get the unbounded main axis, flexible ones share what
// is left, then the size is fixed and every child placed along both axes.
Size FlexNode::performLayout(const Constraints& c) {
  const FlexOptions& o = v().options;
  const bool horizontal = v().axis == Axis::horizontal;
  const TextDirection dir = DirectionScope::of(*this);
  auto mainOf = [horizontal](Size s) { return horizontal ? s.width : s.height; };
  auto crossOf = [horizontal](Size s) { return horizontal ? s.height : s.width; };
  const double mainMax = horizontal ? c.maxWidth : c.maxHeight;
  const double crossMax = horizontal ? c.maxHeight : c.maxWidth;
  const bool mainBounded = mainMax < kInfinity;
  // Stretching needs a bounded cross axis; otherwise children get a cross minimum of 0.
  const bool stretch = o.crossAlign == CrossAlign::stretch && crossMax < kInfinity;

  auto childConstraints = [&](double mainMin, double mainMaxChild) {
    const double crossMin = stretch ? crossMax : 0;
    return horizontal ? Constraints{mainMin, mainMaxChild, crossMin, crossMax}
                      : Constraints{crossMin, crossMax, mainMin, mainMaxChild};
  };

  double allocated = 0;
  double totalFlex = 0;
  for (auto& ch : children_) {
    // With an unbounded main axis there is no free space to share, so flexible children are laid
    // out like the rest.
    const double f = mainBounded ? flexOf(*ch) : 0;
    if (f > 0) {
      totalFlex += f;
      continue;
    }
    allocated += mainOf(ch->layout(childConstraints(0, kInfinity)));
  }
  if (totalFlex > 0) {
    // Free space is clamped at 0 when the inflexible children overflow; with mainMax 300, 120
    // allocated and factors 1 and 2, free is 180 and the shares are 60 and 120.
    const double free = std::max(0.0, mainMax - allocated);
    for (auto& ch : children_) {
      const double f = flexOf(*ch);
      if (f <= 0)
        continue;
      const double share = free * f / totalFlex;
      // The tight share is still passed through the child's layout, so allocated grows by the size
      // it returned.
      allocated += mainOf(ch->layout(childConstraints(share, share)));
    }
  }

  double cross = 0, ascent = 0, descent = 0;
  const bool byBaseline = o.crossAlign == CrossAlign::baseline && horizontal;
  for (auto& ch : children_) {
    const Size s = ch->size();
    if (byBaseline) {
      // A child without a baseline aligns by its bottom edge.
      const double b = ch->baseline().value_or(s.height);
      ascent = std::max(ascent, b);
      descent = std::max(descent, s.height - b);
    }
    cross = std::max(cross, crossOf(s));
  }
  if (byBaseline)
    cross = std::max(cross, ascent + descent);
  if (stretch)
    cross = crossMax;
  // MainSize::max takes the full main extent only when it is bounded; otherwise the row hugs its
  // children.
  const double main = o.mainSize == MainSize::max && mainBounded ? mainMax : allocated;
  const Size size = c.constrain(horizontal ? Size{main, cross} : Size{cross, main});
  const double actualMain = mainOf(size), actualCross = crossOf(size);

  // Leftover space is measured after constraining, so a minimum can add room to distribute;
  // spaceBetween with one child gives no gap, and with 4 children and 60 px left each gap is 20.
  const double remaining = std::max(0.0, actualMain - allocated);
  const size_t n = children_.size();
  double leading = 0, between = 0;
  switch (o.mainAlign) {
    case MainAlign::start:
      break;
    case MainAlign::center:
      leading = remaining / 2;
      break;
    case MainAlign::end:
      leading = remaining;
      break;
    case MainAlign::spaceBetween:
      between = n > 1 ? remaining / static_cast<double>(n - 1) : 0;
      break;
  }
  // Rows run from the right in rtl; a column's cross start is the right side there.
  const bool flipMain = horizontal && dir == TextDirection::rtl;
  const bool flipCross = !horizontal && dir == TextDirection::rtl;
  double pos = leading;
  for (auto& ch : children_) {
    const Size s = ch->size();
    const double m = mainOf(s), cs = crossOf(s);
    // In rtl a row places from the right: in 300 px the first 50 px child stands at 300 - 0 - 50 =
    // 250.
    const double mainPos = flipMain ? actualMain - pos - m : pos;
    double crossPos = 0;
    switch (o.crossAlign) {
      case CrossAlign::start:
        crossPos = flipCross ? actualCross - cs : 0;
        break;
      case CrossAlign::end:
        crossPos = flipCross ? 0 : actualCross - cs;
        break;
      case CrossAlign::center:
        crossPos = (actualCross - cs) / 2;
        break;
      case CrossAlign::stretch:
        crossPos = 0;
        break;
      case CrossAlign::baseline:
        // Baseline alignment acts only in rows; a column falls back to start alignment, mirrored
        // in rtl.
        crossPos = byBaseline ? ascent - ch->baseline().value_or(s.height)
                              : (flipCross ? actualCross - cs : 0);
        break;
    }
    place(*ch, horizontal ? Point{mainPos, crossPos} : Point{crossPos, mainPos});
    pos += m + between;
  }
  return size;
}

// A row's baseline is the topmost child baseline plus that child's y offset, so it depends on the
// placement done by performLayout; with no child baseline it returns nullopt.
std::optional<double> FlexNode::baseline() const {
  if (v().axis == Axis::vertical)
    return Node::baseline();
  std::optional<double> best;
  for (const auto& ch : children_)
    if (auto b = ch->baseline())
      best = std::min(best.value_or(kInfinity), *b + ch->offset().y);
  return best;
}

class FlexedNode final : public SingleChildNode<Flexed> {};

class SizedAreaNode final : public SingleChildNode<SizedArea> {
 protected:
  Size performLayout(const Constraints& c) override {
    Constraints inner = c;
    // A fixed dimension is clamped into the incoming constraints and made tight, so width 300
    // under maxWidth 200 gives a 200 px tight width.
    if (v().width)
      inner.minWidth = inner.maxWidth = c.constrain({*v().width, 0}).width;
    if (v().height)
      inner.minHeight = inner.maxHeight = c.constrain({0, *v().height}).height;
    if (Node* ch = child()) {
      const Size s = ch->layout(inner);
      place(*ch, {});
      return s;
    }
    // Without a child the area takes its own dimensions, 0 for any not given, within the
    // constraints.
    return inner.constrain({v().width.value_or(0), v().height.value_or(0)});
  }
};

class LimitsNode final : public SingleChildNode<Limits> {
 protected:
  Size performLayout(const Constraints& c) override {
    // The incoming constraints pass through the view's limits; without a child the node takes the
    // smallest size they allow.
    const Constraints inner = v().limits.enforce(c);
    if (Node* ch = child()) {
      const Size s = ch->layout(inner);
      place(*ch, {});
      return s;
    }
    return inner.smallest();
  }
};

class PaddingNode final : public SingleChildNode<Padding> {
 protected:
  Size performLayout(const Constraints& c) override {
    Insets in;
    // Directional insets resolve start and end to left and right by the inherited direction.
    if (const auto* d = std::get_if<DirectionalInsets>(&v().insets))
      in = d->resolve(DirectionScope::of(*this));
    else
      in = std::get<Insets>(v().insets);
    Size inner;
    if (Node* ch = child()) {
      // The child gets the constraints shrunk by the insets and sits at the top-left inset; the
      // node's size is the child's size plus the insets.
      inner = ch->layout(c.deflate(in));
      place(*ch, {in.left, in.top});
    }
    return {inner.width + in.horizontal(), inner.height + in.vertical()};
  }
};

class AlignNode final : public SingleChildNode<Align> {
 protected:
  Size performLayout(const Constraints& c) override {
    Alignment a;
    if (const auto* d = std::get_if<DirectionalAlignment>(&v().alignment))
      a = d->resolve(DirectionScope::of(*this));
    else
      a = std::get<Alignment>(v().alignment);
    Size cs;
    if (Node* ch = child())
      cs = ch->layout(c.loosen());
    // Each bounded axis is filled; an unbounded one takes the child's size.
    const Size size = c.constrain({c.hasBoundedWidth() ? c.maxWidth : cs.width,
                                   c.hasBoundedHeight() ? c.maxHeight : cs.height});
    if (Node* ch = child())
      place(*ch, a.place(size, cs));
    return size;
  }
};

class PlacedNode final : public SingleChildNode<Placed> {};

class StackNode final : public MultiChildNode<Stack> {
 protected:
  Size performLayout(const Constraints& c) override {
    const TextDirection dir = DirectionScope::of(*this);
    const Alignment align = v().options.alignment.resolve(dir);
    bool anyFlowing = false;
    Size size;
    for (auto& ch : children_) {
      // Placed children do not size the stack; the others lie loosely and the stack takes their
      // largest width and height.
      if (dynamic_cast<const Placed*>(&ch->view()))
        continue;
      anyFlowing = true;
      const Size s = ch->layout(c.loosen());
      size = {std::max(size.width, s.width), std::max(size.height, s.height)};
    }
    // A stack holding only placed children fills the largest size allowed.
    size = anyFlowing ? c.constrain(size) : c.biggest();
    for (auto& ch : children_) {
      const auto* p = dynamic_cast<const Placed*>(&ch->view());
      if (!p) {
        place(*ch, align.place(size, ch->size()));
        continue;
      }
      const Placement& pl = p->placement;
      // Start and end map to left and right by direction.
      const std::optional<double> left = dir == TextDirection::ltr ? pl.start : pl.end;
      const std::optional<double> right = dir == TextDirection::ltr ? pl.end : pl.start;
      Constraints cc;
      // A child pinned on both sides gets a tight size of what lies between, never below 0; a
      // stack 200 tall pinned at top 0 and bottom 100 gives it 100.
      if (left && right)
        cc.minWidth = cc.maxWidth = std::max(0.0, size.width - *left - *right);
      else if (pl.width)
        cc.minWidth = cc.maxWidth = *pl.width;
      if (pl.top && pl.bottom)
        cc.minHeight = cc.maxHeight = std::max(0.0, size.height - *pl.top - *pl.bottom);
      else if (pl.height)
        cc.minHeight = cc.maxHeight = *pl.height;
      const Size s = ch->layout(cc);
      const Point natural = align.place(size, s);
      // The left offset wins, then the right one measured back from the stack's right edge; an
      // unpinned axis falls back to the stack's alignment.
      const double x = left ? *left : right ? size.width - *right - s.width : natural.x;
      const double y = pl.top      ? *pl.top
                       : pl.bottom ? size.height - *pl.bottom - s.height
                                   : natural.y;
      place(*ch, {x, y});
    }
    return size;
  }
};

class WrapNode final : public MultiChildNode<Wrap> {
 protected:
  Size performLayout(const Constraints& c) override {
    const TextDirection dir = DirectionScope::of(*this);
    const double spacing = v().options.spacing, runSpacing = v().options.runSpacing;
    const double limit = c.maxWidth;
    struct Run {
      size_t first = 0, count = 0;
      double width = 0, height = 0;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < children_.size(); ++i) {
      // Children get the full width as a maximum and unbounded height, so one wider than the limit
      // is capped at it.
      const Size s = children_[i]->layout({0, c.maxWidth, 0, kInfinity});
      // A new run starts when the child plus spacing would pass the limit; a run always takes its
      // first child, and with limit 100, spacing 10 and widths 40, 40, 40 the third child starts a
      // second run (90 + 10 + 40 = 140).
      if (runs.empty() || (runs.back().count > 0 && runs.back().width + spacing + s.width > limit))
        runs.push_back({i, 0, 0, 0});
      Run& r = runs.back();
      r.width += (r.count > 0 ? spacing : 0) + s.width;
      r.height = std::max(r.height, s.height);
      ++r.count;
    }
    double width = 0, height = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      width = std::max(width, runs[i].width);
      // runSpacing is added only between runs, not before the first.
      height += runs[i].height + (i > 0 ? runSpacing : 0);
    }
    const Size size = c.constrain({width, height});
    double y = 0;
    for (const Run& r : runs) {
      double x = 0;
      for (size_t i = r.first; i < r.first + r.count; ++i) {
        Node& ch = *children_[i];
        const double w = ch.size().width;
        // In rtl each run is mirrored within the constrained width, so it starts from the right
        // edge.
        place(ch, {dir == TextDirection::rtl ? size.width - x - w : x, y});
        x += w + spacing;
      }
      y += r.height + runSpacing;
    }
    return size;
  }
};

}  // namespace

// Each layout view creates its own node class; the node reads the view's fields when it lays out.
std::unique_ptr<Node> Flex::createNode() const {
  return std::make_unique<FlexNode>();
}
std::unique_ptr<Node> Flexed::createNode() const {
  return std::make_unique<FlexedNode>();
}
std::unique_ptr<Node> SizedArea::createNode() const {
  return std::make_unique<SizedAreaNode>();
}
std::unique_ptr<Node> Limits::createNode() const {
  return std::make_unique<LimitsNode>();
}
std::unique_ptr<Node> Padding::createNode() const {
  return std::make_unique<PaddingNode>();
}
std::unique_ptr<Node> Align::createNode() const {
  return std::make_unique<AlignNode>();
}
std::unique_ptr<Node> Stack::createNode() const {
  return std::make_unique<StackNode>();
}
std::unique_ptr<Node> Placed::createNode() const {
  return std::make_unique<PlacedNode>();
}
std::unique_ptr<Node> Wrap::createNode() const {
  return std::make_unique<WrapNode>();
}

}  // namespace zivo::ui
