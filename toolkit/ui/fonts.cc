#include "toolkit/ui/fonts.h"

#include <fontconfig/fontconfig.h>
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format/format.h"
#include "base/setting/setting.h"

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

// Beside the running program, as the build and an installation lay it out: <bin>/data/fonts.conf.
// The kernel's link names the program, not the caller's words, so no environment can move it.
const std::string& configPath() {
  static const std::string path = [] {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ((ec ? std::filesystem::path() : self.parent_path()) / "data/fonts.conf").string();
  }();
  return path;
}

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
  return file && std::string_view(file) == configPath();
}

// The configuration's second cache folder is the caller's ($XDG_CACHE_HOME or ~/.cache): a
// set-group-id start parses and writes no font cache of theirs, only the system's. Before
// fontconfig's first load.
void keepOffTheCallersHome() {
  if (base::SecureStart())
    FcConfigEnableHome(FcFalse);
}

base::Result<void> load() {
  keepOffTheCallersHome();
  // Named before this process's first use of fontconfig (loadFontsAside, or a parent): whatever
  // fontconfig loaded is ours, and FcInit keeps it.
  if (namesOurConfig()) {
    if (!FcInit())
      return base::Fail("fonts: cannot load {}", base::Quote(configPath()));
    return internal::checkFontFamilies(kFamilies);
  }
  // Set before the first use of fontconfig in the process; a reinitialisation picks it up even if
  // something read fonts earlier.
  if (setenv("FONTCONFIG_FILE", configPath().c_str(), 1) != 0)
    return base::Fail(base::FromErrno("setenv FONTCONFIG_FILE"));
  if (!FcInitReinitialize())
    return base::Fail("fonts: cannot load {}", base::Quote(configPath()));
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
  return configPath();
}

std::thread loadFontsAside() {
  keepOffTheCallersHome();
  if (!namesOurConfig() && setenv("FONTCONFIG_FILE", configPath().c_str(), 1) != 0)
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
