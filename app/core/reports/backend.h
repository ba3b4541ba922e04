// The reports' two backend calls: the event report (a stand-in until the event reports exist) and
// the v1 API's batch upload, through the controller's API client.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/async/task.h"
#include "app/core/controller/controller.h"

namespace zivo::app {

// Records the event in the run's recent events and sends it to the report base.
void logEvent(AppController& controller, std::string name, nlohmann::json data);
// The HTTP status of the v1 API's report endpoint for `body`; none when no base answered.
Task<std::optional<int>> postReportBatch(AppController& controller, std::string body);

}  // namespace zivo::app
