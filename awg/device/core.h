// The device and peer state that the handshake, the cookies and the framing work on, before the
// device itself exists. `Device` owns a DeviceCore and each `Peer` is a PeerCore; the wire code
// takes these and nothing else. No threads, no sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "awg/device/cookie.h"
#include "awg/device/handshake.h"
#include "awg/device/index_table.h"
#include "awg/device/keypair.h"
#include "awg/device/keys.h"
#include "awg/device/logger.h"
#include "awg/device/settings.h"
#include "base/clock/clock.h"
#include "base/random/random.h"

namespace awg::device {

class DeviceCore;

// The datagram length up to which random trailers and content padding may fill a datagram to a
// peer, until the path proves longer ones.
inline constexpr uint32_t kDefaultUdpWindow = 500;

// The device's X25519 key pair. Lock order: this before the peer map and any handshake.
struct StaticIdentity {
  mutable std::shared_mutex mutex;
  NoisePrivateKey privateKey;  // all zero until set
  NoisePublicKey publicKey;
};

class PeerCore {
 public:
  // A peer of `device` with public key `pk` (not running): its precomputed static-static product
  // under the device's identity read lock (all zero when invalid, refused later), its cookie
  // generator's keys, and a window of 500. Fails only when the library does.
  static zivo::base::Result<std::shared_ptr<PeerCore>> Make(DeviceCore& device,
                                                            const NoisePublicKey& pk);
  virtual ~PeerCore() = default;

  // "peer(" + characters 1-4 + "…" + characters 40-43 of the key's base64 + ")", computed
  // without table look-ups on key bytes.
  const std::string& String() const { return name_; }

  std::atomic<bool> isRunning{false};
  Keypairs keypairs;
  Handshake handshake;
  CookieGenerator cookieGenerator;
  std::atomic<uint32_t> udpWindow{kDefaultUdpWindow};

 protected:
  PeerCore(zivo::base::Clock& clock, const NoisePublicKey& pk);
  // Make's part after construction, for types that build on this one; the caller holds the
  // device's identity read lock, so that a new key cannot pass the peer by.
  zivo::base::Result<void> Setup(DeviceCore& device, const NoisePublicKey& pk);

 private:
  std::string name_;
};

class DeviceCore {
 public:
  // The sources default to the machine's clock and the process-wide random sources.
  explicit DeviceCore(Logger log = {}, zivo::base::Clock& clock = zivo::base::RealClock(),
                      zivo::base::SecureRandom& secure = zivo::base::Secure(),
                      zivo::base::FastRandom& fast = zivo::base::Fast());
  DeviceCore(const DeviceCore&) = delete;
  DeviceCore& operator=(const DeviceCore&) = delete;

  // Stores the key (clamped by the caller) and its public key, and re-keys the cookie checker.
  // The device's SetPrivateKey adds the peer map's part (dropping a peer of the same key and
  // recomputing every peer's static-static product).
  zivo::base::Result<void> SetIdentity(const NoisePrivateKey& sk);

  // Logs go here only, and never hold a secret.
  Logger log;
  // Steady time for intervals and timeouts, wall time for TAI64N and the chains' `t`.
  zivo::base::Clock& clock;
  // Every byte that goes on the wire at random, keys and indexes.
  zivo::base::SecureRandom& secure;
  // Type values and random lengths.
  zivo::base::FastRandom& fast;

  StaticIdentity staticIdentity;
  // The peer of a public key, or null; called under the identity read lock.
  std::function<std::shared_ptr<PeerCore>(const NoisePublicKey&)> lookupPeer;
  IndexTable indexTable;
  CookieChecker cookieChecker;
  ObfuscationSettings settings;
  // Set once JunkPackets has logged that it cut the junk settings down.
  std::atomic<bool> junkClampLogged{false};
};

}  // namespace awg::device
