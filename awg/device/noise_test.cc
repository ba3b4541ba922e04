#include "awg/device/noise.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "awg/device/framing.h"
#include "awg/device/testdata/fixtures.h"

namespace awg::device {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using zivo::base::Key32;

// The fixed values of the protocol, and the primitives against `openssl mac` (commands beside
// each value; printf %s 'The quick brown fox' as input, the psk of the fixtures as key).
TEST(NoiseKnownAnswer, InitialValuesAndPrimitives) {
  // printf %s Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s | openssl dgst -blake2s256
  EXPECT_EQ(Hex(InitialChainKey()),
            "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(Hex(InitialHash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");

  const Key32 key = KeyOf<NoisePresharedKey>(kat::kPsk);
  const std::string text = "The quick brown fox";
  const zivo::base::ByteView input(reinterpret_cast<const uint8_t*>(text.data()), text.size());

  // openssl mac -digest BLAKE2S-256 -macopt hexkey:<psk> HMAC
  Key32 t0, t1, t2, t3;
  ASSERT_TRUE(HMAC1(t0, key, input));
  EXPECT_EQ(Hex(t0), "f74f96a428d6b4eafcc9c4740123272f3924065d804d18adbd0bb4b23b79d7dd");
  // T1 = HMAC(T0, 01), T2 = HMAC(T0, T1 01... 02), T3 = HMAC(T0, T2 03), each with openssl mac.
  ASSERT_TRUE(KDF3(t1, t2, t3, key, input));
  EXPECT_EQ(Hex(t1), "eb66bab9e53f71285596a294104fd954de9eba55124ebc72a423ea57cbccf866");
  EXPECT_EQ(Hex(t2), "3986112e66db5a373ef11024d10547ca2f34af7e9aa1928011cfc4bbe6c95406");
  EXPECT_EQ(Hex(t3), "cc3439eb7e61bf27248f4ad611f965344a711545a64ffbf67e1d8f45f34d65dd");
  Key32 k1, k2;
  ASSERT_TRUE(KDF2(k1, k2, key, input));
  EXPECT_EQ(k1, t1);
  EXPECT_EQ(k2, t2);
  ASSERT_TRUE(KDF1(k1, key, input));
  EXPECT_EQ(k1, t1);
  // The output may be the key itself (as in ck = KDF1(ck, ...)); empty input.
  Key32 ck = key;
  ASSERT_TRUE(MixKey(ck, {}));
  EXPECT_EQ(Hex(ck), "add670b9f67feb576532b0c88e23b3c79057bfb748f9cb696ed1f1c2989beca1");

  // openssl mac -macopt size:16 -macopt hexkey:<psk> BLAKE2SMAC
  auto mac = zivo::base::Blake2s128Keyed(key, input);
  ASSERT_TRUE(mac);
  EXPECT_EQ(Hex(*mac), "0a827188c33a614426cf23685700dcd9");
}

// Fixed statics, ephemerals, psk, timestamp, indexes and types give the script's messages byte
// for byte, and keys that open and seal with the script's transport keys.
TEST(NoiseKnownAnswer, HandshakeMessagesAndTransportKeys) {
  struct Case {
    const char* name;
    bool psk;
    std::string_view response, send, receive;
  } cases[] = {
      {"psk", true, kat::kResponsePsk, kat::kInitiatorSendPsk, kat::kInitiatorReceivePsk},
      {"no psk", false, kat::kResponseNoPsk, kat::kInitiatorSendNoPsk, kat::kInitiatorReceiveNoPsk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.psk);
    EXPECT_EQ(p.initiator.staticIdentity.publicKey.ToHex(), kat::kInitiatorPublic);
    EXPECT_EQ(p.responder.staticIdentity.publicKey.ToHex(), kat::kResponderPublic);

    p.random.Push(kat::kInitiatorEphemeral);
    p.random.Push(IndexBytes(kat::kInitiatorIndex));
    auto initiation = InitiationFrom(p.initiator, p.toResponder);
    EXPECT_EQ(Hex(initiation), kat::kInitiation);
    ASSERT_EQ(ReceiveHandshake(p.responder, initiation), p.toInitiator);
    EXPECT_EQ(Hex(p.toInitiator->handshake.lastTimestamp.bytes), kat::kTimestamp);

    p.random.Push(IndexBytes(kat::kResponderIndex));
    p.random.Push(kat::kResponderEphemeral);
    auto response = ResponseFrom(p.responder, p.toInitiator);
    EXPECT_EQ(Hex(response), c.response);
    ASSERT_EQ(ReceiveHandshake(p.initiator, response), p.toResponder);
    ASSERT_TRUE(BeginSymmetricSession(p.initiator, *p.toResponder));
    ASSERT_TRUE(BeginSymmetricSession(p.responder, *p.toInitiator));

    // The initiator's send key is the script's: open what it sealed with that key.
    auto kp = p.toResponder->keypairs.Current();
    ASSERT_TRUE(kp);
    EXPECT_TRUE(kp->isInitiator);
    EXPECT_EQ(kp->localIndex, kat::kInitiatorIndex);
    EXPECT_EQ(kp->remoteIndex, kat::kResponderIndex);
    std::array<uint8_t, kMaxMessageSize> buf{};
    std::string hello = "hello";
    std::copy(hello.begin(), hello.end(), buf.begin() + 16);
    auto n = SealTransport(p.initiator, *p.toResponder, *kp, buf, 16, hello.size(), 1420, 0);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 48u);
    auto opened =
        zivo::base::ChaChaPolyOpen(KeyOf<NoisePresharedKey>(c.send), zivo::base::CounterNonce(0),
                                   std::span(buf).subspan(16, 32));
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(buf.begin() + 16, buf.begin() + 21), "hello");

