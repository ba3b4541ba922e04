#include "app/core/connect/connect.h"

namespace zivo::app {

// FIXME: stand-ins until the connect flow lands.
Task<void> startConnection(AppController&, std::optional<ServerEntry>) { co_return; }

Task<Answer<void>> stopVpn(AppController& controller) {
  co_return co_await controller.bridge().disconnect();
}

Task<void> resumeVpn(AppController& controller) {
  if (!controller.pausedUntil)
    co_return;
  (void)co_await controller.bridge().resume();
}

}  // namespace zivo::app
