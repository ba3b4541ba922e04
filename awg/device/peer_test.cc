// Peers: creation and its refusals, starting and stopping, key wiping and expiry, sending to the
// endpoint and roaming.
#include "awg/device/peer.h"

#include <gtest/gtest.h>

#include "awg/device/device.h"
#include "awg/device/testdata/doubles.h"
#include "awg/device/testdata/fixtures.h"
#include "base/clock/fake_clock.h"

namespace awg::device {
namespace {

using testing::CapturingBind;
using testing::LogLines;
using testing::MemoryTun;
using testing::RecordingSendPath;

struct PeerFixture {
  // One worker and one timer thread, and the seeded source serving as both the secure and the fast
  // random, so each run behaves the same; `maxPeers` lets a test reach the peer limit with few
  // peers.
  explicit PeerFixture(size_t maxPeers = kMaxPeers) {
    dev = NewDevice(tun, bind, log.Make(),
                    {.clock = &clock,
                     .secure = &random,
                     .fast = &random,
                     .workers = 1,
                     .timerThreads = 1,
                     .sendPath = sends,
                     .maxPeers = maxPeers});
  }

  static NoisePublicKey Key(uint8_t b) {
    NoisePublicKey pk;
    // Byte 31 makes the key differ per `b`, and byte 0 keeps it from being all zero for any `b`.
    pk.Mutable()[31] = b;
    pk.Mutable()[0] = 0x10;
    return pk;
  }

  std::shared_ptr<Peer> Add(uint8_t b) {
    auto p = dev->NewPeer(Key(b));
    // gtest evaluates the streamed message only when the check fails, so `error()` is read only on
    // a failed result; the test then goes on with a null peer and fails at its next check.
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : nullptr;
  }

  // A keypair registered in the index table under a fresh index, as a handshake leaves it.
  std::shared_ptr<Keypair> NewKeypair(const std::shared_ptr<Peer>& peer) {
    auto kp = std::make_shared<Keypair>(*TransportAead::Create(zivo::base::Key32()),
                                        *TransportAead::Create(zivo::base::Key32()));
    // Taken as a handshake index with no handshake, then swapped to the keypair, so the table
    // holds the peer and this keypair under `localIndex`.
    auto index = dev->indexTable.NewIndexForHandshake(peer, nullptr);
    EXPECT_TRUE(index);
    kp->localIndex = *index;
    dev->indexTable.SwapIndexForKeypair(*index, kp);
    return kp;
  }

  int Count(std::string_view line) {
    // Counts only lines equal to `line` as a whole, so a test compares full log lines.
    auto lines = log.Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  zivo::base::FakeClock clock;
  zivo::base::SeededRandom random{5};
  LogLines log;
  std::shared_ptr<MemoryTun> tun = std::make_shared<MemoryTun>();
  std::shared_ptr<CapturingBind> bind = std::make_shared<CapturingBind>();
  std::shared_ptr<RecordingSendPath> sends = std::make_shared<RecordingSendPath>();
  std::unique_ptr<Device> dev;
};

TEST(Peer, NewPeerRefusals) {
  PeerFixture f(2);
  auto a = f.Add(1);
  ASSERT_TRUE(a);
  // A new peer has a window of 500, no endpoint, zero counters, no handshake yet, and is not
  // running.
  EXPECT_EQ(a->udpWindow, 500u);
  EXPECT_EQ(a->Endpoint(), nullptr);
  EXPECT_EQ(a->txBytes, 0u);
  EXPECT_EQ(a->rxBytes, 0u);
  EXPECT_EQ(a->lastHandshakeNano, 0);
  EXPECT_FALSE(a->isRunning);

  // The duplicate is refused while one peer exists, below the limit of 2, and leaves the first
  // peer in place.
  auto again = f.dev->NewPeer(PeerFixture::Key(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "adding existing peer");
  EXPECT_EQ(f.dev->PeerCount(), 1u);
  EXPECT_EQ(f.dev->LookupPeer(PeerFixture::Key(1)), a);

  f.Add(2);
  // Two peers fill the limit of 2, so the third key is refused.
  auto third = f.dev->NewPeer(PeerFixture::Key(3));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Text(), "too many peers");

  f.dev->Close();
  // After Close the refusal reads "device closed" although the device also holds 2 peers, so the
  // closed state is reported ahead of the limit.
  auto closed = f.dev->NewPeer(PeerFixture::Key(4));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "device closed");
}

TEST(Peer, TextForm) {
  PeerFixture f;
  auto zero = f.dev->NewPeer(NoisePublicKey());
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)->String(), "peer(AAAA\u2026AAAA)");
  // The base64 of the responder's key (Python: base64.b64encode) is
  // "tpsNh5hzvDLyeDNv0UCXVC71E3mKYELACNGc1R7YdA0=".
  auto other = f.dev->NewPeer(testing::KeyOf<NoisePublicKey>(testing::kat::kResponderPublic));
  ASSERT_TRUE(other);
  // The short form keeps the first four and last four characters of the base64 text, with the
  // trailing '=' left out.
  EXPECT_EQ((*other)->String(), "peer(tpsN\u2026YdA0)");
}

