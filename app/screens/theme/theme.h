// The app's visual language: one amber accent on neutral grey surfaces, light and dark. The root
// builds both themes once and hands the chosen one down in a ui::ThemeScope<ui::Theme>; screens
// read colours through the getters below, never from a theme of their own.
#pragma once

#include "toolkit/ui/color.h"
#include "toolkit/ui/theme.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

inline constexpr ui::Color kAccent = ui::Color::rgb(0xF0A922);
// The connected state everywhere: status dot, state chip, connect button, update banner.
inline constexpr ui::Color kConnectedGreen = ui::Color::rgb(0x2EBD7A);
inline constexpr ui::Color kErrorRed = ui::Color::rgb(0xE5534B);
// Amber text that stays readable on the page background.
inline constexpr ui::Color kAccentTextLight = ui::Color::rgb(0xB07A0C);
inline constexpr ui::Color kAccentTextDark = ui::Color::rgb(0xF2C14E);
inline constexpr ui::Color kSwitchTrackOffLight = ui::Color::rgb(0xD5D8DC);
inline constexpr ui::Color kSwitchTrackOffDark = ui::Color::rgb(0x2A2E33);
inline constexpr ui::Color kSwitchThumbOffDark = ui::Color::rgb(0x6B717A);
// The mascot's own colours, the same in both themes: the launch screen, the connection visual
// and the badge's eyes, nose and paws.
inline constexpr ui::Color kMascotHole = ui::Color::rgb(0x1A1410);
inline constexpr ui::Color kMascotFur = ui::Color::rgb(0x2C2F35);
inline constexpr ui::Color kMascotFace = ui::Color::rgb(0x3A3E46);
inline constexpr ui::Color kMascotEyes = ui::Color::rgb(0xF4EFE6);
inline constexpr ui::Color kMascotPink = ui::Color::rgb(0xF2A7A0);  // nose, paws, feet
inline constexpr ui::Color kMascotWhiskers = ui::Color::rgb(0x9AA0A8);

// The widest a page's list of rows grows on a wide window, centred under its title: a row's
// name and its switch stay within one reading span.
inline constexpr double kReadingWidth = 784;

// The theme of one brightness: the app's colour roles, the rest derived by the layer, and the
// app bar, toast and switch styles.
ui::Theme buildTheme(ui::Brightness brightness);

// Of the current theme: cards, tiles and sheets.
ui::Color cardColor(ui::Place& place);
// Secondary text and icons.
ui::Color mutedTextColor(ui::Place& place);
ui::Color accentTextColor(ui::Place& place);
// Divider lines and thin borders.
ui::Color dividerColor(ui::Place& place);

}  // namespace zivo::screens
