/*
 * Connects FocusNode objects to the view tree. A FocusViewNode attaches the node its Focus view
 * names when it is mounted. When the view names a different node, it hands focus to the new one,
 * and it detaches on unmount. The tree's setFocus decides who holds focus and calls back
 * setFocused. Shortcuts and Focus callbacks answer keys through key(), and focusKeyed and
 * focusIsInKeyed find a keyed subtree by walking nodes in tree order.
 */
#include "toolkit/ui/focus.h"

#include <cctype>

#include "toolkit/ui/node.h"
#include "toolkit/ui/tree.h"

namespace zivo::ui {

FocusNode::~FocusNode() {
  if (focused_ && node_)
    node_->viewTree()->setFocus(nullptr);
}

// Without an attached node there is no tree to ask, so the request is kept in wanted_ and honoured
// by attach().
void FocusNode::requestFocus() {
  if (node_)
    node_->viewTree()->setFocus(this);
  else
    wanted_ = true;
}

void FocusNode::unfocus() {
  // Clearing wanted_ first also cancels a request that is still waiting for attachment.
  wanted_ = false;
  if (focused_ && node_)
    node_->viewTree()->setFocus(nullptr);
}

void FocusNode::setFocused(bool f) {
  // The early return limits repaints and listener calls to real changes.
  if (f == focused_)
    return;
  focused_ = f;
  if (node_)
    node_->markNeedsPaint();
  notifyListeners();
}

class FocusViewNode final : public internal::SingleChildNode<Focus> {
 public:
  FocusNode* focusNode() const override { return attached_; }
  bool handlesKeys() const override { return static_cast<bool>(v().options.onKey); }
  bool key(const KeyEvent& e) override {
    auto fn = v().options.onKey;
    return fn && fn(e);
  }

 protected:
  void onMount() override {
    attach(v().node);
    SingleChildNode::onMount();
  }
  void onUpdate(const View& old) override {
    if (v().node != attached_) {
      // Focus held by the old node is handed to the new one once detach has released it.
      const bool had = attached_ && attached_->hasFocus();
      detach();
      attach(v().node);
      if (had)
        viewTree()->setFocus(attached_);
    }
    attached_->canTab_ = v().options.canTab;
    SingleChildNode::onUpdate(old);
  }
  void onUnmount() override { detach(); }

 private:
  void attach(FocusNode* f) {
    attached_ = f;
    f->node_ = this;
    f->canTab_ = v().options.canTab;
    // exchange consumes the pending request so a later reattachment does not take focus again. A
    // pending request wins over autofocus, which takes focus only when nothing in the tree has it.
    const bool wanted = std::exchange(f->wanted_, false);
    if (wanted || (v().options.autofocus && !viewTree()->focused()))
      viewTree()->setFocus(f);
  }
  void detach() {
    if (!attached_)
      return;
    if (viewTree()->focused() == attached_)
      viewTree()->setFocus(nullptr);
    // Another Focus view may already carry this FocusNode, so its link is cleared only while it
    // still points here.
    if (attached_->node_ == this)
      attached_->node_ = nullptr;
    attached_ = nullptr;
  }

  FocusNode* attached_ = nullptr;
};

namespace {

class FocusScopeNode final : public internal::SingleChildNode<FocusScope> {
 public:
  bool isFocusScope() const override { return true; }
};

class ShortcutsNode final : public internal::SingleChildNode<Shortcuts> {
 public:
  bool handlesKeys() const override { return true; }
  bool key(const KeyEvent& e) override {
    // Only presses fire, so a release returns false and bubbles on. The first matching binding
    // consumes the key even when it has no action.
    if (!e.down)
      return false;
    for (const auto& b : v().bindings)
      if (b.combo.matches(e)) {
        if (auto fn = b.action)
          fn();
        return true;
      }
    return false;
  }
};

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

bool KeyCombo::matches(const KeyEvent& e) const {
  // A one-character key compares case-insensitively through sameKey, so {"f"} matches "F". Longer
  // names such as "Enter" must match exactly, and a meta press rejects every combo.
  const bool letter = key.size() == 1;
  return (letter ? sameKey(key, e.key) : key == e.key) && ctrl == e.ctrl && shift == e.shift &&
         alt == e.alt && !e.meta;
}

std::unique_ptr<Node> Focus::createNode() const {
  return std::make_unique<FocusViewNode>();
}
std::unique_ptr<Node> FocusScope::createNode() const {
  return std::make_unique<FocusScopeNode>();
}
std::unique_ptr<Node> Shortcuts::createNode() const {
  return std::make_unique<ShortcutsNode>();
}

namespace {

const Node* keyedBelow(Place& root, const Key& key) {
  const Node* found = nullptr;
  visitNodes(static_cast<Node&>(root), [&](const Node& n) {
    // found keeps the first match in visit order, and later nodes with the same key are ignored.
    if (!found && n.view().key == key)
      found = &n;
  });
  return found;
}

}  // namespace

bool focusKeyed(Place& root, const Key& key) {
  const Node* n = keyedBelow(root, key);
  FocusNode* first = nullptr;
  if (n)
    visitNodes(*n, [&first](const Node& at) {
      // Picks the first node in visit order, the keyed node included, that carries a FocusNode Tab
      // can stop at.
      if (!first && at.focusNode() && at.focusNode()->canTab())
        first = at.focusNode();
    });
  if (!first)
    return false;
  first->requestFocus();
  return true;
}

bool focusIsInKeyed(Place& root, const Key& key) {
  const Node* n = keyedBelow(root, key);
  return n && root.tree().focusWithin(*n);
}

}  // namespace zivo::ui
