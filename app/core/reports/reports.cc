#include "app/core/reports/reports.h"

#include <nlohmann/json.hpp>

namespace zivo::app {

// FIXME: a stand-in until the report queue lands.
Task<void> sendConnectReport(AppController&, std::string, nlohmann::json) { co_return; }

}  // namespace zivo::app
