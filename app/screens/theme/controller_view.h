// The view every screen wraps around what it draws from the app's controller.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "app/core/controller/controller.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// Builds its subtree again whenever the controller notifies. The controller is borrowed and
// must outlive the view's node.
class ControllerBuilder : public ui::StatefulView {
 public:
  using Builder = std::function<ui::ViewRef(ui::Place&)>;
  ControllerBuilder(app::AppController& controller, Builder builder)
      : controller(&controller), builder(std::move(builder)) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::AppController* controller;
  Builder builder;
};

}  // namespace zivo::screens
