/*
 * Drives the connect controller through the service's state texts on a virtual clock, then checks
 * the state, the error code, the pause time, the reports and the stored marks that follow. Each
 * test lists servers through the fixture and starts an attempt. It then feeds texts straight into
 * onVpnStateEvent, lets Serve answer each "connect" the host got, or lets a ServiceModel play the
 * service. Chain turns the recorded connects into server letters and whole seconds, which is how
 * the failovers and the 5, 15 and 60 s retries are checked. Tests that loop over rows share one
 * fixture, so each row resets what the one before it left behind.
 */
#include <gtest/gtest.h>

#include "app/core/connect/connect.h"
#include "app/core/connect/connect_fixture.h"
#include "app/core/reports/reports.h"
#include "base/bounds/bounds.h"

namespace zivo::app {
namespace {

// served_ carries across calls of Serve, so a connect is answered only once even when Serve runs
// again, and a row must zero it when it clears the calls.
class StateTest : public ConnectFixture {
 protected:
  // Runs `d` of virtual time in which the service answers every "connect" with the text
  // `answer` gives for its host (none: it says nothing).
  void Serve(std::chrono::nanoseconds d,
             std::function<std::optional<std::string>(const std::string& host)> answer) {
    // 50 ms steps: an answer comes at most 50 ms after its connect, so Chain's rounding to whole
    // seconds absorbs it.
    for (; d > 0ns; d -= 50ms) {
      Pass(50ms);
      const auto sent = Connects();
      for (; served_ < sent.size(); ++served_)
        if (auto text = answer(sent[served_].first)) {
          // "connecting" first, as the service sends it, so the following text finds the state
          // connecting and no stage hint kept.
          onVpnStateEvent(c_, "connecting");
          onVpnStateEvent(c_, *text);
        }
    }
  }
  // Each connect as the server's last address byte ("a" is 192.0.2.1) and the whole seconds
  // since the first one, rounded (the service answers within 50 ms).
  std::vector<std::pair<std::string, std::int64_t>> Chain() const {
    std::vector<std::pair<std::string, std::int64_t>> out;
    const auto sent = Connects();
    for (const auto& [host, at] : sent)
      out.emplace_back(std::string(1, static_cast<char>('a' + (host.back() - '1'))),
                       (at - sent.front().second + 500) / 1000);
    return out;
  }
  // The failure that leads to failover and retry; any other code ends the attempt at once.
  static std::optional<std::string> NoResponse(const std::string&) { return "error:errNoResponse"; }

