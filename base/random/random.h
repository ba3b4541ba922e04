// Random sources: cryptographic bytes and fast non-cryptographic numbers.
//
// Code draws from the process-wide sources, Secure() and Fast(). Every byte that leaves the
// process or becomes a key comes from Secure(); type values, lengths and timing jitter come from
// Fast(). Tests replace both for a scope with RandomOverride and a SeededRandom, so a run is
// repeatable; objects that want their own source can also take a SecureRandom& / FastRandom&.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/error/error.h"

namespace zivo::base {

// Cryptographic bytes. Implementations are safe to call from any thread.
class SecureRandom {
 public:
  virtual ~SecureRandom() = default;
  // Fills `out` completely or fails; on failure the contents of `out` are unspecified and must not
  // be used (they are never silently zero).
  virtual Result<void> Fill(std::span<uint8_t> out) = 0;
};

// Uniform non-cryptographic numbers. Implementations are safe to call from any thread.
class FastRandom {
 public:
  virtual ~FastRandom() = default;
  virtual uint64_t Uint64() = 0;

  uint32_t Uint32() { return static_cast<uint32_t>(Uint64() >> 32); }
  // Uniform in [0, n) without modulo bias; 0 when n is 0.
  uint64_t Below(uint64_t n);
};

// The process-wide sources. Secure() is the system's generator (OpenSSL's RAND_bytes) unless
// overridden. Fast() is a xoshiro256** generator per thread, each seeded from Secure() on the
// thread's first draw, unless overridden. Never blocks beyond the system generator's first seeding.
SecureRandom& Secure();
FastRandom& Fast();

// Replaces the process-wide sources while it lives (a null pointer keeps that one as it is); the
// previous ones come back on destruction. For tests: make and end it while no other thread draws.
// The sources must outlive the override.
class RandomOverride {
 public:
  RandomOverride(SecureRandom* secure, FastRandom* fast);
  ~RandomOverride();
  RandomOverride(const RandomOverride&) = delete;
  RandomOverride& operator=(const RandomOverride&) = delete;

 private:
  SecureRandom* prev_secure_;
  FastRandom* prev_fast_;
};

// xoshiro256**: small and fast, not cryptographic. Not thread-safe: one object per thread.
class Xoshiro256 final : public FastRandom {
 public:
  // The state is expanded from `seed` with splitmix64, as the generator's authors advise.
  explicit Xoshiro256(uint64_t seed);
  uint64_t Uint64() override;

 private:
  std::array<uint64_t, 4> s_;
};

// A deterministic stand-in for both sources, for tests only: the same seed and the same sequence
// of calls give the same bytes and numbers. Its bytes are predictable, never secret. Thread-safe
// (one lock), so code under test may draw from several threads; the order then decides the values.
class SeededRandom final : public SecureRandom, public FastRandom {
 public:
  explicit SeededRandom(uint64_t seed) : gen_(seed) {}
  Result<void> Fill(std::span<uint8_t> out) override;
  uint64_t Uint64() override;

 private:
  std::mutex mu_;
  Xoshiro256 gen_;
};

}  // namespace zivo::base
