/*
 * Builds the shared views the screens are made of: cards, section headers, icon boxes, settings
 * tiles, grouped cards with dividers, the primary button and page titles. Colors and text styles
 * come from the theme found through the Place. Several views are built from the others:
 * SettingsTile puts an IconBox first, GroupCard wraps its rows in an AppCard, and ScreenTitle is a
 * DesktopPageTitle. The navigator helpers find the Navigator above the Place. When there is none
 * they do nothing, or return an already completed result.
 */
#include "app/screens/theme/components.h"

#include <algorithm>

#include "app/screens/theme/format.h"
#include "app/screens/theme/theme.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

using namespace ui;

namespace {

// Each radius is shared by the fill, the ink and the clip of its view so all three keep the same
// corners.
constexpr double kCardRadius = 16;
constexpr double kButtonRadius = 14;

// The navigator is looked up when the closure is made, not when it runs. If there was none,
// running the closure does nothing.
std::function<void()> popWith(Place& place, std::any value) {
  NavigatorHandle* nav = Navigator::of(place);
  return [nav, value = std::move(value)] {
    if (nav)
      nav->pop(value);
  };
}

}  // namespace

// The border is 1.5 wide in the given color. The ink is added only for a tap handler, and the clip
// keeps content and ink inside the rounded corners.
ViewRef AppCard::build(Place& place) const {
  Decoration d{.fill = cardColor(place), .radii = Radii::all(kCardRadius)};
  if (options.border)
    d.border = Border::all({*options.border, 1.5});
  ViewRef content = Padding(options.padding, child);
  if (options.onTap)
    content = InkWell({.onTap = options.onTap,
                       .content = themeOf(place).colors.onSurface,
                       .radii = Radii::all(kCardRadius)},
                      std::move(content));
  return AnimatedDecorated({.decoration = d},
                           RoundClip(Radii::all(kCardRadius), std::move(content)));
}

// Upper-casing goes through the locale scope, so case rules follow the app's language.
ViewRef SectionHeader::build(Place& place) const {
  const TextStyle style{
      .size = 11.5, .weight = 600, .letterSpacing = 0.8, .color = mutedTextColor(place)};
  return Padding(DirectionalInsets{6, 18, 6, 8},
                 Row({Flexed(Text(upperCase(label, LocaleScope::of(place)), style))},
                     {.crossAlign = CrossAlign::start}));
}

// The box is 30 square with a 17 icon, filled with the icon's color at opacity 14.
ViewRef IconBox::build(Place&) const {
  return Decorated({.fill = color.atOpacity(14), .radii = Radii::all(9)},
                   SizedArea(30, 30, Center(Icon(icon, 17, color))));
}

ViewRef SettingsTile::build(Place& place) const {
  const Theme& th = themeOf(place);
  const Color muted = mutedTextColor(place);
  const Options& o = options;
  const TextStyle titleStyle{.size = 15, .weight = 500, .color = th.colors.onSurface};
  ViewRef titleBlock;
  // With a subtitle the block gains 11 above and below, and the two lines sit 2 apart.
  if (o.subtitle.empty()) {
    titleBlock = Text(o.title, titleStyle);
  } else {
    titleBlock =
        Padding(Insets{0, 11, 0, 11},
                Column({Text(o.title, titleStyle), SizedArea(std::nullopt, 2),
                        Text(o.subtitle, {.size = 12.5, .lineHeight = 1.3, .color = muted})},
                       {.mainSize = MainSize::min, .crossAlign = CrossAlign::start}));
  }
  // The icon color defaults to kAccent.
  std::vector<ViewRef> row{IconBox(o.icon, o.iconColor.value_or(kAccent)), SizedArea(12, 0),
                           Flexed(titleBlock)};
  if (!o.value.empty()) {
    // The value keeps to the row's end side whatever its own direction.
    const TextDirection own = tileValueDirection(o.value);
    row.push_back(SizedArea(8, 0));
    row.push_back(
        Flexed(Text(o.value, {.size = 13.5, .color = muted},
                    {.maxLines = 1,
                     .ellipsis = true,
                     .softWrap = false,
                     .align = own == DirectionScope::of(place) ? TextAlign::end : TextAlign::start,
                     .direction = own})));
  }
  if (o.trailing) {
    // A title that fills its line keeps clear of the control after it.
    row.push_back(SizedArea(8, 0));
    row.push_back(o.trailing);
  } else if (o.onTap) {
    row.push_back(SizedArea(4, 0));
    row.push_back(o.leavesApp
                      ? ViewRef(keyed("openOutside",
                                      SizedArea(20, 20, Center(Icon("open_in_new", 18, muted)))))
                      : ViewRef(keyed("chevron", Icon("chevron_right", 20, muted))));
  }
  // Rows are at least 50 tall and 14 in from each side.
  ViewRef tile = Limits({0, kInfinity, 50, kInfinity},
                        Padding(DirectionalInsets::symmetric(14, 0), Row(std::move(row))));
  if (!o.onTap)
    return tile;
  return InkWell({.onTap = o.onTap, .content = th.colors.onSurface}, std::move(tile));
}

