#include "base/random/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

namespace zivo::base {
namespace {

uint64_t SplitMix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

class SystemSecureRandom final : public SecureRandom {
 public:
  Result<void> Fill(std::span<uint8_t> out) override {
    // RAND_bytes takes an int length; draw large requests in pieces.
    while (!out.empty()) {
      const size_t n = std::min<size_t>(out.size(), INT_MAX);
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        char reason[256] = "no reason given";
        if (unsigned long e = ERR_get_error(); e != 0)
          ERR_error_string_n(e, reason, sizeof reason);
        ERR_clear_error();
        return Fail("RAND_bytes: {}", reason);
      }
      out = out.subspan(n);
    }
    return {};
  }
};

// Dispatches to a generator of the calling thread, made on its first draw.
class PerThreadFastRandom final : public FastRandom {
 public:
  uint64_t Uint64() override {
    thread_local std::optional<Xoshiro256> gen;
    if (!gen)
      gen.emplace(Seed());
    return gen->Uint64();
  }

 private:
  static uint64_t Seed() {
    std::array<uint8_t, 8> b{};
    if (Secure().Fill(b)) {
      uint64_t seed = 0;
      std::memcpy(&seed, b.data(), sizeof seed);
      return seed;
    }
    // These numbers are not secret, so a failing system generator need not stop them: fall back
    // to a seed that differs between threads and runs.
    uint64_t mix =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    mix ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
    return SplitMix64(mix);
  }
};

constinit SystemSecureRandom system_secure;
constinit PerThreadFastRandom per_thread_fast;
constinit std::atomic<SecureRandom*> current_secure{&system_secure};
constinit std::atomic<FastRandom*> current_fast{&per_thread_fast};

}  // namespace

uint64_t FastRandom::Below(uint64_t n) {
  if (n == 0)
    return 0;
  // Lemire's multiply-and-reject: the high word of x·n is uniform once the low word has been
  // kept out of the short first interval of 2^64 mod n values.
  unsigned __int128 m = static_cast<unsigned __int128>(Uint64()) * n;
  auto low = static_cast<uint64_t>(m);
  if (low < n) {
    const uint64_t threshold = -n % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(Uint64()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

SecureRandom& Secure() {
  return *current_secure.load(std::memory_order_acquire);
}
FastRandom& Fast() {
  return *current_fast.load(std::memory_order_acquire);
}

RandomOverride::RandomOverride(SecureRandom* secure, FastRandom* fast)
    : prev_secure_(&Secure()), prev_fast_(&Fast()) {
  if (secure != nullptr)
    current_secure.store(secure, std::memory_order_release);
  if (fast != nullptr)
    current_fast.store(fast, std::memory_order_release);
}

RandomOverride::~RandomOverride() {
  current_secure.store(prev_secure_, std::memory_order_release);
  current_fast.store(prev_fast_, std::memory_order_release);
}

Xoshiro256::Xoshiro256(uint64_t seed) {
  for (auto& w : s_)
    w = SplitMix64(seed);
}

uint64_t Xoshiro256::Uint64() {
  auto rotl = [](uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

Result<void> SeededRandom::Fill(std::span<uint8_t> out) {
  std::lock_guard lock(mu_);
  while (!out.empty()) {
    const uint64_t v = gen_.Uint64();
    const size_t n = std::min(out.size(), sizeof v);
    for (size_t i = 0; i < n; ++i)
      out[i] = static_cast<uint8_t>(v >> (8 * i));
    out = out.subspan(n);
  }
  return {};
}

uint64_t SeededRandom::Uint64() {
  std::lock_guard lock(mu_);
  return gen_.Uint64();
}

}  // namespace zivo::base
