// The device's life cycle under concurrent configuration: for the thread sanitizer (tsan preset)
// to find races and lock-order inversions, and for every build to find deadlocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "awg/device/device.h"
#include "awg/device/keypair.h"
#include "awg/device/testdata/doubles.h"
#include "awg/device/testdata/fixtures.h"
#include "awg/device/testdata/tunnel.h"
#include "base/clock/fake_clock.h"

namespace awg::device {
namespace {

using namespace std::chrono_literals;

TEST(Concurrency, LifeCycleUnderConcurrentConfiguration) {
  zivo::base::FakeClock clock;
  zivo::base::SeededRandom random{17};
  auto tun = std::make_shared<testing::MemoryTun>();
  auto bind = std::make_shared<testing::CapturingBind>();
  auto sends = std::make_shared<testing::RecordingSendPath>();
  sends->actAsSendPath = true;
  testing::LogLines log;
  auto dev = NewDevice(tun, bind, log.Make(),
                       {.clock = &clock,
                        .secure = &random,
                        .fast = &random,
                        .workers = 2,
                        .timerThreads = 2,
                        .sendPath = sends});
  const std::string peerA(testing::kat::kResponderPublic);
  const std::string peerB(testing::kat::kInitiatorPublic);
  const std::string texts[] = {
      "private_key=" + std::string(testing::kat::kResponderStatic) +
          "\njc=3\njmin=10\njmax=20\nh1=100-200\n"
          "public_key=" +
          peerB +
          "\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=1\n"
          "allowed_ip=10.0.0.0/8\n",
      "public_key=" + peerA +
          "\npersistent_keepalive_interval=0\nreplace_allowed_ips=true\n"
          "allowed_ip=10.1.0.0/16\nallowed_ip=fd00::/64\n",
      "listen_port=0\ni1=<b 0x0102>\nrekey_timeout=1\nfwmark=5\n",
      "fwmark=0\n",
      "public_key=" + peerA + "\nremove=true\n",
      "replace_peers=true\npublic_key=" + peerA + "\npersistent_keepalive_interval=2\n",
      "private_key=" + std::string(testing::kat::kInitiatorStatic) + "\n",
      "h1=5-3\n",  // fails
  };

  std::atomic<bool> closing{false};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i)
      (void)dev->IpcSet(texts[i % std::size(texts)]);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i)
      (void)dev->IpcGet();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 100 && !closing; ++i) {
      (void)dev->Up();
      (void)dev->Down();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      for (const std::string& key : {peerA, peerB}) {
        if (auto peer = dev->LookupPeer(testing::KeyOf<NoisePublicKey>(key))) {
          peer->Start();
          peer->TimersAnyAuthenticatedPacketTraversal();
          peer->TimersDataSent();
          peer->TimersHandshakeInitiated();
          (void)peer->SendBuffers({});
          {
            // What a handshake reads while the private key may change.
            std::shared_lock hs(peer->handshake.mutex);
            zivo::base::Key32 product = peer->handshake.precomputedStaticStatic;
            (void)product;
          }
          peer->Stop();
          peer->Start();
        }
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 2000 && !closing; ++i)
      clock.Advance(10ms);
  });
  threads[2].join();
  closing = true;
  (void)dev->Up();
  dev->Close();
  for (auto& t : threads) {
    if (t.joinable())
      t.join();
  }
  EXPECT_EQ(dev->State(), DeviceState::Closed);
  EXPECT_EQ(dev->PeerCount(), 0u);
  EXPECT_FALSE(bind->IsOpen());
}

int64_t InUse(const Pools& p) {
  return p.inboundElementsContainer().InUse() + p.outboundElementsContainer().InUse() +
         p.messageBuffers().InUse() + p.inboundElements().InUse() + p.outboundElements().InUse();
}

