// The connect flow: a press becomes one numbered connect attempt, the connect map sent to the
// service, a watchdog; the stop and resume actions. UI thread only.
#pragma once

#include <optional>

#include "app/core/async/task.h"
#include "app/core/bridge/bridge.h"
#include "app/core/controller/controller.h"
#include "app/core/records/records.h"

namespace zivo::app {

// One connect attempt: without a server a new connect chosen by the application; with one a
// failover, retry or fallback inside the current connect.
Task<void> startConnection(AppController& controller,
                           std::optional<ServerEntry> server = std::nullopt);
Task<Answer<void>> stopVpn(AppController& controller);
// Only while a pause is recorded.
Task<void> resumeVpn(AppController& controller);

}  // namespace zivo::app
