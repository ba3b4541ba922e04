// Connect reports and the queue of v1 reports. Every outcome of a connect goes out at once as an
// event with a rich body; when the device is registered with the v1 API the outcomes that the v1
// report covers also become compact entries of a queue kept in the key-value store ("reportQueue",
// oldest first, at most 50, none older than three days) that is sent in batches after a new
// outcome. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/async/task.h"
#include "app/core/bridge/bridge.h"
#include "app/core/controller/controller.h"
#include "app/core/records/records.h"

namespace zivo::app {

// The version the reports state: the build's version text (ZIVO_VERSION) up to its "+".
extern const std::string_view kReportVersion;
inline constexpr std::string_view kReportKind = "pc";
inline constexpr std::size_t kReportQueueMax = 50;
inline constexpr std::int64_t kReportMaxAgeS = 259'200;  // three days

// Where the reports go: the event report and the v1 API's batch upload (the HTTP status, none
// when no base answered).
struct ReportBackend {
  std::function<void(std::string name, nlohmann::json body)> logEvent;
  std::function<Task<std::optional<int>>(std::string body)> postReportBatch;
};
// The backend of the controller's services (see backend.h).
ReportBackend controllerBackend(AppController& controller);

// The queue for the controller's store on the loop's wall clock; start-up puts it in the
// controller's `reportQueue` slot.
std::unique_ptr<ReportQueue> makeReportQueue(toolkit::prefs::KeyValueStore& store);

// Reports a connect event (a note id of the service, "connect_ok", "connect_fail",
// "approved_check") with the extra fields the state handling collected. Callers do not wait.
Task<void> sendConnectReport(AppController& controller, std::string name, nlohmann::json extras);
Task<void> sendConnectReport(AppController& controller, std::string name, nlohmann::json extras,
                             ReportBackend backend);

// Adds the queue entry that belongs to the outcome; true when the v1 report covers it. Without a
// registered API key, a queue or a server nothing is added.
bool recordConnectOutcome(AppController& controller, const std::string& name,
                          const nlohmann::json& extras, const InfoMap& netInfo,
                          const std::string& transport, const nlohmann::json& stats,
                          const std::optional<ServerEntry>& server);
// The same for the outcome of attempt `attempt` (the controller's attemptSeq when its report
// began): an AmneziaWG failure is kept once per attempt.
bool recordConnectOutcome(AppController& controller, const std::string& name,
                          const nlohmann::json& extras, const InfoMap& netInfo,
                          const std::string& transport, const nlohmann::json& stats,
                          const std::optional<ServerEntry>& server, std::int64_t attempt);
// Appends one entry unless the transport or the result is outside its set.
void addConnectReport(ReportQueue& queue, const std::string& transport, const std::string& result,
                      std::int64_t port, const std::string& decoy, const ServerEntry& server,
                      const InfoMap& netInfo);

// An undecodable queue reads as empty.
std::vector<nlohmann::json> loadReportQueue(const ReportQueue& queue);
// Keeps the last 50.
void saveReportQueue(ReportQueue& queue, std::vector<nlohmann::json> list);
// Sends the queue's fresh entries as one batch; how many the backend took. 0 at once while an
// upload runs. Entries added during the request stay queued whatever the answer.
// `owner` is the queue's owner's token: once it ends the upload touches nothing more.
Task<std::int64_t> uploadReportQueue(ReportQueue& queue,
                                     std::function<Task<std::optional<int>>(std::string)> send,
                                     nlohmann::json deviceInfo, LifetimeToken owner);

// {"awgPort", "decoy"?, "upMs"?, "hsMs"?, "checkMs"?, "checkRound"?}; empty without a port.
Task<nlohmann::json> awgReportStats(NativeBridge& bridge);
nlohmann::json pcDeviceInfo(const InfoMap& appInfo);
nlohmann::json reportDeviceInfo(const InfoMap& appInfo, const InfoMap& netInfo,
                                const nlohmann::json& stats);
// "wifi", "ethernet", "hotspot", "mobile" or "other".
std::string adapterClass(const InfoMap& netInfo);

}  // namespace zivo::app
