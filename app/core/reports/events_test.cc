/*
 * Tests the reporting functions against a scripted bridge host, a scripted HTTP client and a test
 * loop. Rig assembles these afresh for each test, installs its reporter, and takes the hooks down
 * again when it goes. A test calls Init to run initReporting, scripts replies by method and URL,
 * runs the loop, and then checks the requests sent, the recorded events and the log. Table-driven
 * tests make a fresh Rig for each row, so no state carries from one row to the next. Crash tests
 * throw from spawned tasks and from UI builders, to show that each report goes out once and the
 * process goes on.
 */
#include "app/core/reports/events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "app/core/account/account.h"
#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/core/net/fake_http.h"
#include "app/core/reports/reports.h"
#include "base/random/random.h"
#include "toolkit/ui/notifier.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using toolkit::engine::MethodResponse;

// An https base, so the Secure check passes; kAlternate becomes the second of its pair once
// SetAlternate links the two.
constexpr char kBase[] = "https://acct.test";
constexpr char kAlternate[] = "https://alt.test";

// Bytes 0, 1, 2, ... (or a failure).
class CountingSource final : public base::SecureRandom {
 public:
  // When set, Fill fails, which drives initReporting's error path.
  bool fail = false;
  base::Result<void> Fill(std::span<std::uint8_t> out) override {
    if (fail)
      return base::Fail("no entropy");
    // Known bytes 0, 1, ..., so the install id they give can be checked exactly.
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint8_t>(i);
    return {};
  }
};

// An HTTP client that throws instead of answering.
class ThrowingHttp final : public HttpFetcher {
 public:
  int calls = 0;
  Task<base::Result<HttpResponse>> fetch(HttpRequest) override {
    // Counted before the throw, so a test can see how many posts were attempted even though none
    // returns.
    ++calls;
    throw std::runtime_error("no socket");
  }
};

struct Rig {
  explicit Rig(HttpFetcher* fetcher = nullptr)
      : reporter(fetcher ? *fetcher : http, &account, &bridge) {
    // Log lines are captured so tests can compare them exactly.
    SetLogSink([this](const std::string& line) { log.push_back(line); });
    store = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    c.prefs = store.get();
    // Links the base to its alternate, which gives the endpoint pair the problem report walks.
    account.SetAlternate(kBase, kAlternate);
    // netInfo has no "mccmnc", which the body test expects as null.
    host.answers["netInfo"] = MethodResponse::Success(
        ChannelMap{{"net", "wifi"}, {"operator", "Op"}, {"adapter", "wifi"}});
    host.answers["appInfo"] = MethodResponse::Success(
        ChannelMap{{"os", "Debian 12"}, {"model", "Box"}, {"arch", "x86_64"}, {"installer", ""}});
    host.answers["memInfo"] = MethodResponse::Success(
        ChannelMap{{"svcWorkingSetKb", std::int64_t{2048}}, {"uptimeS", std::int64_t{60}}});
    host.answers["transport"] = MethodResponse::Success("awg");
    host.answers["logs"] = MethodResponse::Success("service log");
    // Installed last, after everything the reporter points at is set up.
    SetReporter(&reporter);
  }
  ~Rig() {
    // The hooks come off before the reporter is removed, so no crash hook can fire after the
    // reporter is gone.
    endReporting();
    SetReporter(nullptr);
    SetLogSink({});
  }
  void Init(std::optional<std::string> base = kBase) {
    // The fixed token "tok" lets the header check match it.
    ASSERT_TRUE(initReporting(*store, std::move(base), "tok"));
  }
  // The JSON bodies of the requests sent to `url`, parsed strictly.
  std::vector<json> Sent(const std::string& url) const {
    std::vector<json> out;
    for (const HttpRequest& r : http.sent)
      if (r.url == url)
        out.push_back(json::parse(r.body.value_or("")));
    return out;
  }
  std::optional<std::string> Problem(std::string note) {
    // Advances one second at a time, up to 60 times; a report still pending after that gives
    // "never" and fails the check.
    auto r = loop.RunAdvancing(buildProblemReport(c, std::move(note)), 1s, 60);
    EXPECT_TRUE(r) << "the problem report did not end";
    return r.value_or("never");
  }

  TestLoop loop;
  ScriptedHost host;
  StateEvents events_source{nullptr, nullptr};
  NativeBridge bridge{host, events_source};
  std::unique_ptr<toolkit::prefs::FileStore> store;
  AppController c{bridge};
  ScriptedHttp http;
  AccountApi account{http};
  Reporter reporter;
  std::vector<std::string> log;
};

