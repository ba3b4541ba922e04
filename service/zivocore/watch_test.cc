/*
 * Table tests for AwgWatch::Round, each case running its steps on a fresh watch at a fixed now and
 * then checking the stored state, plus a step-by-step trace of the repair budget.
 */
#include "service/zivocore/watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace zivo::zivocore {
namespace {

using base::WallTime;

const WallTime kNow = WallTime(std::chrono::seconds(1'772'535'600));

TEST(AwgWatch, RoundJudgesStallsAndStaleHandshakes) {
  struct Step {
    int64_t rx;
    int64_t tx;
    base::Duration handshake_age;  // negative: no handshake yet
    int want;
  };
  struct Case {
    const char* name;
    bool stall_check;
    std::vector<Step> steps;
    // The counters and the stall count expected after the last step.
    AwgWatch after;
  };
  constexpr base::Duration kNone = -1s;
  // In the stale-after-stored case, round two returns 1 and keeps the counters 1/2000, so round
  // three compares 4000 to 2000: 2000 bytes above 1024 with no new rx gives stalls 1, still under
  // 2, so 0.
  const std::vector<Case> cases = {
      {"two rounds sending and receiving nothing stall",
       true,
       {{0, 0, 5s, 0}, {0, 2000, 5s, 0}, {0, 4000, 5s, 2}, {0, 6000, 5s, 2}},
       {0, 6000, true, 3}},
      {"without the stall check nothing stalls",
       false,
       {{0, 0, 5s, 0}, {0, 2000, 5s, 0}, {0, 4000, 5s, 0}},
       {0, 4000, true, 2}},
      {"a received byte resets the count",
       true,
       {{0, 0, kNone, 0},
        {0, 2000, kNone, 0},
        {1, 4000, kNone, 0},
        {1, 6000, kNone, 0},
        {1, 8000, kNone, 2}},
       {1, 8000, true, 2}},
      {"1024 bytes sent is not more than 1 KiB",
       true,
       {{0, 0, 5s, 0}, {0, 1024, 5s, 0}, {0, 2048, 5s, 0}},
       {0, 2048, true, 0}},
      {"the first round only stores, whatever the counters",
       true,
       {{0, 1'000'000, 5s, 0}},
       {0, 1'000'000, true, 0}},
      {"a handshake 191 s old is stale and stores nothing",
       true,
       {{5, 5, 191s, 1}, {5, 5, 191s, 1}},
       {}},
      {"190 s is not stale yet", true, {{5, 5, 190s, 0}}, {5, 5, true, 0}},
      {"stale after stored counters leaves them",
       true,
       {{1, 2000, 5s, 0}, {1, 9000, 200s, 1}, {1, 4000, 5s, 0}},
       {1, 4000, true, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AwgWatch w;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      // A negative age stands for no handshake, passed as the zero WallTime that Round never calls
      // stale.
      const WallTime hs = s.handshake_age < 0s ? WallTime{} : kNow - s.handshake_age;
      EXPECT_EQ(w.Round(kNow, hs, s.rx, s.tx, c.stall_check), s.want);
    }
    EXPECT_EQ(w.lastRx, c.after.lastRx);
    EXPECT_EQ(w.lastTx, c.after.lastTx);
    EXPECT_EQ(w.seen, c.after.seen);
    EXPECT_EQ(w.stalls, c.after.stalls);
  }
}

TEST(Repairs, ThreeWithinTenMinutes) {
  const base::SteadyTime t0 = base::SteadyTime(std::chrono::hours(100));
  Repairs r;
  EXPECT_TRUE(r.Allow(t0));
  EXPECT_TRUE(r.Allow(t0 + 100s));
  EXPECT_TRUE(r.Allow(t0 + 200s));
  // Three are already within the window; a refused call records nothing, as the final times show.
  EXPECT_FALSE(r.Allow(t0 + 300s));
  EXPECT_FALSE(r.Allow(t0 + 600s));  // the first is exactly 600 s back: still counts
  // Now t0 is 601 s back and dropped, leaving two, so this one is allowed and recorded.
  EXPECT_TRUE(r.Allow(t0 + 601s));
  EXPECT_EQ(r.times, (std::vector<base::SteadyTime>{t0 + 100s, t0 + 200s, t0 + 601s}));
  EXPECT_FALSE(r.Allow(t0 + 602s));
}

}  // namespace
}  // namespace zivo::zivocore
