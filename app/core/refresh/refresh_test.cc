/*
 * Runs the refreshes and the session figures against a controller whose account server, v1 ports
 * and service host all answer from fixture fields. RefreshTest routes the controller's accountGet
 * and the RefreshFlights ports to coroutines. Each waits 1 ms on the test loop, then answers from
 * answers_, fallback_, registered_, config_, configThrows_ or storedIssuedAt_, counting GETs per
 * path and key registrations. Log lines collect in log_. A test sets those fields, applies and
 * stores a two-server list with "b" chosen, advances the loop until the refresh ends, and checks
 * the visible servers, the choice, the stored texts and the log. SessionStatsTest also scripts
 * getStats and drives the one-second tick by advancing the loop clock.
 */
#include "app/core/refresh/refresh.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <stdexcept>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using toolkit::engine::MethodResponse;

// The device key: the fixture's sign-up address is stored under "addr:a:" plus this key, and the
// registerApiKey port expects exactly it.
constexpr char kKey[] = "DEVKEY";

json Entry(const std::string& id, const std::string& host = "192.0.2.1") {
  return {{"id", id},
          {"name", "n"},
          {"country", "DE"},
          {"host", host},
          {"port", 1},
          {"dns", "d"},
          {"serverPublicKey", "K"},
          {"signupToken", "T"},
          {"signupUrl", "https://acc.test"}};
}
// A fractional port makes the parser refuse this entry, and with it the whole list it sits in.
json BadEntry(const std::string& id) {
  json e = Entry(id);
  e["port"] = 1.5;
  return e;
}

class RefreshTest : public ::testing::Test {
 public:
  RefreshTest() {
    store_ = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    // The refreshes read and write their raw texts through this store, and the tests read them
    // back with Stored.
    c_.prefs = store_.get();
    c_.devicePublicKey = kKey;
    // Counts each path, checks the base and token, then waits 1 ms, so callers that start before
    // any advance overlap. It answers 200 with the scripted body, or nothing when the path has no
    // answer. The time limit is ignored.
    c_.accountGet =
        [this](std::string base, std::optional<std::string> token, std::string path,
               std::chrono::nanoseconds) -> Task<std::optional<std::pair<int, std::string>>> {
      ++gets_[path];
      EXPECT_EQ(base, "https://acc.test");
      EXPECT_EQ(token, "T");
      co_await sleep(1ms);
      auto it = answers_.find(path);
      if (it == answers_.end())
        co_return std::nullopt;
      co_return std::pair<int, std::string>(200, it->second);
    };
    // Every port waits 1 ms before answering, so one configuration refresh spans several loop
    // advances.
    RefreshFlights& f = refreshFlightsOf(c_);
    f.ports.fetchFallback = [this]() -> Task<std::optional<SignedEnvelope>> {
      co_await sleep(1ms);
      co_return fallback_;
    };
    f.ports.registerApiKey = [this](std::string key) -> Task<base::Result<bool>> {
      ++registrations_;
      EXPECT_EQ(key, kKey);
      co_await sleep(1ms);
      co_return registered_;
    };
    f.ports.fetchConfig = [this]() -> Task<base::Result<std::optional<SignedEnvelope>>> {
      co_await sleep(1ms);
      // A thrown exception, not a failed Result, so the test sees the refresh catch it and log its
      // message after "config v1: ".
      if (configThrows_)
        throw std::runtime_error("socket gone");
      // A successful call with no envelope: the "no configuration" case.
      if (!config_)
        co_return std::optional<SignedEnvelope>();
      co_return std::optional<SignedEnvelope>(SignedEnvelope{"env", *config_});
    };
    f.ports.storedIssuedAt = [this]() -> Task<std::optional<std::int64_t>> {
      co_await sleep(1ms);
      co_return storedIssuedAt_;
    };
    // Each line gets its own newline, so tests compare the whole log text exactly.
    SetLogSink([this](const std::string& line) { log_ += line + "\n"; });
  }
  ~RefreshTest() override {
    // Unawaited refreshes end before the loop does, so no frame is left suspended.
    stopSessionStats(c_);
    // The session timer is already stopped, so these advances only let pending 1 ms waits finish.
    for (int i = 0; i < 20; ++i)
      loop_.Advance(1ms);
    SetLogSink({});
  }

