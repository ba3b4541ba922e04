// The receive path: datagrams made under A's key and handed to B's bind one by one, so that each
// check of the receive routine and the sequential receiver shows on its own; the cookie defence
// under a flood; the receive routine's error rule.
#include <gtest/gtest.h>

#include "awg/device/framing.h"
#include "awg/device/noise.h"
#include "awg/device/testdata/tunnel.h"

namespace awg::device {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::CountLines;
using testing::Eventually;
using testing::PlainType;
using testing::Tunnel;

const std::string kA = "10.0.0.1:51820";

// A tunnel whose handshake is done, with A taken down: the test writes A's datagrams itself,
// under A's key, and nothing else moves. B's passive keepalive after the handshake's packet has
// gone out, so no timer of B is armed.
class ReceivePath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t.Connect());
    keypair = t.a.peer->keypairs.Current();
    ASSERT_TRUE(t.a.dev->Down().has_value());
    const uint64_t tx = t.b.peer->txBytes.load();
    t.clock.Advance(10s);
    ASSERT_TRUE(Eventually([&] { return t.b.peer->txBytes.load() > tx; }));
    ASSERT_FALSE(t.b.peer->timers.sendKeepalive.IsPending());
    keepalives = Keepalives();
  }

  // A transport datagram of `plaintext`, as A's encryption worker makes it.
  Bytes Seal(const Bytes& plaintext) {
    MessageBuffer buf{};
    std::copy(plaintext.begin(), plaintext.end(), buf.begin() + kMessageTransportHeaderSize);
    auto n = SealTransport(*t.a.dev, *t.a.peer, *keypair, buf, kMessageTransportHeaderSize,
                           plaintext.size(), 1420, keypair->sendNonce.fetch_add(1));
    EXPECT_TRUE(n.has_value());
    return Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n.value_or(0)));
  }
  // Seals `plaintext` and hands it to B's bind as from `from`.
  void Send(const Bytes& plaintext, const std::string& from = kA) {
    if (plaintext.empty() || plaintext[0] == 0)
      ++keepalives;
    t.b.bind->Inject(Seal(plaintext), from);
  }

  size_t Keepalives() { return CountLines(t.b.log, "Receiving keepalive packet"); }

  // Sends a keepalive after what was sent before and waits for it: B's receiver is done with
  // everything before it.
  void Barrier(const std::string& from = kA) {
    Send({}, from);
    ASSERT_TRUE(Eventually([&] { return Keepalives() == keepalives; }));
  }

  Tunnel t;
  std::shared_ptr<Keypair> keypair;
  size_t keepalives = 0;  // B's keepalive lines once everything sent has been received
};

TEST_F(ReceivePath, ShortDatagramsAreIgnoredAndAnEmptyTransportIsAKeepalive) {
  const uint64_t rx = t.b.peer->rxBytes.load();
  t.b.bind->Inject(Bytes(31, 0x04), kA);
  const Bytes keepalive = Seal({});
  ASSERT_EQ(keepalive.size(), 32u);
  t.b.bind->Inject(keepalive, kA);
  ASSERT_TRUE(Eventually([&] { return Keepalives() == keepalives + 1; }));
  ASSERT_TRUE(Eventually([&] { return t.b.peer->rxBytes.load() == rx + 32; }));
  EXPECT_EQ(CountLines(t.b.log, "Received message with unknown type"), 0u);
}

TEST_F(ReceivePath, AKeyPastTheRejectTimeIsIgnoredBeforeDecryption) {
  const Bytes first = Seal({}), second = Seal({});
  // The key was made 10 s ago.
  t.clock.Advance(169s);
  t.b.bind->Inject(first, kA);
  ASSERT_TRUE(Eventually([&] { return Keepalives() == keepalives + 1; }));
  t.clock.Advance(1s + 1ms);
  const uint64_t rx = t.b.peer->rxBytes.load();
  t.b.bind->Inject(second, kA);
  ASSERT_TRUE(t.b.bind->AwaitIdle());
  EXPECT_EQ(t.b.peer->rxBytes.load(), rx);
  EXPECT_EQ(t.b.dev->queue.decryption.Size(), 0u);
  EXPECT_EQ(Keepalives(), keepalives + 1);
}

