// The v1 API's batch upload of the reports, through the controller's API client.
#pragma once

#include <optional>
#include <string>

#include "app/core/async/task.h"
#include "app/core/controller/controller.h"

namespace zivo::app {

// The HTTP status of the v1 API's report endpoint for `body`; none when no base answered.
Task<std::optional<int>> postReportBatch(AppController& controller, std::string body);

}  // namespace zivo::app