// Falls back to ltr when contentDirection yields no direction.
TextDirection tileValueDirection(std::string_view value) {
  return contentDirection(value).value_or(TextDirection::ltr);
}

ViewRef GroupCard::build(Place& place) const {
  const Color line = dividerColor(place);
  std::vector<ViewRef> stacked;
  // A divider goes before every child but the first, so n children get n-1 dividers, each indented
  // by dividerIndent on the start side.
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0)
      stacked.push_back(Padding(DirectionalInsets{dividerIndent, 0, 0, 0},
                                Decorated({.fill = line}, SizedArea(kInfinity, 1))));
    stacked.push_back(children[i]);
  }
  return AppCard(
      Column(std::move(stacked), {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch}));
}

ViewRef PrimaryButton::build(Place& place) const {
  const Theme& th = themeOf(place);
  // The button counts as enabled exactly when it has a handler.
  const bool enabled = static_cast<bool>(options.onPressed);
  // The disabled look is the layer's disabled filled button.
  const Color fill = enabled ? th.colors.primary : th.colors.onSurface.atOpacity(12);
  const Color content = enabled ? th.colors.onPrimary : th.colors.onSurface.atOpacity(38);
  const TextStyle style{.size = 16, .weight = 600, .color = content};
  const std::string icon = options.icon;
  const std::string text = label;
  // The text's room is the width less 32 and less 30 for an icon (20 for the icon, 10 for the
  // gap), and never below 0. At width 300 with an icon the room is 238, and longer text is cut
  // with an ellipsis.
  ViewRef inner = WidthBuilder([=](Place&, double width) -> ViewRef {
    const double iconWidth = icon.empty() ? 0 : 30;
    const double room = std::max(0.0, width - 32 - iconWidth);
    std::vector<ViewRef> row;
    if (!icon.empty()) {
      row.push_back(Icon(icon, 20, content));
      row.push_back(SizedArea(10, 0));
    }
    row.push_back(Limits({0, room, 0, kInfinity},
                         Text(text, style, {.maxLines = 1, .ellipsis = true, .softWrap = false})));
    return Center(Row(std::move(row), {.mainSize = MainSize::min, .mainAlign = MainAlign::center}));
  });
  return Decorated({.fill = fill, .radii = Radii::all(kButtonRadius)},
                   InkWell({.onTap = options.onPressed,
                            .content = th.colors.onPrimary,
                            .radii = Radii::all(kButtonRadius),
                            .autofocus = options.autofocus,
                            .fill = fill},
                           SizedArea(kInfinity, 50, std::move(inner))));
}

ViewRef DesktopPageTitle::build(Place& place) const {
  const TextStyle style{
      .size = 26, .weight = 600, .letterSpacing = -0.3, .color = themeOf(place).colors.onSurface};
  return Padding(
      DirectionalInsets{0, 22, 0, 14},
      Row({Flexed(Text(text, style, {.maxLines = 1, .ellipsis = true, .softWrap = false}))}));
}

ViewRef ScreenTitle::build(Place&) const {
  return DesktopPageTitle(text);
}

void showToast(Place& place, std::string message) {
  if (NavigatorHandle* nav = Navigator::of(place))
    nav->showToast(std::move(message));
}

RouteResult showAppSheet(Place& place, std::function<ViewRef(Place&)> builder,
                         SheetOptions options) {
  // With no navigator, the result completes at once with an empty value, so a caller waiting on it
  // still finishes.
  NavigatorHandle* nav = Navigator::of(place);
  if (!nav) {
    RouteResult none;
    none.complete({});
    return none;
  }
  Route route =
      sheetRoute(options.scrollControlled ? std::move(builder)
                                          : [builder = std::move(builder)](Place& p) -> ViewRef {
        return ScrollView(builder(p));
      });
  route.fill = options.fill;
  route.radii = options.radii;
  route.dragHandle = options.dragHandle;
  // A desktop window has room: every sheet may grow up to its full height, and is as tall as its
  // content below that.
  route.scrollControlled = true;
  return nav->push(std::move(route));
}

// closeSheet pops with an empty value, while popTrue and popFalse pop with a bool result.
std::function<void()> closeSheet(Place& place) {
  return popWith(place, {});
}
std::function<void()> popTrue(Place& place) {
  return popWith(place, true);
}
std::function<void()> popFalse(Place& place) {
  return popWith(place, false);
}

}  // namespace zivo::screens