TEST(EventReports, InstallIdIsMadeOnceFromTheSecureSourceAndKept) {
  CountingSource source;
  base::RandomOverride random(&source, nullptr);
  {
    // Scoped so that this rig's hooks and reporter are gone before the failing rig is made.
    Rig rig;
    rig.Init();
    // Bytes 0 to 15 from the counting source, two hex digits each.
    EXPECT_EQ(rig.reporter.installId, "000102030405060708090a0b0c0d0e0f");
    // The short id is the first six digits.
    EXPECT_EQ(rig.c.shortInstallId(), "000102");
    // On the next Init, a stored id is read instead of a new one being made.
    rig.store->Set(kInstallIdKey, "abcdef0123456789abcdef0123456789");
    rig.Init();
    EXPECT_EQ(rig.reporter.installId, "abcdef0123456789abcdef0123456789");
  }
  // A fresh rig's store has no id, so Init must draw from the now failing source.
  source.fail = true;
  Rig rig;
  auto failed = initReporting(*rig.store, kBase, std::nullopt);
  ASSERT_FALSE(failed);
  // The prefix comes from generateInstallId's wrap of the source's error.
  EXPECT_EQ(failed.error().Text(), "install id: no entropy");
}

TEST(EventReports, AnEventIsRecordedAndPostedOnce) {
  Rig rig;
  rig.http.replies["POST https://acct.test/event"] = {{200, "{}"}};
  rig.Init();
  // UTC makes the local-time stamp the same on every machine.
  setenv("TZ", "UTC", 1);
  tzset();
  // 1,700,000,000,000 ms, which the stamp reads as 1,700,000,000 s.
  rig.loop.clock().SetWall(base::WallTime(std::chrono::milliseconds(1'700'000'000'000)));
  logEvent("connect_ok", {{"server", "de1"}});
  rig.loop.Drain();

  ASSERT_EQ(rig.http.sent.size(), 1u);
  const HttpRequest& r = rig.http.sent[0];
  EXPECT_EQ(r.url, "https://acct.test/event");
  EXPECT_EQ(r.headers.at("X-App-Token"), "tok");
  EXPECT_EQ(r.headers.at("Content-Type"), "application/json; charset=utf-8");
  // The encoded record has its keys sorted: body, install, name, version.
  EXPECT_EQ(r.body, R"({"body":{"server":"de1"},"install":")" + rig.reporter.installId +
                        R"(","name":"connect_ok","version":")" + std::string(kReportVersion) +
                        R"("})");
  // A server that takes the connection and never answers does not hold the post for ever.
  EXPECT_EQ(r.limits.connect, 6s);
  EXPECT_EQ(r.limits.head, 15s);
  EXPECT_EQ(r.limits.body, 15s);
  ASSERT_EQ(rig.reporter.recentEvents.size(), 1u);
  EXPECT_EQ(rig.reporter.recentEvents[0], R"(11-14T22:13:20 connect_ok {"server":"de1"})");
}

TEST(EventReports, WithoutAReportBaseEventsAreOnlyRecordedAndTheProblemReportFails) {
  Rig rig;
  // With no base, events are only recorded, and crashes and problem reports send nothing.
  rig.Init(std::nullopt);
  logEvent("connect_fail", {{"error", "errNoResponse"}});
  reportCrash({"std::runtime_error", "boom"});
  rig.loop.Drain();
  EXPECT_EQ(rig.reporter.recentEvents.size(), 1u);
  EXPECT_EQ(rig.Problem("help"), "reportFailed");
  // Not even the problem report's post went out.
  EXPECT_TRUE(rig.http.sent.empty());
}

TEST(EventReports, TheProblemReportCarriesTheNewest25EventsNewestFirst) {
  Rig rig;
  rig.http.replies["POST https://acct.test/crash"] = {{200, "{}"}};
  rig.Init();
  // One more than the 40 kept, so e1 is dropped.
  for (int i = 1; i <= 41; ++i)
    logEvent("e" + std::to_string(i), json::object());
  ASSERT_EQ(rig.reporter.recentEvents.size(), 40u);
  EXPECT_NE(rig.reporter.recentEvents.front().find(" e2 {}"), std::string::npos);
  EXPECT_EQ(rig.Problem("note"), std::nullopt);

  const std::vector<json> sent = rig.Sent("https://acct.test/crash");
  ASSERT_EQ(sent.size(), 1u);
  const json& events = sent[0]["body"]["events"];
  ASSERT_EQ(events.size(), 25u);
  for (std::size_t k = 0; k < events.size(); ++k) {
    // Newest first: position k holds e(41-k), so 0 is e41 and 24 is e17.
    const std::string name = " e" + std::to_string(41 - k) + " {}";
    EXPECT_TRUE(events[k].get<std::string>().ends_with(name)) << k << ": " << events[k];
  }
}

