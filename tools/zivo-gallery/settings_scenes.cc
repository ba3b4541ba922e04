// The settings page's scenes at the shell's page area: settings-0 … settings-4 (each category in
// the column beside its page), settings-narrow (the categories as chips above the page), language
// (the language page pushed over it) and theme-sheet (the theme sheet open over it).
#include <string>
#include <string_view>
#include <vector>

#include "app/screens/settings/settings.h"
#include "tools/zivo-gallery/gallery.h"
#include "toolkit/ui/ui.h"

namespace zivo::gallery {
namespace {

using ui::Tester;
using ui::ViewRef;

constexpr ui::Size kPageArea{752, 660};
constexpr ui::Size kNarrowPage{560, 660};

// Taps each key in turn, letting the host answer and the frames settle after each.
Scene settings(std::string_view name, ui::Size size, std::vector<std::string> taps) {
  return {.name = name,
          .view = [size](SceneContext& s) -> base::Result<ViewRef> {
            s.size = size;
            s.controller.devicePublicKey = "Vb3kP0r9xTq2mWc8sLh1yNz4eAu7fGd6jKo5iRl0XwE=";
            return OnPage(screens::SettingsPage(s.controller));
          },
          .moment = [taps](SceneContext&, Tester& t, Pump& pump) {
            pump.settle();
            for (const std::string& key : taps) {
              (void)t.tap(Tester::findKey(key));
              pump.settle();
            }
          }};
}

}  // namespace

void addSettingsScenes(Scenes& out) {
  constexpr std::string_view kCategories[] = {"settings-0", "settings-1", "settings-2",
                                               "settings-3", "settings-4"};
  for (int i = 0; i < 5; ++i)
    out.push_back(settings(kCategories[i], kPageArea, {"pcCat" + std::to_string(i)}));
  out.push_back(settings("settings-narrow", kNarrowPage, {"pcCat1"}));
  out.push_back(settings("language", kPageArea, {"pcCat2", "pcLanguage"}));
  out.push_back(settings("theme-sheet", kPageArea, {"pcCat2", "pcTheme"}));
}

}  // namespace zivo::gallery
