// The settings page's scenes at the shell's page area: settings-0 … settings-4 (each category in
// the column beside its page), settings-narrow (the categories as chips above the page), language
// (the language page pushed over it), theme-sheet (the theme sheet open over it), and the speed
// test's sheet over the first category: speed-idle (not connected), speed-running, speed-done and
// speed-failed, each a still moment of a run.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/screens/settings/settings.h"
#include "app/screens/speed/speed_sheet.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/components.h"
#include "app/screens/theme/theme.h"
#include "toolkit/ui/ui.h"
#include "tools/zivo-gallery/gallery.h"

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
          .moment =
              [taps](SceneContext&, Tester& t, Pump& pump) {
                pump.settle();
                for (const std::string& key : taps) {
                  (void)t.tap(Tester::findKey(key));
                  pump.settle();
                }
              }};
}

// The speed sheet at `figures` over the first category, connected to the German server (given a
// speed-test address) unless `connected` is false.
Scene speed(std::string_view name, bool connected, screens::SpeedFigures figures) {
  return {
      .name = name,
      .view = [connected, figures](SceneContext& s) -> base::Result<ViewRef> {
        s.size = kPageArea;
        app::AppController* c = &s.controller;
        if (connected) {
          c->state = app::ConnState::connected;
          for (const app::ServerEntry& e : c->visibleServers)
            if (e.id == "de")
              c->currentServer = e;
        }
        return OnPage(OpenAfterFrame(screens::SettingsPage(*c), [c, figures](ui::Place& place) {
          std::string language(ui::LocaleScope::of(place));
          screens::SpeedSheetPorts ports{
              .text = [language](
                          std::string_view key) { return screens::localizedText(language, key); },
              .server = [c]() -> std::optional<app::ServerEntry> {
                std::optional<app::ServerEntry> server = c->currentOrBestServer();
                if (server)
                  server->speedUrl = "https://speed.zivo.test/file.bin";
                return server;
              },
              .client = []() -> base::Result<std::unique_ptr<app::HttpClient>> {
                return base::Fail("no network in the gallery");
              }};
          screens::showAppSheet(
              place,
              [c, ports, figures](ui::Place&) -> ViewRef {
                return screens::speedSheetAt(*c, ports, figures);
              },
              {.fill = screens::cardColor(place), .radii = ui::Radii::top(24), .dragHandle = true});
        }));
      },
      .moment =
          [](SceneContext&, Tester&, Pump& pump) {
            pump.settle();
            pump.settle();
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
  out.push_back(speed("speed-idle", false, {}));
  out.push_back(speed("speed-running", true,
                      {.running = true, .pingMs = 24, .mbps = 61.7, .progress = 0.42}));
  out.push_back(speed("speed-done", true, {.pingMs = 24, .mbps = 87.3, .progress = 1}));
  out.push_back(
      speed("speed-failed", true, {.failed = true, .pingMs = 31, .mbps = 8.4, .progress = 0.35}));
}

}  // namespace zivo::gallery
