// The network watch of a connect run: a change of a default route, once the changes have been
// quiet for the debounce time, leads to one network check; a connected tunnel on another
// network, or back on one after it was gone, is kicked so the tunnel watch probes it. The watch
// never repairs by itself.
//
// The watch reaches its Manager only through the hooks. Threads: the route callback runs on the
// IP helper's notification thread and only records the change; one debounce task (a thread of
// its own) calls the hooks, never with a lock of the watch held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "platform/iphlp/iphlp.h"

namespace zivo::engine {

struct NetWatchHooks {
  using Registration = std::unique_ptr<platform::iphlp::RouteWatch>;
  // Registers for route changes of both families (NotifyRouteChange).
  std::function<base::Result<Registration>(platform::iphlp::RouteCallback)> notify;
  // The current network's id; empty when there is none.
  std::function<std::string()> network_id;
  // The Manager's `net` and state text, read together under its lock.
  std::function<std::pair<std::string, std::string>()> current;
  // Stores a new `net` under the Manager's lock.
  std::function<void(const std::string& id)> set_net;
  // Has the tunnel watch probe the tunnel now (kickWith("network")).
  std::function<void()> kick;
  std::function<void(std::string_view line)> logf;
  // How long the route table must stay quiet before the check.
  base::Duration debounce = std::chrono::seconds(4);
};

// Registers for route changes and starts the debounce task on ctx's clock; the answer stops
// both: it cancels the registration and waits for the task, which also ends with ctx. A failed
// registration logs "network watch unavailable: %v" and answers a stop that does nothing. The
// stop must not be called from a hook.
std::function<void()> WatchNetwork(const base::Context& ctx, NetWatchHooks hooks);

}  // namespace zivo::engine
