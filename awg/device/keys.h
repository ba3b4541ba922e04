// The data plane's 32-byte keys and their hex text form.
//
// Every key type wipes itself when destroyed or moved from and compares in constant time; none
// has a printer, so a key cannot end up in a log line by accident.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/random/random.h"

namespace awg::device {

// Loads 64 hex digits of either case; the decoder's errors, or "hex string does not fit the
// slice" for any other length. The key is left unchanged on error.
zivo::base::Result<void> LoadKeyHex(zivo::base::Key32& key, std::string_view text);

class NoisePublicKey : public zivo::base::Key32 {
 public:
  using Key32::Key32;
  zivo::base::Result<void> FromHex(std::string_view text) { return LoadKeyHex(*this, text); }
  // 64 lower-case hex digits.
  std::string ToHex() const;
  bool Equals(const NoisePublicKey& other) const { return *this == other; }
};

class NoisePresharedKey : public zivo::base::Key32 {
 public:
  using Key32::Key32;
  zivo::base::Result<void> FromHex(std::string_view text) { return LoadKeyHex(*this, text); }
  std::string ToHex() const;
};

// The key of header protection; all zero means off.
class HeaderCipherKey : public zivo::base::Key32 {
 public:
  using Key32::Key32;
  zivo::base::Result<void> FromHex(std::string_view text) { return LoadKeyHex(*this, text); }
  std::string ToHex() const;
};

class NoisePrivateKey : public zivo::base::Key32 {
 public:
  using Key32::Key32;

  // Loads like FromHex and clamps the key unless it is all zero (the "no key" value).
  zivo::base::Result<void> FromMaybeZeroHex(std::string_view text);
  std::string ToHex() const;

  // Byte 0 AND 248, byte 31 AND 127 OR 64.
  void Clamp() { zivo::base::ClampPrivateKey(Mutable()); }
  // X25519 with the base point.
  zivo::base::Result<NoisePublicKey> PublicKey() const;
};

// A clamped key of 32 bytes from `random`, or the source's error.
zivo::base::Result<NoisePrivateKey> NewPrivateKey(zivo::base::SecureRandom& random);

// The X25519 product, or "invalid public key" when it is all zero (the peer's key is of low
// order); callers that keep the product keep all zeros then.
zivo::base::Result<zivo::base::Key32> SharedSecret(const NoisePrivateKey& sk,
                                                   const NoisePublicKey& pk);

}  // namespace awg::device

template <>
struct std::hash<awg::device::NoisePublicKey> {
  size_t operator()(const awg::device::NoisePublicKey& k) const noexcept;
};
