// The service's one tunnel manager: connect runs that try the transports in this network's order,
// watch the one that carries data and repair it within a budget, the pause, and the state, note
// and phase texts that tell the desktop program what the tunnel is doing.
//
// Threads. Every public call may come from any thread. Connect, Disconnect, Pause and Resume are
// serialised by one operation lock, held across the wait for the old run to end; the run task,
// the watches, the timers and the callbacks never take it. Apart from it one mutex guards the
// fields, and it is never held while a transport, the guard, a store, a probe or a callback is
// called. So a callback may call the getters (State, Stats, ...), but must not call Connect,
// Disconnect, Pause or Resume: those wait for the run that is calling it. A run's network watch
// and usage meter are threads of their own that end with the run.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/netaddr/netaddr.h"
#include "base/sync/context.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "base/sync/timer.h"
#include "service/engine/cdn.h"
#include "service/engine/config.h"
#include "service/engine/file_store.h"
#include "service/engine/meter.h"
#include "service/engine/netid.h"
#include "service/zivocore/probe.h"
#include "service/zivocore/records.h"
#include "service/zivocore/watch.h"

namespace zivo::engine {

// One finished line of the service log.
using LogFunc = std::function<void(std::string_view line)>;

// A tunnel's counters: received and sent bytes and the last handshake (the zero time: none).
struct TunnelStats {
  int64_t rx = 0;
  int64_t tx = 0;
  base::WallTime handshake{};
  bool operator==(const TunnelStats&) const = default;
};

// The AmneziaWG tunnel as the Manager drives it. Calls come from the run task one at a time,
// Stats also from the pipe's requests.
class AwgTransport {
 public:
  virtual ~AwgTransport() = default;
  // Brings the tunnel up on one port of `cfg`, reusing the adapter of an earlier Up. Blocks.
  virtual base::Result<void> Up(const base::Key32& key, const AwgConfig& cfg, const Port& port) = 0;
  // All zero while closed.
  virtual TunnelStats Stats() = 0;
  // Safe when already closed.
  virtual void Close() = 0;
};

// The proxy-core transport as the Manager drives it; the same threads as AwgTransport.
class XrayTransport {
 public:
  virtual ~XrayTransport() = default;
  // Starts the program with `config` and routes `server` outside the tunnel. Blocks until its
  // adapter is up or the start failed.
  virtual base::Result<void> Start(const std::string& config, const base::IpAddr& server) = 0;
  // Set once the program of the last Start has ended; null when none was started (never set).
  virtual std::shared_ptr<const base::Signal> Exited() = 0;
  // The adapter's counters; the handshake is always the zero time.
  virtual TunnelStats Stats() = 0;
  // Stops the program and removes what Start added. Safe when nothing runs.
  virtual void Close() = 0;
};

// The kill switch as the Manager sees it.
class Guard {
 public:
  virtual ~Guard() = default;
  // The dynamic rules for a tunnel of `cfg`.
  virtual base::Result<void> On(std::shared_ptr<const AwgConfig> cfg) = 0;
  virtual void Off() = 0;
};

// Make a transport that logs through the given function.
using AwgFactory = std::function<std::unique_ptr<AwgTransport>(LogFunc)>;
using XrayFactory = std::function<std::unique_ptr<XrayTransport>(LogFunc)>;

// The AmneziaWG transport of a build that has none: every Up fails with "AmneziaWG transport not
// available", so an attempt ends as a failure of this PC ("awgLocalFailed").
std::unique_ptr<AwgTransport> UnavailableAWG(LogFunc logf);

// What the maker gives the Manager. Everything may be left out: an absent callback is not
// called, absent stores are made empty (in memory only) at first use, no Guard means no
// kill-switch calls.
struct ManagerOptions {
  // A fresh copy of the device's private key at each call.
  std::function<base::Result<base::Key32>()> PrivateKey;
  std::function<void(std::string_view text)> OnState;  // each change of the state text
  std::function<void(std::string_view id)> OnNote;     // note ids, every time
  std::function<void(std::string_view name)> OnPhase;  // phase names, every time
  LogFunc Logf;
  // The data-flow probe of one URL; absent means HTTPAnswers. It is called on probe threads
  // that may outlive the check that started them.
  zivocore::Answers Answers;
  std::shared_ptr<FileStore<zivocore::Memory>> Memory;  // memory.json
  // Where the network id, the network type of the usage and the route-change watch of each run
  // come from; absent means NativeNetwork().
  std::shared_ptr<engine::Network> Network;
  // The current network's id; absent means Network's.
  std::function<std::string()> NetworkID;
  std::shared_ptr<FileStore<zivocore::Usage>> Usage;  // usage.json
  engine::Guard* Guard = nullptr;                     // must outlive the Manager

