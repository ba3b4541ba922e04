/*
 * Tests ServerChoice against a fake network, a scripted host bridge, a virtual-time loop and a
 * key-value store that counts its reads. Table-driven cases set the controller's fields and the
 * stored "best:" and "bad:" records, then check scores, rankings, the balancing pick, remembered
 * outcomes, TCP ping timings, UDP probe outcomes, the reading of the network and the transport
 * questions. Within a table, each case resets only what it sets, so some cases see fields that an
 * earlier case left behind. Durations are checked to the exact millisecond because the loop's
 * clock moves only when a test advances it.
 */
#include "app/core/choice/choice.h"

#include <gtest/gtest.h>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/core/net/fake_net.h"
#include "base/random/random.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;
using base::IpAddr;
using Kind = FakeConnector::Kind;

// These are milliseconds, the unit of the controller's clock, so kHour and kDay can be added to
// Now() directly.
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

// The store, counting the reads of each key.
class CountingStore final : public toolkit::prefs::KeyValueStore {
 public:
  // Each read is counted before it is forwarded, so a test can tell a fresh read of a record from
  // the use of an already parsed copy. The map is mutable because Get is const.
  std::optional<toolkit::prefs::Value> Get(std::string_view key) const override {
    ++reads[std::string(key)];
    return inner->Get(key);
  }
  void Set(std::string_view key, toolkit::prefs::Value value) override {
    inner->Set(key, std::move(value));
  }
  void Remove(std::string_view key) override { inner->Remove(key); }
  std::vector<std::string> Keys(std::string_view prefix) const override {
    return inner->Keys(prefix);
  }
  // Every call goes to this inner store. Tests read it directly through inner to check what was
  // written without raising the counts.
  std::unique_ptr<toolkit::prefs::FileStore> inner =
      toolkit::prefs::FileStore::Open("", nullptr, nullptr);
  mutable std::map<std::string, int> reads;
};

ServerEntry Server(std::string id, std::string host = "") {
  ServerEntry e;
  e.id = id;
  e.host = host.empty() ? "192.0.2." + std::to_string(id[0] - 'a' + 1) : host;
  e.probePort = 47000 + (id[0] - 'a');
  return e;
}

std::vector<std::string> Ids(const std::vector<ServerEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list)
    out.push_back(e.id);
  return out;
}

class ChoiceTest : public ::testing::Test {
 protected:
  ChoiceTest() {
    // The controller reads its records through the counting store. Every log line is collected in
    // log_, so the probe tests can compare the whole log.
    controller_.prefs = &store_;
    SetLogSink([this](const std::string& line) { log_ += line + "\n"; });
  }
  // The sink's lambda captures this, so the sink is cleared before the fixture is destroyed.
  ~ChoiceTest() override { SetLogSink({}); }

  std::int64_t Now() { return controller_.nowMs(); }
  void Visible(std::vector<std::string> ids) {
    controller_.visibleServers.clear();
    for (const auto& id : ids)
      controller_.visibleServers.push_back(Server(id));
  }
  // Runs `task` on virtual time in 1-ms steps; how long it took.
  std::chrono::nanoseconds Timed(Task<void> task) {
    bool ended = false;
    const auto start = loop_.clock().Steady();
    // The wrapper sets ended only after the awaited task has finished. Drain runs whatever is
    // ready at the current time; the loop then advances 1 ms at a time for at most 20000 steps,
    // which is 20 s of virtual time.
    spawn([](Task<void> t, bool& ended) -> Task<void> {
      co_await std::move(t);
      ended = true;
    }(std::move(task), ended));
    loop_.Drain();
    for (int i = 0; i < 20000 && !ended; ++i)
      loop_.Advance(1ms);
    EXPECT_TRUE(ended);
    return loop_.clock().Steady() - start;
  }

  // Members are constructed in this order and destroyed in reverse: the bridge needs the host and
  // the events, the controller needs the bridge, and choice_ needs the controller and the shared
  // fake network. As a result, choice_ is destroyed first.
  TestLoop loop_;
  ScriptedHost host_;
  StateEvents events_{nullptr, nullptr};
  NativeBridge bridge_{host_, events_};
  CountingStore store_;
  AppController controller_{bridge_};
  std::shared_ptr<FakeNetwork> net_ = std::make_shared<FakeNetwork>();
  ServerChoice choice_{controller_, net_};
  std::string log_;
};

