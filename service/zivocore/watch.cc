/*
 * Judges a tunnel watch round from the handshake age and the stored byte counters, and rations
 * repairs within a sliding window.
 */
#include "service/zivocore/watch.h"

#include <algorithm>

namespace zivo::zivocore {

int AwgWatch::Round(base::WallTime now, base::WallTime last_handshake, int64_t rx, int64_t tx,
                    bool stall_check, const WatchRules& rules) {
  if (last_handshake != base::WallTime{} && last_handshake < now - rules.stale_handshake)
    return 1;
  const bool tx_grew = seen && tx - lastTx > rules.stall_bytes;
  const bool rx_grew = seen && rx > lastRx;
  // The count keeps growing even with the stall check off; only the returned answer is gated by
  // it.
  stalls = tx_grew && !rx_grew ? stalls + 1 : 0;
  lastRx = rx;
  lastTx = tx;
  seen = true;
  return stall_check && stalls >= rules.stall_rounds ? 2 : 0;
}

bool Repairs::Allow(base::SteadyTime now, const RepairRules& rules) {
  // A time exactly one window back is not dropped and still counts.
  std::erase_if(times, [&](base::SteadyTime t) { return t < now - rules.window; });
  if (times.size() >= rules.most)
    return false;
  times.push_back(now);
  return true;
}

}  // namespace zivo::zivocore