  std::size_t served_ = 0;
};

TEST_F(StateTest, TheTextsMoveTheState) {
  Servers({"a"});
  c_.chosenServer = "a";
  Start();
  struct Row {
    const char* text;
    ConnState state;
    std::optional<std::int64_t> paused;
    std::optional<std::string> error;
    std::optional<std::string> hint;
  };
  // Each row is applied in turn, so it holds what the texts before it left. "phase:" and "note:"
  // texts return before the hint is cleared, so hintBackup survives them. Only "connecting" clears
  // it when it is hintBackup. Any other state text clears it, and "phase:backup" sets it only
  // while connecting.
  const std::vector<Row> rows = {
      {"connecting", ConnState::connecting, {}, {}, {}},
      {"phase:backup", ConnState::connecting, {}, {}, "hintBackup"},
      {"phase:other", ConnState::connecting, {}, {}, "hintBackup"},
      {"note:awgBlocked", ConnState::connecting, {}, {}, "hintBackup"},
      {"connecting", ConnState::connecting, {}, {}, {}},
      {"connected", ConnState::connected, {}, {}, {}},
      {"phase:backup", ConnState::connected, {}, {}, {}},
      {"paused:1700000600000", ConnState::disconnected, 1700000600000, {}, {}},
      {"error:errTunnelPc", ConnState::error, {}, "errTunnelPc", {}},
      {"phase:backup", ConnState::error, {}, "errTunnelPc", {}},
      // The answer to the disconnect with which the app ended the failed run.
      {"disconnected", ConnState::error, {}, "errTunnelPc", {}},
      {"paused:x", ConnState::disconnected, 0, "errTunnelPc", {}},
      {"disconnected", ConnState::disconnected, {}, "errTunnelPc", {}},
      {"something", ConnState::disconnected, {}, "errTunnelPc", {}},
  };
  // After errTunnelPc the app ends the run itself, so the "disconnected" that answers keeps the
  // error shown. A "paused:" text does not clear the error code, and "x" does not parse, so the
  // pause reads 0.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    onVpnStateEvent(c_, row.text);
    loop_.Drain();
    EXPECT_EQ(c_.state, row.state);
    EXPECT_EQ(c_.pausedUntil, row.paused);
    EXPECT_EQ(c_.errorCode, row.error);
    EXPECT_EQ(c_.stageHint, row.hint);
  }
  // The note is reported under its own name with only the server, and the error row's failure is
  // the single connect_fail.
  EXPECT_EQ(ReportNames(), (std::vector<std::string>{"awgBlocked", "connect_ok", "connect_fail"}));
  EXPECT_EQ(reports_[0].second, (nlohmann::json{{"server", "a"}}));
}

TEST_F(StateTest, CountsAndTimesFromTheServiceOutOfRange) {
  // The rows expect the sum of rx and tx to be added to the lifetime total only when it is above
  // zero, and to stop at the highest int64 rather than wrap.
  struct Bytes {
    const char* trace;
    std::int64_t rx, tx;
    std::optional<std::int64_t> stored;  // "lifetimeBytes" after the end of the session
  } bytes[] = {
      {"a session", 5, 7, 12},
      {"nothing moved", 0, 0, std::nullopt},
      {"a negative count is none", -5, 0, std::nullopt},
      {"both at the highest", INT64_MAX, INT64_MAX, INT64_MAX},
      {"both at the lowest", INT64_MIN, INT64_MIN, std::nullopt},
  };
  for (const Bytes& b : bytes) {
    SCOPED_TRACE(b.trace);
    store_->Remove("lifetimeBytes");
    c_.sessionRx = b.rx;
    c_.sessionTx = b.tx;
    onVpnStateEvent(c_, "disconnected");
    EXPECT_EQ(store_->GetInt("lifetimeBytes"), b.stored);
  }

  // ParseMs takes only digits inside 0..kMaxUnixMs. One past that, a negative value, or a number
  // from_chars cannot hold in an int64 all read as 0.
  const std::string last = std::to_string(base::kMaxUnixMs);
  const std::string past = std::to_string(base::kMaxUnixMs + 1);
  struct Pause {
    std::string text;
    std::int64_t until;
  } pauses[] = {
      {"paused:" + last, base::kMaxUnixMs},
      {"paused:" + past, 0},
      {"paused:9223372036854775807", 0},
      {"paused:-9223372036854775808", 0},
      {"paused:-1", 0},
      {"paused:9223372036854775808", 0},
  };
  for (const Pause& p : pauses) {
    SCOPED_TRACE(p.text);
    onVpnStateEvent(c_, p.text);
    EXPECT_EQ(c_.pausedUntil, p.until);
  }
}

// Automatic choice: each errNoResponse fails over to an untried server. When none is left, the
// retry timer waits 5, 15, then 60 s and starts the chain again with a cleared tried set. So
// connects come at 0, 5, 5 + 15 = 20 and 20 + 60 = 80 s, three each.
TEST_F(StateTest, ThreeServersFailOverThenRetryAfter5_15And60Seconds) {
  Servers({"a", "b", "c"});
  Start();
  Serve(120s, NoResponse);
  using Chain = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(this->Chain(), (Chain{{"a", 0},
                                  {"b", 0},
                                  {"c", 0},  // failovers
                                  {"a", 5},
                                  {"b", 5},
                                  {"c", 5},  // first retry
                                  {"a", 20},
                                  {"b", 20},
                                  {"c", 20},  // second
                                  {"a", 80},
                                  {"b", 80},
                                  {"c", 80}}));
  EXPECT_EQ(c_.state, ConnState::error);
  EXPECT_EQ(c_.errorCode, "errNoResponse");
  // cancelRetryTimers on the final error zeroes the retry count and clears the tried servers for
  // the next tap.
  EXPECT_EQ(c_.retryCount, 0);
  EXPECT_TRUE(c_.triedServers.empty());
  // One connect_fail for each of the 12 connects, and the last report counts 11 failovers, one for
  // every connect after the first.
  EXPECT_EQ(ReportCount("connect_fail"), 12);
  EXPECT_EQ(reports_.back().second.at("failovers"), 11);
  // Each server is marked bad for this network.
  const auto bad = nlohmann::json::parse(*store_->GetString("bad:wifi"));
  EXPECT_EQ(bad.size(), 3u);
}

// A chosen server is not "auto", so nextFailoverServer gives none and only the retries remain: 0,
// 5, 20 and 80 s on b.
TEST_F(StateTest, AFixedLocationOnlyRetries) {
  Servers({"a", "b", "c"});
  c_.chosenServer = "b";
  Start();
  Serve(120s, NoResponse);
  using Chain = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(this->Chain(), (Chain{{"b", 0}, {"b", 5}, {"b", 20}, {"b", 80}}));
  EXPECT_EQ(c_.state, ConnState::error);
}

// The connect against a service whose runs give up after G seconds, also when a run outlasts the
// watchdog: one failure per attempt, the Part's retries, and no run of the service goes on that
// the app has left; once the error is final nothing connects again.
TEST_F(StateTest, AConnectEndsAgainstASlowService) {
  // giveUp is when the model's run gives up by itself. chain lists the expected server and second
  // of each connect, compared within one second.
  struct Row {
    std::chrono::seconds giveUp;
    std::vector<std::string> servers;
    bool automatic;
    std::vector<std::pair<std::string, std::int64_t>> chain;  // server, second of its connect
  };
  using Chain = std::vector<std::pair<std::string, std::int64_t>>;
  // One server, run gives up at 20 s: each failure comes at the give-up, then the retry delay
  // follows. That gives 0, 20 + 5 = 25, 45 + 15 = 60 and 80 + 60 = 140.
  const Chain fixed20 = {{"a", 0}, {"a", 25}, {"a", 60}, {"a", 140}};
  // Runs that outlast 30 s fail 30 s in, whatever the give-up: 30 + 5 = 35, 65 + 15 = 80, 110 + 60
  // = 170.
  const Chain fixedLong = {{"a", 0}, {"a", 35}, {"a", 80}, {"a", 170}};
  // Two automatic servers, give-up 20 s: a fails at 20 and b follows at once; b fails at 40 and
  // the retry waits 5 s, so a is at 45 and b at 65. The same goes on with 15 and 60 s waits.
  const Chain two20 = {{"a", 0},   {"b", 20},  {"a", 45},  {"b", 65},
                       {"a", 100}, {"b", 120}, {"a", 200}, {"b", 220}};
  // As two20, but each failure comes 30 s after its connect, for example a at 65, b at 95, and b
  // failing at 125, then 15 s before a at 140.
  const Chain twoLong = {{"a", 0},   {"b", 30},  {"a", 65},  {"b", 95},
                         {"a", 140}, {"b", 170}, {"a", 260}, {"b", 290}};
  const std::vector<Row> rows = {
      {20s, {"a"}, true, fixed20},          {20s, {"a"}, false, fixed20},
      {20s, {"a", "b"}, false, fixed20},    {20s, {"a", "b"}, true, two20},
      {45s, {"a"}, true, fixedLong},        {45s, {"a"}, false, fixedLong},
      {45s, {"a", "b"}, false, fixedLong},  {45s, {"a", "b"}, true, twoLong},
      {100s, {"a"}, true, fixedLong},       {100s, {"a"}, false, fixedLong},
      {100s, {"a", "b"}, false, fixedLong}, {100s, {"a", "b"}, true, twoLong},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "G " << row.giveUp.count() << " s, " << row.servers.size()
                                      << " servers, " << (row.automatic ? "automatic" : "fixed"));
    host_.calls.clear();
    reports_.clear();
    served_ = 0;
    c_.state = ConnState::disconnected;
    c_.errorCode.reset();
    store_->Remove("bad:wifi");
    Servers(row.servers);
    c_.chosenServer = row.automatic ? "auto" : "a";
    // Both calls take 50 ms, so the service's runs and the app's calls overlap as they would over
    // the pipe.
    host_.delays["connect"] = 50ms;
    host_.delays["disconnect"] = 50ms;
    ServiceModel service(host_, c_);
    service.giveUp = row.giveUp;

    Start();
    // Through the chain: a second into every wait before a retry the service's run has ended.
    int waits = 0, runsDuringAWait = 0;
    bool waiting = false, final = false;
    // 4,800 steps of 250 ms bound the loop at 20 minutes of virtual time. A second into each new
    // retry wait the model must have no run going, since Failed ends the service run before it
    // waits.
    for (int i = 0; i < 20 * 60 * 4 && !final; ++i) {
      Pass(250ms);
      if (c_.retryTimer.pending() && !waiting) {
        Pass(1s);
        ++waits;
        runsDuringAWait += service.running();
      }
      waiting = c_.retryTimer.pending();
      final = c_.state == ConnState::error;
    }
    ASSERT_TRUE(final);
    const Chain chain = this->Chain();
    ASSERT_EQ(chain.size(), row.chain.size()) << ::testing::PrintToString(chain);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i].first, row.chain[i].first) << i;
      EXPECT_NEAR(chain[i].second, row.chain[i].second, 1) << i;
    }
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(runsDuringAWait, 0);
    // A retry starts a run afresh; a failover's connect replaces the run it leaves.
    ASSERT_EQ(service.replaced.size(), chain.size());
    for (std::size_t i = 1; i < chain.size(); ++i)
      EXPECT_EQ(service.replaced[i], chain[i].first == "b" && row.giveUp > 30s) << i;
    EXPECT_EQ(ReportCount("connect_fail"), static_cast<long>(chain.size()));

    // After the final error: the run is ended and for 20 minutes nothing connects or moves.
    std::vector<ConnState> seen;
    // The listener records every state a change notifies, to show that after the final error
    // nothing moves off it.
    const std::uint64_t listener = c_.addListener([&] { seen.push_back(c_.state); });
    Pass(1s);
    EXPECT_FALSE(service.running());
    EXPECT_EQ(service.state(), "disconnected");
    Pass(20min);
    c_.removeListener(listener);
    EXPECT_EQ(Connects().size(), chain.size());
    EXPECT_EQ(c_.state, ConnState::error);
    EXPECT_EQ(c_.errorCode, "errNoResponse");
    for (ConnState s : seen)
      EXPECT_EQ(s, ConnState::error);
    host_.act = nullptr;
  }
}

