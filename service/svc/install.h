// The command line's administration words: install, remove, start and stop the service "zivo",
// and the clean-up. Each runs once, in a short-lived process of its own; none is used by the
// running service.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "platform/hostnet/hostnet.h"
#include "platform/registry/registry.h"
#include "platform/scm/manager.h"
#include "service/svc/protect.h"

namespace zivo::svc {

inline constexpr std::string_view kServiceName = "zivo";
// The boot task that puts the kill switch's persistent filters in force before any network is
// up: `exe` firewall-restore.
inline constexpr std::string_view kRestoreName = "zivo-firewall";

// "service zivo not installed": what remove, start and stop say when there is no service to act on.
extern const base::Error kErrNotInstalled;

// Registers the service running `exe` with its recovery (three restarts 5 s apart, the count set
// back after a day, also after an exit with an error code), the boot task kRestoreName and the
// event-log source; with `appExe`, makes the group kAppGroup and gives the desktop program
// `appExe` to it (giveAppGroup). A step that fails after the registration deletes it again:
// "recovery actions: %w", "recovery on non-crash failures: %w", "firewall restore: %w", "event
// log source: %w", "desktop program group: %w". "service zivo already exists" when it is
// registered.
base::Result<void> Install(platform::scm::Manager& scm, platform::registry::Registry& reg,
                           const std::string& exe, const std::string& appExe = "");
// Stops (waiting at most 20 s, its outcome ignored) and deletes the service and the boot task,
// removes the event source (errors ignored), then the kill switch's objects with `firewall`, puts
// back with `resolver` the resolver file that a service which died while connected left (its
// error as "resolver file: %w") and takes the desktop program's group away with `appGroup` (its
// error as "desktop program group: %w"); the result joins their errors. kErrNotInstalled when it
// is not registered.
base::Result<void> Remove(platform::scm::Manager& scm, platform::registry::Registry& reg,
                          const std::function<base::Result<void>()>& firewall,
                          const std::function<base::Result<bool>()>& resolver = {},
                          const std::function<base::Result<void>()>& appGroup = {},
                          base::Clock& clock = base::RealClock());
base::Result<void> Start(platform::scm::Manager& scm);
// Stops the service and waits until it has stopped: "timed out waiting for the service to stop"
// after 20 s.
base::Result<void> Stop(platform::scm::Manager& scm, base::Clock& clock = base::RealClock());

// The kill switch's objects go with `firewall` and the resolver file a dead service left is put
// back with `resolver`. The boot task goes too when the service is not installed; while it is,
// the task stays for the strict sets to come, and restores nothing until one is written.
base::Result<void> FirewallReset(platform::scm::Manager& scm,
                                 const std::function<base::Result<void>()>& firewall,
                                 const std::function<base::Result<bool>()>& resolver);

// The action of a command-line word on this machine (systemd or its model, the registry, the
// kill switch, the data folder): "install", "remove", "start", "stop", "firewall-reset",
// "firewall-restore" (the persistent filters of the store in force, nothing else: the boot
// task), "cleanup" and "cleanup-purge"; none for any other word.
std::optional<base::Result<void>> RunCommand(std::string_view word);

namespace internal {
// Sends the stop control, then polls every 300 ms until the service has stopped; the stop
// control's own failure is returned at once.
base::Result<void> stopAndWait(platform::scm::Service& service, base::Duration limit,
                               base::Clock& clock);
// ERROR_ALREADY_EXISTS (183), or a text that says "already exists" in any letter case.
bool isAlreadyExists(const base::Error& err);
// The file `appExe` (not followed when a link) in the group `group`, with the set-group-id bit:
// its processes carry the group, and the kill switch tells them by it. A missing file is no error:
// it gets no permit until it is installed so.
base::Result<void> giveAppGroup(const std::string& appExe, const std::string& group);
// Where the desktop program's group is kept.
struct AppGroupPlace {
  std::string group = std::string(kAppGroup);
  // The account files are <prefix>/etc/group and its companions, as groupdel's --prefix takes
  // them; empty: the machine's own. Tests name a copy.
  std::string prefix;
  // The network namespace that is the machine's; tests name their own.
  std::string machine_netns = platform::hostnet::kMachineNetns;
};
// The undoing of it at cleanup-purge and remove, only from the machine's network namespace (a
// clean-up in another is a test's or a lab's, and the group is the machine's): `appExe`, when it
// is in the group, goes back to root's group without the bit (a missing file is no error). Then
// the group goes, by `groupdel` (none: the system's groupdel on the place's account files),
// unless it is not there or one of `installed` (the desktop programs of ours that may be
// installed elsewhere) is still in it.
base::Result<void> takeAppGroup(
    const std::string& appExe, const std::vector<std::string>& installed,
    const AppGroupPlace& place,
    const std::function<base::Result<void>(const std::string& group)>& groupdel = {});
}  // namespace internal

}  // namespace zivo::svc
