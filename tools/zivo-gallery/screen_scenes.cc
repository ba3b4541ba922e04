// The scenes of the app's pages: locations, locations-filter ("germ"), locations-none ("zzz"),
// server-list, usage, usage-empty, sites, sites-only, sites-add, and the connection visual's
// scene-off, scene-connecting, scene-on, scene-error and scene-change.
#include <string>
#include <string_view>

#include "app/screens/locations/locations.h"
#include "app/screens/scene/scene.h"
#include "app/screens/sites/scenes.h"
#include "app/screens/usage/counters.h"
#include "app/screens/usage/scenes.h"
#include "toolkit/ui/ui.h"
#include "tools/zivo-gallery/gallery.h"

namespace zivo::gallery {
namespace {

using ui::ViewRef;

Scene locations(std::string_view name, std::string_view filter) {
  return {.name = name, .view = [filter](SceneContext& s) -> base::Result<ViewRef> {
            return screens::locationsScene(s.controller, std::string(filter));
          }};
}

Scene usage(std::string_view name, bool traffic) {
  return {.name = name, .view = [traffic](SceneContext& s) -> base::Result<ViewRef> {
            if (traffic)
              s.host.answers["getUsage"] =
                  screens::galleryUsageAnswer(screens::localDay(s.clock.Now()));
            return screens::usageScene(s.controller.bridge(), s.clock);
          }};
}

Scene sites(std::string_view name, screens::SitesScene which) {
  return {.name = name, .view = [which](SceneContext& s) -> base::Result<ViewRef> {
            screens::prepareSitesScene(s.controller, which);
            return screens::sitesScene(s.controller, which);
          }};
}

Scene visual(std::string_view name, app::ConnState state, double pulse = 0) {
  return {.name = name, .view = [state, pulse](SceneContext&) -> base::Result<ViewRef> {
            screens::SceneMoment moment;
            moment.pulse = pulse;
            return OnPage(ui::Center(screens::connectionSceneAt(state, 520, moment)));
          }};
}

}  // namespace

void addScreenScenes(Scenes& out) {
  out.push_back(locations("locations", ""));
  out.push_back(locations("locations-filter", "germ"));
  out.push_back(locations("locations-none", "zzz"));
  out.push_back({.name = "server-list", .view = [](SceneContext& s) -> base::Result<ViewRef> {
                   return screens::serverListScene(s.controller);
                 }});
  out.push_back(usage("usage", true));
  out.push_back(usage("usage-empty", false));
  out.push_back(sites("sites", screens::SitesScene::sites));
  out.push_back(sites("sites-only", screens::SitesScene::sitesOnly));
  out.push_back(sites("sites-add", screens::SitesScene::sitesAdd));
  out.push_back(visual("scene-off", app::ConnState::disconnected));
  out.push_back(visual("scene-connecting", app::ConnState::connecting));
  out.push_back(visual("scene-on", app::ConnState::connected));
  out.push_back(visual("scene-error", app::ConnState::error));
  out.push_back(visual("scene-change", app::ConnState::connected, 0.5));
}

}  // namespace zivo::gallery