TEST(EventReports, TheProblemReportBody) {
  Rig rig;
  rig.http.replies["POST https://acct.test/crash"] = {{200, "{}"}};
  rig.Init();
  ServerEntry de;
  de.id = "de1";
  ServerEntry nl;
  nl.id = "nl1";
  rig.c.visibleServers = {de, nl};
  rig.c.probeOk = {"de1", "nl1"};
  rig.c.customSites = {"example.test"};
  rig.c.errorCode = "errNoResponse";
  // The leading spaces and the trailing newline are trimmed from the note.
  ASSERT_EQ(rig.Problem("  it drops\n"), std::nullopt);

  const std::vector<json> sent = rig.Sent("https://acct.test/crash");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["name"], "UserReport");
  EXPECT_EQ(sent[0]["version"], kReportVersion);
  EXPECT_EQ(sent[0]["install"], rig.reporter.installId);
  // "sites" is 1 from the single custom site; "events" is empty because nothing was logged;
  // "mccmnc" is null because netInfo lacks it.
  const json expected = {{"note", "it drops"},      {"net", "wifi"},
                         {"operator", "Op"},        {"mccmnc", nullptr},
                         {"adapter", "wifi"},       {"tv", false},
                         {"model", "Box"},          {"kind", "pc"},
                         {"os", "Debian 12"},       {"arch", "x64"},
                         {"av", json::array()},     {"svcVersion", ""},
                         {"svcWorkingSetKb", 2048}, {"uptimeS", 60},
                         {"state", "disconnected"}, {"error", "errNoResponse"},
                         {"server", "de1"},         {"auto", true},
                         {"transport", "awg"},      {"smart", false},
                         {"sitesOnly", false},      {"sites", 1},
                         {"appsOnly", false},       {"probeOk", "de1,nl1"},
                         {"servers", "de1,nl1"},    {"events", json::array()},
                         {"logs", "service log"}};
  // On failure the whole body is dumped.
  EXPECT_EQ(sent[0]["body"], expected) << sent[0]["body"].dump(1);
}

// Code points, not bytes: a cut inside a multi-byte character would make the report
// unencodable (the strict parse of what was sent fails then).
TEST(EventReports, TheNoteAndTheLogAreCutAtCodePoints) {
  auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += unit;
    return out;
  };
  const struct {
    const char* trace;
    std::string unit;  // one code point
  } rows[] = {{"ascii", "a"},
              {"two bytes", "\xd0\xb6"},
              {"three bytes", "\xe2\x82\xac"},
              {"four bytes", "\xf0\x9f\x98\x80"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trace);
    Rig rig;
    rig.http.replies["POST https://acct.test/crash"] = {{200, "{}"}};
    // A leading "x" and then 19999 units, so the 9000-unit tail drops the "x".
    rig.host.answers["logs"] = MethodResponse::Success("x" + repeat(row.unit, 19999));
    rig.Init();
    // 600 units, cut to the first 500.
    ASSERT_EQ(rig.Problem(repeat(row.unit, 600)), std::nullopt);
    const std::vector<json> sent = rig.Sent("https://acct.test/crash");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"]["note"], repeat(row.unit, 500));
    EXPECT_EQ(sent[0]["body"]["logs"], repeat(row.unit, 9000));
  }
}