  // Made at the first Connect, each with Logf; absent ones give transports that always fail.
  AwgFactory NewAWG;
  XrayFactory NewXray;
  // Every wait, ticker and timer of the Manager runs on it; it must outlive the Manager.
  base::Clock* Clock = &base::RealClock();
  // The URLs and rounds of every data-flow check, and the CDN look-up.
  zivocore::ProbeOptions Probe;
  ResolveOptions Resolve;
};

class Manager {
 public:
  explicit Manager(ManagerOptions opt);
  // Ends the run and the pause and waits for every task of the Manager; the state is not reported
  // and the guard is not called (the service disconnects first).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stops any earlier run (waiting for it), ends any pause and starts a new connect run with
  // `cfg` (not null), which also becomes the configuration that Pause and Resume use. `step`,
  // when given, runs under the operation lock before anything changes. Returns once the run has
  // started.
  void Connect(std::shared_ptr<const AwgConfig> cfg, const std::function<void()>& step = {});
  // Ends any pause and run (waiting for an attempt in progress to end), closes both transports,
  // turns the guard off and reports "disconnected". `step` as for Connect.
  void Disconnect(const std::function<void()>& step = {});

  // A pause of 1 ns to 24 h: the tunnel goes down and a Connect with the last configuration
  // follows at its end. Fails with "pause: %v out of range" or "pause: nothing to pause" and then
  // changes nothing.
  base::Result<void> Pause(base::Duration d);
  // Ends a pause at once; nothing when there is none.
  void Resume();
  // The PC woke up: on a task of its own, ends a pause whose end passed, waits up to 20 s for a
  // network, and has the watch probe a connected tunnel. Returns at once.
  void Resumed();

  // "disconnected" until a state was set.
  std::string State() const;
  // The time of the last successful connect or repair; the zero time unless "connected".
  base::WallTime ConnectedSince() const;
  // The counters of the transport of the last success (AmneziaWG before any); zeros before the
  // first Connect.
  TunnelStats Stats() const;
  // "awg", "xray" or "cdn": the transport of the last success, "awg" before any.
  std::string Transport() const;
  // "port", "hsMs", "checkMs", "checkRound" of the last success; zeros before any.
  std::map<std::string, int> Info() const;
  // The stored usage days, after counting the running tunnel's traffic so far.
  std::map<std::string, zivocore::DayCounts> UsageAnswer();

 private:
  struct Run;
  class Tasks;
  // The figures of a transport that carries data.
  struct Success {
    int port = 0;
    zivocore::Timing timing;
  };
  struct AwgOutcome {
    std::optional<Success> connected;
    bool blame = false;  // the network is to blame: a later backup success records a hold
  };

  // With op_ held.
  void connectLocked(std::shared_ptr<const AwgConfig> cfg);
  void resumeLocked();
  void resumeFromTimer(base::WallTime end);

