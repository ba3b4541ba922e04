// Watching a tunnel that carries data until it needs a repair, the kicks that have it probed at
// once, the wake-up of the PC, and what each run starts beside it: the network watch and the usage
// meter.
#include "service/zivocore/watch.h"

#include <chrono>

#include "base/format/format.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "service/engine/manager.h"
#include "service/engine/netwatch.h"

namespace zivo::engine {

using namespace std::chrono_literals;

namespace {

// The AmneziaWG watch samples the tunnel every 20 s and the Xray watch every 10 s, each on
// `clock_`.
constexpr base::Duration kAwgTick = 20s;
constexpr base::Duration kXrayTick = 10s;

}  // namespace

// Returns false once `ctx` ends and true when the tunnel needs a repair. Either a kick or a tick
// that `Round` flags leads to a probe through `dead`, and only a failed probe returns true.
bool Manager::watch(const base::Context& ctx) {
  std::shared_ptr<base::BoundedQueue<std::string>> kick = kickQueue();
  AwgTransport& a = awg();
  base::Ticker ticker(clock_, kAwgTick);
  zivocore::AwgWatch w;
  for (;;) {
    // Select index 0 is the kick queue and 1 the ticker; no index means the context ended.
    auto ready = base::Select(ctx, {*kick, ticker});
    if (!ready)
      return false;
    if (*ready == 0) {
      if (kicked(ctx, *kick, w))
        return true;
      continue;
    }
    // Select only reports the ticker as ready, so a tick that is already taken sends the loop back
    // to wait.
    if (!ticker.TryReceive())
      continue;
    const TunnelStats s = a.Stats();
    const base::WallTime now = clock_.Now();
    // `Round` gets the time, the last handshake and the byte counts. Only a result of 1 goes on to
    // the probe, which is logged as a stale handshake, with the age rounded to whole seconds.
    if (w.Round(now, s.handshake, s.rx, s.tx, false) != 1)
      continue;
    logf("handshake stale for {}",
         base::FormatDuration(base::RoundDuration(now - s.handshake, 1s)));
    if (dead(ctx, "stale"))
      return true;
  }
}

// Same loop as `watch`, plus the program's exit, which ends the watch with true at once and
// without a probe.
bool Manager::watchXray(const base::Context& ctx) {
  std::shared_ptr<base::BoundedQueue<std::string>> kick = kickQueue();
  XrayTransport& x = xray();
  std::shared_ptr<const base::Signal> exited = x.Exited();
  if (exited == nullptr)
    exited = std::make_shared<const base::Signal>();  // no program: never set
  base::Ticker ticker(clock_, kXrayTick);
  zivocore::AwgWatch w;
  for (;;) {
    // Index 0 is the exit, 1 the kick queue and 2 the ticker.
    auto ready = base::Select(ctx, {*exited, *kick, ticker});
    if (!ready)
      return false;
    if (*ready == 0) {
      logf("xray.exe stopped; reconnecting");
      note("drop_xrayExit");
      return true;
    }
    if (*ready == 1) {
      if (kicked(ctx, *kick, w))
        return true;
      continue;
    }
    if (!ticker.TryReceive())
      continue;
    const TunnelStats s = x.Stats();
    // Xray has no handshake time, so an empty WallTime is passed. Only a result of 2 probes, and a
    // probe that sees data resets `w.stalls`.
    if (w.Round(clock_.Now(), base::WallTime{}, s.rx, s.tx, true) != 2)
      continue;
    if (zivocore::DataFlows(ctx, answers_, opt_.Probe) > 0) {
      w.stalls = 0;
      continue;
    }
    if (ctx.Done())
      continue;  // the next wait sees the cancellation
    logf("xray stopped carrying data");
    note("drop_stall");
    return true;
  }
}

// Probes with `DataFlows` and notes "drop_" plus the reason, for example "drop_stale" or
// "drop_network", only when no data flowed.
bool Manager::dead(const base::Context& ctx, const std::string& reason) {
  if (zivocore::DataFlows(ctx, answers_, opt_.Probe) > 0) {
    logf("{}: tunnel OK", reason);
    return false;
  }
  // A probe cut short by a stop never reports a dead tunnel.
  if (ctx.Done())
    return false;
  logf("{}: tunnel dead, reconnecting", reason);
  note("drop_" + reason);
  return true;
}

// Copies the shared pointer under `mu_`, so the caller keeps the queue even if `kick_` is replaced
// later.
std::shared_ptr<base::BoundedQueue<std::string>> Manager::kickQueue() {
  std::lock_guard lock(mu_);
  return kick_;
}

// Takes at most one waiting reason. A probe that finds the tunnel alive also resets the stall
// count of the tick path.
bool Manager::kicked(const base::Context& ctx, base::BoundedQueue<std::string>& kick,
                     zivocore::AwgWatch& w) {
  auto reason = kick.TryPop();
  if (!reason)
    return false;
  if (dead(ctx, *reason))
    return true;
  w.stalls = 0;
  return false;
}

void Manager::kickWith(const std::string& reason) {
  std::shared_ptr<base::BoundedQueue<std::string>> kick = kickQueue();
  // A reason already waiting absorbs this one; a kick with no watch waiting is taken by the next.
  if (kick != nullptr)
    (void)kick->TryPush(reason);
}

// An empty `paused_` means no pause is set. The time is compared under `mu_`, and `Resume` is
// called only after the lock is released.
void Manager::resumeIfDue() {
  const base::WallTime now = clock_.Now();
  bool due;
  {
    std::lock_guard lock(mu_);
    due = paused_ != base::WallTime{} && !(now < paused_);
  }
  if (due)
    Resume();
}

// Hooks route-change notices to this manager: it reads and writes `net_` under `mu_` and turns
// each change that needs it into a "network" kick.
std::function<void()> Manager::watchNetwork(const base::Context& ctx) {
  return WatchNetwork(ctx, {
                               .notify =
                                   [network = network_](platform::iphlp::RouteCallback callback) {
                                     return network->ip().NotifyRouteChange(std::move(callback));
                                   },
                               .network_id = [this] { return networkID(); },
                               .current =
                                   [this] {
                                     std::lock_guard lock(mu_);
                                     return std::pair(net_, state_);
                                   },
                               .set_net =
                                   [this](const std::string& id) {
                                     std::lock_guard lock(mu_);
                                     net_ = id;
                                   },
                               .kick = [this] { kickWith("network"); },
                               .logf = opt_.Logf,
                           });
}

// Hands off to `meter_` and returns what its `Start` gives.
std::function<void()> Manager::meter(const base::Context& ctx) {
  return meter_.Start(ctx);
}

void Manager::sampleUsage(bool final) {
  meter_.Sample(final);
}

}  // namespace zivo::engine
