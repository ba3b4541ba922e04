/*
 * Tests the records against fixed times: how strikes climb and start again, one hold per network
 * key, pruning of holds and of usage days, the exact JSON each record writes, which texts each
 * reader accepts or rejects, and how instants map to local days. A global environment sets the
 * process zone to Central European time before the tests run, so the offsets in expected texts
 * (+01:00 in winter, +02:00 in summer) and the day boundaries stay fixed.
 */
#include "service/zivocore/records.h"

#include <gtest/gtest.h>
#include <time.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format/format.h"

namespace zivo::zivocore {
namespace {

using base::WallTime;

// Central European time without a zone database: +01:00 in winter, so the texts below are fixed.
class LocalZone : public ::testing::Environment {
 public:
  // A POSIX rule needs no zone database: UTC+1, with summer time from the last Sunday of March to
  // the last Sunday of October; tzset makes localtime_r pick it up.
  void SetUp() override {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
};
// The variable exists only for the registration; gtest owns and deletes the environment.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new LocalZone);

// A bad literal fails the current test and gives the zero time, so the test still runs on.
WallTime At(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(WallTime{});
}

const WallTime kNow = At("2026-03-03T12:00:00+01:00");

TEST(Hold, StrikesClimbToFourAndStartAgainAfterTheStrikeMemory) {
  struct Case {
    const char* name;
    Hold stored;
    WallTime now;
    int strike;
    base::Duration length;
  };
  // Traced through AwgFailed with the default rules: an end exactly 72 h ago is still recent, so
  // strike 2 becomes 3; 73 h ago starts again at 1; stored strikes are clamped to 0..3 before one
  // is added, so -7 and 0 give 1, while 9 or INT_MAX give 4.
  const std::vector<Case> cases = {
      {"first failure", {}, kNow, 1, 30min},
      {"during a strike-1 hold", {kNow + 10min, 1}, kNow, 2, 2h},
      {"72 h after a strike-2 hold ended", {kNow - 72h, 2}, kNow, 3, 6h},
      {"strike 4", {kNow - 1h, 3}, kNow, 4, 24h},
      {"a fifth failure stays at 4", {kNow + 1h, 4}, kNow, 4, 24h},
      {"73 h after a strike-3 hold ended", {kNow - 73h, 3}, kNow, 1, 30min},
      {"negative stored strike", {kNow, -7}, kNow, 1, 30min},
      {"zero stored strike", {kNow, 0}, kNow, 1, 30min},
      {"stored strike above 4", {kNow, 9}, kNow, 4, 24h},
      {"stored strike at the int limit", {kNow, INT_MAX}, kNow, 4, 24h},
      {"an end centuries ago", {At("1700-01-01T00:00:00Z"), 3}, kNow, 1, 30min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hold next = c.stored.AwgFailed(c.now);
    EXPECT_EQ(next.Strikes, c.strike);
    EXPECT_EQ(next.Until, c.now + c.length);
  }
}

TEST(Hold, RealityIsPreferredOnlyBeforeTheEnd) {
  const Hold h{.Until = kNow, .Strikes = 1};
  EXPECT_TRUE(h.RealityPreferred(kNow - 1ns));
  // At the end itself Reality is no longer preferred; the zero Hold is not preferred at kNow.
  EXPECT_FALSE(h.RealityPreferred(kNow));
  EXPECT_FALSE(Hold{}.RealityPreferred(kNow));
}

TEST(Memory, FailedAndWorkedHereKeepOneHoldPerNetwork) {
  Memory m;
  EXPECT_EQ(m.AwgFailedHere("", kNow), Hold{});
  EXPECT_TRUE(m.Holds.empty());

  EXPECT_EQ(m.AwgFailedHere("g:0011223344556677", kNow), (Hold{kNow + 30min, 1}));
  // One hour later the 30 min hold ended 30 min ago, well within 72 h, so strike 2 with 2 h: kNow
  // + 1h + 2h.
  EXPECT_EQ(m.AwgFailedHere("g:0011223344556677", kNow + 1h), (Hold{kNow + 3h, 2}));
  // A different key text is a separate network with its own first strike.
  EXPECT_EQ(m.AwgFailedHere("v3:g:0011223344556677", kNow), (Hold{kNow + 30min, 1}));
  EXPECT_EQ(m.Holds.size(), 2u);

  EXPECT_FALSE(m.AwgWorkedHere(""));
  EXPECT_TRUE(m.AwgWorkedHere("g:0011223344556677"));
  EXPECT_FALSE(m.AwgWorkedHere("g:0011223344556677"));
  EXPECT_EQ(m.Holds.size(), 1u);
}

TEST(Memory, PruneDropsOldHoldsAndPullsInFarEnds) {
  Memory m;
  m.Holds = {{"ended 71 h ago", {kNow - 71h, 2}},
             {"ended 73 h ago", {kNow - 73h, 2}},
             {"running", {kNow + 24h, 4}},
             {"a year ahead", {kNow + 24h * 365, 4}}};
  m.LastGood = {{"203.0.113.7", 51820}};
  // 71 h ago is within the strike memory and stays; 73 h ago goes; kNow + 24h equals the furthest
  // end and is left; a year ahead is pulled in to kNow + 24h.
  EXPECT_TRUE(m.Prune(kNow));
  EXPECT_EQ(m.Holds, (std::map<std::string, Hold>{{"ended 71 h ago", {kNow - 71h, 2}},
                                                  {"running", {kNow + 24h, 4}},
                                                  {"a year ahead", {kNow + 24h, 4}}}));
  EXPECT_EQ(m.LastGood.size(), 1u);
  // A second prune finds nothing to change.
  EXPECT_FALSE(m.Prune(kNow));
  // The far hold now ends like any strike-4 hold: it no longer keeps Reality first for ever.
  EXPECT_FALSE(m.Holds["a year ahead"].RealityPreferred(kNow + 24h));
}

TEST(Memory, JsonBytes) {
  Memory m;
  EXPECT_EQ(m.ToJSON().value(), "{}");
  m.Holds = {{"g:00112233445566ff", {At("2026-03-03T10:30:00.5Z"), 2}},
             {"v3:g:00112233445566ff", {At("2026-07-01T10:00:00Z"), 1}}};
  m.LastGood = {{"203.0.113.7", 51820}, {"2001:db8::1", 443}};
  const std::string text = m.ToJSON().value();
  // Times come out in the local zone: 10:30:00.5Z is 11:30:00.5+01:00 in March, and July's 10:00Z
  // is 12:00+02:00 in summer time. The lastGood keys follow std::map order, so 2001:db8::1 comes
  // before 203.0.113.7.
  EXPECT_EQ(text,
            R"({"holds":{"g:00112233445566ff":{"until":"2026-03-03T11:30:00.5+01:00","strikes":2},)"
            R"("v3:g:00112233445566ff":{"until":"2026-07-01T12:00:00+02:00","strikes":1}},)"
            R"("lastGood":{"2001:db8::1":443,"203.0.113.7":51820}})");
  EXPECT_EQ(Memory::FromJSON(text).value(), m);

  m.LastGood.clear();
  EXPECT_EQ(m.ToJSON().value(), R"({"holds":{"g:00112233445566ff":{"until":)"
                                R"("2026-03-03T11:30:00.5+01:00","strikes":2},)"
                                R"("v3:g:00112233445566ff":{"until":)"
                                R"("2026-07-01T12:00:00+02:00","strikes":1}}})");
}

TEST(Memory, JsonRead) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    Memory want;
  };
  // The +05:30 text names the same instant as 11:00Z; a missing strikes reads as 0; a null until
  // is the zero time; a wrong type, a bad time or text that is not JSON fails the whole read.
  const std::vector<Case> cases = {
      {"keys without regard to case, unknown keys ignored",
       R"({"HOLDS":{"g:1":{"Until":"2026-03-03T11:00:00Z","STRIKES":3,"x":1}},"lastgood":{"h":7},"v":2})",
       true,
       {.Holds = {{"g:1", {At("2026-03-03T11:00:00Z"), 3}}}, .LastGood = {{"h", 7}}}},
      {"an offset other than the local one",
       R"({"holds":{"g:1":{"until":"2026-03-03T16:30:00+05:30"}}})",
       true,
       {.Holds = {{"g:1", {At("2026-03-03T11:00:00Z"), 0}}}}},
      {"a null time is no hold",
       R"({"holds":{"g:1":{"until":null,"strikes":1}}})",
       true,
       {.Holds = {{"g:1", {WallTime{}, 1}}}}},
      {"null maps", R"({"holds":null,"lastGood":null})", true, {}},
      {"a time that is not RFC 3339", R"({"holds":{"g:1":{"until":"yesterday"}}})", false, {}},
      {"a number for a time", R"({"holds":{"g:1":{"until":5}}})", false, {}},
      {"a text for a port", R"({"lastGood":{"h":"443"}})", false, {}},
      {"not JSON", "{holds", false, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Memory::FromJSON(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().Text());
    if (c.ok) {
      EXPECT_EQ(*m, c.want);
    }
  }
}

TEST(Usage, AddCountsByKindOnTheLocalDay) {
  Usage u;
  u.Add(kNow, true, 0);
  u.Add(kNow, false, -5);
  // Zero and negative byte counts add nothing, not even an empty day.
  EXPECT_TRUE(u.Days.empty());

  u.Add(kNow, true, 100);
  EXPECT_EQ(u.Days, (std::map<std::string, DayCounts>{{"2026-03-03", {100, 0}}}));
  u.Add(kNow, false, 7);
  u.Add(kNow, true, 1);
  EXPECT_EQ(u.Days, (std::map<std::string, DayCounts>{{"2026-03-03", {101, 7}}}));
  // 00:30 local is still the previous day in UTC: the local day counts.
  u.Add(At("2026-03-03T23:30:00Z"), false, 5);
  EXPECT_EQ(u.Days["2026-03-04"], (DayCounts{0, 5}));
  // 101 + INT64_MAX would overflow, so the count saturates.
  u.Add(kNow, true, INT64_MAX);
  EXPECT_EQ(u.Days["2026-03-03"][0], INT64_MAX);
  EXPECT_EQ(u.Answer(), u.Days);
}

TEST(Usage, PruneKeepsSixtyTwoDaysBeforeToday) {
  Usage u;
  u.Days = {{"2025-12-30", {1, 1}},
            {"2025-12-31", {2, 2}},
            {"2026-01-15", {3, 3}},
            {"2026-03-03", {4, 4}}};
  // At 00:10 local on 3 March the cutoff is 2025-12-31, 62 days back, so only 2025-12-30 goes.
  EXPECT_TRUE(u.Prune(At("2026-03-03T00:10:00+01:00")));
  EXPECT_EQ(u.Days, (std::map<std::string, DayCounts>{
                        {"2025-12-31", {2, 2}}, {"2026-01-15", {3, 3}}, {"2026-03-03", {4, 4}}}));
  // Later on the same local day the cutoff is unchanged, so nothing goes.
  EXPECT_FALSE(u.Prune(At("2026-03-03T23:59:00+01:00")));

  // Adding prunes too.
  u.Add(At("2026-03-04T09:00:00+01:00"), false, 1);
  EXPECT_FALSE(u.Days.contains("2025-12-31"));
}

TEST(Usage, Json) {
  Usage u;
  EXPECT_EQ(u.ToJSON().value(), "{}");
  u.Days = {{"2026-03-03", {5, 0}}, {"2026-03-02", {0, 1234567890123}}};
  EXPECT_EQ(u.ToJSON().value(), R"({"days":{"2026-03-02":[0,1234567890123],"2026-03-03":[5,0]}})");
  EXPECT_EQ(Usage::FromJSON(u.ToJSON().value()).value(), u);

  struct Case {
    const char* text;
    bool ok;
    std::map<std::string, DayCounts> days;
  };
  // Keys match regardless of case and unknown keys are ignored; each rejected text breaks one rule
  // of Usage::FromJSON: the number of counts, a negative count, a date that does not exist, an
  // unpadded or non-date key, or a wrong JSON type.
  const std::vector<Case> cases = {
      {R"({"Days":{"2026-03-03":[1,2]},"x":[]})", true, {{"2026-03-03", {1, 2}}}},
      {R"({})", true, {}},
      // Parse, but no writer makes them.
      {R"({"days":{"2026-03-03":[1]}})", false, {}},
      {R"({"days":{"2026-03-03":[1,2,3]}})", false, {}},
      {R"({"days":{"2026-03-03":null}})", false, {}},
      {R"({"days":{"2026-03-03":[-1,2]}})", false, {}},
      {R"({"days":{"2026-02-30":[1,2]}})", false, {}},
      {R"({"days":{"2026-3-3":[1,2]}})", false, {}},
      {R"({"days":{"tomorrow":[1,2]}})", false, {}},
      {R"({"days":{"2026-03-03":"1,2"}})", false, {}},
      {R"({"days":{"2026-03-03":[1.5,2]}})", false, {}},
      {R"([])", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Usage::FromJSON(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->Days, c.days);
    }
  }
}

TEST(DayKey, LocalCalendarDay) {
  EXPECT_EQ(DayKey(At("2026-03-03T12:00:00+01:00")), "2026-03-03");
  // 23:00Z is local midnight on 3 March, one second earlier is still 2 March, and
  // 1999-12-31T23:30Z is already 2000 in local time.
  EXPECT_EQ(DayKey(At("2026-03-02T23:00:00Z")), "2026-03-03");
  EXPECT_EQ(DayKey(At("2026-03-02T22:59:59Z")), "2026-03-02");
  EXPECT_EQ(DayKey(At("1999-12-31T23:30:00Z")), "2000-01-01");
}

}  // namespace
}  // namespace zivo::zivocore
