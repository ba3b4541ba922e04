/*
 * Checks the coroutine task layer against a loop on a fake clock. Each test spawns tasks, runs
 * what is due with Drain or moves the clock with Advance, and then checks what the tasks left
 * behind. Keep is how a test sees an outcome: it awaits the task inside a spawned one and stores
 * its value or exception text. The fixture gathers every log line into log_ and clears the log
 * sink and crash hook when it ends, so no test's hook outlives it.
 */
#include "app/core/async/task.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/core/async/test_loop.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;

class AsyncTest : public ::testing::Test {
 protected:
  AsyncTest() {
    SetLogSink([this](const std::string& line) { log_ += line + "\n"; });
  }
  ~AsyncTest() override {
    SetLogSink({});
    SetCrashHook({});
  }
  void Drain() { loop_.Drain(); }
  void Advance(std::chrono::nanoseconds d) { loop_.Advance(d); }

  TestLoop loop_;
  std::string log_;
};

Task<int> After(std::chrono::nanoseconds d, int v) {
  co_await sleep(d);
  co_return v;
}
Task<int> Throws(std::chrono::nanoseconds d) {
  co_await sleep(d);
  throw std::runtime_error("boom");
}
// Throws before any await; the co_return is there only to make the function a coroutine.
Task<int> ThrowsNow() {
  throw std::runtime_error("boom");
  co_return 0;
}
// Runs `task` unawaited and keeps what it ended with.
template <class T>
Task<void> Keep(Task<T> task, std::optional<T>& out, std::string& error) {
  try {
    out = co_await std::move(task);
  } catch (const std::exception& e) {
    error = e.what();
  }
}

TEST_F(AsyncTest, SleepResumesOnlyWhenTheFakeClockPassesIt) {
  std::optional<int> got;
  std::string error;
  spawn(Keep(After(5s, 1), got, error));
  Drain();
  // Drain started the sleep before any clock move, so 4999ms leaves it one millisecond short.
  Advance(4999ms);
  EXPECT_FALSE(got);
  Advance(1ms);
  EXPECT_EQ(got, 1);
}

TEST_F(AsyncTest, WithTimeoutWhenAllWhenAny) {
  struct Row {
    const char* name;
    std::move_only_function<Task<int>()> make;
    std::chrono::nanoseconds run;
    std::optional<int> want;
    std::string error;
  };
  auto timed = [](std::chrono::nanoseconds task, std::chrono::nanoseconds limit) {
    return [=]() -> Task<int> {
      std::optional<int> v = co_await withTimeout(After(task, 7), limit);
      co_return v.value_or(-1);
    };
  };
  std::vector<Row> rows;
  rows.push_back({"timeout not reached", timed(1s, 2s), 1s, 7, ""});
  rows.push_back({"timeout reached", timed(3s, 2s), 2s, -1, ""});
  rows.push_back({"all, in order",
                  []() -> Task<int> {
                    std::vector<Task<int>> ts;
                    ts.push_back(After(3s, 1));
                    ts.push_back(After(1s, 2));
                    // whenAll keeps input order, not finishing order: v is {1, 2}, so 1 * 10 + 2 =
                    // 12, ready only at 3s when the slower task ends.
                    auto v = co_await whenAll(std::move(ts));
                    co_return v[0] * 10 + v[1];
                  },
                  3s, 12, ""});
  rows.push_back({"all, one throws",
                  []() -> Task<int> {
                    std::vector<Task<int>> ts;
                    ts.push_back(After(1s, 1));
                    ts.push_back(Throws(2s));
                    auto v = co_await whenAll(std::move(ts));
                    co_return v[0];
                  },
                  2s, std::nullopt, "boom"});
  rows.push_back({"any, the first",
                  []() -> Task<int> {
                    std::vector<Task<int>> ts;
                    ts.push_back(After(3s, 1));
                    ts.push_back(After(1s, 2));
                    // whenAny gives the first to end, which is the 1s task at index 1 with value
                    // 2, so 1 * 10 + 2 = 12.
                    auto [i, v] = co_await whenAny(std::move(ts));
                    co_return static_cast<int>(i) * 10 + v;
                  },
                  1s, 12, ""});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<int> got;
    std::string error;
    spawn(Keep(row.make(), got, error));
    // Nothing may end 1ms before the row's run time, and the answer must come exactly at it.
    Advance(row.run - 1ms);
    EXPECT_FALSE(got);
    EXPECT_EQ(error, "");
    Advance(1ms);
    EXPECT_EQ(got, row.want);
    EXPECT_EQ(error, row.error);
    Advance(10s);  // losers end
  }
}

