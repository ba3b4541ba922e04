// The device's life cycle: construction, its routines and threads, the three states, the bind,
// the private key and the load test.
#include "awg/device/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>

#include "awg/device/testdata/doubles.h"
#include "awg/device/testdata/fixtures.h"
#include "awg/device/testdata/tunnel.h"
#include "base/clock/fake_clock.h"

namespace awg::device {
namespace {

using namespace std::chrono_literals;
using testing::CapturingBind;
using testing::LogLines;
using testing::MemoryTun;
using testing::RecordingSendPath;
using zivo::base::Error;

// A device on the doubles, with a fake clock and seeded randomness.
struct DeviceFixture {
  explicit DeviceFixture(int workers = 1, zivo::base::Result<int> mtu = 1420)
      : tun(std::make_shared<MemoryTun>(std::move(mtu))),
        bind(std::make_shared<CapturingBind>()),
        sends(std::make_shared<RecordingSendPath>()),
        workers(workers) {}

  void Make() {
    DeviceOptions options{.clock = &clock,
                          .secure = &random,
                          .fast = &random,
                          .processorCount = processorCount,
                          .workers = workers,
                          .timerThreads = 1,
                          .sendPath = sends};
    dev = NewDevice(tun, bind, log.Make(), options);
  }

  std::shared_ptr<Peer> AddPeer(uint8_t seed) {
    NoisePublicKey pk;
    pk.Mutable()[0] = seed;
    pk.Mutable()[1] = 0x42;
    auto peer = dev->NewPeer(pk);
    EXPECT_TRUE(peer) << peer.error().Text();
    return peer ? *peer : nullptr;
  }

