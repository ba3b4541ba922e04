// Shared by the connect flow's files; not for other packages.
#pragma once

#include <string_view>

#include "app/core/connect/connect.h"

namespace zivo::app::internal {

// The controller's ports, or the stand-ins when no flow is installed.
ConnectPorts& portsOf(AppController& c);
void fillDefaults(ConnectPorts& ports);
// Watchdog and retry timer off, no retries counted, no retry server.
void cancelRetryTimers(AppController& c);
const ServerEntry* visibleById(const AppController& c, std::string_view id);

}  // namespace zivo::app::internal
