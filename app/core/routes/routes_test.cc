/*
 * Tests the range arithmetic through fixed cases and a randomised check over a small set of
 * addresses. Also checks the preset data, siteRoutes driven by a fake resolver on a test loop, and
 * the cache and fetch rules of the country list. For the country list, accountGet is replaced by a
 * function that logs each request and waits on a future the test sets. The fixtures also send the
 * log sink to a string, so that output can be checked.
 */
#include "app/core/routes/routes.h"

#include <gtest/gtest.h>

#include <bitset>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/core/net/fake_net.h"
#include "app/core/routes/presets.h"
#include "app/core/routes/ranges.h"
#include "base/random/random.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;
using base::IpAddr;

// value() throws when the text does not parse, which fails the test that uses it.
IpRange R(std::string_view cidr) {
  return parseCidr(cidr).value();
}

std::string Cover(const std::vector<IpRange>& ranges) {
  std::string out;
  for (const IpRange& r : ranges)
    for (const std::string& b : ipRangeToCidrs(r))
      out += (out.empty() ? "" : ", ") + b;
  return out;
}

TEST(Ranges, ParseCidr) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // "start-end"
  } cases[] = {
      {"10.1.2.3/16", "10.1.0.0-10.1.255.255"},
      {"10.1.2.3", "10.1.2.3-10.1.2.3"},
      {"10.1.2.3/x", "10.1.2.3-10.1.2.3"},
      {" 10.1.2.3/+8 ", "10.0.0.0-10.255.255.255"},
      {"host.test/8", std::nullopt},
      {"0.0.0.0/0", "0.0.0.0-255.255.255.255"},
      {"::/0", "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::1/48", "2001:db8::-2001:db8:0:ffff:ffff:ffff:ffff:ffff"},
      // A length the family cannot have names no range.
      {"10.0.0.0/33", std::nullopt},
      {"10.0.0.0/-1", std::nullopt},
      {"::/129", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parseCidr(c.text);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(RangeText(*r), *c.want);
    }
  }
  // These are 2^128 − 1 and 2^32 − 1, the top ends of the two families.
  EXPECT_EQ(NumberText(R("::/0").end), "340282366920938463463374607431768211455");
  EXPECT_EQ(NumberText(R("0.0.0.0/0").end), "4294967295");
  EXPECT_EQ(RangeText(addressBlock(*IpAddr::Parse("2001:db8:1:2::5"))),
            "2001:db8:1::-2001:db8:1:ffff:ffff:ffff:ffff:ffff");
}

