/*
 * Implements the nodes behind the input views. Each wraps one child and passes the tree's tap,
 * press, drag, hover, key or text events to the callbacks of its current view description.
 * Tappable, Draggable, ModalBarrier and Hoverable count as hit anywhere in their box. NoHits
 * reports no hit for itself or its subtree, and KeyHandler reports keys and text handled only when
 * its callback returns true. Callbacks are copied before they are called, so the call does not
 * rely on the description that held them.
 */
#include "toolkit/ui/input.h"

#include "toolkit/ui/host.h"
#include "toolkit/ui/node.h"

namespace zivo::ui {

namespace {

using internal::SingleChildNode;

class TappableNode final : public SingleChildNode<Tappable> {
 public:
  // A Tappable without onTap takes no taps and shows no hand cursor, though it still counts as
  // hit.
  bool handlesTap() const override { return static_cast<bool>(v().onTap); }
  void tap() override {
    // A copy: the callback may lead to a new description replacing this one.
    if (auto fn = v().onTap)
      fn();
  }
  void pressChanged(bool pressed, Point local) override {
    // The callback receives each change of the pressed state, with the pointer position in this
    // node's coordinates.
    if (auto fn = v().onPress)
      fn(pressed, local);
  }
  std::optional<Cursor> cursor() const override {
    return v().onTap ? std::optional(Cursor::hand) : std::nullopt;
  }

 protected:
  // The whole box counts as hit, even where the child paints nothing.
  bool hitSelf(Point) const override { return true; }
};

class DraggableNode final : public SingleChildNode<Draggable> {
 public:
  // A drag may start from any point in the box.
  bool handlesDrag(Point) const override { return true; }
  void dragStart(Point local) override {
    if (auto fn = v().callbacks.onStart)
      fn(local);
  }
  void dragUpdate(Point local, Point delta) override {
    if (auto fn = v().callbacks.onUpdate)
      fn(local, delta);
  }
  void dragEnd(Point velocity) override {
    if (auto fn = v().callbacks.onEnd)
      fn(velocity);
  }

 protected:
  bool hitSelf(Point) const override { return true; }
};

class ModalBarrierNode final : public SingleChildNode<ModalBarrier> {
 public:
  bool handlesTap() const override { return static_cast<bool>(v().onTap); }
  void tap() override {
    if (auto fn = v().onTap)
      fn();
  }
  // The pointer over a barrier is the plain one, whatever lies beneath.
  std::optional<Cursor> cursor() const override { return Cursor::arrow; }

 protected:
  Size performLayout(const Constraints& c) override {
    if (Node* ch = child()) {
      // The barrier takes the largest allowed size and forces the child to that size. An unbounded
      // axis falls back to its minimum; for example, maxHeight infinity with minHeight 0 gives
      // height 0.
      ch->layout(Constraints::tight(c.biggest()));
      place(*ch, {});
    }
    return c.biggest();
  }
  bool hitSelf(Point) const override { return true; }
};

class HoverableNode final : public SingleChildNode<Hoverable> {
 public:
  bool handlesHover() const override { return true; }
  void hoverEnter() override {
    if (auto fn = v().callbacks.onEnter)
      fn();
  }
  void hoverExit() override {
    if (auto fn = v().callbacks.onExit)
      fn();
  }
  void hoverMove(Point local) override {
    if (auto fn = v().callbacks.onHover)
      fn(local);
  }

 protected:
  bool hitSelf(Point) const override { return true; }
};

class NoHitsNode final : public SingleChildNode<NoHits> {
 public:
  // Returning false without adding to the list means neither this node nor anything beneath it is
  // hit.
  bool hitTest(Point, std::vector<Node*>&) override { return false; }
};

class KeyHandlerNode final : public SingleChildNode<KeyHandler> {
 public:
  bool handlesKeys() const override { return true; }
  bool key(const KeyEvent& e) override {
    // With no callback, or a callback that returns false, the event counts as not handled.
    auto fn = v().callbacks.onKey;
    return fn && fn(e);
  }
  bool text(std::string_view t) override {
    auto fn = v().callbacks.onText;
    return fn && fn(t);
  }
};

}  // namespace

std::unique_ptr<Node> Tappable::createNode() const {
  return std::make_unique<TappableNode>();
}
std::unique_ptr<Node> Draggable::createNode() const {
  return std::make_unique<DraggableNode>();
}
std::unique_ptr<Node> ModalBarrier::createNode() const {
  return std::make_unique<ModalBarrierNode>();
}
std::unique_ptr<Node> Hoverable::createNode() const {
  return std::make_unique<HoverableNode>();
}
std::unique_ptr<Node> KeyHandler::createNode() const {
  return std::make_unique<KeyHandlerNode>();
}

std::unique_ptr<Node> NoHits::createNode() const {
  return std::make_unique<NoHitsNode>();
}

}  // namespace zivo::ui
