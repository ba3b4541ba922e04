#include "service/engine/meter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock/fake_clock.h"
#include "base/format/format.h"

namespace zivo::engine {
namespace {

using namespace std::chrono_literals;
using zivocore::DayCounts;
using Days = std::map<std::string, DayCounts>;

constexpr auto kWatchdog = std::chrono::seconds(30);

// Central European time without a zone database, so the day texts below are fixed. Set per test:
// other suites of this binary need their own zone.
void UseCentralEuropeanTime() {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
}

base::WallTime At(const char* rfc3339) {
  return base::ParseRFC3339(rfc3339).value();
}

// A meter over counters and a network type the test sets, on a fake clock at noon.
class MeterTest : public ::testing::Test {
 protected:
  explicit MeterTest(base::WallTime start = At("2026-03-03T12:00:00+01:00")) : clock(start) {
    UseCentralEuropeanTime();
  }
  ~MeterTest() override { stop(); }

  MeterHooks Hooks() {
    return {.total =
                [this] {
                  std::lock_guard lock(mu);
                  ++reads;
                  cv.notify_all();
                  return total;
                },
            .net_type =
                [this] {
                  std::lock_guard lock(mu);
                  return type;
                },
            .store = [this] { return store; },
            .logf =
                [this](std::string_view l) {
                  std::lock_guard lock(mu);
                  lines.emplace_back(l);
                }};
  }

  void SetTotal(int64_t t) {
    std::lock_guard lock(mu);
    total = t;
  }
  // One period on the clock, and the tick's sample done: it read the counters and the task is
  // waiting for the next tick.
  void Tick() {
    size_t before;
    {
      std::lock_guard lock(mu);
      before = reads;
    }
    clock.Advance(15s);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kWatchdog, [&] { return reads > before; }));
    }
    ASSERT_TRUE(clock.BlockUntil(1));
  }
  Days Stored() {
    Days days;
    store->View([&](const zivocore::Usage& u) { days = u.Days; });
    return days;
  }

  base::FakeClock clock;
  std::shared_ptr<FileStore<zivocore::Usage>> store =
      std::make_shared<FileStore<zivocore::Usage>>("", clock);
  std::mutex mu;
  std::condition_variable cv;
  int64_t total = 0;
  size_t reads = 0;
  std::string type = "wifi";
  std::vector<std::string> lines;
  UsageMeter meter{Hooks(), clock};
  std::function<void()> stop = [] {};
};

TEST_F(MeterTest, TicksAddTheGrowth) {
  stop = meter.Start(base::Context::Background(clock));
  ASSERT_TRUE(clock.BlockUntil(1));
  SetTotal(1000);
  Tick();
  EXPECT_EQ(Stored(), (Days{{"2026-03-03", {0, 1000}}}));
  SetTotal(5000);
  Tick();
  EXPECT_EQ(Stored(), (Days{{"2026-03-03", {0, 5000}}}));
  // A repair: the new tunnel's counters start again; all 300 count.
  SetTotal(300);
  Tick();
  EXPECT_EQ(Stored(), (Days{{"2026-03-03", {0, 5300}}}));
  // Unchanged counters add nothing.
  Tick();
  EXPECT_EQ(Stored(), (Days{{"2026-03-03", {0, 5300}}}));
  // Mobile broadband goes to the first number, at the time of the sample.
  {
    std::lock_guard lock(mu);
    type = "mobile";
    total = 800;
  }
  Tick();
  EXPECT_EQ(Stored(), (Days{{"2026-03-03", {500, 5300}}}));
}

