/*
 * Runs both sides of a Noise IKpsk2 handshake over BLAKE2s, X25519 and ChaCha20-Poly1305, then
 * turns the finished handshake into a transport keypair. The hash h and chaining key ck start from
 * two constants that are hashed once. MixHash, MixKey and the KDF functions advance them through
 * each message, and the results are stored in the peer's Handshake record along with a state. The
 * calls must run in order: initiation created (initiator), initiation consumed then response
 * created (responder), response consumed (initiator), then BeginSymmetricSession on each side.
 * Consume paths do their crypto on copies under a read lock and check again under the write lock
 * before storing. ReceivedWithKeypair later promotes the responder's waiting keypair.
 */
#include "awg/device/noise.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

namespace awg::device {

using zivo::base::ByteView;
using zivo::base::Digest32;
using zivo::base::Error;
using zivo::base::Fail;
using zivo::base::Key32;
using zivo::base::Result;

namespace {

constexpr std::string_view kNoiseConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
// The protocol's identifier string, mixed into the initial hash.
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// Minimum spacing between two accepted initiations of one peer; the check uses <=, so a gap of
// exactly 20 ms still counts as a flood.
constexpr auto kHandshakeInitiationRate = std::chrono::milliseconds(20);
// Every Seal and Open here uses this nonce; each call gets a key k that a KDF derives just before
// it.
const zivo::base::Nonce12 kZeroNonce{};

ByteView Bytes(std::string_view s) {
  // Borrows the string's bytes without copying, so the string must outlive the view; the constants
  // here are static.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Used only for the two static constants, whose initialisers have no Result to pass an error up
// through.
Digest32 HashOrAbort(std::initializer_list<ByteView> parts) {
  auto d = zivo::base::Blake2s256(parts);
  // Without BLAKE2s nothing of the protocol works; there is nothing to fall back to.
  if (!d)
    std::abort();
  return *d;
}

// The whole of `dst` (plaintext.size() + 16 bytes) is the sealed plaintext and its tag.
Result<void> Seal(std::span<uint8_t> dst, const Key32& key, ByteView plaintext, const Key32& h) {
  // Copying first lets the seal encrypt in place, with h as associated data; an empty plaintext
  // leaves dst as just the 16-byte tag.
  std::copy(plaintext.begin(), plaintext.end(), dst.begin());
  ZIVO_TRY(zivo::base::ChaChaPolySeal(key, kZeroNonce, dst, plaintext.size(), h));
  return {};
}

// Opens `sealed` into `dst` (sealed.size() - 16 bytes); false when it does not authenticate.
bool Open(std::span<uint8_t> dst, const Key32& key, ByteView sealed, const Key32& h) {
  // Fixed scratch space: sealed must be at most 64 bytes.
  std::array<uint8_t, 64> buf;
  auto work = std::span(buf).first(sealed.size());
  std::copy(sealed.begin(), sealed.end(), work.begin());
  auto n = zivo::base::ChaChaPolyOpen(key, kZeroNonce, work, h);
  // The opened length must equal dst.size(), so a message that authenticates but has the wrong
  // length is still refused; for Empty, 16 sealed bytes must give 0.
  bool ok = n && *n == dst.size();
  if (ok)
    std::copy_n(work.begin(), dst.size(), dst.begin());
  // Wiped on both outcomes, so no decrypted bytes stay on the stack.
  zivo::base::Wipe(work);
  return ok;
}

}  // namespace

const Digest32& InitialChainKey() {
  // A function-local static, computed once on first use; C++ makes this initialisation
  // thread-safe.
  static const Digest32 ck = HashOrAbort({Bytes(kNoiseConstruction)});
  return ck;
}

const Digest32& InitialHash() {
  // Depends on InitialChainKey: it is the hash of the chaining key followed by the identifier.
  static const Digest32 h = HashOrAbort({InitialChainKey(), Bytes(kIdentifier)});
  return h;
}

Result<void> HMAC1(Key32& out, ByteView key, ByteView input) {
  auto mac = ZIVO_TRY(zivo::base::HmacBlake2s(key, input));
  out = Key32(mac);
  // out keeps its own copy, so the intermediate digest is wiped.
  zivo::base::Wipe(mac);
  return {};
}

Result<void> HMAC2(Key32& out, ByteView key, ByteView input1, ByteView input2) {
  auto mac = ZIVO_TRY(zivo::base::HmacBlake2s(key, {input1, input2}));
  out = Key32(mac);
  zivo::base::Wipe(mac);
  return {};
}

namespace {

// T0 = HMAC1(key, input); T1 = HMAC1(T0, 1); Ti = HMAC2(T0, Ti-1, i). T0 is computed before any
// output is written, so an output may be the key.
Result<void> Kdf(std::span<Key32* const> outs, ByteView key, ByteView input) {
  Key32 t0;
  ZIVO_TRY(HMAC1(t0, key, input));
  Key32 prev;
  for (size_t i = 0; i < outs.size(); ++i) {
    // The counter byte is 1, 2 and 3 for the at most three outputs that KDF1 to KDF3 ask for.
    const uint8_t n = static_cast<uint8_t>(i + 1);
    if (i == 0) {
      ZIVO_TRY(HMAC1(prev, t0, ByteView(&n, 1)));
    } else {
      // prev is both input and output; HMAC2 finishes the MAC before it assigns out.
      ZIVO_TRY(HMAC2(prev, t0, prev, ByteView(&n, 1)));
    }
    *outs[i] = prev;
  }
  return {};
}

}  // namespace

Result<void> KDF1(Key32& t1, ByteView key, ByteView input) {
  Key32* outs[] = {&t1};
  return Kdf(outs, key, input);
}

Result<void> KDF2(Key32& t1, Key32& t2, ByteView key, ByteView input) {
  Key32* outs[] = {&t1, &t2};
  return Kdf(outs, key, input);
}

Result<void> KDF3(Key32& t1, Key32& t2, Key32& t3, ByteView key, ByteView input) {
  Key32* outs[] = {&t1, &t2, &t3};
  return Kdf(outs, key, input);
}

Result<void> MixHash(Key32& h, ByteView data) {
  auto d = ZIVO_TRY(zivo::base::Blake2s256({ByteView(h), data}));
  h = Key32(d);
  zivo::base::Wipe(d);
  return {};
}

Result<void> MixKey(Key32& ck, ByteView data) {
  // ck is both key and output, which Kdf allows.
  return KDF1(ck, ck, data);
}

Result<MessageInitiation> CreateMessageInitiation(DeviceCore& device,
                                                  const std::shared_ptr<PeerCore>& peer) {
  // Locks are taken in the header's order: identity before handshake.
  std::shared_lock identity(device.staticIdentity.mutex);
  Handshake& hs = peer->handshake;
  std::unique_lock lock(hs.mutex);

  // Computed on copies: a failure leaves the record as it was.
  Key32 h(InitialHash());
  Key32 ck(InitialChainKey());
  NoisePrivateKey ephemeral = ZIVO_TRY(NewPrivateKey(device.secure));
  // IK: the initiator already knows the responder's static key and mixes it first; the responder
  // mirrors this in ConsumeMessageInitiation.
  ZIVO_TRY(MixHash(h, hs.remoteStatic));

  MessageInitiation msg;
  // The type comes from the device's init header setting, not from a fixed kind number.
  msg.Type = device.settings.headers.init.Load().PickOne(device.fast);
  NoisePublicKey ephemeralPublic = ZIVO_TRY(ephemeral.PublicKey());
  std::copy(ephemeralPublic.begin(), ephemeralPublic.end(), msg.Ephemeral.begin());
  ZIVO_TRY(MixKey(ck, msg.Ephemeral));
  ZIVO_TRY(MixHash(h, msg.Ephemeral));

  Key32 k;
  // es: our new ephemeral with the peer's static key.
  Key32 ss = ZIVO_TRY(SharedSecret(ephemeral, hs.remoteStatic));
  ZIVO_TRY(KDF2(ck, k, ck, ss));
  ZIVO_TRY(Seal(msg.Static, k, device.staticIdentity.publicKey, h));
  ZIVO_TRY(MixHash(h, msg.Static));

  // An all-zero static-static product means the peer's public key is invalid (small order or
  // zero).
  if (hs.precomputedStaticStatic.IsZero())
    return Fail("invalid public key");
  ZIVO_TRY(KDF2(ck, k, ck, hs.precomputedStaticStatic));
  tai64n::Timestamp timestamp = tai64n::Stamp(device.clock.Now());
  ZIVO_TRY(Seal(msg.Timestamp, k, timestamp.bytes, h));

  // The old index is deleted so that responses to an earlier initiation no longer find this
  // handshake; the field is reset before the new index is allocated so a failure doesn't leave a
  // deleted index behind.
  device.indexTable.Delete(hs.localIndex);
  hs.localIndex = 0;
  hs.localIndex = ZIVO_TRY(device.indexTable.NewIndexForHandshake(peer, &hs));
  msg.Sender = hs.localIndex;

  ZIVO_TRY(MixHash(h, msg.Timestamp));
  // The record takes the new values only after every fallible crypto step has succeeded.
  hs.hash = h;
  hs.chainKey = ck;
  hs.localEphemeral = std::move(ephemeral);
  hs.state = handshakeState::handshakeInitiationCreated;
  return msg;
}

std::shared_ptr<PeerCore> ConsumeMessageInitiation(DeviceCore& device,
                                                   const MessageInitiation& msg) {
  if (msg.Type != kMessageInitiationType)
    return nullptr;
  std::shared_lock identity(device.staticIdentity.mutex);

  Key32 h(InitialHash());
  Key32 ck(InitialChainKey());
  // The responder mixes its own static key, matching the initiator's MixHash of remoteStatic.
  if (!MixHash(h, device.staticIdentity.publicKey))
    return nullptr;
  if (!MixHash(h, msg.Ephemeral))
    return nullptr;
  if (!MixKey(ck, msg.Ephemeral))
    return nullptr;

  Key32 k;
  NoisePublicKey ephemeral{zivo::base::KeyView(msg.Ephemeral)};
  // Fails for a small-order ephemeral such as all zeros.
  auto ss = SharedSecret(device.staticIdentity.privateKey, ephemeral);
  if (!ss)
    return nullptr;
  if (!KDF2(ck, k, ck, *ss))
    return nullptr;
  NoisePublicKey peerPK;
  // Opening Static yields the initiator's public key; any tampered byte fails authentication.
  if (!Open(peerPK.Mutable(), k, msg.Static, h))
    return nullptr;
  if (!MixHash(h, msg.Static))
    return nullptr;

  // If lookupPeer is unset, no peer can be found and the message is refused.
  std::shared_ptr<PeerCore> peer = device.lookupPeer ? device.lookupPeer(peerPK) : nullptr;
  if (!peer || !peer->isRunning.load())
    return nullptr;
  Handshake& hs = peer->handshake;

  tai64n::Timestamp timestamp;
  // Steady time drives the flood check; the wall-clock timestamp inside the message drives the
  // replay check.
  zivo::base::SteadyTime now = device.clock.Steady();
  // The checks of the record: the timestamp must be newer than any accepted, and the last
  // accepted initiation more than 20 ms ago.
  auto fresh = [&] {
    if (!timestamp.After(hs.lastTimestamp)) {
      device.log.Verbosef("{} - ConsumeMessageInitiation: handshake replay @ {}", peer->String(),
                          timestamp.String());
      return false;
    }
    if (hs.lastInitiationConsumption &&
        now - *hs.lastInitiationConsumption <= kHandshakeInitiationRate) {
      device.log.Verbosef("{} - ConsumeMessageInitiation: handshake flood", peer->String());
      return false;
    }
    return true;
  };
  {
    // A shared lock lets several workers do the crypto for one peer at once.
    std::shared_lock lock(hs.mutex);
    if (hs.precomputedStaticStatic.IsZero())
      return nullptr;
    if (!KDF2(ck, k, ck, hs.precomputedStaticStatic))
      return nullptr;
    if (!Open(timestamp.bytes, k, msg.Timestamp, h))
      return nullptr;
    if (!MixHash(h, msg.Timestamp))
      return nullptr;
    if (!fresh())
      return nullptr;
  }

  std::unique_lock lock(hs.mutex);
  // Another worker may have accepted an initiation of this peer since the read lock was let go.
  if (!fresh())
    return nullptr;
  hs.hash = h;
  hs.chainKey = ck;
  hs.remoteIndex = msg.Sender;
  hs.remoteEphemeral = ephemeral;
  hs.lastTimestamp = timestamp;
  // The next initiation's flood check measures from this accept time.
  hs.lastInitiationConsumption = now;
  hs.state = handshakeState::handshakeInitiationConsumed;
  return peer;
}

Result<MessageResponse> CreateMessageResponse(DeviceCore& device,
                                              const std::shared_ptr<PeerCore>& peer) {
  // Takes no identity lock: only keys already in the handshake record are used.
  Handshake& hs = peer->handshake;
  std::unique_lock lock(hs.mutex);
  if (hs.state != handshakeState::handshakeInitiationConsumed) {
    return Fail("handshake initiation must be consumed first");
  }

  // The same index replacement as in CreateMessageInitiation.
  device.indexTable.Delete(hs.localIndex);
  hs.localIndex = 0;
  hs.localIndex = ZIVO_TRY(device.indexTable.NewIndexForHandshake(peer, &hs));

  MessageResponse msg;
  msg.Type = device.settings.headers.response.Load().PickOne(device.fast);
  msg.Sender = hs.localIndex;
  msg.Receiver = hs.remoteIndex;

  NoisePrivateKey ephemeral = ZIVO_TRY(NewPrivateKey(device.secure));
  NoisePublicKey ephemeralPublic = ZIVO_TRY(ephemeral.PublicKey());
  std::copy(ephemeralPublic.begin(), ephemeralPublic.end(), msg.Ephemeral.begin());
  Key32 h = hs.hash;
  Key32 ck = hs.chainKey;
  ZIVO_TRY(MixHash(h, msg.Ephemeral));
  ZIVO_TRY(MixKey(ck, msg.Ephemeral));
  {
    // ee and then se; the scope limits how long ss lives.
    Key32 ss = ZIVO_TRY(SharedSecret(ephemeral, hs.remoteEphemeral));
    ZIVO_TRY(MixKey(ck, ss));
    ss = ZIVO_TRY(SharedSecret(ephemeral, hs.remoteStatic));
    ZIVO_TRY(MixKey(ck, ss));
  }

  Key32 tau, k;
  // The preshared key is mixed in: tau goes into the hash and k seals the empty payload.
  ZIVO_TRY(KDF3(ck, tau, k, ck, hs.presharedKey));
  ZIVO_TRY(MixHash(h, tau));
  // Empty is only a tag, which authenticates the whole transcript h.
  ZIVO_TRY(Seal(msg.Empty, k, {}, h));
  ZIVO_TRY(MixHash(h, msg.Empty));

  hs.hash = h;
  hs.chainKey = ck;
  hs.localEphemeral = std::move(ephemeral);
  hs.state = handshakeState::handshakeResponseCreated;
  return msg;
}

std::shared_ptr<PeerCore> ConsumeMessageResponse(DeviceCore& device, const MessageResponse& msg) {
  if (msg.Type != kMessageResponseType)
    return nullptr;
  // The Receiver is our own index; a handshake entry carries the handshake and its peer.
  IndexTableEntry entry = device.indexTable.Lookup(msg.Receiver);
  if (entry.handshake == nullptr || !entry.peer)
    return nullptr;
  Handshake& hs = *entry.handshake;

  // The identity before the handshake, as on every other path.
  std::shared_lock identity(device.staticIdentity.mutex);
  NoisePublicKey ephemeral{zivo::base::KeyView(msg.Ephemeral)};
  Key32 h, ck;
  {
    std::shared_lock lock(hs.mutex);
    if (hs.state != handshakeState::handshakeInitiationCreated)
      return nullptr;
    h = hs.hash;
    ck = hs.chainKey;
    if (!MixHash(h, msg.Ephemeral))
      return nullptr;
    if (!MixKey(ck, msg.Ephemeral))
      return nullptr;
    // ee with our stored ephemeral, then se with our static key: the responder's two products as
    // seen from this side.
    auto ss = SharedSecret(hs.localEphemeral, ephemeral);
    if (!ss || !MixKey(ck, *ss))
      return nullptr;
    ss = SharedSecret(device.staticIdentity.privateKey, ephemeral);
    if (!ss || !MixKey(ck, *ss))
      return nullptr;

    Key32 tau, k;
    if (!KDF3(ck, tau, k, ck, hs.presharedKey))
      return nullptr;
    if (!MixHash(h, tau))
      return nullptr;
    // An empty dst means the opened plaintext must be exactly 0 bytes.
    if (!Open({}, k, msg.Empty, h))
      return nullptr;
    if (!MixHash(h, msg.Empty))
      return nullptr;
  }

  std::unique_lock lock(hs.mutex);
  // Still waiting for this very response: no other response was taken and no new initiation made
  // since the read lock was let go.
  if (hs.state != handshakeState::handshakeInitiationCreated || hs.localIndex != msg.Receiver) {
    return nullptr;
  }
  hs.hash = h;
  hs.chainKey = ck;
  hs.remoteIndex = msg.Sender;
  hs.state = handshakeState::handshakeResponseConsumed;
  return entry.peer;
}

Result<void> BeginSymmetricSession(DeviceCore& device, PeerCore& peer) {
  Handshake& hs = peer.handshake;
  std::unique_lock lock(hs.mutex);

  Key32 sendKey, receiveKey;
  bool isInitiator;
  if (hs.state == handshakeState::handshakeResponseConsumed) {
    // The initiator sends with the first output and the responder receives with it, so the two
    // sides' keys pair up.
    ZIVO_TRY(KDF2(sendKey, receiveKey, hs.chainKey, {}));
    isInitiator = true;
  } else if (hs.state == handshakeState::handshakeResponseCreated) {
    ZIVO_TRY(KDF2(receiveKey, sendKey, hs.chainKey, {}));
    isInitiator = false;
  } else {
    return Fail("invalid state for keypair derivation: {}", ToString(hs.state));
  }

  auto send = ZIVO_TRY(TransportAead::Create(sendKey));
  auto receive = ZIVO_TRY(TransportAead::Create(receiveKey));
  // The raw keys are wiped once the AEAD contexts exist.
  sendKey.Wipe();
  receiveKey.Wipe();
  auto keypair = std::make_shared<Keypair>(std::move(send), std::move(receive));
  keypair->created = device.clock.Steady();
  keypair->isInitiator = isInitiator;
  keypair->localIndex = hs.localIndex;
  keypair->remoteIndex = hs.remoteIndex;

  hs.chainKey.Wipe();
  hs.hash.Wipe();
  hs.localEphemeral.Wipe();
  // Wiping the secrets and zeroing the state makes a second call for this handshake fail.
  hs.state = handshakeState::handshakeZeroed;

  // From here the index resolves to the keypair rather than the handshake.
  device.indexTable.SwapIndexForKeypair(hs.localIndex, keypair);
  hs.localIndex = 0;

  Keypairs& kp = peer.keypairs;
  std::unique_lock keypairs(kp.mutex);
  std::shared_ptr<Keypair> previous = kp.previous;
  std::shared_ptr<Keypair> next = kp.Next();
  std::shared_ptr<Keypair> current = kp.current;
  // The initiator uses its new keypair at once. A pending next becomes previous and the old
  // current's index is dropped; otherwise current moves to previous. Example: holding next b3 and
  // current b1 gives previous b3, current b4, and b1 dropped.
  if (isInitiator) {
    if (next) {
      kp.SetNext(nullptr);
      kp.previous = next;
      if (current)
        device.indexTable.Delete(current->localIndex);
    } else {
      kp.previous = current;
    }
    if (previous)
      device.indexTable.Delete(previous->localIndex);
    kp.current = keypair;
  } else {
    // The responder waits for the initiator's first packet under the new keys
    // (ReceivedWithKeypair).
    kp.SetNext(keypair);
    // An unconfirmed next that is replaced loses its index; current is kept until the initiator's
    // first packet arrives.
    if (next)
      device.indexTable.Delete(next->localIndex);
    kp.previous = nullptr;
    if (previous)
      device.indexTable.Delete(previous->localIndex);
  }
  return {};
}

bool ReceivedWithKeypair(DeviceCore& device, PeerCore& peer, const Keypair* keypair) {
  Keypairs& kp = peer.keypairs;
  // A cheap check without the lock for each packet; it is repeated under the lock because another
  // thread may have promoted next meanwhile.
  if (keypair == nullptr || kp.NextUnlocked() != keypair)
    return false;
  std::unique_lock lock(kp.mutex);
  if (kp.Next().get() != keypair)
    return false;
  // Promotion: the old previous's index is dropped, current becomes previous and next becomes
  // current.
  if (kp.previous)
    device.indexTable.Delete(kp.previous->localIndex);
  kp.previous = kp.current;
  kp.current = kp.Next();
  kp.SetNext(nullptr);
  return true;
}

}  // namespace awg::device
