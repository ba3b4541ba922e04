// The components the screens compose: buttons, switches, progress, and the ink that shows a
// component's hovered, focused and pressed states. Colours and texts come from the nearest
// ThemeScope<Theme> (theme.h). A component without an action is disabled: it has the disabled
// look, takes no taps and no focus.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "toolkit/ui/color.h"
#include "toolkit/ui/geometry.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

// Hover, focus and press for its child: a state layer (hovered 8 %, pressed 10 % of `content`),
// the focus ring along its shape while it has the keyboard focus (pressable.h), and at a press an
// ink ripple, a circle growing from the press point in `content` at 10 %, clipped to the shape.
// Enter and Space activate it while focused.
class InkWell : public StatefulView {
 public:
  struct Options {
    std::function<void()> onTap;
    Color content = Color(0xFF000000u);
    Radii radii;
    bool circle = false;
    bool autofocus = false;
    std::optional<Color> fill;  // the control's own fill under the ink, for the focus ring
  };
  InkWell(Options options, ViewRef child) : options(std::move(options)), child(std::move(child)) {}
  std::unique_ptr<StateBase> createState() const override;

  Options options;
  ViewRef child;
};

// A label in the primary colour on no fill, density -2 (32 px high).
class TextButton : public StatelessView {
 public:
  TextButton(std::string label, std::function<void()> onPressed)
      : label(std::move(label)), onPressed(std::move(onPressed)) {}
  ViewRef build(Place& place) const override;

  std::string label;
  std::function<void()> onPressed;
};

// A stadium in the primary colour with the label in on-primary, 40 px high; an 18 px icon before
// the label when `icon` names one.
class FilledButton : public StatelessView {
 public:
  FilledButton(std::string label, std::function<void()> onPressed, bool autofocus = false,
               std::string icon = {})
      : label(std::move(label)),
        onPressed(std::move(onPressed)),
        autofocus(autofocus),
        icon(std::move(icon)) {}
  ViewRef build(Place& place) const override;

  std::string label;
  std::function<void()> onPressed;
  bool autofocus;
  std::string icon;
};

// An icon in a circle of 36 x 36 (no insets around it), or in a 32 x 32 slot when compact; a
// tooltip when given.
struct IconButtonOptions {
  std::string tooltip;
  bool compact = false;
  double iconSize = 20;
  std::optional<Color> color;  // on-surface-variant when none
};

class IconButton : public StatelessView {
 public:
  using Options = IconButtonOptions;
  IconButton(std::string icon, std::function<void()> onPressed, Options options = {})
      : icon(std::move(icon)), onPressed(std::move(onPressed)), options(std::move(options)) {}
  ViewRef build(Place& place) const override;

  std::string icon;
  std::function<void()> onPressed;
  Options options;
};

// A 52 x 32 track with a thumb that slides over 150 ms; the theme's switch colours, no outline,
// no margin around it. onChanged hears the new value; without it the switch is disabled: the
// same track, and a hollow thumb (off: in the muted text colour).
class Switch : public StatefulView {
 public:
  Switch(bool value, std::function<void(bool)> onChanged)
      : value(value), onChanged(std::move(onChanged)) {}
  std::unique_ptr<StateBase> createState() const override;

  bool value;
  std::function<void(bool)> onChanged;
};

// A ring of `size`: the share `value` (0 to 1) drawn from the top clockwise, or, without a value,
// an arc spinning once every 1.4 s.
class ProgressRing : public StatefulView {
 public:
  explicit ProgressRing(std::optional<double> value = std::nullopt, double size = 40,
                        double stroke = 4, std::optional<Color> color = std::nullopt)
      : value(value), size(size), stroke(stroke), color(color) {}
  std::unique_ptr<StateBase> createState() const override;

  std::optional<double> value;
  double size, stroke;
  std::optional<Color> color;
};

// A 6 px bar as wide as allowed, the share `value` filled from the start side, or, without a
// value, a segment running from the start side to the end once every 1.4 s.
class ProgressBar : public StatefulView {
 public:
  explicit ProgressBar(std::optional<double> value, std::optional<Color> color = std::nullopt)
      : value(value), color(color) {}
  std::unique_ptr<StateBase> createState() const override;

  std::optional<double> value;
  std::optional<Color> color;
};

}  // namespace zivo::ui
