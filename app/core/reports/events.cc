/*
 * Builds and posts the app's event, crash and problem reports through the Reporter held in
 * `current`, and the senders do nothing while it is null. initReporting must run first: it sets
 * the base, the token and the install id, and hooks crash reporting into the async core and UI
 * frame errors, which endReporting undoes. Events and crashes are spawned posts, never awaited, to
 * the first base of the endpoint pair. A problem report gathers bridge and controller state, then
 * tries each base in turn until one answers 200. The install attribution is made once and kept in
 * preferences.
 */
#include "app/core/reports/events.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <typeinfo>

#include "app/core/account/account.h"
#include "app/core/reports/reports.h"
#include "app/core/reports/values.h"
#include "base/random/random.h"
#include "toolkit/ui/tree.h"

namespace zivo::app {

namespace {

using nlohmann::json;
using namespace internal;

// Crash stacks are cut to this many lines before they are sent.
constexpr std::size_t kStackLines = 40;
constexpr char kReportFailed[] = "reportFailed";

// The installed reporter; SetReporter sets it, and a reporter's destructor clears it only when
// that reporter is the installed one.
Reporter* current = nullptr;
// True from initReporting's first hook-up until endReporting, so a repeated initReporting does not
// wrap the frame handler around itself.
bool hooked = false;
// The UI frame handler in place before the hook; the hook calls it after reporting, and
// endReporting puts it back.
ui::FrameErrorHandler previous_frame_handler;
// Set for the length of reportCrash, so a crash raised while one is being reported is logged and
// dropped instead of reported recursively.
bool in_crash_report = false;

std::string Demangled(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free; on a nonzero status or a null
  // result the raw name is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Only the text half of describeCrash, for log lines.
std::string Described(const std::exception_ptr& error) {
  return describeCrash(error).text;
}

// "MM-DDTHH:MM:SS" in local time.
std::string LocalStamp(std::int64_t epoch_ms) {
  // Integer division drops the milliseconds, e.g. 1999 ms gives second 1; tm_mon counts from zero,
  // hence the +1 below.
  const std::time_t t = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

// The report base's endpoint pair, the alternate first while it is preferred.
std::vector<std::string> Bases(const Reporter& r) {
  // No base means no endpoints, and every sender then sends nothing.
  if (!r.reportBase)
    return {};
  if (r.account)
    return r.account->endpointPair(*r.reportBase);
  // Without an account API there is no alternate, so the base alone is tried.
  return {*r.reportBase};
}

// The token is a bearer secret: it goes only over TLS, as the account API's own calls do.
bool Secure(const std::string& url) {
  return url.starts_with("https://");
}

HttpRequest ReportRequest(const Reporter& r, std::string url, std::chrono::nanoseconds connect,
                          std::chrono::nanoseconds head, std::chrono::nanoseconds body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers["Content-Type"] = "application/json; charset=utf-8";
  // When no token was given, the header is left out entirely instead of being sent empty.
  if (r.reportToken)
    request.headers["X-App-Token"] = *r.reportToken;
  // Separate bounds for connecting, for the response head and for reading the body.
  request.limits = {.connect = connect, .head = head, .body = body};
  return request;
}

// Events and crash reports never report failure, and nothing escapes them: an escape would be
// reported as a crash in turn.
Task<void> PostReport(HttpFetcher& http, HttpRequest request, const char* what) {
  try {
    // The response is ignored: a non-200 status or a failed fetch is neither retried nor logged;
    // only a throw is logged.
    base::Result<HttpResponse> answer = co_await http.fetch(std::move(request));
    (void)answer;
  } catch (...) {
    Log(fmt::format("{}: {}", what, Described(std::current_exception())));
  }
}

Task<void> PostCrash(HttpFetcher& http, NativeBridge* bridge, LifetimeToken alive,
                     HttpRequest request, json record) {
  try {
    std::string os;
    if (bridge) {
      // The bridge is awaited first for "os"; the reporter's lifetime token is then checked, so
      // nothing is sent once the reporter is gone.
      const InfoMap app = co_await bridge->appInfo();
      if (!alive)
        co_return;
      os = TextAt(app, "os");
    }
    // Without a bridge "os" stays empty; the body is encoded only here, once "os" is in.
    record["body"]["os"] = os;
    request.body = Encode(record);
    base::Result<HttpResponse> answer = co_await http.fetch(std::move(request));
    (void)answer;
  } catch (...) {
    Log("crash report: " + Described(std::current_exception()));
  }
}

std::string Trimmed(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  // Only ASCII whitespace is trimmed, e.g. "  it drops\n" becomes "it drops", and an all-space
  // note becomes "".
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string::npos)
    return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Joins with commas and no spaces, e.g. {"de1","nl1"} gives "de1,nl1"; an empty range gives "".
std::string Joined(const auto& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty())
      out += ",";
    out += id;
  }
  return out;
}

json AsCame(const InfoMap& map, const std::string& key) {
  // A key the bridge did not answer becomes JSON null instead of being left out, so the report
  // always has the field.
  const ChannelValue* v = Find(map, key);
  return v ? ToJson(*v) : json(nullptr);
}

}  // namespace

CrashError describeCrash(const std::exception_ptr& error) {
  // A null pointer gets the fallback text for both halves.
  if (!error)
    return {"unknown exception", "unknown exception"};
  try {
    // Rethrowing is how the type of the held exception is recovered.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {Demangled(typeid(e).name()), e.what()};
  } catch (...) {
    // A throw that is not a std::exception has no what(), so only its type comes from the ABI,
    // e.g. a thrown int gives {"int", "unknown exception"}.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return {type ? Demangled(type->name()) : "unknown exception", "unknown exception"};
  }
}

Reporter::Reporter(HttpFetcher& http, AccountApi* account, NativeBridge* bridge,
                   ReportLimits limits)
    : http(http), account(account), bridge(bridge), limits(limits) {}

Reporter::~Reporter() {
  // Only the installed reporter unsets itself, so destroying another one leaves the current one in
  // place.
  if (current == this)
    current = nullptr;
}

void SetReporter(Reporter* reporter) {
  current = reporter;
}

Reporter* CurrentReporter() {
  return current;
}

base::Result<std::string> generateInstallId() {
  std::array<std::uint8_t, 16> bytes;
  // A failing source gives its error prefixed with "install id", e.g. "install id: no entropy".
  if (auto filled = base::Secure().Fill(bytes); !filled)
    return std::unexpected(base::Wrap(filled.error(), "install id"));
  std::string out;
  // Each byte becomes two lower-case hex digits: 16 bytes give 32 characters, bytes 0 and 15
  // giving "00" and "0f".
  for (std::uint8_t b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

base::Result<void> initReporting(toolkit::prefs::KeyValueStore& store,
                                 std::optional<std::string> base,
                                 std::optional<std::string> token) {
  Reporter* r = current;
  // Without an installed reporter the base, token and id have nowhere to go, so this is an error.
  if (!r)
    return base::Fail("no reporter");
  // An empty base is treated as none, so events are then only recorded.
  if (base && base->empty())
    base.reset();
  r->reportBase = std::move(base);
  r->reportToken = std::move(token);
  std::optional<std::string> id = store.GetString(kInstallIdKey);
  // A stored but empty id is replaced like a missing one; the new id is saved before use, so later
  // runs read the same id.
  if (!id || id->empty()) {
    auto made = generateInstallId();
    if (!made)
      return std::unexpected(made.error());
    store.Set(kInstallIdKey, *made);
    id = std::move(*made);
  }
  r->installId = std::move(*id);

  // Hooks go in only once; a second initReporting updates the base, the token and the id but keeps
  // the hooks already installed.
  if (!hooked) {
    hooked = true;
    SetCrashHook([](const std::exception_ptr& error) { reportCrash(describeCrash(error)); });
    // The previous frame handler is kept and still called after the report, so frame errors are
    // still handled as before.
    previous_frame_handler = ui::setFrameErrorHandler([](const std::exception_ptr& error) {
      reportCrash(describeCrash(error));
      if (previous_frame_handler)
        previous_frame_handler(error);
    });
  }
  return {};
}

void endReporting() {
  // Without hooks, or on a second call, this does nothing.
  if (!hooked)
    return;
  hooked = false;
  SetCrashHook({});
  // Restores the handler that was in place before initReporting and drops the saved copy.
  ui::setFrameErrorHandler(std::move(previous_frame_handler));
  previous_frame_handler = nullptr;
}

json appEventRecord(const std::string& name, json body) {
  // The installed reporter's install id, or "" when none is installed.
  return {
      {"install", current ? current->installId : ""},
      {"version", kReportVersion},
      {"name", name},
      {"body", std::move(body)},
  };
}

void logEvent(std::string name, json data) {
  Reporter* r = current;
  if (!r)
    return;
  // Every event is recorded, even with no report base, so a later problem report can carry it.
  r->recentEvents.push_back(
      fmt::format("{} {} {}", LocalStamp(CurrentLoop().EpochMs()), name, Encode(data)));
  // The oldest goes first: a 41st event pushes out the 1st.
  while (r->recentEvents.size() > kRecentEventsMax)
    r->recentEvents.pop_front();
  sendEvent("/event", std::move(name), std::move(data));
}

void sendEvent(std::string path, std::string name, json body) {
  Reporter* r = current;
  if (!r || !r->reportBase)
    return;
  const std::vector<std::string> bases = Bases(*r);
  // Only the first base of the pair gets one attempt; when it is not https nothing is sent and the
  // second base is not used.
  if (bases.empty() || !Secure(bases.front()))
    return;
  HttpRequest request = ReportRequest(*r, bases.front() + path, r->limits.eventConnect,
                                      r->limits.eventHead, r->limits.eventBody);
  request.body = Encode(appEventRecord(name, std::move(body)));
  // Spawned and not awaited; PostReport catches everything, so a failing post cannot raise another
  // crash.
  spawn(PostReport(r->http, std::move(request), "event report"));
}

void reportCrash(const CrashError& error, std::optional<std::string> stack) {
  if (in_crash_report) {
    Log("crash report: " + error.type + " while reporting another, not reported");
    return;
  }
  in_crash_report = true;
  // Everything inside is caught, so the crash hook that called this never sees a new exception.
  try {
    Reporter* r = current;
    // Without a reporter the bases are empty, which keeps *r below from being reached when r is
    // null.
    const std::vector<std::string> bases = r ? Bases(*r) : std::vector<std::string>{};
    if (!bases.empty() && Secure(bases.front())) {
      json trace = nullptr;
      if (stack) {
        std::string lines;
        std::size_t n = 0, at = 0;
        // Splits on newlines, keeping at most 40 lines; `at <= size` lets a last piece without a
        // newline count. "a\nb" gives "a\nb", and "a\n" gives "a" plus an empty last line, i.e.
        // "a\n".
        while (n < kStackLines && at <= stack->size()) {
          std::size_t end = stack->find('\n', at);
          if (end == std::string::npos)
            end = stack->size();
          lines += (n++ ? "\n" : "") + stack->substr(at, end - at);
          at = end + 1;
        }
        trace = std::move(lines);
      }
      // "os" is filled in by PostCrash once the bridge has answered.
      json body = {{"error", error.text}, {"stack", std::move(trace)}, {"os", ""}};
      HttpRequest request = ReportRequest(*r, bases.front() + "/crash", r->limits.eventConnect,
                                          r->limits.eventHead, r->limits.eventBody);
      // Carries the reporter's lifetime token, so the post stops if the reporter goes away during
      // the bridge call.
      spawn(PostCrash(r->http, r->bridge, r->token(), std::move(request),
                      appEventRecord(error.type, std::move(body))));
    }
  } catch (...) {
    Log("crash report: " + Described(std::current_exception()));
  }
  // Reached on both paths, since the catch does not rethrow, so the guard is always reset.
  in_crash_report = false;
}

Task<json> problemReport(AppController& c, std::string note) {
  // Each bridge call is followed by a check of the controller's token; if the controller is gone
  // the result is null, which buildProblemReport turns into "reportFailed".
  const LifetimeToken alive = c.token();
  NativeBridge& bridge = c.bridge();
  const InfoMap net = co_await bridge.netInfo();
  if (!alive)
    co_return nullptr;
  const InfoMap app = co_await bridge.appInfo();
  if (!alive)
    co_return nullptr;
  const json stats = co_await awgReportStats(bridge);
  if (!alive)
    co_return nullptr;
  const InfoMap mem = co_await bridge.memInfo();
  if (!alive)
    co_return nullptr;
  const Answer<std::string> transport = co_await bridge.transport();
  if (!alive)
    co_return nullptr;
  const std::string logs = co_await bridge.logs();
  if (!alive)
    co_return nullptr;

  json body = json::object();
  // Trimmed first, then cut to its first 500 code points, not bytes.
  body["note"] = FirstCodePoints(Trimmed(note), kReportNoteMax);
  for (const char* key : {"net", "operator", "mccmnc", "adapter"})
    body[key] = AsCame(net, key);
  body["tv"] = false;
  body["model"] = TextAt(app, "model");
  // The device fields are merged in at top level and overwrite any key already set.
  const json device = reportDeviceInfo(app, net, stats);
  for (const auto& [key, value] : device.items())
    body[key] = value;
  // "awgPort" appears only when the stats carry one.
  if (stats.contains("awgPort"))
    body["awgPort"] = stats["awgPort"];
  body["svcWorkingSetKb"] = AsCame(mem, "svcWorkingSetKb");
  body["uptimeS"] = AsCame(mem, "uptimeS");
  body["state"] = Name(c.state);
  body["error"] = c.errorCode ? json(*c.errorCode) : json(nullptr);
  const std::optional<ServerEntry> server = c.currentOrBestServer();
  body["server"] = server ? json(server->id) : json(nullptr);
  body["auto"] = c.usesAutoChoice();
  body["transport"] = transport ? json(*transport) : json(nullptr);
  body["smart"] = c.smartRouting;
  body["sitesOnly"] = c.sitesOnly;
  // A count, not a list: enabled plus custom sites, e.g. none enabled and one custom gives 1.
  body["sites"] = c.enabledSites.size() + c.customSites.size();
  body["appsOnly"] = false;  // the desktop has no apps-only mode
  body["probeOk"] = Joined(c.probeOk);
  std::vector<std::string> visible;
  for (const ServerEntry& e : c.visibleServers)
    visible.push_back(e.id);
  body["servers"] = Joined(visible);
  json events = json::array();
  // Newest first, at most 25: of the 40 kept events e2 to e41, the report carries e41 down to e17.
  if (Reporter* r = current)
    for (auto it = r->recentEvents.rbegin();
         it != r->recentEvents.rend() && events.size() < kReportEventsSent; ++it)
      events.push_back(*it);
  body["events"] = std::move(events);
  body["os"] = TextAt(app, "os");
  // The log's tail is kept: its last 9000 code points.
  body["logs"] = LastCodePoints(logs, kReportLogMax);

  json report = appEventRecord("UserReport", std::move(body));
  co_return report;
}

Task<bool> postProblemReport(json report) {
  Reporter* r = current;
  // Fails at once without a reporter or a base, or when the report is not an object, such as the
  // null from an abandoned problemReport.
  if (!r || !r->reportBase || !report.is_object())
    co_return false;
  // The base is copied before any await; after each fetch the reporter's token is checked, so a
  // reporter that has gone ends the loop.
  const std::string base = *r->reportBase;
  const std::string text = Encode(report);
  HttpFetcher& http = r->http;
  const LifetimeToken alive = r->token();
  // Bases are tried in order; a non-https one is skipped, and any failure or non-200 status moves
  // on to the next.
  for (const std::string& b : Bases(*r)) {
    if (!Secure(b))
      continue;
    HttpRequest request = ReportRequest(*r, b + "/crash", r->limits.problemConnect,
                                        r->limits.problemHead, r->limits.problemBody);
    request.body = text;
    base::Result<HttpResponse> answer = co_await http.fetch(std::move(request));
    if (!alive)
      co_return false;
    if (answer && answer->status == 200) {
      // Tells the account API the configured base and whether the base that answered was a
      // different one, i.e. the alternate.
      if (r->account)
        r->account->Answered(base, b != base);
      co_return true;
    }
  }
  co_return false;
}

Task<std::optional<std::string>> buildProblemReport(AppController& c, std::string note) {
  try {
    json report = co_await problemReport(c, std::move(note));
    // A null report or a missing base fails before anything is posted.
    if (report.is_null() || !current || !current->reportBase)
      co_return std::string(kReportFailed);
    if (co_await postProblemReport(std::move(report)))
      co_return std::nullopt;
  } catch (...) {
    // A throw from building or posting is logged and ends as a failure.
    Log("problem report: " + Described(std::current_exception()));
  }
  co_return std::string(kReportFailed);
}

Task<std::optional<std::string>> installSource(AppController& c) {
  const LifetimeToken alive = c.token();
  toolkit::prefs::KeyValueStore* store = c.prefs;
  // Once marked sent, or without preferences, no attribution is given.
  if (!store || store->GetBool(kSrcSentKey).value_or(false))
    co_return std::nullopt;
  if (auto kept = store->GetString(kInstallSrcKey)) {
    // Parsed without exceptions; a kept text that is not a JSON object is ignored, and a new
    // attribution is made and stored over it.
    const json parsed = json::parse(*kept, nullptr, false);
    if (parsed.is_object()) {
      json texts = json::object();
      for (const auto& [key, value] : parsed.items())
        texts[key] = value.is_string() ? value.get<std::string>() : Encode(value);
      co_return Encode(texts);
    }
  }
  const InfoMap app = co_await c.bridge().appInfo();
  if (!alive)
    co_return std::nullopt;
  // The medium is "store" only when the bridge's installer field is exactly "store", else
  // "direct".
  const std::string text =
      Encode({{"source", "windows"},
              {"medium", TextAt(app, "installer") == "store" ? "store" : "direct"}});
  c.prefs->Set(kInstallSrcKey, text);
  co_return text;
}

Future<std::optional<std::string>> startInstallSource(AppController& c) {
  Future<std::optional<std::string>> pending;
  // The lambda captures nothing, so its arguments live in the coroutine frame and outlast the
  // temporary lambda; the future copy passed in sets the value that the returned one reports.
  spawn([](AppController& c, Future<std::optional<std::string>> out) -> Task<void> {
    Task<std::optional<std::string>> source = installSource(c);
    out.Set(co_await std::move(source));
  }(c, pending));
  return pending;
}

}  // namespace zivo::app
