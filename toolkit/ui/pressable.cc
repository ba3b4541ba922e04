/*
 * Builds the state behind Pressable and FocusRinged, plus the ring layer both use. PressableState
 * holds a PressState and keeps its focused flag in step with the focus node through a
 * subscription. It wraps the child, built from that state, in Focus, Hoverable and Tappable layers
 * whose callbacks change the state through changed, so the child rebuilds with its new look.
 * FocusRingedState listens to a given node in the same way and passes the result to
 * FocusRingLayer. FocusRingLayer stacks the child under a painted ring that draws only while
 * shown.
 */
#include "toolkit/ui/pressable.h"

#include <algorithm>

#include "toolkit/ui/canvas.h"
#include "toolkit/ui/decoration.h"
#include "toolkit/ui/layout.h"
#include "toolkit/ui/theme.h"

namespace zivo::ui {

namespace {

class PressableState final : public State<Pressable> {
  void initState() override { listen(); }
  void didUpdate(const Pressable& old) override {
    // Comparing the pointers catches a new node and a switch between a given node and own_; listen
    // then assigns a fresh subscription to focusSub_.
    if (old.options.focus != view().options.focus)
      listen();
  }
  void dispose() override { focusSub_.cancel(); }

  // The node given in the options when there is one, otherwise own_, which lives as long as this
  // state.
  FocusNode& focus() { return view().options.focus ? *view().options.focus : own_; }
  void listen() {
    FocusNode& node = focus();
    // Read now so the first build shows the right focus before any notification arrives.
    state_.focused = node.hasFocus();
    focusSub_ = node.listen([this, &node] {
      // Rebuilds only when the node's focus differs from what state_ already holds.
      if (state_.focused != node.hasFocus())
        changed([&] { state_.focused = node.hasFocus(); });
    });
  }

  ViewRef build(Place& place) override {
    const Pressable::Options& o = view().options;
    FocusNode& node = focus();
    // Disabled: the child is returned without Focus, Hoverable or Tappable, so it takes no taps or
    // keys and is no tab stop.
    if (!o.onTap) {
      if (node.hasFocus())
        node.unfocus();
      // All three flags are cleared, so a hover or press seen while enabled does not linger in the
      // look.
      state_ = {.focused = false};
      return view().child(state_);
    }
    ViewRef body = view().child(state_);
    if (o.ring)
      body = FocusRingLayer(place, *o.ring, state_.focused, std::move(body));
    // Copied so the key handler below holds its own callbacks and does not read view().options
    // when a key arrives.
    auto tap = o.onTap;
    auto press = o.onPress;
    auto keys = o.onKey;
    return Focus(
        node,
        Hoverable({[this] { changed([&] { state_.hovered = true; }); },
                   [this] { changed([&] { state_.hovered = false; }); }},
                  Tappable(tap, std::move(body),
                           [this, press](bool down, Point p) {
                             // pressed follows down before the caller's onPress hears the same
                             // event.
                             changed([&] { state_.pressed = down; });
                             if (press)
                               press(down, p);
                           })),
        {.autofocus = o.autofocus, .canTab = o.canTab, .onKey = [tap, keys](const KeyEvent& e) {
           // Enter or Space runs the same action as a tap and is consumed; other keys go to onKey,
           // and are unhandled (false) without one.
           if (activatesControl(e)) {
             tap();
             return true;
           }
           return keys && keys(e);
         }});
  }

  FocusNode own_;
  Subscription focusSub_;
  PressState state_;
};

class FocusRingedState final : public State<FocusRinged> {
  void initState() override { listen(); }
  void didUpdate(const FocusRinged& old) override {
    if (old.node != view().node)
      listen();
  }
  void dispose() override { sub_.cancel(); }
  void listen() {
    FocusNode* node = view().node;
    shown_ = node->hasFocus();
    sub_ = node->listen([this, node] {
      if (shown_ != node->hasFocus())
        changed([&] { shown_ = node->hasFocus(); });
    });
  }
  ViewRef build(Place& place) override {
    // Unlike Pressable, the child is a fixed view, so only the ring's shown flag changes between
    // builds.
    return FocusRingLayer(place, view().ring, shown_, view().child);
  }
  Subscription sub_;
  bool shown_ = false;
};

}  // namespace

std::unique_ptr<StateBase> FocusRinged::createState() const {
  return std::make_unique<FocusRingedState>();
}

// Wraps the fixed view in a builder that ignores the PressState it is given.
Pressable::Pressable(Options options, ViewRef fixed)
    : options(std::move(options)),
      child([fixed = std::move(fixed)](const PressState&) { return fixed; }) {}

std::unique_ptr<StateBase> Pressable::createState() const {
  return std::make_unique<PressableState>();
}

ViewRef FocusRingLayer(Place& place, FocusRing ring, bool shown, ViewRef child) {
  Color outer = themeOf(place).colors.onSurface, inner = themeOf(place).colors.surface;
  // With a fill, the colour with the higher contrast against it becomes the outer line and the
  // other the inner one.
  if (ring.fill && contrastRatio(inner, *ring.fill) > contrastRatio(outer, *ring.fill))
    std::swap(outer, inner);
  // The ring's layer stays while unfocused, so the child keeps its place in the tree (and its
  // state) when the focus comes and goes.
  return Stack(
      {std::move(child),
       Placed({.start = 0, .top = 0, .end = 0, .bottom = 0},
              NoHits(Painted(
                  [ring, shown, outer, inner](Canvas& canvas, Size s) {
                    // The layer is still painted while unfocused; it just draws nothing.
                    if (!shown)
                      return;
                    // Two lines, the text colour outside and the page colour inside: one of them
                    // stands out on any fill, an accent button's as well as the page's.
                    constexpr double kOuter = 3, kInner = 2;
                    const auto line = [&](double inset, double width, Color color) {
                      // A stroke is centred on its rectangle, so placing it at inset + width / 2
                      // puts its outer edge at inset: the outer line at 1.5 covers 0 to 3 px, the
                      // inner one at 4 covers 3 to 5 px.
                      const double at = inset + width / 2;
                      const Rect r{at, at, s.width - 2 * at, s.height - 2 * at};
                      // A box too small to hold the line skips it.
                      if (r.width <= 0 || r.height <= 0)
                        return;
                      // Corners shrink by the inset so the inner line follows the outer one: a
                      // radius of 8 gives 8 for the outer line and 5 for the inner, never below 0.
                      const auto in = [inset](double v) { return std::max(0.0, v - inset); };
                      const Radii radii =
                          ring.circle
                              ? Radii::all(std::min(r.width, r.height) / 2)
                              : Radii{in(ring.radii.topLeft), in(ring.radii.topRight),
                                      in(ring.radii.bottomRight), in(ring.radii.bottomLeft)};
                      canvas.drawRRect({r, radii}, Paint::stroke(color, width));
                    };
                    line(0, kOuter, outer);
                    line(kOuter, kInner, inner);
                  },
                  {})))},
      {.alignment = {0, 0}});
}

bool activatesControl(const KeyEvent& e) {
  // Only the key-down of Enter or Space counts; Ctrl and Alt are the only modifiers checked.
  return e.down && !e.ctrl && !e.alt && (e.key == "Enter" || e.key == " ");
}

}  // namespace zivo::ui
