/*
 * Tests AfterFunc timers and Tickers on a FakeClock, whose timers run inside Advance on the test
 * thread, so their effects can be checked right after each Advance. The fixture records the start
 * time, so fire times read as offsets from it. The last test runs similar calls on the real
 * clock's timer thread.
 */
#include "base/sync/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock/fake_clock.h"
#include "base/sync/signal.h"

namespace zivo::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class TimerTest : public ::testing::Test {
 protected:
  Duration SinceStart() const { return clock_.Steady() - start_; }

  FakeClock clock_;
  // Declared after clock_, so it reads a clock that already exists.
  const SteadyTime start_ = clock_.Steady();
  Context bg_ = Context::Background(clock_);
};

TEST_F(TimerTest, AfterFuncFiresOnceAtItsTime) {
  std::vector<Duration> fired;
  Timer t = AfterFunc(clock_, seconds(2), [&] { fired.push_back(SinceStart()); });
  // One clock unit short of 2 s, so the deadline has not been reached.
  clock_.Advance(seconds(2) - Duration(1));
  EXPECT_TRUE(fired.empty());
  // Advancing far past the deadline still runs the call only once, and during the call the clock
  // reads the deadline, 2 s.
  clock_.Advance(seconds(10));
  EXPECT_EQ(fired, std::vector<Duration>{seconds(2)});
  EXPECT_FALSE(t.Stop());  // it ran
}