  // The account server "a" and "b" in use, "b" chosen; the device signed up.
  void Start(const json& list = json{Entry("a"), Entry("b")}) {
    // Mirrors an earlier accepted refresh: the list is applied and its raw text stored. The
    // address marks the device as signed up on "a" with kKey.
    ASSERT_TRUE(c_.applyServerList(list.dump()));
    store_->Set("serversJson", list.dump());
    store_->Set("addr:a:" + std::string(kKey), "10.8.0.2/32");
    c_.chosenServer = "b";
  }
  // The payload carried by the envelope from fetchConfig; the rows compare issued_at against
  // storedIssuedAt_.
  static json Config(json servers, std::int64_t issuedAt = 100) {
    return {{"kind", "config"}, {"issued_at", issuedAt}, {"servers", std::move(servers)}};
  }
  // Runs `task` unawaited; its value lands in `results_` when it ends.
  void Start(Task<bool> task) {
    // The task is moved into the coroutine frame and results_ is taken by reference, so values are
    // appended in the order the tasks finish.
    spawn([](Task<bool> t, std::vector<bool>& out) -> Task<void> {
      out.push_back(co_await std::move(t));
    }(std::move(task), results_));
  }
  std::optional<std::string> Stored(const char* key) { return store_->GetString(key); }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    for (const auto& e : c_.visibleServers)
      ids.push_back(e.id);
    return ids;
  }

  // Declared first, so it is destroyed after every other member.
  TestLoop loop_;
  ScriptedHost host_;
  StateEvents events_{nullptr, nullptr};
  NativeBridge bridge_{host_, events_};
  std::unique_ptr<toolkit::prefs::FileStore> store_;
  // Declared after bridge_, which it takes by reference, and after store_, which it points to
  // through prefs. Members are built in declaration order and destroyed in reverse.
  AppController c_{bridge_};
  std::map<std::string, std::string> answers_;
  std::map<std::string, int> gets_;
  std::optional<SignedEnvelope> fallback_;
  // true registers the key; false is a plain refusal; a Fail is logged by the refresh.
  base::Result<bool> registered_ = true;
  std::optional<json> config_;
  bool configThrows_ = false;
  // None: no stored configuration, so any issued_at is accepted.
  std::optional<std::int64_t> storedIssuedAt_;
  int registrations_ = 0;
  std::vector<bool> results_;
  std::string log_;
};

