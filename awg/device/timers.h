// The one-shot timer that a peer's five protocol timers are made of, the peer's timer record, and
// the protocol's fixed limits.
//
// A Timer fires on the device's clock; its expiry function then runs on the device's executor,
// never on the clock's timer thread. Mod, Del and IsPending may be called from any thread, an
// expiry function included; DelSync from any thread but the executor's.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/clock/clock.h"
#include "base/sync/timer.h"

namespace awg::device {

class Executor;
class Peer;

// No counter at or above this is used to send.
inline constexpr uint64_t kRejectAfterMessages = std::numeric_limits<uint64_t>::max() - (1 << 13);
// A sending key that has sent more than this asks for a new handshake.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;

// Every protocol time is capped here (about 146 years), so that products and sums of the
// configured seconds never overflow 64-bit nanoseconds: an overflowed interval would be negative
// and fire at once.
inline constexpr zivo::base::Duration kMaxTimerDuration{int64_t{1} << 62};

// `seconds` as a duration, saturated at kMaxTimerDuration.
zivo::base::Duration SecondsDuration(uint64_t seconds);
// a + b for non-negative durations, saturated at kMaxTimerDuration.
zivo::base::Duration SaturatedSum(zivo::base::Duration a, zivo::base::Duration b);

class Timer {
 public:
  // Runs with the peer and the duration of the arming that fired.
  using Expiry = void (*)(Peer& peer, zivo::base::Duration armed);

  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // `NewTimer`: stopped. `peer` owns this timer and is held by a shared_ptr already; firings
  // run on `executor`, and are dropped once it is gone.
  void Init(Peer& peer, std::weak_ptr<Executor> executor, Expiry expiry);

  // Arms the timer to fire `d` from now, replacing a pending arming. A duration of 0 is never
  // pending and its firing runs nothing.
  void Mod(zivo::base::Duration d);
  // Disarms it; an expiry function that is running goes on.
  void Del();
  // Disarms it and waits for a running expiry function, so that on return none runs or will run
  // for an earlier arming. The expiry functions send and make initiations, so the caller holds
  // none of the device's net, identity and peer map locks.
  void DelSync();
  bool IsPending() const;

 private:
  void Fire(Peer& peer);

  zivo::base::Clock* clock_ = nullptr;
  Expiry expiry_ = nullptr;
  zivo::base::Timer platform_;
  mutable std::shared_mutex modifyingLock_;
  std::mutex runningLock_;  // held while the expiry function runs
  // Guarded by modifyingLock_. `duration` in nanoseconds, 0 while not pending; `deadline` tells
  // a firing that a later Mod has overtaken (it was queued on the executor meanwhile).
  int64_t duration_ = 0;
  zivo::base::SteadyTime deadline_{};
  // Guarded by modifyingLock_: whether the clock's timer is armed (or its firing is on its way),
  // and for when. It never fires after deadline_ while pending.
  bool platformArmed_ = false;
  zivo::base::SteadyTime platformDeadline_{};
};

// A peer's timers and their counters.
struct PeerTimers {
  Timer retransmitHandshake;
  Timer sendKeepalive;
  Timer newHandshake;
  Timer zeroKeyMaterial;
  Timer persistentKeepalive;
  std::atomic<uint32_t> handshakeAttempts{0};
  std::atomic<uint32_t> maxHandshakeAttempts{0};
  std::atomic<bool> needAnotherKeepalive{false};
  std::atomic<bool> sentLastMinuteHandshake{false};
  // 0: no early retransmission scheduled, 1: scheduled, 2: sent.
  std::atomic<uint32_t> firstRetry{0};
};

}  // namespace awg::device
