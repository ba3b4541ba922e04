#include "toolkit/engine/task_runner.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/fake_clock.h"

namespace zivo::toolkit::engine {
namespace {

using namespace std::chrono_literals;

struct FakeLoop {
  base::FakeClock clock;
  asio::io_context io;
  TaskRunner runner{io, clock};
  std::vector<std::string> ran;

  auto Note(std::string what) {
    return [this, what] { ran.push_back(what); };
  }
  void Drain() {
    io.restart();
    io.poll();
  }
  void AdvanceAndDrain(base::Duration d) {
    clock.Advance(d);
    Drain();
  }
};

TEST(TaskRunner, RunsPostedTasksInOrderOnTheLoop) {
  FakeLoop loop;
  loop.runner.Post(loop.Note("a"));
  loop.runner.Post([&] {
    loop.ran.push_back("b");
    loop.runner.Post(loop.Note("d"));  // behind what was queued already
  });
  loop.runner.Post(loop.Note("c"));
  EXPECT_TRUE(loop.ran.empty());  // nothing runs inside Post
  loop.Drain();
  EXPECT_EQ(loop.ran, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(TaskRunner, DelayedTasksRunAsTheFakeClockAdvances) {
  FakeLoop loop;
  loop.runner.PostDelayed(3s, loop.Note("3s"));
  loop.runner.PostDelayed(1s, loop.Note("1s"));
  loop.runner.PostDelayed(1s, loop.Note("1s again"));  // same deadline: posting order
  loop.runner.PostDelayed(0s, loop.Note("now"));
  loop.Drain();
  EXPECT_EQ(loop.ran, (std::vector<std::string>{"now"}));
  loop.AdvanceAndDrain(999ms);
  EXPECT_EQ(loop.ran.size(), 1u);
  loop.AdvanceAndDrain(1ms);
  EXPECT_EQ(loop.ran, (std::vector<std::string>{"now", "1s", "1s again"}));
  // A task due while others wait is queued behind what was posted before.
  loop.runner.Post(loop.Note("posted"));
  loop.clock.Advance(2s);
  loop.Drain();
  EXPECT_EQ(loop.ran, (std::vector<std::string>{"now", "1s", "1s again", "posted", "3s"}));
  EXPECT_EQ(loop.clock.PendingTimers(), 0u);
}

TEST(TaskRunner, AnEarlierTimerRearmsTheClock) {
  FakeLoop loop;
  loop.runner.PostDelayed(10s, loop.Note("late"));
  loop.runner.PostDelayed(2s, [&] {
    loop.ran.push_back("early");
    loop.runner.PostDelayed(1s, loop.Note("chained"));
  });
  EXPECT_EQ(loop.clock.PendingTimers(), 1u);  // one clock timer, for the earliest
  loop.AdvanceAndDrain(2s);
  loop.AdvanceAndDrain(1s);
  EXPECT_EQ(loop.ran, (std::vector<std::string>{"early", "chained"}));
  loop.AdvanceAndDrain(7s);
  EXPECT_EQ(loop.ran.back(), "late");
}

TEST(TaskRunner, PostFromOtherThreads) {
  FakeLoop loop;
  int count = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          loop.runner.Post([&] { ++count; });
          loop.runner.PostDelayed(1s, [&] { ++count; });
        }
      });
  }
  loop.Drain();
  EXPECT_EQ(count, 400);
  loop.AdvanceAndDrain(1s);
  EXPECT_EQ(count, 800);
}

TEST(TaskRunner, ShutdownDropsEverythingUnrun) {
  FakeLoop loop;
  auto alive = std::make_shared<int>(0);
  loop.runner.Post([alive, &loop] { loop.ran.push_back("posted"); });
  loop.runner.PostDelayed(1s, [alive, &loop] { loop.ran.push_back("delayed"); });
  loop.runner.Shutdown();
  EXPECT_EQ(alive.use_count(), 1);  // the tasks are gone, not merely skipped later
  loop.runner.Post([alive] {});
  EXPECT_EQ(alive.use_count(), 1);
  loop.AdvanceAndDrain(2s);
  EXPECT_TRUE(loop.ran.empty());
  EXPECT_EQ(loop.clock.PendingTimers(), 0u);
}

// On the real clock the runner arms one Asio timer for the earliest task. A task posted from
// another thread with a shorter delay than the armed one must rearm it; without that it would
// wait behind the hour-long one and the watchdog would end the run.
TEST(TaskRunner, RealClockRearmsItsAsioTimer) {
  asio::io_context io;
  TaskRunner runner(io, base::RealClock());
  bool late_ran = false;
  bool soon_ran = false;
  runner.PostDelayed(std::chrono::hours(1), [&] { late_ran = true; });
  std::jthread([&] {
    runner.PostDelayed(1ms, [&] {
      soon_ran = true;
      io.stop();
    });
  }).join();
  auto work = asio::make_work_guard(io);
  io.run_for(30s);  // watchdog only
  EXPECT_TRUE(soon_ran);
  EXPECT_FALSE(late_ran);
}

}  // namespace
}  // namespace zivo::toolkit::engine
