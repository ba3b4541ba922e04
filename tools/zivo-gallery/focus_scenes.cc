// The keyboard focus, reached with Tab alone as a keyboard user would, on the controls that took
// no focus before: focus-update (the update banner's button), focus-status (the notice's status
// link), focus-location (the fastest row's Connect, after its row), focus-clear (the filter's clear
// button) at the page area's size beside the wide rail, and focus-mode (the split mode's second
// segment).
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/screens/home/home.h"
#include "app/screens/sites/scenes.h"
#include "toolkit/ui/ui.h"
#include "tools/zivo-gallery/gallery.h"

namespace zivo::gallery {
namespace {

using ui::Tester;
using ui::ViewRef;

// Tabs to each key in turn, typing `text` once the first is reached (none: nothing typed).
std::function<void(SceneContext&, Tester&, Pump&)> tabTo(std::vector<std::string> keys,
                                                         std::string text = {}) {
  return [keys = std::move(keys), text = std::move(text)](SceneContext&, Tester& t, Pump& pump) {
    pump.settle();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (auto reached = t.tabTo(Tester::findKey(keys[i])); !reached)
        std::fprintf(stderr, "zivo-gallery: %s\n", reached.error().Text().c_str());
      if (i == 0 && !text.empty())
        (void)t.enterText(text);
      pump.settle();
    }
  };
}

Scene home(std::string_view name, std::function<void(SceneContext&, Tester&, Pump&)> moment) {
  return {.name = name,
          .view = [](SceneContext& s) -> base::Result<ViewRef> {
            s.size = {752, 660};
            s.controller.campaignNotice = app::CampaignNotice{
                .text = {{"en", "Maintenance: servers in Germany restart tonight."},
                         {"ar", "صيانة: تُعاد الليلة تشغيل الخوادم في ألمانيا."}},
                .severity = "warning"};
            s.controller.updateOffer =
                app::UpdateOffer{.version = "2.4.0", .url = "https://dl.zivo.test/"};
            return OnPage(screens::HomeScreen(s.controller));
          },
          .moment = std::move(moment)};
}

}  // namespace

void addFocusScenes(Scenes& out) {
  out.push_back(home("focus-update", tabTo({"updateStart"})));
  out.push_back(home("focus-status", tabTo({"noticeStatus"})));
  out.push_back(home("focus-location", tabTo({"pcLocAuto", "pcLocConnect"})));
  out.push_back(home("focus-clear", tabTo({"pcLocFilter", "pcLocFilterClear"}, "ber")));
  out.push_back({.name = "focus-mode",
                 .view = [](SceneContext& s) -> base::Result<ViewRef> {
                   screens::prepareSitesScene(s.controller, screens::SitesScene::sites);
                   return screens::sitesScene(s.controller, screens::SitesScene::sites);
                 },
                 .moment = tabTo({"segment1"})});
}

}  // namespace zivo::gallery
