// The home page's scenes at the page area's size beside the wide rail (752 × 660): home-off,
// home-connecting (a stage hint), home-on, home-paused, home-error (no response), home-notice (a
// warning with a title and the status link), home-update, home-updating (40 %) and pause-sheet;
// home-small is the page narrower and lower than 700 px (620 × 640), with the server selector row
// in place of the locations panel.
#include <chrono>
#include <string>
#include <string_view>

#include "app/screens/home/home.h"
#include "toolkit/ui/ui.h"
#include "tools/zivo-gallery/gallery.h"

namespace zivo::gallery {
namespace {

using namespace std::chrono_literals;
using app::AppController;
using app::ConnState;
using ui::ViewRef;

constexpr ui::Size kPageArea{752, 660};
constexpr ui::Size kSmallPage{620, 640};

std::int64_t epochMs(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// On the fixture's German server for 1 h 23 min 20 s, at some 5 and 0.6 MB/s.
void connect(AppController& c) {
  c.state = ConnState::connected;
  for (const app::ServerEntry& s : c.visibleServers)
    if (s.id == "de")
      c.currentServer = s;
  c.sessionDuration = 5'000s;
  c.rxRate = 5'400'000 / 8;
  c.txRate = 640'000 / 8;
}

Scene home(std::string_view name, std::function<void(SceneContext&)> prepare,
           std::function<void(SceneContext&, ui::Tester&, Pump&)> moment = nullptr,
           ui::Size size = kPageArea) {
  return {.name = name,
          .view = [prepare, size](SceneContext& s) -> base::Result<ViewRef> {
            s.size = size;
            // Five gigabytes carried so far, for the subline of the disconnected page.
            s.store.Set("lifetimeBytes", std::int64_t{5'368'709'120});
            prepare(s);
            return OnPage(screens::HomeScreen(s.controller));
          },
          .moment = std::move(moment)};
}

}  // namespace

void addHomeScenes(Scenes& out) {
  out.push_back(home("home-off", [](SceneContext&) {}));
  out.push_back(home("home-connecting", [](SceneContext& s) {
    s.controller.state = ConnState::connecting;
    s.controller.stageHint = "hintNewAddress";
  }));
  out.push_back(home("home-on", [](SceneContext& s) { connect(s.controller); }));
  out.push_back(home("home-paused", [](SceneContext& s) {
    s.controller.pausedUntil = epochMs(s.clock.Now() + 15min);
  }));
  out.push_back(home("home-error", [](SceneContext& s) {
    s.controller.state = ConnState::error;
    s.controller.errorCode = "errNoResponse";
  }));
  out.push_back(home("home-notice", [](SceneContext& s) {
    s.controller.campaignNotice = app::CampaignNotice{
        .text = {{"en",
                  "Maintenance: servers in Germany restart tonight between 02:00 and 02:30 "
                  "UTC; connections there may drop for a minute."},
                 {"ar",
                  "صيانة: تُعاد الليلة تشغيل الخوادم في ألمانيا بين 02:00 و02:30 بالتوقيت "
                  "العالمي، وقد تنقطع الاتصالات هناك لدقيقة."}},
        .severity = "warning"};
  }));
  out.push_back(home("home-update", [](SceneContext& s) {
    s.controller.updateOffer = app::UpdateOffer{.version = "2.4.0", .url = "https://dl.zivo.test/"};
  }));
  out.push_back(home("home-updating", [](SceneContext& s) {
    s.controller.updateOffer = app::UpdateOffer{.version = "2.4.0", .url = "https://dl.zivo.test/"};
    s.controller.updateProgress = 0.4;
  }));
  out.push_back(home(
      "home-small", [](SceneContext&) {}, nullptr, kSmallPage));
  out.push_back(home(
      "pause-sheet", [](SceneContext& s) { connect(s.controller); },
      [](SceneContext&, ui::Tester& t, Pump& pump) {
        pump.settle();
        (void)t.tap(ui::Tester::findKey("pcPause"));
        pump.settle();
      }));
}

}  // namespace zivo::gallery
