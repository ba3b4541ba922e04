// Cryptographic primitives over OpenSSL 3 (libsodium for XChaCha20-Poly1305 only).
//
// Every function is safe to call from any thread; the classes that own a library context
// (Hasher, ChaChaPoly, ChaCha20) are not, and belong to one thread at a time. Algorithms are
// fetched from the library once per process. A library failure comes back as an Error naming the
// failing call ("EVP_DigestFinal_ex: ..."); the refusals callers act on are the sentinels below,
// tested with Is().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/error/error.h"

struct evp_cipher_ctx_st;
struct evp_md_ctx_st;

namespace zivo::base {

using ByteView = std::span<const uint8_t>;
// Inputs hashed as their concatenation, without copying them together: Blake2s256({h, data}).
using Parts = std::initializer_list<ByteView>;
using KeyView = std::span<const uint8_t, 32>;
using Bytes32 = std::array<uint8_t, 32>;
using Digest32 = Bytes32;
using Mac16 = std::array<uint8_t, 16>;
using Signature64 = std::array<uint8_t, 64>;
using Nonce12 = std::array<uint8_t, 12>;
using Nonce24 = std::array<uint8_t, 24>;

inline constexpr size_t kTagSize = 16;  // Poly1305 tag of both AEADs

// An open whose tag does not match (or whose input is shorter than a tag).
extern const Error kErrAuthFailed;
// An X25519 product of all zeros: the peer's key is of low order. The product is then all zero.
extern const Error kErrZeroSharedSecret;
// An Ed25519 signature that does not verify.
extern const Error kErrBadSignature;

// A 32-byte secret that overwrites itself when destroyed and when moved from. Converts to KeyView
// so it passes wherever a key is taken.
class Key32 {
 public:
  static constexpr size_t kSize = 32;

