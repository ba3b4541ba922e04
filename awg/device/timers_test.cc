// The peer timers in virtual time: the one-shot Timer, the time values of the timing ranges, and
// the five timers' schedules against a send path that records when it is called.
#include "awg/device/timers.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "awg/device/device.h"
#include "awg/device/testdata/doubles.h"
#include "awg/device/testdata/fixtures.h"
#include "base/clock/fake_clock.h"

namespace awg::device {
namespace {

using namespace std::chrono_literals;
using testing::CapturingBind;
using testing::LogLines;
using testing::MemoryTun;
using testing::RecordingSendPath;
using zivo::base::Duration;

// An up device with one running peer whose send path records its calls and arms the
// retransmission as the real one does.
struct TimerFixture {
  explicit TimerFixture(std::string_view settings = "") {
    sends->actAsSendPath = true;
    dev = NewDevice(tun, bind, log.Make(),
                    {.clock = &clock,
                     .secure = &random,
                     .fast = &random,
                     .workers = 1,
                     .timerThreads = 1,
                     .sendPath = sends});
    // Settings go through IpcSet before the peer is created and before Up.
    if (!settings.empty()) {
      auto r = dev->IpcSet(settings);
      EXPECT_TRUE(r) << r.error().Text();
    }
    NoisePublicKey pk;
    pk.Mutable()[0] = 7;
    peer = *dev->NewPeer(pk);
    EXPECT_TRUE(dev->Up());
    // Drops whatever setup recorded, so call indices in the tests start at the first timer action.
    sends->Clear();
  }

  // Moves the clock in steps, letting each step's expiry functions finish before the next.
  void Run(Duration total, Duration step = 1ms) {
    // The step bounds the resolution: a firing is seen at the end of the step in which its
    // deadline falls, and draining after each step lets an expiry's Mod take effect before the
    // clock moves on.
    for (Duration t{}; t < total; t += step) {
      clock.Advance(step);
      dev->DrainTimersForTest();
    }
  }

  // Milliseconds between successive recorded calls.
  std::vector<int64_t> Gaps() {
    auto calls = sends->TimedCalls();
    std::vector<int64_t> gaps;
    // n recorded calls give n - 1 gaps.
    for (size_t i = 1; i < calls.size(); ++i) {
      gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(calls[i].second -
                                                                           calls[i - 1].second)
                         .count());
    }
    return gaps;
  }
  int64_t MsSince(zivo::base::SteadyTime start, size_t call) {
    // at() rather than [] so a missing call throws instead of reading past the end.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               sends->TimedCalls().at(call).second - start)
        .count();
  }

