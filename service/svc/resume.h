// Resume after an update: just before the installer runs, the old service writes the marker
// resume.json (the running tunnel's connect arguments, the sessions the desktop program runs in)
// and tells the clients an update is coming; the new service reads it once at start, reconnects
// and opens the desktop program again in each of those sessions.
//
// The marker holds connect arguments, so it is a credential: it is written 0600 into the 0700
// update folder (temporary file, fsync, rename) and deleted as soon as it has been read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/json/json.h"
#include "platform/process/session.h"
#include "service/engine/config.h"
#include "service/updater/updater.h"

namespace zivo::svc {

// The raw arguments of the last accepted "connect". Any thread; the lock is held for the copy.
class lastConnect {
 public:
  // An empty text stores none.
  void set(std::string_view raw);
  std::string get() const;

 private:
  mutable std::mutex mu_;
  std::string raw_;  // guarded by mu_
};

// The file resume.json.
struct resumeMarker {
  int64_t At = 0;  // Unix seconds when it was written
  int64_t Build = 0;
  base::json::Raw Connect;  // as the "connect" call got it; absent when not connected
  std::vector<uint32_t> Sessions;
};
constexpr auto JsonFields(base::json::Tag<resumeMarker>) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field("at", &resumeMarker::At), Field("build", &resumeMarker::Build),
                            Field("connect", &resumeMarker::Connect, kOmitEmpty),
                            Field("sessions", &resumeMarker::Sessions, kOmitEmpty));
}

// The tunnel manager as the resume sees it.
class ResumeTunnel {
 public:
  virtual ~ResumeTunnel() = default;
  // The state text ("connected", "connecting", "paused", ...).
  virtual std::string State() = 0;
  // Starts a connect run with `cfg` and returns at once; `step` runs first, under the lock that
  // serialises the manager's connects and disconnects.
  virtual void Connect(std::shared_ptr<const engine::AwgConfig> cfg,
                       const std::function<void()>& step) = 0;
};

// What both steps work with; everything pointed to outlives the calls.
struct Resume {
  std::string Dir;  // the update folder; the marker is Dir + "/resume.json"
  std::string AppExe;
  std::string Version;
  base::Clock* Clock = &base::RealClock();
  std::function<void(std::string_view line)> Logf;
  ResumeTunnel* Tunnel = nullptr;  // must be set
  lastConnect* Last = nullptr;     // must be set
  platform::process::SessionSource* Sessions = nullptr;
  platform::process::SessionLauncher* Launcher = nullptr;
  std::function<void(std::string_view value)> Broadcast;  // a "state" event to every client
};

// The updater's BeforeRun, on the update thread. Failures are logged; without a marker nothing is
// broadcast.
void saveResume(const Resume& r, const updater::Entry& entry);

// Once at service start, on a thread of its own. Honours a marker for 900 s.
void resumeAfterUpdate(const Resume& r);

}  // namespace zivo::svc
