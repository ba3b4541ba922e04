// The device's life cycle under concurrent configuration: for the thread sanitizer (tsan preset)
// to find races and lock-order inversions, and for every build to find deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "awg/device/device.h"
#include "awg/device/testdata/doubles.h"
#include "awg/device/testdata/fixtures.h"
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

}  // namespace
}  // namespace awg::device