TEST_F(RefreshTest, ServerListStoresOnlyAnAcceptedList) {
  struct Row {
    const char* name;
    std::optional<std::string> answer;
    bool applied;
    std::vector<std::string> ids;
    std::string chosen;
  };
  // The text Start stores; every refused row must leave it in place.
  const std::string kept = json{Entry("a"), Entry("b")}.dump();
  const Row rows[] = {
      {"a list with the chosen server",
       json{Entry("a"), Entry("b"), Entry("c")}.dump(),
       true,
       {"a", "b", "c"},
       "b"},
      {"a list without it", json{Entry("a"), Entry("c")}.dump(), true, {"a", "c"}, "auto"},
      {"an object", json{{"servers", json{Entry("c")}}}.dump(), false, {"a", "b"}, "b"},
      {"not JSON", "[{", false, {"a", "b"}, "b"},
      {"one entry refused", json{Entry("a"), BadEntry("c")}.dump(), false, {"a", "b"}, "b"},
      {"no answer", std::nullopt, false, {"a", "b"}, "b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Start resets the list, the stored text and the choice, so each row starts from the same
    // state.
    Start();
    answers_.clear();
    if (row.answer)
      answers_["/servers"] = *row.answer;
    // The GET's 1 ms wait means the loop must advance before the refresh can end.
    EXPECT_EQ(loop_.RunAdvancing(refreshServerList(c_), 1ms, 5), row.applied);
    EXPECT_EQ(Ids(), row.ids);
    EXPECT_EQ(c_.chosenServer, row.chosen);
    // An accepted answer is stored verbatim; a refused or missing one leaves the earlier text.
    EXPECT_EQ(Stored("serversJson"), row.applied ? *row.answer : kept);
  }
}

TEST_F(RefreshTest, ServerListIsOneFlight) {
  Start();
  answers_["/servers"] = json{Entry("a")}.dump();
  // Both calls start before the loop advances, so the second joins the first's GET.
  Start(refreshServerList(c_));
  Start(refreshServerList(c_));
  // One 1 ms step ends the single GET, and both callers get its true.
  loop_.Advance(1ms);
  EXPECT_EQ(results_, (std::vector<bool>{true, true}));
  EXPECT_EQ(gets_["/servers"], 1);
  // Both callers wait on the one GET; the next call after it starts another.
  EXPECT_EQ(loop_.RunAdvancing(refreshServerList(c_), 1ms, 5), true);
  EXPECT_EQ(gets_["/servers"], 2);
}

TEST_F(RefreshTest, ServerListWithoutAnAccountServerAsksNothing) {
  json plain = Entry("a");
  // Without a signupUrl the list has no account server, so the refresh ends at once with false.
  plain.erase("signupUrl");
  ASSERT_TRUE(c_.applyServerList(json{plain}.dump()));
  EXPECT_EQ(loop_.Run(refreshServerList(c_)), false);
  EXPECT_TRUE(gets_.empty());
}

TEST_F(RefreshTest, ConfigurationApplyAndRefusals) {
  struct Row {
    const char* name;
    std::function<void(RefreshTest&)> setUp;
    bool applied;
    std::vector<std::string> ids;
    std::optional<std::string> realityId;
    std::string logged;
  };
  const Row rows[] = {
      {"applied", [](RefreshTest&) {}, true, {"a", "c"}, "R1", ""},
      {"reality id a number",
       [](RefreshTest& t) { (*t.config_)["device"]["realityId"] = 7; },
       true,
       {"a", "c"},
       {},
       ""},
      {"not signed up",
       [](RefreshTest& t) { t.store_->Remove("addr:a:DEVKEY"); },
       false,
       {"a", "b"},
       {},
       ""},
      {"signed up with another key",
       [](RefreshTest& t) {
         t.store_->Remove("addr:a:DEVKEY");
         t.store_->Set("addr:a:DEVKEY2", "x");
       },
       false,
       {"a", "b"},
       {},
       ""},
      {"key not registered",
       [](RefreshTest& t) { t.registered_ = false; },
       false,
       {"a", "b"},
       {},
       ""},
      {"key step failed",
       [](RefreshTest& t) { t.registered_ = base::Fail("cannot store the API key"); },
       false,
       {"a", "b"},
       {},
       "config v1: cannot store the API key\n"},
      {"no configuration", [](RefreshTest& t) { t.config_.reset(); }, false, {"a", "b"}, {}, ""},
      {"fetch threw",
       [](RefreshTest& t) { t.configThrows_ = true; },
       false,
       {"a", "b"},
       {},
       "config v1: socket gone\n"},
      {"issued with the stored one",
       [](RefreshTest& t) { t.storedIssuedAt_ = 100; },
       true,
       {"a", "c"},
       "R1",
       ""},
      {"older than the stored one",
       [](RefreshTest& t) { t.storedIssuedAt_ = 101; },
       false,
       {"a", "b"},
       {},
       "config v1: older than the stored configuration\n"},
  };
  // Every row rebuilds the configuration (issued_at 100, realityId "R1") and resets the port
  // answers and stored keys, so no row depends on the one before.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store_->Remove("realityId");
    store_->Remove("v1At");
    registered_ = true;
    configThrows_ = false;
    storedIssuedAt_.reset();
    config_ = Config(json{Entry("a"), Entry("c")});
    (*config_)["device"] = {{"realityId", "R1"}};
    Start();
    row.setUp(*this);
    log_.clear();
    loop_.clock().Advance(1s);
    EXPECT_EQ(loop_.RunAdvancing(refreshConfigV1(c_), 1ms, 10), row.applied);
    EXPECT_EQ(Ids(), row.ids);
    EXPECT_EQ(Stored("realityId"), row.realityId);
    // v1At is written only when a configuration is applied.
    EXPECT_EQ(store_->Get("v1At").has_value(), row.applied);
    EXPECT_EQ(Stored("serversJson"),
              (row.applied ? json{Entry("a"), Entry("c")} : json{Entry("a"), Entry("b")}).dump());
    EXPECT_EQ(c_.chosenServer, row.applied ? "auto" : "b");
    EXPECT_EQ(log_, row.logged);
  }
}

