// The desktop home page: where the connection stands and where the user connects, disconnects,
// resumes and pauses.
//
// UI thread only.
#pragma once

#include <memory>

#include "app/core/controller/controller.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// The shell's first page. The controller is borrowed and outlives the view.
class HomeScreen : public ui::StatelessView {
 public:
  explicit HomeScreen(app::AppController& controller) : controller(&controller) {}
  ui::ViewRef build(ui::Place& place) const override;

  app::AppController* controller;
};

}  // namespace zivo::screens