TEST(Peer, StartAndStopAreIdempotent) {
  PeerFixture f;
  auto p = f.Add(1);
  const std::string starting = "V " + p->String() + " - Starting";
  const std::string stopping = "V " + p->String() + " - Stopping";

  // Stopping a peer that never started logs nothing and flushes nothing.
  p->Stop();
  EXPECT_EQ(f.Count(stopping), 0);
  EXPECT_EQ(f.sends->Count("flush"), 0);

  p->Start();
  p->Start();
  EXPECT_EQ(f.Count(starting), 1);
  EXPECT_TRUE(p->isRunning);
  p->Stop();
  p->Stop();
  EXPECT_EQ(f.Count(stopping), 1);
  // Two Stops give one log line and one flush of the send path.
  EXPECT_EQ(f.sends->Count("flush"), 1);
  EXPECT_FALSE(p->isRunning);
  p->Start();
  // A stopped peer can start again and logs a second start.
  EXPECT_EQ(f.Count(starting), 2);
}

TEST(Peer, StopWipesKeysAndTheirIndexes) {
  PeerFixture f;
  auto p = f.Add(1);
  p->Start();
  auto previous = f.NewKeypair(p);
  auto current = f.NewKeypair(p);
  auto next = f.NewKeypair(p);
  uint32_t handshakeIndex;
  {
    std::unique_lock hs(p->handshake.mutex);
    // Registered under the handshake's lock, with the handshake itself, as an initiation in
    // progress leaves it.
    handshakeIndex = *f.dev->indexTable.NewIndexForHandshake(p, &p->handshake);
    p->handshake.localIndex = handshakeIndex;
    p->handshake.state = handshakeState::handshakeInitiationCreated;
    p->handshake.chainKey.Mutable()[0] = 1;
  }
  {
    std::unique_lock kp(p->keypairs.mutex);
    p->keypairs.previous = previous;
    p->keypairs.current = current;
    p->keypairs.SetNext(next);
  }
  ASSERT_EQ(f.dev->indexTable.Lookup(current->localIndex).keypair, current);

  p->Stop();
  // All four indexes, three keypairs and the handshake, must resolve to no peer and no keypair
  // once stopped.
  for (uint32_t index :
       {previous->localIndex, current->localIndex, next->localIndex, handshakeIndex}) {
    SCOPED_TRACE(index);
    auto entry = f.dev->indexTable.Lookup(index);
    EXPECT_EQ(entry.peer, nullptr);
    EXPECT_EQ(entry.keypair, nullptr);
  }
  EXPECT_EQ(p->keypairs.Current(), nullptr);
  EXPECT_EQ(p->keypairs.NextUnlocked(), nullptr);
  EXPECT_EQ(p->handshake.state, handshakeState::handshakeZeroed);
  EXPECT_EQ(p->handshake.localIndex, 0u);
  EXPECT_TRUE(p->handshake.chainKey.IsZero());
}