TEST_F(AsyncTest, SharedTaskIsOneFlightAtATime) {
  SharedTask<int> shared;
  int runs = 0;
  // make counts its calls, and each task gives the count at its call, so a result shows which run
  // made it.
  auto make = [&]() -> Task<int> {
    ++runs;
    return After(1s, runs);
  };
  std::optional<int> a, b, c;
  std::string error;
  spawn(Keep(shared.Run(make), a, error));
  // This Run joins the flight in progress, so a and b both get 1 from a single make.
  spawn(Keep(shared.Run(make), b, error));
  EXPECT_TRUE(shared.running());
  Advance(1s);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(shared.running());
  // The first flight has ended, so this Run calls make again and gets 2.
  spawn(Keep(shared.Run(make), c, error));
  Advance(1s);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(runs, 2);
}

TEST_F(AsyncTest, FutureWaitersResumeAsTasksNotInsideSet) {
  Future<int> f;
  std::vector<int> seen;
  auto wait = [](Future<int> f, std::vector<int>& seen, int tag) -> Task<void> {
    seen.push_back(tag * 100 + co_await f);
  };
  spawn(wait(f, seen, 1));
  spawn(wait(f, seen, 2));
  f.Set(5);
  // Set only queues the waiters; they run on the next Drain, in the order they began waiting.
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(f.Set(6));
  Drain();
  EXPECT_EQ(seen, (std::vector<int>{105, 205}));
}

TEST_F(AsyncTest, AnEscapingExceptionIsLoggedAndGivenToTheCrashHook) {
  std::string crashed;
  SetCrashHook([&](const std::exception_ptr& e) { crashed = internal::Describe(e); });
  spawn(Throws(1s));
  Advance(1s);
  EXPECT_EQ(crashed, "boom");
  EXPECT_EQ(log_, "unhandled error: boom\n");
}

TEST_F(AsyncTest, ACrashHookThatThrowsOrSpawnsAThrowIsOnlyLogged) {
  int hooked = 0;
  SetCrashHook([&](const std::exception_ptr&) {
    ++hooked;
    spawn(ThrowsNow());  // escapes inside the hook
    throw std::runtime_error("hook failed");
  });
  spawn(Throws(1s));
  Advance(1s);
  // The error escaping inside the hook is logged but not handed to the hook again, and the hook's
  // own throw is logged with its own prefix.
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(log_, "unhandled error: boom\nunhandled error: boom\ncrash hook: hook failed\n");
}

TEST_F(AsyncTest, TimersStopWithCancelAndWithTheirOwner) {
  int fired = 0;
  Lifetime owner;
  Timer plain, owned(owner.token());
  plain.Start(1s, [&] { fired += 1; });
  owned.Start(1s, [&] { fired += 10; });
  plain.Start(2s, [&] { fired += 100; });  // replaces the first run
  owner.End();
  Advance(3s);
  // Only plain's replacing 2s run fired: its 1s run was replaced, and owned stopped when owner
  // ended.
  EXPECT_EQ(fired, 100);
  plain.Start(1s, [&] { fired += 1000; });
  plain.Cancel();
  Advance(3s);
  EXPECT_EQ(fired, 100);
}

}  // namespace
}  // namespace zivo::app
