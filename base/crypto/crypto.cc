#include "base/crypto/crypto.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/random/random.h"

namespace zivo::base {

const Error kErrAuthFailed("message authentication failed");
const Error kErrZeroSharedSecret("all-zero X25519 shared secret");
const Error kErrBadSignature("invalid signature");

namespace {

// "call: reason" from the library's error queue of this thread, which is then emptied so that a
// later failure does not report this one's reason.
Error LibError(std::string_view call) {
  std::string reason = "failed";
  if (unsigned long e = ERR_get_error(); e != 0) {
    if (const char* r = ERR_reason_error_string(e); r != nullptr) {
      reason = r;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      reason = buf;
    }
  }
  ERR_clear_error();
  return Errorf("{}: {}", call, reason);
}

struct Free {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The library's update calls take int lengths; longer inputs go in pieces of this size.
constexpr size_t kChunk = size_t{1} << 30;

// Algorithms are fetched on first use and kept for the life of the process; a failed fetch is
// remembered with its reason and returned to every caller.
Result<const EVP_MD*> FetchMd(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr)
    return std::unexpected(LibError(fmt::format("EVP_MD_fetch {}", name)));
  return md;
}

Result<const EVP_CIPHER*> FetchCipher(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr)
    return std::unexpected(LibError(fmt::format("EVP_CIPHER_fetch {}", name)));
  return c;
}

const Result<const EVP_MD*>& Sha256Md() {
  static const Result<const EVP_MD*> md = FetchMd("SHA2-256");
  return md;
}

const Result<const EVP_MD*>& Blake2sMd() {
  static const Result<const EVP_MD*> md = FetchMd("BLAKE2S-256");
  return md;
}

const Result<const EVP_CIPHER*>& ChaCha20Cipher() {
  static const Result<const EVP_CIPHER*> c = FetchCipher("ChaCha20");
  return c;
}

const Result<const EVP_CIPHER*>& ChaChaPolyCipher() {
  static const Result<const EVP_CIPHER*> c = FetchCipher("ChaCha20-Poly1305");
  return c;
}

// A MAC context with its fixed parameters set, never keyed or used itself: each computation
// works on a copy, so the shared template is only ever read.
class MacTemplate {
 public:
  static Result<MacTemplate> Make(const char* mac_name, OSSL_PARAM* params) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, mac_name, nullptr);
    if (mac == nullptr)
      return std::unexpected(LibError(fmt::format("EVP_MAC_fetch {}", mac_name)));
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds its own reference
    if (ctx == nullptr)
      return std::unexpected(LibError("EVP_MAC_CTX_new"));
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return std::unexpected(LibError("EVP_MAC_CTX_set_params"));
    }
    return MacTemplate(ctx);
  }

  template <size_t N>
  Result<std::array<uint8_t, N>> Compute(ByteView key, Parts parts) const {
    Owned<EVP_MAC_CTX> ctx(EVP_MAC_CTX_dup(ctx_));
    if (!ctx)
      return std::unexpected(LibError("EVP_MAC_CTX_dup"));
    // A null key means "keep the previous key", of which there is none: an empty key needs a
    // real pointer.
    static constexpr uint8_t kNoKey = 0;
    const uint8_t* k = key.empty() ? &kNoKey : key.data();
    if (EVP_MAC_init(ctx.get(), k, key.size(), nullptr) != 1) {
      return std::unexpected(LibError("EVP_MAC_init"));
    }
    for (ByteView p : parts) {
      if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) {
        return std::unexpected(LibError("EVP_MAC_update"));
      }
    }
    std::array<uint8_t, N> out;
    size_t len = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) {
      return std::unexpected(LibError("EVP_MAC_final"));
    }
    if (len != N)
      return Fail("EVP_MAC_final: {} bytes, want {}", len, N);
    return out;
  }

 private:
  explicit MacTemplate(EVP_MAC_CTX* ctx) : ctx_(ctx) {}
  EVP_MAC_CTX* ctx_;  // kept for the life of the process
};

Result<MacTemplate> MakeHmac(const char* digest) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  return MacTemplate::Make("HMAC", params);
}

const Result<MacTemplate>& HmacSha256Mac() {
  static const Result<MacTemplate> t = MakeHmac("SHA2-256");
  return t;
}

const Result<MacTemplate>& HmacBlake2sMac() {
  static const Result<MacTemplate> t = MakeHmac("BLAKE2S-256");
  return t;
}

// One template per output size.
template <size_t N>
const Result<MacTemplate>& Blake2sMac() {
  static const Result<MacTemplate> t = [] {
    size_t n = N;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &n),
                           OSSL_PARAM_construct_end()};
    return MacTemplate::Make("BLAKE2SMAC", params);
  }();
  return t;
}

template <size_t N>
Result<std::array<uint8_t, N>> Blake2sKeyed(ByteView key, Parts parts) {
  // The library would refuse these too, but without saying why.
  if (key.empty() || key.size() > 32) {
    return Fail("keyed BLAKE2s: key of {} bytes, want 1 to 32", key.size());
  }
  const auto& t = Blake2sMac<N>();
  if (!t)
    return std::unexpected(t.error());
  return t->template Compute<N>(key, parts);
}

Result<Digest32> Hmac(const Result<MacTemplate>& t, ByteView key, Parts parts) {
  if (!t)
    return std::unexpected(t.error());
  return t->Compute<32>(key, parts);
}

Result<Digest32> Digest(const Result<const EVP_MD*>& md, Parts parts) {
  if (!md)
    return std::unexpected(md.error());
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx)
    return std::unexpected(LibError("EVP_MD_CTX_new"));
  if (EVP_DigestInit_ex2(ctx.get(), *md, nullptr) != 1) {
    return std::unexpected(LibError("EVP_DigestInit_ex2"));
  }
  for (ByteView p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) {
      return std::unexpected(LibError("EVP_DigestUpdate"));
    }
  }
  Digest32 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    return std::unexpected(LibError("EVP_DigestFinal_ex"));
  }
  if (len != out.size())
    return Fail("EVP_DigestFinal_ex: {} bytes, want 32", len);
  return out;
}

// XORs in place through a cipher context already set up for its key and IV.
Result<void> CipherUpdate(EVP_CIPHER_CTX* ctx, std::span<uint8_t> data, const char* call) {
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kChunk);
    int out = 0;
    if (EVP_CipherUpdate(ctx, data.data(), &out, data.data(), static_cast<int>(n)) != 1) {
      return std::unexpected(LibError(call));
    }
    data = data.subspan(n);
  }
  return {};
}

Result<void> AddAad(EVP_CIPHER_CTX* ctx, ByteView aad, const char* call) {
  while (!aad.empty()) {
    const size_t n = std::min(aad.size(), kChunk);
    int out = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &out, aad.data(), static_cast<int>(n)) != 1) {
      return std::unexpected(LibError(call));
    }
    aad = aad.subspan(n);
  }
  return {};
}

