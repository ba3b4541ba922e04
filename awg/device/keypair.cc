#include "awg/device/keypair.h"

#include <algorithm>
#include <thread>

namespace awg::device {

using zivo::base::Result;

namespace {

// Where a thread starts looking for a free context, so that workers spread over them.
size_t HomeSlot() {
  static std::atomic<size_t> next{0};
  thread_local size_t home = next.fetch_add(1, std::memory_order_relaxed);
  return home;
}

}  // namespace

Result<TransportAead> TransportAead::Create(zivo::base::KeyView key) {
  size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 64);
  std::vector<std::unique_ptr<Slot>> slots;
  slots.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    slots.push_back(std::make_unique<Slot>(ZIVO_TRY(zivo::base::ChaChaPolyComposed::Create(key))));
  }
  return TransportAead(std::move(slots));
}

// Every packet passes here, so the walk round the contexts takes no division: a thread's home is
// past the last context only where there are more threads than processors.
TransportAead::Slot& TransportAead::Borrow(std::unique_lock<std::mutex>& lock) {
  const size_t n = slots_.size();
  size_t home = HomeSlot();
  if (home >= n)
    home %= n;
  for (size_t i = 0, at = home; i < n; ++i, at = at + 1 == n ? 0 : at + 1) {
    Slot& s = *slots_[at];
    lock = std::unique_lock(s.mu, std::try_to_lock);
    if (lock.owns_lock())
      return s;
  }
  Slot& s = *slots_[home];
  lock = std::unique_lock(s.mu);
  return s;
}

Result<size_t> TransportAead::Seal(uint64_t counter, std::span<uint8_t> buf, size_t plaintext_len) {
  std::unique_lock<std::mutex> lock;
  Slot& s = Borrow(lock);
  return s.aead.Seal(zivo::base::CounterNonce(counter), buf, plaintext_len);
}

Result<size_t> TransportAead::Open(uint64_t counter, std::span<uint8_t> buf) {
  std::unique_lock<std::mutex> lock;
  Slot& s = Borrow(lock);
  return s.aead.Open(zivo::base::CounterNonce(counter), buf);
}

std::shared_ptr<Keypair> Keypairs::Current() const {
  std::shared_lock lock(mutex);
  return current;
}

}  // namespace awg::device
