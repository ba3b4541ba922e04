// The fonts of the view layer: one fontconfig file (toolkit/ui/fonts/fonts.conf, which the build
// puts beside the programs as data/fonts.conf) that reads only the font folders of the
// bootstrap's Debian packages, and the families the screens rely on.
#pragma once

#include <span>
#include <string_view>
#include <thread>

#include "base/error/error.h"

namespace zivo::ui {

struct FontFamily {
  std::string_view use;      // what the family sets, e.g. "ar, fa, ur"
  std::string_view family;   // fontconfig family name
  std::string_view package;  // the Debian package that ships it, or the npm package ("@...")
};

// The families the layer needs, in fallback order after the family a style asks for.
std::span<const FontFamily> fontFamilies();

// The configuration file the layer uses: data/fonts.conf in the running program's folder.
std::string_view fontsConfigPath();

// Points fontconfig at fontsConfigPath() (FONTCONFIG_FILE, before anything reads fonts) and checks
// that every family of fontFamilies() resolves; a missing one is an error naming its Debian
// package. Runs once per process; later calls return the first call's result. Text laid out
// before it runs calls it itself and goes on with the fonts that exist.
base::Result<void> initFonts();

// For a host that loads the layer's code later (an application library with its own copy of
// it): names the layer's configuration for the process now, so call it before any other thread
// reads the environment, and has fontconfig load it on a thread of its own, so that the first
// text laid out does not wait for it. Join the thread before the layer's initFonts() can run;
// initFonts() then finds the configuration loaded.
std::thread loadFontsAside();

namespace internal {
// The check initFonts() makes: one error per family that does not resolve, naming its package.
base::Result<void> checkFontFamilies(std::span<const FontFamily> families);
}  // namespace internal

}  // namespace zivo::ui