// A switch of location whose new server fails before the service takes it ends the old tunnel
// before the error shows, so what the window says is what is in force.
TEST_F(StateTest, AFailedSwitchEndsTheOldTunnelBeforeTheError) {
  struct Row {
    const char* name;
    std::function<void()> breakB;
    std::string error;
  };
  // Two ways for the switch to b to fail: the service refuses the map, or b's sign-up fails before
  // any connect is sent.
  const std::vector<Row> rows = {
      {"the service refuses the map",
       [&] { host_.answers["connect"] = MethodResponse::Error("unavailable", "port: range"); },
       "errTunnelPc"},
      {"the sign-up at b's account service fails",
       [&] {
         // Index 1 is b in both lists, and an account server of its own makes the attempt sign up
         // before connecting.
         for (auto* list : {&c_.allServers, &c_.visibleServers})
           (*list)[1].signupUrl = "https://other.test";
         ports().signUpDevice = [](AppController&, ServerEntry, std::string) -> Task<SignUpResult> {
           co_return std::unexpected(AccountApiError{"errSignupFailed", "refused"});
         };
       },
       "errSignupFailed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host_.answers["connect"] = MethodResponse::Success({});
    Servers({"a", "b"});
    c_.chosenServer = "a";
    c_.state = ConnState::disconnected;
    ServiceModel service(host_, c_);
    service.connects = true;
    service.giveUp = 2s;
    int sessionsStopped = 0;
    // Counts stops, so the old tunnel's session statistics are shown to end with the failed
    // switch.
    ports().stopSessionStats = [&](AppController&) { ++sessionsStopped; };
    Start();
    Pass(3s);
    ASSERT_EQ(c_.state, ConnState::connected);
    row.breakB();
    host_.calls.clear();
    c_.selectServer("b");
    Pass(1s);
    EXPECT_EQ(c_.state, ConnState::error);
    EXPECT_EQ(c_.errorCode, row.error);
    EXPECT_FALSE(service.running());
    EXPECT_EQ(service.state(), "disconnected");
    EXPECT_GE(sessionsStopped, 1);
    Pass(10s);
    // The model's "disconnected" for the old tunnel answers the app's own end, so the error stays.
    EXPECT_EQ(c_.state, ConnState::error);  // the old tunnel's "disconnected" leaves it
    EXPECT_FALSE(c_.watchdog.pending());
    host_.act = nullptr;
  }
}

// The bytes of a session that ends in an error are kept in the lifetime total.
TEST_F(StateTest, ASessionEndedByAnErrorCountsInTheLifetimeTotal) {
  Servers({"a"});
  c_.chosenServer = "a";
  // The stored total 1000 plus 5,000,000,000 + 7 from this session gives 5,000,001,007. The later
  // "disconnected" must not add the session again.
  store_->Set("lifetimeBytes", std::int64_t{1000});
  Start();
  onVpnStateEvent(c_, "connected");
  c_.sessionRx = 5'000'000'000;
  c_.sessionTx = 7;
  onVpnStateEvent(c_, "error:errAuth");
  EXPECT_EQ(c_.state, ConnState::error);
  EXPECT_EQ(store_->GetInt("lifetimeBytes"), 5'000'001'007);
  EXPECT_EQ(c_.lifetimeTraffic(), 5'000'001'007);
  onVpnStateEvent(c_, "disconnected");  // counted once
  EXPECT_EQ(c_.lifetimeTraffic(), 5'000'001'007);
}

// An app that starts while the tunnel is up names the server of its last connect, or none; it
// reports no outcome of a connect this run did not make.
TEST_F(StateTest, ATunnelUpAtStartNamesOnlyTheServerOfTheLastConnect) {
  struct Row {
    std::optional<std::string> stored;
    std::optional<std::string> shown;
  };
  // The stored last-connect server is shown only while it is still listed: "b" is, "gone" is not,
  // and none gives none.
  for (const Row& row :
       {Row{"b", "b"}, Row{std::nullopt, std::nullopt}, Row{"gone", std::nullopt}}) {
    SCOPED_TRACE(row.stored.value_or("none"));
    Servers({"a", "b"});
    c_.chosenServer = "auto";
    c_.state = ConnState::disconnected;
    c_.currentServer.reset();
    // No attempt and no tap in this run, so Connected reports nothing and remembers no server
    // outcome, which best:wifi staying empty shows.
    c_.attemptSeq = 0;
    c_.connectTapAt = 0;
    host_.calls.clear();
    reports_.clear();
    store_->Remove("best:wifi");
    store_->Remove(std::string(kConnectServerKey));
    if (row.stored)
      store_->Set(std::string(kConnectServerKey), *row.stored);
    onVpnStateEvent(c_, "connected");
    EXPECT_EQ(c_.state, ConnState::connected);
    const auto shown = c_.currentOrBestServer();
    EXPECT_EQ(shown ? std::optional(shown->id) : std::nullopt, row.shown);
    EXPECT_TRUE(reports_.empty());
    EXPECT_FALSE(store_->GetString("best:wifi"));
    // Picking the server in use leaves the tunnel; another one moves it.
    if (row.shown) {
      // Choosing the server already in use sends no connect; choosing a sends one to a's host and
      // stores a as the last connect.
      c_.selectServer(*row.shown);
      loop_.Drain();
      EXPECT_EQ(host_.Count("connect"), 0);
    }
    c_.selectServer("a");
    Pass(1s);
    ASSERT_EQ(Connects().size(), 1u);
    EXPECT_EQ(Connects()[0].first, "192.0.2.1");
    EXPECT_EQ(store_->GetString(std::string(kConnectServerKey)), "a");
    // The connect to a armed timers that must not fire during the next row.
    internal::cancelRetryTimers(c_);
  }
}

TEST_F(StateTest, AStopDuringAFailingSignUpLeavesNoError) {
  Servers({"a"});
  c_.chosenServer = "a";
  for (auto* list : {&c_.allServers, &c_.visibleServers})
    (*list)[0].signupUrl = "https://api.test";
  // The sign-up answers only after 2 s, so the stop lands while the attempt is still preparing.
  ports().signUpDevice = [](AppController&, ServerEntry, std::string) -> Task<SignUpResult> {
    co_await sleep(2s);
    co_return std::unexpected(AccountApiError{"errSignupFailed", "refused"});
  };
  Start();
  ASSERT_TRUE(c_.preparing);
  // The stop must keep the late sign-up failure from turning into an error or a connect.
  spawn(stopVpn(c_));
  Pass(3s);
  EXPECT_EQ(c_.state, ConnState::disconnected);
  EXPECT_EQ(c_.errorCode, std::nullopt);
  EXPECT_EQ(host_.Count("connect"), 0);
}

// A stop while the "connect" call is on its way: the service may take the stop first and the
// connect after it, so the answer of the connect brings a second "disconnect" and no watchdog.
TEST_F(StateTest, AStopWhileTheConnectIsOnItsWay) {
  Servers({"a"});
  c_.chosenServer = "a";
  ServiceModel service(host_, c_);
  // The stop's disconnect arrives first; when the connect answers, a second disconnect ends the
  // run it started, and no watchdog is armed.
  host_.delays["connect"] = 1s;  // the stop's call overtakes it
  Start();
  ASSERT_EQ(host_.Count("connect"), 1);
  ASSERT_FALSE(c_.preparing);
  spawn(stopVpn(c_));
  Pass(3s);
  EXPECT_EQ(host_.Count("disconnect"), 2);
  EXPECT_FALSE(service.running());
  EXPECT_FALSE(c_.watchdog.pending());
  EXPECT_EQ(c_.state, ConnState::disconnected);
  Pass(60s);
  EXPECT_EQ(host_.Count("connect"), 1);
  EXPECT_EQ(c_.state, ConnState::disconnected);
  host_.act = nullptr;
}

// The v1 queue keeps one AmneziaWG outcome per attempt, the attempt's whose report began, also
// when the next attempt started while the report waited for the host.
TEST_F(StateTest, OneAmneziaWgOutcomePerAttempt) {
  Servers({"a", "b"});
  // The queue's clock is fixed at 1000 so its entries do not depend on the time.
  c_.reportQueue.Set(std::make_unique<ReportQueue>(*store_, [] { return std::int64_t{1000}; }));
  store_->Set("apiRegistered:devkey", true);
  host_.answers["transport"] = MethodResponse::Success("awg");
  host_.answers["awgInfo"] = MethodResponse::Success(ChannelMap{{"port", std::int32_t{0}}});
  // The AmneziaWG details arrive 500 ms late, so a's report is still waiting when b's attempt
  // starts. a's entry must still name a.
  host_.delays["awgInfo"] = 500ms;
  ports().sendReport = [](AppController& c, std::string name, nlohmann::json extras) {
    spawn(sendConnectReport(c, std::move(name), std::move(extras), ReportBackend{}));
  };
  Start();
  Pass(5s);
  ASSERT_EQ(Connects().size(), 1u);
  onVpnStateEvent(c_, "note:awgNoHandshake");
  // A second server in automatic mode makes this failure a failover rather than a retry.
  onVpnStateEvent(c_, "error:errNoResponse");  // fails over to b at once
  Pass(1s);
  ASSERT_EQ(Connects().size(), 2u);
  onVpnStateEvent(c_, "error:errNoResponse");  // b's own failure, without a note
  Pass(2s);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const nlohmann::json& e : loadReportQueue(*c_.reportQueue.get()))
    entries.emplace_back(e.at("exit").get<std::string>(), e.at("result").get<std::string>());
  // One entry per attempt, each under its own server, b's included though no note came for it.
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"a", "no_handshake"},
                                                                       {"b", "no_handshake"}}));
}

