// Connect reports and the queue of v1 reports. UI thread only.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/core/async/task.h"
#include "app/core/controller/controller.h"

namespace zivo::app {

// Reports a connect event (a note id of the service, "connect_ok", "connect_fail",
// "approved_check") with the extra fields the state handling collected. Callers do not wait.
Task<void> sendConnectReport(AppController& controller, std::string name, nlohmann::json extras);

}  // namespace zivo::app
