// Layout views. Sizes are logical pixels. In a right-to-left scope rows and wraps run from the
// right, and directional insets, alignments and positions swap their start and end sides.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "toolkit/ui/geometry.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

enum class Axis { horizontal, vertical };
// How long a row or column is along its axis: as long as allowed, or as its children.
enum class MainSize { min, max };
enum class MainAlign { start, center, end, spaceBetween };
enum class CrossAlign { start, center, end, stretch, baseline };

struct FlexOptions {
  MainSize mainSize = MainSize::max;
  MainAlign mainAlign = MainAlign::start;
  CrossAlign crossAlign = CrossAlign::center;
};

// Children one after the other along an axis. Flexed children share the length the others leave
// by their factors; the others take their own length. On an unbounded axis flexed children take
// their own length too.
class Flex : public View {
 public:
  Flex(Axis axis, std::vector<ViewRef> children, FlexOptions options)
      : axis(axis), options(options), children(std::move(children)) {}
  std::unique_ptr<Node> createNode() const override;

  Axis axis;
  FlexOptions options;
  std::vector<ViewRef> children;
};

class Row : public Flex {
 public:
  explicit Row(std::vector<ViewRef> children, FlexOptions options = {})
      : Flex(Axis::horizontal, std::move(children), options) {}
};

class Column : public Flex {
 public:
  explicit Column(std::vector<ViewRef> children, FlexOptions options = {})
      : Flex(Axis::vertical, std::move(children), options) {}
};

// A child of a Row or Column that takes `factor` shares of the free length, exactly.
class Flexed : public View {
 public:
  Flexed(double factor, ViewRef child) : factor(factor), child(std::move(child)) {}
  explicit Flexed(ViewRef child) : Flexed(1, std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  double factor;
  ViewRef child;
};

// Empty flexed space.
class FlexSpace : public Flexed {
 public:
  explicit FlexSpace(double factor = 1) : Flexed(factor, nullptr) {}
};

// A box of a fixed width and/or height (within the parent's limits); an axis left open takes the
// child's size, or 0 without a child.
class SizedArea : public View {
 public:
  SizedArea(std::optional<double> width, std::optional<double> height, ViewRef child = nullptr)
      : width(width), height(height), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  std::optional<double> width;
  std::optional<double> height;
  ViewRef child;
};

// Extra limits on the child's size, kept within the parent's.
class Limits : public View {
 public:
  Limits(Constraints limits, ViewRef child) : limits(limits), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  Constraints limits;
  ViewRef child;
};

class Padding : public View {
 public:
  Padding(Insets insets, ViewRef child) : insets(insets), child(std::move(child)) {}
  Padding(DirectionalInsets insets, ViewRef child) : insets(insets), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  std::variant<Insets, DirectionalInsets> insets;
  ViewRef child;
};

// The child at a point of the box; the box is as large as allowed (as the child on an unbounded
// axis).
class Align : public View {
 public:
  Align(Alignment alignment, ViewRef child) : alignment(alignment), child(std::move(child)) {}
  Align(DirectionalAlignment alignment, ViewRef child)
      : alignment(alignment), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  std::variant<Alignment, DirectionalAlignment> alignment;
  ViewRef child;
};

class Center : public Align {
 public:
  explicit Center(ViewRef child) : Align(Alignment::center(), std::move(child)) {}
};

struct StackOptions {
  DirectionalAlignment alignment = DirectionalAlignment::topStart();  // of children not placed
};

// Children over each other, later ones on top. The stack is as large as its largest child that
// is not Placed (as large as allowed when all are placed); Placed children sit by their edges.
class Stack : public View {
 public:
  explicit Stack(std::vector<ViewRef> children, StackOptions options = {})
      : options(options), children(std::move(children)) {}
  std::unique_ptr<Node> createNode() const override;

  StackOptions options;
  std::vector<ViewRef> children;
};

struct Placement {
  std::optional<double> start;  // from the start side (left in ltr)
  std::optional<double> top;
  std::optional<double> end;
  std::optional<double> bottom;
  std::optional<double> width;
  std::optional<double> height;
};

// A child of a Stack placed by its distances from the stack's edges; with both distances of an
// axis it is stretched between them.
class Placed : public View {
 public:
  Placed(Placement placement, ViewRef child) : placement(placement), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  Placement placement;
  ViewRef child;
};

struct WrapOptions {
  double spacing = 0;     // between children of a run
  double runSpacing = 0;  // between runs
};

// Children in runs from the start side, a new run when the next child would pass the width.
class Wrap : public View {
 public:
  explicit Wrap(std::vector<ViewRef> children, WrapOptions options = {})
      : options(options), children(std::move(children)) {}
  std::unique_ptr<Node> createNode() const override;

  WrapOptions options;
  std::vector<ViewRef> children;
};

}  // namespace zivo::ui
