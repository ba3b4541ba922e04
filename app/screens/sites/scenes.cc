/*
 * Builds the split-tunneling screen for captured scenes. prepareSitesScene fills the borrowed
 * controller with fixed enabled and custom sites and sets the sites-only flag. sitesScene returns
 * the screen under an app bar; for the add scene it wraps the screen so the add-site dialog opens
 * over it after the first frame. Preparation should run before the scene is built so the first
 * frame shows the filled lists.
 */
#include "app/screens/sites/scenes.h"

#include "app/screens/sites/sites.h"
#include "app/screens/texts/texts.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

using namespace ui;

namespace {

// Opens the add dialog once, after the first frame, as if "bank" had been typed and added.
class OpenAddSiteDialog : public StatefulView {
 public:
  OpenAddSiteDialog(app::AppController& controller, ViewRef child)
      : controller(&controller), child(std::move(child)) {}
  std::unique_ptr<StateBase> createState() const override;

  app::AppController* controller;
  ViewRef child;
};

class OpenAddSiteDialogState final : public State<OpenAddSiteDialog> {
  void initState() override {
    // The dialog needs a built place to open over, so it waits for the first frame; the mounted
    // check skips it if the view was removed in the meantime.
    place().afterFrame([this] {
      if (mounted())
        showAddSiteDialog(place(), *view().controller, {.text = "bank", .add = true});
    });
  }
  // Returns the child as is, so the view under the dialog is the plain sites screen.
  ViewRef build(Place&) override { return view().child; }
};

std::unique_ptr<StateBase> OpenAddSiteDialog::createState() const {
  return std::make_unique<OpenAddSiteDialogState>();
}

class SitesScreen : public StatelessView {
 public:
  explicit SitesScreen(app::AppController& controller) : controller(&controller) {}
  ViewRef build(Place& place) const override {
    // The app bar's back action is empty, so it does nothing in a scene.
    return Decorated({.fill = themeOf(place).colors.surface},
                     Column({AppBar(localizedText(place, "splitTunneling"), {}, [] {}),
                             Flexed(SplitTunnelPage(*controller))},
                            {.crossAlign = CrossAlign::stretch}));
  }

  app::AppController* controller;
};

}  // namespace

void prepareSitesScene(app::AppController& controller, SitesScene scene) {
  controller.enabledSites = {"youtube", "telegram", "gosuslugi", "sber", "tbank"};
  controller.customSites = {"example.org"};
  controller.sitesOnly = scene == SitesScene::sitesOnly;
}

ViewRef sitesScene(app::AppController& controller, SitesScene scene) {
  ViewRef screen = SitesScreen(controller);
  if (scene == SitesScene::sitesAdd)
    return OpenAddSiteDialog(controller, std::move(screen));
  return screen;
}

}  // namespace zivo::screens