  Key32() = default;  // all zero
  explicit Key32(KeyView bytes);
  Key32(const Key32& other) = default;
  Key32& operator=(const Key32& other) = default;
  Key32(Key32&& other) noexcept;
  Key32& operator=(Key32&& other) noexcept;
  ~Key32();

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return kSize; }
  uint8_t* begin() { return bytes_.data(); }
  uint8_t* end() { return bytes_.data() + kSize; }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + kSize; }
  operator KeyView() const { return KeyView(bytes_); }
  std::span<uint8_t, 32> Mutable() { return bytes_; }

  // Both in constant time.
  bool IsZero() const;
  friend bool operator==(const Key32& a, const Key32& b);

  void Wipe();

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Constant-time equality of two byte strings; strings of different lengths are unequal (the
// lengths themselves are not secret).
bool ConstantTimeEqual(ByteView a, ByteView b);
// Overwrites `bytes` with zeros in a way the compiler keeps.
void Wipe(std::span<uint8_t> bytes);

// --- Hashes and MACs -----------------------------------------------------------------------------

Result<Digest32> Sha256(ByteView data);
Result<Digest32> HmacSha256(ByteView key, ByteView data);

Result<Digest32> Blake2s256(ByteView data);
Result<Digest32> Blake2s256(Parts parts);
// Keyed BLAKE2s (RFC 7693 keyed mode, not HMAC) with a 16- or 32-byte output; the key is 1 to 32
// bytes long, else an error.
Result<Mac16> Blake2s128Keyed(ByteView key, ByteView data);
Result<Mac16> Blake2s128Keyed(ByteView key, Parts parts);
Result<Digest32> Blake2s256Keyed(ByteView key, ByteView data);
// HMAC over BLAKE2s-256 (64-byte block), the PRF of the handshake's key derivation.
Result<Digest32> HmacBlake2s(ByteView key, ByteView data);
Result<Digest32> HmacBlake2s(ByteView key, Parts parts);

// An incremental SHA-256 or BLAKE2s-256. Final() returns the digest and starts the hasher over.
class Hasher {
 public:
  static Result<Hasher> Sha256();
  static Result<Hasher> Blake2s256();

  Result<void> Update(ByteView data);
  Result<Digest32> Final();

  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;
  ~Hasher();

 private:
  explicit Hasher(evp_md_ctx_st* ctx) : ctx_(ctx) {}
  evp_md_ctx_st* ctx_ = nullptr;
};

// --- X25519 and Ed25519 --------------------------------------------------------------------------

// RFC 7748 clamping: byte 0 &= 248, byte 31 &= 127, byte 31 |= 64.
void ClampPrivateKey(std::span<uint8_t, 32> key);
// A clamped private key from 32 bytes of Secure(); the random source's error otherwise.
Result<Key32> NewPrivateKey();
// The public key of `private_key` (X25519 with the base point).
Result<Bytes32> X25519PublicKey(KeyView private_key);
// The X25519 product of a private and a peer's public key. kErrZeroSharedSecret when the product
// is all zero, whether or not the library refuses it itself.
Result<Key32> X25519(KeyView private_key, KeyView peer_public);

// RFC 8032 Ed25519 (pure, no context). kErrBadSignature when the signature does not verify.
// The seed is the 32-byte private key; it is read in place and never copied outside the library,
// which clears its own copy when the key object is freed. The caller keeps it in a Key32.
Result<Bytes32> Ed25519PublicKey(KeyView seed);
Result<Signature64> Ed25519Sign(KeyView seed, ByteView message);
Result<void> Ed25519Verify(KeyView public_key, ByteView message, std::span<const uint8_t, 64> sig);

// --- ChaCha20 ------------------------------------------------------------------------------------

// The RFC 8439 §2.4 stream cipher: 32-byte key, 12-byte nonce, 32-bit block counter. Start() sets
// key, nonce and first block; each Xor() continues the keystream where the previous one ended, so
// XORing 4 bytes and then 12 equals XORing 16 at once. Not thread-safe.
class ChaCha20 {
 public:
  static Result<ChaCha20> Create();

  Result<void> Start(KeyView key, const Nonce12& nonce, uint32_t counter = 0);
  // XORs the next data.size() keystream bytes into `data`, in place.
  Result<void> Xor(std::span<uint8_t> data);

  ChaCha20(ChaCha20&& other) noexcept;
  ChaCha20& operator=(ChaCha20&& other) noexcept;
  ~ChaCha20();

 private:
  explicit ChaCha20(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  evp_cipher_ctx_st* ctx_ = nullptr;
};

// One-shot ChaCha20: XORs the keystream from block `counter` into `data`, in place.
Result<void> ChaCha20Xor(KeyView key, const Nonce12& nonce, uint32_t counter,
                         std::span<uint8_t> data);

// The same stream computed in this library's own code, for keystreams of a block or two: the
// header mask of every datagram. Starting the library's stream costs several times what one block
// costs to compute, so a short stream is cheaper here. The key is expanded once (SetKey) and kept
// until Wipe or destruction; Start then only sets the nonce and the first block. Never fails. Not
// thread-safe.
class ShortChaCha20 {
 public:
  ShortChaCha20() = default;
  ShortChaCha20(const ShortChaCha20&) = delete;
  ShortChaCha20& operator=(const ShortChaCha20&) = delete;
  ~ShortChaCha20() { Wipe(); }

  void SetKey(KeyView key);
  void Start(const Nonce12& nonce, uint32_t counter = 0);
  // XORs the next data.size() keystream bytes into `data`, in place, as ChaCha20::Xor.
  void Xor(std::span<uint8_t> data);

  // Block 0 of the keystream of each nonce under the key of the last SetKey: what Start(nonce)
  // and 64 bytes of Xor give, made several at once, which costs a fraction of one at a time. The
  // stream that Start began is left as it was. `out` has a block for each nonce.
  using Block = std::array<uint8_t, 64>;
  void FirstBlocks(std::span<const Nonce12> nonces, std::span<Block> out) const;
  // Forgets the key and the keystream made from it.
  void Wipe();

 private:
  void NextBlock();

  std::array<uint32_t, 16> input_{};  // constants, key, counter, nonce
  std::array<uint8_t, 64> block_{};   // the keystream block being used
  size_t used_ = 64;                  // bytes of block_ already used
};

// --- ChaCha20-Poly1305 (RFC 8439) ----------------------------------------------------------------

// The transport nonce: 4 zero bytes, then `counter` little-endian.
Nonce12 CounterNonce(uint64_t counter);

// One key and one library context, re-keyable. Not thread-safe: keep one per key and thread.
//
// Seal encrypts buf[0, plaintext_len) in place and writes the tag at buf[plaintext_len, +16);
// buf must have that room. It returns plaintext_len + 16.
// Open takes buf = ciphertext ‖ tag, decrypts in place and returns the plaintext length
// (buf.size() - 16); kErrAuthFailed when the tag does not match, and then the bytes it wrote are
// wiped.
class ChaChaPoly {
 public:
  static Result<ChaChaPoly> Create(KeyView key);

  Result<void> SetKey(KeyView key);
  Result<size_t> Seal(const Nonce12& nonce, std::span<uint8_t> buf, size_t plaintext_len,
                      ByteView aad = {});
  Result<size_t> Open(const Nonce12& nonce, std::span<uint8_t> buf, ByteView aad = {});

  ChaChaPoly(ChaChaPoly&& other) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&& other) noexcept;
  ~ChaChaPoly();

 private:
  explicit ChaChaPoly(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  evp_cipher_ctx_st* ctx_ = nullptr;
};

// The same AEAD and the same bytes as ChaChaPoly, for the transport's many short messages on one
// key: RFC 8439's construction assembled from the library's own ChaCha20 and Poly1305, keyed once.
// The combined cipher spends more than a third of a 1420-byte message on per-message work: two
// separate short calls of its ChaCha20 (block 0 for the one-time key, and the last partial
// block), each about half as dear as the 22 whole blocks together, and the EVP layer's parameter
// traffic on every init and final. Here block 0 and the text's last block come out of the one
// call that makes the text's keystream, by way of a scratch copy of the text, and the providers'
// functions are called directly.
//
// Seal and Open are ChaChaPoly's, except that Open checks the tag before it writes to buf at all,
// so that a refused message is left as it was. Not thread-safe: keep one per key and thread.
//
// The MAC of a short message (a few blocks: a keepalive, a handshake's field, a small datagram)
// is the library's Poly1305 or this library's own, whichever the first Create measured faster on
// this processor: the library's vector paths set up several powers of the key per message, which
// costs more than the blocks themselves on some processors and not on others. Both give the same
// tag; kLibrary and kOwn fix the choice (for tests and benchmarks).
class ChaChaPolyComposed {
 public:
  enum class ShortMac { kMeasured, kLibrary, kOwn };
  static Result<ChaChaPolyComposed> Create(KeyView key, ShortMac short_mac = ShortMac::kMeasured);

  Result<size_t> Seal(const Nonce12& nonce, std::span<uint8_t> buf, size_t plaintext_len,
                      ByteView aad = {});
  Result<size_t> Open(const Nonce12& nonce, std::span<uint8_t> buf, ByteView aad = {});

  ChaChaPolyComposed(ChaChaPolyComposed&& other) noexcept;
  ChaChaPolyComposed& operator=(ChaChaPolyComposed&& other) noexcept;
  ~ChaChaPolyComposed();

 private:
  struct State;
  explicit ChaChaPolyComposed(State* state) : state_(state) {}
  State* state_ = nullptr;
};

namespace internal {
// The Poly1305 tag (RFC 8439 §2.5) of `message` under a one-time key (r, then s), in the code that
// ChaChaPolyComposed may take for short messages.
Mac16 ShortPoly1305Tag(KeyView one_time_key, ByteView message);
}  // namespace internal

// The same as ChaChaPoly's, setting up a context for the one call.
Result<size_t> ChaChaPolySeal(KeyView key, const Nonce12& nonce, std::span<uint8_t> buf,
                              size_t plaintext_len, ByteView aad = {});
Result<size_t> ChaChaPolyOpen(KeyView key, const Nonce12& nonce, std::span<uint8_t> buf,
                              ByteView aad = {});

// --- XChaCha20-Poly1305 (24-byte nonce) ----------------------------------------------------------

// In place, with the layout of ChaChaPoly's Seal and Open.
Result<size_t> XChaChaPolySeal(KeyView key, const Nonce24& nonce, std::span<uint8_t> buf,
                               size_t plaintext_len, ByteView aad = {});
Result<size_t> XChaChaPolyOpen(KeyView key, const Nonce24& nonce, std::span<uint8_t> buf,
                               ByteView aad = {});
// Into a separate buffer: out needs plaintext.size() + 16 bytes (Seal) or ciphertext.size() - 16
// (Open); returns the bytes written. `out` may be the input itself but must not overlap it
// otherwise. A failed Open wipes what it wrote.
Result<size_t> XChaChaPolySealTo(KeyView key, const Nonce24& nonce, ByteView plaintext,
                                 std::span<uint8_t> out, ByteView aad = {});
Result<size_t> XChaChaPolyOpenTo(KeyView key, const Nonce24& nonce, ByteView ciphertext,
                                 std::span<uint8_t> out, ByteView aad = {});

}  // namespace zivo::base