  zivo::base::FakeClock clock;
  zivo::base::SeededRandom random{11};
  LogLines log;
  std::shared_ptr<MemoryTun> tun = std::make_shared<MemoryTun>();
  std::shared_ptr<CapturingBind> bind = std::make_shared<CapturingBind>();
  std::shared_ptr<RecordingSendPath> sends = std::make_shared<RecordingSendPath>();
  std::unique_ptr<Device> dev;
  std::shared_ptr<Peer> peer;
};

TEST(Timers, DurationsSaturate) {
  EXPECT_EQ(SecondsDuration(5), 5s);
  EXPECT_EQ(SecondsDuration(4294967295), std::chrono::seconds(4294967295));
  // The cap, 2^62 ns, is about 4611686018 s, so 2^40 s saturates while 4294967295 s does not.
  EXPECT_EQ(SecondsDuration(uint64_t{1} << 40), kMaxTimerDuration);
  EXPECT_EQ(SaturatedSum(4294967295s, 4294967295s), kMaxTimerDuration);
  EXPECT_EQ(SaturatedSum(2s, 3s), 5s);
  EXPECT_EQ(SaturatedSum(kMaxTimerDuration, 0s), kMaxTimerDuration);
}

TEST(Timers, TimeValuesOfTheTimings) {
  struct Row {
    const char* settings;
    Duration rekeyMin, keychainExpire, refreshSending, refreshReceiving;
    uint32_t maxAttempts;
    Duration retransmit, keepalive, newHandshake;
  };
  // Default row: 180 - 10 - 5 = 165 s for the receiving refresh and 10 + 5 = 15 s for the new
  // handshake; second row: 200 - 20 - 7 = 173 s and 20 + 7 = 27 s.
  const Row rows[] = {
      {"", 5s, 180s, 120s, 165s, 18, 5s, 10s, 15s},
      {"rekey_timeout=7\nreject_after_time=200\nrekey_after_time=90\nkeepalive_timeout=20\n"
       "max_handshake_attempts=4\n",
       7s, 200s, 90s, 173s, 4, 7s, 20s, 27s},
      // The receiving-key refresh age is 0 once the other two eat it up.
      {"reject_after_time=100\nkeepalive_timeout=60\nrekey_timeout=50\n", 50s, 100s, 120s, 0s, 18,
       50s, 60s, 110s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings);
    TimerFixture f(row.settings);
    EXPECT_EQ(f.dev->RekeyMinTimeout(), row.rekeyMin);
    EXPECT_EQ(f.dev->KeychainExpireTime(), row.keychainExpire);
    EXPECT_EQ(f.dev->KeyRefreshTimeoutSending(), row.refreshSending);
    EXPECT_EQ(f.dev->KeyRefreshTimeoutReceiving(), row.refreshReceiving);
    EXPECT_EQ(f.dev->MaxHandshakeAttemps(), row.maxAttempts);
    EXPECT_EQ(f.peer->RetransmitHandshakeTimeout(), row.retransmit);
    EXPECT_EQ(f.peer->SendKeepaliveTimeout(), row.keepalive);
    EXPECT_EQ(f.peer->NewHandshakeTimeout(), row.newHandshake);
  }
  // Ranges draw afresh each time, within their bounds; the bounds that are used as such stay.
  TimerFixture f("rekey_timeout=2-8\nkeepalive_timeout=20-30\n");
  for (int i = 0; i < 50; ++i) {
    // RekeyMinTimeout takes the lower bound, so stays 2 s; the new-handshake time is the keepalive
    // upper bound 30 s plus a 2 to 8 s draw.
    EXPECT_EQ(f.dev->RekeyMinTimeout(), 2s);
    Duration t = f.peer->RetransmitHandshakeTimeout();
    EXPECT_TRUE(t >= 2s && t <= 8s) << t.count();
    Duration n = f.peer->NewHandshakeTimeout();
    EXPECT_TRUE(n >= 32s && n <= 38s) << n.count();
  }
}

TEST(Timers, ModReplacesDelCancelsAndZeroNeverFires) {
  TimerFixture f;
  // A nonzero interval, so ExpiredPersistentKeepalive sends and each firing is recorded.
  f.peer->persistentKeepaliveInterval.Store({25, 25});
  Timer& t = f.peer->timers.persistentKeepalive;
  const auto start = f.clock.Steady();

  // A zero arming is not pending; the clock's timer it arms fires into duration_ 0 and records
  // nothing.
  t.Mod(0s);
  EXPECT_FALSE(t.IsPending());
  f.Run(10ms);
  EXPECT_EQ(f.sends->Calls().size(), 0u);

  t.Mod(2s);
  t.Mod(3s);
  EXPECT_TRUE(t.IsPending());
  f.Run(4s, 10ms);
  ASSERT_EQ(f.sends->Calls().size(), 1u);
  // 3010 rather than 3000: start was taken before the 10 ms Run, and Mod(3 s) replaced Mod(2 s),
  // whose firing at 2 s only re-armed for the last second.
  EXPECT_EQ(f.MsSince(start, 0), 3010);
  EXPECT_FALSE(t.IsPending());

  t.Mod(1s);
  t.Del();
  EXPECT_FALSE(t.IsPending());
  // Del leaves the clock's timer armed; its firing at 1 s finds nothing pending.
  f.Run(2s, 10ms);
  EXPECT_EQ(f.sends->Calls().size(), 1u);

  // Brought forward, it fires at the earlier deadline; moved back after a Del whose firing is
  // still armed, at the later one.
  auto mark = f.clock.Steady();
  t.Mod(3s);
  t.Mod(1s);
  f.Run(2s, 10ms);
  ASSERT_EQ(f.sends->Calls().size(), 2u);
  EXPECT_EQ(f.MsSince(mark, 1), 1000);
  mark = f.clock.Steady();
  t.Mod(1s);
  t.Del();
  // Mod(3 s) does not re-arm the clock's timer, still due at 1 s; that firing sees the later
  // deadline and re-arms for the remaining 2 s.
  t.Mod(3s);
  f.Run(4s, 10ms);
  ASSERT_EQ(f.sends->Calls().size(), 3u);
  EXPECT_EQ(f.MsSince(mark, 2), 3000);
}

// Waits until thread `tid` sleeps in a futex (a contended lock) or `done` is set.
void AwaitFutexOr(pid_t tid, const std::atomic<bool>& done) {
  // Linux exposes, by number, the system call a task is blocked in through this file.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  while (!done) {
    long nr = -1;
    std::ifstream(path) >> nr;
    // A futex wait means the thread blocks on a contended lock, here DelSync waiting for
    // runningLock_.
    if (nr == SYS_futex)
      return;
    std::this_thread::yield();
  }
}

