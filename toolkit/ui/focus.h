// Keyboard focus. A FocusNode, owned by a state, is attached to the tree by a Focus view; at most
// one node of a tree has focus. Key, text and preedit events go to the focused view's node and
// bubble up through its ancestors (KeyHandler, Shortcuts, Focus callbacks, text fields) until one
// takes them; with nothing focused no view sees them, but Escape, which goes up from the topmost
// FocusScope (so that it closes what is on top).
//
// Tab and Shift+Tab, when nobody took them, move focus to the next or previous focusable view of
// the enclosing FocusScope (the topmost scope when nothing has focus) in reading order: the order
// of the tree, in which rows already run from the right in right to left; views that are not
// shown (the other pages of an IndexedStack) are passed over. The newly focused view is scrolled
// into sight.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/ui/input.h"
#include "toolkit/ui/notifier.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

class ViewTree;

// Listeners hear every change of hasFocus(). Must outlive the Focus view that carries it.
class FocusNode : public Listenable {
 public:
  FocusNode() = default;
  ~FocusNode() override;

  bool hasFocus() const { return focused_; }
  // Takes focus now when attached; otherwise as soon as a Focus view attaches it.
  void requestFocus();
  void unfocus();
  bool attached() const { return node_ != nullptr; }
  // Whether Tab stops at it (FocusOptions::canTab of the Focus view that carries it).
  bool canTab() const { return canTab_; }
  // Expires when the node goes: for who gives the focus back later (a closed dialog).
  std::weak_ptr<const void> lifetime() const { return alive_; }

  // The editor inside the focused view (a text field's node): keys, text and preedit reach it
  // first, and its caret is the host's text-input area. Set by the editor while it is mounted.
  void setInput(Node* editor) { input_ = editor; }

 private:
  friend class ViewTree;
  friend class FocusViewNode;
  void setFocused(bool f);

  Node* node_ = nullptr;
  Node* input_ = nullptr;
  bool canTab_ = true;
  bool focused_ = false;
  bool wanted_ = false;
  std::shared_ptr<const void> alive_ = std::make_shared<char>();
};

struct FocusOptions {
  bool autofocus = false;  // takes focus when mounted if nothing in the tree has it
  bool canTab = true;      // reachable with Tab
  std::function<bool(const KeyEvent&)> onKey;
};

class Focus : public View {
 public:
  Focus(FocusNode& node, ViewRef child, FocusOptions options = {})
      : node(&node), options(std::move(options)), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  FocusNode* node;
  FocusOptions options;
  ViewRef child;
};

// Gives the focus to the first view that takes it in the view keyed `key` below `root` (for an
// action that removes the focused control and knows where the user goes on); false when there is
// none.
bool focusKeyed(Place& root, const Key& key);
// Whether the focused view lies in the view keyed `key` below `root`.
bool focusIsInKeyed(Place& root, const Key& key);

// Keeps Tab inside its subtree (a dialog, a sheet, a page).
class FocusScope : public View {
 public:
  explicit FocusScope(ViewRef child) : child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  ViewRef child;
};

// A key with its modifiers: {"Enter"}, {"f", .ctrl = true}. Letters match in either case.
struct KeyCombo {
  std::string key;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;

  bool matches(const KeyEvent& e) const;
};

// Runs an action for a key pressed on the focused path below it (held keys repeat it).
class Shortcuts : public View {
 public:
  struct Binding {
    KeyCombo combo;
    std::function<void()> action;
  };
  Shortcuts(std::vector<Binding> bindings, ViewRef child)
      : bindings(std::move(bindings)), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  std::vector<Binding> bindings;
  ViewRef child;
};

}  // namespace zivo::ui
