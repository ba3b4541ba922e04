/*
 * Exercises contexts hung from a Background root on a FakeClock: how a cancel cause is kept and
 * spreads to descendants, deadline timers driven by Advance, done callbacks, stop tokens in both
 * directions, and blocking waits. Tests that block a second thread first call BlockUntil(1) on the
 * fake clock, so the cancel or advance comes only after that thread is asleep through the clock.
 * This exercises the wake-up path rather than the early Done check. The last test runs on the real
 * clock with several threads, so a race detector can watch Cancel alongside child creation,
 * callback registration and Wait.
 */
#include "base/sync/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/fake_clock.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"

namespace zivo::base {
namespace {

using std::chrono::seconds;

// True when ctx is done with exactly `cause` (or a wrap of it).
testing::AssertionResult DoneWith(const Context& ctx, const Error& cause) {
  // Done is checked before Err, so a live context reports "not done" instead of a missing error.
  if (!ctx.Done())
    return testing::AssertionFailure() << "not done";
  std::optional<Error> err = ctx.Err();
  if (!err)
    return testing::AssertionFailure() << "done without an error";
  // On a mismatch the actual cause's text goes into the failure message.
  if (!Is(*err, cause))
    return testing::AssertionFailure() << "done with " << err->Text();
  return testing::AssertionSuccess();
}

class ContextTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  // Every child made from bg_ inherits clock_, so its waits count for clock_.BlockUntil.
  Context bg_ = Context::Background(clock_);
};

TEST_F(ContextTest, BackgroundIsNeverDone) {
  EXPECT_FALSE(bg_.Done());
  EXPECT_FALSE(bg_.Err());
  EXPECT_FALSE(bg_.Deadline());
  // A root is built with std::nostopstate, so its token can never be stopped.
  EXPECT_FALSE(bg_.StopToken().stop_possible());
  EXPECT_EQ(&bg_.clock(), &clock_);
}

TEST_F(ContextTest, CancelKeepsTheFirstCause) {
  const Error shutdown("service stopping");
  auto [ctx, cancel] = WithCancel(bg_);
  // copy shares ctx's node, so cancelling through cancel shows through copy.
  Context copy = ctx;
  EXPECT_FALSE(copy.Done());
  cancel(shutdown);
  cancel();  // later calls change nothing
  EXPECT_TRUE(DoneWith(copy, shutdown));
  EXPECT_EQ(copy.Wait().Text(), "service stopping");

  auto [plain, cancel_plain] = WithCancel(bg_);
  cancel_plain();
  EXPECT_TRUE(DoneWith(plain, kErrCanceled));
  EXPECT_EQ(plain.Err()->Text(), "context canceled");
}

TEST_F(ContextTest, CancelReachesEveryDescendantAndNoAncestor) {
  const Error cause("tunnel down");
  auto [a, cancel_a] = WithCancel(bg_);
  auto [b, cancel_b] = WithCancel(a);
  auto [c, cancel_c] = WithTimeout(a, seconds(10));
  // A default std::stop_token never requests stop, so d can end only through its parent b.
  Context d = WithStopToken(b, std::stop_token());
  auto [sibling, cancel_sibling] = WithCancel(bg_);

  cancel_b();  // a child's cancel stays below it
  EXPECT_TRUE(DoneWith(b, kErrCanceled));
  EXPECT_TRUE(DoneWith(d, kErrCanceled));
  EXPECT_FALSE(a.Done());
  EXPECT_FALSE(c.Done());

  cancel_a(cause);
  EXPECT_TRUE(DoneWith(a, cause));
  EXPECT_TRUE(DoneWith(c, cause));         // children carry the parent's cause
  EXPECT_TRUE(DoneWith(b, kErrCanceled));  // already done: keeps its own
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(bg_.Done());

  auto [late, cancel_late] = WithCancel(a);  // a child of a done parent is born done
  EXPECT_TRUE(DoneWith(late, cause));
}

TEST_F(ContextTest, DroppedChildrenLeaveNothingBehindAndGrandchildrenStillHear) {
  auto [root, cancel_root] = WithCancel(bg_);
  // Each child's context and CancelFunc die at the end of the loop body. The node's destructor
  // cancels its deadline timer, and its parent link unregisters from root, so 1000 deadlines of 1
  // to 1000 s leave no pending timer.
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel_child] = WithTimeout(root, seconds(1 + i));
  }
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // their deadline timers went with them

  // The lambda drops both of mid's handles, but leaf's node holds mid through its parent pointer,
  // so root's cancel still runs mid's callbacks and reaches leaf.
  Context leaf = [&] {
    auto [mid, cancel_mid] = WithCancel(root);
    return WithCancel(mid).ctx;
  }();  // mid's handles are gone; leaf keeps it alive
  cancel_root();
  EXPECT_TRUE(DoneWith(leaf, kErrCanceled));
}