TEST_F(ReceivePath, OnlyDataArmsThePassiveKeepalive) {
  struct Case {
    const char* name;
    Bytes plaintext;
    bool data;
  } cases[] = {
      {"empty", {}, false},
      {"16 zero bytes", Bytes(16, 0), false},
      {"IPv4 packet", Tunnel::AtoB(60), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t written = t.b.tun->Written().size();
    Send(c.plaintext);
    Barrier();
    EXPECT_EQ(t.b.tun->Written().size(), written + (c.data ? 1 : 0));
    EXPECT_EQ(t.b.peer->timers.sendKeepalive.IsPending(), c.data);
  }
}

TEST_F(ReceivePath, TheIpLengthIsCheckedAndCut) {
  const std::array<uint8_t, 16> a6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::array<uint8_t, 16> b6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  struct Case {
    const char* name;
    Bytes plaintext;
    size_t delivered;  // 0: dropped
  } cases[] = {
      {"IPv4 saying 1500 in 1400",
       testing::Ipv4Packet({10, 10, 0, 1}, {10, 10, 0, 2}, 1400, 1, 1500), 0},
      {"IPv4 saying 60 in 76", testing::Ipv4Packet({10, 10, 0, 1}, {10, 10, 0, 2}, 76, 2, 60), 60},
      {"IPv4 saying 19", testing::Ipv4Packet({10, 10, 0, 1}, {10, 10, 0, 2}, 40, 3, 19), 0},
      {"IPv6 saying 100 in 120", testing::Ipv6Packet(a6, b6, 120, 100), 0},
      {"IPv6 saying 40 in 96", testing::Ipv6Packet(a6, b6, 96, 40), 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t written = t.b.tun->Written().size();
    Send(c.plaintext);
    Barrier();
    const auto packets = t.b.tun->Written();
    ASSERT_EQ(packets.size(), written + (c.delivered ? 1 : 0));
    if (c.delivered) {
      EXPECT_EQ(packets.back(), Bytes(c.plaintext.begin(),
                                      c.plaintext.begin() + static_cast<ptrdiff_t>(c.delivered)));
    }
  }
}

TEST_F(ReceivePath, ASpoofedSourceIsDroppedButCountsForTheTunnel) {
  const std::string roamed = "10.0.0.77:4000";
  const uint64_t rx = t.b.peer->rxBytes.load();
  // 10.10.0.99 belongs to nobody; A owns only 10.10.0.1 at B.
  Send(testing::Ipv4Packet({10, 10, 0, 99}, {10, 10, 0, 2}, 60), roamed);
  Barrier(roamed);

  EXPECT_TRUE(t.b.tun->Written().size() == 1u) << "only the handshake's packet";
  EXPECT_EQ(
      CountLines(t.b.log, "IPv4 packet with disallowed source address from " + t.b.peer->String()),
      1u);
  EXPECT_EQ(t.b.peer->rxBytes.load(), rx + (64 + 32) + 32);
  EXPECT_EQ(t.b.peer->Endpoint()->DstToString(), roamed);
  EXPECT_TRUE(t.b.peer->timers.sendKeepalive.IsPending());
}

TEST_F(ReceivePath, AReplayIsDeliveredOnce) {
  const Bytes datagram = Seal(Tunnel::AtoB(60, 9));
  t.b.bind->Inject(datagram, kA);
  t.b.bind->Inject(datagram, kA);
  Barrier();
  const auto packets = t.b.tun->Written();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(testing::SeqOf(packets[1]), 9u);
}

// Initiations with a valid MAC1 for B from a stranger: B refuses them all, and while they queue
// up it is under load.
void Flood(Tunnel& t, const Bytes& initiation) {
  for (int i = 0; i < 1000; ++i)
    t.b.bind->Inject(initiation, "10.0.0.66:666");
  ASSERT_TRUE(t.b.bind->AwaitIdle());
}

TEST(ReceiveDefence, UnderLoadAnInitiationEarnsACookieAndItsRetryPasses) {
  DeviceCore stranger;
  ASSERT_TRUE(stranger.SetIdentity(*NewPrivateKey(zivo::base::Secure())).has_value());
  auto toB =
      *PeerCore::Make(stranger, testing::KeyOf<NoisePublicKey>(testing::kat::kResponderPublic));
  const Bytes initiation =
      *BuildInitiationDatagram(stranger, *toB, *CreateMessageInitiation(stranger, toB));

  for (bool cookies : {true, false}) {
    SCOPED_TRACE(cookies ? "cookies" : "disable_cookies");
    Tunnel t({.settings = std::string("rekey_timeout=1\n") + (cookies ? "" : "disable_cookies=1\n"),
              .workers = 1});
    Flood(t, initiation);
    t.a.tun->Inject(Tunnel::AtoB(100, 1));
    if (cookies) {
      ASSERT_TRUE(Eventually([&] {
        return CountLines(t.a.log, "Receiving cookie response from 10.0.0.2:51820") == 1;
      }));
      EXPECT_TRUE(t.b.tun->Written().empty());
      // Still under load when A retries (after 1 s and up to 333 ms), now with the cookie.
      t.clock.Advance(900ms);
      Flood(t, initiation);
      t.clock.Advance(500ms);
    }
    ASSERT_TRUE(t.b.tun->AwaitWritten(1));

    size_t toA = 0, toStranger = 0;
    for (const auto& d : t.wire.Sent("10.0.0.2:51820")) {
      if (PlainType(d.bytes) != 3)
        continue;
      EXPECT_EQ(d.bytes.size(), kMessageCookieReplySize);
      (d.to == kA ? toA : toStranger) += 1;
    }
    EXPECT_EQ(toA, cookies ? 1u : 0u);
    EXPECT_EQ(toStranger > 0, cookies);
  }
}

TEST(ReceiveErrors, ElevenInARowEndTheRoutineAndASuccessStartsTheCountAgain) {
  Tunnel t;
  // Per device the adapter event reader and the rate limiter's cleanup wait on the clock too.
  constexpr size_t kOthers = 4;
  ASSERT_TRUE(Eventually([&] { return t.clock.Blocked() == kOthers; }));
  auto pauses = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(t.clock.BlockUntil(kOthers + 1));
      const uint64_t receives = t.b.bind->Receives();
      t.clock.Advance(std::chrono::nanoseconds(333333333));
      // Out of the pause: the routine calls again.
      ASSERT_TRUE(Eventually([&] { return t.b.bind->Receives() > receives; }));
    }
  };
  const std::vector<zivo::base::Error> ten(10, zivo::base::Error("boom"));

  t.b.bind->FailReceives(ten);
  pauses(10);
  ASSERT_TRUE(t.b.bind->AwaitIdle());
  t.b.bind->Inject(Bytes(5, 0), kA);
  ASSERT_TRUE(t.b.bind->AwaitIdle());
  t.b.bind->FailReceives(ten);
  pauses(10);
  ASSERT_TRUE(t.b.bind->AwaitIdle());
  EXPECT_EQ(CountLines(t.b.log, "Routine: receive incoming v4 - stopped"), 0u);

  t.b.bind->FailReceives({zivo::base::Error("boom")});
  ASSERT_TRUE(Eventually(
      [&] { return CountLines(t.b.log, "Routine: receive incoming v4 - stopped") == 1; }));
  EXPECT_EQ(CountLines(t.b.log, "Failed to receive v4 packet: boom"), 21u);
}

}  // namespace
}  // namespace awg::device
