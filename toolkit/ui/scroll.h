// A vertical scroll view: the child as tall as it likes, seen through a viewport as large as the
// parent allows.
//
// The offset stays within [0, content height - viewport height], also when the content shrinks;
// the wheel moves it, and so does dragging the scrollbar's thumb. A keyed scroll view keeps its
// offset in the tree under its key, so one made again under the same key starts where the last
// one stood. While the content is taller than the viewport a scrollbar shows at the end side, in
// a gutter beside the content (it is laid out that much narrower), so the thumb covers nothing.
// With `centerWhenFits` content shorter than the viewport sits in its middle.
#pragma once

#include "toolkit/ui/color.h"
#include "toolkit/ui/notifier.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

// The offset of the scroll view it is given to; listeners hear each move.
class ScrollController : public Listenable {
 public:
  double offset() const { return offset_; }
  double maxOffset() const { return max_; }
  // Moves the view (clamped once it lays out).
  void jumpTo(double offset);

 private:
  friend class ScrollNode;
  void report(double offset, double max);

  double offset_ = 0;
  double max_ = 0;
  Node* node_ = nullptr;
};

struct ScrollOptions {
  ScrollController* controller = nullptr;  // borrowed; must outlive the view's node
  bool centerWhenFits = false;
  // The gutter stays while the content fits too, so content centred in the view does not move
  // sideways as its scrollbar comes and goes (a list that a search shortens).
  bool keepGutter = false;
};

class ScrollView : public View {
 public:
  explicit ScrollView(ViewRef child, ScrollOptions options = {})
      : options(options), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  ScrollOptions options;
  ViewRef child;
};

}  // namespace zivo::ui