    // And the responder seals with the initiator's receive key.
    std::array<uint8_t, 48> reply{};
    auto rkp = p.toInitiator->keypairs.Next();
    ASSERT_TRUE(rkp);
    ASSERT_TRUE(rkp->send.Seal(7, std::span(reply).subspan(16), 16));
    EXPECT_TRUE(zivo::base::ChaChaPolyOpen(KeyOf<NoisePresharedKey>(c.receive),
                                           zivo::base::CounterNonce(7),
                                           std::span(reply).subspan(16)));
    EXPECT_EQ(p.random.Queued(), 0u);
  }
}

TEST(Keys, HexForms) {
  NoisePrivateKey sk;
  EXPECT_EQ(sk.FromMaybeZeroHex(std::string(62, 'a')).error().Text(),
            "hex string does not fit the slice");
  EXPECT_EQ(sk.FromMaybeZeroHex(std::string(66, 'a')).error().Text(),
            "hex string does not fit the slice");
  NoisePublicKey pk;
  EXPECT_EQ(pk.FromHex(std::string(62, '0')).error().Text(), "hex string does not fit the slice");
  EXPECT_EQ(pk.FromHex(std::string(63, '0')).error().Text(), "odd length hex string");

  // All zero stays all zero (no key); anything else is clamped.
  ASSERT_TRUE(sk.FromMaybeZeroHex(std::string(64, '0')));
  EXPECT_TRUE(sk.IsZero());
  ASSERT_TRUE(sk.FromMaybeZeroHex(std::string(64, 'F')));
  EXPECT_EQ(sk.ToHex(), "f8" + std::string(60, 'f') + "7f");
  NoisePresharedKey psk;
  ASSERT_TRUE(psk.FromHex(std::string(64, 'F')));
  EXPECT_EQ(psk.ToHex(), std::string(64, 'f'));
}