Result<EVP_CIPHER_CTX*> NewCipherCtx(const Result<const EVP_CIPHER*>& cipher, const uint8_t* key) {
  if (!cipher)
    return std::unexpected(cipher.error());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr)
    return std::unexpected(LibError("EVP_CIPHER_CTX_new"));
  if (EVP_EncryptInit_ex2(ctx, *cipher, key, nullptr, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return std::unexpected(LibError("EVP_EncryptInit_ex2"));
  }
  return ctx;
}

Result<size_t> SealWith(EVP_CIPHER_CTX* ctx, const Nonce12& nonce, std::span<uint8_t> buf,
                        size_t plaintext_len, ByteView aad) {
  if (plaintext_len > buf.size() || buf.size() - plaintext_len < kTagSize) {
    return Fail("ChaCha20-Poly1305 seal: {} bytes of buffer for {} of plaintext and the tag",
                buf.size(), plaintext_len);
  }
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) {
    return std::unexpected(LibError("EVP_EncryptInit_ex2"));
  }
  ZIVO_TRY(AddAad(ctx, aad, "EVP_EncryptUpdate"));
  ZIVO_TRY(CipherUpdate(ctx, buf.first(plaintext_len), "EVP_EncryptUpdate"));
  uint8_t* tag = buf.data() + plaintext_len;
  int out = 0;
  if (EVP_EncryptFinal_ex(ctx, tag, &out) != 1) {
    return std::unexpected(LibError("EVP_EncryptFinal_ex"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) != 1) {
    return std::unexpected(LibError("EVP_CTRL_AEAD_GET_TAG"));
  }
  return plaintext_len + kTagSize;
}

Result<size_t> OpenWith(EVP_CIPHER_CTX* ctx, const Nonce12& nonce, std::span<uint8_t> buf,
                        ByteView aad) {
  if (buf.size() < kTagSize)
    return Fail(Wrap(kErrAuthFailed, "ChaCha20-Poly1305 open"));
  const size_t len = buf.size() - kTagSize;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) {
    return std::unexpected(LibError("EVP_DecryptInit_ex2"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, buf.data() + len) != 1) {
    return std::unexpected(LibError("EVP_CTRL_AEAD_SET_TAG"));
  }
  ZIVO_TRY(AddAad(ctx, aad, "EVP_DecryptUpdate"));
  ZIVO_TRY(CipherUpdate(ctx, buf.first(len), "EVP_DecryptUpdate"));
  int out = 0;
  if (EVP_DecryptFinal_ex(ctx, buf.data() + len, &out) != 1) {
    // Never leave unauthenticated plaintext behind.
    OPENSSL_cleanse(buf.data(), len);
    ERR_clear_error();
    return Fail(Wrap(kErrAuthFailed, "EVP_DecryptFinal_ex"));
  }
  return len;
}

// The u-coordinates of Curve25519's points of small order (with bit 255 ignored, as X25519 does):
// with any clamped scalar their product is zero. Used only to tell a zero product from other
// failures when the library refuses the exchange.
constexpr uint8_t kSmallOrder[][32] = {
    {0},
    {1},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
     0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
     0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1,
     0x55, 0x9c, 0x83, 0xef, 0x5b, 0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c,
     0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

bool IsSmallOrder(KeyView u) {
  Bytes32 masked;
  std::copy(u.begin(), u.end(), masked.begin());
  masked[31] &= 0x7f;
  for (const auto& p : kSmallOrder) {
    if (std::memcmp(masked.data(), p, 32) == 0)
      return true;
  }
  return false;
}

Result<void> SodiumReady() {
  static const int rc = sodium_init();
  if (rc < 0)
    return Fail("sodium_init: failed");
  return {};
}

}  // namespace

// --- Key32 and helpers ---------------------------------------------------------------------------

Key32::Key32(KeyView bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Key32::Key32(Key32&& other) noexcept : bytes_(other.bytes_) {
  other.Wipe();
}

Key32& Key32::operator=(Key32&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.Wipe();
  }
  return *this;
}

Key32::~Key32() {
  Wipe();
}

void Key32::Wipe() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool Key32::IsZero() const {
  static constexpr std::array<uint8_t, kSize> kZero{};
  return CRYPTO_memcmp(bytes_.data(), kZero.data(), kSize) == 0;
}

bool operator==(const Key32& a, const Key32& b) {
  return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), Key32::kSize) == 0;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size())
    return false;
  if (a.empty())
    return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty())
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

// --- Hashes and MACs -----------------------------------------------------------------------------

Result<Digest32> Sha256(ByteView data) {
  return Digest(Sha256Md(), {data});
}

Result<Digest32> HmacSha256(ByteView key, ByteView data) {
  return Hmac(HmacSha256Mac(), key, {data});
}

Result<Digest32> Blake2s256(ByteView data) {
  return Digest(Blake2sMd(), {data});
}

Result<Digest32> Blake2s256(Parts parts) {
  return Digest(Blake2sMd(), parts);
}

Result<Mac16> Blake2s128Keyed(ByteView key, ByteView data) {
  return Blake2sKeyed<16>(key, {data});
}

Result<Mac16> Blake2s128Keyed(ByteView key, Parts parts) {
  return Blake2sKeyed<16>(key, parts);
}

Result<Digest32> Blake2s256Keyed(ByteView key, ByteView data) {
  return Blake2sKeyed<32>(key, {data});
}

Result<Digest32> HmacBlake2s(ByteView key, ByteView data) {
  return Hmac(HmacBlake2sMac(), key, {data});
}

Result<Digest32> HmacBlake2s(ByteView key, Parts parts) {
  return Hmac(HmacBlake2sMac(), key, parts);
}

namespace {
Result<evp_md_ctx_st*> NewHasherCtx(const Result<const EVP_MD*>& md) {
  if (!md)
    return std::unexpected(md.error());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr)
    return std::unexpected(LibError("EVP_MD_CTX_new"));
  if (EVP_DigestInit_ex2(ctx, *md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return std::unexpected(LibError("EVP_DigestInit_ex2"));
  }
  return ctx;
}
}  // namespace

Result<Hasher> Hasher::Sha256() {
  return Hasher(ZIVO_TRY(NewHasherCtx(Sha256Md())));
}

Result<Hasher> Hasher::Blake2s256() {
  return Hasher(ZIVO_TRY(NewHasherCtx(Blake2sMd())));
}

Result<void> Hasher::Update(ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
    return std::unexpected(LibError("EVP_DigestUpdate"));
  }
  return {};
}

Result<Digest32> Hasher::Final() {
  Digest32 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) {
    return std::unexpected(LibError("EVP_DigestFinal_ex"));
  }
  // The same algorithm again, for the next message.
  if (EVP_DigestInit_ex2(ctx_, nullptr, nullptr) != 1) {
    return std::unexpected(LibError("EVP_DigestInit_ex2"));
  }
  if (len != out.size())
    return Fail("EVP_DigestFinal_ex: {} bytes, want 32", len);
  return out;
}

