// The peer timers: the one-shot Timer on the clock and the executor, the time values drawn from
// the device's timing ranges, the event hooks that arm and disarm the timers, and their expiry
// functions.
#include "awg/device/timers.h"

#include <algorithm>

#include "awg/device/device.h"
#include "awg/device/peer.h"

namespace awg::device {

using zivo::base::Duration;
using namespace std::chrono_literals;

namespace {

// Defaults in seconds, used by the time values below whenever the matching timing range IsZero.
constexpr uint64_t kRekeyTimeoutSec = 5;
constexpr uint64_t kKeepaliveTimeoutSec = 10;
constexpr uint64_t kRekeyAfterTimeSec = 120;
constexpr uint64_t kRejectAfterTimeSec = 180;
constexpr uint32_t kMaxHandshakeAttempts = 18;
// Before the first completed handshake the first retransmission comes this early.
constexpr Duration kFirstRetryTimeout = 1500ms;
// Jitter draws fast.Below(kJitterMs) milliseconds; the schedules in the tests allow up to 333 ms
// above the base time.
constexpr uint64_t kJitterMs = 334;

constexpr uint64_t Ns(Duration d) {
  return static_cast<uint64_t>(d.count());
}

Duration Jitter(zivo::base::FastRandom& fast) {
  return std::chrono::milliseconds(fast.Below(kJitterMs));
}

}  // namespace

Duration SecondsDuration(uint64_t seconds) {
  // 2^62 ns is about 4611686018 s, so 4294967295 s passes through while 2^40 s saturates before
  // its conversion to nanoseconds could overflow.
  constexpr uint64_t kMaxSeconds = Ns(kMaxTimerDuration) / 1'000'000'000;
  if (seconds >= kMaxSeconds)
    return kMaxTimerDuration;
  return std::chrono::seconds(seconds);
}

Duration SaturatedSum(Duration a, Duration b) {
  // Compares against max - b instead of forming a + b, so an overflowing sum is never computed;
  // 4294967295 s twice is about 8.6e9 s, past the cap.
  if (a >= kMaxTimerDuration - b)
    return kMaxTimerDuration;
  return a + b;
}

// --- Timer ---------------------------------------------------------------------------------------

void Timer::Init(Peer& peer, std::weak_ptr<Executor> executor, Expiry expiry) {
  clock_ = &peer.device->clock;
  expiry_ = expiry;
  // The clock's thread only hands the firing over. Neither the peer nor the executor may be
  // alive by then; the timer itself is, as long as its peer is.
  platform_ = zivo::base::AfterFunc(
      *clock_, 1h, [this, weakPeer = peer.weak_from_this(), weakExecutor = std::move(executor)] {
        if (auto executor = weakExecutor.lock()) {
          executor->Post([this, weakPeer] {
            if (auto p = weakPeer.lock())
              Fire(*p);
          });
        }
      });
  // Stopped at once, so the timer starts disarmed until the first Mod.
  platform_.Stop();
}

// Mod and Del run for every batch (the keepalive and handshake timers follow the traffic), and
// re-arming the clock's timer wakes the clock's thread each time. So the clock's timer is only
// ever brought forward: a later deadline waits for the armed firing, which arms it again for the
// rest, and a Del leaves the firing to find nothing pending.
void Timer::Mod(Duration d) {
  std::unique_lock lock(modifyingLock_);
  duration_ = d.count();
  deadline_ = zivo::base::DeadlineAfter(clock_->Steady(), d);
  // Example: armed for 1 s, a Mod(3 s) returns here and the firing at 1 s sees now < deadline_ and
  // re-arms for the remaining 2 s; armed for 3 s, a Mod(1 s) moves the clock's timer forward.
  if (platformArmed_ && platformDeadline_ <= deadline_)
    return;
  platformArmed_ = true;
  platformDeadline_ = deadline_;
  platform_.Reset(d);
}

void Timer::Del() {
  std::unique_lock lock(modifyingLock_);
  // The clock's timer stays armed; its firing finds duration_ 0 and runs nothing.
  duration_ = 0;
}

void Timer::DelSync() {
  auto stop = [this] {
    std::unique_lock lock(modifyingLock_);
    duration_ = 0;
    platformArmed_ = false;
    platform_.Stop();
  };
  // The first stop disarms before waiting; runningLock_ then waits out a running Fire, and the
  // second stop undoes any arming made meanwhile, by Fire's re-arm for a later deadline or by an
  // expiry function calling Mod.
  stop();
  std::lock_guard running(runningLock_);
  stop();
}

bool Timer::IsPending() const {
  std::shared_lock lock(modifyingLock_);
  return duration_ > 0;
}

void Timer::Fire(Peer& peer) {
  // Serializes firings with each other and with DelSync's wait.
  std::lock_guard running(runningLock_);
  Duration armed;
  {
    std::unique_lock lock(modifyingLock_);
    // This firing consumed the clock's arming, so any Mod from now on must arm it again.
    platformArmed_ = false;
    if (duration_ == 0)
      return;
    // Re-armed for later meanwhile: the clock's timer goes on to the new deadline.
    if (const auto now = clock_->Steady(); now < deadline_) {
      platformArmed_ = true;
      platformDeadline_ = deadline_;
      platform_.Reset(deadline_ - now);
      return;
    }
    // Cleared before the expiry function runs outside modifyingLock_, so the function can Mod this
    // same timer without deadlock, as the keepalive expiry does.
    armed = Duration(duration_);
    duration_ = 0;
  }
  expiry_(peer, armed);
}

// --- Time values ---------------------------------------------------------------------------------

Duration Device::RekeyMinTimeout() const {
  // Takes the range's lower bound, whereas the peer's retransmission time draws from the whole
  // range.
  auto r = settings.timings.rekeyTimeoutSec.Load();
  return SecondsDuration(r.IsZero() ? kRekeyTimeoutSec : r.lo);
}

Duration Device::KeychainExpireTime() const {
  auto r = settings.timings.rejectAfterTimeSec.Load();
  return SecondsDuration(r.IsZero() ? kRejectAfterTimeSec : r.hi);
}

Duration Device::KeyRefreshTimeoutSending() const {
  auto r = settings.timings.rekeyAfterTimeSec.Load();
  return SecondsDuration(r.IsZero() ? kRekeyAfterTimeSec : r.PickOne(fast));
}

Duration Device::KeyRefreshTimeoutReceiving() const {
  auto reject = settings.timings.rejectAfterTimeSec.Load();
  auto keepalive = settings.timings.keepaliveTimeoutSec.Load();
  auto rekey = settings.timings.rekeyTimeoutSec.Load();
  // Signed, as the two subtractions may go below zero: defaults give 180 - 10 - 5 = 165 s, while
  // 100 - 60 - 50 gives -10 and so zero.
  int64_t s = reject.IsZero() ? int64_t{kRejectAfterTimeSec} : int64_t{reject.PickOne(fast)};
  s -= keepalive.IsZero() ? int64_t{kKeepaliveTimeoutSec} : int64_t{keepalive.lo};
  s -= rekey.IsZero() ? int64_t{kRekeyTimeoutSec} : int64_t{rekey.lo};
  return s > 0 ? SecondsDuration(static_cast<uint64_t>(s)) : Duration::zero();
}

uint32_t Device::MaxHandshakeAttemps() const {
  auto r = settings.timings.maxHandshakeAttemps.Load();
  return r.IsZero() ? kMaxHandshakeAttempts : r.PickOne(fast);
}

Duration Peer::RetransmitHandshakeTimeout() const {
  auto r = device->settings.timings.rekeyTimeoutSec.Load();
  return SecondsDuration(r.IsZero() ? kRekeyTimeoutSec : r.PickOne(device->fast));
}

Duration Peer::SendKeepaliveTimeout() const {
  auto r = device->settings.timings.keepaliveTimeoutSec.Load();
  return SecondsDuration(r.IsZero() ? kKeepaliveTimeoutSec : r.PickOne(device->fast));
}

Duration Peer::NewHandshakeTimeout() const {
  auto r = device->settings.timings.keepaliveTimeoutSec.Load();
  // The keepalive upper bound plus a fresh retransmission draw: defaults give 10 + 5 = 15 s;
  // keepalive 20-30 with rekey 2-8 gives 32 to 38 s.
  Duration keepalive = SecondsDuration(r.IsZero() ? kKeepaliveTimeoutSec : r.hi);
  return SaturatedSum(keepalive, RetransmitHandshakeTimeout());
}

// --- Expiry functions ----------------------------------------------------------------------------

namespace {

Duration WipeTime(const Device& device) {
  const Duration expire = device.KeychainExpireTime();
  // Three keychain expiry times, 540 s by default, each sum saturated.
  return SaturatedSum(SaturatedSum(expire, expire), expire);
}

void ExpiredRetransmitHandshake(Peer& peer, Duration armed) {
  Device& device = *peer.device;
  PeerTimers& t = peer.timers;
  const uint32_t max = t.maxHandshakeAttempts.load();
  // Attempts run 0..max across max + 1 retries, so with the first initiation there are max + 2 in
  // all when it gives up, which the log reports: 20 by default.
  if (t.handshakeAttempts.load() > max) {
    device.log.Verbosef("{} - Handshake did not complete after {} attempts, giving up",
                        peer.String(), uint64_t{max} + 2);
    if (peer.TimersActive())
      t.sendKeepalive.Del();
    peer.FlushStagedPackets();
    // The wipe is armed only if none is pending, so giving up does not push back an earlier one.
    if (peer.TimersActive() && !t.zeroKeyMaterial.IsPending())
      t.zeroKeyMaterial.Mod(WipeTime(device));
    return;
  }
  // The count after incrementing, so the first retry logs "try 2", the original initiation being
  // try 1.
  const uint32_t attempts = t.handshakeAttempts.fetch_add(1) + 1;
  device.log.Verbosef(
      "{} - Handshake did not complete after {} ms, retrying (try {})", peer.String(),
      std::chrono::duration_cast<std::chrono::milliseconds>(armed).count(), uint64_t{attempts} + 1);
  peer.MarkEndpointSrcForClearing();
  (void)peer.SendHandshakeInitiation(true);
}

void ExpiredSendKeepalive(Peer& peer, Duration) {
  peer.SendKeepalive();
  // exchange consumes the request, so data received while this keepalive was pending yields
  // exactly one more, after a fresh timeout.
  if (peer.timers.needAnotherKeepalive.exchange(false) && peer.TimersActive())
    peer.timers.sendKeepalive.Mod(peer.SendKeepaliveTimeout());
}

void ExpiredNewHandshake(Peer& peer, Duration armed) {
  peer.device->log.Verbosef(
      "{} - Retrying handshake because we stopped hearing back after {} seconds", peer.String(),
      std::chrono::duration_cast<std::chrono::seconds>(armed).count());
  peer.MarkEndpointSrcForClearing();
  (void)peer.SendHandshakeInitiation(false);
}

void ExpiredZeroKeyMaterial(Peer& peer, Duration armed) {
  peer.device->log.Verbosef(
      "{} - Removing all keys, since we haven't received a new one in {} seconds", peer.String(),
      std::chrono::duration_cast<std::chrono::seconds>(armed).count());
  peer.ZeroAndFlushAll();
}

void ExpiredPersistentKeepalive(Peer& peer, Duration) {
  // The interval may have been cleared after arming; the firing then sends nothing.
  if (!peer.persistentKeepaliveInterval.IsZero())
    peer.SendKeepalive();
}

}  // namespace

// --- Hooks ---------------------------------------------------------------------------------------

bool Peer::TimersActive() const {
  return isRunning.load() && device != nullptr && device->IsUp();
}

void Peer::TimersDataSent() {
  // Armed only if not pending, so further sends do not push back the deadline set by the first
  // unanswered one.
  if (TimersActive() && !timers.newHandshake.IsPending())
    timers.newHandshake.Mod(SaturatedSum(NewHandshakeTimeout(), Jitter(device->fast)));
}

void Peer::TimersDataReceived() {
  if (!TimersActive())
    return;
  // A pending keepalive is not moved; the flag asks ExpiredSendKeepalive for one more instead.
  if (!timers.sendKeepalive.IsPending())
    timers.sendKeepalive.Mod(SendKeepaliveTimeout());
  else
    timers.needAnotherKeepalive = true;
}

void Peer::TimersAnyAuthenticatedPacketSent() {
  if (TimersActive())
    timers.sendKeepalive.Del();
}

void Peer::TimersAnyAuthenticatedPacketReceived() {
  if (TimersActive())
    timers.newHandshake.Del();
}

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  auto interval = persistentKeepaliveInterval.Load();
  if (!interval.IsZero() && TimersActive())
    timers.persistentKeepalive.Mod(SecondsDuration(interval.PickOne(device->fast)));
}