TEST_F(StateTest, ASuccessEndsTheChain) {
  Servers({"a", "b"});
  int sessions = 0;
  ports().startSessionStats = [&](AppController&) { ++sessions; };
  Start();
  Serve(30s, [](const std::string& host) -> std::optional<std::string> {
    return host == "192.0.2.2" ? "connected" : "error:errNoResponse";
  });
  EXPECT_EQ(c_.state, ConnState::connected);
  EXPECT_EQ(c_.currentServer->id, "b");
  EXPECT_FALSE(c_.watchdog.pending());
  EXPECT_FALSE(c_.retryServer);
  const nlohmann::json& ok = reports_.back().second;
  EXPECT_EQ(reports_.back().first, "connect_ok");
  EXPECT_EQ(ok.at("server"), "b");
  // One failover, from a to b; connectTapAt is cleared once the connect counts as done.
  EXPECT_EQ(ok.at("failovers"), 1);
  EXPECT_EQ(ok.at("probeOk"), "");
  EXPECT_EQ(c_.connectTapAt, 0);
  // Success marks b as the best for this network; the stored value begins with the id and a bar.
  EXPECT_EQ(store_->GetString("best:wifi").value_or("").substr(0, 2), "b|");
  // A second "connected" reports nothing and starts no second session.
  onVpnStateEvent(c_, "connected");
  EXPECT_EQ(ReportCount("connect_ok"), 1);
  EXPECT_EQ(sessions, 1);
}

