/*
 * Subscribes the ControllerBuilder's state to its controller, rebuilding on each notification, and
 * moves the subscription when the view is replaced by one holding another controller.
 */
#include "app/screens/theme/controller_view.h"

#include <cstdint>

namespace zivo::screens {

namespace {

class ControllerBuilderState final : public ui::State<ControllerBuilder> {
  void initState() override { subscribe(); }
  void didUpdate(const ControllerBuilder& old) override {
    // Pointer comparison; the listener is removed from the old controller before subscribing to
    // the new one.
    if (old.controller != view().controller) {
      old.controller->removeListener(listener_);
      subscribe();
    }
  }
  void dispose() override { view().controller->removeListener(listener_); }
  void subscribe() {
    listener_ = view().controller->addListener([this] { changed(); });
  }
  ui::ViewRef build(ui::Place& place) override { return view().builder(place); }

  std::uint64_t listener_ = 0;
};

}  // namespace

std::unique_ptr<ui::StateBase> ControllerBuilder::createState() const {
  return std::make_unique<ControllerBuilderState>();
}

}  // namespace zivo::screens
