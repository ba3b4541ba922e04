/*
 * Exercises the application controller against a scripted bridge host, a test loop and a
 * preference file store opened with an empty path. The tests cover how server lists are accepted
 * and filtered, alternate signup bases, the block-ads setting's stop of a running tunnel, the day
 * and traffic counters read back from the store, notice identity and expiry, tick listeners,
 * dispose and the picks of a location. Each test gets a fresh fixture in which the store is the
 * controller's prefs, one listener counts notifications and a log sink collects every logged line.
 * Tests can therefore compare exact notification counts and exact log text.
 */
#include "app/core/controller/controller.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ControllerTest : public ::testing::Test {
 protected:
  // The store is attached before any setter can run, since every setter writes through prefs. The
  // counting listener is the first one added, so notified_ sees every notifyChanged.
  ControllerTest() {
    store_ = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    controller_.prefs = store_.get();
    controller_.addListener([this] { ++notified_; });
    SetLogSink([this](const std::string& line) { log_ += line + "\n"; });
  }
  // The log sink is process-wide; clearing it keeps a later test from calling a lambda that holds
  // this destroyed fixture.
  ~ControllerTest() override { SetLogSink({}); }

  // Builds one server entry's JSON. `extra` goes just before the closing brace, so it must begin
  // with a comma. The "SECRET" signup token lets tests check that it never reaches the log.
  static std::string Entry(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id +
           R"(","name":"n","country":"DE","host":"192.0.2.1","port":1,"serverPublicKey":"K",)"
           R"("dns":"d","signupToken":"SECRET")" +
           extra + "}";
  }
  // Keeps the list's order, so comparisons check order as well as membership.
  static std::vector<std::string> Ids(const std::vector<ServerEntry>& list) {
    std::vector<std::string> ids;
    for (const auto& e : list)
      ids.push_back(e.id);
    return ids;
  }

  // Declaration order matters: the loop, host, events and bridge are built before controller_ and
  // destroyed after it, which meets the header's rule that the bridge outlives the controller.
  TestLoop loop_;
  ScriptedHost host_;
  StateEvents events_{nullptr, nullptr};
  NativeBridge bridge_{host_, events_};
  std::unique_ptr<toolkit::prefs::FileStore> store_;
  AppController controller_{bridge_};
  int notified_ = 0;
  std::string log_;
};