TEST_F(StateTest, AnEarlierRunsTextWhilePreparingIsIgnored) {
  Servers({"a", "b"});
  c_.chosenServer = "a";
  // A's own account server and a stored address, with a 2 s key fetch, keep the attempt preparing.
  c_.allServers[0].signupUrl = c_.visibleServers[0].signupUrl = "https://api.test";
  store_->Set("addr:a:devkey", "10.8.0.9/32");
  host_.delays["getPublicKey"] = 2s;
  Start();
  ASSERT_TRUE(c_.preparing);
  // Both texts come from an earlier run while this attempt prepares; Connected and ServiceError
  // both return early then, so nothing changes.
  for (const char* text : {"connected", "error:errNoResponse"}) {
    SCOPED_TRACE(text);
    onVpnStateEvent(c_, text);
    EXPECT_EQ(c_.state, ConnState::connecting);
    EXPECT_TRUE(c_.preparing);
    EXPECT_TRUE(reports_.empty());
    EXPECT_FALSE(store_->GetString("bad:wifi"));
  }
  Pass(3s);
  EXPECT_EQ(Connects().size(), 1u);
  onVpnStateEvent(c_, "connected");
  EXPECT_EQ(c_.state, ConnState::connected);
}

TEST_F(StateTest, AFailoverWaitsForTheRunningRefresh) {
  struct Row {
    const char* name;
    std::optional<std::chrono::seconds> refreshEnds;  // none: never
    std::int64_t failoverAfter;
  };
  // The failover waits for the running refresh but no longer than the wait cap: after 2 s when it
  // ends then, after 4 s when it never does.
  for (const Row& row : {Row{"ends after 2 s", 2s, 2}, Row{"never ends", std::nullopt, 4}}) {
    SCOPED_TRACE(row.name);
    Servers({"a", "b"});
    Refresh refresh;
    ports().configRefresh = [&](AppController&) { return std::optional(refresh); };
    Start();
    Pass(3s);
    ASSERT_EQ(Connects().size(), 1u);
    const std::int64_t failedAt = SteadyMs();
    onVpnStateEvent(c_, "error:errNoResponse");
    EXPECT_TRUE(c_.failoverWaiting);
    Pass(1s);
    if (row.refreshEnds) {
      // The refresh ends 1 s + (2 s - 1 s) = 2 s after the failure.
      Pass(*row.refreshEnds - 1s);
      refresh.Set(true);
    }
    Pass(5s);
    ASSERT_EQ(Connects().size(), 2u);
    EXPECT_NE(Connects()[1].first, Connects()[0].first);
    EXPECT_NEAR(Connects()[1].second - failedAt, row.failoverAfter * 1000, 60);
    EXPECT_FALSE(c_.failoverWaiting);
    // Settles the refresh left open, and the "connected" ends the chain before the next row.
    refresh.Set(false);
    host_.calls.clear();
    onVpnStateEvent(c_, "connected");
  }
}