Hasher::Hasher(Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Hasher& Hasher::operator=(Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Hasher::~Hasher() {
  EVP_MD_CTX_free(ctx_);
}

// --- X25519 and Ed25519 --------------------------------------------------------------------------

void ClampPrivateKey(std::span<uint8_t, 32> key) {
  key[0] &= 248;
  key[31] &= 127;
  key[31] |= 64;
}

Result<Key32> NewPrivateKey() {
  Key32 key;
  ZIVO_TRY(Secure().Fill(key.Mutable()));
  ClampPrivateKey(key.Mutable());
  return key;
}

Result<Bytes32> X25519PublicKey(KeyView private_key) {
  Owned<EVP_PKEY> pkey(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(), 32));
  if (!pkey)
    return std::unexpected(LibError("EVP_PKEY_new_raw_private_key_ex"));
  Bytes32 pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return std::unexpected(LibError("EVP_PKEY_get_raw_public_key"));
  }
  return pub;
}

Result<Key32> X25519(KeyView private_key, KeyView peer_public) {
  Owned<EVP_PKEY> priv(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(), 32));
  if (!priv)
    return std::unexpected(LibError("EVP_PKEY_new_raw_private_key_ex"));
  Owned<EVP_PKEY> peer(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public.data(), 32));
  if (!peer)
    return std::unexpected(LibError("EVP_PKEY_new_raw_public_key_ex"));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
  if (!ctx)
    return std::unexpected(LibError("EVP_PKEY_CTX_new_from_pkey"));
  if (EVP_PKEY_derive_init(ctx.get()) != 1)
    return std::unexpected(LibError("EVP_PKEY_derive_init"));
  // No peer validation by the library: the one check that matters is the zero product below.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    return std::unexpected(LibError("EVP_PKEY_derive_set_peer_ex"));
  }
  Key32 shared;
  size_t len = Key32::kSize;
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1) {
    // OpenSSL refuses a zero product itself; report that as the zero product it is.
    if (IsSmallOrder(peer_public)) {
      ERR_clear_error();
      return Fail(kErrZeroSharedSecret);
    }
    return std::unexpected(LibError("EVP_PKEY_derive"));
  }
  if (len != Key32::kSize)
    return Fail("EVP_PKEY_derive: {} bytes, want 32", len);
  if (shared.IsZero())
    return Fail(kErrZeroSharedSecret);
  return shared;
}

namespace {

// A 32-byte private key of `algorithm`, and its public half. The library clears its copy of the
// private key when the object is freed.
Result<Owned<EVP_PKEY>> RawPrivateKey(const char* algorithm, KeyView private_key) {
  Owned<EVP_PKEY> pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, algorithm, nullptr,
                                                       private_key.data(), private_key.size()));
  if (!pkey)
    return std::unexpected(LibError("EVP_PKEY_new_raw_private_key_ex"));
  return pkey;
}

Result<Bytes32> RawPublicKey(const char* algorithm, KeyView private_key) {
  auto pkey = ZIVO_TRY(RawPrivateKey(algorithm, private_key));
  Bytes32 pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return std::unexpected(LibError("EVP_PKEY_get_raw_public_key"));
  }
  return pub;
}

}  // namespace

Result<Bytes32> Ed25519PublicKey(KeyView seed) {
  return RawPublicKey("ED25519", seed);
}

Result<Signature64> Ed25519Sign(KeyView seed, ByteView message) {
  auto pkey = ZIVO_TRY(RawPrivateKey("ED25519", seed));
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx)
    return std::unexpected(LibError("EVP_MD_CTX_new"));
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) !=
      1) {
    return std::unexpected(LibError("EVP_DigestSignInit_ex"));
  }
  Signature64 sig;
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    return std::unexpected(LibError("EVP_DigestSign"));
  }
  return sig;
}

Result<void> Ed25519Verify(KeyView public_key, ByteView message, std::span<const uint8_t, 64> sig) {
  Owned<EVP_PKEY> pkey(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(), 32));
  if (!pkey)
    return std::unexpected(LibError("EVP_PKEY_new_raw_public_key_ex"));
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx)
    return std::unexpected(LibError("EVP_MD_CTX_new"));
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) !=
      1) {
    return std::unexpected(LibError("EVP_DigestVerifyInit_ex"));
  }
  const int rc =
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size());
  if (rc == 1)
    return {};
  if (rc == 0) {
    // A wrong signature, or a key or signature that does not even decode.
    ERR_clear_error();
    return Fail(kErrBadSignature);
  }
  return std::unexpected(LibError("EVP_DigestVerify"));
}

// --- ChaCha20 ------------------------------------------------------------------------------------

Result<ChaCha20> ChaCha20::Create() {
  const auto& cipher = ChaCha20Cipher();
  if (!cipher)
    return std::unexpected(cipher.error());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr)
    return std::unexpected(LibError("EVP_CIPHER_CTX_new"));
  ChaCha20 c(ctx);
  if (EVP_EncryptInit_ex2(ctx, *cipher, nullptr, nullptr, nullptr) != 1) {
    return std::unexpected(LibError("EVP_EncryptInit_ex2"));
  }
  return c;
}

Result<void> ChaCha20::Start(KeyView key, const Nonce12& nonce, uint32_t counter) {
  // The library's IV is the initial counter, little-endian, then the nonce.
  std::array<uint8_t, 16> iv;
  for (int i = 0; i < 4; ++i)
    iv[i] = static_cast<uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  if (EVP_EncryptInit_ex2(ctx_, nullptr, key.data(), iv.data(), nullptr) != 1) {
    return std::unexpected(LibError("EVP_EncryptInit_ex2"));
  }
  return {};
}

Result<void> ChaCha20::Xor(std::span<uint8_t> data) {
  return CipherUpdate(ctx_, data, "EVP_EncryptUpdate");
}

