#include "awg/ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/clock/fake_clock.h"

namespace awg::ratelimiter {
namespace {

using namespace std::chrono_literals;
using zivo::base::IpAddr;

// A FakeClock that also counts the waits begun on it, so a test knows when the cleanup thread has
// finished a sweep and is waiting again.
class CountingClock final : public zivo::base::Clock {
 public:
  zivo::base::WallTime Now() const override { return fake.Now(); }
  zivo::base::SteadyTime Steady() const override { return fake.Steady(); }
  TimerId Schedule(zivo::base::SteadyTime when, std::function<void()> fn) override {
    return fake.Schedule(when, std::move(fn));
  }
  bool CancelTimer(TimerId id) override { return fake.CancelTimer(id); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 zivo::base::SteadyTime deadline, zivo::base::ConditionRef done) override {
    {
      std::lock_guard g(mu_);
      ++waits_;
      changed_.notify_all();
    }
    return fake.WaitUntil(lock, cv, deadline, done);
  }

  // Blocks until `n` waits have begun and the last of them is parked on the fake clock.
  bool AwaitWaits(int n) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 30s, [&] { return waits_ >= n; }))
      return false;
    lock.unlock();
    return fake.BlockUntil(1);
  }

  zivo::base::FakeClock fake;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waits_ = 0;
};

IpAddr Addr(const char* text) {
  return *IpAddr::Parse(text);
}

int AllowedInARow(Ratelimiter& r, const IpAddr& a, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i)
    n += r.Allow(a);
  return n;
}

TEST(Ratelimiter, Bucket) {
  zivo::base::FakeClock clock;
  // Not started: no cleanup may remove an entry while the clock jumps.
  Ratelimiter r(clock);
  IpAddr a = Addr("192.0.2.1");

  // No time passing: the new entry holds 4 messages' worth.
  EXPECT_EQ(AllowedInARow(r, a, 10), 4);
  // Sources are the address alone; a mapped IPv4 address is another source.
  EXPECT_TRUE(r.Allow(Addr("::ffff:192.0.2.1")));
  EXPECT_TRUE(r.Allow(Addr("2001:db8::1")));

  // With 1 ns between messages, five pass on a fresh address and the sixth does not.
  IpAddr b = Addr("192.0.2.2");
  std::vector<bool> got;
  for (int i = 0; i < 6; ++i) {
    got.push_back(r.Allow(b));
    clock.Advance(1ns);
  }
  EXPECT_EQ(got, (std::vector<bool>{true, true, true, true, true, false}));
  clock.Advance(50ms);
  EXPECT_TRUE(r.Allow(b));
  EXPECT_FALSE(r.Allow(b));

  // However long the source was quiet, the bucket holds no more than a burst.
  clock.Advance(1h);
  EXPECT_EQ(AllowedInARow(r, b, 10), 4);
}

TEST(Ratelimiter, CleanupRemovesIdleEntriesOnTheInjectedClock) {
  CountingClock clock;
  Ratelimiter r(clock);
  r.Init();
  ASSERT_TRUE(clock.AwaitWaits(1));  // idle: nothing to clean

  EXPECT_TRUE(r.Allow(Addr("198.51.100.7")));  // the first insert starts the ticker
  ASSERT_TRUE(clock.AwaitWaits(2));

  // Ticks every second from the first insert. At 1 s the entry is exactly 1 s old and stays.
  clock.fake.Advance(1s);
  ASSERT_TRUE(clock.AwaitWaits(3));
  EXPECT_EQ(r.Size(), 1u);
  clock.fake.Advance(500ms);
  EXPECT_TRUE(r.Allow(Addr("198.51.100.8")));
  EXPECT_EQ(r.Size(), 2u);
  // At 2 s the first goes; at 3 s the second, and the ticker stops with the table empty.
  clock.fake.Advance(500ms);
  ASSERT_TRUE(clock.AwaitWaits(4));
  EXPECT_EQ(r.Size(), 1u);
  clock.fake.Advance(1s);
  ASSERT_TRUE(clock.AwaitWaits(5));
  EXPECT_EQ(r.Size(), 0u);

  // Stopped: time passing wakes nothing; the next first insert starts it again.
  clock.fake.Advance(10s);
  EXPECT_TRUE(r.Allow(Addr("198.51.100.7")));
  ASSERT_TRUE(clock.AwaitWaits(6));
  clock.fake.Advance(1s);
  ASSERT_TRUE(clock.AwaitWaits(7));
  EXPECT_EQ(r.Size(), 1u);  // the tick at 1 s found it exactly 1 s old
  r.Close();
}

TEST(Ratelimiter, AllowAfterCloseNeitherFailsNorBlocks) {
  zivo::base::FakeClock clock;
  Ratelimiter r(clock);
  r.Init();
  r.Close();
  // A first insert after Close would wake the ended cleanup; it must not wait for it.
  EXPECT_TRUE(r.Allow(Addr("203.0.113.9")));
  EXPECT_EQ(AllowedInARow(r, Addr("203.0.113.9"), 10), 3);
  r.Close();
  // Init starts over: an empty table and a new cleanup thread.
  r.Init();
  EXPECT_EQ(AllowedInARow(r, Addr("203.0.113.9"), 10), 4);
}

TEST(Ratelimiter, ConcurrentFirstMessagesMakeOneEntry) {
  zivo::base::FakeClock clock;
  Ratelimiter r(clock);
  r.Init();
  IpAddr a = Addr("192.0.2.200");
  std::atomic<int> allowed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 4; ++i)
          allowed += r.Allow(a);
      });
    }
  }
  // One entry for the address, whoever inserted it: four messages in all at a fixed time.
  EXPECT_EQ(allowed.load(), 4);
}

}  // namespace
}  // namespace awg::ratelimiter
