// Event, crash and problem reports to the account service of the first server of the list (its
// sign-up address at start-up, "reportBase", and its token in X-App-Token), the install id and the
// install attribution of the first sign-up.
//
// The reporting state is the process's: the app makes one Reporter over its HTTP client and the
// account API and installs it; without one, events are neither recorded nor sent. Where reports go
// is fixed by initReporting for the life of the process. Events and crash reports never report
// failure; the problem report gives "reportFailed" for every failure. UI thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/core/async/task.h"
#include "app/core/controller/controller.h"
#include "app/core/net/http.h"
#include "base/error/error.h"
#include "toolkit/prefs/prefs.h"

namespace zivo::app {

class AccountApi;

inline constexpr std::size_t kRecentEventsMax = 40;
inline constexpr std::size_t kReportEventsSent = 25;
inline constexpr std::size_t kReportNoteMax = 500;  // code points
inline constexpr std::size_t kReportLogMax = 9000;  // code points, the log's tail
inline constexpr char kInstallIdKey[] = "installId";
inline constexpr char kInstallSrcKey[] = "installSrc";

struct ReportLimits {
  // An event or crash post: one attempt. A server that takes the connection and never answers
  // must not hold the post for ever, so the head and the body have limits of their own.
  std::chrono::nanoseconds eventConnect = std::chrono::seconds(6);
  std::chrono::nanoseconds eventHead = std::chrono::seconds(15);
  std::chrono::nanoseconds eventBody = std::chrono::seconds(15);
  // A problem report, per base of the endpoint pair.
  std::chrono::nanoseconds problemConnect = std::chrono::seconds(8);
  std::chrono::nanoseconds problemHead = std::chrono::seconds(15);
  std::chrono::nanoseconds problemBody = std::chrono::seconds(15);
};

// An error that nothing caught: the name of its type and its text.
struct CrashError {
  std::string type;
  std::string text;
  friend bool operator==(const CrashError&, const CrashError&) = default;
};
// The type's name (demangled) and what() of the exception; "unknown exception" for a throw of
// something that is not a std::exception.
CrashError describeCrash(const std::exception_ptr& error);

class Reporter {
 public:
  // `http` outlives the reporter; so do `account` (may be null), which gives the base's endpoint
  // pair and keeps the preference for the alternate, and `bridge` (may be null), whose appInfo
  // gives a crash report's "os".
  explicit Reporter(HttpFetcher& http, AccountApi* account = nullptr,
                    NativeBridge* bridge = nullptr, ReportLimits limits = {});
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  ~Reporter();

  HttpFetcher& http;
  AccountApi* account;
  NativeBridge* bridge;
  ReportLimits limits;

  // Set by initReporting.
  std::optional<std::string> reportBase;
  std::optional<std::string> reportToken;
  std::string installId;
  // "MM-DDTHH:MM:SS name {json}", oldest first, at most kRecentEventsMax.
  std::deque<std::string> recentEvents;

  LifetimeToken token() const { return lifetime_.token(); }

 private:
  Lifetime lifetime_;
};

// The process's reporter; installed by the app for its run (null to remove it).
void SetReporter(Reporter* reporter);
Reporter* CurrentReporter();

// 32 lower-case hex digits from 16 bytes of the secure source.
base::Result<std::string> generateInstallId();

// Keeps `base` and `token`, reads the install id from `store` or makes and stores one, and hooks
// the crash reports into the async core and the UI toolkit (each then reports and goes on).
base::Result<void> initReporting(toolkit::prefs::KeyValueStore& store,
                                 std::optional<std::string> base, std::optional<std::string> token);
// Removes the hooks initReporting installed (the app's end, and tests).
void endReporting();

// Records the event in recentEvents and sends it to "/event"; not awaited.
void logEvent(std::string name, nlohmann::json data);
// Sends without recording, when a report base is set; not awaited, failures ignored.
void sendEvent(std::string path, std::string name, nlohmann::json body);
// The AppEventRecord {install, version, name, body} as sent.
nlohmann::json appEventRecord(const std::string& name, nlohmann::json body);
// Sends "/crash" under the error's type name with {error, stack (its first 40 lines; null without
// one), os}. A failure inside is only logged, and a crash while one is being reported is not
// reported again.
void reportCrash(const CrashError& error, std::optional<std::string> stack = std::nullopt);

// The ProblemReport {install, version, name "UserReport", body} for `note`, from the bridge's
// answers and the controller's state.
Task<nlohmann::json> problemReport(AppController& c, std::string note);
// Posts a problem report over the report base's endpoint pair: true when a base answered 200.
Task<bool> postProblemReport(nlohmann::json report);
// Both: none when the report was accepted, else the text key "reportFailed".
Task<std::optional<std::string>> buildProblemReport(AppController& c, std::string note);

// The install attribution as JSON text of a map of texts, none once it was sent ("srcSent").
// Made once and kept under "installSrc".
Task<std::optional<std::string>> installSource(AppController& c);
// The same, started now, for start-up's pending attribution.
Future<std::optional<std::string>> startInstallSource(AppController& c);

}  // namespace zivo::app