ChaCha20::ChaCha20(ChaCha20&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

ChaCha20& ChaCha20::operator=(ChaCha20&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

ChaCha20::~ChaCha20() {
  EVP_CIPHER_CTX_free(ctx_);
}

Result<void> ChaCha20Xor(KeyView key, const Nonce12& nonce, uint32_t counter,
                         std::span<uint8_t> data) {
  ChaCha20 c = ZIVO_TRY(ChaCha20::Create());
  ZIVO_TRY(c.Start(key, nonce, counter));
  return c.Xor(data);
}

namespace {

uint32_t LoadWordLE(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The block function on 8 states at once: lane i of word w is word w of state i, so every step
// of the rounds is one vector operation over the 8 (RFC 8439 §2.3).
constexpr size_t kLanes = 8;
using Lanes = uint32_t __attribute__((vector_size(4 * kLanes)));

// v = (v ^ with) rotated left by N. In place: a vector passed by value would change the calling
// convention between the two builds below.
template <int N>
[[gnu::always_inline]] inline void XorRotate(Lanes& v, const Lanes& with) {
  v ^= with;
  v = (v << N) | (v >> (32 - N));
}

[[gnu::always_inline]] inline void LanesQuarterRound(Lanes* x, int a, int b, int c, int d) {
  x[a] += x[b];
  XorRotate<16>(x[d], x[a]);
  x[c] += x[d];
  XorRotate<12>(x[b], x[c]);
  x[a] += x[b];
  XorRotate<8>(x[d], x[a]);
  x[c] += x[d];
  XorRotate<7>(x[b], x[c]);
}

// `state` holds the 16 input words, lane by lane; the blocks come back in it, word by word.
[[gnu::always_inline]] inline void LanesBlocks(Lanes* state) {
  Lanes x[16];
  for (int w = 0; w < 16; ++w)
    x[w] = state[w];
  for (int i = 0; i < 10; ++i) {
    LanesQuarterRound(x, 0, 4, 8, 12);
    LanesQuarterRound(x, 1, 5, 9, 13);
    LanesQuarterRound(x, 2, 6, 10, 14);
    LanesQuarterRound(x, 3, 7, 11, 15);
    LanesQuarterRound(x, 0, 5, 10, 15);
    LanesQuarterRound(x, 1, 6, 11, 12);
    LanesQuarterRound(x, 2, 7, 8, 13);
    LanesQuarterRound(x, 3, 4, 9, 14);
  }
  for (int w = 0; w < 16; ++w)
    state[w] += x[w];
}

// One build for CPUs with 256-bit integer vectors and one for the rest, picked at the first call
// by a plain test of the CPU, as the checksums of the TUN layer do (a sanitizer's runtime is not
// ready for the compiler's load-time resolver).
#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void LanesBlocksAvx2(Lanes* state) {
  LanesBlocks(state);
}
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

void LanesBlocksOf(Lanes* state) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (HasAvx2())
    return LanesBlocksAvx2(state);
#endif
  LanesBlocks(state);
}

// Blocks of up to kLanes states that share words 0-11 (constants and key), tails[i] being words
// 12-15 (counter and nonce) of state i; its block goes to out[i]. One lane costs what eight do.
void Blocks(const std::array<uint32_t, 16>& input, std::span<const std::array<uint32_t, 4>> tails,
            ShortChaCha20::Block* out) {
  Lanes state[16];
  for (size_t w = 0; w < 16; ++w) {
    for (size_t i = 0; i < kLanes; ++i)
      // Lanes past the last tail compute a block nobody reads.
      state[w][i] = w < 12 ? input[w] : tails[std::min(i, tails.size() - 1)][w - 12];
  }
  LanesBlocksOf(state);
  for (size_t i = 0; i < tails.size(); ++i) {
    for (size_t w = 0; w < 16; ++w) {
      const uint32_t v = state[w][i];
      for (size_t b = 0; b < 4; ++b)
        out[i][4 * w + b] = static_cast<uint8_t>(v >> (8 * b));
    }
  }
  zivo::base::Wipe(std::span(reinterpret_cast<uint8_t*>(state), sizeof state));
}

}  // namespace

void ShortChaCha20::SetKey(KeyView key) {
  static constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  std::copy(std::begin(kSigma), std::end(kSigma), input_.begin());
  for (size_t i = 0; i < 8; ++i)
    input_[4 + i] = LoadWordLE(key.data() + 4 * i);
  used_ = block_.size();
}

void ShortChaCha20::Start(const Nonce12& nonce, uint32_t counter) {
  input_[12] = counter;
  for (size_t i = 0; i < 3; ++i)
    input_[13 + i] = LoadWordLE(nonce.data() + 4 * i);
  used_ = block_.size();
}

void ShortChaCha20::NextBlock() {
  const std::array<uint32_t, 4> tail = {input_[12], input_[13], input_[14], input_[15]};
  Blocks(input_, std::span(&tail, 1), &block_);
  ++input_[12];  // 2^32 blocks: far beyond any stream this is for
  used_ = 0;
}

void ShortChaCha20::Xor(std::span<uint8_t> data) {
  while (!data.empty()) {
    if (used_ == block_.size())
      NextBlock();
    const size_t n = std::min(data.size(), block_.size() - used_);
    for (size_t i = 0; i < n; ++i)
      data[i] ^= block_[used_ + i];
    used_ += n;
    data = data.subspan(n);
  }
}

void ShortChaCha20::FirstBlocks(std::span<const Nonce12> nonces, std::span<Block> out) const {
  std::array<std::array<uint32_t, 4>, kLanes> tails;
  for (size_t first = 0; first < nonces.size(); first += kLanes) {
    const size_t n = std::min(kLanes, nonces.size() - first);
    for (size_t i = 0; i < n; ++i) {
      tails[i][0] = 0;
      for (size_t w = 0; w < 3; ++w)
        tails[i][1 + w] = LoadWordLE(nonces[first + i].data() + 4 * w);
    }
    Blocks(input_, std::span(tails).first(n), &out[first]);
  }
}

void ShortChaCha20::Wipe() {
  zivo::base::Wipe(std::span(reinterpret_cast<uint8_t*>(input_.data()), sizeof input_));
  zivo::base::Wipe(block_);
  used_ = block_.size();
}

// --- ChaCha20-Poly1305 ---------------------------------------------------------------------------

Nonce12 CounterNonce(uint64_t counter) {
  Nonce12 n{};
  for (int i = 0; i < 8; ++i)
    n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

Result<ChaChaPoly> ChaChaPoly::Create(KeyView key) {
  return ChaChaPoly(ZIVO_TRY(NewCipherCtx(ChaChaPolyCipher(), key.data())));
}

Result<void> ChaChaPoly::SetKey(KeyView key) {
  if (EVP_EncryptInit_ex2(ctx_, nullptr, key.data(), nullptr, nullptr) != 1) {
    return std::unexpected(LibError("EVP_EncryptInit_ex2"));
  }
  return {};
}

Result<size_t> ChaChaPoly::Seal(const Nonce12& nonce, std::span<uint8_t> buf, size_t plaintext_len,
                                ByteView aad) {
  return SealWith(ctx_, nonce, buf, plaintext_len, aad);
}

Result<size_t> ChaChaPoly::Open(const Nonce12& nonce, std::span<uint8_t> buf, ByteView aad) {
  return OpenWith(ctx_, nonce, buf, aad);
}

ChaChaPoly::ChaChaPoly(ChaChaPoly&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

// EVP_CIPHER_CTX_free wipes the key schedule.
ChaChaPoly::~ChaChaPoly() {
  EVP_CIPHER_CTX_free(ctx_);
}

Result<size_t> ChaChaPolySeal(KeyView key, const Nonce12& nonce, std::span<uint8_t> buf,
                              size_t plaintext_len, ByteView aad) {
  Owned<EVP_CIPHER_CTX> ctx(ZIVO_TRY(NewCipherCtx(ChaChaPolyCipher(), key.data())));
  return SealWith(ctx.get(), nonce, buf, plaintext_len, aad);
}

Result<size_t> ChaChaPolyOpen(KeyView key, const Nonce12& nonce, std::span<uint8_t> buf,
                              ByteView aad) {
  Owned<EVP_CIPHER_CTX> ctx(ZIVO_TRY(NewCipherCtx(ChaChaPolyCipher(), key.data())));
  return OpenWith(ctx.get(), nonce, buf, aad);
}

// --- ChaCha20-Poly1305 from its two parts --------------------------------------------------------

namespace {

const Result<EVP_MAC*>& Poly1305Mac() {
  static const Result<EVP_MAC*> m = []() -> Result<EVP_MAC*> {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (mac == nullptr)
      return std::unexpected(LibError("EVP_MAC_fetch POLY1305"));
    return mac;
  }();
  return m;
}

// Poly1305 (RFC 8439 §2.5) with the accumulator in two 64-bit words and a few bits, and the
// products in 128 bits. The library's vector paths set up several powers of the key for every
// message, which costs a few blocks' worth on each: for a message of a few blocks this can be
// cheaper (which is measured at the start, see ChaChaPolyComposed). Its time depends on the
// lengths alone.
class ShortPoly1305 {
 public:
  void Init(const uint8_t key[32]) {
    // r clamped as §2.5.1 says: r1 is then a multiple of 4, so 2^128 * r1 = 5 * (r1 / 4) mod p.
    r_[0] = LoadLE64(key) & 0x0ffffffc0fffffffull;
    r_[1] = LoadLE64(key + 8) & 0x0ffffffc0ffffffcull;
    s_[0] = LoadLE64(key + 16);
    s_[1] = LoadLE64(key + 24);
    h_ = {0, 0, 0};
    buffered_ = 0;
  }

  void Update(ByteView data) {
    const uint8_t* p = data.data();
    size_t n = data.size();
    if (buffered_ > 0) {
      const size_t take = std::min(n, 16 - buffered_);
      std::memcpy(buf_.data() + buffered_, p, take);
      buffered_ += take;
      p += take;
      n -= take;
      if (buffered_ < 16)
        return;
      Blocks(buf_.data(), 16, 1);
      buffered_ = 0;
    }
    const size_t whole = n & ~size_t{15};
    Blocks(p, whole, 1);
    if (n > whole)
      std::memcpy(buf_.data(), p + whole, n - whole);
    buffered_ = n - whole;
  }

  void Final(uint8_t tag[16]) {
    if (buffered_ > 0) {
      // The last partial block: its bytes, a one, zeros, and no 2^128.
      buf_[buffered_] = 1;
      std::fill(buf_.begin() + static_cast<std::ptrdiff_t>(buffered_) + 1, buf_.end(), 0);
      Blocks(buf_.data(), 16, 0);
    }
    using U128 = unsigned __int128;
    const uint64_t h0 = h_[0], h1 = h_[1], h2 = h_[2];
    // h + 5 reaches 2^130 exactly when h >= p; then h - p is h + 5 less 2^130.
    U128 t = U128{h0} + 5;
    const uint64_t g0 = static_cast<uint64_t>(t);
    t = U128{h1} + static_cast<uint64_t>(t >> 64);
    const uint64_t g1 = static_cast<uint64_t>(t);
    const uint64_t g2 = h2 + static_cast<uint64_t>(t >> 64);
    const uint64_t take_g = 0 - (g2 >> 2);  // all ones when h >= p
    const uint64_t f0 = (h0 & ~take_g) | (g0 & take_g);
    const uint64_t f1 = (h1 & ~take_g) | (g1 & take_g);
    // + s, mod 2^128.
    t = U128{f0} + s_[0];
    StoreLE64(tag, static_cast<uint64_t>(t));
    StoreLE64(tag + 8, f1 + s_[1] + static_cast<uint64_t>(t >> 64));
  }

  void Wipe() { OPENSSL_cleanse(this, sizeof *this); }

 private:
  static uint64_t LoadLE64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
      v = std::byteswap(v);
    return v;
  }
  static void StoreLE64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big)
      v = std::byteswap(v);
    std::memcpy(p, &v, 8);
  }

  // h = (h + block + hibit * 2^128) * r, partly reduced: h2 stays a few bits.
  void Blocks(const uint8_t* m, size_t len, uint64_t hibit) {
    using U128 = unsigned __int128;
    const uint64_t r0 = r_[0], r1 = r_[1], s1 = r1 + (r1 >> 2);
    uint64_t h0 = h_[0], h1 = h_[1], h2 = h_[2];
    for (; len >= 16; m += 16, len -= 16) {
      U128 t = U128{h0} + LoadLE64(m);
      h0 = static_cast<uint64_t>(t);
      t = U128{h1} + LoadLE64(m + 8) + static_cast<uint64_t>(t >> 64);
      h1 = static_cast<uint64_t>(t);
      h2 += static_cast<uint64_t>(t >> 64) + hibit;
      const U128 d0 = U128{h0} * r0 + U128{h1} * s1;
      U128 d1 = U128{h0} * r1 + U128{h1} * r0 + U128{h2} * s1;
      const uint64_t d2 = h2 * r0;
      h0 = static_cast<uint64_t>(d0);
      d1 += static_cast<uint64_t>(d0 >> 64);
      h1 = static_cast<uint64_t>(d1);
      h2 = d2 + static_cast<uint64_t>(d1 >> 64);
      // The bits from 2^130 up, times 5, back in at the bottom.
      const uint64_t c = (h2 >> 2) + (h2 & ~uint64_t{3});
      h2 &= 3;
      t = U128{h0} + c;
      h0 = static_cast<uint64_t>(t);
      t = U128{h1} + static_cast<uint64_t>(t >> 64);
      h1 = static_cast<uint64_t>(t);
      h2 += static_cast<uint64_t>(t >> 64);
    }
    h_ = {h0, h1, h2};
  }

  std::array<uint64_t, 2> r_{}, s_{};
  std::array<uint64_t, 3> h_{};
  std::array<uint8_t, 16> buf_{};
  size_t buffered_ = 0;
};

}  // namespace