TEST_F(ChoiceTest, Scores) {
  std::vector<std::string> hints150;
  for (int i = 0; i < 150; ++i)
    hints150.push_back("h" + std::to_string(i));
  // Each case clears both records and the loads, then writes only what it names. The scores shown
  // are: 0 for a remembered best younger than 7 days whose load is under 0.8; 1000 for a failure
  // marked less than 24 h ago, even if the server is also the best; a hint's 1-based position (so
  // the 101st hint scores 101); and 100 otherwise, including every unreadable or expired record.
  struct Case {
    const char* trace;
    std::string id;
    std::optional<std::string> best;  // "<id>|<age in ms>" or verbatim with "="
    std::optional<std::string> bad;
    std::optional<double> best_load;
    std::int64_t want;
  } cases[] = {
      {"remembered best", "a", "a|0", {}, {}, 0},
      {"a best of 7 days less 1 ms", "a", "a|604799999", {}, {}, 0},
      {"a best of 7 days", "a", "a|604800000", {}, {}, 100},
      // A clock set back makes the memory look new for ever; it counts as expired.
      {"a best in the future", "a", "a|-1", {}, {}, 100},
      {"a third part", "a", "=a|1|2", {}, {}, 100},
      {"a time that does not parse", "a", "=a|x", {}, {}, 100},
      {"load 0.8", "a", "a|0", {}, 0.8, 100},
      {"load 0.79", "a", "a|0", {}, 0.79, 0},
      {"failed 23 h ago, though best", "a", "a|0", R"({"a":-23})", {}, 1000},
      {"failed 24 h ago", "b", {}, R"({"b":-24})", {}, 100},
      {"a failure in the future", "b", {}, R"({"b":1})", {}, 100},
      {"a corrupt failure record", "b", {}, R"({"b":"x"})", {}, 100},
      {"not JSON", "b", {}, "{", {}, 100},
      {"hint position 100", "h99", {}, {}, {}, 100},
      {"hint position 101", "h100", {}, {}, {}, 101},
      {"hint position 1", "h0", {}, {}, {}, 1},
  };
  // The key "m:25001" makes the hints stored under "25001" apply. With 150 hints, the cases can
  // reach positions past 100.
  controller_.networkKey = "m:25001";
  controller_.routingHints["25001"] = hints150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    store_.Remove("best:m:25001");
    store_.Remove("bad:m:25001");
    controller_.serverLoads.clear();
    if (c.best) {
      if (c.best->starts_with("="))
        store_.Set("best:m:25001", c.best->substr(1));
      else {
        // The age is turned into an absolute time. For example, "a|604800000" is stored as
        // "a|<Now() - 604800000>", which is exactly 7 days old and already scores as expired.
        const auto bar = c.best->find('|');
        store_.Set("best:m:25001", c.best->substr(0, bar) + "|" +
                                       std::to_string(Now() - std::stoll(c.best->substr(bar + 1))));
      }
    }
    if (c.bad) {
      // Hours ago for small numbers.
      auto bad = nlohmann::json::parse(*c.bad, nullptr, false);
      // Integer values become Now() plus that many hours, so -23 means 23 hours ago and 1 means an
      // hour ahead. A string value is left as it is, and text that is not JSON is stored verbatim.
      if (bad.is_object())
        for (auto& [id, v] : bad.items())
          if (v.is_number_integer())
            v = Now() + v.get<std::int64_t>() * kHour;
      store_.Set("bad:m:25001", bad.is_discarded() ? *c.bad : bad.dump());
    }
    if (c.best_load)
      controller_.serverLoads["a"] = {*c.best_load, 1};
    // notifyChanged makes the next score read the records that were just written, instead of an
    // earlier parsed copy.
    controller_.notifyChanged();
    EXPECT_EQ(choice_.serverScore(Server(c.id)), c.want);
  }
}

// Times from the store that no clock gave: a best memory is ignored, a failure record is spoiled
// (no failures), the backend's country is not recent.
TEST_F(ChoiceTest, StoredTimesOutOfRange) {
  const std::string now = std::to_string(Now());
  const std::string hour_ago = std::to_string(Now() - kHour);
  const std::string year_ahead = std::to_string(Now() + 365 * kDay);
  struct Case {
    std::string trace;
    std::optional<std::string> best, bad;  // the records' texts
    std::string id;
    std::int64_t want;
  } cases[] = {
      {"a best of now", "a|" + now, {}, "a", 0},
      {"a best at the lowest", "a|-9223372036854775808", {}, "a", 100},
      {"a best at the highest", "a|9223372036854775807", {}, "a", 100},
      {"a best past the highest", "a|9223372036854775808", {}, "a", 100},
      {"a best before 1970", "a|-1", {}, "a", 100},
      {"a best a year ahead", "a|" + year_ahead, {}, "a", 100},
      {"a failure an hour ago", {}, R"({"b":)" + hour_ago + "}", "b", 1000},
      {"a failure at the lowest", {}, R"({"b":-9223372036854775808})", "b", 100},
      {"a failure at the highest", {}, R"({"b":9223372036854775807})", "b", 100},
      {"a failure past the signed range", {}, R"({"b":18446744073709551615})", "b", 100},
      {"a failure before 1970", {}, R"({"b":-1})", "b", 100},
      {"a failure as a huge real", {}, R"({"b":1e300})", "b", 100},
      {"a failure a year ahead", {}, R"({"b":)" + year_ahead + "}", "b", 100},
      {"one bad time spoils the record", {}, R"({"a":-1,"b":)" + hour_ago + "}", "b", 100},
  };
  // Each case expects either the normal result for a sane time or 100 for a bad one. A time counts
  // as bad when it is negative, later than now, at or past the edge of the 64-bit range, or a real
  // number. One bad entry makes the whole failure record count as absent.
  controller_.networkKey = "wifi";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    store_.Remove("best:wifi");
    store_.Remove("bad:wifi");
    if (c.best)
      store_.Set("best:wifi", *c.best);
    if (c.bad)
      store_.Set("bad:wifi", *c.bad);
    controller_.notifyChanged();
    EXPECT_EQ(choice_.serverScore(Server(c.id)), c.want);
  }

  // The backend's "CN" counts, both as the "api" China signal and as the recent country, only when
  // apiCountryAt is an integer slightly in the past. A real number, an extreme integer or a future
  // time makes it not recent.
  struct Country {
    std::string trace;
    toolkit::prefs::Value at;
    std::optional<std::string> china;
  } countries[] = {
      {"a second ago", Now() - 1000, "api"},
      {"the lowest", std::int64_t{INT64_MIN}, std::nullopt},
      {"the highest", std::int64_t{INT64_MAX}, std::nullopt},
      {"a year ahead", Now() + 365 * kDay, std::nullopt},
      {"a real", 1e300, std::nullopt},
  };
  store_.Set("apiCountry", std::string("CN"));
  for (const Country& c : countries) {
    SCOPED_TRACE(c.trace);
    store_.Set("apiCountryAt", c.at);
    EXPECT_EQ(choice_.chinaSignal(), c.china);
    EXPECT_EQ(choice_.recentApiCountry(), c.china ? "CN" : "");
  }
}