TEST(Keys, SmallOrderPublicKeyIsInvalid) {
  Pair p;
  // A point of order 8 and the zero point: both give an all-zero product.
  for (std::string_view hex :
       {"e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "0000000000000000000000000000000000000000000000000000000000000000"}) {
    SCOPED_TRACE(hex);
    auto bad = KeyOf<NoisePublicKey>(hex);
    auto shared = SharedSecret(p.initiator.staticIdentity.privateKey, bad);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().Text(), "invalid public key");

    auto peer = PeerCore::Make(p.initiator, bad);
    ASSERT_TRUE(peer);
    EXPECT_TRUE((*peer)->handshake.precomputedStaticStatic.IsZero());
    auto msg = CreateMessageInitiation(p.initiator, *peer);
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Text(), "invalid public key");
  }
}

TEST(Noise, ReplayAndFlood) {
  Pair p;
  auto first = InitiationFrom(p.initiator, p.toResponder);
  // Made within the same 2^24 ns step: the same timestamp.
  auto same_step = InitiationFrom(p.initiator, p.toResponder);
  ASSERT_EQ(ReceiveHandshake(p.responder, first), p.toInitiator);
  EXPECT_EQ(ReceiveHandshake(p.responder, first), nullptr);
  EXPECT_EQ(ReceiveHandshake(p.responder, same_step), nullptr);
  EXPECT_TRUE(p.log.Has("V peer(i+0f…j8XA) - ConsumeMessageInitiation: handshake replay @ " +
                        p.toInitiator->handshake.lastTimestamp.String()))
      << ::testing::PrintToString(p.log.Lines());

  // 10 ms later the timestamp is greater, but the last accepted one is within 20 ms.
  p.clock.Advance(10ms);
  auto later = InitiationFrom(p.initiator, p.toResponder);
  EXPECT_EQ(ReceiveHandshake(p.responder, later), nullptr);
  EXPECT_TRUE(p.log.Has("V peer(i+0f…j8XA) - ConsumeMessageInitiation: handshake flood"));
  // Once more than 20 ms have passed it is accepted (and its own timestamp is newer still).
  p.clock.Advance(11ms);
  EXPECT_EQ(ReceiveHandshake(p.responder, later), p.toInitiator);
}

// Handshake workers may consume copies of one initiation at once: one of them wins.
TEST(Noise, ConcurrentConsumesAcceptOnce) {
  Pair p;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    p.clock.Advance(50ms);
    auto datagram = InitiationFrom(p.initiator, p.toResponder);
    std::atomic<int> accepted{0};
    {
      std::vector<std::jthread> workers;
      for (int i = 0; i < 8; ++i) {
        workers.emplace_back(
            [&] { accepted += ReceiveHandshake(p.responder, datagram) != nullptr; });
      }
    }
    EXPECT_EQ(accepted.load(), 1);
  }
}

