/*
 * Tests the start-up against a scripted native host, a test loop and ports that record what they
 * were asked to start. Each table-driven test builds a fresh fixture per row, fills its store, and
 * runs Start until the start-up coroutine ends. It then checks the controller, the whole log and
 * the recorded ports. Other tests cover resume throttling, the service objects built over the
 * bridge and an HTTP client, and the extra root certificate.
 */
#include "app/core/startup/startup.h"

#include <gtest/gtest.h>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/core/net/fake_http.h"
#include "app/core/startup/root_certificate.h"
#include "app/core/v1/api_client.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;
using toolkit::prefs::FileStore;

// Two valid entries; the second carries hideIn "250", which the mcc row uses to hide it.
constexpr const char* kServers =
    R"([{"id":"a","name":"A","country":"DE","host":"192.0.2.1","port":1,"serverPublicKey":"K",
         "dns":"d"},
        {"id":"b","name":"B","country":"NL","host":"192.0.2.2","port":1,"serverPublicKey":"K",
         "dns":"d","hideIn":["250"]}])";

// A start-up against a scripted desktop program, with ports that record what was started.
class StartupTest : public ::testing::Test {
 public:
  // Each fixture starts from an empty store and the default ports, then overrides the ports whose
  // results the flags at the end of the class steer.
  StartupTest() {
    store_ = FileStore::Open("", nullptr, nullptr);
    ports_ = DefaultStartupPorts();
    ports_.keyValueStore = [this]() -> Task<base::Result<toolkit::prefs::KeyValueStore*>> {
      // This failure makes startUp fall back to its own store, which the failure test checks
      // through a non-null prefs.
      if (store_fails_)
        co_return base::Fail("open prefs.json: Permission denied");
      co_return store_.get();
    };
    ports_.readAsset = [this](std::string path) -> Task<base::Result<std::string>> {
      // Each asset read suspends for 1 ms on the test loop, so the start-up really waits at steps
      // 9 and 11 and Start must advance the loop.
      co_await sleep(1ms);
      if (path == "assets/servers.json" && assets_)
        co_return std::string(kServers);
      if (path == "assets/direct_apps.json" && assets_)
        co_return std::string(R"({"apps":[]})");
      co_return base::Fail("asset \"{}\": No such file or directory", path);
    };
    ports_.initReporting = [this](AppController&, std::optional<std::string>,
                                  std::optional<std::string>) -> Task<base::Result<void>> {
      if (reporting_fails_)
        co_return base::Fail("no reports");
      co_return base::Result<void>();
    };
    // Keeps the callback so tests can fire a resume by hand. The removal it gives back clears the
    // callback, which lets a test see that dispose removed the listener.
    ports_.listenResumed = [this](std::function<void()> resumed) {
      resumed_ = std::move(resumed);
      return std::function<void()>([this] { resumed_ = nullptr; });
    };
    // The five fire-and-forget ports record their names in call order. The profile port also
    // stamps the refresh time, so the throttle in onAppResumed can be observed.
    for (auto [port, name] : {std::pair{&ports_.startConnection, "connect"},
                              {&ports_.refreshProfile, "profile"},
                              {&ports_.refreshHintsAndDirectApps, "hints"},
                              {&ports_.applySmartRouting, "smart"},
                              {&ports_.checkForUpdate, "update"}})
      *port = [this, name = std::string(name)](AppController& c) {
        started_.push_back(name);
        if (name == "profile")
          c.lastProfileRefreshAt = c.nowMs();
      };
    // A reachable service with a key and a disconnected state, so a plain start logs nothing.
    host_.answers["getPublicKey"] = MethodResponse::Success("KEY=");
    host_.answers["getState"] = MethodResponse::Success("disconnected");
    // Every Log line lands in log_ so tests can compare the whole text; the destructor resets the
    // sink because this lambda holds this.
    SetLogSink([this](const std::string& line) { log_ += line + "\n"; });
    // Counts controller notifications, so a test can see that the start-up told listeners at least
    // once.
    controller_.addListener([this] { ++notified_; });
  }
  ~StartupTest() override { SetLogSink({}); }

