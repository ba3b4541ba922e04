// Input: pointer, wheel, key and text events, and the views that take them.
//
// Pointer events go to the nodes under the pointer, found in paint order (topmost first; a modal
// barrier hides what lies below it): a tap goes to the innermost Tappable that saw both the press
// and the release; every Hoverable on the path is hovered. A press that moves more than
// kDragSlop is a drag: it goes to the innermost Draggable under the press and cancels the tap.
// Key, text and preedit events go to the focused node and bubble up through its ancestors
// (focus.h) until one takes them; with nothing focused they go nowhere.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/ui/geometry.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

// How far a press may move and still be a tap.
inline constexpr double kDragSlop = 8;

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
  bool repeat = false;  // sent again while the key is held
};

// Text being composed by an input method, shown underlined at the caret until committed.
struct Preedit {
  std::string text;
  int cursor = 0;  // byte offset into text
};

// Calls `onTap` for a press and release inside it (without a callback it takes no taps). While
// pressed `onPress` hears true with the press point (local), then false at the release or when a
// drag cancels the tap. The pointer shows a hand over it.
class Tappable : public View {
 public:
  using OnPress = std::function<void(bool pressed, Point local)>;
  Tappable(std::function<void()> onTap, ViewRef child, OnPress onPress = nullptr)
      : onTap(std::move(onTap)), onPress(std::move(onPress)), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  std::function<void()> onTap;
  OnPress onPress;
  ViewRef child;
};

// Follows a drag that started on it: positions are local to the view at the drag's start,
// `velocity` in logical pixels per second over the last moves.
class Draggable : public View {
 public:
  struct Callbacks {
    std::function<void(Point local)> onStart;
    std::function<void(Point local, Point delta)> onUpdate;
    std::function<void(Point velocity)> onEnd;
  };
  Draggable(Callbacks callbacks, ViewRef child)
      : callbacks(std::move(callbacks)), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  Callbacks callbacks;
  ViewRef child;
};

// Takes every hit inside it, so nothing below is hit; `onTap` runs for a tap on it.
class ModalBarrier : public View {
 public:
  explicit ModalBarrier(std::function<void()> onTap = nullptr, ViewRef child = nullptr)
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

// Takes key and text events on the focused path; a callback returns true when it used the event.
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

// Paints its child but is never hit: what lies over a control and must not take its pointer (a
// label over the page, a focus ring over a text field).
class NoHits : public View {
 public:
  explicit NoHits(ViewRef child) : child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;

  ViewRef child;
};

}  // namespace zivo::ui
