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
    if (old.options.focus != view().options.focus)
      listen();
  }
  void dispose() override { focusSub_.cancel(); }

  FocusNode& focus() { return view().options.focus ? *view().options.focus : own_; }
  void listen() {
    FocusNode& node = focus();
    state_.focused = node.hasFocus();
    focusSub_ = node.listen([this, &node] {
      if (state_.focused != node.hasFocus())
        changed([&] { state_.focused = node.hasFocus(); });
    });
  }

  ViewRef build(Place& place) override {
    const Pressable::Options& o = view().options;
    FocusNode& node = focus();
    if (!o.onTap) {
      if (node.hasFocus())
        node.unfocus();
      state_ = {.focused = false};
      return view().child(state_);
    }
    ViewRef body = view().child(state_);
    // The ring's layer stays while unfocused, so the child keeps its place in the tree (and its
    // state) when the focus comes and goes.
    if (o.ring) {
      const FocusRing ring = *o.ring;
      const bool shown = state_.focused;
      const Color color = themeOf(place).colors.onSurface.atOpacity(90);
      body = Stack(
          {std::move(body),
           Placed({.start = 0, .top = 0, .end = 0, .bottom = 0},
                  Painted(
                      [ring, shown, color](Canvas& canvas, Size s) {
                        if (!shown)
                          return;
                        constexpr double kWidth = 2;
                        const Rect r{kWidth / 2, kWidth / 2, s.width - kWidth, s.height - kWidth};
                        const Radii radii =
                            ring.circle ? Radii::all(std::min(r.width, r.height) / 2) : ring.radii;
                        canvas.drawRRect({r, radii}, Paint::stroke(color, kWidth));
                      },
                      {}))},
          {.alignment = {0, 0}});
    }
    auto tap = o.onTap;
    auto press = o.onPress;
    auto keys = o.onKey;
    return Focus(
        node,
        Hoverable({[this] { changed([&] { state_.hovered = true; }); },
                   [this] { changed([&] { state_.hovered = false; }); }},
                  Tappable(tap, std::move(body),
                           [this, press](bool down, Point p) {
                             changed([&] { state_.pressed = down; });
                             if (press)
                               press(down, p);
                           })),
        {.autofocus = o.autofocus, .canTab = o.canTab, .onKey = [tap, keys](const KeyEvent& e) {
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

}  // namespace

Pressable::Pressable(Options options, ViewRef fixed)
    : options(std::move(options)),
      child([fixed = std::move(fixed)](const PressState&) { return fixed; }) {}

std::unique_ptr<StateBase> Pressable::createState() const {
  return std::make_unique<PressableState>();
}

bool activatesControl(const KeyEvent& e) {
  return e.down && !e.ctrl && !e.alt && (e.key == "Enter" || e.key == " ");
}

}  // namespace zivo::ui