TEST_F(StateTest, AFailoverOvertakenWhileItWaitsDoesNothing) {
  struct Row {
    const char* name;
    bool reconnectSame;  // a stop and a new connect to the same server
  };
  // After the stop, or a new connect to the same server, the state and the server can look as
  // before the failure. Only the changed attempt number tells failoverAfterRefresh to give up.
  for (const Row& row : {Row{"stopped", false}, Row{"stopped and connected again", true}}) {
    SCOPED_TRACE(row.name);
    host_.calls.clear();
    Servers({"a", "b"});
    c_.state = ConnState::disconnected;
    Refresh refresh;
    ports().configRefresh = [&](AppController&) { return std::optional(refresh); };
    Start();
    Pass(3s);
    const ServerEntry failed = *c_.currentServer;
    onVpnStateEvent(c_, "error:errNoResponse");
    spawn(stopVpn(c_));
    loop_.Drain();
    EXPECT_EQ(c_.state, ConnState::disconnected);  // nothing else would end the connecting
    if (row.reconnectSame) {
      // The failed server is chosen again, so the new attempt connects to its host, not to the
      // failover's.
      c_.chosenServer = failed.id;
      Start();
      Pass(1s);
    }
    refresh.Set(true);
    Pass(5s);
    const std::size_t want = row.reconnectSame ? 2 : 1;
    // No connect from the failover: one for the first attempt, plus one for the reconnect when
    // there is one.
    EXPECT_EQ(Connects().size(), want);
    EXPECT_EQ(Connects().back().first, failed.host);
    // Back to automatic and disconnected with no timers, the start the next row expects.
    c_.chosenServer = "auto";
    onVpnStateEvent(c_, "disconnected");
    internal::cancelRetryTimers(c_);
  }
}