  int Count(std::string_view line) {
    auto lines = log.Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  zivo::base::FakeClock clock;
  zivo::base::SeededRandom random{3};
  LogLines log;
  std::shared_ptr<MemoryTun> tun;
  std::shared_ptr<CapturingBind> bind;
  std::shared_ptr<RecordingSendPath> sends;
  int workers;
  std::function<int()> processorCount;  // null: the machine's
  std::unique_ptr<Device> dev;
};

// 3N workers, the TUN reader and event reader, the rate limiter's cleanup and the executor.
int DeviceThreads(int n) {
  return 3 * n + 2 + 1 + 1;
}

TEST(Device, NewDeviceIsDownWithTheAdaptersMTU) {
  struct Row {
    zivo::base::Result<int> mtu;
    int want;
    const char* log;
  };
  const Row rows[] = {
      {1280, 1280, nullptr},
      {zivo::base::Fail("no such device"), 1420,
       "E Trouble determining MTU, assuming default: no such device"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    DeviceFixture f(1, row.mtu);
    f.Make();
    EXPECT_EQ(f.dev->State(), DeviceState::Down);
    EXPECT_EQ(f.dev->MTU(), row.want);
    EXPECT_EQ(f.dev->PeerCount(), 0u);
    if (row.log) {
      EXPECT_TRUE(f.log.Has(row.log));
    }
    EXPECT_TRUE(f.dev->staticIdentity.privateKey.IsZero());
  }
}

// The place of the crypto follows the CPUs the process may use, looked at once a second.
TEST(Device, CryptoMovesInPlaceOnTwoCpusOrFewer) {
  int cpus = 8;
  DeviceFixture f;
  f.processorCount = [&] { return cpus; };
  f.Make();
  EXPECT_FALSE(f.dev->CryptoInPlace());
  cpus = 2;
  EXPECT_FALSE(f.dev->CryptoInPlace());  // not looked at again yet
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(f.dev->CryptoInPlace());
  cpus = 3;
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(f.dev->CryptoInPlace());
}

TEST(Device, StateNames) {
  EXPECT_EQ(ToString(DeviceState::Down), "Down");
  EXPECT_EQ(ToString(DeviceState::Up), "Up");
  EXPECT_EQ(ToString(DeviceState::Closed), "Closed");
  EXPECT_EQ(ToString(static_cast<DeviceState>(7)), "deviceState(7)");
}

// The threads the device runs in each state, for one and for four workers of each kind.
TEST(Device, ThreadsOfEachState) {
  // Counted once: the threads of a closed device leave the task list a moment after their joins,
  // so a count taken right after the first row could still hold one of them.
  const int before = testing::BaselineThreadCount();
  for (int n : {1, 4}) {
    SCOPED_TRACE(n);
    DeviceFixture f(n);
    f.Make();
    ASSERT_TRUE(testing::AwaitThreadCount(before + DeviceThreads(n)));
    f.AddPeer(1);
    f.AddPeer(2);
    ASSERT_TRUE(f.dev->Up());
    f.bind->AwaitReceiving(2);
    // One receive routine per receive function, two routines per running peer.
    EXPECT_TRUE(testing::AwaitThreadCount(before + DeviceThreads(n) + 2 + 2 * 2));
    // Every routine but the rate limiter's cleanup runs as batch work, from its first steps.
    EXPECT_TRUE(testing::AwaitCount([] { return testing::ThreadCountWithPolicy(SCHED_BATCH); },
                                    DeviceThreads(n) - 1 + 2 + 2 * 2));
    ASSERT_TRUE(f.dev->Down());
    EXPECT_FALSE(f.bind->IsOpen());
    EXPECT_EQ(f.bind->Receiving(), 0);
    EXPECT_TRUE(testing::AwaitThreadCount(before + DeviceThreads(n)));
    f.dev->Close();
    EXPECT_TRUE(testing::AwaitThreadCount(before));
    EXPECT_EQ(f.tun->Closes(), 1);
  }
}

TEST(Device, UpTwiceIsSilentAndDownKeepsTheConfiguration) {
  DeviceFixture f;
  f.Make();
  auto peer = f.AddPeer(1);
  ASSERT_TRUE(f.dev->Up());
  EXPECT_TRUE(f.log.Has("V Interface state was Down, requested Up, now Up"));
  // Every routine logs its start on its own thread, whenever that runs: the three workers, the
  // TUN and event readers from the device's making, and from Up the two receive routines and
  // the peer's two.
  ASSERT_TRUE(testing::AwaitCount(
      [&] {
        auto lines = f.log.Lines();
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [](const auto& l) { return l.ends_with(" - started"); }));
      },
      3 + 2 + 2 + 2));
  const auto lines = f.log.Lines().size();
  ASSERT_TRUE(f.dev->Up());
  EXPECT_EQ(f.log.Lines().size(), lines) << ::testing::PrintToString(f.log.Lines());
  EXPECT_EQ(f.bind->Opens(), 1);
  EXPECT_TRUE(peer->isRunning);

  ASSERT_TRUE(f.dev->Down());
  EXPECT_EQ(f.dev->State(), DeviceState::Down);
  EXPECT_FALSE(peer->isRunning);
  EXPECT_EQ(f.dev->LookupPeer(peer->handshake.remoteStatic), peer);
}

TEST(Device, AFailingBindLeavesTheDeviceDown) {
  DeviceFixture f;
  f.bind->openError = Error("bind: address already in use");
  f.Make();
  ASSERT_TRUE(f.dev->IpcSet("listen_port=51820\n"));
  auto peer = f.AddPeer(1);
  auto r = f.dev->Up();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bind: address already in use");
  EXPECT_EQ(f.dev->State(), DeviceState::Down);
  EXPECT_TRUE(f.log.Has("E Unable to update bind: bind: address already in use"));
  EXPECT_EQ(f.bind->Receiving(), 0);
  EXPECT_FALSE(peer->isRunning);
  // The port is 0 again, so the next Up asks the system for one.
  auto text = f.dev->IpcGet();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("listen_port="), std::string::npos);
}

// A mark that the bind refuses: Up fails and leaves nothing open; given a new port while Up, the
// device closes the bind rather than keep sockets without receive routines.
TEST(Device, AMarkTheBindRefusesLeavesNoBindOpen) {
  DeviceFixture f;
  f.Make();
  ASSERT_TRUE(f.dev->IpcSet("fwmark=7\n"));
  f.bind->markError = Error("setsockopt: operation not permitted");
  auto r = f.dev->Up();
  ASSERT_FALSE(r);
  EXPECT_EQ(f.dev->State(), DeviceState::Down);
  EXPECT_FALSE(f.bind->IsOpen());
  EXPECT_EQ(f.bind->Receiving(), 0);

  f.bind->markError.reset();
  ASSERT_TRUE(f.dev->Up());
  f.bind->AwaitReceiving(2);
  f.bind->markError = Error("setsockopt: operation not permitted");
  auto set = f.dev->IpcSet("listen_port=51000\n");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(),
            "IPC error -98: failed to set listen_port: setsockopt: operation not permitted");
  EXPECT_FALSE(f.bind->IsOpen());
  EXPECT_EQ(f.bind->Receiving(), 0);
  EXPECT_EQ(f.dev->IpcGet()->find("listen_port="), std::string::npos);
}

