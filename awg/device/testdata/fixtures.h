// Test helpers of awg/device: the known answers of make_fixtures.py, scripted random sources and
// a log that keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "awg/device/core.h"
#include "awg/device/framing.h"
#include "awg/device/noise.h"
#include "awg/device/text.h"
#include "base/clock/fake_clock.h"
#include "base/random/random.h"

namespace awg::device::testing {

// Output of testdata/make_fixtures.py (hashlib, the cryptography package, HChaCha20 checked
// against the XChaCha20 draft). Inputs: SHA-256 of a label each.
namespace kat {
inline constexpr std::string_view kInitiatorStatic =
    "483ac9dccb949b68b5403dc4e275aa970eb9d806dcbef2ffe4e48871d4ceecee";
inline constexpr std::string_view kResponderStatic =
    "3b89c555c37e6ed93a5a7a6226b02a3a276fa974d6a963b0ccd654b04365d89a";
inline constexpr std::string_view kPsk =
    "233edfa58c84847712e911572533907dc46771c2af022cea0766b422d44f31e5";
inline constexpr std::string_view kInitiatorEphemeral =
    "620be318ccfe9b1685ba2954a24c1b57f2cec0e57e5e2e0ae7c831e91d14309f";
inline constexpr std::string_view kResponderEphemeral =
    "4f59b20a2e70ef843c89814a5b15c851882fccafd2ffbde0f825b60d0f90f5ae";
inline constexpr std::string_view kHeaderKey =
    "fd8d26c9f83e404703661ca6670a2f68162823c79db4af9488da200af83518c1";
inline constexpr std::string_view kCookieSecret =
    "a4b8bc9be28e21bffa48a48646ee1880d66abecd69bce67c7dee0fae632c9c88";
inline constexpr std::string_view kCookieNonce = "46e084de8b8b38aeb21af018154d0c401f33e99e2f4f1781";
inline constexpr std::string_view kPadding = "b08c9e29be44eb99c1fce1a609c03f16";
// The initiation's timestamp: 2023-11-14T22:13:20.5Z.
inline constexpr std::string_view kTimestamp = "400000006553f10a1d000000";
inline constexpr uint32_t kInitiatorIndex = 0x11223344;
inline constexpr uint32_t kResponderIndex = 0x55667788;
inline constexpr std::string_view kSource = "c00002010000ca6c";
inline constexpr uint32_t kProtectedType = 0x0a0b0c0d;

inline constexpr std::string_view kInitiatorPublic =
    "8bed1fe26bceea3309b65961117a3a24a55898cc9430e68af460c15dcfe3f170";
inline constexpr std::string_view kResponderPublic =
    "b69b0d879873bc32f278336fd14097542ef513798a6042c008d19cd51ed8740d";
inline constexpr std::string_view kInitiation =
    "0100000044332211e91cb54a921625d460fb12619c852bb40a21b4e55077827fd19a9bca6607cd5cd273d6512a10"
    "a6640848105b9e99296cbad5de0f331737b94b51be805afaadc6bfebc48992d21af6b195a5e8efac2d3eb878a0b7"
    "d48edc02c25c8f6aadcb1ebfe8855c1e96e71fd7020ff09c080a04745490c301ed9d88e872c5255200000000000000"
    "000000000000000000";
inline constexpr std::string_view kResponsePsk =
    "02000000887766554433221183b5a6ba9c40fbdba070e69b84ff3d88191fba6b8c604849de918e5a5743ef3c3fb8"
    "39fc510109dee86e0325f75777d72fc6dcadd1a8bf78dacfa08e4613372500000000000000000000000000000000";
inline constexpr std::string_view kInitiatorSendPsk =
    "20a1974ed5cdea37e514a77772d7434b99d0640b277e767af08f13b31a8295dc";
inline constexpr std::string_view kInitiatorReceivePsk =
    "d0d32173e13a250cd60197b7450621cf820c50c8f6a431d44331b029ffb7570d";
inline constexpr std::string_view kResponseNoPsk =
    "02000000887766554433221183b5a6ba9c40fbdba070e69b84ff3d88191fba6b8c604849de918e5a5743ef3c8163"
    "2bf2473d4c8832df046af449348fed7a17fd8140924ff38babbeab0ef6be00000000000000000000000000000000";
inline constexpr std::string_view kInitiatorSendNoPsk =
    "23b479d2c02ff6c2ff538fb2fd2a79159e41a11e9ee02b01dd19a6e18286323f";
inline constexpr std::string_view kInitiatorReceiveNoPsk =
    "f028f4b1f6544188db6ad56845004f4d621ecf309eed156094e6851781585196";
// From the initiator under the psk keys: S4 = kPadding, header key, "hello" padded to 16 bytes,
// counter 0.
inline constexpr std::string_view kTransportDatagram =
    "b08c9e29be44eb99c1fce1a609c03f166a4aabf997afd39254528f5f112dbbb020628326e4dffc80da634d5865f1"
    "dbdacd0e470e0f72d384e8c2afcb03e66262";
inline constexpr std::string_view kCookie = "c5c6b61fd25e0b628dc7f58f50731904";
// The responder's reply to kInitiation from kSource, type 3.
inline constexpr std::string_view kCookieReply =
    "030000004433221146e084de8b8b38aeb21af018154d0c401f33e99e2f4f17819634b0f2583b17ded3ef03d23765"
    "4f44a2e7ead57aa22d26f08093390f916673";
// kInitiation typed kProtectedType, MAC2 from kCookie, after S1 = kPadding, under kHeaderKey.
inline constexpr std::string_view kProtectedInitiation =
    "b08c9e29be44eb99c1fce1a609c03f166346a0f35beb97d6bd4e3a15833b9e6482f29e029702c8a0875cc528aaf2"
    "101ac47aa39568931f1b0c74266cd1aae109a4babe2e0cea8f50f1a79c520a1668aff89e52f9e49fb07800b131f3"
    "1533f7185bdc1852a3427e8298acf4a4a70a311943867316d18df91bc5bcc076e106065685d6a20ae7ecf3bd32ce"
    "d88a2f0b7684d24545097db923730d2679768fb89e36aae0683e";
}  // namespace kat

// The set text in the form the service writes it: the private key, replace_peers, the twenty
// obfuscation keys in the order of their parameter names, then the server peer.
inline std::string ServiceText() {
  return "private_key=" + std::string(kat::kInitiatorStatic) +
         "\n"
         "replace_peers=true\n"
         "content_padding_addition=0-16\n"
         "disable_cookies=0\n"
         "h1=100-200\n"
         "h2=300-400\n"
         "h3=500-600\n"
         "h4=700-800\n"
         "header_protection_key=" +
         std::string(kat::kHeaderKey) +
         "\n"
         "i1=<b 0xc0ffee><r 8>\n"
         "i2=<b 0x01>\n"
         "i3=<r 16><t>\n"
         "i4=<rc 4>\n"
         "i5=<rd 2>\n"
         "jc=3\n"
         "jmax=50\n"
         "jmin=10\n"
         "random_trailers=1\n"
         "s1=20\n"
         "s2=30\n"
         "s3=15\n"
         "s4=12\n"
         "public_key=" +
         std::string(kat::kResponderPublic) +
         "\n"
         "endpoint=127.0.0.1:51820\n"
         "persistent_keepalive_interval=25\n"
         "replace_allowed_ips=true\n"
         "allowed_ip=0.0.0.0/0\n"
         "allowed_ip=::/0\n";
}

inline std::vector<uint8_t> Unhex(std::string_view hex) {
  auto bytes = DecodeHex(hex);
  EXPECT_TRUE(bytes) << bytes.error().Text();
  return bytes ? *bytes : std::vector<uint8_t>();
}

inline std::string Hex(std::span<const uint8_t> bytes) {
  return EncodeHex(bytes);
}

template <class K>
K KeyOf(std::string_view hex) {
  K key;
  EXPECT_TRUE(key.FromHex(hex));
  return key;
}

inline NoisePrivateKey PrivateOf(std::string_view hex) {
  NoisePrivateKey key;
  EXPECT_TRUE(key.FromMaybeZeroHex(hex));
  return key;
}

// Hands out queued byte strings, one per Fill of exactly that size; with the queue empty, bytes
// of a seeded generator. Thread-safe.
class ScriptedRandom final : public zivo::base::SecureRandom {
 public:
  explicit ScriptedRandom(uint64_t seed = 1) : fallback_(seed) {}

