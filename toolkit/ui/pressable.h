// Pressable: the one way a control takes both the pointer and the keyboard. A tap on it, or Enter
// or Space (without Ctrl or Alt) while it has the focus, runs its action; Tab reaches it. Its child
// is built from what it knows of the pointer and the focus, so a control shows its hovered,
// focused and pressed looks, and with a focus ring the keyboard focus is drawn for it: a 3 px line
// in the theme's on-surface colour along its shape with a 2 px line in its surface colour inside.
// Without an action it is disabled: no taps, no focus, no keys, and a focus it had is given up.
#pragma once

#include <functional>
#include <optional>

#include "toolkit/ui/color.h"
#include "toolkit/ui/focus.h"
#include "toolkit/ui/geometry.h"
#include "toolkit/ui/input.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

struct PressState {
  bool hovered = false;
  bool focused = false;  // the keyboard focus
  bool pressed = false;  // between a press and its release
};

// The shape of the focus ring: rounded by `radii`, or the largest circle in the box.
struct FocusRing {
  Radii radii;
  bool circle = false;
  // What the ring is drawn on when the control has a fill of its own: its outer line takes the
  // one of the two colours that stands out more on it.
  std::optional<Color> fill;
};

struct PressableOptions {
  std::function<void()> onTap;  // none: disabled
  // The focus node to attach (to move the focus to it from outside); one of its own otherwise.
  FocusNode* focus = nullptr;
  bool autofocus = false;
  bool canTab = true;
  // Drawn over the child while it has the focus; none: the child shows the focus itself.
  std::optional<FocusRing> ring;
  // Keys it takes besides Enter and Space while focused (arrow keys of a segmented control);
  // true when used.
  std::function<bool(const KeyEvent&)> onKey;
  // Hears the press point (local) at a press and false at its end, for an ink's ripple.
  Tappable::OnPress onPress;
};

class Pressable : public StatefulView {
 public:
  using Options = PressableOptions;
  using Builder = std::function<ViewRef(const PressState&)>;
  Pressable(Options options, Builder child)
      : options(std::move(options)), child(std::move(child)) {}
  // A fixed child.
  Pressable(Options options, ViewRef child);
  std::unique_ptr<StateBase> createState() const override;

  Options options;
  Builder child;
};

// `child` with the focus ring drawn over it while `shown`: for a control that takes the focus
// without a Pressable (a text field).
ViewRef FocusRingLayer(Place& place, FocusRing ring, bool shown, ViewRef child);

// The same for a view that does not rebuild when `node` gains or loses the focus: it listens to
// the node (which must outlive it).
class FocusRinged : public StatefulView {
 public:
  FocusRinged(FocusNode& node, FocusRing ring, ViewRef child)
      : node(&node), ring(ring), child(std::move(child)) {}
  std::unique_ptr<StateBase> createState() const override;

  FocusNode* node;
  FocusRing ring;
  ViewRef child;
};

// True for Enter or Space pressed without Ctrl or Alt: what activates a focused control.
bool activatesControl(const KeyEvent& e);

}  // namespace zivo::ui
