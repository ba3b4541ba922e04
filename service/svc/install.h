// The command line's administration words: install, remove, start and stop the service "zivo",
// and the clean-up. Each runs once, in a short-lived process of its own; none is used by the
// running service.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "platform/registry/registry.h"
#include "platform/scm/manager.h"

namespace zivo::svc {

inline constexpr std::string_view kServiceName = "zivo";

// Registers the service running `exe` with its recovery (three restarts 5 s apart, the count set
// back after a day, also after an exit with an error code) and the event-log source. A step that
// fails after the registration deletes it again: "recovery actions: %w", "recovery on non-crash
// failures: %w", "event log source: %w". "service zivo already exists" when it is registered.
base::Result<void> Install(platform::scm::Manager& scm, platform::registry::Registry& reg,
                           const std::string& exe);
// Stops (waiting at most 20 s, its outcome ignored) and deletes the service, removes the event
// source (errors ignored) and then the kill switch's objects with `firewall`, whose error is the
// result. "service zivo not installed" when it is not registered.
base::Result<void> Remove(platform::scm::Manager& scm, platform::registry::Registry& reg,
                          const std::function<base::Result<void>()>& firewall,
                          base::Clock& clock = base::RealClock());
base::Result<void> Start(platform::scm::Manager& scm);
// Stops the service and waits until it has stopped: "timed out waiting for the service to stop"
// after 20 s.
base::Result<void> Stop(platform::scm::Manager& scm, base::Clock& clock = base::RealClock());

// The action of a command-line word on this machine (systemd or its model, the registry, the
// kill switch, the data folder): "install", "remove", "start", "stop", "cleanup" and
// "cleanup-purge"; none for any other word.
std::optional<base::Result<void>> RunCommand(std::string_view word);

namespace internal {
// Sends the stop control, then polls every 300 ms until the service has stopped; the stop
// control's own failure is returned at once.
base::Result<void> stopAndWait(platform::scm::Service& service, base::Duration limit,
                               base::Clock& clock);
// ERROR_ALREADY_EXISTS (183), or a text that says "already exists" in any letter case.
bool isAlreadyExists(const base::Error& err);
}  // namespace internal

}  // namespace zivo::svc