TEST_F(RefreshTest, ConfigurationWithARefusedListKeepsTheStoredOne) {
  Start();
  config_ = Config(json{Entry("a"), BadEntry("c")});
  // The configuration counts as applied even though its list is refused; the visible and stored
  // lists stay, and the refusal is logged.
  EXPECT_EQ(loop_.RunAdvancing(refreshConfigV1(c_), 1ms, 10), true);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Stored("serversJson"), json({Entry("a"), Entry("b")}).dump());
  EXPECT_NE(log_.find("bad server list: "), std::string::npos);
}

TEST_F(RefreshTest, ConfigurationNoticeAndFallback) {
  Start();
  const json notice = {{"text", {{"en", "Hello"}}}};
  config_ = Config(json{Entry("a")});
  (*config_)["notice"] = {{"text", {{"en", "old"}}}};
  (*config_)["notice2"] = notice;
  fallback_ = SignedEnvelope{"fallback text", json::object()};
  EXPECT_EQ(loop_.RunAdvancing(refreshConfigV1(c_), 1ms, 10), true);
  ASSERT_TRUE(c_.campaignNotice);
  EXPECT_EQ(c_.campaignNotice->text.at("en"), "Hello");
  EXPECT_EQ(Stored("noticeJson"), notice.dump());
  // The fallback envelope's text is stored as it came.
  EXPECT_EQ(Stored("fallbackBundle"), "fallback text");

  config_->erase("notice2");
  config_->erase("notice");
  // Without either notice key, the shown notice is cleared and its stored text removed.
  EXPECT_EQ(loop_.RunAdvancing(refreshConfigV1(c_), 1ms, 10), true);
  EXPECT_FALSE(c_.campaignNotice);
  EXPECT_FALSE(Stored("noticeJson"));
}