namespace internal {

Mac16 ShortPoly1305Tag(KeyView one_time_key, ByteView message) {
  ShortPoly1305 poly;
  poly.Init(one_time_key.data());
  poly.Update(message);
  Mac16 tag;
  poly.Final(tag.data());
  poly.Wipe();
  return tag;
}

}  // namespace internal

namespace {

constexpr size_t kBlock = 64;  // one ChaCha20 block
// The most text that goes through the scratch copy with block 0; the rest of a longer message is
// handled in place. A multiple of the block, and above the library's short-input sizes.
constexpr size_t kComposedPiece = 2048;

constexpr size_t RoundUp(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

// Poly1305's input after the text: zeros up to 16 bytes, then both lengths, 64 bits
// little-endian each. Returns how many bytes of `out` it used.
size_t MacTrailer(size_t aad_len, size_t text_len, std::span<uint8_t, 32> out) {
  const size_t pad = RoundUp(text_len, 16) - text_len;
  std::fill_n(out.begin(), pad, 0);
  for (int i = 0; i < 8; ++i) {
    out[pad + i] = static_cast<uint8_t>(static_cast<uint64_t>(aad_len) >> (8 * i));
    out[pad + 8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(text_len) >> (8 * i));
  }
  return pad + 16;
}

// The provider functions of the library's ChaCha20 and Poly1305, called directly: through the EVP
// layer every message pays for its bookkeeping on each init and final (the key and IV lengths,
// and the MAC's size, asked of the provider through parameter lists looked up by name), which
// awg-bench put at about a sixth of a 1420-byte message. The implementations are the ones the
// EVP fetch picks, from the same provider.
struct ComposedParts {
  void* cipher_provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* cipher_newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* cipher_freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* cipher_init = nullptr;
  OSSL_FUNC_cipher_update_fn* cipher_update = nullptr;
  void* mac_provctx = nullptr;
  OSSL_FUNC_mac_newctx_fn* mac_newctx = nullptr;
  OSSL_FUNC_mac_freectx_fn* mac_freectx = nullptr;
  OSSL_FUNC_mac_init_fn* mac_init = nullptr;
  OSSL_FUNC_mac_update_fn* mac_update = nullptr;
  OSSL_FUNC_mac_final_fn* mac_final = nullptr;
};

// Whether the provider's name list "A:B:C" has `name` (names are case-insensitive).
bool NamesInclude(std::string_view names, std::string_view name) {
  while (!names.empty()) {
    const size_t colon = names.find(':');
    const std::string_view one = names.substr(0, colon);
    if (one.size() == name.size() &&
        std::equal(one.begin(), one.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
    names = colon == std::string_view::npos ? std::string_view() : names.substr(colon + 1);
  }
  return false;
}

// The dispatch table of `name` among the provider's algorithms of `operation`. The tables stay
// valid while the provider is loaded, and the fetched algorithms keep it loaded for the life of
// the process.
Result<const OSSL_DISPATCH*> FindImplementation(const OSSL_PROVIDER* prov, int operation,
                                                std::string_view name) {
  int no_store = 0;
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, operation, &no_store);
  for (const OSSL_ALGORITHM* a = algs; a != nullptr && a->algorithm_names != nullptr; ++a) {
    if (NamesInclude(a->algorithm_names, name))
      return a->implementation;
  }
  return Fail("provider {} has no {}", OSSL_PROVIDER_get0_name(prov), name);
}

Result<ComposedParts> FindComposedParts() {
  const auto& cipher = ChaCha20Cipher();
  if (!cipher)
    return std::unexpected(cipher.error());
  const auto& mac = Poly1305Mac();
  if (!mac)
    return std::unexpected(mac.error());
  ComposedParts p;
  const OSSL_PROVIDER* cprov = EVP_CIPHER_get0_provider(*cipher);
  const OSSL_PROVIDER* mprov = EVP_MAC_get0_provider(*mac);
  if (cprov == nullptr || mprov == nullptr)
    return Fail("ChaCha20 or Poly1305 without a provider");
  p.cipher_provctx = OSSL_PROVIDER_get0_provider_ctx(cprov);
  p.mac_provctx = OSSL_PROVIDER_get0_provider_ctx(mprov);
  for (const OSSL_DISPATCH* f = ZIVO_TRY(FindImplementation(cprov, OSSL_OP_CIPHER, "ChaCha20"));
       f->function_id != 0; ++f) {
    switch (f->function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX:
        p.cipher_newctx = OSSL_FUNC_cipher_newctx(f);
        break;
      case OSSL_FUNC_CIPHER_FREECTX:
        p.cipher_freectx = OSSL_FUNC_cipher_freectx(f);
        break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
        p.cipher_init = OSSL_FUNC_cipher_encrypt_init(f);
        break;
      case OSSL_FUNC_CIPHER_UPDATE:
        p.cipher_update = OSSL_FUNC_cipher_update(f);
        break;
      default:
        break;
    }
  }
  for (const OSSL_DISPATCH* f = ZIVO_TRY(FindImplementation(mprov, OSSL_OP_MAC, "POLY1305"));
       f->function_id != 0; ++f) {
    switch (f->function_id) {
      case OSSL_FUNC_MAC_NEWCTX:
        p.mac_newctx = OSSL_FUNC_mac_newctx(f);
        break;
      case OSSL_FUNC_MAC_FREECTX:
        p.mac_freectx = OSSL_FUNC_mac_freectx(f);
        break;
      case OSSL_FUNC_MAC_INIT:
        p.mac_init = OSSL_FUNC_mac_init(f);
        break;
      case OSSL_FUNC_MAC_UPDATE:
        p.mac_update = OSSL_FUNC_mac_update(f);
        break;
      case OSSL_FUNC_MAC_FINAL:
        p.mac_final = OSSL_FUNC_mac_final(f);
        break;
      default:
        break;
    }
  }
  if (p.cipher_newctx == nullptr || p.cipher_freectx == nullptr || p.cipher_init == nullptr ||
      p.cipher_update == nullptr || p.mac_newctx == nullptr || p.mac_freectx == nullptr ||
      p.mac_init == nullptr || p.mac_update == nullptr || p.mac_final == nullptr) {
    return Fail("ChaCha20 or Poly1305: the provider lacks a function");
  }
  return p;
}

const Result<ComposedParts>& LibraryParts() {
  static const Result<ComposedParts> p = FindComposedParts();
  return p;
}

}  // namespace

// Messages whose Poly1305 input (the additional data and the text, each padded, and the lengths)
// is at most this long may take ShortPoly1305.
constexpr size_t kShortMacMax = 128;

struct ChaChaPolyComposed::State {
  const ComposedParts* parts = nullptr;
  void* chacha = nullptr;  // the provider's contexts
  void* mac = nullptr;
  bool own_short = false;  // short messages' MAC is ShortPoly1305
  bool own = false;        // this message's is
  ShortPoly1305 poly;
  // Block 0 (the one-time key's) followed by the first piece of text, rounded up to whole blocks,
  // and room for Poly1305's trailer after it.
  alignas(64) std::array<uint8_t, kBlock + kComposedPiece + kBlock> scratch{};
  // For an open: zeros in place of block 0, the ciphertext (no secret) and Poly1305's trailer.
  alignas(64) std::array<uint8_t, kBlock + kComposedPiece + kBlock> joined{};

  ~State() {
    OPENSSL_cleanse(scratch.data(), scratch.size());
    poly.Wipe();
    // The providers' own frees wipe their key schedules.
    if (mac != nullptr)
      parts->mac_freectx(mac);
    if (chacha != nullptr)
      parts->cipher_freectx(chacha);
  }

  // The stream cipher set to block 0 of `nonce`; its IV is the block counter, little-endian, and
  // then the nonce.
  Result<void> Start(const Nonce12& nonce) {
    std::array<uint8_t, 16> iv{};
    std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
    if (parts->cipher_init(chacha, nullptr, 0, iv.data(), iv.size(), nullptr) != 1)
      return std::unexpected(LibError("ChaCha20 init"));
    return {};
  }

  Result<void> Xor(std::span<uint8_t> data) {
    size_t out = 0;
    if (!data.empty() && (parts->cipher_update(chacha, data.data(), &out, data.size(), data.data(),
                                               data.size()) != 1 ||
                          out != data.size())) {
      return std::unexpected(LibError("ChaCha20 update"));
    }
    return {};
  }

  // XORs block 0 and the first `n` (at most a piece) bytes of text, copied from `text` into the
  // scratch, with the keystream in one call, then keys Poly1305 with the first 32 bytes of block 0
  // and feeds it the additional data with its padding. Returns the bytes of scratch it wrote.
  // `text_len` is the whole text's, which chooses the MAC.
  Result<size_t> FirstPiece(ByteView text, ByteView aad, size_t text_len) {
    const size_t n = text.size();
    std::fill_n(scratch.begin(), kBlock, 0);
    std::copy(text.begin(), text.end(), scratch.begin() + kBlock);
    const size_t used = kBlock + RoundUp(n, kBlock);
    ZIVO_TRY(XorTo(std::span(scratch).first(used), scratch.data()));
    ZIVO_TRY(KeyMac(aad, text_len));
    return used;
  }

  // The same for a whole text of `n` bytes that is in `joined` after block 0's zeros already: the
  // keystream call reads it there and writes to the scratch, so that the ciphertext stays for
  // Poly1305 without a copy of its own.
  Result<size_t> FirstPieceFromJoined(size_t n, ByteView aad) {
    const size_t used = kBlock + RoundUp(n, kBlock);
    ZIVO_TRY(XorTo(std::span(joined).first(used), scratch.data()));
    ZIVO_TRY(KeyMac(aad, n));
    return used;
  }

  // `in` XORed with the keystream into `out` (in itself, or as many bytes apart from it).
  Result<void> XorTo(ByteView in, uint8_t* out) {
    size_t done = 0;
    if (!in.empty() &&
        (parts->cipher_update(chacha, out, &done, in.size(), in.data(), in.size()) != 1 ||
         done != in.size())) {
      return std::unexpected(LibError("ChaCha20 update"));
    }
    return {};
  }

  // Poly1305 keyed with the first 32 bytes of block 0 in the scratch, which is then wiped, and
  // given the additional data with its padding.
  Result<void> KeyMac(ByteView aad, size_t text_len) {
    own = own_short && RoundUp(aad.size(), 16) + RoundUp(text_len, 16) + 16 <= kShortMacMax;
    int keyed = 1;
    if (own)
      poly.Init(scratch.data());
    else
      keyed = parts->mac_init(mac, scratch.data(), 32, nullptr);
    OPENSSL_cleanse(scratch.data(), kBlock);
    if (keyed != 1)
      return std::unexpected(LibError("Poly1305 init"));
    static constexpr uint8_t kZeros[16] = {};
    if (!aad.empty()) {
      ZIVO_TRY(MacUpdate(aad));
      ZIVO_TRY(MacUpdate(ByteView(kZeros).first(RoundUp(aad.size(), 16) - aad.size())));
    }
    return {};
  }

  Result<void> MacUpdate(ByteView data) {
    if (own) {
      poly.Update(data);
      return {};
    }
    if (!data.empty() && parts->mac_update(mac, data.data(), data.size()) != 1)
      return std::unexpected(LibError("Poly1305 update"));
    return {};
  }

  // The text's padding and the lengths, then the tag.
  Result<void> MacFinish(size_t aad_len, size_t text_len, std::span<uint8_t, kTagSize> tag) {
    std::array<uint8_t, 32> trailer;
    ZIVO_TRY(MacUpdate(std::span(trailer).first(MacTrailer(aad_len, text_len, trailer))));
    return MacFinal(tag);
  }

  Result<void> MacFinal(std::span<uint8_t, kTagSize> tag) {
    if (own) {
      poly.Final(tag.data());
      poly.Wipe();
      return {};
    }
    size_t out = 0;
    if (parts->mac_final(mac, tag.data(), &out, tag.size()) != 1 || out != tag.size())
      return std::unexpected(LibError("Poly1305 final"));
    return {};
  }
};

namespace {

// Wipes scratch[from, used) on every way out: the keystream a message's last block had past its
// text, and a plaintext that failed its tag. (Block 0 is wiped as soon as Poly1305 has its key. A
// plaintext that passed stays until the next message overwrites it, as it stays in buf.)
class ScratchWipe {
 public:
  ScratchWipe(std::span<uint8_t> scratch, size_t from_) : from(from_), scratch_(scratch) {}
  ~ScratchWipe() {
    if (used > from)
      OPENSSL_cleanse(scratch_.data() + from, used - from);
  }
  ScratchWipe(const ScratchWipe&) = delete;
  ScratchWipe& operator=(const ScratchWipe&) = delete;
  size_t from;
  size_t used = 0;

 private:
  std::span<uint8_t> scratch_;
};

}  // namespace

namespace {

// Whether ShortPoly1305 takes a 64-byte message's MAC (80 bytes of input) in less time than the
// library's Poly1305 on this processor: measured once, the better of three rounds of each.
bool OwnShortMacFaster(const ComposedParts& parts) {
  using Clock = std::chrono::steady_clock;
  void* mac = parts.mac_newctx(parts.mac_provctx);
  if (mac == nullptr)
    return false;
  alignas(64) std::array<uint8_t, 32 + 80> in{};
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<uint8_t>(i * 37 + 1);
  std::array<uint8_t, kTagSize> tag{};
  constexpr int kRuns = 1000;
  auto library = [&] {
    for (int i = 0; i < kRuns; ++i) {
      size_t out = 0;
      in[0] = tag[0];  // each key from the tag before, so that no run is left out
      if (parts.mac_init(mac, in.data(), 32, nullptr) != 1 ||
          parts.mac_update(mac, in.data() + 32, 80) != 1 ||
          parts.mac_final(mac, tag.data(), &out, tag.size()) != 1)
        return false;
    }
    return true;
  };
  ShortPoly1305 poly;
  auto own = [&] {
    for (int i = 0; i < kRuns; ++i) {
      in[0] = tag[0];
      poly.Init(in.data());
      poly.Update(ByteView(in).subspan(32));
      poly.Final(tag.data());
    }
    return true;
  };
  Clock::duration best_library = Clock::duration::max(), best_own = Clock::duration::max();
  bool ok = true;
  for (int round = 0; round < 3 && ok; ++round) {
    auto t0 = Clock::now();
    ok = library();
    best_library = std::min(best_library, Clock::now() - t0);
    t0 = Clock::now();
    own();
    best_own = std::min(best_own, Clock::now() - t0);
  }
  parts.mac_freectx(mac);
  return ok && best_own < best_library;
}

}  // namespace

Result<ChaChaPolyComposed> ChaChaPolyComposed::Create(KeyView key, ShortMac short_mac) {
  const auto& parts = LibraryParts();
  if (!parts)
    return std::unexpected(parts.error());
  ChaChaPolyComposed c(new State);
  c.state_->parts = &*parts;
  static const bool own_faster = OwnShortMacFaster(*parts);
  c.state_->own_short =
      short_mac == ShortMac::kOwn || (short_mac == ShortMac::kMeasured && own_faster);
  c.state_->chacha = parts->cipher_newctx(parts->cipher_provctx);
  if (c.state_->chacha == nullptr)
    return std::unexpected(LibError("ChaCha20 newctx"));
  if (parts->cipher_init(c.state_->chacha, key.data(), key.size(), nullptr, 0, nullptr) != 1)
    return std::unexpected(LibError("ChaCha20 init"));
  c.state_->mac = parts->mac_newctx(parts->mac_provctx);
  if (c.state_->mac == nullptr)
    return std::unexpected(LibError("Poly1305 newctx"));
  return c;
}

Result<size_t> ChaChaPolyComposed::Seal(const Nonce12& nonce, std::span<uint8_t> buf,
                                        size_t plaintext_len, ByteView aad) {
  if (plaintext_len > buf.size() || buf.size() - plaintext_len < kTagSize) {
    return Fail("ChaCha20-Poly1305 seal: {} bytes of buffer for {} of plaintext and the tag",
                buf.size(), plaintext_len);
  }
  State& s = *state_;
  const std::span<uint8_t> text = buf.first(plaintext_len);
  const std::span<uint8_t, kTagSize> tag(buf.data() + plaintext_len, kTagSize);
  const size_t n = std::min(text.size(), kComposedPiece);
  ScratchWipe wipe(s.scratch, kBlock + n);  // the ciphertext before it is no secret
  ZIVO_TRY(s.Start(nonce));
  wipe.used = ZIVO_TRY(s.FirstPiece(text.first(n), aad, text.size()));
  std::copy_n(s.scratch.begin() + kBlock, n, text.begin());
  if (n == text.size()) {
    // The whole ciphertext is in the scratch: with Poly1305's trailer right after it, the MAC
    // takes it in one update, which the library does faster than a text and a trailer apart.
    const auto trailer = std::span(s.scratch).subspan(kBlock + n).first<32>();
    const size_t mac_len = n + MacTrailer(aad.size(), n, trailer);
    wipe.used = std::max(wipe.used, kBlock + mac_len);
    ZIVO_TRY(s.MacUpdate(std::span(s.scratch).subspan(kBlock, mac_len)));
    ZIVO_TRY(s.MacFinal(tag));
    return plaintext_len + kTagSize;
  }
  // The stream stands at the block after the piece (a whole number of blocks).
  ZIVO_TRY(s.Xor(text.subspan(n)));
  ZIVO_TRY(s.MacUpdate(text));
  ZIVO_TRY(s.MacFinish(aad.size(), text.size(), tag));
  return plaintext_len + kTagSize;
}

Result<size_t> ChaChaPolyComposed::Open(const Nonce12& nonce, std::span<uint8_t> buf,
                                        ByteView aad) {
  if (buf.size() < kTagSize)
    return Fail(Wrap(kErrAuthFailed, "ChaCha20-Poly1305 open"));
  State& s = *state_;
  const std::span<uint8_t> text = buf.first(buf.size() - kTagSize);
  const size_t n = std::min(text.size(), kComposedPiece);
  ScratchWipe wipe(s.scratch, kBlock);
  ZIVO_TRY(s.Start(nonce));
  // The first piece is decrypted in the scratch, and reaches buf only once the tag is good.
  std::array<uint8_t, kTagSize> tag;
  if (n == text.size()) {
    // Poly1305 takes the ciphertext and its trailer in one update: with the library's vector
    // paths a second, short update after a long one costs more than the copy that joins them.
    // The same copy, after block 0's zeros, is the keystream call's input.
    std::fill_n(s.joined.begin(), kBlock, 0);
    std::copy(text.begin(), text.end(), s.joined.begin() + kBlock);
    const auto trailer = std::span(s.joined).subspan(kBlock + n).first<32>();
    const size_t mac_len = n + MacTrailer(aad.size(), n, trailer);
    wipe.used = ZIVO_TRY(s.FirstPieceFromJoined(n, aad));
    ZIVO_TRY(s.MacUpdate(std::span(s.joined).subspan(kBlock, mac_len)));
    ZIVO_TRY(s.MacFinal(tag));
  } else {
    wipe.used = ZIVO_TRY(s.FirstPiece(text.first(n), aad, text.size()));
    ZIVO_TRY(s.MacUpdate(text));
    ZIVO_TRY(s.MacFinish(aad.size(), text.size(), tag));
  }
  if (CRYPTO_memcmp(tag.data(), buf.data() + text.size(), kTagSize) != 0)
    return Fail(Wrap(kErrAuthFailed, "ChaCha20-Poly1305 open"));
  std::copy_n(s.scratch.begin() + kBlock, n, text.begin());
  wipe.from = kBlock + n;
  if (n < text.size())
    ZIVO_TRY(s.Xor(text.subspan(n)));
  return text.size();
}

ChaChaPolyComposed::ChaChaPolyComposed(ChaChaPolyComposed&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

ChaChaPolyComposed& ChaChaPolyComposed::operator=(ChaChaPolyComposed&& other) noexcept {
  if (this != &other) {
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

ChaChaPolyComposed::~ChaChaPolyComposed() {
  delete state_;
}

// --- XChaCha20-Poly1305 --------------------------------------------------------------------------

Result<size_t> XChaChaPolySealTo(KeyView key, const Nonce24& nonce, ByteView plaintext,
                                 std::span<uint8_t> out, ByteView aad) {
  ZIVO_TRY(SodiumReady());
  if (out.size() < kTagSize || out.size() - kTagSize < plaintext.size()) {
    return Fail("XChaCha20-Poly1305 seal: {} bytes of output for {} of plaintext and the tag",
                out.size(), plaintext.size());
  }
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(),
                                                 plaintext.size(), aad.data(), aad.size(), nullptr,
                                                 nonce.data(), key.data()) != 0) {
    return Fail("crypto_aead_xchacha20poly1305_ietf_encrypt: failed");
  }
  return static_cast<size_t>(len);
}

Result<size_t> XChaChaPolyOpenTo(KeyView key, const Nonce24& nonce, ByteView ciphertext,
                                 std::span<uint8_t> out, ByteView aad) {
  ZIVO_TRY(SodiumReady());
  if (ciphertext.size() < kTagSize)
    return Fail(Wrap(kErrAuthFailed, "XChaCha20-Poly1305 open"));
  const size_t want = ciphertext.size() - kTagSize;
  if (out.size() < want) {
    return Fail("XChaCha20-Poly1305 open: {} bytes of output for {} of plaintext", out.size(),
                want);
  }
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                                 ciphertext.size(), aad.data(), aad.size(),
                                                 nonce.data(), key.data()) != 0) {
    // libsodium checks the tag before it writes; wipe anyway, whatever its version does.
    Wipe(out.first(want));
    return Fail(Wrap(kErrAuthFailed, "crypto_aead_xchacha20poly1305_ietf_decrypt"));
  }
  return static_cast<size_t>(len);
}

Result<size_t> XChaChaPolySeal(KeyView key, const Nonce24& nonce, std::span<uint8_t> buf,
                               size_t plaintext_len, ByteView aad) {
  if (plaintext_len > buf.size()) {
    return Fail("XChaCha20-Poly1305 seal: {} bytes of buffer for {} of plaintext", buf.size(),
                plaintext_len);
  }
  return XChaChaPolySealTo(key, nonce, buf.first(plaintext_len), buf, aad);
}

Result<size_t> XChaChaPolyOpen(KeyView key, const Nonce24& nonce, std::span<uint8_t> buf,
                               ByteView aad) {
  return XChaChaPolyOpenTo(key, nonce, buf, buf, aad);
}

}  // namespace zivo::base