void Peer::TimersHandshakeInitiated() {
  if (!TimersActive())
    return;
  Duration t = RetransmitHandshakeTimeout();
  uint32_t idle = 0;
  // The compare-exchange lets the shortened first retry happen once per TimersStart, only while no
  // handshake has completed and only when the regular time exceeds 1.5 s: with rekey_timeout=1 the
  // 1 s time stays.
  if (lastHandshakeNano.load() == 0 && t > kFirstRetryTimeout &&
      timers.firstRetry.compare_exchange_strong(idle, 1)) {
    t = kFirstRetryTimeout;
  }
  timers.retransmitHandshake.Mod(SaturatedSum(t, Jitter(device->fast)));
}

void Peer::TimersHandshakeComplete() {
  if (TimersActive())
    timers.retransmitHandshake.Del();
  // Counters reset even while the device is down; only the disarming needs TimersActive.
  timers.handshakeAttempts = 0;
  // The attempt limit is drawn afresh from its range here and in TimersStart.
  timers.maxHandshakeAttempts = device->MaxHandshakeAttemps();
  timers.sentLastMinuteHandshake = false;
  // Wall time: the configuration reports it as a date.
  lastHandshakeNano =
      std::chrono::duration_cast<std::chrono::nanoseconds>(device->clock.Now().time_since_epoch())
          .count();
}

