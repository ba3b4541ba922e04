// A peer's Noise IKpsk2 handshake record.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>

#include "awg/device/keys.h"
#include "awg/tai64n/tai64n.h"
#include "base/clock/clock.h"

namespace awg::device {

// Initiator: 0 → 1 → 4 → 0 (keypair derived); responder: 0 → 2 → 3 → 0. A new initiation may
// restart the initiator at 1 from any state, and a newly accepted one sets 2 from any state.
enum class handshakeState : int {
  handshakeZeroed = 0,
  handshakeInitiationCreated = 1,
  handshakeInitiationConsumed = 2,
  handshakeResponseCreated = 3,
  handshakeResponseConsumed = 4,
};

// "handshakeZeroed" and so on; "Handshake(UNKNOWN:7)" for any other value.
std::string ToString(handshakeState s);

// Every field is guarded by `mutex`. Lock order: the device's static identity, then this, then
// the index table, then the peer's keypairs.
struct Handshake {
  handshakeState state = handshakeState::handshakeZeroed;
  mutable std::shared_mutex mutex;
  zivo::base::Key32 hash;      // h
  zivo::base::Key32 chainKey;  // ck
  NoisePresharedKey presharedKey;
  NoisePrivateKey localEphemeral;
  uint32_t localIndex = 0;  // 0: none
  uint32_t remoteIndex = 0;
  NoisePublicKey remoteStatic;
  NoisePublicKey remoteEphemeral;
  // X25519 of the device's private key and remoteStatic; all zero when that product was invalid.
  zivo::base::Key32 precomputedStaticStatic;
  tai64n::Timestamp lastTimestamp;  // the greatest initiation timestamp accepted
  std::optional<zivo::base::SteadyTime> lastInitiationConsumption;
  std::optional<zivo::base::SteadyTime> lastSentHandshake;
};

}  // namespace awg::device
