// The records that carry packets between the data plane's routines: the message buffer, the queue
// elements and the batch containers. Plain data: the pools (pools.h) recycle them, the queues
// (queues.h) move them. Whoever holds a record's unique_ptr owns it and may touch it; the one
// exception, a batch borrowed by a worker, is described in queues.h.
#pragma once

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "awg/conn/conn.h"
#include "awg/device/messages.h"

namespace awg::device {

struct Keypair;
class Peer;

// The buffer a datagram is built in or received into. Zero when first made; a reused buffer keeps
// its old bytes.
using MessageBuffer = std::array<uint8_t, kMaxMessageSize>;

// The hand-over lock of a batch. Its producer locks it while the batch is being filled, the worker
// that processed the batch unlocks it (on another thread), and the peer's routine locks it again,
// which waits for that worker, before it reads the results. Unlike a mutex it may be unlocked by
// any thread and reset while locked (containers go back to their pool locked).
class BatchLock {
 public:
  // Waits until unlocked, then locks.
  void Lock() {
    std::uint32_t seen = kUnlocked;
    if (state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire))
      return;
    // Marked as waited for from here on, so that the unlock knows to wake.
    if (seen != kWaited)
      seen = state_.exchange(kWaited, std::memory_order_acquire);
    while (seen != kUnlocked) {
      Sleep();
      seen = state_.exchange(kWaited, std::memory_order_acquire);
    }
  }
  // Any thread. Enters the kernel only when someone waits.
  void Unlock() {
    if (state_.exchange(kUnlocked, std::memory_order_release) == kWaited)
      Wake();
  }
  bool IsLocked() const { return state_.load(std::memory_order_acquire) != kUnlocked; }
  // Only while nobody else can reach the lock: the pool's Get.
  void Reset() { state_.store(kUnlocked, std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kUnlocked = 0, kLocked = 1, kWaited = 2;

  // Straight to the kernel: the waiter is the peer's routine, whose batch is being processed on
  // another thread for a while yet, and spinning or yielding first (as the library's atomic wait
  // does) only gives the processor away without sleeping.
  void Sleep() {
#ifdef __linux__
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kWaited,
            nullptr, nullptr, 0);
#else
    state_.wait(kWaited, std::memory_order_relaxed);
#endif
  }
  void Wake() {
#ifdef __linux__
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
#else
    state_.notify_one();
#endif
  }

  std::atomic<std::uint32_t> state_{kUnlocked};
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
};

// One handshake message (initiation, response or cookie reply) on its way to a handshake worker.
// Travels by value; the worker gives the buffer back.
struct QueueHandshakeElement {
  uint32_t msgType = 0;       // the message kind, 1 to 3
  std::span<uint8_t> packet;  // the message inside `buffer`, padding and trailer cut off
  std::shared_ptr<conn::Endpoint> endpoint;  // where it came from
  std::unique_ptr<MessageBuffer> buffer;
};

// One transport message on its way in.
struct QueueInboundElement {
  std::unique_ptr<MessageBuffer> buffer;
  // Inside `buffer`: the message, after decryption the plaintext; none when decryption failed.
  std::optional<std::span<uint8_t>> packet;
  uint64_t counter = 0;
  std::shared_ptr<Keypair> keypair;  // the keypair it arrived under
  std::shared_ptr<conn::Endpoint> endpoint;
  uint32_t padding = 0;  // the padding found ahead of the message
};

// One packet (or keepalive) on its way out.
struct QueueOutboundElement {
  std::unique_ptr<MessageBuffer> buffer;
  // Inside `buffer`: the bytes to send; empty for a keepalive, none once the packet is dropped.
  std::optional<std::span<uint8_t>> packet;
  uint64_t nonce = 0;  // the send counter given to it, under its batch's keypair
  uint32_t padding = 0;
  bool isKeepalive = false;
};

// The in-order queue a batch waits in, told by the batch's worker that it is done (see
// FinishBatch in queues.h).
class BatchWaiter {
 public:
  virtual void BatchReady() = 0;

 protected:
  ~BatchWaiter() = default;
};

// One batch of one peer: one read of the adapter, one receive call of the bind or one keepalive.
// `elems` has room for the device's batch size. `waiter` is the in-order queue it was last put
// on.
struct QueueInboundElementsContainer {
  BatchLock lock;
  std::vector<std::unique_ptr<QueueInboundElement>> elems;
  BatchWaiter* waiter = nullptr;
};

// Staging gives a batch one key for all its packets, so the batch carries the peer and the
// keypair for them: a packet then costs no reference count of either on its way out (the counts
// live on cache lines that every routine of the peer touches, on every CPU).
struct QueueOutboundElementsContainer {
  BatchLock lock;
  std::vector<std::unique_ptr<QueueOutboundElement>> elems;
  BatchWaiter* waiter = nullptr;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
};

}  // namespace awg::device
