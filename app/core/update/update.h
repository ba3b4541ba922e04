// The desktop update: the backend's "app" announcement checked against this build, offered in
// the home page's banner, and handed to the tunnel service, which verifies, downloads and runs
// the installer. The application itself never downloads or runs anything. UI thread only.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "app/core/async/task.h"
#include "app/core/bridge/bridge.h"
#include "app/core/controller/controller.h"

namespace zivo::app {

// Asks the host for appInfo, then checkDesktopUpdate. Start-up and the 6-hour timer run it.
Task<void> checkForUpdate(AppController& controller);
Task<void> checkDesktopUpdate(AppController& controller, InfoMap appInfo);
// The entry of `abi` in an "app" payload, or none when it does not pass every check.
std::optional<AppUpdateEntry> parseAppUpdateEntry(const nlohmann::json& payload,
                                                  std::string_view abi, bool allowHttp = false);
// The banner's close button: the offered version is never offered again.
void skipUpdate(AppController& controller);
// The banner's update button; refused while an update runs.
void startUpdate(AppController& controller);
Task<void> runDesktopUpdate(AppController& controller);

}  // namespace zivo::app
