// Does the tunnel carry data? The staged data-flow probe and the handshake wait of an AmneziaWG
// attempt, both on the clock of the context they are given.
//
// Neither does input or output itself: they call the probe function they are given, each probe on
// a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/sync/context.h"

namespace zivo::zivocore {

using namespace std::chrono_literals;

// True when `url` answered through the current network path. Called on a probe thread of its
// own, and may outlive the call that started it until `ctx` is done, so it owns (or shares) all
// that it uses; it must return soon after `ctx` is done, and must not throw.
using Answers = std::function<bool(const base::Context& ctx, const std::string& url)>;

// Figures of one successful connect.
struct Timing {
  int HandshakeMs = 0;  // from the start of the handshake wait to the poll that saw a handshake
  int CheckMs = 0;      // how long the data-flow probe took
  int CheckRound = 0;   // the 1-based probe round that first succeeded
  bool operator==(const Timing&) const = default;
};

// The probe URLs: the setting ZIVO_PROBE_URLS (comma-separated), read once; unset or empty, two
// public connectivity-check URLs on different hosts.
const std::vector<std::string>& ProbeURLs();

struct ProbeOptions {
  // Each round probes every one of them.
  std::vector<std::string> urls = ProbeURLs();
  // Start of each round after the probe began.
  std::vector<base::Duration> rounds = {0ms, 300ms, 700ms, 1200ms, 2500ms, 4000ms, 6000ms};
  // The whole probe, and each single URL check.
  base::Duration limit = 10s;
  base::Duration each = 4s;
};

// Starts the rounds on schedule, each round's checks in parallel, and answers the round of the
// first check to come back successful (1-based), or 0 when every check failed, the limit passed
// or `ctx` was cancelled (also when a success comes back as it is cancelled). Blocks until then;
// the checks still running are cancelled on return and end on their own threads, which share
// what they touch.
int DataFlows(const base::Context& ctx, const Answers& probe, const ProbeOptions& options = {});

struct HandshakeOptions {
  base::Duration poll = 300ms;  // how often the last handshake is read
  ProbeOptions probe;
};

// The outcome of a handshake wait and, on outcome 0, its figures.
struct HandshakeResult {
  // 0 handshake and data, 1 no handshake within the limit, 2 handshake but no data, 3 cancelled.
  int outcome = 3;
  Timing timing;
};

// Polls `last_handshake` (the zero time: none yet) at once and then every poll period until it
// reports one, then runs DataFlows. The limit is checked only after a poll found no handshake, so
// a handshake seen at the last poll still counts. Blocks on the calling thread.
HandshakeResult WaitForHandshake(const base::Context& ctx, base::Duration limit,
                                 const std::function<base::WallTime()>& last_handshake,
                                 const Answers& probe, const HandshakeOptions& options = {});

namespace internal {
// The URLs of a ZIVO_PROBE_URLS value: trimmed, empty items dropped; none gives the defaults.
std::vector<std::string> ParseProbeURLs(std::string_view setting);
}  // namespace internal

}  // namespace zivo::zivocore