TEST(EventReports, TheProblemReportOverTheEndpointPair) {
  const struct {
    const char* trace;
    // The scripted replies for "/crash" at the base and at the alternate.
    std::deque<ScriptedHttp::Reply> base, alternate;
    std::optional<std::string> result;
    std::string next_event;  // where an event goes afterwards
  } rows[] = {
      {"the base takes it", {{200, ""}}, {}, std::nullopt, "https://acct.test/event"},
      {"500, then the alternate: preferred for an hour",
       {{500, ""}},
       {{200, ""}},
       std::nullopt,
       "https://alt.test/event"},
      {"unreachable, then the alternate",
       {{0, ""}},
       {{200, ""}},
       std::nullopt,
       "https://alt.test/event"},
      {"neither", {{500, ""}}, {{404, ""}}, "reportFailed", "https://acct.test/event"},
      {"a silent base, then the alternate",
       {{200, "", 1h}},
       {{200, ""}},
       std::nullopt,
       "https://alt.test/event"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trace);
    Rig rig;
    rig.http.replies["POST https://acct.test/crash"] = row.base;
    rig.http.replies["POST https://alt.test/crash"] = row.alternate;
    rig.Init();
    EXPECT_EQ(rig.Problem("n"), row.result);
    // Where this event goes shows which base the account API now puts first.
    logEvent("connect_ok", json::object());
    EXPECT_EQ(rig.http.sent.back().url, row.next_event);
    // Past the hour, events go to the base again.
    rig.loop.Advance(61min);
    logEvent("connect_ok", json::object());
    EXPECT_EQ(rig.http.sent.back().url, "https://acct.test/event") << "after the hour";
  }
}

// Throws only after a sleep, so the exception escapes from a spawned task on the loop and not from
// spawn itself.
Task<void> Throws() {
  co_await sleep(1s);
  throw std::runtime_error("boom");
}

TEST(CrashReports, AnExceptionOfASpawnedTaskIsReportedOnceAndTheProcessLives) {
  Rig rig;
  rig.http.replies["POST https://acct.test/crash"] = {{200, "{}"}};
  rig.Init();
  spawn(Throws());
  // Two one-second advances give the sleep, the throw and the spawned crash post time to run.
  rig.loop.Advance(1s);
  rig.loop.Advance(1s);
  const std::vector<json> sent = rig.Sent("https://acct.test/crash");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["name"], "std::runtime_error");
  // The hook passes no stack, so "stack" is null; "os" comes from the bridge's appInfo.
  EXPECT_EQ(sent[0]["body"], (json{{"error", "boom"}, {"stack", nullptr}, {"os", "Debian 12"}}));
  // Only the async core's own line is logged; the crash post itself raised nothing.
  EXPECT_EQ(rig.log, std::vector<std::string>{"unhandled error: boom"});
  EXPECT_TRUE(rig.reporter.recentEvents.empty()) << "crashes are not events";
}

TEST(CrashReports, AFrameErrorIsReportedAndTheHandlerBeforeRunsToo) {
  Rig rig;
  rig.http.replies["POST https://acct.test/crash"] = {{200, "{}"}};
  int before = 0;
  // An earlier handler, installed before Init, which the hook must still call.
  ui::FrameErrorHandler old =
      ui::setFrameErrorHandler([&](const std::exception_ptr&) { ++before; });
  rig.Init();
  {
    ui::Notifier<int> value(0);
    ui::Tester t({100, 100});
    // The builder throws once the value is 1, which makes this a frame error and not a task error.
    t.mount(ui::NotifierBuilder<int>(value, [](ui::Place&, const int& v) -> ui::ViewRef {
      if (v == 1)
        throw std::logic_error("bad layout data");
      return ui::SizedArea(10, 10);
    }));
    // The new value triggers a rebuild, and pump runs the frame in which it throws.
    value.set(1);
    t.pump();
    // Lets the spawned crash post run.
    rig.loop.Drain();
  }
  EXPECT_EQ(before, 1);
  const std::vector<json> sent = rig.Sent("https://acct.test/crash");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["name"], "std::logic_error");
  EXPECT_EQ(sent[0]["body"]["error"], "bad layout data");
  EXPECT_EQ(sent[0]["body"]["stack"], nullptr);
  // endReporting puts back the counting handler, and the handler from before the test is then
  // restored by hand.
  endReporting();
  ui::setFrameErrorHandler(std::move(old));
}

TEST(CrashReports, AThrowingReportIsOnlyLoggedAndDoesNotLoop) {
  ThrowingHttp throwing;
  // Every fetch throws, the crash post's own included.
  Rig rig(&throwing);
  rig.Init();
  spawn(Throws());
  rig.loop.Advance(1s);
  rig.loop.Advance(1s);
  // A single call: the crash post threw, was logged, and did not raise a second crash report.
  EXPECT_EQ(throwing.calls, 1);
  EXPECT_EQ(rig.log,
            (std::vector<std::string>{"unhandled error: boom", "crash report: no socket"}));
  logEvent("connect_ok", json::object());
  rig.loop.Drain();
  // An event post that throws is logged the same way, under its own prefix.
  EXPECT_EQ(throwing.calls, 2);
  EXPECT_EQ(rig.log.back(), "event report: no socket");
}

