/*
 * Checks ProcessorCount against the affinity mask read directly, and that RunAsBatchWork changes
 * the policy of only the thread that calls it.
 */
#include "platform/process/threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace zivo::platform::process {
namespace {

TEST(Threads, ProcessorCountIsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(ProcessorCount(), CPU_COUNT(&set));
}

// Only the calling thread changes its policy.
TEST(Threads, RunAsBatchWorkChangesTheCallingThreadOnly) {
  const int before = sched_getscheduler(0);
  int in_thread = -1;
  // A separate thread keeps the test process's main thread at its own policy for later tests.
  std::thread([&] {
    RunAsBatchWork();
    in_thread = sched_getscheduler(0);
  }).join();
  EXPECT_EQ(in_thread, SCHED_BATCH);
  EXPECT_EQ(sched_getscheduler(0), before);
}

}  // namespace
}  // namespace zivo::platform::process
