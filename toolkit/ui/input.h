// Input: pointer, wheel, key and text events, and the views that take them.
//
// Pointer events go to the nodes under the pointer, found in paint order (topmost first): a tap
// goes to the innermost Tappable that saw both the press and the release; every Hoverable on the
// path is hovered. Key and text events have no focus to follow yet: they go to the KeyHandlers on
// the root path (from the root, the first KeyHandler in tree order, then the first inside it, and
// so on), innermost first, until one takes the event.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "toolkit/ui/geometry.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

struct PointerEvent {
  enum class Kind { move, down, up, wheel, leave };
  Kind kind = Kind::move;
  Point position;      // logical pixels in the tree's coordinates
  double wheelDy = 0;  // for wheel: logical pixels, positive scrolls the content up
};

struct KeyEvent {
  std::string key;  // "Enter", "Escape", "Tab", "ArrowUp", "F", "f" ...
  bool down = true;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;
};

// Calls `onTap` for a press and release inside it (without a callback it takes no taps).
class Tappable : public View {
 public:
  Tappable(std::function<void()> onTap, ViewRef child)
      : onTap(std::move(onTap)), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  std::function<void()> onTap;
  ViewRef child;
};

// Tells when the pointer enters, moves over and leaves it.
class Hoverable : public View {
 public:
  struct Callbacks {
    std::function<void()> onEnter;
    std::function<void()> onExit;
    std::function<void(Point local)> onHover;  // each move while inside
  };
  Hoverable(Callbacks callbacks, ViewRef child)
      : callbacks(std::move(callbacks)), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  Callbacks callbacks;
  ViewRef child;
};

// Takes key and text events on the root path; a callback returns true when it used the event.
class KeyHandler : public View {
 public:
  struct Callbacks {
    std::function<bool(const KeyEvent&)> onKey;
    std::function<bool(std::string_view text)> onText;
  };
  KeyHandler(Callbacks callbacks, ViewRef child)
      : callbacks(std::move(callbacks)), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  Callbacks callbacks;
  ViewRef child;
};

}  // namespace zivo::ui
