/*
 * Tests of the connect flow, in two parts. The pure helpers that build the connect map are checked
 * against tables: IPv4 parsing, the derived variant addresses, the parameter sets around a switch,
 * and the allowed IPs. The flow itself runs on the fixture's virtual time, with the desktop
 * program's answers scripted per method. Each flow test drives a press, a start or a state text,
 * lets time pass, and then reads the host's recorded calls, the reports, the log and the
 * controller's fields.
 */
#include "app/core/connect/connect.h"

#include <gtest/gtest.h>

#include "app/core/connect/connect_fixture.h"

namespace zivo::app {
namespace {

TEST(ConnectArgsTest, VariantAddressesAndIpv4) {
  struct Row {
    const char* client;
    const char* subnet;
    std::optional<std::string> want;
  };
  const std::vector<Row> rows = {
      {"10.8.1.5/32", "10.20.0.0/16", "10.20.1.5/32"},
      {"10.9.0.1/32", "10.20.0.0/16", std::nullopt},
      {"10.8.255.255/32", "10.20.255.0/24", "10.21.254.255/32"},
      {"10.8.0.2", "10.9.0.0/24", "10.9.0.2/32"},
      {"10.7.255.255/32", "10.20.0.0/16", std::nullopt},  // below 10.8.0.0
      {"10.8.0.2/32", "10.20.0/16", std::nullopt},
      {"10.8.0.256/32", "10.20.0.0/16", std::nullopt},
      {" 10.8.0.3 /32", "10.20.0.0", "10.20.0.3/32"},
      {"10.8.0.2/32", "255.255.255.255/32", "0.0.0.1/32"},  // bytes taken modulo 256
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.client) + " in " + row.subnet);
    AwgVariant v;
    v.subnet = row.subnet;
    EXPECT_EQ(variantClientAddress(v, row.client), row.want);
  }
  // The first octet is the highest byte.
  EXPECT_EQ(parseIpv4("1.2.3.4"), 0x01020304u);
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "1..3.4", "a.b.c.d", "1.2.3.-4", ""})
    EXPECT_EQ(parseIpv4(bad), std::nullopt) << bad;
}

// Here the switch is at 10000 and the window is 1800, so both sets are offered from 8200 through
// 11800, both ends included. The current set comes first before the switch and the next set from
// it on. Outside the window only one set is offered.
TEST(ConnectArgsTest, ParameterSetsAroundASwitch) {
  const StringMap current{{"Jc", "1"}}, next{{"Jc", "2"}};
  using Sets = std::vector<StringMap>;
  const std::vector<std::pair<std::int64_t, Sets>> rows = {
      {8199, {current}},        {8200, {current, next}},  {9999, {current, next}},
      {10000, {next, current}}, {11800, {next, current}}, {11801, {next}},
  };
  for (const auto& [now, want] : rows)
    EXPECT_EQ(awgParamsForNow(current, next, 10000, 1800, now), want) << now;
  // Without a next set, or without a switch time, only the current set is offered, even inside the
  // window.
  EXPECT_EQ(awgParamsForNow(current, std::nullopt, 10000, 1800, 10000), Sets{current});
  EXPECT_EQ(awgParamsForNow(current, next, std::nullopt, 1800, 10000), Sets{current});
}

// The IPv6 address and the entries that are not dotted IPv4 are dropped. Without routes the result
// stays none, even when DNS servers are given.
TEST(ConnectArgsTest, AllowedIpsKeepTheIpv4DnsServersInTheTunnel) {
  EXPECT_EQ(allowedIpsWithDns("10.0.0.0/8, 172.16.0.0/12", {"10.7.0.53", "2001:db8::53"}),
            "10.0.0.0/8, 172.16.0.0/12, 10.7.0.53/32");
  EXPECT_EQ(allowedIpsWithDns(std::nullopt, {"10.7.0.53"}), std::nullopt);
  EXPECT_EQ(allowedIpsWithDns("10.0.0.0/8", {"1.2.3", "dns.test"}), "10.0.0.0/8");
}

