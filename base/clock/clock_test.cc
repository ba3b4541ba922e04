/*
 * Tests FakeClock's timers, its separate wall and steady times, and deadline waits counted by
 * BlockUntil, then the clock from RealClock() and DeadlineAfter. The fixture records each
 * callback's name with the steady and wall time standing when it ran, both measured from the
 * clock's start, so whole firing sequences compare in one EXPECT_EQ. The wait tests park threads
 * in WaitUntil through Waitee, use BlockUntil to be sure they are registered, and then move fake
 * time to release them.
 */
#include "base/clock/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/clock/fake_clock.h"

namespace zivo::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One callback run; the defaulted equality compares all three fields.
struct Fired {
  std::string name;
  Duration at;  // steady time seen inside the callback, from the start
  // Wall time at the callback, from kDefaultStart; it equals `at` unless wall time was moved on
  // its own.
  Duration wall_at;
  bool operator==(const Fired&) const = default;
};

class FakeClockTest : public ::testing::Test {
 protected:
  Duration SinceStart() const { return clock_.Steady() - start_; }
  Duration WallSinceStart() const { return clock_.Now() - FakeClock::kDefaultStart; }
  void Record(std::string name) {
    fired_.push_back({std::move(name), SinceStart(), WallSinceStart()});
  }

  FakeClock clock_;
  // Relies on clock_ being declared above, so the clock exists when its start time is read.
  const SteadyTime start_ = clock_.Steady();
  std::vector<Fired> fired_;
};

TEST_F(FakeClockTest, TimersFireInDeadlineOrderAtTheirOwnTime) {
  clock_.Schedule(start_ + seconds(3), [&] { Record("c"); });
  clock_.Schedule(start_ + seconds(1), [&] { Record("a1"); });
  clock_.Schedule(start_ + seconds(2), [&] { Record("b"); });
  clock_.Schedule(start_ + seconds(1), [&] { Record("a2"); });  // a tie keeps scheduling order

  // Fires a1 and a2 at 1 s and b at 2 s; c at 3 s stays, so one timer is pending.
  clock_.Advance(seconds(2));
  EXPECT_EQ(fired_, (std::vector<Fired>{
                        {"a1", seconds(1), seconds(1)},
                        {"a2", seconds(1), seconds(1)},
                        {"b", seconds(2), seconds(2)},
                    }));
  EXPECT_EQ(SinceStart(), seconds(2));
  EXPECT_EQ(clock_.PendingTimers(), 1u);

  fired_.clear();
  // This leaves time at 2.999 s, short of c; the last millisecond lands exactly on its deadline,
  // and a deadline equal to the target counts as due.
  clock_.Advance(milliseconds(999));
  EXPECT_TRUE(fired_.empty());
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(fired_, (std::vector<Fired>{{"c", seconds(3), seconds(3)}}));
}

TEST_F(FakeClockTest, CallbacksMayScheduleAndCancelWithinTheSpan) {
  // Cancelled by "first" at 1 s, so it never runs within the 5 s span.
  Clock::TimerId victim = clock_.Schedule(start_ + seconds(4), [&] { Record("victim"); });
  clock_.Schedule(start_ + seconds(1), [&] {
    Record("first");
    // Relative to the time standing at this callback: 1 s + 2 s, inside the span.
    clock_.Schedule(clock_.Steady() + seconds(2), [&] { Record("chained"); });
    EXPECT_TRUE(clock_.CancelTimer(victim));
  });
  // A timer set in the past fires at the next Advance, even Advance(0).
  clock_.Advance(seconds(5));
  EXPECT_EQ(fired_, (std::vector<Fired>{
                        {"first", seconds(1), seconds(1)},
                        {"chained", seconds(3), seconds(3)},
                    }));

  fired_.clear();
  // Its deadline is 5 s in the past. Schedule never runs a callback, and time never moves back, so
  // it is recorded at 5 s.
  clock_.Schedule(start_, [&] { Record("late"); });
  EXPECT_TRUE(fired_.empty());
  clock_.Advance(Duration::zero());
  EXPECT_EQ(fired_, (std::vector<Fired>{{"late", seconds(5), seconds(5)}}));
}