struct DeadlineCase {
  std::string name;
  std::optional<Duration> parent_timeout;
  Duration child_timeout;
  Duration child_deadline;  // from the start
  Duration advance;
  bool parent_done;
  bool child_done;
};

TEST_F(ContextTest, DeadlinesFollowTheFakeClock) {
  const std::vector<DeadlineCase> cases = {
      {"not yet", std::nullopt, seconds(5), seconds(5), seconds(4), false, false},
      {"exactly at the deadline", std::nullopt, seconds(5), seconds(5), seconds(5), false, true},
      {"zero timeout is done at once", std::nullopt, Duration::zero(), Duration::zero(),
       Duration::zero(), false, true},
      {"negative timeout is done at once", std::nullopt, -seconds(1), -seconds(1), Duration::zero(),
       false, true},
      {"earlier parent deadline wins", seconds(3), seconds(10), seconds(3), seconds(3), true, true},
      {"earlier child deadline", seconds(10), seconds(3), seconds(3), seconds(3), false, true},
  };
  for (const DeadlineCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own FakeClock, so one case's advance cannot fire another case's timers.
    FakeClock clock;
    const SteadyTime start = clock.Steady();
    Context parent = Context::Background(clock);
    // timed holds the timed parent's pair for the case; parent is then rebound to it, so the child
    // under test hangs below the timed parent.
    std::optional<CancelableContext> timed;
    if (tc.parent_timeout) {
      timed = WithTimeout(parent, *tc.parent_timeout);
      parent = timed->ctx;
    }
    // Case "earlier parent deadline wins": the parent's deadline is start+3s and the child asks
    // for start+10s. Because 3s <= 10s, WithDeadline falls back to WithCancel and the child's
    // Deadline is start+3s. After Advance(3s) the parent's timer cancels the parent, and the child
    // takes its cause, kErrDeadlineExceeded.
    auto [child, cancel] = WithTimeout(parent, tc.child_timeout);
    EXPECT_EQ(child.Deadline(), start + tc.child_deadline);
    clock.Advance(tc.advance);
    EXPECT_EQ(parent.Done(), tc.parent_done);
    EXPECT_EQ(child.Done(), tc.child_done);
    if (tc.child_done) {
      EXPECT_TRUE(DoneWith(child, kErrDeadlineExceeded));
    }
  }
}

TEST_F(ContextTest, CancelStopsTheDeadlineTimer) {
  auto [ctx, cancel] = WithDeadline(bg_, clock_.Steady() + seconds(5));
  // The one pending timer is the deadline's. Cancel takes it out of the node and cancels it, so
  // the later Advance fires nothing and the cause stays kErrCanceled.
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(seconds(10));
  EXPECT_TRUE(DoneWith(ctx, kErrCanceled));
}

TEST_F(ContextTest, DoneCallbacksRunOnceOutsideTheLock) {
  auto [ctx, cancel] = WithCancel(bg_);
  auto [other, cancel_other] = WithCancel(bg_);
  int runs = 0;
  std::optional<Error> seen;
  // Callbacks run on the cancelling thread after Cancel releases ctx's lock, so taking that lock
  // again through Err, and cancelling another context from inside the callback, both work.
  DoneCallback cb = ctx.OnDone([&, ctx = ctx, cancel_other = cancel_other] {
    ++runs;
    seen = ctx.Err();  // the cause is set before callbacks run; this also takes ctx's lock
    cancel_other();
  });
  int removed_runs = 0;
  DoneCallback removed = ctx.OnDone([&] { ++removed_runs; });
  // removed is unregistered explicitly and dropped by its destructor; neither may run on the
  // cancel below.
  removed.Remove();
  {
    DoneCallback dropped = ctx.OnDone([&] { ++removed_runs; });
  }

  cancel();
  // The second cancel finds err already set and returns before request_stop, so no callback runs
  // twice.
  cancel();
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(Is(*seen, kErrCanceled));
  EXPECT_TRUE(other.Done());
  EXPECT_EQ(removed_runs, 0);

  int late = 0;
  DoneCallback now = ctx.OnDone([&] { ++late; });  // done already: runs here, at once
  EXPECT_EQ(late, 1);
}