TEST(Ranges, MergeSubtractAndCover) {
  struct Case {
    const char* trace;
    // Because an empty b means merge-only, no case here subtracts an empty list.
    std::vector<std::string> a, b;  // b empty: merge a alone
    std::string want;
  } cases[] = {
      {"halves join", {"10.0.0.0/25", "10.0.0.128/25"}, {}, "10.0.0.0/24"},
      {"inside", {"10.0.0.0/24", "10.0.0.10/32"}, {}, "10.0.0.0/24"},
      {"IPv6 first", {"10.0.0.0/8", "2001:db8::/32"}, {}, "2001:db8::/32, 10.0.0.0/8"},
      // The end of ::/0 is the top of 128 bits: "end + 1" must not wrap.
      {"::/0 absorbs", {"::/0", "2001:db8::/32", "::/1"}, {}, "::/0"},
      {"0.0.0.0/0 absorbs", {"255.255.255.255/32", "0.0.0.0/0"}, {}, "0.0.0.0/0"},
      {"range cover",
       {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"},
       {},
       "10.0.0.1/32, 10.0.0.2/31, 10.0.0.4/31, 10.0.0.6/32"},
      {"all minus all", {"::/0"}, {"::/0"}, ""},
      {"other family untouched", {"::/0"}, {"10.0.0.0/8"}, "::/0"},
      {"top block cut",
       {"0.0.0.0/0"},
       {"255.255.255.0/24"},
       "0.0.0.0/1, 128.0.0.0/2, 192.0.0.0/3, 224.0.0.0/4, 240.0.0.0/5, 248.0.0.0/6, 252.0.0.0/7, "
       "254.0.0.0/8, 255.0.0.0/9, 255.128.0.0/10, 255.192.0.0/11, 255.224.0.0/12, "
       "255.240.0.0/13, 255.248.0.0/14, 255.252.0.0/15, 255.254.0.0/16, 255.255.0.0/17, "
       "255.255.128.0/18, 255.255.192.0/19, 255.255.224.0/20, 255.255.240.0/21, "
       "255.255.248.0/22, 255.255.252.0/23, 255.255.254.0/24"},
      {"IPv6 cut at the top", {"::/0"}, {"8000::/1"}, "::/1"},
      {"IPv6 cut at the bottom", {"::/0"}, {"::/1"}, "8000::/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    std::vector<IpRange> a, b;
    for (const auto& t : c.a)
      a.push_back(R(t));
    for (const auto& t : c.b)
      b.push_back(R(t));
    // Cover turns the result back into CIDR texts, so each case checks both the range arithmetic
    // and ipRangeToCidrs.
    EXPECT_EQ(Cover(c.b.empty() ? mergeRanges(a) : subtractRanges(a, b)), c.want);
  }
}

// Over a universe of 256 addresses: the cover of a − b, with b, holds a, and shares nothing
// with b.
TEST(Ranges, SubtractionOfRandomSmallRanges) {
  // A fixed seed makes every run draw the same ranges, so a failing round can be reproduced from
  // its trace.
  base::Xoshiro256 random(27);
  using Set = std::bitset<256>;
  const auto pick = [&](Set& into) {
    std::vector<IpRange> out;
    const int n = 1 + static_cast<int>(random.Below(4));
    for (int i = 0; i < n; ++i) {
      const u128 s = random.Below(256), e = s + random.Below(256 - s);
      out.push_back({false, 0x0A000000 + s, 0x0A000000 + e});
      for (u128 x = s; x <= e; ++x)
        into.set(static_cast<std::size_t>(x));
    }
    return out;
  };
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE(round);
    Set a, b, diff;
    const auto ra = pick(a), rb = pick(b);
    for (const IpRange& r : subtractRanges(ra, rb))
      for (const std::string& block : ipRangeToCidrs(r)) {
        // Each block is parsed back, so every text ipRangeToCidrs produces must also be a valid
        // CIDR.
        const IpRange c = R(block);
        for (u128 x = c.start; x <= c.end; ++x)
          diff.set(static_cast<std::size_t>(x - 0x0A000000));
      }
    // Together these say diff is exactly a minus b: with b it covers a, it shares nothing with b,
    // and it holds nothing outside a.
    ASSERT_EQ((diff | b) & a, a);
    ASSERT_TRUE((diff & b).none());
    ASSERT_EQ(diff & ~a, Set());
  }
}

TEST(Presets, GroupsAndIds) {
  int popular = 0, local = 0, with_ranges = 0;
  std::set<std::string> ids;
  for (const SitePreset& p : sitePresets()) {
    SCOPED_TRACE(p.id);
    (p.group == SiteGroup::popular ? popular : local)++;
    with_ranges += !p.ranges.empty();
    EXPECT_FALSE(p.domains.empty());
    EXPECT_TRUE(ids.insert(p.id).second) << "one id, one preset";
    for (const std::string& r : p.ranges)
      EXPECT_TRUE(parseCidr(r)) << r;
  }
  // The counts pin the data list, so adding or removing a preset in site_presets.inc means
  // updating them.
  EXPECT_EQ(popular, 18);
  EXPECT_EQ(local, 16);
  EXPECT_EQ(with_ranges, 7);
  EXPECT_EQ(sitePreset("youtube")->ranges.size(), 12u);
  EXPECT_EQ(sitePreset("facebook")->ranges, sitePreset("instagram")->ranges);
  EXPECT_EQ(sitePreset("instagram")->ranges.size(), 36u);
  EXPECT_EQ(sitePreset("2gis")->color, 0x19AA1Eu);
  // An unknown id gives nullptr rather than throwing.
  EXPECT_EQ(sitePreset("nope"), nullptr);
}

class SiteRoutesTest : public ::testing::Test {
 protected:
  SiteRoutesTest() {
    // The sink captures this fixture, so the destructor resets it before the fixture is gone.
    SetLogSink([this](const std::string& line) { log_ += line + "\n"; });
    names_.names["s.test"] = {{*IpAddr::Parse("192.0.2.7")}};
    names_.names["slow.test"] = {.never_answers = true};
    names_.names["v6.test"] = {{*IpAddr::Parse("2001:db8:1:2::5")}};
    const auto& hosts = connectivityHosts();
    // at() throws if the setting leaves fewer than two connectivity hosts, which fails the fixture
    // rather than reading past the end.
    names_.names[hosts.at(0)] = {{*IpAddr::Parse("198.51.100.1")}};
    names_.names[hosts.at(1)] = {{*IpAddr::Parse("203.0.113.1")}};
  }
  ~SiteRoutesTest() override { SetLogSink({}); }

  std::optional<std::string> Run(std::optional<std::string> country, std::vector<std::string> sites,
                                 bool only, std::set<std::string> presets = {},
                                 std::vector<std::string> dns = {}) {
    std::optional<std::optional<std::string>> out;
    // The arguments travel in one tuple taken by value, so the coroutine frame owns its copies.
    // out is only referenced, which works because Run waits for the coroutine before returning.
    spawn([](SiteRoutesTest& t, auto args,
             std::optional<std::optional<std::string>>& out) -> Task<void> {
      auto [country, sites, dns, only, presets] = std::move(args);
      out = co_await siteRoutes(t.names_, country, sites, dns, only, presets);
    }(*this, std::tuple(country, sites, dns, only, presets), out));
    loop_.Drain();
    // Advancing by the resolve limit lets "slow.test" time out, so whenAll can finish.
    loop_.Advance(3s);  // the lookup that never answers
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::nullopt);
  }

  TestLoop loop_;
  FakeResolver names_;
  std::string log_;
};