TEST_F(TimerTest, TimersFireInDeadlineOrder) {
  std::vector<int> order;
  Timer t3 = AfterFunc(clock_, seconds(3), [&] { order.push_back(3); });
  Timer t1 = AfterFunc(clock_, seconds(1), [&] { order.push_back(1); });
  Timer t2 = AfterFunc(clock_, seconds(5), [&] { order.push_back(2); });
  // Returns true since t2 was still pending; its new deadline at 2 s falls between t1 and t3.
  EXPECT_TRUE(t2.Reset(seconds(2)));  // moved ahead of t3
  clock_.Advance(seconds(5));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(TimerTest, StopAndResetSemantics) {
  int runs = 0;
  Timer t = AfterFunc(clock_, seconds(1), [&] { ++runs; });
  EXPECT_TRUE(t.Stop());  // prevented the call
  EXPECT_FALSE(t.Stop());
  clock_.Advance(seconds(5));
  EXPECT_EQ(runs, 0);

  EXPECT_FALSE(t.Reset(seconds(1)));  // was stopped: re-armed, nothing replaced
  EXPECT_TRUE(t.Reset(seconds(3)));   // pending: replaced, so it runs once, at the new time
  clock_.Advance(seconds(2));
  EXPECT_EQ(runs, 0);
  clock_.Advance(seconds(1));
  EXPECT_EQ(runs, 1);

  EXPECT_FALSE(t.Reset(seconds(1)));  // ran: re-armed
  clock_.Advance(seconds(1));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(TimerTest, DestroyingOrReplacingATimerStopsIt) {
  int runs = 0;
  {
    // Destroyed at the end of this block, so it never runs.
    Timer t = AfterFunc(clock_, seconds(1), [&] { ++runs; });
  }
  Timer t = AfterFunc(clock_, seconds(1), [&] { runs += 10; });
  // The assignment stops the timer that adds 10, so only the one that adds 100 stays pending.
  t = AfterFunc(clock_, seconds(1), [&] { runs += 100; });
  Timer moved = std::move(t);
  EXPECT_FALSE(t.Stop());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_FALSE(t.Reset(seconds(1)));
  clock_.Advance(seconds(1));
  // 100 rather than 111: the destroyed and the replaced timers never ran.
  EXPECT_EQ(runs, 100);
}

TEST_F(TimerTest, CallbackMayResetItsOwnTimer) {
  std::vector<Duration> fired;
  Timer t;
  // t is declared first so the callback can capture it. Each run re-arms 2 s after itself, giving
  // 1, 3 and 5 s, and the third run stops re-arming.
  t = AfterFunc(clock_, seconds(1), [&] {
    fired.push_back(SinceStart());
    if (fired.size() < 3)
      t.Reset(seconds(2));
  });
  clock_.Advance(seconds(10));
  EXPECT_EQ(fired, (std::vector<Duration>{seconds(1), seconds(3), seconds(5)}));
}

TEST_F(TimerTest, TickerDropsMissedTicks) {
  Ticker ticker(clock_, seconds(1));
  EXPECT_FALSE(ticker.TryReceive());
  clock_.Advance(seconds(1));
  EXPECT_EQ(ticker.TryReceive(), start_ + seconds(1));
  EXPECT_FALSE(ticker.TryReceive());

  // A slow receiver: ticks at 2, 3 and 4 s come while the first is unreceived; it alone stays.
  clock_.Advance(milliseconds(3500));
  EXPECT_TRUE(ticker.Ready());
  EXPECT_EQ(ticker.TryReceive(), start_ + seconds(2));
  EXPECT_FALSE(ticker.TryReceive());
  clock_.Advance(milliseconds(500));  // the grid holds: the next tick is at 5 s
  EXPECT_EQ(ticker.TryReceive(), start_ + seconds(5));
}

TEST_F(TimerTest, TickerStopAndReset) {
  Ticker ticker(clock_, seconds(1));
  clock_.Advance(seconds(1));
  ticker.Stop();
  clock_.Advance(seconds(5));
  EXPECT_EQ(ticker.TryReceive(), start_ + seconds(1));  // the waiting tick stays
  EXPECT_FALSE(ticker.TryReceive());
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  ticker.Reset(seconds(3));  // at 6 s: ticks at 9, 12, ...
  clock_.Advance(seconds(3) - Duration(1));
  EXPECT_FALSE(ticker.TryReceive());
  clock_.Advance(Duration(1));
  EXPECT_EQ(ticker.TryReceive(), start_ + seconds(9));
  clock_.Advance(seconds(3));
  EXPECT_EQ(ticker.TryReceive(), start_ + seconds(12));
}

TEST_F(TimerTest, TickerReceiveWaitsForTheNextTick) {
  Ticker ticker(clock_, seconds(1));
  Result<SteadyTime> got = Fail(Error("not run"));
  std::thread t([&] { got = ticker.Receive(bg_); });
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(seconds(1));
  t.join();
  EXPECT_EQ(got, start_ + seconds(1));

  // The next tick is due at 2 s, so the timeout at 1.5 s ends this Receive first.
  auto [ctx, cancel] = WithTimeout(bg_, milliseconds(500));
  std::thread t2([&, ctx = ctx] { got = ticker.Receive(ctx); });
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(milliseconds(500));
  t2.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded));
}

// The real clock's timer thread under tsan: a few short timers and ticks, bounded by a watchdog
// context rather than asserted on timing.
TEST(TimerRealClock, AfterFuncAndTickerOnTheTimerThread) {
  Clock& clock = RealClock();
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(30));
  Signal fired;
  std::atomic<int> runs{0};
  // An hour away, so it is still pending when the test ends, and Stop must return true.
  Timer stopped = AfterFunc(clock, std::chrono::hours(1), [&] { runs += 100; });
  // A zero delay runs as soon as the timer thread gets to it; the Signal tells the test thread it
  // has run.
  Timer t = AfterFunc(clock, Duration::zero(), [&] {
    runs++;
    fired.Set();
  });
  ASSERT_TRUE(fired.Wait(ctx));
  EXPECT_TRUE(stopped.Stop());

  // A 1 ms ticker must deliver three ticks before the 30 s context ends.
  Ticker ticker(clock, milliseconds(1));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(ticker.Receive(ctx));
  ticker.Stop();
  // Only the zero-delay call ran; the stopped timer's 100 never arrived.
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace zivo::base
