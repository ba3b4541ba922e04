// Inclusive ranges of 32-bit numbers: the message type values, the timings and the paddings of
// the obfuscation settings. A value in use is drawn from its range afresh each time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/random/random.h"

namespace awg::device {

// lo <= hi. Text form "a" (lo = hi = a) or "a-b".
struct UintRange {
  uint32_t lo = 0;
  uint32_t hi = 0;

  static UintRange FromUint32(uint32_t n) { return {n, n}; }
  // "wrong format" unless one or two parts split at "-"; a part's number error unchanged;
  // "wrong range specified" when the second number is below the first.
  static zivo::base::Result<UintRange> FromString(std::string_view text);
  std::string ToString() const;

  // The word of AtomicUintRange: hi in the upper 32 bits, lo in the lower.
  uint64_t Word() const { return uint64_t{hi} << 32 | lo; }
  static UintRange FromWord(uint64_t w) {
    return {static_cast<uint32_t>(w), static_cast<uint32_t>(w >> 32)};
  }

  // A uniform value of the range; the full range 0-4294967295 draws all 32 bits.
  uint32_t PickOne(zivo::base::FastRandom& random) const;
  bool Contains(uint32_t v) const { return lo <= v && v <= hi; }
  // Ranges that only touch overlap too.
  bool Overlap(const UintRange& other) const { return other.hi >= lo && hi >= other.lo; }
  uint32_t Hi() const { return hi; }
  // 0-0, the "not set" value where a setting has no default of its own.
  bool IsZero() const { return lo == 0 && hi == 0; }

  bool operator==(const UintRange&) const = default;
};

// A UintRange in one atomic word, so that a reader never pairs the lo of one value with the hi of
// another. Lock-free; any thread.
class AtomicUintRange {
 public:
  AtomicUintRange() = default;
  explicit AtomicUintRange(UintRange r) : word_(r.Word()) {}

  UintRange Load() const { return UintRange::FromWord(word_.load(std::memory_order_relaxed)); }
  void Store(UintRange r) { word_.store(r.Word(), std::memory_order_relaxed); }
  // Stores `r` and returns the range it replaced.
  UintRange Swap(UintRange r) {
    return UintRange::FromWord(word_.exchange(r.Word(), std::memory_order_relaxed));
  }
  bool IsZero() const { return word_.load(std::memory_order_relaxed) == 0; }

 private:
  std::atomic<uint64_t> word_{0};
};

}  // namespace awg::device