TEST(Peer, ExpireCurrentKeypairsStopsSendingUnderThem) {
  PeerFixture f;
  auto p = f.Add(1);
  auto previous = f.NewKeypair(p);
  auto current = f.NewKeypair(p);
  auto next = f.NewKeypair(p);
  previous->sendNonce = 7;
  current->sendNonce = 8;
  {
    std::unique_lock kp(p->keypairs.mutex);
    p->keypairs.previous = previous;
    p->keypairs.current = current;
    p->keypairs.SetNext(next);
  }
  // Only the current and next keypairs are touched; the previous one keeps its counter of 7.
  p->ExpireCurrentKeypairs();
  // 2^64 - 2^13 - 1, by Python.
  EXPECT_EQ(current->sendNonce, 18446744073709543423u);
  EXPECT_EQ(next->sendNonce, 18446744073709543423u);
  EXPECT_EQ(previous->sendNonce, 7u);
  // Receiving goes on: the keypairs stay in their slots and their indexes resolve.
  EXPECT_EQ(p->keypairs.Current(), current);
  EXPECT_EQ(f.dev->indexTable.Lookup(next->localIndex).keypair, next);
}

TEST(Peer, SendBuffers) {
  PeerFixture f;
  auto p = f.Add(1);
  const std::vector<uint8_t> a(148), b(92);
  const std::vector<std::span<const uint8_t>> datagrams = {a, b};

  auto none = p->SendBuffers(datagrams);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no known endpoint for peer");
  EXPECT_EQ(p->txBytes, 0u);

  p->SetEndpoint(*f.bind->ParseEndpoint("192.0.2.1:51820"));
  ASSERT_TRUE(p->SendBuffers(datagrams));
  // 148 + 92 = 240 bytes counted on success, both datagrams in one send to the endpoint.
  EXPECT_EQ(p->txBytes, 240u);
  auto sent = f.bind->SentDatagrams();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sizes, (std::vector<size_t>{148, 92}));
  EXPECT_EQ(sent[0].to, "192.0.2.1:51820");

  f.bind->sendError = zivo::base::Error("sendmmsg: network is unreachable");
  EXPECT_FALSE(p->SendBuffers(datagrams));
  // A failed send counts nothing, so the total stays 240.
  EXPECT_EQ(p->txBytes, 240u);
  f.bind->sendError.reset();

  // A closed device drops the send and calls it a success.
  f.dev->Close();
  EXPECT_TRUE(p->SendBuffers(datagrams));
  // Still one recorded send, so nothing reached the bind after Close.
  EXPECT_EQ(f.bind->SentDatagrams().size(), 1u);
}

TEST(Peer, RoamingResetsTheWindowForANewEndpointObject) {
  PeerFixture f;
  auto p = f.Add(1);
  auto first = *f.bind->ParseEndpoint("192.0.2.1:51820");
  p->SetEndpointFromPacket(first);
  p->udpWindow = 1400;
  // The same endpoint object again leaves the window at 1400.
  p->SetEndpointFromPacket(first);
  EXPECT_EQ(p->udpWindow, 1400u);
  // The same address and port in a new object, as every received datagram brings.
  auto same = *f.bind->ParseEndpoint("192.0.2.1:51820");
  // An equal address in a different object counts as a new endpoint and resets the window to 500.
  p->SetEndpointFromPacket(same);
  EXPECT_EQ(p->udpWindow, 500u);
  EXPECT_EQ(p->Endpoint(), same);
}

TEST(Peer, ARemovedPeerLosesItsAllowedIPsAndStaysStopped) {
  PeerFixture f;
  auto p = f.Add(1);
  f.dev->allowedips.Insert(*zivo::base::IpPrefix::Parse("10.1.0.0/16"), p);
  ASSERT_EQ(f.dev->allowedips.Lookup(*zivo::base::IpAddr::Parse("10.1.2.3")), p);
  p->Start();
  f.dev->RemovePeer(PeerFixture::Key(1));
  // Removing a key that has no peer changes nothing.
  f.dev->RemovePeer(PeerFixture::Key(9));  // absent: nothing
  EXPECT_FALSE(p->isRunning);
  // Removal takes the peer's allowed IPs out of the table, so the address finds no peer.
  EXPECT_EQ(f.dev->allowedips.Lookup(*zivo::base::IpAddr::Parse("10.1.2.3")), nullptr);
  EXPECT_EQ(f.dev->PeerCount(), 0u);
  // Held on to and started again, it stays stopped: nothing would ever stop it.
  p->Start();
  EXPECT_FALSE(p->isRunning);
}

}  // namespace
}  // namespace awg::device
