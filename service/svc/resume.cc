/*
 * Carries a running tunnel and the desktop program across a service update through one JSON marker
 * file. saveResume records the write time, the new build, the program's sessions and, only while
 * the tunnel is connected or connecting, the raw connect arguments; it writes the marker with mode
 * 0600, then broadcasts "note:updating". resumeAfterUpdate reads the marker, deletes it at once,
 * drops it when unreadable or too old, then reconnects and relaunches the program in each saved
 * session.
 */
#include "service/svc/resume.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "base/fileio/fileio.h"
#include "service/ipc/connect.h"

namespace zivo::svc {
namespace {

// The check is strictly greater, so a marker 900 s old is still honoured and one 901 s old is
// dropped.
constexpr int64_t kFreshFor = 900;  // seconds

int64_t UnixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void Log(const Resume& r, std::string_view line) {
  if (r.Logf)
    r.Logf(line);
}

std::string MarkerPath(const Resume& r) {
  return r.Dir + "/resume.json";
}

base::Result<void> WriteMarker(const std::string& path, const resumeMarker& m) {
  const std::string text = ZIVO_TRY(base::json::Write(m));
  return base::ReplaceFile(
      path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600);
}

base::Result<engine::AwgConfig> ConfigOf(const std::string& raw) {
  return engine::FromConnect(ZIVO_TRY(ipc::ParseConnect(raw)));
}

}  // namespace

void lastConnect::set(std::string_view raw) {
  std::lock_guard lock(mu_);
  raw_.assign(raw);
}

std::string lastConnect::get() const {
  std::lock_guard lock(mu_);
  return raw_;
}

void saveResume(const Resume& r, const updater::Entry& entry) {
  resumeMarker m{.At = UnixSeconds(r.Clock->Now()), .Build = entry.Build};
  // The desktop program by its whole path: a program of the same name elsewhere is not it.
  if (r.Sessions != nullptr)
    m.Sessions = r.Sessions->AppSessions(r.AppExe);
  const std::string state = r.Tunnel->State();
  // Exact, case-sensitive match: in any other state, "Connected" included, Connect stays empty and
  // kOmitEmpty leaves it out of the marker.
  if (state == "connected" || state == "connecting")
    m.Connect.bytes = r.Last->get();
  // A marker that could not be written is not announced: the broadcast below only follows a
  // successful write.
  if (auto written = WriteMarker(MarkerPath(r), m); !written) {
    Log(r, fmt::format("update: resume marker: {}", written.error()));
    return;
  }
  Log(r, fmt::format("update: resume marker saved (connected {}, app in {} session(s))",
                     !m.Connect.empty(), m.Sessions.size()));
  if (r.Broadcast)
    r.Broadcast("note:updating");
}

void resumeAfterUpdate(const Resume& r) {
  const std::string path = MarkerPath(r);
  auto bytes = base::ReadFile(path);
  if (!bytes)
    return;
  // Removed before any parsing, so a stale or bad marker is never acted on twice and the stored
  // connect arguments do not linger.
  unlink(path.c_str());

  resumeMarker m;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // A marker from the future counts as fresh.
  if (!base::json::Read(text, m) || UnixSeconds(r.Clock->Now()) - m.At > kFreshFor) {
    Log(r, "update: stale or bad resume marker dropped");
    return;
  }
  Log(r, fmt::format("update: resuming after update to build {} (now {})", m.Build, r.Version));

  // A connect value of literal "null" counts as no connect, like an absent one.
  if (!m.Connect.empty() && m.Connect.bytes != "null") {
    auto cfg = ConfigOf(m.Connect.bytes);
    if (!cfg) {
      Log(r, fmt::format("update: reconnect refused: {}", cfg.error()));
    } else {
      // Beside the run it names, like every connect and disconnect, so the two never disagree.
      r.Tunnel->Connect(std::make_shared<const engine::AwgConfig>(std::move(*cfg)),
                        [&] { r.Last->set(m.Connect.bytes); });
    }
  }
  if (r.Launcher == nullptr)
    return;
  // A failed launch is logged and the loop goes on, so one dead session does not stop the others.
  for (uint32_t session : m.Sessions) {
    if (auto launched = r.Launcher->LaunchInSession(session, r.AppExe); !launched)
      Log(r, fmt::format("update: open app in session {}: {}", session, launched.error()));
  }
}

}  // namespace zivo::svc