TEST(ConnectArgsTest, TheFirstUsableV3VariantReplacesTheMainPort) {
  ServerEntry s = TestServer("v", "192.0.2.9");
  s.decoy = "main";
  s.awg = {{"Jc", "4"}};
  s.awgAlt.push_back({.port = 4500, .subnet = "10.30.0.0/16", .awg = {{"Jc", "5"}}});
  s.awgV3.push_back({.port = 993, .subnet = "10.20.0.0/16", .decoy = "v3", .awg = {{"Jc", "7"}}});
  ConnectInputs in{.clientAddress = "10.8.1.5/32", .dns = "10.8.0.1"};
  ChannelMap args = buildConnectArgs(s, in, 0);
  EXPECT_EQ(args.at("port"), ChannelValue(std::int32_t{993}));
  EXPECT_EQ(args.at("clientAddress"), ChannelValue("10.20.1.5/32"));
  EXPECT_EQ(args.at("awg"), ChannelValue(ChannelMap{{"Jc", "7"}}));
  EXPECT_EQ(args.at("decoy"), ChannelValue("v3"));
  EXPECT_EQ(args.at("awgAlt"), ChannelValue(ChannelList{}));
  EXPECT_FALSE(args.contains("awgV3"));

  // A V3 variant whose address cannot be derived leaves the main port and the alternates.
  in.clientAddress = "10.9.0.1/32";
  s.awgAlt.front().subnet = "10.9.0.0/24";
  args = buildConnectArgs(s, in, 0);
  EXPECT_EQ(args.at("port"), ChannelValue(std::int32_t{51820}));
  EXPECT_EQ(args.at("decoy"), ChannelValue("main"));
  EXPECT_EQ(args.at("awgAlt"), ChannelValue(ChannelList{}));  // the variant has no address either
}

class ConnectFlowTest : public ConnectFixture {};