TEST(CrashReports, TheErrorsTypeName) {
  const struct {
    const char* trace;
    std::exception_ptr error;
    CrashError expected;
  } rows[] = {
      {"std", std::make_exception_ptr(std::out_of_range("index")), {"std::out_of_range", "index"}},
      {"not an exception", std::make_exception_ptr(7), {"int", "unknown exception"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trace);
    EXPECT_EQ(describeCrash(row.error), row.expected);
  }
}

TEST(InstallSource, MadeOnceAndKeptUntilSent) {
  const struct {
    const char* trace;
    std::optional<bool> srcSent;
    std::optional<std::string> stored;
    std::string installer;
    std::optional<std::string> expected;
  } rows[] = {
      {"direct", std::nullopt, std::nullopt, "", R"({"medium":"direct","source":"windows"})"},
      {"store", std::nullopt, std::nullopt, "store", R"({"medium":"store","source":"windows"})"},
      {"kept", std::nullopt, R"({"source":"windows","medium":"store","n":1})", "",
       R"({"medium":"store","n":"1","source":"windows"})"},
      {"sent already", true, std::nullopt, "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trace);
    Rig rig;
    // Only the installer field is scripted, since it alone picks the medium.
    rig.host.answers["appInfo"] = MethodResponse::Success(ChannelMap{{"installer", row.installer}});
    if (row.srcSent)
      rig.store->Set(kSrcSentKey, *row.srcSent);
    if (row.stored)
      rig.store->Set(kInstallSrcKey, *row.stored);
    Future<std::optional<std::string>> pending = startInstallSource(rig.c);
    rig.loop.Drain();
    ASSERT_TRUE(pending.IsSet());
    EXPECT_EQ(*pending.value(), row.expected);
    // Only a freshly made attribution is checked in the store; a kept one is returned without
    // being written again.
    if (!row.stored && row.expected) {
      EXPECT_EQ(rig.store->GetString(kInstallSrcKey), row.expected);
    }
  }
}

// The first sign-up waits up to 8 s for the pending attribution and carries it; an attributed
// answer ends it for good.
TEST(InstallSource, TheFirstSignUpCarriesIt) {
  const struct {
    const char* trace;
    bool ready;  // else the attribution never comes
    std::optional<json> install;
    std::chrono::seconds sentAfter;
  } rows[] = {
      {"ready", true, json{{"medium", "direct"}, {"source", "windows"}}, 0s},
      {"never comes", false, std::nullopt, 8s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trace);
    Rig rig;
    rig.http.replies["POST https://acct.test/register"] = {
        {201, R"({"address":"10.8.0.2/32","attributed":true})"}};
    ServerEntry server;
    server.id = "s1";
    server.signupUrl = kBase;
    rig.c.allServers = {server};
    rig.c.devicePublicKey = "key";
    // Never set until the end, so the sign-up's wait for it has to time out.
    Future<std::optional<std::string>> late;
    rig.c.installSourceFuture = row.ready ? startInstallSource(rig.c) : late;
    Task<AccountResult<AccountProfile>> signUp = rig.account.signUpDevice(rig.c, server);
    const auto start = rig.loop.clock().Steady();
    // Steps of one second, up to 20, which is enough for the 8 s wait.
    auto profile = rig.loop.RunAdvancing(std::move(signUp), 1s, 20);
    ASSERT_TRUE(profile && *profile);
    // The wait costs nothing when the attribution is ready, and exactly 8 s when it is not.
    EXPECT_EQ(rig.loop.clock().Steady() - start, row.sentAfter);
    ASSERT_EQ(rig.http.sent.size(), 1u);
    const json body = json::parse(*rig.http.sent[0].body);
    // "install" is in the sign-up body only when the attribution was ready.
    EXPECT_EQ(body.contains("install") ? std::optional<json>(body["install"]) : std::nullopt,
              row.install);
    // Marked sent only when the attribution went out and the answer said it was attributed.
    EXPECT_EQ(rig.store->GetBool(kSrcSentKey).value_or(false), row.ready);
    // The wait that lost ends too, so nothing is left suspended.
    late.Set(std::nullopt);
    rig.loop.Drain();
  }
}

}  // namespace
}  // namespace zivo::app
