// The desktop shell's scenes: shell-wide (1000 x 660: the wide rail, connected with the kill
// switch and ad blocking on), shell-compact (859 x 660: the compact rail, paused), rail-tooltip
// (the compact rail with the pointer resting on the ad-blocking toggle), the service banner above
// the shell in banner-stopped and banner-missing, quit-dialog (a quit from the tray while
// connected asks first), and the pages the settings push over the whole window, at the window's
// size (--size): window-language (the language page) and window-sites (split tunnelling).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/tray/tray.h"
#include "app/screens/protection/protection.h"
#include "app/screens/shell/shell.h"
#include "app/screens/texts/texts.h"
#include "toolkit/ui/ui.h"
#include "tools/zivo-gallery/gallery.h"

namespace zivo::gallery {
namespace {

using namespace std::chrono_literals;
using ui::ViewRef;

// Connected to the first listed server with both quick toggles on; the kill switch is set here,
// not read, so a scene looks the same whichever scenes ran before it.
void connected(app::AppController& c) {
  screens::killSwitchNotifier().set(true);
  c.blockAds = true;
  c.state = app::ConnState::connected;
  if (!c.visibleServers.empty())
    c.currentServer = c.visibleServers.front();
}

Scene shell(std::string_view name, double width) {
  return {.name = name, .view = [width](SceneContext& s) -> base::Result<ViewRef> {
            s.size = {width, 660};
            if (width >= screens::kShellWideWidth) {
              connected(s.controller);
            } else {
              screens::killSwitchNotifier().set(false);
              s.controller.pausedUntil = s.controller.nowMs() + 3'600'000;
            }
            return screens::DesktopShell(s.controller, s.clock);
          }};
}

// The compact rail's tooltip: the rail stands at the window's start edge, so a label centred on
// its icon would pass that edge.
Scene railTooltip() {
  return {.name = "rail-tooltip",
          .view = [](SceneContext& s) -> base::Result<ViewRef> {
            s.size = {859, 660};
            screens::killSwitchNotifier().set(false);
            return screens::DesktopShell(s.controller, s.clock);
          },
          .moment =
              [](SceneContext&, ui::Tester& t, Pump& pump) {
                pump.settle();
                (void)t.hover(ui::Tester::findKey("pcQuickAds"));
                pump.advance(600ms);
                pump.settle();
              }};
}

// The whole shell at the window's size with the rail's settings entry, then `taps`, tapped: a page
// pushed over the whole window, as the real window shows it.
Scene pushedPage(std::string_view name, std::vector<std::string> taps) {
  return {.name = name,
          .view = [](SceneContext& s) -> base::Result<ViewRef> {
            screens::killSwitchNotifier().set(false);
            return screens::DesktopShell(s.controller, s.clock);
          },
          .moment =
              [taps](SceneContext&, ui::Tester& t, Pump& pump) {
                pump.settle();
                for (const std::string& key : taps) {
                  (void)t.tap(ui::Tester::findKey(key));
                  pump.settle();
                }
              }};
}

// Without a service the desktop program answers the protection settings with its fallback, so
// the switches that need the service stand disabled.
Scene banner(std::string_view name, std::string_view state) {
  return {.name = name, .view = [state](SceneContext& s) -> base::Result<ViewRef> {
            screens::killSwitchNotifier().set(std::nullopt);
            s.host.answers["getProtect"] = toolkit::engine::ChannelMap{
                {"fallback", true}, {"killSwitch", false}, {"lanAccess", true}};
            app::AppController& c = s.controller;
            return ui::Column({screens::serviceBannerFor(c.bridge())(std::string(state), [] {}),
                               ui::Flexed(screens::DesktopShell(c, s.clock))},
                              {.crossAlign = ui::CrossAlign::stretch});
          }};
}

// The tray's channel in the gallery: the scene itself makes the desktop program's calls.
class SceneTray final : public app::TrayChannel {
 public:
  void setHandler(Handler handler) override { handler_ = std::move(handler); }
  void call(const std::string& method) {
    if (handler_)
      handler_(method, app::ChannelValue());
  }

 private:
  Handler handler_;
};

Scene quitDialog() {
  auto tray = std::make_shared<SceneTray>();
  return {.name = "quit-dialog",
          .view = [tray](SceneContext& s) -> base::Result<ViewRef> {
            app::AppController& c = s.controller;
            connected(c);
            auto language = [&c] { return screens::resolveAppLanguage(c.language, c.locale); };
            app::TrayTexts texts{.localizedText =
                                     [language](std::string_view key) {
                                       return screens::localizedText(language(), key);
                                     },
                                 .countryName =
                                     [language](std::string_view code) {
                                       return screens::countryName(language(), code);
                                     }};
            return app::TrayBridge(c, *tray, screens::DesktopShell(c, s.clock), std::move(texts));
          },
          .moment =
              [tray](SceneContext&, ui::Tester&, Pump& pump) {
                pump.settle();
                tray->call("quit");
                pump.settle();
              }};
}

}  // namespace

void addShellScenes(Scenes& out) {
  out.push_back(shell("shell-wide", 1000));
  out.push_back(shell("shell-compact", 859));
  out.push_back(railTooltip());
  out.push_back(banner("banner-stopped", "stopped"));
  out.push_back(banner("banner-missing", "missing"));
  out.push_back(quitDialog());
  out.push_back(pushedPage("window-language", {"pcNav2", "pcCat2", "pcLanguage"}));
  out.push_back(pushedPage("window-sites", {"pcNav2", "pcCat0", "pcSplit"}));
}

}  // namespace zivo::gallery
