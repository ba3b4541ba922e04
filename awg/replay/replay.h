// The sliding window that accepts each transport counter of one keypair at most once.
//
// Used by its peer's sequential receiver alone, one packet at a time: no lock.
#pragma once

#include <array>
#include <cstdint>

namespace awg::replay {

class Filter {
 public:
  // Counters this far below the greatest one seen are still judged; older ones are refused.
  static constexpr uint64_t kWindowSize = (128 - 1) * 64;

  // Forgets the window. A new Filter is already empty.
  void Reset();

  // True exactly once per counter below `limit` that is not older than the window allows.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  static constexpr uint64_t kRingWords = 128;

  uint64_t last_ = 0;
  // Counter c is bit c % 64 of word (c / 64) % 128.
  std::array<uint64_t, kRingWords> ring_{};
};

}  // namespace awg::replay
