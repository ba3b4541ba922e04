/*
 * Checks BoundedQueue in several settings. Single-threaded tests cover FIFO order across ring
 * wrap-around, and Close and full-queue refusals, which must leave a moved argument untouched.
 * Blocked Push and Pop calls must end by an item arriving, Close, cancel or deadline. Each
 * blocking case runs the call on a second thread, waits for clock_.BlockUntil(1) and only then
 * acts, so the wake-up path is what gets tested. The final test uses the real clock with many
 * producers and consumers and checks that every pushed value is popped exactly once.
 */
#include "base/sync/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "base/clock/fake_clock.h"

namespace zivo::base {
namespace {

using std::chrono::seconds;

// True only for an error result whose error Is e; a success never matches.
bool FailsWith(const Result<void>& r, const Error& e) {
  return !r && Is(r.error(), e);
}
template <class T>
bool FailsWith(const Result<T>& r, const Error& e) {
  return !r && Is(r.error(), e);
}

class QueueTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  Context bg_ = Context::Background(clock_);
};

TEST_F(QueueTest, FifoWithinCapacity) {
  // The first push grows the empty ring to min(3, max(4, 0)) = 3 slots, and it never grows again.
  BoundedQueue<int> q(3);
  EXPECT_EQ(q.Capacity(), 3u);
  EXPECT_TRUE(FailsWith(q.TryPop(), kErrQueueEmpty));
  // Wrap the ring a few times.
  int next_in = 0, next_out = 0;
  // Each round fills to 3 and pops 2, leaving one item, so head moves 2 slots per round modulo 3
  // and later pushes wrap past the ring's end.
  for (int round = 0; round < 4; ++round) {
    while (q.TryPush(next_in))
      ++next_in;
    EXPECT_EQ(q.Size(), 3u);
    EXPECT_TRUE(FailsWith(q.TryPush(99), kErrQueueFull));
    EXPECT_EQ(q.Pop(bg_), next_out++);
    EXPECT_EQ(q.TryPop(), next_out++);
  }
  EXPECT_EQ(q.Size(), 1u);
}

TEST_F(QueueTest, CloseRefusesPushesAndDrainsPops) {
  BoundedQueue<std::unique_ptr<int>> q(4);
  ASSERT_TRUE(q.Push(bg_, std::make_unique<int>(1)));
  ASSERT_TRUE(q.TryPush(std::make_unique<int>(2)));
  q.Close();
  q.Close();
  EXPECT_TRUE(q.Closed());

  auto keep = std::make_unique<int>(3);
  EXPECT_TRUE(FailsWith(q.Push(bg_, std::move(keep)), kErrQueueClosed));
  EXPECT_TRUE(FailsWith(q.TryPush(std::move(keep)), kErrQueueClosed));
  // Both refusals return before the argument is forwarded, and std::move alone moves nothing.
  ASSERT_TRUE(keep);  // a refused item is not taken
  EXPECT_EQ(*keep, 3);

  EXPECT_EQ(*q.Pop(bg_).value(), 1);
  EXPECT_EQ(*q.TryPop().value(), 2);
  // Drained and closed, TakeLocked picks kErrQueueClosed over kErrQueueEmpty.
  EXPECT_TRUE(FailsWith(q.Pop(bg_), kErrQueueClosed));
  EXPECT_TRUE(FailsWith(q.TryPop(), kErrQueueClosed));
  EXPECT_EQ(q.Size(), 0u);
}

TEST_F(QueueTest, FullQueueKeepsTheRefusedItem) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.TryPush(std::make_unique<int>(1)));
  auto keep = std::make_unique<int>(2);
  EXPECT_TRUE(FailsWith(q.TryPush(std::move(keep)), kErrQueueFull));
  ASSERT_TRUE(keep);
  EXPECT_EQ(*keep, 2);
}

TEST_F(QueueTest, DoneContextWinsOverAReadyQueue) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.TryPush(1));
  auto [ctx, cancel] = WithCancel(bg_);
  cancel();
  // The context's cause wins although an item is waiting; Size staying 1 shows that neither call
  // touched the queue.
  EXPECT_TRUE(FailsWith(q.Pop(ctx), kErrCanceled));
  EXPECT_TRUE(FailsWith(q.Push(ctx, 2), kErrCanceled));
  EXPECT_EQ(q.Size(), 1u);
}

