// Shared by the connect flow's files; not for other packages.
#pragma once

#include <string_view>

#include "app/core/connect/connect.h"

namespace zivo::app::internal {

// The controller's ports, or noFlowPorts() when no flow is installed.
ConnectPorts& portsOf(AppController& c);
// The ports of a controller without a flow, where no attempt can start: nothing to refresh or
// verify, nothing reachable, no account API. The connect tests start from them too.
ConnectPorts noFlowPorts();
void fillDefaults(ConnectPorts& ports);
// Watchdog and retry timer off, no retries counted, no retry server.
void cancelRetryTimers(AppController& c);
const ServerEntry* visibleById(const AppController& c, std::string_view id);
// The "disconnect" call, counted in `disconnecting` while it is on its way.
Task<Answer<void>> sendDisconnect(AppController& c);
// Ends the service's run that the app leaves on its own (a final error, a wait before a retry):
// its later texts are not the attempt's, and the "disconnected" that answers leaves the state.
void endServiceRun(AppController& c);

}  // namespace zivo::app::internal