TEST_F(RefreshTest, NewAddressHintWhileConnecting) {
  struct Row {
    const char* name;
    ConnState state;
    std::string hostBefore, hostAfter;
    std::optional<std::string> hint;
  };
  // The hint is set only while connecting to the current server whose non-empty host changed. The
  // same host, no earlier host, or a connected state leave it unset.
  const Row rows[] = {
      {"moved", ConnState::connecting, "192.0.2.1", "192.0.2.9", "hintNewAddress"},
      {"same host", ConnState::connecting, "192.0.2.1", "192.0.2.1", {}},
      {"no host before", ConnState::connecting, "", "192.0.2.9", {}},
      {"moved while connected", ConnState::connected, "192.0.2.1", "192.0.2.9", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(json{Entry("a"), Entry("b", row.hostBefore)});
    c_.state = row.state;
    // The current server is "b", the last visible entry, whose host the configuration changes.
    c_.currentServer = c_.visibleServers.back();
    c_.stageHint.reset();
    config_ = Config(json{Entry("a"), Entry("b", row.hostAfter)});
    EXPECT_EQ(loop_.RunAdvancing(refreshConfigV1(c_), 1ms, 10), true);
    EXPECT_EQ(c_.stageHint, row.hint);
  }
}

TEST_F(RefreshTest, ConfigOnceIsSharedAndClearedAfterAFailure) {
  Start();
  configThrows_ = true;
  Start(refreshConfigOnce(c_));
  Start(refreshConfigOnce(c_));
  std::optional<Refresh> running = configRefresh(c_);
  ASSERT_TRUE(running);
  // The first step ends the registration and the second ends the fetch, which throws.
  loop_.Advance(1ms);
  loop_.Advance(1ms);
  EXPECT_EQ(registrations_, 1);
  EXPECT_EQ(running->value(), false);
  EXPECT_EQ(results_, (std::vector<bool>{false, false}));
  // A failed flight is cleared, so the next call registers the key again.
  EXPECT_FALSE(configRefresh(c_));

  configThrows_ = false;
  config_ = Config(json{Entry("a")});
  EXPECT_EQ(loop_.RunAdvancing(refreshConfigOnce(c_), 1ms, 10), true);
  EXPECT_EQ(registrations_, 2);
}

TEST_F(RefreshTest, ThrottledRefreshAtMostOncePer180Seconds) {
  Start();
  config_ = Config(json{Entry("a")});
  std::optional<Refresh> first = refreshConfigThrottled(c_);
  ASSERT_TRUE(first);
  // Three 1 ms waits of the ports pass before the first refresh answers.
  loop_.Advance(1ms);
  loop_.Advance(1ms);
  loop_.Advance(1ms);
  EXPECT_EQ(first->value(), true);
  // The clock now stands 179 s after the throttled start, less than 180 000 ms, so no start.
  loop_.Advance(179s - 3ms);
  EXPECT_FALSE(refreshConfigThrottled(c_));
  // At exactly 180 s the throttle lets a new flight start.
  loop_.Advance(1s);
  std::optional<Refresh> again = refreshConfigThrottled(c_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->SameAs(*first));
  // The unthrottled start while it runs shares it.
  Start(refreshConfigOnce(c_));
  // refreshConfigOnce joins the running throttled flight. So results_ gets its single true and no
  // third registration happens.
  EXPECT_TRUE(configRefresh(c_)->SameAs(*again));
  loop_.Advance(1ms);
  loop_.Advance(1ms);
  loop_.Advance(1ms);
  EXPECT_EQ(results_, std::vector<bool>{true});
  EXPECT_EQ(registrations_, 2);
}

TEST_F(RefreshTest, HintsAndDirectApps) {
  struct Row {
    const char* name;
    std::string hints, apps;
    bool hintsStored, appsStored;
  };
  const std::string hints = R"({"_realityFirst":["DE"],"a":["x"]})";
  const std::string apps = R"({"keepInAll":["RU"],"apps":[{"packages":["p"]}]})";
  // Hints must be an object of string lists, and the rules must carry "apps". A JSON list is
  // refused for both.
  const Row rows[] = {
      {"both taken", hints, apps, true, true},
      {"hints of numbers", R"({"a":[1]})", apps, false, true},
      {"rules without apps", hints, R"({"keepInAll":[]})", true, false},
      {"lists", "[]", "[]", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start();
    store_->Remove("hints");
    store_->Remove("directAppsJson");
    c_.directApps.reset();
    answers_ = {{"/hints", row.hints}, {"/direct-apps", row.apps}};
    int pings = 0;
    const int before = registrations_;
    loop_.RunAdvancing(refreshHintsAndDirectApps(c_,
                                                 [&]() -> Task<void> {
                                                   ++pings;
                                                   co_return;
                                                 }),
                       1ms, 10);
    // pingAll runs once in every row, whatever was refused.
    EXPECT_EQ(pings, 1);
    EXPECT_EQ(Stored("hints"), row.hintsStored ? std::optional(row.hints) : std::nullopt);
    EXPECT_EQ(Stored("directAppsJson"), row.appsStored ? std::optional(row.apps) : std::nullopt);
    EXPECT_EQ(c_.directApps.has_value(), row.appsStored);
    // Each row's refresh also GETs /servers, so the count grows by one per row: row index plus
    // one.
    EXPECT_EQ(gets_["/servers"], &row - rows + 1);
    // The configuration refresh was started without being awaited; these 10 ms let it register the
    // key.
    loop_.Advance(10ms);
    EXPECT_EQ(registrations_, before + 1);
  }
}

TEST_F(RefreshTest, ProfileRefresh) {
  Start();
  // Moves the clock off zero, so the refresh time can be checked against nowMs().
  loop_.clock().Advance(5s);
  int calls = 0;
  SignUp answer = [&](AppController&, ServerEntry server,
                      std::optional<std::string> key) -> Task<AccountResult<AccountProfile>> {
    ++calls;
    // The profile is asked of the signed-up server "a", not of the chosen "b".
    EXPECT_EQ(server.id, "a");
    EXPECT_EQ(key, kKey);
    co_await sleep(1ms);
    if (calls == 1)
      co_return std::unexpected(AccountApiError{"errSignupUnreachable", "timeout"});
    AccountProfile p;
    p.address = "10.8.0.7/32";
    co_return p;
  };
  loop_.RunAdvancing(refreshProfile(c_, answer), 1ms, 5);
  // An account-API error is logged as "code (detail)", with no exception and no stored change.
  EXPECT_EQ(log_, "profile refresh failed: errSignupUnreachable (timeout)\n");
  // The time is taken when the refresh starts, 1 ms before the answer, and is set even when the
  // call fails.
  EXPECT_EQ(c_.lastProfileRefreshAt, c_.nowMs() - 1);
  loop_.RunAdvancing(refreshProfile(c_, answer), 1ms, 5);
  EXPECT_EQ(Stored("addr:a:DEVKEY"), "10.8.0.7/32");

  c_.devicePublicKey.clear();
  // With no device key, signUp is not called at all, so calls stays 2.
  loop_.Run(refreshProfile(c_, answer));
  EXPECT_EQ(calls, 2);
}

class SessionStatsTest : public RefreshTest {
 protected:
  // Scripts getStats: the rx/tx pair as a success, or an error when none is given.
  void Counters(std::optional<std::pair<std::int64_t, std::int64_t>> rxTx) {
    host_.answers["getStats"] =
        rxTx ? MethodResponse::Success(std::vector<std::int64_t>{rxTx->first, rxTx->second})
             : MethodResponse::Error("unavailable");
  }
};

TEST_F(SessionStatsTest, RatesPerTick) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    const char* name;
    std::optional<std::pair<std::int64_t, std::int64_t>> counters;
    std::int64_t rxRate, txRate, rx, tx;
  };
  // Rates are the difference from the previous tick. A failed call keeps every figure. Counts
  // below the previous ones restart the session counts with rates 0. The jump from 100 to kMax is
  // shown as a rate of 1 << 62.
  const Row rows[] = {
      {"since the tunnel came up", std::pair{5000, 700}, 5000, 700, 5000, 700},
      {"one second", std::pair{8000, 900}, 3000, 200, 8000, 900},
      {"call failed", std::nullopt, 3000, 200, 8000, 900},
      {"service restarted", std::pair{100, 50}, 0, 0, 100, 50},
      {"a huge jump", std::pair<std::int64_t, std::int64_t>{kMax, 50}, std::int64_t{1} << 62, 0,
       kMax, 50},
  };
  c_.state = ConnState::connected;
  host_.answers["connectedSince"] = MethodResponse::Success(std::int64_t{0});
  startSessionStats(c_);
  int ticks = 0;
  c_.tick.AddListener([&] { ++ticks; });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Counters(row.counters);
    loop_.Advance(1s);
    loop_.Drain();
    EXPECT_EQ(c_.rxRate, row.rxRate);
    EXPECT_EQ(c_.txRate, row.txRate);
    EXPECT_EQ(c_.sessionRx, row.rx);
    EXPECT_EQ(c_.sessionTx, row.tx);
  }
  // Every tick fires `tick`, the failed call's included. connectedSince 0 leaves the duration to
  // grow by one second per tick: 5 s.
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(c_.sessionDuration, 5s);

  stopSessionStats(c_);
  EXPECT_EQ(c_.rxRate, 0);
  // The timer is stopped, so three more seconds add no tick and the duration and counts stay.
  loop_.Advance(3s);
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(c_.sessionDuration, 5s);
  EXPECT_EQ(c_.sessionRx, kMax);
}