TEST_F(ChoiceTest, ProbeAndHintSources) {
  struct Case {
    const char* trace;
    std::string key, sim;
    std::int64_t probe_age;
    std::set<std::string> ok;
    std::int64_t want_a, want_b;
  } cases[] = {
      {"hints by the mobile code", "m:25001", "", kDay, {}, 1, 100},
      {"hints by the SIM off a mobile network", "wifi", "25001", kDay, {}, 1, 100},
      {"no code", "wifi", "", kDay, {}, 100, 100},
      {"a fresh probe that b missed", "wifi", "", 119'999, {"a"}, 100, 600},
      {"a probe 2 minutes old", "wifi", "", 120'000, {"a"}, 100, 100},
      {"a probe nobody answered", "wifi", "", 0, {}, 100, 100},
  };
  // Hints exist only for code "25001" and list only "a". A hinted "a" therefore scores 1, while
  // "b" stays at 100.
  controller_.routingHints["25001"] = {"a"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    controller_.networkKey = c.key;
    controller_.simMccMnc = c.sim;
    controller_.probeOk = c.ok;
    // probeAt is written as an age. The probe counts while its age is under 120000 ms; during that
    // time, a server missing from probeOk scores 600, as "b" does in the fourth case. At exactly
    // 120000 ms, or when nobody answered, the probe changes no score.
    controller_.probeAt = Now() - c.probe_age;
    EXPECT_EQ(choice_.serverScore(Server("a")), c.want_a);
    EXPECT_EQ(choice_.serverScore(Server("b")), c.want_b);
  }
}

TEST(Balance, Pick) {
  using Pings = std::map<std::string, std::optional<std::int64_t>>;
  using Loads = std::map<std::string, ServerLoad>;
  // The seed is clamped: a negative seed acts as 0, and one above 0.999999 acts as 0.999999. It is
  // scaled by the pool's total weight and then walks the running sum. With pings, an id more than
  // 60 ms above the lowest ping leaves the pool, as does an id without a ping. The weighted cases
  // total 0.76. Seed 0.5 gives 0.38, past a's 0.01 and inside b's running 0.51. Seed 0.7 gives
  // 0.532, which lands in c. Seed 0.013 gives about 0.0099, which stays in a because of its floor.
  struct Case {
    const char* trace;
    std::vector<std::string> ids;
    Pings pings;
    Loads loads;
    double seed;
    std::optional<std::string> want;
  } cases[] = {
      {"empty", {}, {}, {}, 0.5, std::nullopt},
      {"seed 0 takes the first", {"a", "b"}, {}, {}, 0, "a"},
      {"seed 0.9999999 acts as 0.999999", {"a", "b", "c"}, {}, {}, 0.9999999, "c"},
      {"a negative seed acts as 0", {"a", "b"}, {}, {}, -3, "a"},
      // 95 − 30 = 65 > 60: c is out of the pool, so the top of the walk is b.
      {"pings 30, 85, 95", {"a", "b", "c"}, {{"a", 30}, {"b", 85}, {"c", 95}}, {}, 0.99, "b"},
      {"an id without a ping is out of a pinged pool",
       {"a", "b"},
       {{"a", 30}, {"b", std::nullopt}},
       {},
       0.99,
       "a"},
      // Weights 0.01 (load 0.99), 0.5 (load 0.5, capacity 2), 0.25 (no entry): 0.76 in all.
      {"weights: into b", {"a", "b", "c"}, {}, {{"a", {0.99, 1}}, {"b", {0.5, 2}}}, 0.5, "b"},
      {"weights: the floor of a",
       {"a", "b", "c"},
       {},
       {{"a", {0.995, 100}}, {"b", {0.5, 2}}},
       0.013,
       "a"},
      {"weights: past a and b", {"a", "b", "c"}, {}, {{"a", {0.99, 1}}, {"b", {0.5, 2}}}, 0.7, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(pickBalancedServer(c.ids, c.pings, c.loads, c.seed), c.want);
  }
}

TEST_F(ChoiceTest, RankingAndTheBalancingPick) {
  // In the third case, c's ping of 200 keeps it out of the pool, and seed 0.9 over the equal
  // weights of a and b picks b, which moves ahead of a. In the fourth case, c is the remembered
  // best with score 0 and stays first, even though the pick would be b.
  struct Case {
    const char* trace;
    std::vector<std::string> ids;
    std::map<std::string, std::optional<std::int64_t>> pings;
    double seed;
    std::vector<std::string> want;
  } cases[] = {
      {"one server", {"a"}, {}, 0.9, {"a"}},
      {"the pinged one first", {"b", "a"}, {{"a", 40}}, 0, {"a", "b"}},
      {"a seed past the first weight moves the pick to the front",
       {"a", "b", "c"},
       {{"a", 10}, {"b", 20}, {"c", 200}},
       0.9,
       {"b", "a", "c"}},
      {"the remembered best beats the pick",
       {"c", "a", "b"},
       {{"a", 10}, {"b", 20}},
       0.9,
       {"c", "a", "b"}},
  };
  controller_.networkKey = "wifi";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    store_.Remove("balanceSeed");
    store_.Remove("best:wifi");
    // Cases that start with "c" make c the remembered best. A seed is stored only when there is
    // more than one candidate; the single-candidate case then checks that ranking stored none.
    if (c.ids.front() == "c")
      store_.Set("best:wifi", "c|" + std::to_string(Now()));
    if (c.ids.size() > 1)
      store_.Set("balanceSeed", c.seed);
    controller_.pings = c.pings;
    controller_.notifyChanged();
    std::vector<ServerEntry> candidates;
    for (const auto& id : c.ids)
      candidates.push_back(Server(id));
    EXPECT_EQ(Ids(choice_.rankServers(candidates)), c.want);
    if (c.ids.size() == 1) {
      EXPECT_FALSE(store_.inner->Get("balanceSeed")) << "one candidate draws no seed";
    }
  }
}

TEST_F(ChoiceTest, BestServerReadsTheMemoriesOncePerChange) {
  Visible({"a", "b"});
  controller_.networkKey = "wifi";
  store_.Set("best:wifi", "b|" + std::to_string(Now()));
  store_.Set("balanceSeed", 0.0);
  controller_.notifyChanged();
  // Three calls read each record once; the parsed copy serves the other two calls.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(choice_.bestServer()->id, "b");
  EXPECT_EQ(store_.reads["best:wifi"], 1);
  EXPECT_EQ(store_.reads["bad:wifi"], 1);
  // Recording b's failure makes the next bestServer read "best:wifi" again. b now scores 1000, so
  // a wins.
  choice_.rememberServerOutcome(Server("b"), false);
  EXPECT_EQ(choice_.bestServer()->id, "a") << "b failed just now";
  EXPECT_EQ(store_.reads["best:wifi"], 2);

  // b stays failed from here on. A fixed choice that is visible is still the best. A fixed id that
  // is not visible falls back to the automatic best. currentOrBestServer returns the current
  // server while connected or connecting, but the best server after an error.
  struct Case {
    const char* trace;
    std::string chosen;
    ConnState state;
    std::optional<std::string> current;
    std::string best, current_or_best;
  } cases[] = {
      {"fixed", "b", ConnState::disconnected, {}, "b", "b"},
      {"fixed but gone", "z", ConnState::disconnected, {}, "a", "a"},
      {"connected elsewhere", "auto", ConnState::connected, "z", "a", "z"},
      {"connecting elsewhere", "auto", ConnState::connecting, "z", "a", "z"},
      {"an error keeps the best", "auto", ConnState::error, "z", "a", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    controller_.chosenServer = c.chosen;
    controller_.state = c.state;
    controller_.currentServer.reset();
    if (c.current)
      controller_.currentServer = Server(*c.current);
    EXPECT_EQ(choice_.bestServer()->id, c.best);
    EXPECT_EQ(choice_.currentOrBestServer()->id, c.current_or_best);
  }
  // With no visible servers and no connection, there is nothing to choose.
  controller_.visibleServers.clear();
  controller_.state = ConnState::disconnected;
  EXPECT_FALSE(choice_.bestServer());
}

TEST_F(ChoiceTest, RememberedOutcomes) {
  // With no network key, no best is stored. A success on the automatic choice stores "<id>|<now>"
  // as the best and removes that server's failure mark. A success on a fixed choice only removes
  // the mark. A failure sets the mark to now and keeps the other marks. In the expected texts, "T"
  // is replaced by Now().
  struct Case {
    const char* trace;
    std::string key, chosen;
    bool ok;
    std::optional<std::string> best;
    std::string bad;
  } cases[] = {
      {"no network yet", "", "auto", true, std::nullopt, ""},
      {"ok, automatic", "wifi", "auto", true, "a|T", "{}"},
      {"ok, fixed: no best, the mark goes", "wifi", "a", true, std::nullopt, "{}"},
      {"failed", "wifi", "auto", false, std::nullopt, R"({"a":T,"z":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    // Every key is removed and the failure record is reseeded with marks for a and z, so each case
    // starts from the same state.
    for (const auto& k : store_.Keys(""))
      store_.Remove(k);
    store_.Set("bad:wifi", std::string(R"({"a":5,"z":1})"));
    controller_.networkKey = c.key;
    controller_.chosenServer = c.chosen;
    controller_.notifyChanged();
    choice_.rememberServerOutcome(Server("a"), c.ok);
    const std::string t = std::to_string(Now());
    auto fill = [&](std::string s) {
      if (auto at = s.find('T'); at != std::string::npos)
        s.replace(at, 1, t);
      return s;
    };
    EXPECT_EQ(store_.inner->GetString("best:wifi"),
              c.best ? std::optional(fill(*c.best)) : std::nullopt);
    if (!c.key.empty()) {
      // On success only z's mark remains. The record is compared as exact text, with a's mark
      // listed before z's.
      const std::string want_bad = c.ok ? R"({"z":1})" : fill(c.bad);
      EXPECT_EQ(store_.inner->GetString("bad:wifi"), want_bad);
    }
  }
}

// The three attempts run one after another, so the time taken is their sum (50 + 5 + 20 = 75 ms),
// and the result is the fastest success. A blackholed host costs 3 × 3 s. In the last case, the
// 3500 ms accept is cut at 3000 ms, and the total of 3000 + 2999 + 2999 = 8998 ms shows that both
// later attempts took the 2999 ms outcome.
TEST_F(ChoiceTest, PingHost) {
  struct Case {
    const char* trace;
    std::deque<FakeConnector::Outcome> outcomes;
    std::optional<std::int64_t> want;
    std::chrono::nanoseconds took;
  } cases[] = {
      {"the fastest success",
       {{Kind::accept, 50ms}, {Kind::refuse, 5ms}, {Kind::accept, 20ms}},
       20,
       75ms},
      {"three failures", {{Kind::refuse, 1ms}}, std::nullopt, 3ms},
      {"each attempt cut at 3 s", {{Kind::blackhole}}, std::nullopt, 9s},
      {"a slow success past its limit",
       {{Kind::accept, 3500ms}, {Kind::accept, 2999ms}},
       2999,
       8998ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    net_->tcp.outcomes["192.0.2.9"] = c.outcomes;
    net_->tcp.attempts.clear();
    std::optional<std::int64_t> got;
    const auto took =
        Timed([](ServerChoice& choice, std::optional<std::int64_t>& got) -> Task<void> {
          got = co_await choice.pingHost("192.0.2.9");
        }(choice_, got));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(took, c.took);
    ASSERT_EQ(net_->tcp.attempts.size(), 3u);
    EXPECT_EQ(net_->tcp.attempts[0].port, 443);
    EXPECT_EQ(net_->tcp.attempts[0].limit, 3s);
  }
  // A name: resolved within the attempt's limit.
  net_->names.names["srv.test"] = {{*IpAddr::Parse("192.0.2.9")}, false, 1s};
  net_->tcp.outcomes["192.0.2.9"] = {{Kind::accept, 10ms}};
  net_->tcp.attempts.clear();
  std::optional<std::int64_t> got;
  Timed([](ServerChoice& choice, std::optional<std::int64_t>& got) -> Task<void> {
    got = co_await choice.pingHost("srv.test");
  }(choice_, got));
  // The 1000 ms resolve is counted in the ping (1000 + 10), and the attempt's limit shrinks to the
  // 2 s left of its 3 s.
  EXPECT_EQ(got, 1010);
  EXPECT_EQ(net_->tcp.attempts.at(0).limit, 2s);
}

TEST_F(ChoiceTest, PingAllServers) {
  Visible({"a", "b", "c"});
  // Only a accepts; b has no scripted outcome and ends without a ping, and c is blackholed.
  net_->tcp.outcomes["192.0.2.1"] = {{Kind::accept, 30ms}};
  net_->tcp.outcomes["192.0.2.3"] = {{Kind::blackhole}};
  std::vector<bool> pinging;
  // The listener records pinging on each change. The expected {true, false} means it is set once
  // when the pass starts and cleared once when it ends.
  controller_.addListener([&] { pinging.push_back(controller_.pinging); });
  bool second_ended = false;
  const auto took = Timed([](ServerChoice& choice, bool& second) -> Task<void> {
    std::vector<Task<void>> passes;
    passes.push_back(choice.pingAllServers());
    passes.push_back([](ServerChoice& choice, bool& second) -> Task<void> {
      co_await choice.pingAllServers();  // a pass runs: nothing
      second = true;
    }(choice, second));
    co_await whenAll(std::move(passes));
  }(choice_, second_ended));
  EXPECT_TRUE(second_ended);
  EXPECT_EQ(took, 9s) << "all at once, so the three cut attempts of c set the time";
  EXPECT_EQ(pinging, (std::vector<bool>{true, false}));
  EXPECT_EQ(controller_.pings, (std::map<std::string, std::optional<std::int64_t>>{
                                   {"a", 30}, {"b", std::nullopt}, {"c", std::nullopt}}));
  // Three attempts for each of the three servers.
  EXPECT_EQ(net_->tcp.attempts.size(), 9u);
}

TEST_F(ChoiceTest, APingPassOutlivingTheControllerStopsAtItsToken) {
  Visible({"a"});
  net_->tcp.outcomes["192.0.2.1"] = {{Kind::accept, 30ms}};
  // The pass is left running and the controller is disposed under it.
  spawn(choice_.pingAllServers());
  controller_.dispose();
  for (int i = 0; i < 100; ++i)
    loop_.Advance(10ms);
  // Once the token reports the controller gone, the pass drops its results and never clears
  // pinging.
  EXPECT_TRUE(controller_.pings.empty());
  EXPECT_TRUE(controller_.pinging);
}

// The probe on virtual time. Each server's behaviour is a function of the datagram it gets.
class ProbeTest : public ChoiceTest {
 protected:
  using Responder = FakeNetwork::Responder;
  // Builds a reply to a datagram: the 5-byte magic, then the datagram's bytes from offset 5 on
  // (its nonce), then zero-padded or cut to `size`. 13 is the datagram's own length, so a size of
  // 14 gives a reply one byte too long.
  static std::vector<std::uint8_t> Reply(std::span<const std::uint8_t> ask, std::string magic,
                                         std::size_t size = 13) {
    std::vector<std::uint8_t> out(magic.begin(), magic.end());
    out.insert(out.end(), ask.begin() + 5, ask.end());
    out.resize(size, 0);
    return out;
  }
  // Returns a responder that answers every datagram `after` its arrival, with the accepting magic
  // and the matching nonce. Its int argument is the index of the send, which one case uses to drop
  // the first datagram.
  Responder Answer(std::chrono::nanoseconds after = 20ms) {
    return [after](std::span<const std::uint8_t> d, int) {
      return std::vector<FakeNetwork::Reply>{{after, Reply(d, "ZIVO!"), ""}};
    };
  }
  // Responders are keyed by host and probe port, the address the probe sends each candidate to.
  void On(const ServerEntry& s, Responder r) {
    net_->responders[{s.host, static_cast<std::uint16_t>(s.probePort)}] = std::move(r);
  }
  std::chrono::nanoseconds Probe(std::vector<ServerEntry> candidates) {
    return Timed(choice_.probeServersUdp(std::move(candidates)));
  }
};

TEST_F(ProbeTest, Outcomes) {
  const ServerEntry a = Server("a"), b = Server("b"), c = Server("c");
  std::vector<std::uint8_t> a_nonce_reply;
  // An answer from the first candidate ends the probe at once. If the first candidate stays
  // silent, the probe runs the full 1900 ms. A second send goes out at 400 ms, so a dropped first
  // datagram is answered at 410 ms. A reply counts only with the right magic, the exact length and
  // a candidate's own nonce, and the nonce, not the sender's address, decides whose answer it is.
  // A name that never resolves holds the sends for 2000 ms and is then left out, so a's 20 ms
  // answer ends the probe at 2020 ms.
  struct Case {
    const char* trace;
    std::function<void()> script;
    std::vector<ServerEntry> candidates;
    std::chrono::nanoseconds took;
    std::string line;
    std::set<std::string> ok;
  } cases[] = {
      {"the first candidate ends it at once",
       [&] {
         On(a, Answer(30ms));
         On(b, Answer(100ms));
       },
       {a, b},
       30ms,
       "probe: 1/2 answered: {a}",
       {"a"}},
      {"all answered",
       [&] {
         On(a, Answer(300ms));
         On(b, Answer(30ms));
       },
       {a, b},
       300ms,
       "probe: 2/2 answered: {a, b}",
       {"a", "b"}},
      {"a dropped first datagram is answered after the second send",
       [&] {
         On(a, [](std::span<const std::uint8_t> d, int n) {
           return n == 0 ? std::vector<FakeNetwork::Reply>{}
                         : std::vector<FakeNetwork::Reply>{{10ms, Reply(d, "ZIVO!"), ""}};
         });
       },
       {a, b},
       410ms,
       "probe: 1/2 answered: {a}",
       {"a"}},
      {"the wrong magic and a long reply are ignored",
       [&] {
         On(a, [](std::span<const std::uint8_t> d, int) {
           return std::vector<FakeNetwork::Reply>{{10ms, Reply(d, "ZIVO?"), ""}};
         });
         On(b, [](std::span<const std::uint8_t> d, int) {
           return std::vector<FakeNetwork::Reply>{{10ms, Reply(d, "ZIVO!", 14), ""}};
         });
       },
       {a, b},
       1900ms,
       "probe: 0/2 answered: {}",
       {}},
      {"a foreign nonce counts for its owner only",
       [&] {
         On(a, [&](std::span<const std::uint8_t> d, int) {
           a_nonce_reply = Reply(d, "ZIVO!");
           return std::vector<FakeNetwork::Reply>{};
         });
         // c answers with a's nonce, from its own address.
         On(c, [&](std::span<const std::uint8_t>, int) {
           return std::vector<FakeNetwork::Reply>{{10ms, a_nonce_reply, ""}};
         });
       },
       {a, b, c},
       10ms,
       "probe: 1/3 answered: {a}",
       {"a"}},
      {"all silent", [] {}, {a, b, c}, 1900ms, "probe: 0/3 answered: {}", {}},
      {"a name that never resolves is not probed",
       [&] {
         net_->names.names["slow.test"] = {.never_answers = true};
         On(a, Answer());
       },
       {Server("b", "slow.test"), a},
       2020ms,
       "probe: 1/2 answered: {a}",
       {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    net_->responders.clear();
    net_->sent.clear();
    log_.clear();
    c.script();
    EXPECT_EQ(Probe(c.candidates), c.took);
    EXPECT_EQ(log_, c.line + "\n");
    EXPECT_EQ(controller_.probeOk, c.ok);
    // Every probe records its time in probeAt and closes every socket it opened, even when nothing
    // answered.
    EXPECT_EQ(controller_.probeAt, Now());
    EXPECT_EQ(net_->open_sockets, 0);
  }
}

TEST_F(ProbeTest, ADatagramIsZivoAskAndEightSecureBytes) {
  base::SeededRandom seeded(7);
  // RandomOverride routes the secure random bytes to a source seeded with 7, so a second source
  // with the same seed yields the same 8 bytes.
  base::RandomOverride use(&seeded, nullptr);
  std::vector<std::vector<std::uint8_t>> got;
  On(Server("a"), [&](std::span<const std::uint8_t> d, int) {
    got.emplace_back(d.begin(), d.end());
    return std::vector<FakeNetwork::Reply>{};
  });
  Probe({Server("a"), Server("b")});
  // a receives both the first send and the resend, and both carry the nonce drawn for a.
  ASSERT_EQ(got.size(), 2u) << "two sends";
  EXPECT_EQ(got[0], got[1]) << "one nonce per candidate";
  ASSERT_EQ(got[0].size(), 13u);
  EXPECT_EQ(std::string(got[0].begin(), got[0].begin() + 5), "ZIVO?");
  base::SeededRandom again(7);
  std::array<std::uint8_t, 8> nonce;
  ASSERT_TRUE(again.Fill(nonce));
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), got[0].begin() + 5));
  // The first datagram goes to a's address and probe port.
  EXPECT_EQ(net_->sent.front(), std::pair(std::string("192.0.2.1"), std::uint16_t{47000}));
}

TEST_F(ProbeTest, ASocketThatCannotOpenEndsTheProbeAtOnce) {
  // When the socket cannot open, the probe logs the error, still logs its 0/2 summary and ends
  // without waiting.
  net_->udp_fails = true;
  EXPECT_EQ(Probe({Server("a"), Server("b")}), 0ms);
  EXPECT_EQ(log_,
            "probe failed: socket: Address family not supported by protocol\n"
            "probe: 0/2 answered: {}\n");
}

TEST_F(ChoiceTest, SmartRoutingReadsTheNetworkOnce) {
  controller_.allServers = {Server("a"), Server("b")};
  // b is hidden wherever the mcc is "250".
  controller_.allServers[1].hideIn = {"250"};
  struct Case {
    const char* trace;
    ChannelMap info;
    std::optional<bool> stored_smart;
    std::string key, sim, mcc, country;
    bool smart;
    std::vector<std::string> visible;
  } cases[] = {
      {"a desktop on wifi", {{"net", "wifi"}}, {}, "wifi", "", "", "", false, {}},
      {"a mobile network with its code",
       {{"net", "mobile"}, {"mccmnc", "25001"}, {"netIso", " ru "}},
       {},
       "m:25001",
       "25001",
       "250",
       "RU",
       true,
       {"a"}},
      {"the SIM's code and country",
       {{"net", "mobile"},
        {"mccmnc", "25002"},
        {"simMccmnc", "28601"},
        {"simIso", "tr"},
        {"netIso", "xyz"}},
       false,
       "m:25002",
       "28601",
       "250",
       "TR",
       false,
       {"a"}},
      {"mobile without a code",
       {{"net", "mobile"}, {"mccmnc", ""}},
       {},
       "mobile",
       "",
       "250",
       "",
       false,
       {"a"}},
      {"nothing reported", {}, {}, "", "", "250", "", false, {"a"}},
  };
  // The key is "m:" plus the network code on mobile, "mobile" when the code is empty, the net
  // value otherwise, and "" when nothing is reported. simMccMnc prefers the SIM's code, while the
  // mcc comes from the network's code. Cases without a code keep the earlier "250", because mcc is
  // not reset. netIso " ru " trims to RU; "xyz" is too long, so simIso gives TR. A stored
  // smartRouting of false decides the third case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    controller_.country.clear();
    controller_.smartRouting = false;
    store_.Remove("smartRouting");
    if (c.stored_smart)
      store_.Set("smartRouting", *c.stored_smart);
    // Each case gets its network reading from the scripted host's "netInfo" answer.
    host_.answers["netInfo"] = MethodResponse::Success(ChannelValue(c.info));
    loop_.Run(choice_.applySmartRouting());
    EXPECT_EQ(controller_.networkKey, c.key);
    EXPECT_EQ(controller_.simMccMnc, c.sim);
    EXPECT_EQ(controller_.mcc, c.mcc);
    EXPECT_EQ(controller_.country, c.country);
    EXPECT_EQ(controller_.smartRouting, c.smart);
    if (!c.visible.empty()) {
      EXPECT_EQ(Ids(controller_.visibleServers), c.visible);
      EXPECT_EQ(store_.inner->GetString("mcc"), c.mcc);
    }
  }
}

TEST_F(ChoiceTest, TransportQuestions) {
  // Codes and time zones are trimmed before matching. The backend's country counts at 259199999 ms
  // but not at 259200000 ms, which is 3 days. Every China signal makes Reality preferred. The
  // lists hold "cc:" plus the lower-case country, which falls back to the backend's recent country
  // when none is set; an upper-case entry matches nothing. On the key m:25001, the bare code entry
  // matches, while awgOff's "cc:ru" does not, even though the country is RU.
  struct Case {
    const char* trace;
    std::string key, country, netCode, tz;
    std::optional<std::string> apiCountry;
    std::int64_t apiAge;
    std::set<std::string> realityFirst, awgOff;
    std::optional<std::string> china;
    bool reality, awgOff_;
  } cases[] = {
      {"nothing", "wifi", "DE", "", "", {}, 0, {}, {}, std::nullopt, false, false},
      {"a China mobile code", "m:46001", "", " 46001", "", {}, 0, {}, {}, "mcc", true, false},
      {"the backend says CN", "wifi", "", "", "", "cn", 259'199'999, {}, {}, "api", true, false},
      {"the backend said CN 3 days ago",
       "wifi",
       "",
       "",
       "",
       "cn",
       259'200'000,
       {},
       {},
       std::nullopt,
       false,
       false},
      {"a time zone with a space",
       "wifi",
       "",
       "",
       "Asia/Shanghai ",
       {},
       0,
       {},
       {},
       "tz",
       true,
       false},
      {"the lower-case country matches",
       "wifi",
       "RU",
       "",
       "",
       {},
       0,
       {"cc:ru"},
       {"cc:ru"},
       std::nullopt,
       true,
       true},
      {"the upper-case entry does not",
       "wifi",
       "RU",
       "",
       "",
       {},
       0,
       {"cc:RU"},
       {},
       std::nullopt,
       false,
       false},
      {"the backend's recent country",
       "wifi",
       "",
       "",
       "",
       "ir",
       1000,
       {"cc:ir"},
       {},
       std::nullopt,
       true,
       false},
      {"a mobile code",
       "m:25001",
       "RU",
       "",
       "",
       {},
       0,
       {"25001"},
       {"cc:ru"},
       std::nullopt,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    controller_.networkKey = c.key;
    controller_.country = c.country;
    controller_.netMccMnc = c.netCode;
    controller_.timeZone = c.tz;
    controller_.realityFirst = c.realityFirst;
    controller_.awgOff = c.awgOff;
    store_.Remove("apiCountry");
    store_.Remove("apiCountryAt");
    if (c.apiCountry) {
      store_.Set("apiCountry", *c.apiCountry);
      // The backend's country time is stored as Now() minus the case's age, so the age alone
      // decides whether it is recent.
      store_.Set("apiCountryAt", Now() - c.apiAge);
    }
    EXPECT_EQ(choice_.chinaSignal(), c.china);
    EXPECT_EQ(choice_.prefersReality(), c.reality);
    EXPECT_EQ(choice_.awgOffHere(), c.awgOff_);
  }
}

}  // namespace
}  // namespace zivo::app