TEST(Timers, DelSyncWaitsForARunningExpiry) {
  TimerFixture f;
  f.peer->persistentKeepaliveInterval.Store({25, 25});
  std::atomic<bool> entered{false}, finished{false}, returned{false};
  std::atomic<pid_t> tid{0};
  // The expiry's send stays running until the DelSync thread is seen blocked, then marks itself
  // finished; returned ends the wait if DelSync came back without blocking.
  f.sends->onCall = [&](Peer&) {
    entered = true;
    while (tid == 0)
      std::this_thread::yield();
    AwaitFutexOr(tid, returned);
    finished = true;
  };
  f.peer->timers.persistentKeepalive.Mod(1s);
  // The expiry runs on another thread while this one waits for entered, so DelSync starts only
  // once it is running.
  f.clock.Advance(1s);
  while (!entered)
    std::this_thread::yield();
  bool finishedFirst = false;
  std::thread t([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    f.peer->timers.persistentKeepalive.DelSync();
    // Read before returned is set, so it shows whether the expiry finished before DelSync
    // returned.
    finishedFirst = finished;
    returned = true;
  });
  t.join();
  EXPECT_TRUE(finishedFirst);
  f.sends->onCall = nullptr;
}

TEST(Timers, RetransmissionSchedule) {
  struct Row {
    const char* settings;
    bool completedBefore;  // a handshake completed once, so no early first retry
    int64_t lo2, hi2;      // ms from the first initiation to the second
    int64_t lo3, hi3;      // from the second to the third
  };
  // Without a completed handshake the first retry comes at 1500 ms plus up to 333 ms jitter and
  // later ones at 5 s plus jitter; rekey_timeout=1 is below 1.5 s and is not shortened.
  const Row rows[] = {
      {"", false, 1500, 1833, 5000, 5333},
      {"", true, 5000, 5333, 5000, 5333},
      {"rekey_timeout=1\n", false, 1000, 1333, 1000, 1333},
      {"rekey_timeout=2-8\n", true, 2000, 8333, 2000, 8333},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings);
    SCOPED_TRACE(row.completedBefore);
    TimerFixture f(row.settings);
    // Any nonzero value counts as a completed handshake and disables the early first retry.
    if (row.completedBefore)
      f.peer->lastHandshakeNano = 1;
    ASSERT_TRUE(f.peer->SendHandshakeInitiation(false));
    // Long enough for the third call even at the latest allowed times.
    f.Run(row.hi2 * 1ms + row.hi3 * 1ms);
    auto calls = f.sends->Calls();
    ASSERT_GE(calls.size(), 3u);
    // calls[0] is the initiation sent above; the first retry follows it.
    EXPECT_EQ(calls[1], "retry " + f.peer->String());
    auto gaps = f.Gaps();
    EXPECT_GE(gaps[0], row.lo2);
    EXPECT_LE(gaps[0], row.hi2);
    EXPECT_GE(gaps[1], row.lo3);
    EXPECT_LE(gaps[1], row.hi3);
    // With 1 ms steps and whole-millisecond jitter the firing lands on its deadline, so the logged
    // armed duration equals the first gap.
    EXPECT_TRUE(
        f.log.Has(fmt::format("V {} - Handshake did not complete after {} ms, retrying (try 2)",
                              f.peer->String(), gaps[0])));
  }
}

