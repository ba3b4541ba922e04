// The service side of the service control manager: a handler that reports its status and reads
// control requests, run under systemd (service mode), in the console (debug mode) or on a
// scripted model (tests).
//
// systemd stands in for the control manager: a stop is SIGTERM, the status goes to
// $NOTIFY_SOCKET ("READY=1" when running, "STOPPING=1" when stopping), and power events come
// from logind's PrepareForSleep signal on the system bus where the bus answers. Interrogate and
// shutdown requests come only from the model.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace zivo::platform::scm {

enum class State : uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };

// Controls a running service accepts (a bit set).
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptPowerEvent = 0x40;

struct Status {
  State state = State::kStopped;
  uint32_t accepts = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

enum class Cmd : uint32_t { kStop = 1, kInterrogate = 4, kShutdown = 5, kPowerEvent = 13 };

// Power event types.
inline constexpr uint32_t kPowerSuspend = 4;
inline constexpr uint32_t kPowerResumeSuspend = 7;
inline constexpr uint32_t kPowerResumeAutomatic = 18;

struct ChangeRequest {
  Cmd cmd;
  uint32_t event_type = 0;  // for kPowerEvent
  Status current;           // the status last reported
};

// What a handler talks to: one thread (the handler's) calls both.
class Controls {
 public:
  virtual ~Controls() = default;
  // Blocks until the next request; nullopt once no more will come.
  virtual std::optional<ChangeRequest> Next() = 0;
  virtual void Report(const Status& status) = 0;
};

struct Exit {
  bool service_specific = false;
  uint32_t code = 0;
  friend bool operator==(const Exit&, const Exit&) = default;
};

using Handler = std::function<Exit(Controls& controls)>;

// True when this process runs as the systemd service `name`: $INVOCATION_ID is set and
// /proc/self/cgroup names "<name>.service". Fails when the cgroup file cannot be read.
base::Result<bool> IsService(std::string_view name);

// Runs `handler` on this thread as the service: SIGTERM is a stop request, and power events come
// from logind where the system bus answers. Returns the handler's exit; the caller makes its code
// the process's exit status, so that systemd's Restart=on-failure applies.
base::Result<Exit> RunService(const Handler& handler);

// Runs `handler` on this thread in the console: SIGINT and SIGTERM are stop requests; power
// events as in RunService.
base::Result<Exit> RunConsole(const Handler& handler);

// Scripted controls for tests. Next blocks until a request is sent or End is called; every
// reported status is kept. Thread-safe.
class Model : public Controls {
 public:
  void Send(Cmd cmd, uint32_t event_type = 0);
  void End();
  // Blocks until `state` has been reported; false when it was not within `watchdog` of real time,
  // so a test that went wrong fails instead of hanging.
  [[nodiscard]] bool WaitFor(State state,
                             std::chrono::milliseconds watchdog = std::chrono::seconds(30));
  std::vector<Status> Statuses() const;

  std::optional<ChangeRequest> Next() override;
  void Report(const Status& status) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> pending_;
  bool ended_ = false;
  Status current_;
  std::vector<Status> statuses_;
};

namespace internal {
// True when a /proc/<pid>/cgroup text has `unit` as an element of one of its paths.
bool CgroupNamesUnit(std::string_view cgroup, std::string_view unit);
}  // namespace internal

}  // namespace zivo::platform::scm