void Peer::TimersSessionDerived() {
  // Each derived session replaces the pending wipe, pushing it back by a full WipeTime.
  if (TimersActive())
    timers.zeroKeyMaterial.Mod(WipeTime(*device));
}

void Peer::TimersInit() {
  const std::weak_ptr<Executor> executor = device->executor_;
  timers.retransmitHandshake.Init(*this, executor, ExpiredRetransmitHandshake);
  timers.sendKeepalive.Init(*this, executor, ExpiredSendKeepalive);
  timers.newHandshake.Init(*this, executor, ExpiredNewHandshake);
  timers.zeroKeyMaterial.Init(*this, executor, ExpiredZeroKeyMaterial);
  timers.persistentKeepalive.Init(*this, executor, ExpiredPersistentKeepalive);
}

void Peer::TimersStart() {
  // Resets the counters only; no timer is armed here.
  timers.handshakeAttempts = 0;
  timers.maxHandshakeAttempts = device->MaxHandshakeAttemps();
  timers.sentLastMinuteHandshake = false;
  timers.needAnotherKeepalive = false;
  timers.firstRetry = 0;
}

void Peer::TimersStop() {
  // Each DelSync waits for its timer's running expiry, so after the last one returns no expiry of
  // this peer is still running.
  timers.retransmitHandshake.DelSync();
  timers.sendKeepalive.DelSync();
  timers.newHandshake.DelSync();
  timers.zeroKeyMaterial.DelSync();
  timers.persistentKeepalive.DelSync();
}
}  // namespace awg::device
