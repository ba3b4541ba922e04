/*
 * Drives WatchNetwork with a fake clock and a fake IP helper, so the debounce runs in virtual time
 * and route changes are injected from the test thread. The fixture's hooks stand in for the
 * Manager: under one mutex they count checks and kicks and record the stored net and the log
 * lines. Advance moves the clock and then waits until the task is blocked on the clock again, so
 * each assertion sees a finished check.
 */
#include "service/engine/netwatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock/fake_clock.h"
#include "platform/iphlp/fake.h"

namespace zivo::engine {
namespace {

namespace iphlp = platform::iphlp;
using namespace std::chrono_literals;

// Bounds only the real-time waits for the debounce task; it plays no part in the virtual times
// under test.
constexpr auto kWatchdog = std::chrono::seconds(30);

// Only the destination's prefix length matters to the watch: a zero-length prefix of either family
// counts as a default-route change, while the next hop and luid stay fixed and unread.
iphlp::RouteChange Change(const char* dst) {
  return {.kind = iphlp::RouteChange::Kind::kAdded,
          .row = {.destination = base::IpPrefix::Parse(dst).value(),
                  .next_hop = base::IpAddr::Parse("192.0.2.1").value(),
                  .luid = 1}};
}

// The Manager's side of a watch: its `net` and state, the kicks and the log, and the network
// that the next check finds. The route changes come through a FakeIpHelper on the test thread.
class NetWatchTest : public ::testing::Test {
 protected:
  // Cancels the context before stopping; stop starts as a no-op, so this also works for tests that
  // never started a watch or already stopped theirs.
  ~NetWatchTest() override {
    cancel();
    stop();
  }

  void StartWatch() {
    stop = WatchNetwork(ctx, {
                                 .notify =
                                     [this](iphlp::RouteCallback cb) {
                                       return ip.NotifyRouteChange(std::move(cb));
                                     },
                                 .network_id =
                                     [this] {
                                       // Each call counts as one check and wakes Advance, which
                                       // waits for this count to rise.
                                       std::lock_guard lock(mu);
                                       ++checks;
                                       cv.notify_all();
                                       return id;
                                     },
                                 .current =
                                     [this] {
                                       std::lock_guard lock(mu);
                                       return std::pair(net, state);
                                     },
                                 .set_net =
                                     [this](const std::string& v) {
                                       std::lock_guard lock(mu);
                                       net = v;
                                     },
                                 .kick =
                                     [this] {
                                       std::lock_guard lock(mu);
                                       ++kicks;
                                     },
                                 .logf =
                                     [this](std::string_view line) {
                                       std::lock_guard lock(mu);
                                       lines.emplace_back(line);
                                     },
                             });
  }

  void Set(std::string new_id, std::string new_state) {
    std::lock_guard lock(mu);
    id = std::move(new_id);
    state = std::move(new_state);
  }

  // Lets the clock run `d` and, when a check is due in it, waits until the check has ended (the
  // task is waiting for the next change again).
  void Advance(base::Duration d, bool check_due) {
    size_t before;
    {
      std::lock_guard lock(mu);
      before = checks;
    }
    clock.Advance(d);
    if (check_due) {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kWatchdog, [&] { return checks > before; }));
    }
    // Returns once the task waits on the clock again, so every hook of the check has returned; on
    // failure the ASSERT leaves only this helper.
    ASSERT_TRUE(clock.BlockUntil(1));
  }

  struct Seen {
    size_t checks;
    int kicks;
    std::string net;
    std::vector<std::string> lines;
  };
  Seen Now() {
    std::lock_guard lock(mu);
    return {checks, kicks, net, lines};
  }

  base::FakeClock clock;
  // Declared after clock, which it needs; ctx and cancel refer into run, so cancel() also reaches
  // the watch's OnDone stop.
  base::CancelableContext run = base::WithCancel(base::Context::Background(clock));
  base::Context& ctx = run.ctx;
  base::CancelFunc& cancel = run.cancel;
  iphlp::FakeIpHelper ip;
  std::function<void()> stop = [] {};

  std::mutex mu;
  std::condition_variable cv;
  // The defaults differ and the state is connected, so a check with no Set kicks and moves net to
  // b.
  std::string id = "g:bbbbbbbbbbbbbbbb";
  std::string net = "g:aaaaaaaaaaaaaaaa";
  std::string state = "connected";
  size_t checks = 0;
  int kicks = 0;
  std::vector<std::string> lines;
};

TEST_F(NetWatchTest, ABurstGivesOneCheckAfterTheLastChange) {
  StartWatch();
  ASSERT_TRUE(clock.BlockUntil(1));
  ip.Notify(Change("0.0.0.0/0"));
  Advance(1s, false);
  ip.Notify(Change("::/0"));  // a default route of either family
  Advance(1s, false);
  ip.Notify(std::nullopt);  // notifications were lost: counts as a change
  Advance(1s, false);
  ip.Notify(Change("10.0.0.0/8"));  // not a default route: no restart
  Advance(2999ms, false);
  EXPECT_EQ(Now().checks, 0u);

  Advance(1ms, true);  // 4 s after the last change
  const Seen s = Now();
  EXPECT_EQ(s.checks, 1u);
  EXPECT_EQ(s.kicks, 1);
  EXPECT_EQ(s.net, "g:bbbbbbbbbbbbbbbb");
  EXPECT_EQ(s.lines, std::vector<std::string>{"network changed (g:aaaaaaaaaaaaaaaa -> "
                                              "g:bbbbbbbbbbbbbbbb): testing the tunnel"});

  // Quiet from here on: no further check.
  Advance(1min, false);
  // With no change pending, the task stays in its first wait, so a minute passes without a check.
  EXPECT_EQ(Now().checks, 1u);
}

