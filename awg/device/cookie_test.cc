#include "awg/device/cookie.h"

#include <gtest/gtest.h>

#include "awg/device/framing.h"
#include "awg/device/noise.h"
#include "awg/device/testdata/fixtures.h"

namespace awg::device {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::vector<uint8_t> Source() {
  return Unhex(kat::kSource);
}

// The responder's cookie reply to the fixed initiation, the initiator's use of its cookie as
// MAC2, and the same initiation under S1 padding, a drawn type and header protection: byte for
// byte the script's.
TEST(CookieKnownAnswer, ReplyAndProtectedInitiation) {
  Pair p;
  p.random.Push(kat::kInitiatorEphemeral);
  p.random.Push(IndexBytes(kat::kInitiatorIndex));
  auto msg = CreateMessageInitiation(p.initiator, p.toResponder);
  ASSERT_TRUE(msg);
  auto first = BuildInitiationDatagram(p.initiator, *p.toResponder, *msg);
  ASSERT_TRUE(first);
  ASSERT_EQ(Hex(*first), kat::kInitiation);

  EXPECT_TRUE(p.responder.cookieChecker.CheckMAC1(*first));
  EXPECT_FALSE(p.responder.cookieChecker.CheckMAC2(*first, Source()));
  p.random.Push(kat::kCookieSecret);
  p.random.Push(kat::kCookieNonce);
  auto reply = p.responder.cookieChecker.CreateReply(*first, msg->Sender, Source(), 3);
  ASSERT_TRUE(reply);
  std::array<uint8_t, kMessageCookieReplySize> bytes;
  reply->Marshal(bytes);
  EXPECT_EQ(Hex(bytes), kat::kCookieReply);
  auto framed = BuildCookieReplyDatagram(p.responder, *reply);
  ASSERT_TRUE(framed);
  EXPECT_EQ(Hex(*framed), kat::kCookieReply);  // defaults: the message alone

  ASSERT_TRUE(p.toResponder->cookieGenerator.ConsumeReply(*reply));

  p.Configure([](ObfuscationSettings& s) {
    s.paddings.init = 16;
    s.headers.init.Store(UintRange::FromUint32(kat::kProtectedType));
    std::unique_lock lock(s.headerProtection.mutex);
    s.headerProtection.SetKey(KeyOf<HeaderCipherKey>(kat::kHeaderKey));
  });
  msg->Type = kat::kProtectedType;
  p.random.Push(kat::kPadding);
  auto protected_ = BuildInitiationDatagram(p.initiator, *p.toResponder, *msg);
  ASSERT_TRUE(protected_);
  EXPECT_EQ(Hex(*protected_), kat::kProtectedInitiation);

  // The responder removes the protection and finds both MACs good for that source.
  auto c = ClassifyDatagram(p.responder, *protected_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, kMessageInitiationType);
  auto body = std::span(*protected_).subspan(c->offset, c->size);
  EXPECT_TRUE(p.responder.cookieChecker.CheckMAC1(body));
  EXPECT_TRUE(p.responder.cookieChecker.CheckMAC2(body, Source()));
  std::vector<uint8_t> other = Source();
  other.back() ^= 1;
  EXPECT_FALSE(p.responder.cookieChecker.CheckMAC2(body, other));
  EXPECT_EQ(Hex(body.subspan(132, 16)),
            Hex(zivo::base::Blake2s128Keyed(Unhex(kat::kCookie), body.first(132)).value()));
}

struct Cookies {
  zivo::base::FakeClock clock;
  ScriptedRandom random;
  NoisePublicKey device = KeyOf<NoisePublicKey>(kat::kResponderPublic);
  CookieChecker checker{clock, random};
  CookieGenerator generator{clock};

