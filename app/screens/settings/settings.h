// The desktop settings page: five categories of switches, pickers and links.
//
// UI thread only.
#pragma once

#include <memory>

#include "app/core/controller/controller.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// The shell's third page. The controller is borrowed and outlives the view.
class SettingsPage : public ui::StatelessView {
 public:
  explicit SettingsPage(app::AppController& controller) : controller(&controller) {}
  ui::ViewRef build(ui::Place& place) const override;

  app::AppController* controller;
};

}  // namespace zivo::screens
