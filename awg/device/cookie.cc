/*
 * Derives a MAC1 key and a cookie-encryption key from a public key by hashing a fixed label ahead
 * of it. CookieChecker uses them to verify MAC1 and MAC2 on incoming handshake bytes and to build
 * encrypted cookie replies. CookieGenerator writes both MACs into outgoing messages and keeps the
 * cookie taken from a reply. Each class guards its keys and timestamps with its own shared_mutex.
 * Init must run before any other call.
 */
#include "awg/device/cookie.h"

#include <mutex>
#include <string_view>

namespace awg::device {

using zivo::base::ByteView;
using zivo::base::Key32;
using zivo::base::Mac16;
using zivo::base::Result;

namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

ByteView Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The digest is copied into a Key32 and then wiped, so only the key copy keeps the derived bytes.
Result<Key32> LabelKey(std::string_view label, const NoisePublicKey& pk) {
  auto digest = ZIVO_TRY(zivo::base::Blake2s256({Bytes(label), ByteView(pk)}));
  Key32 key(digest);
  zivo::base::Wipe(digest);
  return key;
}

// For a 148-byte initiation, MAC1 covers bytes 0..115 and sits at 116..131; MAC2 covers 0..131 and
// sits at 132..147.
size_t Mac1Offset(std::span<const uint8_t> msg) {
  return msg.size() - 32;
}
size_t Mac2Offset(std::span<const uint8_t> msg) {
  return msg.size() - 16;
}

}  // namespace

Result<void> CookieChecker::Init(const NoisePublicKey& pk) {
  Key32 mac1 = ZIVO_TRY(LabelKey(kLabelMac1, pk));
  Key32 enc = ZIVO_TRY(LabelKey(kLabelCookie, pk));
  std::unique_lock lock(mu_);
  mac1Key_ = mac1;
  encryptionKey_ = enc;
  secretSet_.reset();
  return {};
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) const {
  std::shared_lock lock(mu_);
  auto mac = zivo::base::Blake2s128Keyed(mac1Key_, msg.first(Mac1Offset(msg)));
  return mac && zivo::base::ConstantTimeEqual(*mac, msg.subspan(Mac1Offset(msg), 16));
}

// Callers must already hold mu_. The bound is inclusive, so a secret exactly 120 s old still
// counts as fresh.
bool CookieChecker::SecretFresh() const {
  return secretSet_ && clock_.Steady() - *secretSet_ <= kCookieRefreshTime;
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const {
  std::shared_lock lock(mu_);
  if (!SecretFresh())
    return false;
  auto cookie = zivo::base::Blake2s128Keyed(secret_, src);
  if (!cookie)
    return false;
  auto mac = zivo::base::Blake2s128Keyed(*cookie, msg.first(Mac2Offset(msg)));
  zivo::base::Wipe(*cookie);
  return mac && zivo::base::ConstantTimeEqual(*mac, msg.subspan(Mac2Offset(msg), 16));
}

Result<MessageCookieReply> CookieChecker::CreateReply(std::span<const uint8_t> msg,
                                                      uint32_t receiver,
                                                      std::span<const uint8_t> src, uint32_t type) {
  // A shared_mutex cannot upgrade a lock, so the shared lock is released before the unique lock is
  // taken. Taking both at once would deadlock this thread against itself.
  std::shared_lock lock(mu_);
  if (!SecretFresh()) {
    lock.unlock();
    {
      std::unique_lock write(mu_);
      // Another worker may have made one meanwhile.
      if (!SecretFresh()) {
        ZIVO_TRY(random_.Fill(secret_.Mutable()));
        secretSet_ = clock_.Steady();
      }
    }
    // The read lock is taken again so that secret_ is read under the lock.
    lock.lock();
  }
  Mac16 cookie = ZIVO_TRY(zivo::base::Blake2s128Keyed(secret_, src));

  MessageCookieReply reply;
  reply.Type = type;
  reply.Receiver = receiver;
  ZIVO_TRY(random_.Fill(reply.Nonce));
  // The sender's MAC1 is bound in as associated data, so the reply opens only for the generator
  // whose last MAC1 matches.
  auto sealed = zivo::base::XChaChaPolySealTo(encryptionKey_, reply.Nonce, cookie, reply.Cookie,
                                              msg.subspan(Mac1Offset(msg), 16));
  zivo::base::Wipe(cookie);
  ZIVO_TRY(sealed);
  return reply;
}

Result<void> CookieGenerator::Init(const NoisePublicKey& pk) {
  Key32 mac1 = ZIVO_TRY(LabelKey(kLabelMac1, pk));
  Key32 enc = ZIVO_TRY(LabelKey(kLabelCookie, pk));
  std::unique_lock lock(mu_);
  mac1Key_ = mac1;
  encryptionKey_ = enc;
  cookieSet_.reset();
  return {};
}

Result<void> CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  std::unique_lock lock(mu_);
  Mac16 mac1 = ZIVO_TRY(zivo::base::Blake2s128Keyed(mac1Key_, msg.first(Mac1Offset(msg))));
  std::copy(mac1.begin(), mac1.end(), msg.begin() + Mac1Offset(msg));
  lastMAC1_ = mac1;
  hasLastMAC1_ = true;
  if (cookieSet_ && clock_.Steady() - *cookieSet_ <= kCookieRefreshTime) {
    // MAC2 covers the MAC1 that was just written, so MAC1 must be filled first.
    Mac16 mac2 = ZIVO_TRY(zivo::base::Blake2s128Keyed(cookie_, msg.first(Mac2Offset(msg))));
    std::copy(mac2.begin(), mac2.end(), msg.begin() + Mac2Offset(msg));
  }
  return {};
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  std::unique_lock lock(mu_);
  if (!hasLastMAC1_)
    return false;
  Mac16 cookie;
  // The reply only opens when lastMAC1_ is the MAC1 the checker bound into it.
  auto opened =
      zivo::base::XChaChaPolyOpenTo(encryptionKey_, reply.Nonce, reply.Cookie, cookie, lastMAC1_);
  if (!opened)
    return false;
  cookie_ = cookie;
  zivo::base::Wipe(cookie);
  cookieSet_ = clock_.Steady();
  return true;
}

}  // namespace awg::device
