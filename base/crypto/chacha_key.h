// ChaCha20 and ChaCha20-Poly1305 (RFC 8439) computed here rather than through the library, for
// the tunnel's per-packet path: the library's calls cost more per packet than the cipher does on
// a tunnel-sized one (setting the nonce, finishing and reading the tag through its parameters).
//
// The key is scheduled once; sealing, opening and the keystream then make no library call, take
// no lock and allocate nothing, so one key serves every thread at once. Where the processor has
// the 512-bit vector instructions (with the 52-bit multiply-add) whole runs of blocks are computed
// together; elsewhere a portable form gives the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypto/crypto.h"

namespace zivo::base {

enum class ChaChaImpl : uint8_t { kPortable, kVector };

// The fastest form this processor runs; and whether it runs `impl` at all.
ChaChaImpl BestChaChaImpl();
bool ChaChaImplRuns(ChaChaImpl impl);

// XORs the ChaCha20 keystream of (key, nonce) from block `counter` into `data`, in place.
void ChaCha20XorDirect(KeyView key, const Nonce12& nonce, uint32_t counter, std::span<uint8_t> data,
                       ChaChaImpl impl = BestChaChaImpl());

// For each job, the keystream from block `counter` XORed into its data, as ChaCha20XorDirect
// does; the vector form makes sixteen blocks per pass across the jobs, however short each is.
struct ChaCha20Job {
  Nonce12 nonce;
  uint32_t counter = 0;
  std::span<uint8_t> data;
};
void ChaCha20XorEach(KeyView key, std::span<const ChaCha20Job> jobs,
                     ChaChaImpl impl = BestChaChaImpl());

// The Poly1305 tag (RFC 8439 §2.5) of `message` under a one-time key. The vector form takes any
// run of eight blocks or more here, whereas the AEAD takes it only for longer texts.
Mac16 Poly1305Direct(KeyView one_time_key, ByteView message, ChaChaImpl impl = BestChaChaImpl());

// One ChaCha20-Poly1305 key, immutable once made: every method is const and safe from any number
// of threads at once. The key's words are wiped when it is destroyed.
//
// Seal and Open have the layout of ChaChaPoly's (in place, the tag after the text). Open checks
// the tag before it decrypts: when it does not match it returns kErrAuthFailed and `buf` is left
// as it was.
class ChaChaPolyKey {
 public:
  explicit ChaChaPolyKey(KeyView key, ChaChaImpl impl = BestChaChaImpl());
  ChaChaPolyKey(const ChaChaPolyKey&) = default;
  ChaChaPolyKey& operator=(const ChaChaPolyKey&) = default;
  ~ChaChaPolyKey();

  Result<size_t> Seal(const Nonce12& nonce, std::span<uint8_t> buf, size_t plaintext_len,
                      ByteView aad = {}) const;
  Result<size_t> Open(const Nonce12& nonce, std::span<uint8_t> buf, ByteView aad = {}) const;

  // Seals each message as Seal does, with no additional data; the keystream of all of them is
  // made sixteen blocks per pass. When one does not fit its buffer none is sealed.
  struct Message {
    Nonce12 nonce;
    std::span<uint8_t> buf;
    size_t plaintext_len;
  };
  Result<void> SealEach(std::span<const Message> messages) const;

  ChaChaImpl impl() const { return impl_; }

 private:
  std::array<uint32_t, 8> words_;
  ChaChaImpl impl_;
};

}  // namespace zivo::base