  void Start() {
    spawn([](StartupTest& t) -> Task<void> {
      co_await startUp(t.controller_, t.ports_);
      t.ended_ = true;
    }(*this));
    // Allows up to five 1 ms steps, while the two asset reads need at least two. The assertion
    // fails the test if the start-up has not ended by then.
    for (int i = 0; i < 5 && !ended_; ++i)
      loop_.Advance(1ms);
    ASSERT_TRUE(ended_);
  }
  // An empty body makes the fixture concrete, so the tables can create a fresh StartupTest for
  // each row.
  void TestBody() override {}

  TestLoop loop_;
  ScriptedHost host_;
  StateEvents events_{nullptr, nullptr};
  NativeBridge bridge_{host_, events_};
  std::unique_ptr<FileStore> store_;
  StartupPorts ports_;
  std::function<void()> resumed_;
  std::vector<std::string> started_;
  std::string log_;
  int notified_ = 0;
  bool ended_ = false;
  bool store_fails_ = false, assets_ = true, reporting_fails_ = false;
  AppController controller_{bridge_};  // last: its end removes the resume listener above
};

// An empty store with working assets gives the built-in servers, the defaults for every setting
// and exactly three bridge calls in this order. No connect is started because autoConnect is off,
// and the log stays empty.
TEST_F(StartupTest, AFirstStartUsesTheAssetsAndTheDefaults) {
  Start();
  EXPECT_EQ(controller_.allServers.size(), 2u);
  EXPECT_TRUE(controller_.directApps.has_value());
  EXPECT_EQ(controller_.themeMode, ThemeMode::system);
  EXPECT_EQ(controller_.language, std::nullopt);
  EXPECT_EQ(controller_.chosenServer, "auto");
  EXPECT_FALSE(controller_.smartRouting);
  EXPECT_FALSE(controller_.blockAds);
  EXPECT_FALSE(controller_.onboarded);
  EXPECT_EQ(controller_.devicePublicKey, "KEY=");
  EXPECT_EQ(host_.Methods(),
            (std::vector<std::string>{"getPublicKey", "getState", "dnsFilterRunning"}));
  EXPECT_EQ(started_, (std::vector<std::string>{"profile", "hints", "smart", "update"}));
  EXPECT_TRUE(controller_.stateSubscription.active());
  EXPECT_GE(notified_, 1);
  EXPECT_EQ(log_, "");
}

