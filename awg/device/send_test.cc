// The send path through two devices on an in-memory wire: what the adapter reader drops, what
// waits for a key and in which order it leaves, the initiation burst and its spacing, the
// counter limit, rekeying by age, and order under parallel encryption.
#include <gtest/gtest.h>
#include <malloc.h>

#include "awg/device/testdata/tunnel.h"

namespace awg::device {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::CountLines;
using testing::Eventually;
using testing::PlainCounter;
using testing::PlainType;
using testing::SeqOf;
using testing::Tunnel;

constexpr std::string_view kA = "10.0.0.1:51820";
constexpr std::string_view kB = "10.0.0.2:51820";

size_t CountOfType(const std::vector<testing::Wire::Datagram>& sent, uint32_t type) {
  return static_cast<size_t>(std::count_if(
      sent.begin(), sent.end(), [&](const auto& d) { return PlainType(d.bytes) == type; }));
}

std::vector<uint32_t> Seqs(const std::vector<Bytes>& packets) {
  std::vector<uint32_t> seqs;
  for (const auto& p : packets)
    seqs.push_back(SeqOf(p));
  return seqs;
}

TEST(SendPath, ReaderDropsWhatNoPeerCanTake) {
  Tunnel t;
  ASSERT_TRUE(t.Connect());
  Bytes v4Short = Tunnel::AtoB(20);
  v4Short.pop_back();
  Bytes v6Short = testing::Ipv6Packet({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                      {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 40);
  v6Short.pop_back();
  Bytes version5 = Tunnel::AtoB(60, 5);
  version5[0] = 0x55;
  const Bytes nobody = testing::Ipv4Packet({10, 10, 0, 1}, {10, 99, 0, 1}, 60, 6);
  t.a.tun->Inject({v4Short, v6Short, version5, nobody, Tunnel::AtoB(60, 7)});

  ASSERT_TRUE(t.b.tun->AwaitWritten(2));
  ASSERT_TRUE(t.a.tun->AwaitIdle());
  EXPECT_EQ(Seqs(t.b.tun->Written()), (std::vector<uint32_t>{0xc0, 7}));
  // Only the unknown version is worth a line.
  EXPECT_EQ(CountLines(t.a.log, "Received packet with unknown IP version"), 1u);
}

TEST(SendPath, PacketsWaitForTheHandshakeAndFollowItInOrder) {
  Tunnel t;
  t.wire.Hold(true);
  t.a.tun->Inject(Tunnel::AtoB(80, 1));
  ASSERT_TRUE(t.a.tun->AwaitIdle());
  t.clock.Advance(1s);
  t.a.tun->Inject(Tunnel::AtoB(80, 2));
  ASSERT_TRUE(t.a.tun->AwaitIdle());
  auto sent = t.wire.Sent(std::string(kA));
  EXPECT_EQ(CountOfType(sent, 1), 1u) << "the second packet is within the 5 s spacing";
  EXPECT_EQ(sent.size(), 1u);

  t.wire.Release();
  ASSERT_TRUE(t.b.tun->AwaitWritten(2));
  EXPECT_EQ(Seqs(t.b.tun->Written()), (std::vector<uint32_t>{1, 2}));
  sent = t.wire.Sent(std::string(kA));
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(PlainType(sent[0].bytes), 1u);
  EXPECT_EQ(PlainType(sent[1].bytes), 4u);
  EXPECT_EQ(PlainType(sent[2].bytes), 4u);
  EXPECT_LT(PlainCounter(sent[1].bytes), PlainCounter(sent[2].bytes));
}

TEST(SendPath, InitiationsKeepTheirSpacing) {
  struct Case {
    std::string settings;
    zivo::base::Duration early, due;
  } cases[] = {
      {"", 4900ms, 5s},
      {"rekey_timeout=2-8\n", 1900ms, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Down, so that no timer takes part; started, since only a running peer initiates.
    Tunnel t({.settings = c.settings, .up = false});
    t.a.peer->Start();
    auto initiations = [&] { return CountOfType(t.wire.Sent(std::string(kA)), 1); };
    ASSERT_TRUE(t.a.peer->SendHandshakeInitiation(false).has_value());
    EXPECT_EQ(initiations(), 1u);
    t.clock.Advance(c.early);
    ASSERT_TRUE(t.a.peer->SendHandshakeInitiation(false).has_value());
    EXPECT_EQ(initiations(), 1u);
    t.clock.Advance(c.due - c.early);
    ASSERT_TRUE(t.a.peer->SendHandshakeInitiation(false).has_value());
    EXPECT_EQ(initiations(), 2u);
  }
}

TEST(SendPath, EveryInitiationBurstCarriesChainsAndJunkAhead) {
  Tunnel t({.settings = "i2=<b 0x0102>\ni4=<r 7>\njc=2\njmin=40\njmax=50\n"});
  ASSERT_TRUE(t.Connect());
  t.clock.Advance(5s);
  ASSERT_TRUE(t.a.peer->SendHandshakeInitiation(false).has_value());

  size_t bursts = 0;
  for (const auto& call : t.wire.Calls()) {
    if (call.from != kA || call.datagrams.empty() || PlainType(call.datagrams.back()) != 1)
      continue;
    ++bursts;
    ASSERT_EQ(call.datagrams.size(), 5u) << "I2, I4, two junk datagrams, the initiation";
    EXPECT_EQ(call.datagrams[0], (Bytes{0x01, 0x02}));
    EXPECT_EQ(call.datagrams[1].size(), 7u);
    for (size_t i : {2u, 3u}) {
      EXPECT_GE(call.datagrams[i].size(), 40u);
      EXPECT_LT(call.datagrams[i].size(), 50u);
    }
    EXPECT_EQ(call.datagrams[4].size(), 148u);
  }
  EXPECT_EQ(bursts, 2u);
}

// While no key comes (the peer's port dropped: the wire holds everything), the staged packets
// are bounded in packets, whatever the size of the adapter's reads: 129 reads of `batch` packets
// keep the newest 128, and what the data plane holds meanwhile stays within 2 MB.
TEST(SendPath, StagingKeepsTheNewest128Packets) {
  for (size_t batch : {1, 3, 128}) {
    SCOPED_TRACE(batch);
    Tunnel t({.tunBatch = static_cast<int>(batch), .bindBatch = static_cast<int>(batch)});
    t.wire.Hold(true);
    std::vector<Bytes> packets;
    for (uint32_t seq = 1; seq <= 129 * batch; ++seq)
      packets.push_back(Tunnel::AtoB(1280, seq));
    const Pools& pools = t.a.dev->pools();
    const int64_t buffersBefore = pools.messageBuffers().InUse();
    const size_t heapBefore = mallinfo2().uordblks;
    t.a.tun->Inject(std::move(packets), batch);
    ASSERT_TRUE(t.a.tun->AwaitIdle());
    EXPECT_EQ(t.a.peer->queue.staged.Size(), 128u);
    EXPECT_LE((pools.messageBuffers().InUse() - buffersBefore) * int64_t{kMaxMessageSize},
              int64_t{2} << 20);
    // The injected packets, read and gone by now, are counted before and not after.
    const size_t heapAfter = mallinfo2().uordblks;
    EXPECT_LE(heapAfter, heapBefore + (size_t{2} << 20));
    t.wire.Release();

    ASSERT_TRUE(t.b.tun->AwaitWritten(128));
    std::vector<uint32_t> want;
    for (uint32_t seq = 129 * static_cast<uint32_t>(batch) - 127; seq <= 129 * batch; ++seq)
      want.push_back(seq);
    EXPECT_EQ(Seqs(t.b.tun->Written()), want);
  }
}

TEST(SendPath, ACompletedHandshakeSendsOneKeepaliveOrTheStagedPackets) {
  for (size_t staged : {0u, 2u}) {
    SCOPED_TRACE(staged);
    Tunnel t;
    t.wire.Hold(true);
    if (staged == 0) {
      ASSERT_TRUE(t.a.peer->SendHandshakeInitiation(false).has_value());
    } else {
      t.a.tun->Inject({Tunnel::AtoB(100, 1), Tunnel::AtoB(100, 2)});
      ASSERT_TRUE(t.a.tun->AwaitIdle());
      // A keepalive asked for meanwhile is not queued behind the data.
      t.a.peer->SendKeepalive();
    }
    t.wire.Release();

    if (staged == 0) {
      ASSERT_TRUE(Eventually([&] { return CountLines(t.b.log, "Receiving keepalive packet"); }));
    } else {
      ASSERT_TRUE(t.b.tun->AwaitWritten(staged));
    }
    const auto sent = t.wire.Sent(std::string(kA));
    std::vector<size_t> transports;
    for (const auto& d : sent) {
      if (PlainType(d.bytes) == 4)
        transports.push_back(d.bytes.size());
    }
    // A keepalive is the bare 32 bytes; a 100-byte packet is padded to 112.
    const std::vector<size_t> want =
        staged == 0 ? std::vector<size_t>{32} : std::vector<size_t>{144, 144};
    EXPECT_EQ(transports, want);
    EXPECT_EQ(CountLines(t.b.log, "Receiving keepalive packet"), staged == 0 ? 1u : 0u);
  }
}

TEST(SendPath, ACounterAtTheLimitRestagesTheRestForANewKey) {
  Tunnel t({.settings = "rekey_timeout=1\n", .tunBatch = 3});
  ASSERT_TRUE(t.Connect());
  auto keypair = t.a.peer->keypairs.Current();
  keypair->sendNonce = kRejectAfterMessages - 1;
  t.clock.Advance(1500ms);  // past the spacing of initiations
  t.wire.ClearCalls();
  t.a.tun->Inject({Tunnel::AtoB(64, 1), Tunnel::AtoB(64, 2), Tunnel::AtoB(64, 3)}, 3);

  ASSERT_TRUE(t.b.tun->AwaitWritten(4));
  EXPECT_EQ(Seqs(t.b.tun->Written()), (std::vector<uint32_t>{0xc0, 1, 2, 3}));
  EXPECT_EQ(keypair->sendNonce.load(), kRejectAfterMessages);
  const auto sent = t.wire.Sent(std::string(kA));
  EXPECT_EQ(CountOfType(sent, 1), 1u);
  std::vector<uint64_t> oldKeyCounters;
  for (const auto& d : sent) {
    if (PlainType(d.bytes) == 4 && testing::PlainReceiver(d.bytes) == keypair->remoteIndex)
      oldKeyCounters.push_back(PlainCounter(d.bytes));
  }
  EXPECT_EQ(oldKeyCounters, std::vector<uint64_t>{kRejectAfterMessages - 1});
}

TEST(SendPath, OnlyTheInitiatorRekeysByAge) {
  Tunnel t({.settings = "rekey_after_time=1\nrekey_timeout=1\n"});
  ASSERT_TRUE(t.Connect());
  t.clock.Advance(2s);
  t.wire.ClearCalls();

  // B answered the handshake: its key may age until it is refused.
  t.b.tun->Inject(Tunnel::BtoA(64, 1));
  ASSERT_TRUE(t.a.tun->AwaitWritten(1));
  // A made its key: the first send after the rekey time asks for a new one.
  t.a.tun->Inject(Tunnel::AtoB(64, 2));
  ASSERT_TRUE(Eventually([&] { return CountOfType(t.wire.Sent(std::string(kA)), 1) == 1; }));
  ASSERT_TRUE(t.b.tun->AwaitWritten(2));
  EXPECT_EQ(CountOfType(t.wire.Sent(std::string(kB)), 1), 0u);
}

TEST(SendPath, TheLargestPacketLeavesRoomForHeaderAndTag) {
  // With S4 = 800 a packet of 2016 - 800 - 32 = 1184 bytes fills a datagram to 2016 bytes.
  Tunnel t({.settings = "s4=800\n"});
  ASSERT_TRUE(t.Connect());
  t.a.tun->Inject({Tunnel::AtoB(1185, 1), Tunnel::AtoB(1280, 2), Tunnel::AtoB(1184, 3)});
  ASSERT_TRUE(t.b.tun->AwaitWritten(2));
  ASSERT_TRUE(t.a.tun->AwaitIdle());
  const auto written = t.b.tun->Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], Tunnel::AtoB(1184, 3));
  size_t largest = 0;
  for (const auto& d : t.wire.Sent(std::string(kA)))
    largest = std::max(largest, d.bytes.size());
  EXPECT_EQ(largest, kMaxMessageSize);
}

// At batch 1 (the ring facilities' shape) and at the Linux adapter's and bind's batch; through
// eight workers, and sealed and opened where each batch was made.
TEST(SendPath, TenThousandPacketsLeaveInCounterOrderThroughEightWorkersOrInPlace) {
  using Place = DeviceOptions::CryptoPlace;
  for (auto [batch, place] : {std::pair{1, Place::kWorkers}, std::pair{128, Place::kWorkers},
                              std::pair{1, Place::kInPlace}, std::pair{128, Place::kInPlace}}) {
    SCOPED_TRACE(::testing::Message() << batch << (place == Place::kInPlace ? " in place" : ""));
    Tunnel t({.workers = 8, .tunBatch = batch, .bindBatch = batch, .cryptoPlace = place});
    ASSERT_TRUE(t.Connect());
    t.wire.SetRecording(false);
    constexpr uint32_t kPackets = 10000;
    std::vector<Bytes> packets;
    for (uint32_t seq = 1; seq <= kPackets; ++seq)
      packets.push_back(Tunnel::AtoB(200, seq));
    t.a.tun->Inject(packets, static_cast<size_t>(batch));

    ASSERT_TRUE(t.b.tun->AwaitWritten(kPackets + 1, 120s));
    const auto seqs = Seqs(t.b.tun->Written());
    std::vector<uint32_t> want{0xc0};
    for (uint32_t seq = 1; seq <= kPackets; ++seq)
      want.push_back(seq);
    EXPECT_EQ(seqs, want);
  }
}

}  // namespace
}  // namespace awg::device