TEST(Timers, GivesUpAfterTheLimitOfAttempts) {
  struct Row {
    const char* settings;
    int lo, hi;  // initiations before giving up
  };
  // Default max 18 gives 18 + 2 = 20 initiations; a limit drawn from 3-5 gives 5 to 7.
  for (const Row& row : {Row{"", 20, 20}, Row{"max_handshake_attempts=3-5\n", 5, 7}}) {
    SCOPED_TRACE(row.settings);
    TimerFixture f(row.settings);
    ASSERT_TRUE(f.peer->SendHandshakeInitiation(false));
    // The default schedule gives up after about 1.5 + 19 × 5 = 96.5 s plus jitter, well inside 200
    // s.
    f.Run(200s, 10ms);
    const int initiations = f.sends->Count("initiation") + f.sends->Count("retry");
    EXPECT_GE(initiations, row.lo);
    EXPECT_LE(initiations, row.hi);
    EXPECT_TRUE(
        f.log.Has(fmt::format("V {} - Handshake did not complete after {} attempts, giving up",
                              f.peer->String(), initiations)));
    EXPECT_EQ(f.sends->Count("flush"), 1);
    // Giving up arms the wipe, and the retransmission stays unarmed because its firing cleared the
    // pending state.
    EXPECT_TRUE(f.peer->timers.zeroKeyMaterial.IsPending());
    EXPECT_FALSE(f.peer->timers.retransmitHandshake.IsPending());
  }
}

TEST(Timers, PassiveKeepaliveAfterReceivedData) {
  struct Row {
    const char* settings;
    int64_t lo, hi;
  };
  for (const Row& row : {Row{"", 10000, 10000}, Row{"keepalive_timeout=20-30\n", 20000, 30000}}) {
    SCOPED_TRACE(row.settings);
    TimerFixture f(row.settings);
    const auto start = f.clock.Steady();
    f.peer->TimersDataReceived();
    // Data while the keepalive is pending asks for one more after it.
    f.peer->TimersDataReceived();
    // Two full timeouts plus 1 ms: the first keepalive, then the one the second DataReceived asked
    // for.
    f.Run(row.hi * 2ms + 1ms, 10ms);
    ASSERT_EQ(f.sends->Count("keepalive"), 2);
    EXPECT_GE(f.MsSince(start, 0), row.lo);
    EXPECT_LE(f.MsSince(start, 0), row.hi);
    EXPECT_GE(f.Gaps()[0], row.lo);
    EXPECT_LE(f.Gaps()[0], row.hi);
    // An authenticated packet sent meanwhile cancels the passive keepalive.
    f.sends->Clear();
    f.peer->TimersDataReceived();
    // The first keepalive's expiry already cleared needAnotherKeepalive, so after this Del nothing
    // re-arms it.
    f.peer->TimersAnyAuthenticatedPacketSent();
    f.Run(row.hi * 1ms + 1ms, 10ms);
    EXPECT_EQ(f.sends->Count("keepalive"), 0);
  }
}

TEST(Timers, NewHandshakeWhenSentDataStaysUnanswered) {
  struct Row {
    const char* settings;
    int64_t lo, hi;
  };
  // 10 s keepalive plus 5 s retransmission plus up to 333 ms jitter; with keepalive 20-30 the
  // upper bound 30 s is used, giving 35 s.
  for (const Row& row : {Row{"", 15000, 15333}, Row{"keepalive_timeout=20-30\n", 35000, 35333}}) {
    SCOPED_TRACE(row.settings);
    TimerFixture f(row.settings);
    const auto start = f.clock.Steady();
    f.peer->TimersDataSent();
    f.peer->TimersDataSent();  // pending: not re-armed
    f.Run(row.hi * 1ms + 1ms, 1ms);
    ASSERT_GE(f.sends->Calls().size(), 1u);
    EXPECT_EQ(f.sends->Calls()[0], "initiation " + f.peer->String());
    const int64_t at = f.MsSince(start, 0);
    EXPECT_GE(at, row.lo);
    EXPECT_LE(at, row.hi);
    // The log gives the armed duration in whole seconds, truncated like at / 1000.
    EXPECT_TRUE(f.log.Has(
        fmt::format("V {} - Retrying handshake because we stopped hearing back after {} seconds",
                    f.peer->String(), at / 1000)));

    // An answer in time disarms it.
    TimerFixture g(row.settings);
    g.peer->TimersDataSent();
    g.peer->TimersAnyAuthenticatedPacketReceived();
    g.Run(row.hi * 1ms + 1ms, 10ms);
    EXPECT_EQ(g.sends->Calls().size(), 0u);
  }
}