TEST_F(MeterTest, TheFinalSample) {
  struct Case {
    const char* name;
    int64_t at_end;
    DayCounts want;
  };
  const std::vector<Case> cases = {
      // Stopped with the tunnel still up (a disconnect): the last growth counts.
      {"tunnel up", 6000, {0, 6000}},
      // The tunnel is closed already: its zeros add nothing.
      {"tunnel closed", 0, {0, 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<FileStore<zivocore::Usage>>("", clock);
    SetTotal(0);
    stop = meter.Start(base::Context::Background(clock));
    ASSERT_TRUE(clock.BlockUntil(1));
    SetTotal(5000);
    Tick();
    SetTotal(c.at_end);
    stop();
    stop = [] {};
    EXPECT_EQ(Stored(), (Days{{"2026-03-03", c.want}}));
    // Between runs nothing counts, "getUsage" included: the stored days as they are.
    SetTotal(9000);
    EXPECT_EQ(meter.Answer(), (Days{{"2026-03-03", c.want}}));
  }
}

TEST_F(MeterTest, TheRunsEndStopsTheMeter) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  stop = meter.Start(ctx);
  ASSERT_TRUE(clock.BlockUntil(1));
  SetTotal(700);
  cancel();  // the final sample runs on the meter task
  stop();
  stop = [] {};
  EXPECT_EQ(Stored(), (Days{{"2026-03-03", {0, 700}}}));
}

TEST_F(MeterTest, GetUsageIncludesTheTrafficSoFar) {
  store->Update([](zivocore::Usage& u) {
    u.Days["2026-03-01"] = {1, 2};
    return true;
  });
  stop = meter.Start(base::Context::Background(clock));
  SetTotal(250);
  EXPECT_EQ(meter.Answer(), (Days{{"2026-03-01", {1, 2}}, {"2026-03-03", {0, 250}}}));
  // The answer is a copy.
  EXPECT_EQ(meter.Answer(), (Days{{"2026-03-01", {1, 2}}, {"2026-03-03", {0, 250}}}));
}

class MidnightTest : public MeterTest {
 protected:
  MidnightTest() : MeterTest(At("2026-03-03T23:59:55+01:00")) {}
};

TEST_F(MidnightTest, ASampleJustAfterMidnightGoesToTheNewDay) {
  stop = meter.Start(base::Context::Background(clock));
  ASSERT_TRUE(clock.BlockUntil(1));
  SetTotal(4000);
  Tick();  // 00:00:10
  EXPECT_EQ(Stored(), (Days{{"2026-03-04", {0, 4000}}}));
}

TEST_F(MeterTest, AFailedSaveIsLoggedAndKept) {
  store = std::make_shared<FileStore<zivocore::Usage>>("/nonexistent-dir/usage.json", clock);
  stop = meter.Start(base::Context::Background(clock));
  SetTotal(100);
  EXPECT_EQ(meter.Answer(), (Days{{"2026-03-03", {0, 100}}}));
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("usage: ")) << lines[0];
}

// A tick and a "getUsage" at once: the tick has read 1000 and is held there, the request then
// reads 5000. The readings must be applied in the order they were read: 5000 in all, never
// 5000 and then 1000 again as if the counters had started over.
TEST(Meter, ATickRacingGetUsageNeverCountsTwice) {
  UseCentralEuropeanTime();
  base::FakeClock clock;
  auto store = std::make_shared<FileStore<zivocore::Usage>>("", clock);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool release = false;
  UsageMeter meter({.total = [&]() -> int64_t {
                      std::unique_lock lock(mu);
                      if (++calls == 1) {
                        cv.notify_all();
                        cv.wait(lock, [&] { return release; });
                        return 1000;
                      }
                      cv.notify_all();
                      return 5000;
                    },
                    .net_type = [] { return std::string("wifi"); },
                    .store = [&] { return store; }},
                   clock);
  auto stop = meter.Start(base::Context::Background(clock));
  auto tick = std::async(std::launch::async, [&] { meter.Sample(false); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWatchdog, [&] { return calls == 1; }));
  }
  auto answer = std::async(std::launch::async, [&] { return meter.Answer(); });
  {
    // Gives a meter that reads outside its lock the time to read 5000 before the tick goes on;
    // ours waits for the tick, so the second read does not come.
    std::unique_lock lock(mu);
    EXPECT_FALSE(cv.wait_for(lock, 200ms, [&] { return calls == 2; }));
    release = true;
    cv.notify_all();
  }
  tick.get();
  // The answer holds the request's own 4000 at least; the tick's 1000 may still be on its way to
  // the store while the answer is read (the store is never written under the sampling lock).
  const Days answered = answer.get();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_GE(answered.begin()->second[1], 4000);
  EXPECT_LE(answered.begin()->second[1], 5000);
  stop();
  store->View([&](const zivocore::Usage& u) {
    EXPECT_EQ(u.Answer(), (Days{{zivocore::DayKey(clock.Now()), {0, 5000}}}));
  });
}

}  // namespace
}  // namespace zivo::engine
