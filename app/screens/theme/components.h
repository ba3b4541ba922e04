// The building blocks every screen composes: cards, headers, tiles, the primary button and the
// page titles; and the toast, sheet and dialog actions that go through the nearest Navigator.
// Each component is stateless and reads its colours from the current theme (theme.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/ui/color.h"
#include "toolkit/ui/geometry.h"
#include "toolkit/ui/overlays.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// A surface in the card colour, corner radius 16, the child inside `padding`. With `onTap` the
// whole card ripples; with `border` a 1.5 px line (none at all otherwise). Colour and shape
// changes animate over 200 ms.
struct AppCardOptions {
  ui::DirectionalInsets padding;
  std::function<void()> onTap;
  std::optional<ui::Color> border;
};

class AppCard : public ui::StatelessView {
 public:
  using Options = AppCardOptions;
  AppCard(ui::ViewRef child, Options options = {})
      : child(std::move(child)), options(std::move(options)) {}
  ui::ViewRef build(ui::Place& place) const override;

  ui::ViewRef child;
  Options options;
};

// A muted, upper-cased label across the full width above a group.
class SectionHeader : public ui::StatelessView {
 public:
  explicit SectionHeader(std::string label) : label(std::move(label)) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::string label;
};

// A 30 x 30 rounded box tinted with `color` at 14 %, the icon centred at 17 px in `color`.
class IconBox : public ui::StatelessView {
 public:
  explicit IconBox(std::string icon, ui::Color color = ui::Color::rgb(0xF0A922))
      : icon(std::move(icon)), color(color) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::string icon;
  ui::Color color;
};

// One settings row: icon box, title (and subtitle), an optional value at the end, then the
// trailing control or, for a tappable row without one, a chevron; the open-outside icon in its
// place when the tap leaves the app (a link opened in the browser).
struct SettingsTileOptions {
  std::string icon;
  std::optional<ui::Color> iconColor;
  std::string title;
  std::string subtitle;
  std::string value;
  ui::ViewRef trailing;
  std::function<void()> onTap;
  bool leavesApp = false;
};

// The direction a tile's value is laid out in: identifiers, handles, addresses, codes and versions
// left to right in every language, a value in words (a language's native name) in its own.
ui::TextDirection tileValueDirection(std::string_view value);

class SettingsTile : public ui::StatelessView {
 public:
  using Options = SettingsTileOptions;
  explicit SettingsTile(Options options) : options(std::move(options)) {}
  ui::ViewRef build(ui::Place& place) const override;

  Options options;
};

// A card without padding stacking `children`, a 1 px divider between neighbours, indented at its
// start by `dividerIndent`.
class GroupCard : public ui::StatelessView {
 public:
  explicit GroupCard(std::vector<ui::ViewRef> children, double dividerIndent = 0)
      : children(std::move(children)), dividerIndent(dividerIndent) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::vector<ui::ViewRef> children;
  double dividerIndent;
};

// A full-width amber button 50 px high; without `onPressed` it is disabled.
struct PrimaryButtonOptions {
  std::string icon;
  std::function<void()> onPressed;
  bool autofocus = false;
};

class PrimaryButton : public ui::StatelessView {
 public:
  using Options = PrimaryButtonOptions;
  PrimaryButton(std::string label, Options options = {})
      : label(std::move(label)), options(std::move(options)) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::string label;
  Options options;
};

// The title of a desktop page: 26 px on one line, 22 px above and 14 px below.
class DesktopPageTitle : public ui::StatelessView {
 public:
  explicit DesktopPageTitle(std::string text) : text(std::move(text)) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::string text;
};

// The title of screens that other layouts share; on the desktop a DesktopPageTitle.
class ScreenTitle : public ui::StatelessView {
 public:
  explicit ScreenTitle(std::string text) : text(std::move(text)) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::string text;
};

// Hides the toast showing, if any, and shows `message` (already localized) for 4 s.
void showToast(ui::Place& place, std::string message);

// A modal bottom sheet over the current screen; the result completes with the value it was
// closed with (none when dismissed). On the desktop the sheet may always grow to the window's
// height; unless the caller asked for that, the content scrolls inside it.
struct SheetOptions {
  std::optional<ui::Color> fill;
  std::optional<ui::Radii> radii;
  bool scrollControlled = false;
  bool dragHandle = false;
};
ui::RouteResult showAppSheet(ui::Place& place, std::function<ui::ViewRef(ui::Place&)> builder,
                             SheetOptions options = {});

// Press actions for the close buttons of sheets and the buttons of dialogs: close the top route
// of the place's Navigator with no value, true or false.
std::function<void()> closeSheet(ui::Place& place);
std::function<void()> popTrue(ui::Place& place);
std::function<void()> popFalse(ui::Place& place);

}  // namespace zivo::screens