TEST(Timers, KeyMaterialIsWipedAfterThreeExpiryTimes) {
  TimerFixture f;
  f.peer->TimersSessionDerived();
  // 3 × 180 s = 540 s; coarse steps reach 539 s, then 1 ms steps cover the last second.
  f.Run(539s, 1s);
  EXPECT_EQ(f.sends->Count("flush"), 0);
  f.Run(1s, 1ms);
  EXPECT_EQ(f.sends->Count("flush"), 1);
  EXPECT_TRUE(f.log.Has(
      fmt::format("V {} - Removing all keys, since we haven't received a new one in 540 seconds",
                  f.peer->String())));

  // With the largest expiry time three of them overflow 64-bit nanoseconds; the wipe is then
  // capped far in the future instead of due at once.
  TimerFixture big("reject_after_time=4294967295\n");
  big.peer->TimersSessionDerived();
  EXPECT_TRUE(big.peer->timers.zeroKeyMaterial.IsPending());
  big.Run(1000s, 1s);
  EXPECT_EQ(big.sends->Count("flush"), 0);
  EXPECT_TRUE(big.peer->timers.zeroKeyMaterial.IsPending());
}

TEST(Timers, PersistentKeepaliveOnEveryAuthenticatedPacket) {
  TimerFixture f("");
  f.peer->TimersAnyAuthenticatedPacketTraversal();  // interval off: nothing armed
  EXPECT_FALSE(f.peer->timers.persistentKeepalive.IsPending());
  f.peer->persistentKeepaliveInterval.Store({25, 25});
  const auto start = f.clock.Steady();
  f.peer->TimersAnyAuthenticatedPacketTraversal();
  // 100 ms steps divide 25 s evenly, so the firing is recorded at exactly 25000 ms.
  f.Run(26s, 100ms);
  ASSERT_EQ(f.sends->Count("keepalive"), 1);
  EXPECT_EQ(f.MsSince(start, 0), 25000);
}

TEST(Timers, HooksDoNothingWhileTheDeviceIsDown) {
  TimerFixture f;
  // Down makes TimersActive false, so none of the hooks below arms anything.
  ASSERT_TRUE(f.dev->Down());
  f.peer->TimersDataSent();
  f.peer->TimersDataReceived();
  f.peer->TimersSessionDerived();
  f.peer->TimersHandshakeInitiated();
  for (Timer* t : {&f.peer->timers.newHandshake, &f.peer->timers.sendKeepalive,
                   &f.peer->timers.zeroKeyMaterial, &f.peer->timers.retransmitHandshake})
    EXPECT_FALSE(t->IsPending());
  // Completion still records itself.
  f.peer->TimersHandshakeComplete();
  // lastHandshakeNano is wall time from clock.Now, not the steady clock.
  EXPECT_EQ(f.peer->lastHandshakeNano,
            std::chrono::duration_cast<std::chrono::nanoseconds>(f.clock.Now().time_since_epoch())
                .count());
}

TEST(Timers, StopDisarmsEveryTimer) {
  TimerFixture f;
  f.peer->persistentKeepaliveInterval.Store({25, 25});
  f.peer->TimersDataSent();
  f.peer->TimersDataReceived();
  f.peer->TimersSessionDerived();
  f.peer->TimersHandshakeInitiated();
  f.peer->TimersAnyAuthenticatedPacketTraversal();
  f.peer->Stop();
  f.sends->Clear();
  // 600 s covers the 540 s wipe and every other timer armed above.
  f.Run(600s, 1s);
  EXPECT_EQ(f.sends->Calls().size(), 0u);
}

}  // namespace
}  // namespace awg::device