TEST_F(StateTest, TheFinalErrorIsRefinedForTheNetwork) {
  struct Row {
    const char* name;
    ChannelMap net;
    std::string code;
    bool localOk, foreignOk;
    std::string want;
    bool checked;
  };
  // MCC 250 with a mobile network is the only case that runs the reachability check; 262 is not
  // checked.
  const ChannelMap mobileRu{{"net", "mobile"}, {"mccmnc", "25001"}};
  const std::vector<Row> rows = {
      {"no network", {{"net", "none"}}, "errNoResponse", true, true, "errNoInternet", false},
      {"no network, sign-up",
       {{"net", "none"}},
       "errSignupUnreachable",
       true,
       true,
       "errNoInternet",
       false},
      {"only domestic sites", mobileRu, "errNoResponse", true, false, "errApprovedOnly", true},
      {"everything answers", mobileRu, "errNoResponse", true, true, "errNoResponse", true},
      {"another country",
       {{"net", "mobile"}, {"mccmnc", "26201"}},
       "errNoResponse",
       true,
       false,
       "errNoResponse",
       false},
      {"another code", {{"net", "none"}}, "errTunnelPc", true, true, "errTunnelPc", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reports_.clear();
    host_.answers["netInfo"] = MethodResponse::Success(row.net);
    // Each address answers after 1 s, by its list: local addresses give localOk, others foreignOk.
    // The 2 s pass covers the check.
    ports().reachable = [&](std::string url) -> Task<bool> {
      co_await sleep(1s);
      const auto& local = reachLocalUrls();
      co_return std::find(local.begin(), local.end(), url) != local.end() ? row.localOk
                                                                          : row.foreignOk;
    };
    // The failure of an attempt with no retry left.
    Servers({"a"});
    c_.chosenServer = "a";
    c_.state = ConnState::disconnected;
    Start();
    // With no retry server the failure is final right away, so the refinement runs.
    c_.retryServer.reset();
    onVpnStateEvent(c_, "error:" + row.code);
    Pass(2s);
    EXPECT_EQ(c_.state, ConnState::error);
    EXPECT_EQ(c_.errorCode, row.want);
    // The check is known to have run only by approved_check being the last report.
    const bool checked = ReportNames().back() == "approved_check";
    EXPECT_EQ(checked, row.checked);
    if (checked) {
      EXPECT_EQ(reports_.back().second,
                (nlohmann::json{{"foreignOk", row.foreignOk}, {"localOk", row.localOk}}));
    }
  }
}

TEST_F(StateTest, OtherCodesNeitherFailOverNorRetryNorMark) {
  Servers({"a", "b"});
  Start();
  // errAuth goes straight to the final error: no failover to b, no retry, no bad mark.
  Serve(30s, [](const std::string&) { return std::optional<std::string>("error:errAuth"); });
  EXPECT_EQ(Connects().size(), 1u);
  EXPECT_EQ(c_.state, ConnState::error);
  EXPECT_EQ(c_.errorCode, "errAuth");
  EXPECT_FALSE(store_->GetString("bad:wifi"));
  EXPECT_FALSE(c_.retryTimer.pending());
}

TEST_F(StateTest, DisconnectedAfterABlockAdsChangeConnectsAgain) {
  Servers({"a"});
  c_.chosenServer = "a";
  c_.state = ConnState::connected;
  // A pending reconnect makes the next "disconnected" start a new connection.
  c_.reconnectPending = true;
  onVpnStateEvent(c_, "disconnected");
  Pass(1s);
  EXPECT_FALSE(c_.reconnectPending);
  EXPECT_EQ(Connects().size(), 1u);
}

TEST_F(StateTest, AControllerDisposedWithEverythingPending) {
  // A watchdog, a retry and a failover waiting for a refresh, all pending at the end.
  Servers({"a", "b"});
  Refresh refresh;
  ports().configRefresh = [&](AppController&) { return std::optional(refresh); };
  Start();
  Pass(3s);
  onVpnStateEvent(c_, "error:errNoResponse");
  ASSERT_TRUE(c_.failoverWaiting);
  c_.retryServer = c_.visibleServers[0];
  // A retry, a failover waiting on the refresh and a watchdog are all armed before the controller
  // is disposed.
  c_.retryTimer.Start(5s, [this] { retryConnect(c_, c_.visibleServers[0]); });
  armConnectWatchdog(c_, c_.visibleServers[1]);
  ASSERT_TRUE(c_.watchdog.pending());
  const std::size_t calls = host_.calls.size();
  // After dispose every pending task and timer checks the lifetime token, so the refresh ending
  // and 90 s passing send nothing more.
  c_.dispose();
  refresh.Set(true);
  Pass(90s);
  EXPECT_EQ(host_.calls.size(), calls);
}

}  // namespace
}  // namespace zivo::app
