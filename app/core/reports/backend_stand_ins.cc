#include "app/core/reports/backend_stand_ins.h"

namespace zivo::app {

// FIXME: stand-in until the event reports exist: nothing is recorded or sent.
void logEvent(AppController&, std::string, nlohmann::json) {}

// FIXME: stand-in until the v1 API client exists: no base answers.
Task<std::optional<int>> postReportBatch(AppController&, std::string) { co_return std::nullopt; }

}  // namespace zivo::app