// A receive routine that cannot end before a send takes `net` (its batch waits on a full queue
// whose receiver sends): every change of the bind joins its routines without holding `net`.
TEST(Device, BindChangesJoinReceiversWhileNetIsFree) {
  struct Case {
    std::string what;
    std::function<void(Device&)> change;
  };
  const std::vector<Case> cases = {
      {"down", [](Device& d) { (void)d.Down(); }},
      {"new port", [](Device& d) { (void)d.IpcSet("listen_port=51001\n"); }},
      {"close", [](Device& d) { d.Close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceFixture f;
    f.Make();
    auto peer = f.AddPeer(1);
    ASSERT_TRUE(f.dev->Up());
    f.bind->AwaitReceiving(2);
    std::atomic<int> sends{0};
    f.bind->onClosedReceive = [&] {
      const uint8_t byte = 0;
      const std::span<const uint8_t> one[] = {std::span(&byte, 1)};
      (void)peer->SendBuffers(one);
      sends.fetch_add(1);
    };
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread changer([&] {
      c.change(*f.dev);
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
      ADD_FAILURE() << "the bind change waits for a receive routine that waits for net";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    lock.unlock();
    changer.join();
    EXPECT_EQ(sends.load(), 2);
    f.bind->onClosedReceive = nullptr;
  }
}

TEST(Device, BindSetMarkWithTheSameMarkDoesNothing) {
  DeviceFixture f;
  f.Make();
  ASSERT_TRUE(f.dev->Up());
  ASSERT_TRUE(f.dev->BindSetMark(9));
  ASSERT_TRUE(f.dev->BindSetMark(9));
  EXPECT_EQ(f.bind->Marks(), std::vector<uint32_t>{9});
}

TEST(Device, UpSendsAKeepaliveOnlyForPersistentKeepalivePeers) {
  DeviceFixture f;
  f.Make();
  auto off = f.AddPeer(1);
  auto on = f.AddPeer(2);
  on->persistentKeepaliveInterval.Store({25, 25});
  ASSERT_TRUE(f.dev->Up());
  EXPECT_TRUE(off->isRunning);
  EXPECT_TRUE(on->isRunning);
  EXPECT_EQ(f.sends->Calls(), std::vector<std::string>{"keepalive " + on->String()});
  EXPECT_EQ(f.Count("V " + off->String() + " - Starting"), 1);
}

TEST(Device, CloseIsOnceAndFinal) {
  DeviceFixture f;
  f.Make();
  auto peer = f.AddPeer(1);
  ASSERT_TRUE(f.dev->Up());
  f.dev->Close();
  f.dev->Close();
  EXPECT_EQ(f.Count("V Device closing"), 1);
  EXPECT_EQ(f.Count("V Device closed"), 1);
  EXPECT_EQ(f.dev->State(), DeviceState::Closed);
  EXPECT_EQ(f.dev->PeerCount(), 0u);
  EXPECT_FALSE(peer->isRunning);
  EXPECT_FALSE(f.bind->IsOpen());

  ASSERT_TRUE(f.dev->Up());
  EXPECT_TRUE(f.log.Has("V Interface closed, ignored requested state Up"));
  EXPECT_EQ(f.dev->State(), DeviceState::Closed);
  auto late = f.dev->NewPeer(NoisePublicKey());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "device closed");
}

// The TUN reader closes the device when the adapter fails; Close cannot run on the reader, which
// it joins, so it runs on a thread of its own.
TEST(Device, AFailingAdapterClosesTheDevice) {
  struct Row {
    Error err;
    const char* log;  // the error line, if any
  };
  const Row rows[] = {
      {Error("adapter gone"), "E Failed to read packet from TUN device: adapter gone"},
      {tun::kErrClosed, nullptr}};
  const int before = testing::BaselineThreadCount();  // once, as above
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err.Text());
    {
      DeviceFixture f;
      f.Make();
      ASSERT_TRUE(f.dev->Up());
      f.tun->FailRead(row.err);
      auto until = std::chrono::steady_clock::now() + 20s;
      while (f.Count("V Device closed") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      EXPECT_EQ(f.dev->State(), DeviceState::Closed);
      EXPECT_FALSE(f.bind->IsOpen());
      auto lines = f.log.Lines();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.starts_with("E "); }),
                row.log ? 1 : 0);
      if (row.log) {
        EXPECT_TRUE(f.log.Has(row.log));
      }
    }
    EXPECT_TRUE(testing::AwaitThreadCount(before));
  }
}