TEST_F(QueueTest, PushWaitsForRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  // Starts as a failure, so a Push that never ran cannot pass.
  Result<void> pushed = Fail(Error("not run"));
  std::thread producer([&] { pushed = q.Push(bg_, 2); });
  ASSERT_TRUE(clock_.BlockUntil(1));
  // Popping at size 1 == capacity 1 notifies pushers, which wakes the producer.
  EXPECT_EQ(q.TryPop(), 1);
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.TryPop(), 2);
}

TEST_F(QueueTest, PopWaitsForAnItem) {
  BoundedQueue<int> q(1);
  Result<int> popped = Fail(Error("not run"));
  std::thread consumer([&] { popped = q.Pop(bg_); });
  ASSERT_TRUE(clock_.BlockUntil(1));
  // The size change from 0 to 1 notifies poppers, which wakes the consumer.
  ASSERT_TRUE(q.TryPush(7));
  consumer.join();
  EXPECT_EQ(popped, 7);
}

// Every way a blocked Push or Pop can end without its item.
TEST_F(QueueTest, BlockedCallsEndOnCloseCancelAndDeadline) {
  struct Case {
    const char* name;
    bool push;  // a Push on a full queue, else a Pop on an empty one
    enum { kClose, kCancel, kDeadline } how;
    const Error& want;
  };
  const Case cases[] = {
      {"push, close", true, Case::kClose, kErrQueueClosed},
      {"pop, close", false, Case::kClose, kErrQueueClosed},
      {"push, cancel", true, Case::kCancel, kErrCanceled},
      {"pop, cancel", false, Case::kCancel, kErrCanceled},
      {"push, deadline", true, Case::kDeadline, kErrDeadlineExceeded},
      {"pop, deadline", false, Case::kDeadline, kErrDeadlineExceeded},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    BoundedQueue<int> q(1);
    if (tc.push) {
      ASSERT_TRUE(q.TryPush(0));
    }
    // Advancing exactly 5 s reaches the deadline, which counts as done.
    auto [ctx, cancel] = WithTimeout(bg_, seconds(5));
    // Starts as success; a Pop that unexpectedly returned an item leaves it so, and the check
    // fails.
    Result<void> got;
    std::thread t([&, ctx = ctx] {
      if (tc.push) {
        got = q.Push(ctx, 1);
      } else if (Result<int> r = q.Pop(ctx); !r) {
        got = Fail(r.error());
      }
    });
    ASSERT_TRUE(clock_.BlockUntil(1));
    switch (tc.how) {
      case Case::kClose:
        q.Close();
        break;
      case Case::kCancel:
        cancel();
        break;
      case Case::kDeadline:
        clock_.Advance(seconds(5));
        break;
    }
    t.join();
    EXPECT_TRUE(FailsWith(got, tc.want)) << (got ? "ok" : got.error().Text());
  }
}

// Many producers and consumers through a small queue: nothing lost, nothing twice, consumers
// drain after Close. Meant for tsan; real clock, no timing.
TEST(QueueRace, ProducersAndConsumersThroughASmallQueue) {
  // 4 producers × 2000 gives the distinct values 0 to 7999, all squeezed through 4 slots.
  constexpr int kProducers = 4, kConsumers = 3, kEach = 2000;
  BoundedQueue<int> q(4);
  Context bg = Context::Background();
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      // Pop fails only after Close, once the queue is drained, so this loop ends only when no item
      // is left.
      while (Result<int> v = q.Pop(bg))
        got[c].push_back(*v);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(q.Push(bg, p * kEach + i));
    });
  }
  for (auto& t : producers)
    t.join();
  // Closed only after every producer has joined, so no Push can be refused by the close.
  q.Close();
  for (auto& t : consumers)
    t.join();

  std::vector<int> all;
  for (const auto& g : got)
    all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kEach);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace zivo::base