TEST_F(SiteRoutesTest, Modes) {
  const std::string bypass_one =
      "::/0, 0.0.0.0/1, 128.0.0.0/2, 192.0.0.0/23, 192.0.3.0/24, 192.0.4.0/22, 192.0.8.0/21, "
      "192.0.16.0/20, 192.0.32.0/19, 192.0.64.0/18, 192.0.128.0/17, 192.1.0.0/16, 192.2.0.0/15, "
      "192.4.0.0/14, 192.8.0.0/13, 192.16.0.0/12, 192.32.0.0/11, 192.64.0.0/10, 192.128.0.0/9, "
      "193.0.0.0/8, 194.0.0.0/7, 196.0.0.0/6, 200.0.0.0/5, 208.0.0.0/4, 224.0.0.0/3";
  struct Case {
    const char* trace;
    std::optional<std::string> country;
    std::vector<std::string> sites;
    bool only;
    std::set<std::string> presets;
    std::vector<std::string> dns;
    std::optional<std::string> want;
  } cases[] = {
      {"bypass, one site", std::nullopt, {"s.test", "slow.test"}, false, {}, {}, bypass_one},
      {"bypass, no sites", std::nullopt, {}, false, {"unknown"}, {}, std::nullopt},
      {"bypass of the country's list",
       "10.0.0.0/8, bad, 192.0.2.0/23",
       {"s.test"},
       false,
       {},
       {},
       "10.0.0.0/8, 192.0.3.0/24"},
      {"bypass of everything", "192.0.2.0/24", {"s.test"}, false, {}, {}, ""},
      {"only sites, none", "1.2.3.0/24", {}, true, {}, {"10.8.0.1"}, "1.2.3.0/24"},
      {"only sites, one unresolved",
       std::nullopt,
       {"slow.test"},
       true,
       {},
       {"10.8.0.1", "x"},
       "10.8.0.1/32, 198.51.100.0/24, 203.0.113.0/24"},
      {"only sites, IPv6 block and a preset",
       std::nullopt,
       {"v6.test", "s.test"},
       true,
       {"telegram"},
       {},
       "2001:67c:4e8::/48, 2001:b28:f23c::/47, 2001:b28:f23f::/48, 2001:db8:1::/48, "
       "2a0a:f280::/32, 91.105.192.0/23, 91.108.4.0/22, 91.108.8.0/21, 91.108.16.0/21, "
       "91.108.56.0/22, 149.154.160.0/20, 185.76.151.0/24, 192.0.2.0/24, 198.51.100.0/24, "
       "203.0.113.0/24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(Run(c.country, c.sites, c.only, c.presets, c.dns), c.want);
  }
  // No case goes over kServiceBlockLimit, so nothing is logged.
  EXPECT_EQ(log_, "");
}

TEST_F(SiteRoutesTest, AListAboveTheServicesLimitIsLoggedAndKeptWhole) {
  std::vector<std::string> sites;
  // 10,001 sites with two names each give 20,002 blocks, and the two connectivity hosts add 2
  // more, for 20,004.
  for (int i = 0; i < 10001; ++i) {
    const std::string site = "s" + std::to_string(i) + ".test";
    sites.push_back(site);
    // Blocks 4i and 4i + 2 of 10.0.0.0/8: never adjacent, so nothing merges.
    for (const auto& [name, block] : {std::pair(site, 4 * i), std::pair("www." + site, 4 * i + 2)})
      names_.names[name] = {{IpAddr::V4({10, static_cast<std::uint8_t>(block >> 8),
                                         static_cast<std::uint8_t>(block & 0xff), 1})}};
  }
  const auto text = Run(std::nullopt, sites, true);
  ASSERT_TRUE(text);
  // Every block is kept, even beyond the limit of 20,000.
  EXPECT_EQ(std::count(text->begin(), text->end(), ',') + 1, 20004);
  EXPECT_EQ(log_, "site routes: 20004 prefixes, the service takes at most 20000\n");
}

class CountryRoutesTest : public ::testing::Test {
 protected:
  CountryRoutesTest() {
    // bridge_ is declared after host_ and events_, which it is built on. controller_ is declared
    // last, so it is destroyed first.
    controller_ = std::make_unique<AppController>(bridge_);
    store_ = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    controller_->prefs = store_.get();
    controller_->smartRouting = true;
    // The entry's signupUrl and signupToken are what the fetch uses as its base URL and token.
    controller_->applyServerList(
        R"([{"id":"a","name":"n","country":"DE","host":"192.0.2.1","port":1,)"
        R"("serverPublicKey":"K","dns":"d","signupUrl":"https://acct.test","signupToken":"T"}])");
    controller_->accountGet =
        [this](std::string base, std::optional<std::string> token, std::string path,
               std::chrono::nanoseconds limit) -> Task<std::optional<std::pair<int, std::string>>> {
      // Each request is recorded as base URL plus path, the token ("-" when none) and the limit in
      // whole seconds.
      asked_.push_back(base + path + " " + token.value_or("-") + " " + std::to_string(limit / 1s));
      // The answer comes only when the test sets answer_, so a test can keep a fetch pending.
      co_return co_await answer_;
    };
  }

  std::optional<std::string> Allowed(bool force = false) {
    // A call that does not end shows as "(not ended)", which no case expects.
    return loop_.Run(allowedIpsForCountry(*controller_, force)).value_or("(not ended)");
  }

  TestLoop loop_;
  ScriptedHost host_;
  StateEvents events_{nullptr, nullptr};
  NativeBridge bridge_{host_, events_};
  std::unique_ptr<toolkit::prefs::FileStore> store_;
  std::unique_ptr<AppController> controller_;
  Future<std::optional<std::pair<int, std::string>>> answer_;
  std::vector<std::string> asked_;
};

TEST_F(CountryRoutesTest, KeysAndPaths) {
  struct Case {
    std::string country, cc, list, time, path;
  } cases[] = {
      {"tr", "TR", "routes_TR", "routesTime_TR", "/routes?cc=TR"},
      {"DE", "RU", "routes", "routesTime", "/routes"},
      {"", "RU", "routes", "routesTime", "/routes"},
      {"by", "BY", "routes_BY", "routesTime_BY", "/routes?cc=BY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.country);
    EXPECT_EQ(routesCountry(c.country), c.cc);
    EXPECT_EQ(routeKeys(c.cc).list, c.list);
    EXPECT_EQ(routeKeys(c.cc).time, c.time);
    EXPECT_EQ(routesPath(c.cc), c.path);
  }
}

TEST_F(CountryRoutesTest, ADayOldListIsServedAndRefreshedBehind) {
  controller_->country = "tr";
  // The answer is set before each call, so the background refresh can finish within the same
  // Allowed call.
  answer_.Set(std::pair(200, R"({"allowedIps":["10.0.0.0/8","192.0.2.0/24"]})"));
  const std::int64_t now = controller_->nowMs();
  struct Case {
    std::int64_t age;
    bool refreshed;
  } cases[] = {{86'399'999, false}, {86'400'000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    asked_.clear();
    store_->Set("routes_TR", std::string("1.0.0.0/8"));
    store_->Set("routesTime_TR", now - c.age);
    // In both cases the caller gets the stored list. Only the stale one triggers a request and a
    // new store entry.
    EXPECT_EQ(Allowed(), "1.0.0.0/8") << "served from the store either way";
    EXPECT_EQ(controller_->routesCountry, "TR");
    if (c.refreshed) {
      // The request goes out with the account's URL and token and a 15-second limit.
      EXPECT_EQ(asked_, std::vector<std::string>{"https://acct.test/routes?cc=TR T 15"});
      EXPECT_EQ(store_->GetString("routes_TR"), "10.0.0.0/8, 192.0.2.0/24");
      EXPECT_EQ(store_->GetInt("routesTime_TR"), now);
    } else {
      EXPECT_TRUE(asked_.empty());
    }
  }
}

// A fetch time that is no time of the past (damaged, or after a clock set back) leaves the list
// stale: it is served and refreshed behind, never fresh for ever.
TEST_F(CountryRoutesTest, AFetchTimeOutOfRangeIsStale) {
  answer_.Set(std::pair(200, R"({"allowedIps":["10.0.0.0/8"]})"));
  const std::int64_t now = controller_->nowMs();
  struct Case {
    const char* trace;
    std::optional<toolkit::prefs::Value> at;
    bool refreshed;
  } cases[] = {
      {"a second ago", now - 1000, false},
      {"now", now, false},
      {"absent", std::nullopt, true},
      {"before 1970", std::int64_t{-1}, true},
      {"the lowest", std::int64_t{INT64_MIN}, true},
      {"a millisecond ahead", now + 1, true},
      {"a year ahead", now + 365 * kRouteCacheMs, true},
      {"the highest", std::int64_t{INT64_MAX}, true},
      {"a real", 1e300, true},
      {"a negative real", -1e300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    asked_.clear();
    store_->Set("routes", std::string("1.0.0.0/8"));
    // The old time is removed each round, so an absent case really has no time.
    store_->Remove("routesTime");
    if (c.at)
      store_->Set("routesTime", *c.at);
    EXPECT_EQ(Allowed(), "1.0.0.0/8");
    EXPECT_EQ(asked_.size(), c.refreshed ? 1u : 0u);
    EXPECT_EQ(store_->GetString("routes"), c.refreshed ? "10.0.0.0/8" : "1.0.0.0/8");
  }
}

TEST_F(CountryRoutesTest, AnswersAndFallbacks) {
  struct Case {
    const char* trace;
    bool smart;
    std::optional<std::string> cached;
    std::optional<std::pair<int, std::string>> answer;
    std::optional<std::string> want;
  } cases[] = {
      {"off", false, "1.0.0.0/8", std::nullopt, std::nullopt},
      {"fetched", true, std::nullopt, std::pair(200, R"({"allowedIps":["10.0.0.0/8"]})"),
       "10.0.0.0/8"},
      {"no answer", true, std::nullopt, std::nullopt, std::nullopt},
      {"a bad status keeps the cache", true, "1.0.0.0/8", std::pair(500, "{}"), "1.0.0.0/8"},
      {"a bad body", true, std::nullopt, std::pair(200, R"({"allowedIps":[1]})"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    controller_->smartRouting = c.smart;
    store_->Remove("routes");
    store_->Remove("routesTime");
    if (c.cached)
      store_->Set("routes", *c.cached);
    answer_ = {};
    answer_.Set(c.answer);
    // Forcing exactly when a list is cached means every case with a cache still fetches and waits,
    // so the answer decides the result.
    EXPECT_EQ(Allowed(/*force=*/c.cached.has_value()), c.want);
  }
}

TEST_F(CountryRoutesTest, AStaleRefreshOutlivingTheControllerTouchesNothing) {
  store_->Set("routes", std::string("1.0.0.0/8"));
  // A fetch time of 0 is far more than a day old, so the call returns the list at once and starts
  // a refresh.
  store_->Set("routesTime", std::int64_t{0});
  EXPECT_EQ(Allowed(), "1.0.0.0/8");
  ASSERT_EQ(asked_.size(), 1u) << "the refresh waits for its answer";
  // The controller ends while the refresh still waits on its answer.
  controller_.reset();
  answer_.Set(std::pair(200, R"({"allowedIps":["10.0.0.0/8"]})"));
  loop_.Drain();
  // After the answer arrives, the refresh sees that its controller has ended, so the store keeps
  // the old list.
  EXPECT_EQ(store_->GetString("routes"), "1.0.0.0/8");
}

}  // namespace
}  // namespace zivo::app
