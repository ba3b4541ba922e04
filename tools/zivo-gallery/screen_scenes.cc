// The scenes of the app's pages: locations, locations-filter ("germ"), locations-none ("zzz"),
// locations-hover and locations-hover-on (the pointer on a row: its Connect button, and its
// Switch button while connected), server-list, server-list-empty, server-list-40, usage,
// usage-empty, sites, sites-only, sites-add, and the connection visual's scene-off,
// scene-connecting, scene-on, scene-error and scene-change.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Builds the locations page with `filter` passed through as its filter text; the empty filter used
// by "locations" leaves it unfiltered.
Scene locations(std::string_view name, std::string_view filter) {
  return {.name = name, .view = [filter](SceneContext& s) -> base::Result<ViewRef> {
            return screens::locationsScene(s.controller, std::string(filter));
          }};
}

// The pointer on the Dutch row, disconnected or connected to the German server.
Scene hovered(std::string_view name, bool connected) {
  return {.name = name,
          .view = [connected](SceneContext& s) -> base::Result<ViewRef> {
            // Only the connected variant changes the controller: it marks it connected and makes
            // the entry with id "de" current; if no visible entry has that id, currentServer keeps
            // whatever it held before.
            if (connected) {
              s.controller.state = app::ConnState::connected;
              for (const app::ServerEntry& e : s.controller.visibleServers)
                if (e.id == "de")
                  s.controller.currentServer = e;
            }
            return screens::locationsScene(s.controller, "");
          },
          .moment =
              [](SceneContext&, ui::Tester& t, Pump& pump) {
                // The first settle lets the page lay out so the row keyed "pcLoc_nl" can be found;
                // the second lets the hover's effect reach the frame.
                pump.settle();
                (void)t.hover(ui::Tester::findKey("pcLoc_nl"));
                pump.settle();
              }};
}

// The list page with `count` servers: none, or the fixture's countries over and over.
Scene serverList(std::string_view name, std::optional<int> count) {
  return {.name = name, .view = [count](SceneContext& s) -> base::Result<ViewRef> {
            app::AppController& c = s.controller;
            // No count (nullopt) keeps the controller's own list untouched; a count of 0 clears
            // it, giving the empty page.
            if (count) {
              // The list is copied before it is cleared because the loop below draws its entries
              // from this copy.
              const std::vector<app::ServerEntry> fixture = c.visibleServers;
              c.visibleServers.clear();
              // An empty fixture yields an empty list whatever the count, which also keeps the
              // modulo below from dividing by zero.
              for (int i = 0; i < *count && !fixture.empty(); ++i) {
                // Entries cycle through the fixture with unique ids and a round number in the
                // name; with 5 entries, i = 7 takes fixture[2], appends 7 to its id and names it
                // "<name> 2".
                app::ServerEntry e = fixture[i % fixture.size()];
                e.id = fmt::format("{}{}", e.id, i);
                e.name = fmt::format("{} {}", e.name, i / fixture.size() + 1);
                // Every fourth server (i % 4 == 3) has no ping; the others get 30 + 17 * (i % 13)
                // ms, so i = 12 gives 234 ms.
                c.pings[e.id] = i % 4 == 3 ? std::optional<std::int64_t>() : 30 + 17 * (i % 13);
                c.visibleServers.push_back(std::move(e));
              }
              // allServers is made equal to the built list so both lists describe the same
              // servers.
              c.allServers = c.visibleServers;
            }
            return screens::serverListScene(c);
          }};
}

Scene usage(std::string_view name, bool traffic) {
  return {.name = name, .view = [traffic](SceneContext& s) -> base::Result<ViewRef> {
            // Only with traffic does the host get a "getUsage" answer, built for the clock's
            // current local day.
            if (traffic)
              s.host.answers["getUsage"] =
                  screens::galleryUsageAnswer(screens::localDay(s.clock.Now()));
            return screens::usageScene(s.controller.bridge(), s.clock);
          }};
}

Scene sites(std::string_view name, screens::SitesScene which) {
  return {.name = name, .view = [which](SceneContext& s) -> base::Result<ViewRef> {
            // The controller is prepared for `which` before the page is built from it.
            screens::prepareSitesScene(s.controller, which);
            return screens::sitesScene(s.controller, which);
          }};
}

// `pulse` defaults to 0; only "scene-change" sets it, to 0.5.
Scene visual(std::string_view name, app::ConnState state, double pulse = 0) {
  return {.name = name, .view = [state, pulse](SceneContext&) -> base::Result<ViewRef> {
            screens::SceneMoment moment;
            moment.pulse = pulse;
            return OnPage(ui::Center(screens::connectionSceneAt(state, 520, moment)));
          }};
}

}  // namespace

// Scenes are appended in this order, so `out` lists them in the order written here.
void addScreenScenes(Scenes& out) {
  out.push_back(locations("locations", ""));
  out.push_back(locations("locations-filter", "germ"));
  out.push_back(locations("locations-none", "zzz"));
  out.push_back(hovered("locations-hover", false));
  out.push_back(hovered("locations-hover-on", true));
  out.push_back(serverList("server-list", std::nullopt));
  out.push_back(serverList("server-list-empty", 0));
  out.push_back(serverList("server-list-40", 40));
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
