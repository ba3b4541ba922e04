#include "base/sync/rwmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace zivo::base {
namespace {

TEST(RwMutex, ExclusiveAndShared) {
  RwMutex mu;
  {
    std::shared_lock a(mu);
    std::shared_lock b(mu, std::try_to_lock);
    EXPECT_TRUE(b.owns_lock());
    EXPECT_FALSE(mu.try_lock());
  }
  std::unique_lock w(mu);
  EXPECT_FALSE(mu.try_lock_shared());
}

// Readers that keep overlapping must not keep a writer out: once a writer waits, new readers
// queue behind it. With a reader-preferring lock this test does not finish.
TEST(RwMutex, WaitingWriterBlocksNewReaders) {
  RwMutex mu;
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock lock(mu);
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    std::unique_lock lock(mu);
    writes.fetch_add(1);
  }
  stop = true;
  EXPECT_EQ(writes.load(), 2000);
}

}  // namespace
}  // namespace zivo::base