TEST_F(StartupTest, StoredSettings) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, toolkit::prefs::Value>> stored;
    std::function<void(const AppController&)> check;
  };
  // Each row stores values and checks the result. The mistyped row stores a double for theme, an
  // integer for language, a string for autoConnect and a bool for server, and each reads as
  // absent.
  const std::vector<Row> rows = {
      {"an unseen server is auto",
       {{"server", std::string("gone")}},
       [](const AppController& c) { EXPECT_EQ(c.chosenServer, "auto"); }},
      {"a visible server stays",
       {{"server", std::string("b")}},
       [](const AppController& c) { EXPECT_EQ(c.chosenServer, "b"); }},
      {"hidden in this network is auto",
       {{"server", std::string("b")}, {"mcc", std::string("250")}},
       [](const AppController& c) { EXPECT_EQ(c.chosenServer, "auto"); }},
      {"smart by country",
       {{"country", std::string("tr")}},
       [](const AppController& c) { EXPECT_TRUE(c.smartRouting); }},
      {"smart stored off",
       {{"country", std::string("RU")}, {"smartRouting", false}},
       [](const AppController& c) { EXPECT_FALSE(c.smartRouting); }},
      {"mistyped values are absent",
       {{"theme", 2.0},
        {"language", std::int64_t{5}},
        {"autoConnect", std::string("yes")},
        {"server", true}},
       [](const AppController& c) {
         // The double 2.0 does not count as the theme 2, so the mode stays system.
         EXPECT_EQ(c.themeMode, ThemeMode::system);
         EXPECT_EQ(c.language, std::nullopt);
         EXPECT_FALSE(c.autoConnect);
         EXPECT_EQ(c.chosenServer, "auto");
       }},
      {"settings",
       {{"theme", std::int64_t{2}},
        {"language", std::string("de")},
        {"blockAds", true},
        {"onboarded", true},
        {"sites", std::vector<std::string>{"x"}}},
       [](const AppController& c) {
         // The integer 2 selects dark.
         EXPECT_EQ(c.themeMode, ThemeMode::dark);
         EXPECT_EQ(c.language, "de");
         EXPECT_TRUE(c.blockAds && c.onboarded);
         EXPECT_EQ(c.enabledSites, (std::set<std::string>{"x"}));
       }},
      {"a stored list is used and a bad one stays empty",
       {{"serversJson", std::string(R"([{"id":"x","signupToken":"SECRET"}])")}},
       [](const AppController& c) { EXPECT_TRUE(c.allServers.empty()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own fixture, so stored values never leak into the next row.
    StartupTest fresh;
    for (const auto& [k, v] : row.stored)
      fresh.store_->Set(k, v);
    fresh.Start();
    row.check(fresh.controller_);
    // No row may let the stored sign-up token reach the log. That includes the last row, whose
    // stored list fails to load and leaves allServers empty rather than falling back to the asset.
    EXPECT_EQ(fresh.log_.find("SECRET"), std::string::npos);
  }
}

// The store is the caller's in a secure start: its server list, naming hosts and sign-up
// addresses of the caller's choosing, gives way to the built-in one there, and holds otherwise.
TEST_F(StartupTest, ASecureStartTakesTheBuiltInServerListOverTheStoredOne) {
  // A stored list with one server, "own", which names its own host and sign-up address.
  constexpr const char* kStored =
      R"([{"id":"own","name":"Own","country":"DE","host":"192.0.2.66","port":1,)"
      R"("serverPublicKey":"K","dns":"d","signupUrl":"https://192.0.2.66/"}])";
  // For each combination of secure start and stored list, the server ids expected after the
  // start-up.
  struct Row {
    bool secure;
    bool stored;
    std::vector<std::string> ids;
  } rows[] = {
      {false, true, {"own"}},
      {true, true, {"a", "b"}},
      {true, false, {"a", "b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.secure ? "secure" : "plain") + (row.stored ? ", stored" : ""));
    StartupTest fresh;
    fresh.ports_.secureStart = row.secure;
    if (row.stored)
      fresh.store_->Set("serversJson", std::string(kStored));
    fresh.Start();
    std::vector<std::string> ids;
    for (const ServerEntry& s : fresh.controller_.allServers)
      ids.push_back(s.id);
    EXPECT_EQ(ids, row.ids);
    // In every row the stored host stays out of the log; the secure-start log line names no host.
    EXPECT_EQ(fresh.log_.find("192.0.2.66"), std::string::npos);
  }
}

// Checks how the service's state answer at start-up shapes the controller, and whether autoConnect
// starts a connect.
TEST_F(StartupTest, TheServicesStateAtStart) {
  struct Row {
    std::string state;
    bool auto_connect;
    ConnState want;
    std::optional<std::int64_t> paused;
    std::vector<std::string> started;
  };
  // The value carried after "paused:" and expected back in pausedUntil.
  const std::int64_t future = 1'700'000'600'000;
  // A paused state leaves the controller disconnected with pausedUntil set. "connecting" and an
  // error state are not replayed.
  const std::vector<Row> rows = {
      {"paused:" + std::to_string(future), false, ConnState::disconnected, future, {}},
      {"connecting", false, ConnState::disconnected, {}, {}},
      {"error:errTunnelPc", false, ConnState::disconnected, {}, {}},
      {"connected", true, ConnState::connected, {}, {"connect"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    StartupTest fresh;
    fresh.host_.answers["getState"] = MethodResponse::Success(row.state);
    fresh.store_->Set("autoConnect", row.auto_connect);
    fresh.Start();
    EXPECT_EQ(fresh.controller_.state, row.want);
    EXPECT_EQ(fresh.controller_.pausedUntil, row.paused);
    // Only the connect port matters here, because the four refreshes always run.
    std::vector<std::string> connects;
    for (const auto& s : fresh.started_)
      if (s == "connect")
        connects.push_back(s);
    EXPECT_EQ(connects, row.started);
  }
}

// Each failing wait gives exactly one log line, the four refreshes still run, and prefs is never
// null.
TEST_F(StartupTest, EveryFailingWaitIsLoggedAndTheStartUpGoesOn) {
  struct Row {
    const char* name;
    std::function<void(StartupTest&)> arrange;
    std::string log;
  };
  // The assets row logs two lines in step order: direct apps (step 9) before servers (step 11).
  const std::vector<Row> rows = {
      {"store", [](StartupTest& t) { t.store_fails_ = true; },
       "start-up: key-value store: open prefs.json: Permission denied\n"},
      {"assets", [](StartupTest& t) { t.assets_ = false; },
       "start-up: assets/direct_apps.json: asset \"assets/direct_apps.json\": No such file or "
       "directory\nstart-up: assets/servers.json: asset \"assets/servers.json\": No such file or "
       "directory\n"},
      {"reporting", [](StartupTest& t) { t.reporting_fails_ = true; },
       "start-up: reporting: no reports\n"},
      {"device key",
       [](StartupTest& t) {
         t.host_.answers["getPublicKey"] = MethodResponse::Error("denied", "no key");
       },
       "start-up: device key: no key\n"},
      {"state",
       [](StartupTest& t) { t.host_.answers["getState"] = MethodResponse::NotImplemented(); },
       "start-up: state: not implemented\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartupTest fresh;
    row.arrange(fresh);
    fresh.Start();
    EXPECT_EQ(fresh.log_, row.log);
    EXPECT_EQ(fresh.started_, (std::vector<std::string>{"profile", "hints", "smart", "update"}));
    EXPECT_NE(fresh.controller_.prefs, nullptr);
  }
  // The unreachable service's usual answer is no failure: the key is empty.
  StartupTest fresh;
  // An "unavailable" answer still leaves the log and the key empty, so the bridge turns this
  // answer into an empty key rather than a failure.
  fresh.host_.answers["getPublicKey"] = MethodResponse::Error("unavailable", "timeout");
  fresh.Start();
  EXPECT_EQ(fresh.log_, "");
  EXPECT_EQ(fresh.controller_.devicePublicKey, "");
}

TEST_F(StartupTest, TwoResumesWithinAMinuteRefreshOnce) {
  Start();
  started_.clear();
  ASSERT_TRUE(resumed_);
  // After 61 s, 61,000 ms exceed the 60,000 ms limit since the start-up's refresh, so this resume
  // refreshes. Thirty seconds later only 30,000 ms have passed, so the second resume does not.
  loop_.Advance(61s);
  resumed_();
  loop_.Advance(30s);
  resumed_();
  EXPECT_EQ(started_, (std::vector<std::string>{"profile"}));
  // dispose calls the removal that listenResumed gave back, which clears resumed_.
  controller_.dispose();
  EXPECT_FALSE(resumed_);  // the listener is removed
}

// Uses buildApiObjects as the real step-2 port over a scripted HTTP client, with the host
// answering the seed and the seal calls.
TEST_F(StartupTest, ServiceObjectsGoThroughTheBridgeAndTheHttpClient) {
  ScriptedHttp http;
  ports_.buildServiceObjects = [&](AppController& c) {
    buildApiObjects(c, http, ports_.readAsset);
  };
  // The service keeps the machine's seed: RFC 8032 7.1 test 1's, whose public key is known.
  host_.answers["apiSeed"] =
      MethodResponse::Success("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=");
  host_.answers["seal"] = MethodResponse::Success("BOX");
  Start();
  ASSERT_TRUE(controller_.configStore && controller_.api);
  std::optional<base::Result<std::string>> key;
  // The key is read in its own coroutine, and the loop advances until it arrives, at most five 1
  // ms steps.
  spawn([](ApiClient& api, auto& key) -> Task<void> { key = co_await api.apiPublicKeyBase64(); }(
                                          *controller_.api.get(), key));
  for (int i = 0; i < 5 && !key; ++i)
    loop_.Advance(1ms);
  ASSERT_TRUE(key && key->has_value());
  EXPECT_EQ(**key, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  // The host's seal answer ends up in the fixture's store, so the configuration store writes
  // through c.prefs.
  EXPECT_EQ(store_->GetString("apiKeySealed"), "BOX");
}

// Two calls still leave one PEM text, and that text begins with a certificate header.
TEST(RootCertificate, AddedOncePerProcess) {
  EXPECT_TRUE(kExtraRootCertificate.starts_with("-----BEGIN CERTIFICATE-----\n"));
  trustExtraRootCertificate();
  trustExtraRootCertificate();
  EXPECT_EQ(ExtraRootCertificates().size(), 1u);
  EXPECT_TRUE(answerAppExit());
}

}  // namespace
}  // namespace zivo::app
