/*
 * Tests Select against one source of each kind on a FakeClock, and also tests the Signal and
 * WaitGroup waits. A table of triggers makes one source ready and names the index Select must
 * return. Each trigger runs both before the call and while a thread is blocked in it.
 * BlockUntil(n) holds the test until n threads are waiting on the clock, so a trigger fires only
 * after the waiter is parked.
 */
#include "base/sync/select.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/fake_clock.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "base/sync/timer.h"

namespace zivo::base {
namespace {

using std::chrono::seconds;

// One source of each kind, as a worker loop would wait on them.
struct Sources {
  // `other` is a child of bg with a 2 s timeout, so its context becomes ready at 2 s; the ticker
  // first ticks at 1 s.
  explicit Sources(FakeClock& clock)
      : bg(Context::Background(clock)),
        ticker(clock, seconds(1)),
        other(WithTimeout(bg, seconds(2))) {}

  // The order of this list fixes the indexes named by the enum below.
  Result<std::size_t> Select() const {
    return base::Select(bg, {queue, signal, ticker, other.ctx});
  }

  // Declared before `other`, so bg is built first and `other` can be derived from it.
  Context bg;
  BoundedQueue<int> queue{1};
  Signal signal;
  Ticker ticker;
  CancelableContext other;
};

// The index of each source in the list that Sources::Select passes.
enum : std::size_t { kQueue, kSignal, kTicker, kOther };

struct Trigger {
  std::string name;
  std::function<void(FakeClock&, Sources&)> fire;
  std::size_t want;
};

// Allocated once and never freed, so no destructor runs for the table at exit. A closed queue
// counts as ready just like a filled one, and cancelling `other` leaves bg untouched.
const std::vector<Trigger>& Triggers() {
  static const auto* triggers = new std::vector<Trigger>{
      {"queue push", [](FakeClock&, Sources& s) { ASSERT_TRUE(s.queue.TryPush(1)); }, kQueue},
      {"queue close", [](FakeClock&, Sources& s) { s.queue.Close(); }, kQueue},
      {"signal", [](FakeClock&, Sources& s) { s.signal.Set(); }, kSignal},
      {"ticker", [](FakeClock& c, Sources&) { c.Advance(seconds(1)); }, kTicker},
      {"context cancel", [](FakeClock&, Sources& s) { s.other.cancel(); }, kOther},
  };
  return *triggers;
}

// Each trigger fires before Select runs, so the call returns from its first poll without sleeping.
TEST(Select, ReportsTheReadySource) {
  for (const Trigger& tc : Triggers()) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;
    Sources s(clock);
    tc.fire(clock, s);
    EXPECT_EQ(s.Select(), tc.want);
  }
}

// Same triggers, but fired while Select sleeps, so each source must poke the Waiter it holds.
TEST(Select, IsWokenByEachKindOfSource) {
  for (const Trigger& tc : Triggers()) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;
    Sources s(clock);
    // Starts as an error, so a thread that never assigned `got` fails the comparison.
    Result<std::size_t> got = Fail(Error("not run"));
    std::thread t([&] { got = s.Select(); });
    ASSERT_TRUE(clock.BlockUntil(1));
    tc.fire(clock, s);
    t.join();
    EXPECT_EQ(got, tc.want);
  }
}

// The ticker is stopped because otherwise its tick at 1 s would also be ready when the clock
// reaches 2 s, and index kTicker would win over kOther.
TEST(Select, WokenByAnotherContextsDeadline) {
  FakeClock clock;
  Sources s(clock);
  Result<std::size_t> got = Fail(Error("not run"));
  std::thread t([&] { got = s.Select(); });
  ASSERT_TRUE(clock.BlockUntil(1));
  s.ticker.Stop();
  clock.Advance(seconds(2));
  t.join();
  EXPECT_EQ(got, kOther);
}

// The signal and the ticker are both ready, and the lower index wins. Then a cancelled ctx beats a
// set signal because Select checks ctx first.
TEST(Select, FirstReadyInOrderAndTheContextWins) {
  FakeClock clock;
  Sources s(clock);
  s.signal.Set();
  clock.Advance(seconds(1));  // the ticker too
  EXPECT_EQ(s.Select(), kSignal);

  auto [ctx, cancel] = WithCancel(s.bg);
  cancel();
  Result<std::size_t> got = Select(ctx, {s.signal});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled));
}