TEST_F(NetWatchTest, TheCheckDecides) {
  const std::string a = "g:aaaaaaaaaaaaaaaa";
  const std::string b = "g:bbbbbbbbbbbbbbbb";
  const std::string changed_to_b = "network changed (" + a + " -> " + b + "): testing the tunnel";
  const std::string back_on_a = "network changed (" + a + " -> " + a + "): testing the tunnel";
  struct Step {
    std::string id;
    std::string state;
    int kicks;        // in all, after the step's check
    std::string net;  // after the step's check
    std::vector<std::string> new_lines;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The gone flag is what lets the same id kick: after a check finds no network, a connected check
  // on a again logs a -> a and kicks. A kick resets the flag, so the next check on the same id
  // stays quiet, and a check while not connected keeps the flag set.
  const std::vector<Case> cases = {
      {"same network while connected", {{a, "connected", 0, a, {}}}},
      {"another network while not connected", {{b, "connecting", 0, a, {}}}},
      {"gone and back with the same id",
       {{"", "connected", 0, a, {"network gone"}}, {a, "connected", 1, a, {back_on_a}}}},
      {"gone, back while connecting, then a change while connected",
       {{"", "connected", 0, a, {"network gone"}},
        {a, "connecting", 0, a, {}},
        {a, "connected", 1, a, {back_on_a}}}},
      {"a kick clears the gone flag",
       {{"", "connected", 0, a, {"network gone"}},
        {a, "connected", 1, a, {back_on_a}},
        {a, "connected", 1, a, {}}}},
      {"another network while connected", {{b, "connected", 1, b, {changed_to_b}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Only net, kicks and lines are reset for each case; checks keeps counting, which Advance
      // allows because it compares against the count taken before.
      std::lock_guard lock(mu);
      net = a;
      kicks = 0;
      lines.clear();
    }
    StartWatch();
    ASSERT_TRUE(clock.BlockUntil(1));
    size_t seen_lines = 0;
    for (const Step& s : c.steps) {
      Set(s.id, s.state);
      ip.Notify(Change("0.0.0.0/0"));
      // Each step's single change settles after exactly the 4 s debounce, so the step's check is
      // due within this advance.
      Advance(4s, true);
      const Seen now = Now();
      EXPECT_EQ(now.kicks, s.kicks);
      EXPECT_EQ(now.net, s.net);
      ASSERT_EQ(now.lines.size(), seen_lines + s.new_lines.size());
      EXPECT_EQ(std::vector<std::string>(now.lines.begin() + seen_lines, now.lines.end()),
                s.new_lines);
      seen_lines = now.lines.size();
    }
    // Clears stop after using it, so neither the next StartWatch nor the destructor stops this
    // watch a second time.
    stop();
    stop = [] {};
  }
}

TEST_F(NetWatchTest, StopEndsTheRegistrationAndTheTask) {
  StartWatch();
  ASSERT_TRUE(clock.BlockUntil(1));
  ip.Notify(Change("0.0.0.0/0"));
  // Stops during the debounce; after that, the later notify and a minute of clock bring no check,
  // and no task is left blocked on the clock.
  stop();  // during the debounce
  stop = [] {};
  ip.Notify(Change("0.0.0.0/0"));  // nobody listens
  clock.Advance(1min);
  EXPECT_EQ(Now().checks, 0u);
  EXPECT_EQ(clock.Blocked(), 0u);

  // The run's end stops the task as well; the stop then only cancels the registration.
  StartWatch();
  ASSERT_TRUE(clock.BlockUntil(1));
  // Cancelling the context ends the task through OnDone, so the stop that follows only cancels the
  // registration and joins a thread that has already finished.
  cancel();
  stop();
  stop = [] {};
  EXPECT_EQ(clock.Blocked(), 0u);
}

TEST(NetWatch, FailedRegistrationIsLoggedAndLeavesNoTask) {
  base::FakeClock clock;
  std::vector<std::string> lines;
  auto stop = WatchNetwork(
      base::Context::Background(clock),
      {.notify = [](iphlp::RouteCallback) -> base::Result<NetWatchHooks::Registration> {
         return base::Fail("netlink bind: Operation not permitted");
       },
       .logf = [&](std::string_view l) { lines.emplace_back(l); }});
  EXPECT_EQ(lines, std::vector<std::string>{
                       "network watch unavailable: netlink bind: Operation not permitted"});
  // A failed registration starts no task, so nothing waits on the clock, and the returned stop
  // does nothing.
  EXPECT_EQ(clock.Blocked(), 0u);
  stop();
}

}  // namespace
}  // namespace zivo::engine
