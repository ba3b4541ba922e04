// The components' theme, carried by ThemeScope<Theme>: colour roles, the type scale and the
// components' own styles. Roles left unset are derived from the set ones in one place
// (Theme::make), so every component reads finished colours.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "toolkit/ui/brightness.h"
#include "toolkit/ui/color.h"
#include "toolkit/ui/text_layout.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

// What an application sets; anything unset is derived.
struct ColorRoles {
  std::optional<Color> primary, onPrimary, secondary, onSecondary, error, onError, surface,
      onSurface, surfaceContainerHigh, surfaceVariant, onSurfaceVariant, outline, outlineVariant,
      inverseSurface, onInverseSurface, scrim;
};

struct ThemeColors {
  Color primary, onPrimary, secondary, onSecondary, error, onError, surface, onSurface,
      surfaceContainerHigh, surfaceVariant, onSurfaceVariant, outline, outlineVariant,
      inverseSurface, onInverseSurface, scrim;
  friend bool operator==(const ThemeColors&, const ThemeColors&) = default;
};

// The default texts of components that are given unstyled strings.
struct TypeScale {
  TextStyle body;  // text fields, dialog content
  TextStyle button;
  TextStyle dialogTitle;
  TextStyle tooltip;
  TextStyle appBarTitle;  // centred, 17 px
  TextStyle toast;
  TextStyle caption;  // error texts, counters
  friend bool operator==(const TypeScale&, const TypeScale&) = default;
};

struct ComponentStyles {
  Color switchThumbOn, switchThumbOff, switchTrackOn, switchTrackOff;
  Color toastFill;
  double toastRadius = 14;
  Color dialogFill;
  double dialogRadius = 28;
  Color sheetFill;
  Color tooltipFill;
  Color appBarFill;
  Color appBarContent;
  Color fieldFill;
  friend bool operator==(const ComponentStyles&, const ComponentStyles&) = default;
};

struct Theme {
  Brightness brightness = Brightness::light;
  ThemeColors colors;
  TypeScale type;
  ComponentStyles components;

  // The roles given, the rest derived; the type scale and component styles from the colours.
  static Theme make(Brightness brightness, const ColorRoles& roles = {});

  friend bool operator==(const Theme&, const Theme&) = default;
};

Theme lerp(const Theme& a, const Theme& b, double t);

// The nearest ThemeScope<Theme>'s theme (the place depends on it), else the light default.
const Theme& themeOf(Place& place);

// The components' own labels ("cancel", "back", "close") in the language of the place's
// LocaleScope; English where the table has no entry.
std::string_view componentLabel(Place& place, std::string_view id);

// One entry of the components' label table.
struct ComponentLabel {
  std::string_view language, id, text;
};

// Every entry of that table, so the app's translations test can hold it to its own rules.
std::span<const ComponentLabel> componentLabelTable();

}  // namespace zivo::ui
