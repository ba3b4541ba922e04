#include "toolkit/ui/fonts.h"

#include <fontconfig/fontconfig.h>
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format/format.h"
#include "base/setting/setting.h"

#ifndef ZIVO_UI_FONTS_CONF
#error "ZIVO_UI_FONTS_CONF must name toolkit/ui/fonts/fonts.conf"
#endif

namespace zivo::ui {

namespace {

constexpr std::array<FontFamily, 12> kFamilies = {{
    {"Latin and Cyrillic", "Inter", "fonts-inter"},
    {"ar, fa, ur", "Noto Sans Arabic", "fonts-noto-core"},
    {"hi", "Noto Sans Devanagari", "fonts-noto-core"},
    {"bn", "Noto Sans Bengali", "fonts-noto-core"},
    {"th", "Noto Sans Thai", "fonts-noto-core"},
    {"zh", "Noto Sans CJK SC", "fonts-noto-cjk"},
    {"ja", "Noto Sans CJK JP", "fonts-noto-cjk"},
    {"ko", "Noto Sans CJK KR", "fonts-noto-cjk"},
    {"monospace", "DejaVu Sans Mono", "fonts-dejavu-core"},
    {"filled icons", "Material Icons", "fonts-material-design-icons-iconfont"},
    {"outlined icons", "Material Icons Outlined", "@material-design-icons/font"},
    {"rounded icons", "Material Icons Round", "@material-design-icons/font"},
}};

bool familyResolves(std::string_view family) {
  const std::string name(family);
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  const bool found = fonts != nullptr && fonts->nfont > 0;
  if (fonts)
    FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

bool namesOurConfig() {
  const char* file = std::getenv("FONTCONFIG_FILE");
  return file && std::string_view(file) == ZIVO_UI_FONTS_CONF;
}

base::Result<void> load() {
  // The configuration's second cache folder is the caller's ($XDG_CACHE_HOME or ~/.cache): a
  // set-group-id start parses and writes no font cache of theirs, only the system's.
  if (base::SecureStart())
    FcConfigEnableHome(FcFalse);
  // Named before this process's first use of fontconfig (loadFontsAside, or a parent): whatever
  // fontconfig loaded is ours, and FcInit keeps it.
  if (namesOurConfig()) {
    if (!FcInit())
      return base::Fail("fonts: cannot load {}", base::Quote(ZIVO_UI_FONTS_CONF));
    return internal::checkFontFamilies(kFamilies);
  }
  // Set before the first use of fontconfig in the process; a reinitialisation picks it up even if
  // something read fonts earlier.
  if (setenv("FONTCONFIG_FILE", ZIVO_UI_FONTS_CONF, 1) != 0)
    return base::Fail(base::FromErrno("setenv FONTCONFIG_FILE"));
  if (!FcInitReinitialize())
    return base::Fail("fonts: cannot load {}", base::Quote(ZIVO_UI_FONTS_CONF));
  return internal::checkFontFamilies(kFamilies);
}

}  // namespace

base::Result<void> internal::checkFontFamilies(std::span<const FontFamily> families) {
  std::vector<base::Error> missing;
  for (const FontFamily& f : families) {
    if (familyResolves(f.family))
      continue;
    // npm packages are scoped ("@scope/name"); scripts/bootstrap fetches them.
    if (f.package.starts_with('@'))
      missing.push_back(base::Errorf(
          "font family {} does not resolve: run scripts/bootstrap for the npm package {}",
          base::Quote(f.family), f.package));
    else
      missing.push_back(
          base::Errorf("font family {} does not resolve: install the Debian package {}",
                       base::Quote(f.family), f.package));
  }
  if (!missing.empty())
    return base::Fail(base::Join(std::move(missing)));
  return {};
}

std::span<const FontFamily> fontFamilies() {
  return kFamilies;
}

std::string_view fontsConfigPath() {
  return ZIVO_UI_FONTS_CONF;
}

std::thread loadFontsAside() {
  if (!namesOurConfig() && setenv("FONTCONFIG_FILE", ZIVO_UI_FONTS_CONF, 1) != 0)
    return {};  // initFonts() says why
  try {
    return std::thread([] { (void)FcInit(); });
  } catch (const std::system_error&) {
    return {};  // initFonts() loads it
  }
}

base::Result<void> initFonts() {
  static std::once_flag once;
  static base::Result<void> result;
  std::call_once(once, [] { result = load(); });
  return result;
}

}  // namespace zivo::ui
