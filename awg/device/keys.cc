/*
 * Converts 32-byte keys to and from hex text, makes and derives X25519 keys, and hashes public
 * keys for unordered containers. Every hex load goes through LoadKeyHex and LoadExactHex, and
 * every printer through EncodeHex over a KeyView, so all four key types share one text form. A
 * private key is clamped after a random fill and after a hex load, except when the loaded key is
 * all zero.
 */
#include "awg/device/keys.h"

#include <cstring>

#include "awg/device/text.h"

namespace awg::device {

using zivo::base::Error;
using zivo::base::Key32;
using zivo::base::KeyView;
using zivo::base::Result;

Result<void> LoadKeyHex(Key32& key, std::string_view text) {
  return LoadExactHex(key.Mutable(), text);
}

std::string NoisePublicKey::ToHex() const {
  return EncodeHex(KeyView(*this));
}
std::string NoisePresharedKey::ToHex() const {
  return EncodeHex(KeyView(*this));
}
std::string HeaderCipherKey::ToHex() const {
  return EncodeHex(KeyView(*this));
}
std::string NoisePrivateKey::ToHex() const {
  return EncodeHex(KeyView(*this));
}

Result<void> NoisePrivateKey::FromMaybeZeroHex(std::string_view text) {
  ZIVO_TRY(LoadKeyHex(*this, text));
  // All zero is left as loaded, because clamping ORs 64 into byte 31 and would turn the "no key"
  // value into a nonzero key.
  if (!IsZero())
    Clamp();
  return {};
}

Result<NoisePublicKey> NoisePrivateKey::PublicKey() const {
  auto pub = ZIVO_TRY(zivo::base::X25519PublicKey(*this));
  return NoisePublicKey(pub);
}

Result<NoisePrivateKey> NewPrivateKey(zivo::base::SecureRandom& random) {
  NoisePrivateKey key;
  ZIVO_TRY(random.Fill(key.Mutable()));
  // Clamped here, so a new key has the same form as one loaded with FromMaybeZeroHex.
  key.Clamp();
  return key;
}

Result<Key32> SharedSecret(const NoisePrivateKey& sk, const NoisePublicKey& pk) {
  auto product = zivo::base::X25519(sk, pk);
  // Only the all-zero-product error is rewrapped as "invalid public key", keeping the library
  // error as its cause; other errors and a good product pass through unchanged.
  if (!product && product.error().Is(zivo::base::kErrZeroSharedSecret)) {
    return zivo::base::Fail(Error::WithCause("invalid public key", product.error()));
  }
  return product;
}

}  // namespace awg::device

size_t std::hash<awg::device::NoisePublicKey>::operator()(
    const awg::device::NoisePublicKey& k) const noexcept {
  // Public keys are not secret, and they are uniformly distributed: any 8 bytes make a hash.
  size_t h;
  // Takes the first sizeof(size_t) bytes, which is 8 on a 64-bit build; memcpy avoids an unaligned
  // load from the key bytes.
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}