// Each row sets the state and the pause, presses once, and compares the host's method calls in
// order. A connecting state gives no call at all.
TEST_F(ConnectFlowTest, APressByState) {
  Servers({"a"});
  struct Row {
    ConnState state;
    bool paused;
    std::vector<std::string> calls;  // after the press
  };
  const std::vector<Row> rows = {
      {ConnState::connecting, false, {}},
      {ConnState::connected, false, {"disconnect"}},
      {ConnState::disconnected, true, {"resume"}},
      {ConnState::disconnected, false, {"vpnPermitted", "netInfo", "netInfo", "connect"}},
      {ConnState::error, false, {"vpnPermitted", "netInfo", "netInfo", "connect"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(Name(row.state)) + (row.paused ? " paused" : ""));
    host_.calls.clear();
    c_.state = row.state;
    // Any recorded pause counts; the value 1 is only a marker.
    c_.pausedUntil = row.paused ? std::optional<std::int64_t>(1) : std::nullopt;
    spawn(onConnectPressed(c_));
    loop_.Drain();
    std::vector<std::string> methods;
    for (const auto& call : host_.calls)
      methods.push_back(call.method);
    EXPECT_EQ(methods, row.calls);
    // A row that connected armed the 30 s watchdog; it is cancelled so it cannot fire in a later
    // row.
    c_.watchdog.Cancel();
  }
}

// The screens know only the controller: its ports lead to the ranking and to this flow.
TEST_F(ConnectFlowTest, TheScreensReachTheFlowThroughTheController) {
  Servers({"a"});
  ASSERT_TRUE(c_.bestServer().has_value());
  EXPECT_EQ(c_.bestServer()->id, choice_.bestServer()->id);
  c_.choicePorts.connectPressed();
  loop_.Drain();
  EXPECT_EQ(host_.Count("connect"), 1);
  c_.watchdog.Cancel();
  c_.state = ConnState::connected;
  c_.choicePorts.startConnection(c_.visibleServers.back());
  loop_.Drain();
  EXPECT_EQ(host_.Count("connect"), 2);
  EXPECT_EQ(host_.Count("disconnect"), 0);  // a switch, not a stop and a new start
  c_.watchdog.Cancel();
}

// The press ends before any attempt is numbered, so attemptSeq stays 0.
TEST_F(ConnectFlowTest, APressFromAScreenThatIsGoneDoesNothing) {
  Servers({"a"});
  spawn(onConnectPressed(c_, [] { return false; }));
  loop_.Drain();
  EXPECT_EQ(host_.Count("connect"), 0);
  EXPECT_EQ(c_.attemptSeq, 0);
}

// Without "serversJson" in the store the connect asks for the list and waits at most 6 s. The
// state goes connecting and then disconnected, with nothing in between, and the 6000 ms wait is
// recorded as "listMs".
TEST_F(ConnectFlowTest, AFirstConnectWithoutAListShowsConnectingUntilNoServerIsFound) {
  store_->Remove("serversJson");
  std::vector<ConnState> seen;
  c_.addListener([&] { seen.push_back(c_.state); });
  bool asked = false;
  // The list takes 10 s, longer than the 6 s the connect waits for it.
  ports().refreshServerList = [&](AppController&) -> Task<bool> {
    asked = true;
    co_await sleep(10s);  // longer than the wait
    co_return true;
  };
  Start();
  EXPECT_TRUE(asked);
  EXPECT_EQ(c_.state, ConnState::connecting);
  Pass(6s);
  EXPECT_EQ(c_.state, ConnState::disconnected);
  EXPECT_EQ(seen, (std::vector<ConnState>{ConnState::connecting, ConnState::disconnected}));
  EXPECT_EQ(c_.stepTimings.at("listMs"), 6000);
}

// The fake network records nothing with one candidate and some traffic with two. In both cases
// exactly one "connect" reaches the host.
TEST_F(ConnectFlowTest, TheProbeRunsOnlyForTwoCandidatesOrMore) {
  for (const std::vector<std::string>& ids : {std::vector<std::string>{"a"}, {"a", "b"}}) {
    SCOPED_TRACE(ids.size());
    net_->sent.clear();
    host_.calls.clear();
    c_.state = ConnState::disconnected;
    Servers(ids);
    Start();
    Pass(5s);
    EXPECT_EQ(net_->sent.empty(), ids.size() == 1);
    EXPECT_EQ(host_.Count("connect"), 1) << log_;
    c_.watchdog.Cancel();
  }
}

// The refresh before a connect waits a day after a failed one; a stored time that is no time of
// the past does not hold it back.
TEST_F(ConnectFlowTest, TheRefreshBeforeAConnectAfterAFailedOne) {
  // Each row expects a refresh only when the stored "v1Tried" is missing, not below now, or at
  // least a day (86,400,000 ms) old. One millisecond less than a day holds it back.
  Servers({"a"});
  int refreshes = 0;
  ports().refreshConfigOnce = [&](AppController&) -> Task<bool> {
    ++refreshes;
    co_return false;
  };
  const std::int64_t now = c_.nowMs();
  struct Row {
    const char* trace;
    std::optional<toolkit::prefs::Value> tried;
    bool refreshed;
  } rows[] = {
      {"never tried", std::nullopt, true},
      {"a day less 1 ms ago", now - 86'399'999, false},
      {"a day ago", now - 86'400'000, true},
      {"before 1970", std::int64_t{-1}, true},
      {"at the lowest", std::int64_t{INT64_MIN}, true},
      {"a year ahead", now + 365 * 86'400'000LL, true},
      {"at the highest", std::int64_t{INT64_MAX}, true},
      {"a real", 1e300, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.trace);
    refreshes = 0;
    // The flag and "v1Tried" are reset before each row, so no row inherits the try of the one
    // before.
    c_.configRefreshTried = false;
    c_.state = ConnState::disconnected;
    store_->Remove("v1Tried");
    if (row.tried)
      store_->Set("v1Tried", *row.tried);
    Start();
    EXPECT_EQ(refreshes, row.refreshed ? 1 : 0);
    if (row.refreshed) {
      // The refresh answers at once, so virtual time has not moved and the recorded time equals
      // `now`.
      EXPECT_EQ(store_->GetInt("v1Tried"), now) << "the failed refresh is recorded";
    }
    c_.watchdog.Cancel();
  }
}

// Each run must take 500 ms or more to be recorded; recorded runs are then summed. So 500 + 700
// gives 1200, while two runs of 499 ms record nothing, because every run is checked on its own.
TEST_F(ConnectFlowTest, StepTimingsFrom500MsAndAddedUpPerAttempt) {
  struct Row {
    std::vector<std::chrono::milliseconds> runs;
    std::optional<std::int64_t> want;
  };
  const std::vector<Row> rows = {{{499ms}, std::nullopt},
                                 {{500ms}, 500},
                                 {{500ms, 700ms}, 1200},
                                 {{499ms, 499ms}, std::nullopt}};
  for (const Row& row : rows) {
    c_.stepTimings.clear();
    for (auto d : row.runs) {
      // attemptSeq does not change between runs, so the second run adds to the first run's entry.
      Task<void> step = timedStep(
          c_, [](std::chrono::milliseconds d) -> Task<void> { co_await sleep(d); }(d), "regMs");
      spawn(std::move(step));
      Pass(d);
    }
    const auto it = c_.stepTimings.find("regMs");
    EXPECT_EQ(it == c_.stepTimings.end() ? std::nullopt : std::optional(it->second), row.want)
        << row.runs.size() << " runs, first " << row.runs[0].count();
  }
  // A failing step counts too, and its failure reaches the caller.
  c_.stepTimings.clear();
  bool threw = false;
  // The step throws after 600 ms; its time is still recorded, and the exception reaches this
  // catch.
  spawn([](AppController& c, bool& threw) -> Task<void> {
    try {
      co_await timedStep(
          c,
          []() -> Task<int> {
            co_await sleep(600ms);
            throw std::runtime_error("down");
          }(),
          "cfgMs");
    } catch (const std::runtime_error&) {
      threw = true;
    }
  }(c_, threw));
  Pass(600ms);
  EXPECT_TRUE(threw);
  EXPECT_EQ(c_.stepTimings["cfgMs"], 600);
}

// Each row is a way for the attempt to fail before the service takes it. All of them end in
// "errTunnelPc", with the stage hint cleared, preparing off, no watchdog left armed, and the cause
// in the log.
TEST_F(ConnectFlowTest, FailuresOfTheAttempt) {
  Servers({"a"});
  c_.allServers[0].signupUrl = c_.visibleServers[0].signupUrl = "https://api.test";
  struct Row {
    const char* name;
    MethodResponse connect;
    MethodResponse key;
    std::string error;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"refused", MethodResponse::Error("unavailable", "port: out of range"),
       MethodResponse::Success("devkey"), "errTunnelPc", "connect failed: port: out of range\n"},
      {"no key", MethodResponse::Success({}), MethodResponse::Success(""), "errTunnelPc",
       "connect failed: no device key\n"},
      {"key unavailable", MethodResponse::Success({}), MethodResponse::Error("unavailable"),
       "errTunnelPc", "connect failed: no device key\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    host_.answers["connect"] = row.connect;
    host_.answers["getPublicKey"] = row.key;
    // A stored address for "a" with "devkey" is set, so the "no key" rows fail on the key itself
    // and not on a missing address.
    store_->Set("addr:a:devkey", "10.8.0.9/32");
    // A hint is set beforehand so that its clearing can be checked.
    c_.stageHint = "hintBackup";
    Start();
    Pass(1s);
    EXPECT_EQ(c_.state, ConnState::error);
    EXPECT_EQ(c_.errorCode, row.error);
    EXPECT_EQ(c_.stageHint, std::nullopt);
    EXPECT_FALSE(c_.preparing);
    EXPECT_FALSE(c_.watchdog.pending());
    EXPECT_NE(log_.find(row.line), std::string::npos) << log_;
  }
}

// The address is keyed by server id and device key. Server b's stored address serves the connect
// to a and is copied under a's key, so no sign-up runs.
TEST_F(ConnectFlowTest, TheDeviceAddressIsStoredPerServerAndShared) {
  Servers({"a", "b"});
  for (ServerEntry* e :
       {&c_.allServers[0], &c_.allServers[1], &c_.visibleServers[0], &c_.visibleServers[1]})
    e->signupUrl = "https://api.test";
  store_->Set("addr:b:devkey", "10.8.3.4/32");
  int signUps = 0;
  ports().signUpDevice = [&](AppController&, ServerEntry, std::string) -> Task<SignUpResult> {
    ++signUps;
    co_return AccountProfile{.address = "10.8.7.7/32"};
  };
  c_.chosenServer = "a";
  Start();
  Pass(1s);
  ASSERT_EQ(host_.Count("connect"), 1);
  EXPECT_EQ(host_.calls.back().args.Get<ChannelMap>().at("clientAddress"),
            ChannelValue("10.8.3.4/32"));
  EXPECT_EQ(store_->GetString("addr:a:devkey"), "10.8.3.4/32");
  EXPECT_EQ(signUps, 0);
}

// The fixture gives no account API client, so the sign-up is unreachable and the built-in bundle
// is used. Its entry without fields is skipped, leaving two fallback servers, and the first one is
// connected with forceReality.
TEST_F(ConnectFlowTest, AnUnreachableAccountApiFallsBackToTheBundlesRealityServers) {
  Servers({"a"});
  c_.allServers[0].signupUrl = c_.visibleServers[0].signupUrl = "https://api.test";
  const auto reality = [](const char* id) {
    return nlohmann::json{{"id", id},
                          {"name", id},
                          {"country", "DE"},
                          {"host", "198.51.100.1"},
                          {"port", 443},
                          {"serverPublicKey", "pHgb19brz+xa1DkQAbNZPa6cldj0Kf+hWfGgfpx+WRc="},
                          {"dns", "10.8.0.1"},
                          {"realityOnly", true},
                          {"reality", {{"port", 443}, {"sni", "r.test"}}}};
  };
  ports().builtInFallbackBundle = [&](AppController&) -> Task<std::optional<SignedEnvelope>> {
    SignedEnvelope e;
    e.payload = {{"servers", {reality("fb1"), {{"id", "broken"}}, reality("fb2")}}};
    co_return e;
  };
  Start();
  Pass(1s);
  EXPECT_NE(log_.find("sign-up unreachable (errSignupUnreachable (no account API client)): "
                      "Reality fallback via fb1\n"),
            std::string::npos)
      << log_;
  ASSERT_EQ(host_.Count("connect"), 1);
  const ChannelMap& args = host_.calls.back().args.Get<ChannelMap>();
  EXPECT_EQ(args.at("name"), ChannelValue("fb1"));
  EXPECT_EQ(args.at("clientAddress"), ChannelValue("10.8.0.2/32"));
  EXPECT_EQ(args.at("forceReality"), ChannelValue(true));
  EXPECT_EQ(c_.failovers, 1);
  ASSERT_EQ(c_.fallbackServers.size(), 2u);
  EXPECT_EQ(c_.fallbackServers[1].id, "fb2");
  // Its failure walks on to the second fallback server.
  onVpnStateEvent(c_, "error:errNoResponse");
  Pass(1s);
  EXPECT_EQ(host_.calls.back().args.Get<ChannelMap>().at("name"), ChannelValue("fb2"));

  // Without a bundle the sign-up error is the connect's error.
  ports().builtInFallbackBundle = [](AppController&) -> Task<std::optional<SignedEnvelope>> {
    co_return std::nullopt;
  };
  // With no bundle, the sign-up's own error becomes the connect's error.
  Start();
  Pass(1s);
  EXPECT_EQ(c_.state, ConnState::error);
  EXPECT_EQ(c_.errorCode, "errSignupUnreachable");
  EXPECT_NE(log_.find("sign-up failed: errSignupUnreachable (no account API client)\n"),
            std::string::npos);
}

// The device key answers only after 2 s. The stop that comes during that wait means the attempt
// never sends "connect", and the state ends at disconnected with preparing off.
TEST_F(ConnectFlowTest, AStopWhileTheDeviceAddressIsAwaitedSendsNoConnect) {
  Servers({"a"});
  c_.allServers[0].signupUrl = c_.visibleServers[0].signupUrl = "https://api.test";
  host_.delays["getPublicKey"] = 2s;
  store_->Set("addr:a:devkey", "10.8.0.9/32");
  c_.chosenServer = "a";
  Start();
  EXPECT_TRUE(c_.preparing);
  spawn(stopVpn(c_));
  Pass(3s);
  EXPECT_EQ(host_.Count("connect"), 0);
  EXPECT_EQ(c_.state, ConnState::disconnected);
  EXPECT_FALSE(c_.preparing);
}

// "slow.test" resolves only after 2 s, and sitesOnly makes the first attempt wait for it. The
// second attempt sends to b at once; when the first one resumes, it finds itself replaced and
// leaves b's state and watchdog alone.
TEST_F(ConnectFlowTest, AReplacedAttemptResumingLateTouchesNothing) {
  // The first attempt waits for its site routes; a second one starts and sends meanwhile.
  Servers({"a", "b"});
  c_.chosenServer = "a";
  c_.customSites = {"slow.test"};
  c_.sitesOnly = true;
  net_->names.names["slow.test"] = {.addrs = {*base::IpAddr::Parse("192.0.2.77")}, .delay = 2s};
  Start();
  EXPECT_TRUE(c_.preparing);
  // With no custom sites left, the second attempt does not wait on the slow name.
  c_.customSites.clear();
  Start(c_.visibleServers[1]);
  Pass(1s);
  ASSERT_EQ(Connects().size(), 1u);
  EXPECT_EQ(Connects()[0].first, "192.0.2.2");
  Pass(5s);
  EXPECT_EQ(Connects().size(), 1u);  // the first attempt never sends
  EXPECT_EQ(c_.currentServer->id, "b");
  EXPECT_EQ(c_.state, ConnState::connecting);
  EXPECT_TRUE(c_.watchdog.pending());
}

// The check runs at 30 s: 29 s pass, then the row's change, then 1 s. Only an attempt still
// connecting to the same server fails with a "connect_fail" report.
TEST_F(ConnectFlowTest, TheWatchdog) {
  Servers({"a"});
  c_.chosenServer = "a";
  struct Row {
    const char* name;
    std::function<void()> meanwhile;
    bool fires;
  };
  const std::vector<Row> rows = {
      {"still connecting", [] {}, true},
      {"connected", [&] { onVpnStateEvent(c_, "connected"); }, false},
      {"another server", [&] { c_.currentServer = TestServer("z", "192.0.2.99"); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reports_.clear();
    Start();
    Pass(29s);
    row.meanwhile();
    Pass(1s);
    const bool failed = !reports_.empty() && reports_.back().first == "connect_fail";
    EXPECT_EQ(failed, row.fires);
    // The state is reset and the failure's retry timers cancelled, so no retry carries over into
    // the next row.
    c_.state = ConnState::disconnected;
    internal::cancelRetryTimers(c_);
  }
  // Not permitted: armed again, and it fails later once it is.
  host_.answers["vpnPermitted"] = MethodResponse::Success(false);
  reports_.clear();
  Start();
  Pass(31s);
  EXPECT_TRUE(reports_.empty());
  EXPECT_TRUE(c_.watchdog.pending());
  host_.answers["vpnPermitted"] = MethodResponse::Success(true);
  Pass(30s);
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().second.at("error"), "errNoResponse");
}

// The state shows connecting as soon as the resume starts, before the host answers. After the
// failed answer it goes back to disconnected, and listeners are told at both steps.
TEST_F(ConnectFlowTest, AFailedResumeRestoresTheState) {
  c_.pausedUntil = 1;
  host_.answers["resume"] = MethodResponse::Error("unavailable", "pipe closed");
  int notified = 0;
  c_.addListener([&] { ++notified; });
  spawn(resumeVpn(c_));
  EXPECT_EQ(c_.state, ConnState::connecting);
  loop_.Drain();
  EXPECT_EQ(c_.state, ConnState::disconnected);
  EXPECT_EQ(notified, 2);
}

// With blockAds on, dnsBlock replaces the server's DNS. The stored "realityId" goes into the
// reality map as "uuid". Without routes, allowedIps is null, which sends everything through the
// tunnel.
TEST_F(ConnectFlowTest, TheMapCarriesTheStoredRealityIdAndTheSettings) {
  Servers({"a"});
  c_.chosenServer = "a";
  ServerEntry& s = c_.visibleServers[0];
  s.reality = {{"port", 443}, {"sni", "r.test"}};
  s.dnsBlock = "10.8.0.53";
  c_.blockAds = true;
  store_->Set("realityId", "4f2a7a2e-1111-4222-8333-944455556666");
  Start();
  ASSERT_EQ(host_.Count("connect"), 1);
  const ChannelMap& args = host_.calls.back().args.Get<ChannelMap>();
  EXPECT_EQ(args.at("dns"), ChannelValue("10.8.0.53"));
  EXPECT_EQ(args.at("reality").Get<ChannelMap>().at("uuid"),
            ChannelValue("4f2a7a2e-1111-4222-8333-944455556666"));
  EXPECT_EQ(args.at("allowedIps"), ChannelValue());
  EXPECT_EQ(args.at("forceReality"), ChannelValue(false));
  EXPECT_NE(log_.find("connect a: tunnel start after "), std::string::npos);
}

}  // namespace
}  // namespace zivo::app