  void Push(std::vector<uint8_t> bytes) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(bytes));
  }
  void Push(std::string_view hex) { Push(Unhex(hex)); }
  size_t Queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  zivo::base::Result<void> Fill(std::span<uint8_t> out) override {
    std::unique_lock lock(mu_);
    if (queue_.empty()) {
      lock.unlock();
      return fallback_.Fill(out);
    }
    std::vector<uint8_t> next = std::move(queue_.front());
    queue_.pop_front();
    EXPECT_EQ(next.size(), out.size()) << "scripted random bytes drawn in another order";
    std::copy_n(next.begin(), std::min(next.size(), out.size()), out.begin());
    return {};
  }

 private:
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> queue_;
  zivo::base::SeededRandom fallback_;
};

// Keeps every line, both levels, marked "V " or "E ".
class LogLines {
 public:
  Logger Make() {
    return Logger{[this](std::string_view l) { Add("V ", l); },
                  [this](std::string_view l) { Add("E ", l); }};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void Add(std::string_view level, std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(level) + std::string(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The index bytes that NewIndexForHandshake turns into `index` (little-endian).
inline std::vector<uint8_t> IndexBytes(uint32_t index) {
  return {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 24)};
}

// A wall time whose TAI64N step (2^24 ns) ends 5 ms later, so that an initiation made 10 ms
// after one at this time carries a greater timestamp; its stamp is kat::kTimestamp.
inline constexpr zivo::base::WallTime kStart =
    zivo::base::FakeClock::kDefaultStart + std::chrono::nanoseconds(30 * 16777216 - 5'000'000);

// Two devices with the fixed statics, each with the other as its one running peer, on one fake
// clock and one scripted random source.
struct Pair {
  explicit Pair(bool psk = true, uint64_t seed = 7) : fast(seed) {
    EXPECT_TRUE(initiator.SetIdentity(PrivateOf(kat::kInitiatorStatic)));
    EXPECT_TRUE(responder.SetIdentity(PrivateOf(kat::kResponderStatic)));
    toResponder = *PeerCore::Make(initiator, KeyOf<NoisePublicKey>(kat::kResponderPublic));
    toInitiator = *PeerCore::Make(responder, KeyOf<NoisePublicKey>(kat::kInitiatorPublic));
    for (PeerCore* p : {toResponder.get(), toInitiator.get()}) {
      if (psk)
        p->handshake.presharedKey = KeyOf<NoisePresharedKey>(kat::kPsk);
      p->isRunning = true;
    }
    initiator.lookupPeer = [this](const NoisePublicKey& pk) {
      return pk == toResponder->handshake.remoteStatic ? toResponder : nullptr;
    };
    responder.lookupPeer = [this](const NoisePublicKey& pk) {
      return pk == toInitiator->handshake.remoteStatic ? toInitiator : nullptr;
    };
  }

  // Both sides' settings at once, as both ends of a tunnel must agree.
  template <class F>
  void Configure(F&& f) {
    f(initiator.settings);
    f(responder.settings);
  }

  zivo::base::FakeClock clock{kStart};
  ScriptedRandom random;
  zivo::base::SeededRandom fast;
  LogLines log;
  DeviceCore initiator{log.Make(), clock, random, fast};
  DeviceCore responder{log.Make(), clock, random, fast};
  std::shared_ptr<PeerCore> toResponder;  // the initiator's peer
  std::shared_ptr<PeerCore> toInitiator;  // the responder's peer
};

// What the handshake worker does with a received datagram: classify and unmask, check MAC1,
// decode, set the kind number, consume. Null when any step refuses it.
inline std::shared_ptr<PeerCore> ReceiveHandshake(DeviceCore& device,
                                                  std::vector<uint8_t> datagram) {
  auto c = ClassifyDatagram(device, datagram);
  if (!c)
    return nullptr;
  auto msg = std::span<const uint8_t>(datagram).subspan(c->offset, c->size);
  if (!device.cookieChecker.CheckMAC1(msg))
    return nullptr;
  if (c->kind == kMessageInitiationType) {
    auto m = MessageInitiation::Unmarshal(msg.first<kMessageInitiationSize>());
    m.Type = kMessageInitiationType;
    return ConsumeMessageInitiation(device, m);
  }
  if (c->kind == kMessageResponseType) {
    auto m = MessageResponse::Unmarshal(msg.first<kMessageResponseSize>());
    m.Type = kMessageResponseType;
    return ConsumeMessageResponse(device, m);
  }
  return nullptr;
}

inline std::vector<uint8_t> InitiationFrom(DeviceCore& device, std::shared_ptr<PeerCore> peer) {
  auto msg = CreateMessageInitiation(device, peer);
  EXPECT_TRUE(msg) << msg.error().Text();
  if (!msg)
    return {};
  auto d = BuildInitiationDatagram(device, *peer, *msg);
  EXPECT_TRUE(d) << d.error().Text();
  return d ? *d : std::vector<uint8_t>();
}

inline std::vector<uint8_t> ResponseFrom(DeviceCore& device, std::shared_ptr<PeerCore> peer) {
  auto msg = CreateMessageResponse(device, peer);
  EXPECT_TRUE(msg) << msg.error().Text();
  if (!msg)
    return {};
  auto d = BuildResponseDatagram(device, *peer, *msg);
  EXPECT_TRUE(d) << d.error().Text();
  return d ? *d : std::vector<uint8_t>();
}

// A whole handshake from `a` (whose peer is `ap`) to `b` (whose peer is `bp`), keypairs derived
// on both sides. False when a step is refused.
inline bool CompleteHandshake(DeviceCore& a, const std::shared_ptr<PeerCore>& ap, DeviceCore& b,
                              const std::shared_ptr<PeerCore>& bp) {
  if (ReceiveHandshake(b, InitiationFrom(a, ap)) != bp)
    return false;
  auto response = ResponseFrom(b, bp);
  if (!BeginSymmetricSession(b, *bp))
    return false;
  if (ReceiveHandshake(a, response) != ap)
    return false;
  return BeginSymmetricSession(a, *ap).has_value();
}

// Seals `text` from `from` to the peer of keypair `kp` and opens it at `to`: the plaintext it
// received (with its padding zeros), or an error text.
inline std::string Transport(DeviceCore& from, PeerCore& fromPeer, Keypair& kp, DeviceCore& to,
                             std::string_view text) {
  std::array<uint8_t, kMaxMessageSize> buf{};
  size_t offset = from.settings.paddings.transport.load() + kMessageTransportHeaderSize;
  std::copy(text.begin(), text.end(), buf.begin() + offset);
  auto n =
      SealTransport(from, fromPeer, kp, buf, offset, text.size(), 1420, kp.sendNonce.fetch_add(1));
  if (!n)
    return "seal: " + n.error().Text();
  std::vector<uint8_t> datagram(buf.begin(), buf.begin() + *n);
  auto c = ClassifyDatagram(to, datagram);
  if (!c || c->kind != kMessageTransportType)
    return "not classified as transport";
  auto msg = std::span<uint8_t>(datagram).subspan(c->offset, c->size);
  auto entry = to.indexTable.Lookup(TransportReceiver(msg));
  if (!entry.keypair)
    return "no keypair for the receiver index";
  auto len = OpenTransport(*entry.keypair, msg);
  if (!len)
    return "open: " + len.error().Text();
  if (!entry.keypair->replayFilter.ValidateCounter(TransportCounter(msg), UINT64_MAX - 8192)) {
    return "replayed counter";
  }
  ReceivedWithKeypair(to, *entry.peer, entry.keypair.get());
  return std::string(msg.begin() + kMessageTransportOffsetContent,
                     msg.begin() + kMessageTransportOffsetContent + *len);
}

}  // namespace awg::device::testing