// Encryption and decryption workers share a keypair's contexts (the replay window is the
// sequential receiver's alone, so it stays out of this).
TEST(Noise, KeypairUsedByManyThreads) {
  Pair p;
  ASSERT_TRUE(CompleteHandshake(p.initiator, p.toResponder, p.responder, p.toInitiator));
  auto send = p.toResponder->keypairs.Current();
  auto receive = p.toInitiator->keypairs.Next();
  ASSERT_TRUE(send && receive);
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 6; ++i) {
      workers.emplace_back([&] {
        for (int j = 0; j < 50; ++j) {
          std::array<uint8_t, kMaxMessageSize> buf{};
          buf[16] = static_cast<uint8_t>(j);
          auto n = SealTransport(p.initiator, *p.toResponder, *send, buf, 16, 1, 0,
                                 send->sendNonce.fetch_add(1));
          if (!n)
            continue;
          auto len = OpenTransport(*receive, std::span(buf).first(*n));
          good += len && *len == 16 && buf[16] == j;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 300);
}

TEST(Noise, RefusedInitiations) {
  Pair p;
  auto good = InitiationFrom(p.initiator, p.toResponder);
  struct Case {
    const char* name;
    std::function<void(MessageInitiation&)> change;
  } cases[] = {
      {"type is not the kind number", [](MessageInitiation& m) { m.Type = 5; }},
      {"ephemeral of small order", [](MessageInitiation& m) { m.Ephemeral.fill(0); }},
      {"bad static", [](MessageInitiation& m) { m.Static[3] ^= 1; }},
      {"bad timestamp", [](MessageInitiation& m) { m.Timestamp[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = MessageInitiation::Unmarshal(std::span(good).first<kMessageInitiationSize>());
    c.change(m);
    EXPECT_EQ(ConsumeMessageInitiation(p.responder, m), nullptr);
  }

  auto m = MessageInitiation::Unmarshal(std::span(good).first<kMessageInitiationSize>());
  // A stopped peer, an unknown one, and one whose static-static product is invalid.
  p.toInitiator->isRunning = false;
  EXPECT_EQ(ConsumeMessageInitiation(p.responder, m), nullptr);
  p.toInitiator->isRunning = true;
  auto lookup = p.responder.lookupPeer;
  p.responder.lookupPeer = [](const NoisePublicKey&) { return nullptr; };
  EXPECT_EQ(ConsumeMessageInitiation(p.responder, m), nullptr);
  p.responder.lookupPeer = lookup;
  Key32 saved = p.toInitiator->handshake.precomputedStaticStatic;
  p.toInitiator->handshake.precomputedStaticStatic.Wipe();
  EXPECT_EQ(ConsumeMessageInitiation(p.responder, m), nullptr);
  p.toInitiator->handshake.precomputedStaticStatic = saved;
  EXPECT_EQ(ConsumeMessageInitiation(p.responder, m), p.toInitiator);
  EXPECT_EQ(p.toInitiator->handshake.state, handshakeState::handshakeInitiationConsumed);
}

TEST(Noise, RefusedResponses) {
  Pair p;
  ASSERT_EQ(ReceiveHandshake(p.responder, InitiationFrom(p.initiator, p.toResponder)),
            p.toInitiator);
  auto response = ResponseFrom(p.responder, p.toInitiator);
  auto m = MessageResponse::Unmarshal(std::span(response).first<kMessageResponseSize>());
  m.Type = kMessageResponseType;

  MessageResponse wrong_type = m;
  wrong_type.Type = 1;
  EXPECT_EQ(ConsumeMessageResponse(p.initiator, wrong_type), nullptr);
  MessageResponse unknown = m;
  unknown.Receiver ^= 1;
  EXPECT_EQ(ConsumeMessageResponse(p.initiator, unknown), nullptr);
  MessageResponse bad_empty = m;
  bad_empty.Empty[0] ^= 1;
  EXPECT_EQ(ConsumeMessageResponse(p.initiator, bad_empty), nullptr);

  ASSERT_EQ(ConsumeMessageResponse(p.initiator, m), p.toResponder);
  // The handshake is in state 4 now, no longer 1.
  EXPECT_EQ(ConsumeMessageResponse(p.initiator, m), nullptr);
  ASSERT_TRUE(BeginSymmetricSession(p.initiator, *p.toResponder));
  // Its index names a keypair now, not a handshake.
  ASSERT_TRUE(p.initiator.indexTable.Lookup(m.Receiver).keypair);
  EXPECT_EQ(ConsumeMessageResponse(p.initiator, m), nullptr);

  // A response to an initiation that a newer one replaced: the index is gone.
  Pair q;
  ASSERT_EQ(ReceiveHandshake(q.responder, InitiationFrom(q.initiator, q.toResponder)),
            q.toInitiator);
  auto stale = ResponseFrom(q.responder, q.toInitiator);
  InitiationFrom(q.initiator, q.toResponder);
  EXPECT_EQ(ReceiveHandshake(q.initiator, stale), nullptr);
}

TEST(Noise, StateErrorsAndNames) {
  Pair p;
  auto r = CreateMessageResponse(p.responder, p.toInitiator);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "handshake initiation must be consumed first");
  auto s = BeginSymmetricSession(p.responder, *p.toInitiator);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "invalid state for keypair derivation: handshakeZeroed");
  EXPECT_EQ(ToString(handshakeState::handshakeResponseConsumed), "handshakeResponseConsumed");
  EXPECT_EQ(ToString(static_cast<handshakeState>(7)), "Handshake(UNKNOWN:7)");
  EXPECT_EQ(p.toInitiator->String(), "peer(i+0f…j8XA)");
  auto zero = PeerCore::Make(p.initiator, NoisePublicKey());
  EXPECT_EQ((*zero)->String(), "peer(AAAA…AAAA)");
}

// The three slots of both roles through a run of handshakes, and which indexes still resolve.
TEST(Noise, KeypairRotation) {
  Pair p;
  DeviceCore& a = p.initiator;
  DeviceCore& b = p.responder;
  PeerCore& ap = *p.toResponder;
  PeerCore& bp = *p.toInitiator;
  auto resolves = [](DeviceCore& d, const std::shared_ptr<Keypair>& kp) {
    return kp && d.indexTable.Lookup(kp->localIndex).keypair == kp;
  };
  // Each handshake a while after the last: past the flood limit and with a newer timestamp.
  auto handshake = [&](bool a_initiates) {
    p.clock.Advance(50ms);
    return a_initiates ? CompleteHandshake(a, p.toResponder, b, p.toInitiator)
                       : CompleteHandshake(b, p.toInitiator, a, p.toResponder);
  };

  ASSERT_TRUE(handshake(true));
  auto a1 = ap.keypairs.current;
  auto b1 = bp.keypairs.Next();
  EXPECT_TRUE(a1 && !ap.keypairs.previous && !ap.keypairs.Next());
  EXPECT_TRUE(b1 && !bp.keypairs.current && !bp.keypairs.previous);
  EXPECT_TRUE(resolves(a, a1) && resolves(b, b1));

  // The responder sends with no current keypair until the initiator's first packet arrives.
  EXPECT_EQ(Transport(a, ap, *a1, b, "x"), std::string("x") + std::string(15, '\0'));
  EXPECT_EQ(bp.keypairs.current, b1);
  EXPECT_FALSE(bp.keypairs.Next());
  EXPECT_FALSE(ReceivedWithKeypair(b, bp, b1.get()));

  ASSERT_TRUE(handshake(true));
  auto a2 = ap.keypairs.current;
  auto b2 = bp.keypairs.Next();
  EXPECT_EQ(ap.keypairs.previous, a1);
  EXPECT_EQ(bp.keypairs.current, b1);
  EXPECT_FALSE(bp.keypairs.previous);

  // Another before the responder saw a packet under b2: b2 is replaced and dropped.
  ASSERT_TRUE(handshake(true));
  auto a3 = ap.keypairs.current;
  auto b3 = bp.keypairs.Next();
  EXPECT_EQ(ap.keypairs.previous, a2);
  EXPECT_FALSE(resolves(a, a1));
  EXPECT_TRUE(resolves(a, a2) && resolves(a, a3));
  EXPECT_FALSE(resolves(b, b2));
  EXPECT_TRUE(resolves(b, b1) && resolves(b, b3));
  EXPECT_EQ(bp.keypairs.current, b1);

  // Now the other side initiates while it holds a next keypair: that one becomes previous and
  // its current is dropped.
  ASSERT_TRUE(handshake(false));
  auto b4 = bp.keypairs.current;
  EXPECT_EQ(bp.keypairs.previous, b3);
  EXPECT_FALSE(bp.keypairs.Next());
  EXPECT_FALSE(resolves(b, b1));
  EXPECT_TRUE(resolves(b, b3) && resolves(b, b4));
  // And the first side, now responding, keeps current a3 and waits with next; previous goes.
  EXPECT_EQ(ap.keypairs.current, a3);
  EXPECT_TRUE(ap.keypairs.Next());
  EXPECT_FALSE(ap.keypairs.previous);
  EXPECT_FALSE(resolves(a, a2));
}

}  // namespace
}  // namespace awg::device
