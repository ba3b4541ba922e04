#include <gtest/gtest.h>

#include "app/core/connect/connect.h"
#include "app/core/connect/connect_fixture.h"
#include "base/bounds/bounds.h"

namespace zivo::app {
namespace {

class StateTest : public ConnectFixture {
 protected:
  // Runs `d` of virtual time in which the service answers every "connect" with the text
  // `answer` gives for its host (none: it says nothing).
  void Serve(std::chrono::nanoseconds d,
             std::function<std::optional<std::string>(const std::string& host)> answer) {
    for (; d > 0ns; d -= 50ms) {
      Pass(50ms);
      const auto sent = Connects();
      for (; served_ < sent.size(); ++served_)
        if (auto text = answer(sent[served_].first)) {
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
  static std::optional<std::string> NoResponse(const std::string&) { return "error:errNoResponse"; }

  std::size_t served_ = 0;
};

TEST_F(StateTest, TheTextsMoveTheState) {
  struct Row {
    const char* text;
    ConnState state;
    std::optional<std::int64_t> paused;
    std::optional<std::string> error;
    std::optional<std::string> hint;
  };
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
      {"paused:x", ConnState::disconnected, 0, "errTunnelPc", {}},
      {"disconnected", ConnState::disconnected, {}, "errTunnelPc", {}},
      {"something", ConnState::disconnected, {}, "errTunnelPc", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    onVpnStateEvent(c_, row.text);
    EXPECT_EQ(c_.state, row.state);
    EXPECT_EQ(c_.pausedUntil, row.paused);
    EXPECT_EQ(c_.errorCode, row.error);
    EXPECT_EQ(c_.stageHint, row.hint);
  }
  EXPECT_EQ(ReportNames(), (std::vector<std::string>{"awgBlocked", "connect_ok", "connect_fail"}));
  EXPECT_EQ(reports_[0].second, (nlohmann::json{{"server", nullptr}}));
}

TEST_F(StateTest, CountsAndTimesFromTheServiceOutOfRange) {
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
  EXPECT_EQ(c_.retryCount, 0);
  EXPECT_TRUE(c_.triedServers.empty());
  EXPECT_EQ(ReportCount("connect_fail"), 12);
  EXPECT_EQ(reports_.back().second.at("failovers"), 11);
  // Each server is marked bad for this network.
  const auto bad = nlohmann::json::parse(*store_->GetString("bad:wifi"));
  EXPECT_EQ(bad.size(), 3u);
}

TEST_F(StateTest, AFixedLocationOnlyRetries) {
  Servers({"a", "b", "c"});
  c_.chosenServer = "b";
  Start();
  Serve(120s, NoResponse);
  using Chain = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(this->Chain(), (Chain{{"b", 0}, {"b", 5}, {"b", 20}, {"b", 80}}));
  EXPECT_EQ(c_.state, ConnState::error);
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
  EXPECT_EQ(ok.at("failovers"), 1);
  EXPECT_EQ(ok.at("probeOk"), "");
  EXPECT_EQ(c_.connectTapAt, 0);
  EXPECT_EQ(store_->GetString("best:wifi").value_or("").substr(0, 2), "b|");
  // A second "connected" reports nothing and starts no second session.
  onVpnStateEvent(c_, "connected");
  EXPECT_EQ(ReportCount("connect_ok"), 1);
  EXPECT_EQ(sessions, 1);
}

TEST_F(StateTest, AnEarlierRunsTextWhilePreparingIsIgnored) {
  Servers({"a", "b"});
  c_.chosenServer = "a";
  c_.allServers[0].signupUrl = c_.visibleServers[0].signupUrl = "https://api.test";
  store_->Set("addr:a:devkey", "10.8.0.9/32");
  host_.delays["getPublicKey"] = 2s;
  Start();
  ASSERT_TRUE(c_.preparing);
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
      Pass(*row.refreshEnds - 1s);
      refresh.Set(true);
    }
    Pass(5s);
    ASSERT_EQ(Connects().size(), 2u);
    EXPECT_NE(Connects()[1].first, Connects()[0].first);
    EXPECT_NEAR(Connects()[1].second - failedAt, row.failoverAfter * 1000, 60);
    EXPECT_FALSE(c_.failoverWaiting);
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
      c_.chosenServer = failed.id;
      Start();
      Pass(1s);
    }
    refresh.Set(true);
    Pass(5s);
    const std::size_t want = row.reconnectSame ? 2 : 1;
    EXPECT_EQ(Connects().size(), want);
    EXPECT_EQ(Connects().back().first, failed.host);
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
    ports().reachable = [&](std::string url) -> Task<bool> {
      co_await sleep(1s);
      const auto& local = reachLocalUrls();
      co_return std::find(local.begin(), local.end(), url) != local.end() ? row.localOk
                                                                          : row.foreignOk;
    };
    onVpnStateEvent(c_, "error:" + row.code);
    Pass(2s);
    EXPECT_EQ(c_.state, ConnState::error);
    EXPECT_EQ(c_.errorCode, row.want);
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
  c_.retryTimer.Start(5s, [this] { retryConnect(c_, c_.visibleServers[0]); });
  armConnectWatchdog(c_, c_.visibleServers[1]);
  ASSERT_TRUE(c_.watchdog.pending());
  const std::size_t calls = host_.calls.size();
  c_.dispose();
  refresh.Set(true);
  Pass(90s);
  EXPECT_EQ(host_.calls.size(), calls);
}

}  // namespace
}  // namespace zivo::app
