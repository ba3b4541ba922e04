// The Noise IKpsk2 handshake (X25519, ChaCha20-Poly1305, BLAKE2s) and the keypairs it yields.
//
// Create functions return errors for the send path to log; consume functions return the peer, or
// null when they refuse the message, and say why only in the verbose log of a replay or flood.
// The MACs are not touched here (cookie.h). Thread-safe under the locks of the records, taken in
// the order: the device's static identity, a handshake, the index table, the keypairs.
#pragma once

#include <memory>

#include "awg/device/core.h"
#include "awg/device/messages.h"
#include "base/crypto/crypto.h"

namespace awg::device {

// The construction's name and the protocol's identifier, hashed once.
const zivo::base::Digest32& InitialChainKey();
const zivo::base::Digest32& InitialHash();

// HMAC over BLAKE2s-256 and the key derivation built on it. Outputs may be the key itself.
zivo::base::Result<void> HMAC1(zivo::base::Key32& out, zivo::base::ByteView key,
                               zivo::base::ByteView input);
zivo::base::Result<void> HMAC2(zivo::base::Key32& out, zivo::base::ByteView key,
                               zivo::base::ByteView input1, zivo::base::ByteView input2);
zivo::base::Result<void> KDF1(zivo::base::Key32& t1, zivo::base::ByteView key,
                              zivo::base::ByteView input);
zivo::base::Result<void> KDF2(zivo::base::Key32& t1, zivo::base::Key32& t2,
                              zivo::base::ByteView key, zivo::base::ByteView input);
zivo::base::Result<void> KDF3(zivo::base::Key32& t1, zivo::base::Key32& t2, zivo::base::Key32& t3,
                              zivo::base::ByteView key, zivo::base::ByteView input);
// h = BLAKE2s-256(h ‖ data); ck = KDF1(ck, data).
zivo::base::Result<void> MixHash(zivo::base::Key32& h, zivo::base::ByteView data);
zivo::base::Result<void> MixKey(zivo::base::Key32& ck, zivo::base::ByteView data);

// Under the identity read lock and the handshake write lock: a new initiation to `peer`, typed
// with a value drawn from H1, its MACs left zero. "invalid public key" when the peer's key gives
// an all-zero product.
zivo::base::Result<MessageInitiation> CreateMessageInitiation(
    DeviceCore& device, const std::shared_ptr<PeerCore>& peer);
// `msg.Type` must be the kind number 1. Refused: a bad Static or Timestamp, an unknown or stopped
// peer, an all-zero product, a timestamp not after the last accepted one (replay), or one within
// 20 ms of the last accepted initiation (flood); the last two are checked again under the write
// lock before the record is updated.
std::shared_ptr<PeerCore> ConsumeMessageInitiation(DeviceCore& device,
                                                   const MessageInitiation& msg);
// After an accepted initiation: the response, typed with a value drawn from H2.
zivo::base::Result<MessageResponse> CreateMessageResponse(DeviceCore& device,
                                                          const std::shared_ptr<PeerCore>& peer);
// `msg.Type` must be 2 and `Receiver` must name a handshake that is still waiting for exactly
// this response (state 1 under the same index, checked again before the update).
std::shared_ptr<PeerCore> ConsumeMessageResponse(DeviceCore& device, const MessageResponse& msg);

// Derives the keypair of a finished handshake (state 4: initiator, 3: responder), wipes the
// handshake and rotates the peer's keypairs.
zivo::base::Result<void> BeginSymmetricSession(DeviceCore& device, PeerCore& peer);
// For every authenticated transport packet: true when `keypair` was `next` and has just become
// `current`.
bool ReceivedWithKeypair(DeviceCore& device, PeerCore& peer, const Keypair* keypair);

}  // namespace awg::device