TEST(Select, CancelEndsTheWait) {
  FakeClock clock;
  Sources s(clock);
  auto [ctx, cancel] = WithCancel(s.bg);
  Result<std::size_t> got = 0u;
  std::thread t([&, ctx = ctx] { got = Select(ctx, {s.queue, s.signal}); });
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled));
}

// A consumer that only ever sleeps in Select and takes with TryPop must see every item, one
// producer poke at a time, and then the close. A lost wake-up hangs it (ctest's timeout catches
// that). Real clock, no timing; meant for tsan.
TEST(SelectRace, NoLostWakeups) {
  constexpr int kItems = 5000;
  Context bg = Context::Background();
  // With capacity 1, Push blocks until the consumer has taken the last item, so items cross one at
  // a time.
  BoundedQueue<int> q(1);
  Signal never;
  int seen = 0;
  std::thread consumer([&] {
    for (;;) {
      // `never` is never set, so the queue's index 1 is the only answer Select can give.
      ASSERT_EQ(Select(bg, {never, q}), 1u);
      Result<int> v = q.TryPop();
      // Drains all waiting items. The loop stops at the first failed TryPop, whose error tells an
      // empty queue apart from a closed one.
      for (; v; v = q.TryPop())
        EXPECT_EQ(*v, seen++);
      // Only a closed queue ends the consumer; an empty one sends it back into Select.
      if (Is(v.error(), kErrQueueClosed))
        return;
    }
  });
  for (int i = 0; i < kItems; ++i)
    ASSERT_TRUE(q.Push(bg, i));
  q.Close();
  consumer.join();
  EXPECT_EQ(seen, kItems);
}

// Three waiters park, and two Sets wake each of them once, the second Set doing nothing. Then a 1
// s timeout ends a wait on a signal that is never set.
TEST(Signal, SetWakesEveryWaiterOnce) {
  FakeClock clock;
  Context bg = Context::Background(clock);
  Signal sig;
  EXPECT_FALSE(sig.IsSet());
  std::vector<Result<void>> got(3, Fail(Error("not run")));
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&] { g = sig.Wait(bg); });
  ASSERT_TRUE(clock.BlockUntil(3));
  sig.Set();
  sig.Set();
  for (auto& t : threads)
    t.join();
  for (const auto& g : got)
    EXPECT_TRUE(g);
  EXPECT_TRUE(sig.IsSet());
  EXPECT_TRUE(sig.Wait(bg));  // at once

  auto [ctx, cancel] = WithTimeout(bg, seconds(1));
  Signal never;
  Result<void> timed_out;
  std::thread t([&, ctx = ctx] { timed_out = never.Wait(ctx); });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(seconds(1));
  t.join();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(Is(timed_out.error(), kErrDeadlineExceeded));
}

// Three rounds show the group works again after each return to zero.
TEST(WaitGroup, ReusableAfterReachingZero) {
  FakeClock clock;
  Context bg = Context::Background(clock);
  WaitGroup wg;
  EXPECT_TRUE(wg.Wait(bg));  // zero at the start

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    wg.Add(2);
    Result<void> got = Fail(Error("not run"));
    std::thread waiter([&] { got = wg.Wait(bg); });
    ASSERT_TRUE(clock.BlockUntil(1));
    wg.Done();
    EXPECT_EQ(clock.Blocked(), 1u);  // one still outstanding
    wg.Done();
    waiter.join();
    EXPECT_TRUE(got);
  }
}

// The Done and the next Add run back to back while the waiter is parked. Wait still returns
// because zeroes_ moved past the value it saw when it began.
TEST(WaitGroup, WaiterSeesZeroEvenIfAnAddFollowsAtOnce) {
  FakeClock clock;
  Context bg = Context::Background(clock);
  WaitGroup wg;
  wg.Add(1);
  Result<void> got = Fail(Error("not run"));
  std::thread waiter([&] { got = wg.Wait(bg); });
  ASSERT_TRUE(clock.BlockUntil(1));
  wg.Done();
  wg.Add(1);  // the next round starts before the waiter runs
  waiter.join();
  EXPECT_TRUE(got);
  wg.Done();
}

TEST(WaitGroup, WaitIsCancellable) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  WaitGroup wg;
  wg.Add(1);
  Result<void> got;
  std::thread waiter([&, ctx = ctx] { got = wg.Wait(ctx); });
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled));
  wg.Done();
}

// Done on a fresh group drives the counter to -1, which Add answers with abort.
TEST(WaitGroupDeathTest, DoneWithoutAddAborts) {
  EXPECT_DEATH(WaitGroup().Done(), "");
}

}  // namespace
}  // namespace zivo::base
