#include "toolkit/ui/scroll.h"

#include <algorithm>

#include "toolkit/ui/canvas.h"
#include "toolkit/ui/node.h"
#include "toolkit/ui/scopes.h"
#include "toolkit/ui/tree.h"

namespace zivo::ui {

namespace {

constexpr double kBarWidth = 4;
constexpr double kBarInset = 2;
constexpr double kBarMinLength = 24;
constexpr Color kBarColor(0x66808080u);

class ScrollNode final : public internal::SingleChildNode<ScrollView> {
 public:
  void paint(Canvas& canvas, Point origin) const override {
    const Rect viewport{origin.x, origin.y, size().width, size().height};
    {
      CanvasSaver saver(canvas);
      canvas.clipRect(viewport);
      paintChildren(canvas, origin);
    }
    if (maxOffset_ <= 0)
      return;
    const double content = size().height + maxOffset_;
    const double length =
        std::min(size().height, std::max(kBarMinLength, size().height * size().height / content));
    const double y = origin.y + (size().height - length) * offset_ / maxOffset_;
    const double x = direction_ == TextDirection::ltr ? viewport.right() - kBarInset - kBarWidth
                                                      : viewport.left() + kBarInset;
    canvas.drawRRect(RRect{{x, y, kBarWidth, length}, Radii::all(kBarWidth / 2)},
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
    if (!view().key.empty()) {
      auto& kept = viewTree()->scrollOffsets();
      if (auto it = kept.find(view().key); it != kept.end())
        offset_ = it->second;
    }
  }

  Size performLayout(const Constraints& c) override {
    direction_ = DirectionScope::of(*this);
    Size content;
    if (Node* ch = child())
      content = ch->layout({c.minWidth, c.maxWidth, 0, kInfinity});
    const Size viewport = c.constrain(content);
    const double maxOffset = std::max(0.0, content.height - viewport.height);
    if (maxOffset != maxOffset_)
      markNeedsPaint();  // the scrollbar's length
    maxOffset_ = maxOffset;
    setOffset(std::clamp(offset_, 0.0, maxOffset_));
    return viewport;
  }

  bool hitSelf(Point) const override { return true; }
  // The scrollbar, and the clip of the content.
  Rect visualRect() const override { return Rect::fromSize(size()); }

 private:
  void setOffset(double v) {
    if (v != offset_)
      markNeedsPaint();
    offset_ = v;
    if (Node* ch = child())
      place(*ch, {0, -offset_});
    if (!view().key.empty())
      viewTree()->scrollOffsets()[view().key] = offset_;
  }

  double offset_ = 0;
  double maxOffset_ = 0;
  TextDirection direction_ = TextDirection::ltr;
};

}  // namespace

std::unique_ptr<Node> ScrollView::createNode() const {
  return std::make_unique<ScrollNode>();
}

}  // namespace zivo::ui
