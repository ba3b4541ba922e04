#include "awg/device/framing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "awg/device/noise.h"
#include "awg/device/testdata/fixtures.h"

namespace awg::device {
namespace {

using namespace std::chrono_literals;
using namespace testing;

void SetHeaderKey(ObfuscationSettings& s, std::string_view hex) {
  std::unique_lock lock(s.headerProtection.mutex);
  s.headerProtection.SetKey(KeyOf<HeaderCipherKey>(hex));
}

// A pair after a handshake with the fixed inputs, as the script made it.
void KnownHandshake(Pair& p) {
  p.random.Push(kat::kInitiatorEphemeral);
  p.random.Push(IndexBytes(kat::kInitiatorIndex));
  ASSERT_EQ(ReceiveHandshake(p.responder, InitiationFrom(p.initiator, p.toResponder)),
            p.toInitiator);
  p.random.Push(IndexBytes(kat::kResponderIndex));
  p.random.Push(kat::kResponderEphemeral);
  auto response = ResponseFrom(p.responder, p.toInitiator);
  ASSERT_TRUE(BeginSymmetricSession(p.responder, *p.toInitiator));
  ASSERT_EQ(ReceiveHandshake(p.initiator, response), p.toResponder);
  ASSERT_TRUE(BeginSymmetricSession(p.initiator, *p.toResponder));
}

TEST(FramingKnownAnswer, ProtectedTransportDatagram) {
  Pair p;
  KnownHandshake(p);
  p.Configure([](ObfuscationSettings& s) {
    s.paddings.transport = 16;
    SetHeaderKey(s, kat::kHeaderKey);
  });
  auto kp = p.toResponder->keypairs.Current();
  ASSERT_TRUE(kp);
  std::array<uint8_t, kMaxMessageSize> buf{};
  std::string hello = "hello";
  std::copy(hello.begin(), hello.end(), buf.begin() + 32);
  p.random.Push(kat::kPadding);
  auto n = SealTransport(p.initiator, *p.toResponder, *kp, buf, 32, hello.size(), 1420, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(Hex(std::span(buf).first(*n)), kat::kTransportDatagram);

  auto c = ClassifyDatagram(p.responder, std::span(buf).first(*n));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, kMessageTransportType);
  auto msg = std::span(buf).subspan(c->offset, c->size);
  EXPECT_EQ(TransportReceiver(msg), kat::kResponderIndex);
  EXPECT_EQ(TransportCounter(msg), 0u);
  auto rkp = p.responder.indexTable.Lookup(kat::kResponderIndex).keypair;
  ASSERT_TRUE(rkp);
  auto len = OpenTransport(*rkp, msg);
  ASSERT_TRUE(len);
  EXPECT_EQ(std::string(msg.begin() + 16, msg.begin() + 16 + *len), hello + std::string(11, '\0'));
}

// One datagram of each kind, built by its sender and classified by its receiver, under several
// settings: kind, offset and size, and the message bytes unmasked again (MAC1 holds; the
// transport opens).
TEST(Framing, BuildThenClassifyEveryKind) {
  struct Case {
    const char* name;
    std::function<void(ObfuscationSettings&)> set;
  } cases[] = {
      {"defaults", [](ObfuscationSettings&) {}},
      {"S and H",
       [](ObfuscationSettings& s) {
         s.paddings.init = 16;
         s.paddings.response = 17;
         s.paddings.cookie = 18;
         s.paddings.transport = 19;
         s.headers.init.Store({100, 199});
         s.headers.response.Store({200, 299});
         s.headers.cookie.Store({300, 399});
         s.headers.transport.Store({400, 499});
       }},
      {"S, H and trailers",
       [](ObfuscationSettings& s) {
         s.paddings.init = 12;
         s.paddings.response = 40;
         s.paddings.cookie = 0;
         s.paddings.transport = 5;
         s.headers.init.Store({5, 5});
         s.headers.response.Store({0, 4});
         s.headers.cookie.Store({6, 1000});
         s.headers.transport.Store({1001, UINT32_MAX});
         s.randomTrailers = true;
       }},
      {"S, H, trailers and a header key",
       [](ObfuscationSettings& s) {
         s.paddings.init = 12;
         s.paddings.response = 13;
         s.paddings.cookie = 14;
         s.paddings.transport = 15;
         // Narrow: with trailers, a datagram of another kind is tried as an initiation too, and
         // its wrongly unmasked bytes fall in a range by chance in proportion to its width.
         s.headers.init.Store({0x10000000, 0x100003ff});
         s.headers.response.Store({0x20000000, 0x200003ff});
         s.headers.cookie.Store({0x30000000, 0x300003ff});
         s.headers.transport.Store({0x40000000, 0x400003ff});
         s.randomTrailers = true;
         SetHeaderKey(s, kat::kHeaderKey);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      Pair p;
      p.Configure(c.set);
      const auto& s = p.responder.settings;

      auto initiation = InitiationFrom(p.initiator, p.toResponder);
      auto ci = ClassifyDatagram(p.responder, initiation);
      ASSERT_TRUE(ci);
      EXPECT_EQ(ci->kind, kMessageInitiationType);
      EXPECT_EQ(ci->offset, s.paddings.init.load());
      EXPECT_EQ(ci->size, kMessageInitiationSize);
      auto im = std::span(initiation).subspan(ci->offset, ci->size);
      EXPECT_TRUE(s.headers.init.Load().Contains(LoadLE32(im)));
      EXPECT_TRUE(p.responder.cookieChecker.CheckMAC1(im));
      auto m = MessageInitiation::Unmarshal(im.first<kMessageInitiationSize>());
      m.Type = kMessageInitiationType;
      ASSERT_EQ(ConsumeMessageInitiation(p.responder, m), p.toInitiator);

      auto response = ResponseFrom(p.responder, p.toInitiator);
      auto response_copy = response;  // classification unmasks in place
      auto cr = ClassifyDatagram(p.initiator, response_copy);
      ASSERT_TRUE(cr);
      EXPECT_EQ(cr->kind, kMessageResponseType);
      EXPECT_EQ(cr->offset, s.paddings.response.load());
      EXPECT_EQ(cr->size, kMessageResponseSize);
      EXPECT_TRUE(p.initiator.cookieChecker.CheckMAC1(
          std::span(response_copy).subspan(cr->offset, cr->size)));

      auto reply = p.responder.cookieChecker.CreateReply(im, m.Sender, Unhex(kat::kSource),
                                                         s.headers.cookie.Load().PickOne(p.fast));
      ASSERT_TRUE(reply);
      auto cookie = BuildCookieReplyDatagram(p.responder, *reply);
      ASSERT_TRUE(cookie);
      auto cc = ClassifyDatagram(p.initiator, *cookie);
      ASSERT_TRUE(cc);
      EXPECT_EQ(cc->kind, kMessageCookieReplyType);
      EXPECT_EQ(cc->offset, s.paddings.cookie.load());
      auto got = MessageCookieReply::Unmarshal(
          std::span<const uint8_t>(*cookie).subspan(cc->offset).first<kMessageCookieReplySize>());
      EXPECT_EQ(got.Receiver, p.toResponder->handshake.localIndex);
      EXPECT_TRUE(p.toResponder->cookieGenerator.ConsumeReply(got));

      ASSERT_TRUE(BeginSymmetricSession(p.responder, *p.toInitiator));
      ASSERT_EQ(ReceiveHandshake(p.initiator, response), p.toResponder);
      ASSERT_TRUE(BeginSymmetricSession(p.initiator, *p.toResponder));
      // The plaintext comes back followed by its padding, zeros up to a multiple of 16 or, with
      // random trailers, any number of them.
      auto zeros = [](std::string_view s) { return s.find_first_not_of('\0') == s.npos; };
      auto kp = p.toResponder->keypairs.Current();
      std::string got_ping = Transport(p.initiator, *p.toResponder, *kp, p.responder, "ping");
      EXPECT_TRUE(got_ping.starts_with("ping") && zeros(got_ping.substr(4))) << got_ping;
      EXPECT_TRUE(s.randomTrailers || got_ping.size() == 16);
      auto back = p.toInitiator->keypairs.Current();
      ASSERT_TRUE(back);
      std::string got_empty = Transport(p.responder, *p.toInitiator, *back, p.initiator, "");
      EXPECT_TRUE(zeros(got_empty));
      EXPECT_TRUE(s.randomTrailers || got_empty.empty());
    }
  }
}

TEST(Framing, DefaultDatagramsArePlainMessages) {
  Pair p;
  auto initiation = InitiationFrom(p.initiator, p.toResponder);
  ASSERT_EQ(initiation.size(), kMessageInitiationSize);
  EXPECT_EQ(LoadLE32(initiation), 1u);
  ASSERT_EQ(ReceiveHandshake(p.responder, initiation), p.toInitiator);
  auto response = ResponseFrom(p.responder, p.toInitiator);
  ASSERT_EQ(response.size(), kMessageResponseSize);
  EXPECT_EQ(LoadLE32(response), 2u);
  ASSERT_TRUE(BeginSymmetricSession(p.responder, *p.toInitiator));
  ASSERT_EQ(ReceiveHandshake(p.initiator, response), p.toResponder);
  ASSERT_TRUE(BeginSymmetricSession(p.initiator, *p.toResponder));

  // A keepalive: header and tag only, type 4.
  auto kp = p.toResponder->keypairs.Current();
  std::array<uint8_t, kMaxMessageSize> buf{};
  auto n = SealTransport(p.initiator, *p.toResponder, *kp, buf, 16, 0, 1420, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 32u);
  EXPECT_EQ(LoadLE32(buf), 4u);

  auto junk = JunkPackets(p.initiator);
  ASSERT_TRUE(junk);
  EXPECT_TRUE(junk->empty());
}

TEST(Framing, DeterminePacketTypeEdges) {
  Pair p;
  auto& s = p.responder.settings;
  s.paddings.init = 20;
  s.paddings.transport = 30;
  s.headers.init.Store({10, 10});
  s.headers.transport.Store({40, 40});
  const std::array<uint8_t, 4> none{};
  auto typeAt = [](std::vector<uint8_t>& d, size_t at, uint32_t v) {
    StoreLE32(std::span(d).subspan(at), v);
  };

  std::vector<uint8_t> d(20 + 148);
  typeAt(d, 20, 10);
  EXPECT_EQ(DeterminePacketTypeAndPadding(p.responder, d, none).kind, kMessageInitiationType);
  // The initiation's range does not hold the value; transport's does at S4: transport.
  typeAt(d, 20, 11);
  typeAt(d, 30, 40);
  auto t = DeterminePacketTypeAndPadding(p.responder, d, none);
  EXPECT_EQ(t.kind, kMessageTransportType);
  EXPECT_EQ(t.padding, 30u);
  EXPECT_EQ(t.size, 32u);

  // Transport needs S4 + 32 bytes at least.
  std::vector<uint8_t> exact(30 + 32), short_(30 + 31);
  typeAt(exact, 30, 40);
  typeAt(short_, 30, 40);
  EXPECT_EQ(DeterminePacketTypeAndPadding(p.responder, exact, none).kind, kMessageTransportType);
  EXPECT_EQ(DeterminePacketTypeAndPadding(p.responder, short_, none).kind, kMessageNone);

  // A longer handshake datagram is one only while this side's random trailers are on.
  std::vector<uint8_t> longer(20 + 148 + 1);
  typeAt(longer, 20, 10);
  EXPECT_EQ(DeterminePacketTypeAndPadding(p.responder, longer, none).kind, kMessageNone);
  s.randomTrailers = true;
  EXPECT_EQ(DeterminePacketTypeAndPadding(p.responder, longer, none).kind, kMessageInitiationType);

  // The mask applies to the 4 type bytes.
  typeAt(longer, 20, 10 ^ 0x01020304);
  EXPECT_EQ(DeterminePacketTypeAndPadding(p.responder, longer, {4, 3, 2, 1}).kind,
            kMessageInitiationType);

  std::vector<uint8_t> tiny(31);
  EXPECT_FALSE(ClassifyDatagram(p.responder, tiny));
  std::vector<uint8_t> unknown(100, 0xee);
  p.log.Clear();
  EXPECT_FALSE(ClassifyDatagram(p.responder, unknown));
  EXPECT_EQ(p.log.Lines(), std::vector<std::string>{"V Received message with unknown type"});
}

TEST(Framing, TrailersAndWindows) {
  // The sender adds trailers, the receiver does not expect them: only a 0-byte trailer passes.
  int accepted = 0, refused = 0;
  for (int i = 0; i < 200 && (accepted == 0 || refused == 0); ++i) {
    Pair p(true, i);
    p.initiator.settings.randomTrailers = true;
    p.toResponder->udpWindow = 150;  // trailers of 0 or 1 byte
    auto d = InitiationFrom(p.initiator, p.toResponder);
    ASSERT_LE(d.size(), 149u);
    bool ok = ReceiveHandshake(p.responder, d) != nullptr;
    EXPECT_EQ(ok, d.size() == kMessageInitiationSize);
    (ok ? accepted : refused)++;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);

  Pair p;
  p.initiator.settings.randomTrailers = true;
  // A window below the message's size: no trailer.
  p.toResponder->udpWindow = 100;
  EXPECT_EQ(RandomTrailer(p.initiator, *p.toResponder, 148), 0);
  EXPECT_EQ(InitiationFrom(p.initiator, p.toResponder).size(), kMessageInitiationSize);
  // The device's bound is 500: a cookie reply of S3 + 64 = 500 bytes gets none.
  EXPECT_EQ(RandomTrailer(p.initiator, 500), 0);
  EXPECT_EQ(RandomTrailer(p.initiator, 501), 0);
  for (int i = 0; i < 100; ++i) {
    auto t = RandomTrailer(p.initiator, 498);
    EXPECT_TRUE(t == 0 || t == 1) << t;
  }
  p.initiator.settings.randomTrailers = false;
  EXPECT_EQ(RandomTrailer(p.initiator, 10), -1);
  EXPECT_EQ(RandomTrailer(p.initiator, *p.toResponder, 10), -1);
}

TEST(Framing, TransportPaddingAndBounds) {
  Pair p;
  KnownHandshake(p);
  auto kp = p.toResponder->keypairs.Current();
  auto& s = p.initiator.settings;
  auto seal = [&](size_t length, size_t offset = 16, uint32_t mtu = 1420) {
    std::array<uint8_t, kMaxMessageSize> buf{};
    std::fill_n(buf.begin() + offset, length, 'p');
    auto n = SealTransport(p.initiator, *p.toResponder, *kp, buf, offset, length, mtu,
                           kp->sendNonce.fetch_add(1));
    return n ? static_cast<int64_t>(*n) : -1;
  };
  // Standard padding to 16: the datagram is S4 + 16 + padded + 16.
  EXPECT_EQ(seal(0), 32);
  EXPECT_EQ(seal(1), 48);
  EXPECT_EQ(seal(1419), 32 + 1420);  // capped at the MTU
  EXPECT_EQ(seal(16, 16, 0), 48);

  // Content padding of 10 within the window.
  s.contentPaddingAddition.Store({10, 10});
  p.toResponder->udpWindow = 500;
  EXPECT_EQ(seal(500 - 32 - 10), 500);  // room for exactly 10
  EXPECT_EQ(seal(495 - 32), 500);       // a 495-byte datagram gets 5
  EXPECT_EQ(seal(600 - 32), 600);       // raises the window to itself and gets none
  EXPECT_EQ(p.toResponder->udpWindow.load(), 600u);
  s.contentPaddingAddition.Store({});

  // The buffer bound counts the header and the tag, and the padding is cut to the room left.
  s.paddings.transport = 100;
  EXPECT_EQ(seal(2016 - 132, 16), 2016);
  EXPECT_EQ(seal(2016 - 131, 16), -1);
  EXPECT_EQ(seal(2016 - 140, 16), 2016);  // 8 of padding to 16, then the end of the buffer
  s.randomTrailers = true;
  p.toResponder->udpWindow = 5000;
  for (int i = 0; i < 50; ++i)
    EXPECT_LE(seal(1800, 16), 2016);
}

TEST(Framing, PaddingSize) {
  struct Case {
    size_t n;
    uint32_t mtu;
    size_t want;
  } cases[] = {
      {0, 1420, 0},    {1, 1420, 15},   {16, 1420, 0}, {1419, 1420, 1}, {1420, 1420, 0},
      {1430, 1420, 6}, {2840, 1420, 0}, {0, 0, 0},     {17, 0, 15},     {1419, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " " << c.mtu);
    EXPECT_EQ(CalculatePaddingSize(c.n, c.mtu), c.want);
  }
}

TEST(Framing, JunkPackets) {
  struct Case {
    uint32_t count, min, max;
    size_t want_count;
    std::set<size_t> lengths;
    bool clamp_logged;
  } cases[] = {
      {3, 40, 40, 3, {40}, false}, {3, 40, 41, 3, {40}, false},  {4, 0, 0, 4, {0}, false},
      {0, 10, 20, 0, {}, false},   {1000, 1, 1, 128, {1}, true}, {2, 3000, 100000, 2, {2016}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " " << c.min << " " << c.max);
    Pair p;
    p.initiator.settings.junk.count = c.count;
    p.initiator.settings.junk.min = c.min;
    p.initiator.settings.junk.max = c.max;
    auto junk = JunkPackets(p.initiator);
    ASSERT_TRUE(junk);
    EXPECT_EQ(junk->size(), c.want_count);
    std::set<size_t> lengths;
    for (const auto& j : *junk)
      lengths.insert(j.size());
    EXPECT_EQ(lengths, c.lengths);
    ASSERT_TRUE(JunkPackets(p.initiator));
    size_t logged = p.log.Lines().size();
    EXPECT_EQ(logged, c.clamp_logged ? 1u : 0u) << ::testing::PrintToString(p.log.Lines());
  }
}

// One context serves every datagram of a thread: each call starts it afresh at block 0 of its
// own nonce and the key of the moment, however much of the last keystream was used. Keystreams
// from `openssl enc -chacha20` (the IV is the block counter, little-endian, then the nonce).
TEST(Framing, HeaderKeystreamRestartsForEveryDatagram) {
  const std::string otherKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  struct Row {
    std::string key, nonce, want;
  } rows[] = {
      {std::string(kat::kHeaderKey), "b08c9e29be44eb99c1fce1a6",
       "6e4aabf91fd8b5c754528f5f112dbbb0e2098c63"},
      // A whole initiation's mask, past the first block.
      {std::string(kat::kHeaderKey), "b08c9e29be44eb99c1fce1a6",
       "6e4aabf91fd8b5c754528f5f112dbbb0e2098c630b87e3148d7d71cdfa85926515e0385f0e94d247de07f03d"
       "fbba476dacf2ae759273a63c4b72425d39015f16b3cfec79be651dbebf5af57a87e1edeeea49bdba4cee53bc"
       "20d454137384ed1b81dafc7c7c46e7a42d399c6877e1198187d95296e94709245cae2196c3745335129bd514"
       "2b9d2049a873e71305c1603e3745964a"},
      {std::string(kat::kHeaderKey), "000000090000004a00000000",
       "9d06f9c324a144b79d3ff9ce494a4596"},
      {otherKey, "b08c9e29be44eb99c1fce1a6", "8588a2f8158140d19f45d5cdd3b7668e"},
      {std::string(kat::kHeaderKey), "b08c9e29be44eb99c1fce1a6", "6e4aabf9"},
  };
  Pair p;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key + " " + r.nonce);
    SetHeaderKey(p.initiator.settings, r.key);
    zivo::base::Nonce12 nonce;
    auto bytes = Unhex(r.nonce);
    std::copy(bytes.begin(), bytes.end(), nonce.begin());
    zivo::base::ShortChaCha20* keystream = HeaderProtectionCipher(p.initiator, nonce);
    ASSERT_NE(keystream, nullptr);
    // In two pieces, as the classification reads the type first.
    std::vector<uint8_t> out(r.want.size() / 2);
    keystream->Xor(std::span(out).first(4));
    keystream->Xor(std::span(out).subspan(4));
    EXPECT_EQ(Hex(out), r.want);
  }
}

TEST(Framing, HeaderProtection) {
  Pair p;
  zivo::base::Nonce12 nonce{};
  EXPECT_EQ(HeaderProtectionCipher(p.initiator, nonce), nullptr);

  p.Configure([](ObfuscationSettings& s) {
    s.paddings.init = 16;
    s.paddings.response = 16;
    s.paddings.cookie = 16;
    s.paddings.transport = 16;
    SetHeaderKey(s, kat::kHeaderKey);
  });
  // The same plain header masks differently in two datagrams: each has its own nonce.
  auto a = InitiationFrom(p.initiator, p.toResponder);
  p.clock.Advance(1s);
  auto b = InitiationFrom(p.initiator, p.toResponder);
  EXPECT_NE(LoadLE32(std::span(a).subspan(16)), LoadLE32(std::span(b).subspan(16)));
  EXPECT_EQ(ReceiveHandshake(p.responder, a), p.toInitiator);

  // A receiver with another key finds no kind (but by chance).
  DeviceCore other(p.log.Make(), p.clock, p.random, p.fast);
  other.settings.paddings.init = 16;
  other.settings.paddings.response = 16;
  other.settings.paddings.cookie = 16;
  other.settings.paddings.transport = 16;
  SetHeaderKey(other.settings, std::string(63, '0') + "1");
  EXPECT_FALSE(ClassifyDatagram(other, b));
}

}  // namespace
}  // namespace awg::device
