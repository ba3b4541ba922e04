// The two MACs of every handshake message and the cookies that prove, while the device is under
// load, that an initiator owns its source address.
//
// A MAC is computed over the message bytes as written (the drawn type value included, before
// header protection) and checked over the same bytes once the protection is removed. Messages
// are passed as their whole bytes: 148 for an initiation, 92 for a response; MAC1 is the 16 bytes
// before the last 16, MAC2 the last 16. Both classes are thread-safe.
#pragma once

#include <optional>
#include <shared_mutex>
#include <span>

#include "awg/device/keys.h"
#include "awg/device/messages.h"
#include "base/clock/clock.h"
#include "base/random/random.h"

namespace awg::device {

// A cookie, and the cookie secret, is good for this long.
inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);

// The receiving side of a device: shared by every handshake worker.
class CookieChecker {
 public:
  CookieChecker(zivo::base::Clock& clock, zivo::base::SecureRandom& random)
      : clock_(clock), random_(random) {}

  // Keys from the device's public key; forgets the cookie secret. On every change of the key.
  zivo::base::Result<void> Init(const NoisePublicKey& pk);

  bool CheckMAC1(std::span<const uint8_t> msg) const;
  // False while the secret is unset or older than 120 s. `src` is the sender's address and port
  // as the bind's endpoint gives them.
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const;
  // A reply to `msg` (an initiation or response refused under load) for `src`, with `type` drawn
  // from H3 and `receiver` the message's Sender. Makes a new secret when it is older than 120 s.
  // Fails only when the random source does.
  zivo::base::Result<MessageCookieReply> CreateReply(std::span<const uint8_t> msg,
                                                     uint32_t receiver,
                                                     std::span<const uint8_t> src, uint32_t type);

 private:
  bool SecretFresh() const;

  zivo::base::Clock& clock_;
  zivo::base::SecureRandom& random_;
  mutable std::shared_mutex mu_;
  zivo::base::Key32 mac1Key_;
  zivo::base::Key32 secret_;
  std::optional<zivo::base::SteadyTime> secretSet_;
  zivo::base::Key32 encryptionKey_;
};

// The sending side of one peer.
class CookieGenerator {
 public:
  explicit CookieGenerator(zivo::base::Clock& clock) : clock_(clock) {}

  // Keys from the peer's public key; forgets any cookie. When the peer is made.
  zivo::base::Result<void> Init(const NoisePublicKey& pk);

  // Fills MAC1, and MAC2 while a cookie no older than 120 s is held (else MAC2 stays as it is).
  zivo::base::Result<void> AddMacs(std::span<uint8_t> msg);
  // Takes the cookie of a reply to the last message this generator MACed; false when no message
  // was MACed yet or the reply does not open.
  bool ConsumeReply(const MessageCookieReply& reply);

 private:
  zivo::base::Clock& clock_;
  std::shared_mutex mu_;
  zivo::base::Key32 mac1Key_;
  zivo::base::Mac16 cookie_{};
  std::optional<zivo::base::SteadyTime> cookieSet_;
  bool hasLastMAC1_ = false;
  zivo::base::Mac16 lastMAC1_{};
  zivo::base::Key32 encryptionKey_;
};

}  // namespace awg::device
