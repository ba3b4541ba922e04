// Transport keypairs: the two ChaCha20-Poly1305 keys a finished handshake yields, and a peer's
// three keypair slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "awg/replay/replay.h"
#include "base/clock/clock.h"
#include "base/crypto/crypto.h"

namespace awg::device {

// One ChaCha20-Poly1305 key usable by several threads at once (the encryption and decryption
// workers run one per processor). A library context serves one thread at a time, so the key is
// scheduled into a context per processor when the keypair is made, and the raw key is not kept;
// a caller borrows a free one and waits only when every context is busy. The contexts are the
// composed form (ChaChaPolyComposed), which costs about half the combined cipher's per packet.
class TransportAead {
 public:
  static zivo::base::Result<TransportAead> Create(zivo::base::KeyView key);

  // In place, as ChaChaPolyComposed's Seal and Open, with the transport nonce of `counter` and no
  // additional data.
  zivo::base::Result<size_t> Seal(uint64_t counter, std::span<uint8_t> buf, size_t plaintext_len);
  zivo::base::Result<size_t> Open(uint64_t counter, std::span<uint8_t> buf);

  TransportAead(TransportAead&&) noexcept = default;
  TransportAead& operator=(TransportAead&&) noexcept = default;

 private:
  struct Slot {
    explicit Slot(zivo::base::ChaChaPolyComposed a) : aead(std::move(a)) {}
    std::mutex mu;
    zivo::base::ChaChaPolyComposed aead;
  };
  explicit TransportAead(std::vector<std::unique_ptr<Slot>> slots) : slots_(std::move(slots)) {}
  Slot& Borrow(std::unique_lock<std::mutex>& lock);

  std::vector<std::unique_ptr<Slot>> slots_;
};

struct Keypair {
  std::atomic<uint64_t> sendNonce{0};  // the next transport counter
  TransportAead send;
  TransportAead receive;
  replay::Filter replayFilter;  // used by the peer's sequential receiver alone
  bool isInitiator = false;
  zivo::base::SteadyTime created{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  Keypair(TransportAead s, TransportAead r) : send(std::move(s)), receive(std::move(r)) {}
};

// A peer's keypair slots. `current` and `previous` are read and written under `mutex`; `next` is
// written under it too, and its address can be read without it (NextUnlocked) to make the
// promotion test of every received packet cheap.
struct Keypairs {
  mutable std::shared_mutex mutex;
  std::shared_ptr<Keypair> current;
  std::shared_ptr<Keypair> previous;

  // Under the read lock.
  std::shared_ptr<Keypair> Current() const;
  // Under `mutex` held for writing.
  const std::shared_ptr<Keypair>& Next() const { return next_; }
  void SetNext(std::shared_ptr<Keypair> kp) {
    nextAddress_.store(kp.get(), std::memory_order_release);
    next_ = std::move(kp);
  }
  // Without the lock: only for comparing with a keypair the caller holds.
  const Keypair* NextUnlocked() const { return nextAddress_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<Keypair> next_;
  std::atomic<const Keypair*> nextAddress_{nullptr};
};

}  // namespace awg::device
