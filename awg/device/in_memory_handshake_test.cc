// Two identities in memory, through the whole obfuscated framing: the initiation burst, the
// handshake, cookies under load, and transport both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "awg/device/framing.h"
#include "awg/device/noise.h"
#include "awg/device/testdata/fixtures.h"
#include "awg/ratelimiter/ratelimiter.h"
#include "base/netaddr/netaddr.h"

namespace awg::device {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Datagrams = std::vector<std::vector<uint8_t>>;

// One side: its device, its peer, the limiter and the load switch of its handshake worker, and
// its address as the other side's bind would report it.
struct Node {
  // References into the test's pair, which outlives both nodes; peer is this side's view of the
  // other side.
  DeviceCore& device;
  std::shared_ptr<PeerCore>& peer;
  zivo::base::IpAddr address;
  uint16_t port;
  ratelimiter::Ratelimiter limiter;
  // When true, Receive asks initiations and responses for a valid MAC2 bound to the sender's
  // source bytes and rate-limits the sender, as the worker does under load.
  bool underLoad = false;
  int transportsReceived = 0;
  std::string lastPlaintext;

  Node(DeviceCore& d, std::shared_ptr<PeerCore>& p, const char* addr, uint16_t port_)
      : device(d),
        peer(p),
        address(*zivo::base::IpAddr::Parse(addr)),
        port(port_),
        limiter(d.clock) {}

