#include "app/core/reports/events.h"

namespace zivo::app {

namespace {
Reporter* current = nullptr;
}  // namespace

CrashError describeCrash(const std::exception_ptr&) {
  return {"unknown exception", "unknown exception"};
}

Reporter::Reporter(HttpFetcher& http, AccountApi* account, ReportLimits limits)
    : http(http), account(account), limits(limits) {}
Reporter::~Reporter() {
  if (current == this)
    current = nullptr;
}

void SetReporter(Reporter* reporter) {
  current = reporter;
}
Reporter* CurrentReporter() {
  return current;
}

// FIXME: stand-ins until the reports are sent.
base::Result<std::string> generateInstallId() {
  return base::Fail("not yet");
}
base::Result<void> initReporting(toolkit::prefs::KeyValueStore&, std::optional<std::string>,
                                 std::optional<std::string>) {
  return {};
}
void endReporting() {}
void logEvent(std::string, nlohmann::json) {}
void sendEvent(std::string, std::string, nlohmann::json) {}
nlohmann::json appEventRecord(const std::string&, nlohmann::json) {
  return nlohmann::json::object();
}
void reportCrash(const CrashError&, std::optional<std::string>) {}
Task<nlohmann::json> problemReport(AppController&, std::string) {
  co_return nlohmann::json::object();
}
Task<bool> postProblemReport(nlohmann::json) {
  co_return false;
}
Task<std::optional<std::string>> buildProblemReport(AppController&, std::string) {
  co_return std::string("reportFailed");
}
Task<std::optional<std::string>> installSource(AppController&) {
  co_return std::nullopt;
}
Future<std::optional<std::string>> startInstallSource(AppController&) {
  Future<std::optional<std::string>> none;
  none.Set(std::nullopt);
  return none;
}

}  // namespace zivo::app
