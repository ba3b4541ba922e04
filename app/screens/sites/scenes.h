// What the gallery's split-tunnelling scenes show: the page as the settings push it, on a
// controller holding the scene's choices.
#pragma once

#include "app/core/controller/controller.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

enum class SitesScene {
  sites,      // bypass mode, a few presets on and one domain of the user's
  sitesOnly,  // the only-sites mode
  sitesAdd,   // the add dialog open over the list, showing "siteInvalid"
};

// Sets the controller's site fields for `scene`, without storing them.
void prepareSitesScene(app::AppController& controller, SitesScene scene);

// The title bar "splitTunneling" over SplitTunnelPage; for `sitesAdd` the dialog opens after the
// first frame with an input it refuses. `controller` must outlive the view.
ui::ViewRef sitesScene(app::AppController& controller, SitesScene scene);

}  // namespace zivo::screens