  Cookies() {
    EXPECT_TRUE(checker.Init(device));
    EXPECT_TRUE(generator.Init(device));
  }
  std::array<uint8_t, kMessageInitiationSize> Message(uint8_t fill) {
    std::array<uint8_t, kMessageInitiationSize> m;
    m.fill(fill);
    m[0] = 1;
    std::fill(m.end() - 32, m.end(), 0);
    return m;
  }
  bool Mac2IsZero(const std::array<uint8_t, kMessageInitiationSize>& m) {
    return std::all_of(m.end() - 16, m.end(), [](uint8_t b) { return b == 0; });
  }
  // A reply from the checker to a message the generator MACed, consumed by the generator.
  bool GetCookie(std::array<uint8_t, kMessageInitiationSize>& m) {
    if (!generator.AddMacs(m))
      return false;
    auto reply = checker.CreateReply(m, 7, Source(), 3);
    return reply && generator.ConsumeReply(*reply);
  }
};

TEST(Cookie, Mac1CoversTheTypeAsWritten) {
  Cookies c;
  auto m = c.Message(0x55);
  ASSERT_TRUE(c.generator.AddMacs(m));
  EXPECT_TRUE(c.checker.CheckMAC1(m));
  EXPECT_TRUE(c.Mac2IsZero(m));
  m[0] = 2;
  EXPECT_FALSE(c.checker.CheckMAC1(m));
  // The same works for a response's 92 bytes.
  std::array<uint8_t, kMessageResponseSize> r{};
  r[0] = 9;
  ASSERT_TRUE(c.generator.AddMacs(r));
  EXPECT_TRUE(c.checker.CheckMAC1(r));
}

TEST(Cookie, CookieLifetimeOnTheGeneratorSide) {
  Cookies c;
  auto m = c.Message(1);
  ASSERT_TRUE(c.GetCookie(m));

  c.clock.Advance(120s);
  auto at_limit = c.Message(2);
  ASSERT_TRUE(c.generator.AddMacs(at_limit));
  EXPECT_FALSE(c.Mac2IsZero(at_limit));  // 120 s exactly: still used
  EXPECT_TRUE(c.checker.CheckMAC2(at_limit, Source()));

  c.clock.Advance(1ns);
  auto past = c.Message(3);
  ASSERT_TRUE(c.generator.AddMacs(past));
  EXPECT_TRUE(c.Mac2IsZero(past));
}

TEST(Cookie, SecretLifetimeOnTheCheckerSide) {
  Cookies c;
  auto m = c.Message(1);
  ASSERT_TRUE(c.generator.AddMacs(m));
  EXPECT_FALSE(c.checker.CheckMAC2(m, Source()));  // no secret yet

  ASSERT_TRUE(c.GetCookie(m));
  auto fresh = c.Message(2);
  ASSERT_TRUE(c.generator.AddMacs(fresh));
  EXPECT_TRUE(c.checker.CheckMAC2(fresh, Source()));
  c.clock.Advance(120s);
  EXPECT_TRUE(c.checker.CheckMAC2(fresh, Source()));
  c.clock.Advance(1ns);
  EXPECT_FALSE(c.checker.CheckMAC2(fresh, Source()));

  // The next reply makes a new secret, and cookies of the old one no longer pass.
  c.random.Push(std::vector<uint8_t>(32, 0xab));
  auto reply = c.checker.CreateReply(fresh, 7, Source(), 3);
  ASSERT_TRUE(reply);
  EXPECT_EQ(c.random.Queued(), 0u);
  EXPECT_FALSE(c.checker.CheckMAC2(fresh, Source()));
  // Init (a new device key) forgets the secret.
  ASSERT_TRUE(c.generator.ConsumeReply(*reply));
  auto again = c.Message(3);
  ASSERT_TRUE(c.generator.AddMacs(again));
  EXPECT_TRUE(c.checker.CheckMAC2(again, Source()));
  ASSERT_TRUE(c.checker.Init(c.device));
  EXPECT_FALSE(c.checker.CheckMAC2(again, Source()));
}

TEST(Cookie, RefusedReplies) {
  Cookies c;
  auto m = c.Message(1);
  // A generator that has sent nothing refuses any reply.
  CookieGenerator fresh(c.clock);
  ASSERT_TRUE(fresh.Init(c.device));
  ASSERT_TRUE(c.generator.AddMacs(m));
  auto reply = c.checker.CreateReply(m, 7, Source(), 3);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Type, 3u);
  EXPECT_EQ(reply->Receiver, 7u);
  EXPECT_FALSE(fresh.ConsumeReply(*reply));

  // A reply to another message than the last one MACed, and a tampered reply.
  auto later = c.Message(2);
  ASSERT_TRUE(c.generator.AddMacs(later));
  EXPECT_FALSE(c.generator.ConsumeReply(*reply));
  auto tampered = c.checker.CreateReply(later, 7, Source(), 3);
  ASSERT_TRUE(tampered);
  tampered->Cookie[0] ^= 1;
  EXPECT_FALSE(c.generator.ConsumeReply(*tampered));
  tampered->Cookie[0] ^= 1;
  EXPECT_TRUE(c.generator.ConsumeReply(*tampered));
}

}  // namespace
}  // namespace awg::device
