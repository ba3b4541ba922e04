// Who paints what: a measuring paint (paintedBounds in probe.h) hears where each node's subtree
// begins and ends among the canvas calls, so it can tell a keyed view's place in the paint order.
// UI thread only; costs one pointer test per node while nobody watches.
#pragma once

#include "toolkit/ui/geometry.h"

namespace zivo::ui {

class Canvas;
class Node;

namespace internal {

class PaintWatch {
 public:
  // Before and after `node` and its subtree paint with the node's top left at `origin`.
  virtual void entered(const Node& node, Point origin) = 0;
  virtual void left(const Node& node) = 0;

 protected:
  ~PaintWatch() = default;
};

// Set for the length of a measuring paint; none otherwise.
extern PaintWatch* paintWatch;

// How a parent paints one child: every parent that paints its children goes through here.
void paintChild(const Node& child, Canvas& canvas, Point origin);

}  // namespace internal
}  // namespace zivo::ui