TEST_F(SessionStatsTest, ConnectedSince) {
  struct Row {
    const char* name;
    std::int64_t sinceAgoMs;  // 0: the service answers 0
    ConnState state;
    std::chrono::seconds duration;
  };
  const Row rows[] = {
      {"no time", 0, ConnState::connected, 0s},
      {"up 90.5 s", 90'500, ConnState::connected, 90s},
      {"no longer connected", 90'500, ConnState::disconnected, 0s},
  };
  loop_.clock().Advance(1000s);
  Counters(std::pair{0, 0});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    c_.state = row.state;
    host_.answers["connectedSince"] =
        MethodResponse::Success(row.sinceAgoMs ? c_.nowMs() - row.sinceAgoMs : std::int64_t{0});
    c_.sessionDuration = 7s;
    startSessionStats(c_);
    // startSessionStats zeroes the duration at once, before the service's answer arrives on Drain.
    EXPECT_EQ(c_.sessionDuration, 0s);
    loop_.Drain();
    EXPECT_EQ(c_.sessionDuration, row.duration);
    stopSessionStats(c_);
  }
}

TEST_F(SessionStatsTest, ATickOfAStoppedSessionChangesNothing) {
  c_.state = ConnState::connected;
  Counters(std::pair{5000, 700});
  startSessionStats(c_);
  loop_.Drain();
  // The tick waits for the service's answer; the session ends and a new one starts meanwhile.
  spawn(sessionTick(c_));
  stopSessionStats(c_);
  startSessionStats(c_);
  loop_.Drain();
  // The stale tick's 5000 bytes are dropped. The new session's timer has not fired, since Drain
  // advances no time.
  EXPECT_EQ(c_.rxRate, 0);
  EXPECT_EQ(c_.sessionRx, 0);
  EXPECT_EQ(c_.tick.value(), 0);
}

// Whatever ends a session, its bytes go into the lifetime total once: a new session that follows
// without a disconnect (a switch, a failover, a repair), and a tunnel of the service that starts
// counting from zero under a running session.
TEST_F(SessionStatsTest, EverySessionCountsOnceInTheLifetimeTotal) {
  constexpr std::int64_t kGb = 1'000'000'000;
  c_.state = ConnState::connected;
  host_.answers["connectedSince"] = MethodResponse::Success(std::int64_t{0});
  store_->Set("lifetimeBytes", 7 * kGb);
  startSessionStats(c_);
  Counters(std::pair{4 * kGb, 1 * kGb});
  loop_.Advance(1s);
  loop_.Drain();
  // The lifetime total is the stored 7 GB plus the running session's 4 + 1 GB.
  ASSERT_EQ(c_.lifetimeTraffic(), 12 * kGb);
  // connected -> connecting -> connected: the next session starts.
  startSessionStats(c_);
  // Starting the next session moves the finished session's 5 GB into the stored total and zeroes
  // the session counts.
  EXPECT_EQ(store_->GetInt("lifetimeBytes"), 12 * kGb);
  EXPECT_EQ(c_.lifetimeTraffic(), 12 * kGb);
  EXPECT_EQ(c_.sessionRx + c_.sessionTx, 0);

  // The service's counters start again (its tunnel was repaired) while the session runs.
  Counters(std::pair{3000, 500});
  loop_.Advance(1s);
  loop_.Drain();
  Counters(std::pair{100, 20});
  loop_.Advance(1s);
  loop_.Drain();
  // The drop from 3000/500 to 100/20 moves the old tunnel's 3500 bytes into the store. The session
  // keeps the new tunnel's 120.
  EXPECT_EQ(store_->GetInt("lifetimeBytes"), 12 * kGb + 3500);
  EXPECT_EQ(c_.lifetimeTraffic(), 12 * kGb + 3620);
  EXPECT_EQ(c_.rxRate, 0);
  // The session that follows on the new tunnel (its "connected" after the repair) keeps what the
  // new tunnel counted so far: the next tick reads on from it.
  startSessionStats(c_);
  // A start after the restart keeps the 120 already counted, rather than storing it, so the next
  // reading of 420 continues from it.
  EXPECT_EQ(c_.lifetimeTraffic(), 12 * kGb + 3620);
  Counters(std::pair{400, 20});
  loop_.Advance(1s);
  loop_.Drain();
  EXPECT_EQ(c_.lifetimeTraffic(), 12 * kGb + 3500 + 420);
  stopSessionStats(c_);
  c_.endSessionTraffic();
  EXPECT_EQ(store_->GetInt("lifetimeBytes"), 12 * kGb + 3920);
  // A second end finds nothing left to add.
  c_.endSessionTraffic();  // ended once only
  EXPECT_EQ(store_->GetInt("lifetimeBytes"), 12 * kGb + 3920);
}

}  // namespace
}  // namespace zivo::app
