#include "toolkit/ui/scroll.h"

#include <algorithm>

#include "toolkit/ui/canvas.h"
#include "toolkit/ui/node.h"
#include "toolkit/ui/scopes.h"
#include "toolkit/ui/tree.h"

namespace zivo::ui {

namespace {

constexpr double kBarWidth = 4;
constexpr double kThumbGrab = 12;  // the thumb takes presses this wide at the end side
constexpr double kBarInset = 2;
constexpr double kBarMinLength = 24;
// While the content scrolls it is laid out this much narrower, so the thumb's lane (the thumb
// and its inset on either side) covers nothing of it.
constexpr double kGutter = kBarWidth + 2 * kBarInset;
constexpr Color kBarColor(0x66808080u);

}  // namespace

class ScrollNode final : public internal::SingleChildNode<ScrollView> {
 public:
  ~ScrollNode() override {
    if (ScrollController* c = controller_; c && c->node_ == this)
      c->node_ = nullptr;
  }

  void jumpTo(double v) {
    setOffset(std::clamp(v, 0.0, maxOffset_));
    markNeedsLayout();
  }

  void reveal(Rect r) override {
    double next = offset_;
    if (r.top() < 0)
      next += r.top();
    else if (r.bottom() > size().height)
      next += std::min(r.top(), r.bottom() - size().height);
    jumpTo(next);
  }

  bool handlesDrag(Point local) const override {
    if (maxOffset_ <= 0)
      return false;
    const Rect t = thumb();
    const bool ltr = direction_ == TextDirection::ltr;
    const double x0 = ltr ? size().width - kThumbGrab : 0;
    return local.x >= x0 && local.x < x0 + kThumbGrab && local.y >= t.top() && local.y < t.bottom();
  }
  void dragUpdate(Point, Point delta) override {
    const double track = size().height - thumb().height;
    if (track > 0)
      jumpTo(offset_ + delta.y * maxOffset_ / track);
  }

  void paint(Canvas& canvas, Point origin) const override {
    const Rect viewport{origin.x, origin.y, size().width, size().height};
    {
      CanvasSaver saver(canvas);
      canvas.clipRect(viewport);
      paintChildren(canvas, origin);
    }
    if (maxOffset_ <= 0)
      return;
    canvas.drawScrollThumb(RRect{thumb().translated(origin), Radii::all(kBarWidth / 2)},
                           Paint::fill(kBarColor));
  }

  bool wheel(double dy) override {
    const double next = std::clamp(offset_ + dy, 0.0, maxOffset_);
    if (next == offset_)
      return false;  // at its end: an outer scroll view may take it
    setOffset(next);
    markNeedsLayout();
    return true;
  }

 protected:
  void onMount() override {
    SingleChildNode::onMount();
    attach();
    if (!view().key.empty()) {
      auto& kept = viewTree()->scrollOffsets();
      if (auto it = kept.find(view().key); it != kept.end())
        offset_ = it->second;
    }
  }
  void onUpdate(const View& old) override {
    SingleChildNode::onUpdate(old);
    if (v().options.controller != controller_)
      attach();
  }

  Size performLayout(const Constraints& c) override {
    direction_ = DirectionScope::of(*this);
    // Laid out beside the gutter first: content that scrolls there keeps that layout from
    // frame to frame (scrolling lays the view out again), and only content that fits is laid
    // out again over the whole width. A wider layout is no taller, so that fits too.
    Size content;
    Size viewport = c.constrain({});
    gutterX_ = 0;
    if (Node* ch = child()) {
      content = ch->layout(
          {std::max(0.0, c.minWidth - kGutter), std::max(0.0, c.maxWidth - kGutter), 0, kInfinity});
      viewport = c.constrain({content.width + kGutter, content.height});
      if (content.height > viewport.height || v().options.keepGutter) {
        if (direction_ == TextDirection::rtl)
          gutterX_ = kGutter;
      } else {
        content = ch->layout({c.minWidth, c.maxWidth, 0, kInfinity});
        viewport = c.constrain(content);
      }
    }
    const double maxOffset = std::max(0.0, content.height - viewport.height);
    if (maxOffset != maxOffset_)
      markNeedsPaint();  // the scrollbar's length
    maxOffset_ = maxOffset;
    fitShift_ =
        v().options.centerWhenFits ? std::max(0.0, (viewport.height - content.height) / 2) : 0;
    setOffset(std::clamp(offset_, 0.0, maxOffset_), /*force=*/true);
    return viewport;
  }

  bool hitSelf(Point) const override { return true; }
  // The scrollbar, and the clip of the content.
  Rect visualRect() const override { return Rect::fromSize(size()); }

 private:
  void setOffset(double v, bool force = false) {
    const bool moved = v != offset_;
    if (moved)
      markNeedsPaint();
    offset_ = v;
    if (Node* ch = child())
      place(*ch, {gutterX_, fitShift_ - offset_});
    if (!view().key.empty())
      viewTree()->scrollOffsets()[view().key] = offset_;
    if (controller_ && (moved || force))
      controller_->report(offset_, maxOffset_);
  }
  Rect thumb() const {
    const double content = size().height + maxOffset_;
    const double length =
        std::min(size().height, std::max(kBarMinLength, size().height * size().height / content));
    const double y = maxOffset_ > 0 ? (size().height - length) * offset_ / maxOffset_ : 0;
    const double x =
        direction_ == TextDirection::ltr ? size().width - kBarInset - kBarWidth : kBarInset;
    return {x, y, kBarWidth, length};
  }
  void attach() {
    if (controller_ && controller_->node_ == this)
      controller_->node_ = nullptr;
    controller_ = v().options.controller;
    if (controller_) {
      controller_->node_ = this;
      offset_ = controller_->offset_;
    }
  }
  ScrollController* controller_ = nullptr;
  double fitShift_ = 0;
  double gutterX_ = 0;  // the content's left edge: past the gutter in right-to-left

  double offset_ = 0;
  double maxOffset_ = 0;
  TextDirection direction_ = TextDirection::ltr;
};

void ScrollController::jumpTo(double offset) {
  if (node_)
    static_cast<ScrollNode*>(node_)->jumpTo(offset);
  else
    offset_ = offset;
}

void ScrollController::report(double offset, double max) {
  const bool changed = offset != offset_ || max != max_;
  offset_ = offset;
  max_ = max;
  if (changed)
    notifyListeners();
}

std::unique_ptr<Node> ScrollView::createNode() const {
  return std::make_unique<ScrollNode>();
}

}  // namespace zivo::ui
