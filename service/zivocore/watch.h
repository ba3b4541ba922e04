// The tunnel watch's judgement of one round and the repair budget of a run.
//
// Plain state owned by the one task that uses it: no locks, no clock of its own; the caller
// passes the time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/clock/clock.h"

namespace zivo::zivocore {

using namespace std::chrono_literals;

struct WatchRules {
  // A last handshake older than this is stale.
  base::Duration stale_handshake = 190s;
  // A round looks stalled when more than this many bytes went out and nothing came in.
  int64_t stall_bytes = 1024;
  // Consecutive stalled-looking rounds that make a stall.
  int64_t stall_rounds = 2;
};

// Liveness state of one watch loop.
struct AwgWatch {
  int64_t lastRx = 0;  // received-byte counter at the last round
  int64_t lastTx = 0;  // sent-byte counter at the last round
  bool seen = false;   // a round has stored counters
  int64_t stalls = 0;  // consecutive rounds that looked stalled

  // One round: 1 when `last_handshake` is not zero and older than the stale limit (nothing is
  // stored then); otherwise the counters are stored, and the answer is 2 when the stall check is
  // on and enough consecutive rounds sent more than the stall bytes while receiving nothing, 0
  // when all is fine. The first round only stores the counters. The caller resets `stalls` after
  // a probe proved the tunnel alive.
  int Round(base::WallTime now, base::WallTime last_handshake, int64_t rx, int64_t tx,
            bool stall_check, const WatchRules& rules = {});
};

struct RepairRules {
  base::Duration window = 600s;
  std::size_t most = 3;  // repairs allowed within one window
};

// The repair budget of one run.
struct Repairs {
  std::vector<base::SteadyTime> times;  // repairs allowed within the last window, oldest first

  // True (and `now` recorded) when fewer than `most` repairs were allowed within the window
  // before `now`.
  bool Allow(base::SteadyTime now, const RepairRules& rules = {});
};

}  // namespace zivo::zivocore
