// The manager side of the service control manager: register a service, set its recovery, start,
// stop, query and delete it, as the command line's install, remove, start and stop do.
//
// Linux forms, chosen by Connect:
//  - where systemd runs, the unit <unit dir>/<name>.service, written here and driven over the
//    system bus (reload, enable, start, stop, status): recovery becomes Restart=, RestartSec= and
//    a start limit, the program a quoted ExecStart=, and the unit sets ZIVO_HOST_NETWORK=1 and
//    delegates its cgroup to the service (Delegate=yes), which makes its jobs' cgroups in it;
//  - elsewhere (a container, a test machine) a file-backed model, one JSON file per service in
//    "$ZIVO_PROGRAMDATA/zivo-scm" keeping every setting and a state. It runs nothing: a start
//    marks the service running and a stop marks it stopped.
//
// Every call blocks on the bus or the file system; a Manager and its Services may be used from
// one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "platform/scm/scm.h"

namespace zivo::platform::scm {

// The system's answers the callers tell apart (their codes are those of the original system).
extern const base::Error kErrServiceExists;        // ERROR_SERVICE_EXISTS, 1073
extern const base::Error kErrServiceDoesNotExist;  // ERROR_SERVICE_DOES_NOT_EXIST, 1060
extern const base::Error kErrServiceNotActive;     // ERROR_SERVICE_NOT_ACTIVE, 1062

// What a service is registered with. The rest of a registration is fixed: its own process,
// normal error control, the system account, no dependencies, no load-order group, an
// unrestricted service SID.
struct Config {
  std::string name;
  std::string display_name;
  std::string description;
  std::string program;            // the executable's full path
  std::vector<std::string> args;  // its arguments
  bool auto_start = true;         // at boot, not delayed; else on demand
  // Not a service but a task that runs once at every boot before any network interface is up,
  // and is never started otherwise. systemd: a one-shot unit ordered before network-pre.target
  // (DefaultDependencies=no, Wants=network-pre.target) and after the local file systems and the
  // distribution's firewall (nftables.service, whose load flushes every table); the
  // model records it with the start type "boot".
  bool before_network = false;
};

// Restart after a failure: `restarts` times, each after `delay`, the count set back after `reset`.
struct Recovery {
  int restarts = 0;
  std::chrono::seconds delay{0};
  std::chrono::seconds reset{0};
  bool operator==(const Recovery&) const = default;
};

class Service {
 public:
  virtual ~Service() = default;

  // The failure actions.
  virtual base::Result<void> SetRecovery(const Recovery& recovery) = 0;
  // Whether the failure actions also apply to a service that stops with an error code, not only
  // to one that crashes (the failure-actions flag).
  virtual base::Result<void> SetRecoveryOnFailure(bool on) = 0;

  // Starts it without arguments; does not wait for it to run. A start asked for is never counted
  // against the restarts after failures (Recovery), nor refused because of them.
  virtual base::Result<void> Start() = 0;
  // Sends the stop control and returns the status reported with it (usually stop pending);
  // kErrServiceNotActive when the service is not running.
  virtual base::Result<Status> Stop() = 0;
  virtual base::Result<Status> Query() = 0;
  // Unregisters it. A running service is not stopped by this.
  virtual base::Result<void> Delete() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;

  // kErrServiceDoesNotExist when no service of that name is registered.
  virtual base::Result<std::unique_ptr<Service>> Open(std::string_view name) = 0;
  // kErrServiceExists when one is; without recovery until SetRecovery.
  virtual base::Result<std::unique_ptr<Service>> Create(const Config& config) = 0;
};

// This machine's manager: systemd's over the system bus when it runs, else the model in
// "$ZIVO_PROGRAMDATA/zivo-scm" (default /var/lib). The environment is read now.
base::Result<std::unique_ptr<Manager>> Connect();

struct ModelOptions {
  std::string dir;  // one <name>.json per service, made when missing
  // Test hooks: the operation ("create", "recovery", "flag", "start", "stop", "query",
  // "delete") fails with the error this gives, if any.
  std::function<std::optional<base::Error>(std::string_view op)> fail;
  // A stop leaves the service stop pending for good, as one that does not stop.
  bool stop_hangs = false;
};
std::unique_ptr<Manager> NewModel(ModelOptions options);

// Under systemd, moves the process `pid` out of the control group of the running service
// `service` into a transient scope of its own, and returns once it is there, so that stopping the
// service does not kill it. Nothing when this process is not that systemd service (IsService).
base::Result<void> LeaveServiceGroup(int pid, std::string_view service);

namespace internal {
// The unit file of `config` with `recovery`; `on_failure` picks Restart=on-failure over
// Restart=on-abnormal. Fails for a program path that a unit file cannot carry (a line break).
base::Result<std::string> UnitFile(const Config& config, const Recovery& recovery, bool on_failure);
}  // namespace internal

}  // namespace zivo::platform::scm