TEST_F(FakeClockTest, CancelTimerTellsWhetherItPreventedTheCall) {
  Clock::TimerId a = clock_.Schedule(start_ + seconds(1), [&] { Record("a"); });
  Clock::TimerId b = clock_.Schedule(start_ + seconds(1), [&] { Record("b"); });
  EXPECT_TRUE(clock_.CancelTimer(a));
  EXPECT_FALSE(clock_.CancelTimer(a));
  clock_.Advance(seconds(1));
  // PopDue took it out of the queue before it ran, so there is nothing left to remove.
  EXPECT_FALSE(clock_.CancelTimer(b));  // it ran
  EXPECT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].name, "b");
  // Ids count up from 1, so this one was never issued here.
  EXPECT_FALSE(clock_.CancelTimer(12345));
}

TEST_F(FakeClockTest, WallMovesAloneButAdvanceMovesBoth) {
  clock_.JumpWall(-std::chrono::hours(2));
  EXPECT_EQ(WallSinceStart(), -std::chrono::hours(2));
  EXPECT_EQ(SinceStart(), Duration::zero());
  // Wall time is set to +10 s; the Advance then adds 1 s to wall and steady alike, giving 11 s and
  // 1 s.
  clock_.SetWall(FakeClock::kDefaultStart + seconds(10));
  clock_.Advance(seconds(1));
  EXPECT_EQ(WallSinceStart(), seconds(11));
  EXPECT_EQ(SinceStart(), seconds(1));

  // A wall jump does not fire steady timers.
  clock_.Schedule(start_ + seconds(2), [&] { Record("t"); });
  // Steady time stays at 1 s, so "t" at 2 s stays pending.
  clock_.JumpWall(std::chrono::hours(24));
  EXPECT_TRUE(fired_.empty());
}

// A deadline wait on a caller's own condition variable, as the sync kit does it.
struct Waitee {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  // True when the condition held, false when the deadline passed first.
  bool Wait(Clock& clock, SteadyTime deadline) {
    std::unique_lock lock(mu);
    return clock.WaitUntil(lock, cv, deadline, [&] { return done; });
  }
  void Finish() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
};

TEST_F(FakeClockTest, DeadlineWaitEndsOnlyWhenFakeTimePasses) {
  Waitee w;
  bool result = true;
  // BlockUntil makes sure the thread is in sleepers_ before any Advance, so the Blocked() check
  // below sees it parked.
  std::thread t([&] { result = w.Wait(clock_, start_ + seconds(5)); });
  ASSERT_TRUE(clock_.BlockUntil(1));
  // Steady time reaches 4 s, still before the 5 s deadline, so MoveTo passes over this sleeper.
  clock_.Advance(seconds(4));
  EXPECT_EQ(clock_.Blocked(), 1u);  // not woken: its deadline is still ahead
  clock_.Advance(seconds(1));
  t.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(clock_.Blocked(), 0u);
}

TEST_F(FakeClockTest, DeadlineWaitEndsWhenTheConditionHolds) {
  Waitee w;
  bool result = false;
  // A deadline of SteadyTime::max() never passes, so only Finish can end the wait.
  std::thread t([&] { result = w.Wait(clock_, SteadyTime::max()); });
  ASSERT_TRUE(clock_.BlockUntil(1));
  w.Finish();
  t.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(clock_.Blocked(), 0u);
}

TEST_F(FakeClockTest, DeadlineWaitThatHasPassedReturnsAtOnce) {
  Waitee w;
  // A deadline equal to the current time counts as passed, so the wait returns done() at once
  // without registering: first false, then true after Finish.
  EXPECT_FALSE(w.Wait(clock_, start_));
  w.Finish();
  EXPECT_TRUE(w.Wait(clock_, start_));
  EXPECT_EQ(clock_.Blocked(), 0u);
}