// A producer that found the peer running when Stop began (its Hold taken) queues an outbound
// batch after the stop has begun: Stop waits for the Hold, so the batch lies ahead of the stop
// marker and the sender gives it back to the pools, instead of it staying behind the marker in the
// queue and keeping the peer alive.
// More threads than the key has contexts: a thread whose home is past the last context starts
// elsewhere and goes round, and every seal and open still gets a context to itself, giving the
// library's combined cipher's bytes.
TEST(Concurrency, TransportAeadSharedByMoreThreadsThanContexts) {
  zivo::base::Bytes32 key{};
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<uint8_t>(3 * i + 1);
  auto aead = TransportAead::Create(key);
  ASSERT_TRUE(aead);
  const size_t threads = 2 * std::max(1u, std::thread::hardware_concurrency()) + 3;
  constexpr size_t kMessages = 40, kLen = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto reference = zivo::base::ChaChaPoly::Create(key);
      if (!reference) {
        ++failures;
        return;
      }
      for (size_t m = 0; m < kMessages; ++m) {
        const uint64_t counter = t * kMessages + m;
        std::vector<uint8_t> plain(kLen + zivo::base::kTagSize);
        for (size_t i = 0; i < kLen; ++i)
          plain[i] = static_cast<uint8_t>(counter + i);
        std::vector<uint8_t> sealed = plain, want = plain;
        if (!aead->Seal(counter, sealed, kLen) ||
            !reference->Seal(zivo::base::CounterNonce(counter), want, kLen) || sealed != want) {
          ++failures;
          continue;
        }
        auto n = aead->Open(counter, sealed);
        if (!n || *n != kLen || !std::equal(plain.begin(), plain.begin() + kLen, sealed.begin()))
          ++failures;
      }
    });
  }
  for (auto& th : pool)
    th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Concurrency, StopWaitsForTheHoldsTakenBeforeIt) {
  testing::Tunnel t;
  ASSERT_TRUE(t.Connect());
  Peer& peer = *t.a.peer;
  std::shared_ptr<Keypair> keypair = peer.keypairs.Current();
  ASSERT_NE(keypair, nullptr);
  const Pools& pools = t.a.dev->pools();

  std::optional<Peer::Hold> hold(peer.HoldRunning());
  ASSERT_TRUE(*hold);
  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    peer.Stop();
    stopped = true;
  });
  ASSERT_TRUE(testing::Eventually([&] { return !peer.isRunning.load(); }));
  EXPECT_FALSE(peer.HoldRunning()) << "a Hold taken once the stop began";
  // Time for a Stop that would not wait to run to its end; one that waits passes it blocked.
  const auto grace = std::chrono::steady_clock::now() + 200ms;
  while (!stopped.load() && std::chrono::steady_clock::now() < grace)
    std::this_thread::yield();
  EXPECT_FALSE(stopped.load()) << "Stop returned while a Hold was held";

  const int64_t elementsBefore = pools.outboundElements().InUse();
  auto batch = t.a.dev->pools().GetOutboundElementsContainer();
  auto elem = t.a.dev->NewOutboundElement();
  elem->isKeepalive = true;
  elem->packet = std::span<uint8_t>(elem->buffer->data(), 0);
  elem->nonce = keypair->sendNonce.fetch_add(1);
  batch->elems.push_back(std::move(elem));
  batch->peer = t.a.peer;
  batch->keypair = keypair;
  batch->lock.Lock();
  QueueInOrder(peer.queue.outbound, t.a.dev->queue.encryption, std::move(batch));
  hold.reset();
  stopper.join();
  EXPECT_EQ(peer.queue.outbound.Size(), 0u) << "a batch left behind the stop marker";
  EXPECT_EQ(pools.outboundElements().InUse(), elementsBefore);
}

// A's peer added and removed again and again (alone, or by replacing all peers) while both
// adapters feed the tunnel, so that removals meet packets being staged, queued both ways and
// handshakes under way: afterwards nothing of any removed peer is left (no queued batch, index
// entry or staged packet holds it), and once the device is closed every pooled object is back.
TEST(Concurrency, RemovedPeersLeaveNothingBehind) {
  testing::Tunnel t({.workers = 2, .tunBatch = 8, .bindBatch = 8});
  const std::string peerB(testing::kat::kResponderPublic);
  const auto keyB = testing::KeyOf<NoisePublicKey>(peerB);
  const std::string add =
      "public_key=" + peerB + "\nendpoint=10.0.0.2:51820\nallowed_ip=10.10.0.2/32\n";
  std::atomic<bool> stop{false};
  auto feed = [&](testing::Node& node, testing::Bytes packet) {
    while (!stop) {
      node.tun->Inject(std::vector<testing::Bytes>(8, packet), 8);
      node.tun->AwaitIdle();
    }
  };
  std::jthread feedA([&] { feed(t.a, testing::Tunnel::AtoB(200, 1)); });
  std::jthread feedB([&] { feed(t.b, testing::Tunnel::BtoA(200, 2)); });

  std::vector<std::weak_ptr<Peer>> removed;
  t.a.peer.reset();
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(t.a.dev->IpcSet(add).has_value());
    std::shared_ptr<Peer> peer = t.a.dev->LookupPeer(keyB);
    ASSERT_NE(peer, nullptr);
    removed.push_back(peer);
    // Some rounds let the handshake finish and data flow before the removal.
    for (int spin = 0; spin < (i % 3) * 200 && peer->txBytes.load() == 0; ++spin)
      std::this_thread::yield();
    peer.reset();
    const std::string remove =
        i % 2 == 0 ? "public_key=" + peerB + "\nremove=true\n" : "replace_peers=true\n";
    ASSERT_TRUE(t.a.dev->IpcSet(remove).has_value());
  }
  stop = true;
  feedA.join();
  feedB.join();

  EXPECT_TRUE(testing::Eventually([&] {
    return std::all_of(removed.begin(), removed.end(), [](auto& w) { return w.expired(); });
  }));
  size_t alive = 0;
  for (auto& w : removed)
    alive += !w.expired();
  EXPECT_EQ(alive, 0u) << "of " << removed.size() << " removed peers";
  t.a.dev->Close();
  EXPECT_EQ(InUse(t.a.dev->pools()), 0);
}

}  // namespace
}  // namespace awg::device