TEST(Device, SetPrivateKey) {
  DeviceFixture f;
  f.Make();
  const NoisePrivateKey sk = testing::PrivateOf(testing::kat::kInitiatorStatic);
  f.dev->SetPrivateKey(sk);
  EXPECT_EQ(f.dev->staticIdentity.publicKey,
            testing::KeyOf<NoisePublicKey>(testing::kat::kInitiatorPublic));

  auto peer = f.AddPeer(1);
  auto kp = std::make_shared<Keypair>(*TransportAead::Create(zivo::base::Key32()),
                                      *TransportAead::Create(zivo::base::Key32()));
  kp->sendNonce = 5;
  {
    std::unique_lock lock(peer->keypairs.mutex);
    peer->keypairs.current = kp;
  }
  const zivo::base::Key32 product = peer->handshake.precomputedStaticStatic;

  // The same key again: nothing changes, the keypair still sends.
  f.dev->SetPrivateKey(sk);
  EXPECT_EQ(kp->sendNonce, 5u);
  EXPECT_EQ(peer->handshake.precomputedStaticStatic, product);

  // A peer whose key is the new public key is dropped with its allowed IPs; the others get the
  // new product and keypairs that send no more.
  auto self = f.dev->NewPeer(testing::KeyOf<NoisePublicKey>(testing::kat::kResponderPublic));
  ASSERT_TRUE(self);
  f.dev->allowedips.Insert(*zivo::base::IpPrefix::Parse("10.9.0.0/16"), *self);
  f.dev->SetPrivateKey(testing::PrivateOf(testing::kat::kResponderStatic));
  EXPECT_EQ(f.dev->PeerCount(), 1u);
  EXPECT_EQ(f.dev->LookupPeer((*self)->handshake.remoteStatic), nullptr);
  EXPECT_EQ(f.dev->allowedips.Lookup(*zivo::base::IpAddr::Parse("10.9.1.1")), nullptr);
  EXPECT_EQ(kp->sendNonce, kRejectAfterMessages);
  auto want = SharedSecret(testing::PrivateOf(testing::kat::kResponderStatic),
                           peer->handshake.remoteStatic);
  EXPECT_EQ(peer->handshake.precomputedStaticStatic, want.value_or(zivo::base::Key32()));
}