  std::vector<uint8_t> SourceBytes() const {
    auto a = address.Bytes();
    std::vector<uint8_t> src(a.begin(), a.end());
    src.push_back(static_cast<uint8_t>(port >> 8));
    src.push_back(static_cast<uint8_t>(port));
    return src;
  }
};

// What this side's receive path and handshake worker do with datagrams from `from`; returns the
// datagrams it sends back (responses and cookie replies).
Datagrams Receive(Node& self, const Node& from, Datagrams datagrams) {
  DeviceCore& d = self.device;
  Datagrams out;
  for (auto& datagram : datagrams) {
    // Datagrams that do not classify are dropped here.
    auto c = ClassifyDatagram(d, datagram);
    if (!c)
      continue;
    // The message itself, cut out of the framing by the classified offset and size.
    auto msg = std::span<uint8_t>(datagram).subspan(c->offset, c->size);
    switch (c->kind) {
      case kMessageTransportType: {
        // An index that still names a handshake has no keypair, so the packet is dropped.
        auto entry = d.indexTable.Lookup(TransportReceiver(msg));
        if (!entry.keypair)
          break;
        auto n = OpenTransport(*entry.keypair, msg);
        // The counter is checked only after decryption succeeds, so a forged packet cannot move
        // the replay window.
        if (!n || !entry.keypair->replayFilter.ValidateCounter(TransportCounter(msg),
                                                               UINT64_MAX - 8192)) {
          break;
        }
        ReceivedWithKeypair(d, *entry.peer, entry.keypair.get());
        ++self.transportsReceived;
        // The plaintext starts 16 bytes into the message, past the transport header; n is its
        // length.
        self.lastPlaintext.assign(msg.begin() + 16, msg.begin() + 16 + *n);
        break;
      }
      case kMessageCookieReplyType: {
        auto reply = MessageCookieReply::Unmarshal(msg.first<kMessageCookieReplySize>());
        auto entry = d.indexTable.Lookup(reply.Receiver);
        // Replies for unknown indices or stopped peers are ignored.
        if (entry.peer && entry.peer->isRunning)
          entry.peer->cookieGenerator.ConsumeReply(reply);
        break;
      }
      case kMessageInitiationType:
      case kMessageResponseType: {
        // MAC1 comes first, so a message not meant for this device costs no cookie or handshake
        // work.
        if (!d.cookieChecker.CheckMAC1(msg))
          break;
        if (!d.settings.disableCookies && self.underLoad) {
          // Without a valid MAC2 the sender gets a cookie reply for its sender index, framed with
          // a header value from the cookie range, and the message goes no further.
          if (!d.cookieChecker.CheckMAC2(msg, from.SourceBytes())) {
            uint32_t sender = LoadLE32(msg.subspan(4));
            auto reply = d.cookieChecker.CreateReply(
                msg, sender, from.SourceBytes(), d.settings.headers.cookie.Load().PickOne(d.fast));
            EXPECT_TRUE(reply);
            auto framed = BuildCookieReplyDatagram(d, *reply);
            EXPECT_TRUE(framed);
            out.push_back(*framed);
            break;
          }
          // Even with a valid MAC2 the source address is rate-limited.
          if (!self.limiter.Allow(from.address))
            break;
        }
        if (c->kind == kMessageInitiationType) {
          auto m = MessageInitiation::Unmarshal(msg.first<kMessageInitiationSize>());
          // The type is set to the plain kind, since the framed header may carry another value
          // from the configured range.
          m.Type = kMessageInitiationType;
          auto peer = ConsumeMessageInitiation(d, m);
          if (!peer)
            break;
          auto response = CreateMessageResponse(d, peer);
          EXPECT_TRUE(response);
          auto framed = BuildResponseDatagram(d, *peer, *response);
          EXPECT_TRUE(framed);
          // Answers at once and derives the responder's keypair straight after building the
          // response.
          EXPECT_TRUE(BeginSymmetricSession(d, *peer));
          out.push_back(*framed);
        } else {
          auto m = MessageResponse::Unmarshal(msg.first<kMessageResponseSize>());
          m.Type = kMessageResponseType;
          auto peer = ConsumeMessageResponse(d, m);
          // A response that matches no handshake in progress gives no peer and is dropped.
          if (peer) {
            EXPECT_TRUE(BeginSymmetricSession(d, *peer));
          }
        }
        break;
      }
      default:
        break;
    }
  }
  return out;
}

// The initiation burst: each set chain's datagram, the junk, then the initiation.
Datagrams Burst(Node& self) {
  DeviceCore& d = self.device;
  Datagrams burst;
  for (auto& slot : d.settings.ipackets) {
    // Empty chain slots are skipped, so in this test only ipackets[0] adds a datagram.
    auto chain = slot.load();
    if (!chain)
      continue;
    // Sized for an empty payload.
    std::vector<uint8_t> datagram(chain->ObfuscatedLen(0));
    EXPECT_TRUE(chain->Obfuscate(datagram, {}, d.secure, d.clock.Now()));
    burst.push_back(std::move(datagram));
  }
  auto junk = JunkPackets(d);
  EXPECT_TRUE(junk);
  for (auto& j : *junk)
    burst.push_back(std::move(j));
  burst.push_back(InitiationFrom(d, self.peer));
  return burst;
}

void Obfuscate(ObfuscationSettings& s) {
  s.paddings.init = 16;
  s.paddings.response = 16;
  s.paddings.cookie = 16;
  s.paddings.transport = 16;
  s.headers.init.Store({100, 199});
  s.headers.response.Store({200, 299});
  s.headers.cookie.Store({300, 399});
  s.headers.transport.Store({400, 1000000});
  s.junk.count = 3;
  s.junk.min = 40;
  s.junk.max = 90;
  // The three bytes c0 ff ee, then the 8 of <r 8> and the 4 of <t>: 15 bytes, as the test checks.
  s.ipackets[0] = *NewObfChain("<b 0xc0ffee><r 8><t>");
  s.randomTrailers = true;
  // SetKey is called with the header protection's mutex held exclusively.
  std::unique_lock lock(s.headerProtection.mutex);
  s.headerProtection.SetKey(KeyOf<HeaderCipherKey>(kat::kHeaderKey));
}

class InMemoryHandshake : public ::testing::TestWithParam<bool> {};

TEST_P(InMemoryHandshake, ThroughTheObfuscatedFraming) {
  // The parameter picks the preshared-key case, as the suite names below show.
  Pair p(GetParam());
  p.Configure(Obfuscate);
  Node initiator(p.initiator, p.toResponder, "192.0.2.1", 51820);
  Node responder(p.responder, p.toInitiator, "198.51.100.2", 443);
  // Only the responder's limiter is initialised, since only the responder is ever put under load.
  responder.limiter.Init();

  // The burst: the chain's datagram (3 + 8 + 4 bytes), three junk datagrams, the initiation.
  Datagrams burst = Burst(initiator);
  ASSERT_EQ(burst.size(), 5u);
  EXPECT_EQ(Hex(std::span(burst[0]).first(3)), "c0ffee");
  EXPECT_EQ(burst[0].size(), 15u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(burst[i].size() >= 40 && burst[i].size() < 90);
  EXPECT_GE(burst[4].size(), 16 + kMessageInitiationSize);
  std::vector<uint8_t> initiation = burst[4];

  // Of the five datagrams only the initiation brings an answer.
  Datagrams response = Receive(responder, initiator, burst);
  ASSERT_EQ(response.size(), 1u);
  EXPECT_GE(response[0].size(), 16 + kMessageResponseSize);
  // Consuming the response sends nothing back and should leave the initiator with a current
  // keypair.
  EXPECT_TRUE(Receive(initiator, responder, response).empty());
  auto kp = p.toResponder->keypairs.Current();
  ASSERT_TRUE(kp);

  // Transport each way; the responder's first packet under the new keys makes them current.
  std::string hello = "hello from the initiator";
  // Only the first bytes of what Transport returns are compared with the plaintext.
  EXPECT_EQ(Transport(p.initiator, *p.toResponder, *kp, p.responder, hello).substr(0, hello.size()),
            hello);
  auto back = p.toInitiator->keypairs.Current();
  ASSERT_TRUE(back);
  std::string answer = "and back";
  EXPECT_EQ(Transport(p.responder, *p.toInitiator, *back, p.initiator, answer).substr(0, 8),
            answer);

  // The same initiation again is a replay.
  EXPECT_TRUE(Receive(responder, initiator, {initiation}).empty());
  EXPECT_TRUE(p.log.Has("V " + p.toInitiator->String() +
                        " - ConsumeMessageInitiation: handshake replay @ " +
                        p.toInitiator->handshake.lastTimestamp.String()));
  // A new one 10 ms after the accepted one is a flood, though its timestamp is newer.
  p.clock.Advance(10ms);
  EXPECT_TRUE(Receive(responder, initiator, Burst(initiator)).empty());
  EXPECT_TRUE(
      p.log.Has("V " + p.toInitiator->String() + " - ConsumeMessageInitiation: handshake flood"));

  // Under load an initiation without a cookie gets a cookie reply, and the retried one passes.
  p.clock.Advance(1s);
  responder.underLoad = true;
  Datagrams cookie = Receive(responder, initiator, Burst(initiator));
  ASSERT_EQ(cookie.size(), 1u);
  // Classified on a copy, so cookie itself is left unchanged for the Receive below.
  auto c = ClassifyDatagram(p.initiator, Datagrams(cookie)[0]);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, kMessageCookieReplyType);
  // The initiator takes the cookie and sends nothing; its next burst then carries a MAC2 the
  // responder accepts.
  EXPECT_TRUE(Receive(initiator, responder, cookie).empty());
  Datagrams retried = Receive(responder, initiator, Burst(initiator));
  ASSERT_EQ(retried.size(), 1u);
  auto cr = ClassifyDatagram(p.initiator, Datagrams(retried)[0]);
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->kind, kMessageResponseType);
  EXPECT_TRUE(Receive(initiator, responder, retried).empty());
  auto kp2 = p.toResponder->keypairs.Current();
  ASSERT_TRUE(kp2);
  // The retried handshake produced a keypair different from the first.
  EXPECT_NE(kp2, kp);
  EXPECT_EQ(Transport(p.initiator, *p.toResponder, *kp2, p.responder, "again").substr(0, 5),
            "again");
  // Closes the limiter that was initialised above.
  responder.limiter.Close();
}

// Runs the test with true and false, named WithPsk and WithoutPsk.
INSTANTIATE_TEST_SUITE_P(Psk, InMemoryHandshake, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithPsk" : "WithoutPsk"; });

}  // namespace
}  // namespace awg::device
