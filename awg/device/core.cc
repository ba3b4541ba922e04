#include "awg/device/core.h"

#include <mutex>

namespace awg::device {

using zivo::base::Result;

namespace {

// The base64 character of a 6-bit value, by arithmetic instead of a table look-up.
char Base64Char(unsigned v) {
  int x = static_cast<int>(v);
  int d = 'A';
  d += ((25 - x) >> 8) & 6;
  d -= ((51 - x) >> 8) & 75;
  d -= ((61 - x) >> 8) & 15;
  d += ((62 - x) >> 8) & 3;
  return static_cast<char>(x + d);
}

std::string ShortName(const NoisePublicKey& pk) {
  const uint8_t* b = pk.data();
  std::string s = "peer(";
  s += Base64Char(b[0] >> 2);
  s += Base64Char((b[0] & 3) << 4 | b[1] >> 4);
  s += Base64Char((b[1] & 15) << 2 | b[2] >> 6);
  s += Base64Char(b[2] & 63);
  s += "\u2026";
  // Characters 40-43 of 44: the last of the tenth group of three bytes, then the two-byte tail.
  s += Base64Char(b[29] & 63);
  s += Base64Char(b[30] >> 2);
  s += Base64Char((b[30] & 3) << 4 | b[31] >> 4);
  s += Base64Char((b[31] & 15) << 2);
  s += ")";
  return s;
}

}  // namespace

PeerCore::PeerCore(zivo::base::Clock& clock, const NoisePublicKey& pk)
    : cookieGenerator(clock), name_(ShortName(pk)) {}

Result<void> PeerCore::Setup(DeviceCore& device, const NoisePublicKey& pk) {
  ZIVO_TRY(cookieGenerator.Init(pk));
  std::unique_lock lock(handshake.mutex);
  auto product = SharedSecret(device.staticIdentity.privateKey, pk);
  // An invalid product stays all zero, and the handshake refuses it.
  handshake.precomputedStaticStatic = product ? *product : zivo::base::Key32();
  handshake.remoteStatic = pk;
  return {};
}

Result<std::shared_ptr<PeerCore>> PeerCore::Make(DeviceCore& device, const NoisePublicKey& pk) {
  std::shared_ptr<PeerCore> peer(new PeerCore(device.clock, pk));
  std::shared_lock identity(device.staticIdentity.mutex);
  ZIVO_TRY(peer->Setup(device, pk));
  return peer;
}

DeviceCore::DeviceCore(Logger log, zivo::base::Clock& clock, zivo::base::SecureRandom& secure,
                       zivo::base::FastRandom& fast)
    : log(std::move(log)),
      clock(clock),
      secure(secure),
      fast(fast),
      indexTable(secure),
      cookieChecker(clock, secure) {}

Result<void> DeviceCore::SetIdentity(const NoisePrivateKey& sk) {
  NoisePublicKey pk = ZIVO_TRY(sk.PublicKey());
  std::unique_lock lock(staticIdentity.mutex);
  staticIdentity.privateKey = sk;
  staticIdentity.publicKey = pk;
  return cookieChecker.Init(pk);
}

}  // namespace awg::device
