// Views that change how a subtree is shown but not how it is laid out among its siblings
// (opacity, paint-only transforms, slides, fitting), and structural ones: a stack that shows one
// child, a builder that knows its width, and labels for tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "toolkit/ui/geometry.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

// The child painted at `opacity` (0 to 1) through a layer; at 0 it is not painted but still
// laid out and hit.
class Opacity : public View {
 public:
  Opacity(double opacity, ViewRef child) : opacity(opacity), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  double opacity;
  ViewRef child;
};

// The child painted scaled about its centre and then moved; layout and hits stay where they
// were.
class Transformed : public View {
 public:
  Transformed(double scale, Point translation, ViewRef child)
      : scale(scale), translation(translation), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  double scale = 1;
  Point translation;
  ViewRef child;
};

// The child moved by a fraction of its own size (1, 0: one width to the right); hits follow it.
class Slide : public View {
 public:
  Slide(Point fraction, ViewRef child) : fraction(fraction), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  Point fraction;
  ViewRef child;
};

enum class Fit { scaleDown, contain };

// The child at its own size, scaled to fit the box: down only (scaleDown) or up and down
// (contain), keeping its proportions, centred. Hits are mapped through the scale.
class FitBox : public View {
 public:
  FitBox(Fit fit, ViewRef child) : fit(fit), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  Fit fit;
  ViewRef child;
};

// Every child mounted and laid out (their states live on); only the one at `index` is painted
// and hit. As large as the largest child.
class IndexedStack : public View {
 public:
  IndexedStack(int index, std::vector<ViewRef> children)
      : index(index), children(std::move(children)) {}
  std::unique_ptr<Node> createNode() const override;

  int index;
  std::vector<ViewRef> children;
};

// Builds its child in layout, from the width the parent allows (kInfinity when unbounded); built
// again when that width changes or a new description arrives.
class WidthBuilder : public View {
 public:
  using Builder = std::function<ViewRef(Place&, double width)>;
  explicit WidthBuilder(Builder builder) : builder(std::move(builder)) {}
  std::unique_ptr<Node> createNode() const override;

  Builder builder;
};

// The same from the largest size the parent allows (kInfinity on an unbounded axis): built again
// when that size changes or a new description arrives.
class SizeBuilder : public View {
 public:
  using Builder = std::function<ViewRef(Place&, Size size)>;
  explicit SizeBuilder(Builder builder) : builder(std::move(builder)) {}
  std::unique_ptr<Node> createNode() const override;

  Builder builder;
};

// A label on a subtree for tests and tools (Tester::findSemantics); paints nothing.
class Semantics : public View {
 public:
  Semantics(std::string label, ViewRef child) : label(std::move(label)), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  std::string label;
  ViewRef child;
};

}  // namespace zivo::ui