TEST_F(FakeClockTest, BlockUntilCountsEveryBlockedThreadAndWakesThemInDeadlineOrder) {
  constexpr int kThreads = 6;
  // Sized once and never grown, because each Waitee holds a mutex and the threads keep references
  // to the elements.
  std::vector<Waitee> waitees(kThreads);
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Reverse deadlines: thread i waits until (kThreads - i) seconds.
      EXPECT_FALSE(waitees[i].Wait(clock_, start_ + seconds(kThreads - i)));
      std::lock_guard lock(order_mu);
      order.push_back(i);
    });
  }
  ASSERT_TRUE(clock_.BlockUntil(kThreads));
  // Only six threads exist, so a wait for seven times out after 1 ms of real time.
  EXPECT_FALSE(clock_.BlockUntil(kThreads + 1, milliseconds(1)));  // the watchdog gives up

  // Each step passes exactly one deadline; step 1 reaches 1 s and wakes thread 5. Joining that
  // thread before checking Blocked() ensures it has left sleepers_.
  for (int step = 1; step <= kThreads; ++step) {
    clock_.Advance(seconds(1));
    threads[kThreads - step].join();
    EXPECT_EQ(clock_.Blocked(), static_cast<std::size_t>(kThreads - step));
  }
  // Each thread is joined before the next Advance, so the order of the pushes is fixed.
  EXPECT_EQ(order, (std::vector<int>{5, 4, 3, 2, 1, 0}));
}

// Wakers racing: deadlines passing through Advance while the same waits end through their
// condition, and timers firing meanwhile. Meant for tsan.
TEST_F(FakeClockTest, AdvanceRacingWithFinishingWaits) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    Waitee w;
    // The deadline is read when the thread starts, which may be after this round's Advance. The
    // wait then ends either through Finish or through the next round's Advance.
    std::thread t([&] { w.Wait(clock_, clock_.Steady() + milliseconds(1)); });
    std::thread f([&] { w.Finish(); });
    // Due now, so this round's Advance runs it, and no timer is left at the end.
    clock_.Schedule(clock_.Steady(), [] {});
    clock_.Advance(milliseconds(1));
    t.join();
    f.join();
  }
  EXPECT_EQ(clock_.Blocked(), 0u);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST(RealClock, TimersRunOnTheTimerThreadAndCancel) {
  Clock& clock = RealClock();
  SteadyTime before = clock.Steady();
  EXPECT_LE(before, clock.Steady());

  // FAIL() would fail the test if this ran. It is cancelled at the end of the test, an hour before
  // its deadline.
  Clock::TimerId never = clock.Schedule(clock.Steady() + std::chrono::hours(1), [] { FAIL(); });
  Waitee w;
  std::thread::id ran_on;
  // Due now. The thread check below shows it runs off the test's thread, and Finish ends the wait.
  clock.Schedule(clock.Steady(), [&] {
    ran_on = std::this_thread::get_id();
    w.Finish();
  });
  EXPECT_TRUE(w.Wait(clock, SteadyTime::max()));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(clock.CancelTimer(never));
  EXPECT_FALSE(clock.CancelTimer(never));
}

TEST(RealClock, DeadlineWait) {
  Clock& clock = RealClock();
  Waitee w;
  // Neither deadline can be met because done is never set: the first has already passed, and the
  // second times out after 1 ms.
  EXPECT_FALSE(w.Wait(clock, clock.Steady()));
  EXPECT_FALSE(w.Wait(clock, clock.Steady() + milliseconds(1)));
  w.Finish();
  EXPECT_TRUE(w.Wait(clock, clock.Steady() + std::chrono::hours(1)));
}

TEST(DeadlineAfter, Saturates) {
  // A temporary FakeClock only supplies a steady time point; adding Duration::max() yields
  // SteadyTime::max() instead of overflowing.
  SteadyTime now = FakeClock().Steady();
  EXPECT_EQ(DeadlineAfter(now, seconds(1)), now + seconds(1));
  EXPECT_EQ(DeadlineAfter(now, Duration::max()), SteadyTime::max());
  EXPECT_EQ(DeadlineAfter(now, -seconds(1)), now - seconds(1));
}

}  // namespace
}  // namespace zivo::base