TEST_F(ContextTest, DeadlineCallbacksRunOnTheAdvancingThread) {
  auto [ctx, cancel] = WithTimeout(bg_, seconds(1));
  std::thread::id ran_on;
  DoneCallback cb = ctx.OnDone([&] { ran_on = std::this_thread::get_id(); });
  // Advance fires the deadline timer on this thread, and Cancel runs the callbacks right there.
  clock_.Advance(seconds(1));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(ContextTest, WaitBlocksUntilCancelled) {
  auto [ctx, cancel] = WithCancel(bg_);
  std::optional<Error> got;
  std::thread t([&, ctx = ctx] { got = ctx.Wait(); });
  // Waiting until the thread sleeps makes the cancel take the wake-up path of Wait.
  ASSERT_TRUE(clock_.BlockUntil(1));
  cancel();
  t.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(Is(*got, kErrCanceled));
}

TEST_F(ContextTest, StopTokenFollowsTheContext) {
  auto [ctx, cancel] = WithCancel(bg_);
  std::stop_token token = ctx.StopToken();
  bool heard = false;
  // Registered while live, so request_stop inside Cancel runs it before cancel() returns.
  std::stop_callback on_stop(token, [&] { heard = true; });
  EXPECT_FALSE(token.stop_requested());
  cancel();
  EXPECT_TRUE(token.stop_requested());
  EXPECT_TRUE(heard);
}

TEST_F(ContextTest, StopTokenCancelsTheContext) {
  std::stop_source source;
  Context ctx = WithStopToken(bg_, source.get_token());
  EXPECT_FALSE(ctx.Done());
  source.request_stop();
  EXPECT_TRUE(DoneWith(ctx, kErrCanceled));

  // source has already stopped, so the token link runs at once inside WithStopToken and the child
  // is born done.
  Context born_done = WithStopToken(bg_, source.get_token());
  EXPECT_TRUE(DoneWith(born_done, kErrCanceled));
}

// The shape a worker thread takes: its stop token ends a blocking wait of the kit.
TEST_F(ContextTest, JthreadStopEndsAWorkersWait) {
  BoundedQueue<int> inbox(1);
  std::optional<Error> worker_err;
  {
    // Pop blocks through clock_, which lets BlockUntil see the worker. Leaving the scope stops the
    // jthread's token, which cancels the WithStopToken child and ends Pop with kErrCanceled.
    std::jthread worker([&](std::stop_token st) {
      Context ctx = WithStopToken(bg_, st);
      Result<int> r = inbox.Pop(ctx);
      if (!r)
        worker_err = r.error();
    });
    ASSERT_TRUE(clock_.BlockUntil(1));
  }  // request_stop and join
  ASSERT_TRUE(worker_err);
  EXPECT_TRUE(Is(*worker_err, kErrCanceled));
}

// Cancels racing with new children, callbacks and waits on other threads. Meant for tsan.
TEST(ContextRace, CancelRacingWithChildrenAndWaits) {
  Context bg = Context::Background();
  for (int round = 0; round < 100; ++round) {
    auto [ctx, cancel] = WithCancel(bg);
    std::atomic<int> callbacks{0};
    Signal cancelled;  // callbacks are dropped only once the cancel has run them all
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, ctx = ctx] {
        auto [child, cancel_child] = WithCancel(ctx);
        DoneCallback cb = child.OnDone([&] { callbacks++; });
        EXPECT_TRUE(Is(child.Wait(), kErrCanceled));
        EXPECT_TRUE(cancelled.Wait(bg));
      });
    }
    std::thread canceller([cancel = cancel] { cancel(); });
    canceller.join();
    cancelled.Set();
    for (auto& t : threads)
      t.join();
    // Four per round shows each child's callback ran exactly once, whether it was registered
    // before the cancel or after it (and then ran at once).
    EXPECT_EQ(callbacks.load(), 4);
  }
}

}  // namespace
}  // namespace zivo::base