  // The run task and what runs on it.
  void runTask(std::shared_ptr<Run> run, base::Context ctx, std::shared_ptr<const AwgConfig> cfg,
               bool had_run);
  void run(const Run& r, const base::Context& ctx, const AwgConfig& cfg);
  std::string connectAny(const Run& r, const base::Context& ctx, const AwgConfig& cfg);
  AwgOutcome connectAwg(const base::Context& ctx, const AwgConfig& cfg, bool more);
  std::optional<Success> connectXray(const base::Context& ctx, const AwgConfig& cfg,
                                     const std::string& mode);
  std::string netKey(const AwgConfig& cfg);
  void awgFailedHere(const std::string& key, bool blame);
  void preResolveCDN(const base::Context& ctx, const AwgConfig& cfg, bool had_run);
  base::Result<base::IpAddr> cdnAddress(const base::Context& ctx, const std::string& host);
  bool watch(const base::Context& ctx);
  bool watchXray(const base::Context& ctx);
  bool dead(const base::Context& ctx, const std::string& reason);
  // The kick queue of the runs (null before the first).
  std::shared_ptr<base::BoundedQueue<std::string>> kickQueue();
  // Takes a waiting kick and probes for it: true when the tunnel is dead. A live tunnel restarts
  // the stall count of `w`.
  bool kicked(const base::Context& ctx, base::BoundedQueue<std::string>& kick,
              zivocore::AwgWatch& w);
  std::function<void()> watchNetwork(const base::Context& ctx);
  std::function<void()> meter(const base::Context& ctx);
  void sampleUsage(bool final);

  void kickWith(const std::string& reason);
  void resumeIfDue();
  void clearPause();

  void setState(const std::string& text);
  // The run `r` is the current one: no stop has taken it.
  bool current(const Run& r) const;
  // As setState, only while `r` is current: a run that is being stopped never writes a state.
  // False when it is not current.
  bool setRunState(const Run& r, const std::string& text);
  // A success of `r`: the transport, the figures, the connect time and "connected", all at once
  // and only while `r` is current and `ctx` not cancelled. False otherwise.
  bool commit(const Run& r, const base::Context& ctx, const std::string& transport,
              const Success& s);
  void note(std::string_view id);
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) const {
    if (opt_.Logf)
      opt_.Logf(fmt::format(f, std::forward<A>(args)...));
  }
  std::shared_ptr<FileStore<zivocore::Memory>> memory();
  std::shared_ptr<FileStore<zivocore::Usage>> usage();
  void remember(const std::function<bool(zivocore::Memory&)>& change);
  std::string networkID();

  void stop();
  void teardown();
  void closeTunnels();
  void guardOn(std::shared_ptr<const AwgConfig> cfg);
  void guardOff();
  AwgTransport& awg();
  XrayTransport& xray();

  const ManagerOptions opt_;
  base::Clock& clock_;
  const zivocore::Answers answers_;         // Answers, or HTTPAnswers
  const std::shared_ptr<Network> network_;  // Network, or NativeNetwork()
  const std::shared_ptr<Tasks> tasks_;

  std::mutex op_;  // the operation lock; taken before mu_

  mutable std::mutex mu_;  // guards every field below
  std::shared_ptr<Run> run_;
  // Made at the first Connect, then kept: the run task uses them outside mu_.
  std::unique_ptr<AwgTransport> awg_;
  std::unique_ptr<XrayTransport> xray_;
  std::string transport_;
  std::string state_;
  base::WallTime since_{};
  int port_ = 0;
  zivocore::Timing timing_;
  // Reasons for an immediate check; shared by every run, never closed.
  std::shared_ptr<base::BoundedQueue<std::string>> kick_;
  std::string net_;
  std::shared_ptr<const AwgConfig> last_cfg_;
  base::WallTime paused_{};  // the pause's end; zero when not paused
  base::Timer pause_timer_;
  std::string cdn_name_;
  std::optional<base::IpAddr> cdn_addr_;
  std::shared_ptr<FileStore<zivocore::Memory>> memory_;
  std::shared_ptr<FileStore<zivocore::Usage>> usage_;

  // The usage meter with its own sampling lock, taken before mu_ (its counters come from Stats).
  UsageMeter meter_;
};

}  // namespace zivo::engine
