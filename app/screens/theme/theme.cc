/*
 * Builds the light or dark ui::Theme from a set of colour roles passed to ui::Theme::make, then
 * overrides the app bar, toast and switch styles on the result. The four getters read the theme in
 * effect at a place through ui::themeOf, so screens follow whichever brightness is handed down.
 * The two brightnesses differ only in the values picked by `dark`.
 */
#include "app/screens/theme/theme.h"

namespace zivo::screens {

using ui::Color;

ui::Theme buildTheme(ui::Brightness brightness) {
  const bool dark = brightness == ui::Brightness::dark;
  const Color white = Color::rgb(0xFFFFFF);
  // One divider value serves as outlineVariant, which dividerColor returns.
  const Color divider = Color::rgb(dark ? 0x2A2E33 : 0xE6E8EB);
  ui::Theme t =
      ui::Theme::make(brightness, {.primary = kAccent,
                                   .onPrimary = white,
                                   .secondary = kAccent,
                                   .onSecondary = white,
                                   .error = kErrorRed,
                                   .onError = white,
                                   .surface = Color::rgb(dark ? 0x131518 : 0xF3F4F6),
                                   .onSurface = Color::rgb(dark ? 0xF1F2F4 : 0x16181B),
                                   .surfaceContainerHigh = Color::rgb(dark ? 0x1D2024 : 0xFFFFFF),
                                   .surfaceVariant = Color::rgb(dark ? 0x2A2E33 : 0xE9EBEE),
                                   .onSurfaceVariant = Color::rgb(dark ? 0x8B9098 : 0x7E838B),
                                   .outlineVariant = divider});
  // Both are references into `t`, so the overrides below land in the returned theme; they read
  // roles that make has already filled, so they must come after it.
  const ui::ThemeColors& c = t.colors;
  ui::ComponentStyles& s = t.components;
  s.appBarFill = c.surface;
  s.appBarContent = c.onSurface;
  t.type.appBarTitle.size = 17;
  t.type.appBarTitle.weight = 600;
  t.type.appBarTitle.color = c.onSurface;
  // Toasts stand on a raised grey, not the layer's inverse surface.
  s.toastFill = c.surfaceVariant;
  s.toastRadius = 14;
  t.type.toast.color = c.onSurface;
  s.switchThumbOn = white;
  // In light mode both thumbs are white and only the track tells on from off.
  s.switchThumbOff = dark ? kSwitchThumbOffDark : white;
  s.switchTrackOn = kAccent;
  s.switchTrackOff = dark ? kSwitchTrackOffDark : kSwitchTrackOffLight;
  return t;
}

Color cardColor(ui::Place& place) {
  return ui::themeOf(place).colors.surfaceContainerHigh;
}

Color mutedTextColor(ui::Place& place) {
  return ui::themeOf(place).colors.onSurfaceVariant;
}

Color accentTextColor(ui::Place& place) {
  // Picked from the theme's brightness rather than from a colour role of the theme.
  return ui::themeOf(place).brightness == ui::Brightness::dark ? kAccentTextDark : kAccentTextLight;
}

Color dividerColor(ui::Place& place) {
  return ui::themeOf(place).colors.outlineVariant;
}

}  // namespace zivo::screens
