#include "toolkit/ui/input.h"

#include "toolkit/ui/node.h"

namespace zivo::ui {

namespace {

using internal::SingleChildNode;

class TappableNode final : public SingleChildNode<Tappable> {
 public:
  bool handlesTap() const override { return static_cast<bool>(v().onTap); }
  void tap() override {
    // A copy: the callback may lead to a new description replacing this one.
    if (auto fn = v().onTap)
      fn();
  }

 protected:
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

class KeyHandlerNode final : public SingleChildNode<KeyHandler> {
 public:
  bool handlesKeys() const override { return true; }
  bool key(const KeyEvent& e) override {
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
std::unique_ptr<Node> Hoverable::createNode() const {
  return std::make_unique<HoverableNode>();
}
std::unique_ptr<Node> KeyHandler::createNode() const {
  return std::make_unique<KeyHandlerNode>();
}

}  // namespace zivo::ui
