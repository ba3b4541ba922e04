// A vertical scroll view: the child as tall as it likes, seen through a viewport as large as the
// parent allows.
//
// The offset stays within [0, content height - viewport height], also when the content shrinks;
// the wheel moves it. A keyed scroll view keeps its offset in the tree under its key, so one made
// again under the same key starts where the last one stood. While the content is taller than the
// viewport a scrollbar shows at the end side.
#pragma once

#include "toolkit/ui/color.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

class ScrollView : public View {
 public:
  explicit ScrollView(ViewRef child) : child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  ViewRef child;
};

}  // namespace zivo::ui