// A list with one malformed entry is refused whole: the earlier list and the choice stay. The log
// names the entry by zero-based index (1 is "c") and the field, and leaves out the token.
TEST_F(ControllerTest, ARefusedListKeepsTheOldListAndChoice) {
  controller_.applyServerList("[" + Entry("a") + "," + Entry("b") + "]");
  controller_.chosenServer = "b";
  controller_.applyServerList("[" + Entry("a") + "," + Entry("c", R"(,"port":1.5)") + "]");
  EXPECT_EQ(Ids(controller_.allServers), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(controller_.chosenServer, "b");
  EXPECT_EQ(log_, "bad server list: entry 1: \"port\": wrong kind\n");
  EXPECT_EQ(log_.find("SECRET"), std::string::npos);
  // Now "b" goes: the choice falls back to "auto", and the stored choice stays.
  store_->Set("server", std::string("b"));
  controller_.applyServerList("[" + Entry("a") + "]");
  EXPECT_EQ(controller_.chosenServer, "auto");
  EXPECT_EQ(store_->GetString("server"), "b");
}

// "hideIn" codes may be strings or numbers ("250", 404). Without an mcc the locale decides:
// "ru_RU" hides "a" while a bare "RU" hides nothing. With mcc "404" only "c" is hidden, even under
// "ru_RU", so the mobile country wins over the locale.
TEST_F(ControllerTest, VisibleServersFollowTheMobileCountryOrTheLocale) {
  struct Row {
    const char* mcc;
    const char* locale;
    std::vector<std::string> visible;
  };
  const std::string list = "[" + Entry("a", R"(,"hideIn":["250"])") + "," + Entry("b") + "," +
                           Entry("c", R"(,"hideIn":[404])") + "]";
  for (const Row& row : {Row{"", "", {"a", "b", "c"}}, Row{"", "ru_RU", {"b", "c"}},
                         Row{"", "RU", {"a", "b", "c"}}, Row{"404", "ru_RU", {"a", "b"}}}) {
    SCOPED_TRACE(std::string(row.mcc) + "/" + row.locale);
    controller_.mcc = row.mcc;
    controller_.locale = row.locale;
    controller_.applyServerList(list);
    EXPECT_EQ(Ids(controller_.visibleServers), row.visible);
  }
  controller_.mcc = "250";
  // When every entry would be hidden, the visible list falls back to the whole list.
  controller_.applyServerList("[" + Entry("a", R"(,"hideIn":["250"])") + "]");
  EXPECT_EQ(Ids(controller_.visibleServers), (std::vector<std::string>{"a"}));  // all hidden: all
}

// "a" and "b" share one signup base with different fallbacks, and the table keeps "b"'s, the later
// one. "c"'s fallback equals its own base, so no row is added for it. accountServer answers "a",
// the first listed.
TEST_F(ControllerTest, TheLaterFallbackIsTheAlternate) {
  AlternateMap table;
  controller_.alternates = &table;
  controller_.applyServerList(
      "[" + Entry("a", R"(,"signupUrl":"https://a.test","signupFallback":"https://f1.test")") +
      "," + Entry("b", R"(,"signupUrl":"https://a.test","signupFallback":"https://f2.test")") +
      "," + Entry("c", R"(,"signupUrl":"https://c.test","signupFallback":"https://c.test")") + "]");
  EXPECT_EQ(table.table,
            (std::map<std::string, std::string>{{"https://a.test", "https://f2.test"}}));
  ASSERT_NE(controller_.accountServer(), nullptr);
  EXPECT_EQ(controller_.accountServer()->id, "a");
}

// With the stored default of false, asking for false changes nothing: no notification, no store
// write and no host call.
TEST_F(ControllerTest, SetBlockAds) {
  host_.answers["disconnect"] = MethodResponse::Success({});
  notified_ = 0;
  loop_.Run(controller_.setBlockAds(false));  // unchanged
  EXPECT_EQ(notified_, 0);
  EXPECT_EQ(store_->GetBool("blockAds"), std::nullopt);
  EXPECT_TRUE(host_.sent.empty());

  // Enabling while disconnected stores the value but stops nothing.
  loop_.Run(controller_.setBlockAds(true));  // disconnected: no stop
  EXPECT_EQ(store_->GetBool("blockAds"), true);
  EXPECT_TRUE(host_.sent.empty());

  // While connected, the change stops the tunnel through the default stopVpn, which is the
  // bridge's "disconnect". It also marks reconnectPending and notifies twice during the call.
  controller_.state = ConnState::connected;
  auto stopped = loop_.Run(controller_.setBlockAds(false));
  ASSERT_TRUE(stopped && stopped->has_value());
  EXPECT_TRUE(controller_.reconnectPending);
  EXPECT_EQ(host_.Methods(), (std::vector<std::string>{"disconnect"}));
  EXPECT_EQ(notified_, 2);

  // A failed disconnect comes back as an error answer, yet "blockAds" was written before the stop.
  host_.answers["disconnect"] = MethodResponse::Error("unavailable", "timeout");
  auto failed = loop_.Run(controller_.setBlockAds(true));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->has_value());  // the failure reaches the caller, the setting is stored
  EXPECT_EQ(store_->GetBool("blockAds"), true);
}

// todayKey and the day counters use local time, so the zone is pinned to Tokyo, where the loop's
// clock already falls on the 15th.
TEST_F(ControllerTest, DaysOfUseUnderAFixedZone) {
  // 2023-11-14T22:13:20Z is already the 15th in Tokyo.
  const char* old = std::getenv("TZ");
  // The caller's TZ is saved and restored at the end, since the environment is shared with every
  // other test.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  EXPECT_EQ(controller_.todayKey(), "2023-11-15");
  struct Row {
    const char* name;
    std::vector<std::string> ok_days;
    std::int64_t want;
  };
  // With nothing stored the count is 1, for today. With one older day plus today it is 2. A second
  // call on the same day adds nothing, and both cases store today as "useDayLast".
  for (const Row& row : {Row{"nothing stored", {}, 1},
                         Row{"an older day and today", {"2023-11-01", "2023-11-15"}, 2}}) {
    SCOPED_TRACE(row.name);
    for (const auto& k : store_->Keys(""))
      store_->Remove(k);
    if (!row.ok_days.empty())
      store_->Set("okDays", row.ok_days);
    EXPECT_EQ(controller_.countUseDays(), row.want);
    EXPECT_EQ(controller_.countUseDays(), row.want);  // twice on one day
    EXPECT_EQ(store_->GetString("useDayLast"), "2023-11-15");
  }
  // recordConnectDay keeps at most ten days. With ten October days stored, today's is appended
  // once, even over two calls, and the oldest (the 1st) is dropped.
  std::vector<std::string> ten;
  for (int d = 1; d <= 10; ++d)
    ten.push_back(fmt::format("2023-10-{:02}", d));
  store_->Set("okDays", ten);
  controller_.recordConnectDay();
  controller_.recordConnectDay();
  auto days = store_->GetStringList("okDays").value();
  ASSERT_EQ(days.size(), 10u);
  EXPECT_EQ(days.front(), "2023-10-02");
  EXPECT_EQ(days.back(), "2023-11-15");
  saved ? setenv("TZ", saved->c_str(), 1) : unsetenv("TZ");
  tzset();
}

// A stored "lifetimeBytes" that is negative or a real number counts as none. Sums stop at
// INT64_MAX, and a negative session count counts as none, so 10 + (-5 → 0) + 3 gives 13.
TEST_F(ControllerTest, StoredCountsOutOfRangeCountAsAbsent) {
  using toolkit::prefs::Value;
  struct Traffic {
    const char* trace;
    std::optional<Value> stored;
    std::int64_t rx, tx, want;
  } traffic[] = {
      {"absent", {}, 5, 7, 12},
      {"stored", std::int64_t{100}, 5, 7, 112},
      {"stored at the highest", std::int64_t{INT64_MAX}, 1, 0, INT64_MAX},
      {"stored at the lowest", std::int64_t{INT64_MIN}, 5, 0, 5},
      {"stored negative", std::int64_t{-1}, 5, 0, 5},
      {"stored as a real", 1e300, 5, 0, 5},
      {"both counts at the highest", std::int64_t{1}, INT64_MAX, INT64_MAX, INT64_MAX},
      {"a negative count", std::int64_t{10}, -5, 3, 13},
      {"both counts at the lowest", std::int64_t{10}, INT64_MIN, INT64_MIN, 10},
  };
  for (const Traffic& t : traffic) {
    SCOPED_TRACE(t.trace);
    store_->Remove("lifetimeBytes");
    if (t.stored)
      store_->Set("lifetimeBytes", *t.stored);
    controller_.sessionRx = t.rx;
    controller_.sessionTx = t.tx;
    EXPECT_EQ(controller_.lifetimeTraffic(), t.want);
  }

  // "okDays" holds one day other than today, so a count that starts afresh gives 2.
  constexpr std::int64_t kMaxDays = 106'751;  // the wall clock's days
  // A valid "useDays" of 41 goes to 42 on a new day and stays 41 when today was counted. Negative,
  // real and too-large values start afresh from "okDays" instead. kMaxDays on a new day stays
  // kMaxDays, held at the limit, and each result is written back to "useDays".
  struct Days {
    const char* trace;
    std::optional<Value> stored;
    bool today;  // "useDayLast" is today
    std::int64_t want;
  } days[] = {
      {"counted on an older day", std::int64_t{41}, false, 42},
      {"counted today", std::int64_t{41}, true, 41},
      {"at the highest", std::int64_t{INT64_MAX}, false, 2},
      {"at the highest, today", std::int64_t{INT64_MAX}, true, 2},
      {"at the lowest", std::int64_t{INT64_MIN}, false, 2},
      {"negative", std::int64_t{-1}, true, 2},
      {"a real", 1e300, false, 2},
      {"the last day", kMaxDays, false, kMaxDays},
      {"one past it", kMaxDays + 1, false, 2},
  };
  for (const Days& d : days) {
    SCOPED_TRACE(d.trace);
    store_->Set("okDays", std::vector<std::string>{"2000-01-01"});
    store_->Set("useDays", *d.stored);
    store_->Set("useDayLast", d.today ? controller_.todayKey() : std::string("2000-01-01"));
    EXPECT_EQ(controller_.countUseDays(), d.want);
    EXPECT_EQ(store_->GetInt("useDays"), d.want);
  }
}

// noticeId depends on the notice's texts, so adding a language gives another id. A notice whose
// expiresAt equals now in seconds is already expired, one a second later is not, and one without
// expiresAt never expires.
TEST_F(ControllerTest, NoticeIdentityAndExpiry) {
  EXPECT_EQ(AppController::noticeId({.text = {{"en", "Hi"}}}), "93f6a30a");
  EXPECT_EQ(AppController::noticeId({.text = {{"ru", "Hello"}, {"en", "Hi"}}}), "cbdfbf72");
  const std::int64_t now = controller_.nowMs() / 1000;
  EXPECT_TRUE(controller_.noticeExpired({.expiresAt = now}));
  EXPECT_FALSE(controller_.noticeExpired({.expiresAt = now + 1}));
  EXPECT_FALSE(controller_.noticeExpired({}));
}

// The short id is the first six characters of "installId", upper-cased ("0a1b2c3d" → "0A1B2C").
// balanceSeed is drawn once in [0, 1), stored, and read back unchanged. setAppLanguage(nullopt)
// removes "language" rather than storing a value.
TEST_F(ControllerTest, SmallReads) {
  store_->Set("installId", std::string("0a1b2c3d"));
  EXPECT_EQ(controller_.shortInstallId(), "0A1B2C");
  const double seed = controller_.balanceSeed();
  EXPECT_GE(seed, 0);
  EXPECT_LT(seed, 1);
  EXPECT_EQ(controller_.balanceSeed(), seed);
  EXPECT_EQ(store_->GetDouble("balanceSeed"), seed);
  controller_.setAppLanguage("de");
  controller_.setAppLanguage(std::nullopt);
  EXPECT_EQ(store_->Get("language"), std::nullopt);
}

// During Set(1) the first listener removes the second, which is then skipped. After the first is
// removed as well, Set(2) calls no one.
TEST_F(ControllerTest, ATickListenerRemovedMidTickIsNotCalled) {
  std::string heard;
  std::uint64_t second = 0;
  const std::uint64_t first = controller_.tick.AddListener([&] {
    heard += "a";
    controller_.tick.RemoveListener(second);
  });
  second = controller_.tick.AddListener([&] { heard += "b"; });
  controller_.tick.Set(1);
  EXPECT_EQ(heard, "a");
  controller_.tick.RemoveListener(first);
  controller_.tick.Set(2);
  EXPECT_EQ(heard, "a");
}

// Advancing 60s passes both the 30s and the 5s delays, so a zero count shows that dispose
// cancelled both connect timers and ended the lifetime token.
TEST_F(ControllerTest, DisposeStopsTheConnectsTimersToo) {
  int fired = 0;
  controller_.watchdog.Start(30s, [&] { ++fired; });
  controller_.retryTimer.Start(5s, [&] { ++fired; });
  const LifetimeToken token = controller_.token();
  controller_.dispose();
  loop_.Advance(60s);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(token.alive());
}

namespace zivo::app {
namespace {

TEST_F(ControllerTest, SiteChoicesAreStoredAndNotified) {
  const int before = notified_;
  EXPECT_TRUE(controller_.addCustomSite(" Example.com/x "));
  EXPECT_TRUE(controller_.addCustomSite("https://example.com"));  // listed already: no change
  EXPECT_FALSE(controller_.addCustomSite("not a site"));
  EXPECT_TRUE(controller_.addCustomSite("b.org"));
  EXPECT_EQ(store_->GetStringList("customSites"),
            (std::vector<std::string>{"example.com", "b.org"}));
  controller_.removeCustomSite("example.com");
  EXPECT_EQ(controller_.customSites, std::vector<std::string>{"b.org"});
  controller_.setSitePresetEnabled("yt", true);
  controller_.setSitePresetEnabled("yt", true);
  controller_.setSitePresetEnabled("gos", true);
  controller_.setSitePresetEnabled("none", false);
  controller_.setSitePresetEnabled("yt", false);
  EXPECT_EQ(store_->GetStringList("sites"), std::vector<std::string>{"gos"});
  controller_.setSitesOnly(true);
  EXPECT_EQ(store_->GetBool("sitesOnly"), true);
  EXPECT_EQ(notified_ - before, 2 + 1 + 5 + 1);
}

}  // namespace
}  // namespace zivo::app

// Only the move from a fixed location to "auto" deletes the "best:" keys, and "bad:" keys always
// survive. Each call stores "server" and notifies exactly once.
TEST_F(ControllerTest, GoingToAutoFromAFixedLocationForgetsTheBestServers) {
  struct Row {
    std::string from, to;
    bool kept;
  };
  for (const Row& r : {Row{"a", "auto", false}, Row{"auto", "auto", true}, Row{"auto", "a", true},
                       Row{"a", "b", true}}) {
    controller_.chosenServer = r.from;
    store_->Set("best:wifi:x", std::string("a|1"));
    store_->Set("best:mobile:y", std::string("b|2"));
    store_->Set("bad:wifi:x", std::string("{}"));
    const int before = notified_;
    controller_.setServer(r.to);
    EXPECT_EQ(store_->Keys("best:").size(), r.kept ? 2u : 0u) << r.from << " -> " << r.to;
    EXPECT_TRUE(store_->Get("bad:wifi:x")) << r.from << " -> " << r.to;
    EXPECT_EQ(controller_.chosenServer, r.to);
    EXPECT_EQ(store_->Get("server"), toolkit::prefs::Value(r.to));
    EXPECT_EQ(notified_, before + 1);
  }
}

// Before each pick the tunnel runs on "a". While connected, only a pick whose server differs from
// "a" starts a switch, and a switch clears triedServers. "auto" with no bestServer port resolves
// to the first visible server, "a", so nothing starts. No pick sends anything to the host.
TEST_F(ControllerTest, APickWhileConnectedSwitchesOnlyToAnotherServer) {
  controller_.applyServerList("[" + Entry("a") + "," + Entry("b") + "]");
  std::vector<std::string> started;
  controller_.choicePorts.startConnection = [&](std::optional<ServerEntry> s) {
    started.push_back(s ? s->id : "-");
  };
  struct Row {
    ConnState state;
    std::string pick;
    std::vector<std::string> started;
  };
  for (const Row& r : {Row{ConnState::connected, "b", {"b"}}, Row{ConnState::connected, "a", {}},
                       Row{ConnState::connected, "auto", {}},  // the first visible one: a
                       Row{ConnState::disconnected, "b", {}}, Row{ConnState::error, "b", {}}}) {
    controller_.chosenServer = "a";
    controller_.state = r.state;
    controller_.currentServer = controller_.visibleServers[0];
    controller_.triedServers = {"a"};
    started.clear();
    controller_.selectServer(r.pick);
    EXPECT_EQ(started, r.started) << Name(r.state) << " " << r.pick;
    EXPECT_EQ(controller_.triedServers.empty(), !r.started.empty()) << r.pick;
    EXPECT_EQ(controller_.chosenServer, r.pick);
  }
  // Nothing was stopped on the way.
  EXPECT_TRUE(host_.sent.empty());
}

// Picking "auto" while already on "auto" still asks the bestServer port. If it ranks the current
// "a" first nothing happens; if it ranks "b" first the tunnel switches to "b".
TEST_F(ControllerTest, AutoAgainWhileConnectedFollowsTheRanking) {
  controller_.applyServerList("[" + Entry("a") + "," + Entry("b") + "]");
  std::vector<std::string> started;
  controller_.choicePorts.startConnection = [&](std::optional<ServerEntry> s) {
    started.push_back(s ? s->id : "-");
  };
  for (const std::string ranked : {"a", "b"}) {
    controller_.choicePorts.bestServer = [&, ranked] {
      return controller_.visibleServers[ranked == "a" ? 0 : 1];
    };
    controller_.state = ConnState::connected;
    controller_.chosenServer = "auto";
    controller_.currentServer = controller_.visibleServers[0];
    started.clear();
    controller_.selectServer("auto");
    EXPECT_EQ(started, ranked == "a" ? std::vector<std::string>{} : std::vector<std::string>{"b"});
  }
}

}  // namespace
}  // namespace zivo::app
