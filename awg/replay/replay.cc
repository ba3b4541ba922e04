#include "awg/replay/replay.h"

#include <algorithm>

namespace awg::replay {

void Filter::Reset() {
  last_ = 0;
  ring_[0] = 0;
}

bool Filter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit)
    return false;
  uint64_t word = counter / 64;
  if (counter > last_) {
    // Words between the old greatest counter and the new one hold stale bits of a lap ago.
    uint64_t current = last_ / 64;
    uint64_t stale = std::min(word - current, kRingWords);
    for (uint64_t i = current + 1; i <= current + stale; ++i)
      ring_[i % kRingWords] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t bit = uint64_t{1} << (counter % 64);
  uint64_t& slot = ring_[word % kRingWords];
  bool fresh = (slot & bit) == 0;
  slot |= bit;
  return fresh;
}

}  // namespace awg::replay