// A timer function that waits for the identity lock, as an initiation does, while its peer is
// removed and the private key changes. Were the removal to hold the peer map while it waits for
// the function, the key change (identity lock, then the map's) would close a cycle of the three.
TEST(Device, RemovingAPeerWhoseTimerWaitsForTheIdentityLock) {
  std::binary_semaphore entered{0}, go{0};
  std::atomic<bool> first{true}, keyChanged{false};
  DeviceFixture f;
  f.Make();
  auto peer = f.AddPeer(1);
  peer->Start();
  peer->persistentKeepaliveInterval.Store({1, 1});
  f.sends->onCall = [&](Peer& p) {
    if (!first.exchange(false))
      return;
    entered.release();
    go.acquire();
    std::shared_lock identity(p.device->staticIdentity.mutex);
  };
  peer->timers.persistentKeepalive.Mod(1s);
  f.clock.Advance(1s);
  entered.acquire();  // the function runs, its timer's running lock held

  std::jthread remover([&] { f.dev->RemovePeer(peer->handshake.remoteStatic); });
  // Stopping: the removal waits for the timer function from here on.
  ASSERT_TRUE(testing::Eventually([&] { return !peer->isRunning; }));
  std::jthread changer([&] {
    f.dev->SetPrivateKey(testing::PrivateOf(testing::kat::kInitiatorStatic));
    keyChanged = true;
  });
  auto& identity = f.dev->staticIdentity.mutex;
  ASSERT_TRUE(testing::Eventually([&] {
    if (keyChanged || !identity.try_lock_shared())
      return true;  // done, or holding the identity lock
    identity.unlock_shared();
    return false;
  }));
  go.release();
  if (!testing::Eventually([&] { return keyChanged.load(); })) {
    // The three threads wait for each other for good: nothing can be unwound.
    ADD_FAILURE() << "deadlock: key change, peer removal and timer function";
    std::abort();
  }
  remover.join();
  EXPECT_EQ(f.dev->PeerCount(), 0u);
  EXPECT_EQ(f.dev->staticIdentity.publicKey,
            testing::KeyOf<NoisePublicKey>(testing::kat::kInitiatorPublic));
}

TEST(Device, UnderLoadFrom128QueuedHandshakesAndForASecondAfter) {
  zivo::base::FakeClock clock;
  std::atomic<int64_t> until{0};
  EXPECT_FALSE(internal::UnderLoad(127, clock.Steady(), until));
  EXPECT_TRUE(internal::UnderLoad(128, clock.Steady(), until));
  clock.Advance(999ms);
  EXPECT_TRUE(internal::UnderLoad(0, clock.Steady(), until));
  clock.Advance(1ms);
  EXPECT_FALSE(internal::UnderLoad(0, clock.Steady(), until));
  // A wall clock stepped back does not touch the steady time the hold runs on.
  EXPECT_TRUE(internal::UnderLoad(1024, clock.Steady(), until));
  clock.JumpWall(-24h);
  clock.Advance(1s);
  EXPECT_FALSE(internal::UnderLoad(0, clock.Steady(), until));

  DeviceFixture f;
  f.Make();
  EXPECT_FALSE(f.dev->IsUnderLoad());
}

// Stop joins the peer routines and timer callbacks, and a configuration set calls it with
// ipcMutex held; they keep off that lock and the peer map, so debug builds stop one at once.
TEST(DeviceDeathTest, TimerCallbacksNeverTakeThePeerMap) {
#ifdef NDEBUG
  GTEST_SKIP() << "an assertion of debug builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DeviceFixture f;
        f.Make();
        auto p = f.AddPeer(1);
        p->persistentKeepaliveInterval.Store({1, 1});
        f.sends->onCall = [](Peer& peer) { peer.device->LookupPeer(peer.handshake.remoteStatic); };
        p->timers.persistentKeepalive.Mod(1s);
        f.clock.Advance(1s);
        f.dev->DrainTimersForTest();
      },
      "never take the device's peers or ipcMutex lock");
#endif
}

}  // namespace
}  // namespace awg::device
