#include "service/engine/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/fake_clock.h"
#include "base/format/format.h"
#include "platform/iphlp/fake.h"
#include "platform/wlan/fake.h"

namespace zivo::engine {
namespace {

namespace iphlp = platform::iphlp;
using namespace std::chrono_literals;
using base::Duration;
using base::SteadyTime;
using base::WallTime;
using Strings = std::vector<std::string>;

// Real-time bound on every wait for the Manager's threads, so a broken test fails, not hangs.
constexpr auto kWatchdog = 20s;

// The threads of a live run that wait on the clock: its task, its usage meter and its network
// watch.
constexpr size_t kRun = 3;

// A FakeClock that knows when the threads waiting on it are all parked and which timer comes
// next, so a scenario moves from one timer to the next only once the Manager has done all it
// can at the current time: hours of scenario run as a short sequence of exact steps.
class SimClock final : public base::Clock {
 public:
  WallTime Now() const override { return fake_.Now(); }
  SteadyTime Steady() const override { return fake_.Steady(); }

  TimerId Schedule(SteadyTime when, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    const TimerId id = next_++;
    pending_[id] = when;
    inner_[id] = fake_.Schedule(when, [this, id, fn = std::move(fn)] {
      {
        std::lock_guard lock(mu_);
        pending_.erase(id);
        inner_.erase(id);
        if (hold_) {
          held_.push_back(fn);
          return;
        }
      }
      fn();
    });
    return id;
  }

  bool CancelTimer(TimerId id) override {
    std::lock_guard lock(mu_);
    auto it = inner_.find(id);
    if (it == inner_.end() || !fake_.CancelTimer(it->second))
      return false;
    inner_.erase(it);
    pending_.erase(id);
    return true;
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 SteadyTime deadline, base::ConditionRef done) override {
    Sleeper self{lock.mutex(), &done, deadline};
    {
      std::lock_guard g(mu_);
      sleepers_.push_back(&self);
      ++moves_;
    }
    const bool r = fake_.WaitUntil(lock, cv, deadline, done);
    std::lock_guard g(mu_);
    std::erase(sleepers_, &self);
    ++moves_;
    return r;
  }

  // Exactly `n` threads wait on this clock and none of them has been woken yet. A sleeper's
  // mutex is only tried (it comes before ours when it registers), and one that is held means its
  // thread is on the move.
  bool Parked(size_t n) const {
    std::lock_guard lock(mu_);
    if (sleepers_.size() != n)
      return false;
    for (const Sleeper* s : sleepers_) {
      std::unique_lock held(*s->mu, std::try_to_lock);
      if (!held || (*s->done)())
        return false;
    }
    return true;
  }
  // Counts every entry into and exit from a wait: unchanged across two looks, the same threads
  // were parked all the time in between.
  uint64_t Moves() const {
    std::lock_guard lock(mu_);
    return moves_;
  }
  size_t Sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_.size();
  }
  // The earliest pending timer or deadline of a wait still ahead.
  std::optional<SteadyTime> NextTimer() const {
    std::lock_guard lock(mu_);
    std::optional<SteadyTime> next;
    for (const auto& [id, when] : pending_) {
      if (!next || when < *next)
        next = when;
    }
    const SteadyTime now = fake_.Steady();
    for (const Sleeper* s : sleepers_) {
      if (s->deadline > now && (!next || s->deadline < *next))
        next = s->deadline;
    }
    return next;
  }
  // While held, a timer that fires is taken off the clock but its call waits for RunHeld: a
  // callback in flight on a slow timer thread.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void RunHeld() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mu_);
      hold_ = false;
      held.swap(held_);
    }
    for (auto& fn : held)
      fn();
  }
  void AdvanceTo(SteadyTime t) { fake_.Advance(std::max(Duration::zero(), t - fake_.Steady())); }
  void JumpWall(Duration d) { fake_.JumpWall(d); }

 private:
  struct Sleeper {
    std::mutex* mu;
    base::ConditionRef* done;
    SteadyTime deadline;
  };

  base::FakeClock fake_;
  mutable std::mutex mu_;  // after a sleeper's, before fake_'s
  TimerId next_ = 1;
  std::map<TimerId, SteadyTime> pending_;
  std::map<TimerId, base::Clock::TimerId> inner_;
  std::vector<Sleeper*> sleepers_;
  uint64_t moves_ = 0;
  bool hold_ = false;
  std::vector<std::function<void()>> held_;
};

// Counts the live copies of a functor the Manager hands to worker threads (probes, look-ups):
// more than at rest means a worker still runs or its result is not in yet.
class LiveToken {
 public:
  explicit LiveToken(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) { ++*n_; }
  LiveToken(const LiveToken& o) : n_(o.n_) { ++*n_; }
  LiveToken& operator=(const LiveToken&) = delete;
  ~LiveToken() { --*n_; }

 private:
  std::shared_ptr<std::atomic<int>> n_;
};

enum class Awg { kWorks, kNoHandshake, kBlocked, kUpFails };
enum class Xr { kWorks, kNoData, kStartFails };

// The scripted network, transports, guard and callbacks: what the tunnel carries decides what
// the probe answers. Everything the Manager reports lands in `trail` in order, with the guard's
// calls as "On" and "Off".
struct World {
  explicit World(SimClock& c) : clock(c), start(c.Steady()) {}

  std::string Elapsed() const { return base::FormatDuration(clock.Steady() - start); }

  void Record(std::string entry) {
    {
      std::lock_guard lock(mu);
      trail.push_back(std::move(entry));
    }
    cv.notify_all();
  }
  void Call(std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(what + " @" + Elapsed());
  }

  bool Carries() {
    std::lock_guard lock(mu);
    ++probes;
    const bool awg_ok = awg_port != 0 && awg_alive && ModeOf(awg_port) == Awg::kWorks;
    const bool xray_ok = !xray_mode.empty() && xray_alive && XrModeOf(xray_mode) == Xr::kWorks;
    return awg_ok || xray_ok;
  }
  Awg ModeOf(int port) const {
    auto it = awg.find(port);
    return it == awg.end() ? Awg::kWorks : it->second;
  }
  Xr XrModeOf(const std::string& mode) const {
    auto it = xray.find(mode);
    return it == xray.end() ? Xr::kWorks : it->second;
  }

  void XrayExits() {
    std::shared_ptr<base::Signal> s;
    {
      std::lock_guard lock(mu);
      s = exited;
    }
    s->Set();
  }

  SimClock& clock;
  const SteadyTime start;
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);

  std::mutex mu;
  std::condition_variable cv;
  Strings trail;
  Strings calls;
  Strings logs;
  int probes = 0;
  std::map<int, Awg> awg;          // by port; absent: works
  std::map<std::string, Xr> xray;  // by mode; absent: works
  std::string net = "g:00112233445566ff";
  bool guard_fails = false;
  bool key_fails = false;
  // The AmneziaWG tunnel that is up.
  int awg_port = 0;
  bool awg_alive = false;
  std::optional<Duration> hs_age;  // the handshake's age at every read; absent: fresh
  // The proxy-core program that runs.
  std::string xray_mode;
  bool xray_alive = false;
  std::shared_ptr<base::Signal> exited;
  SteadyTime xray_started{};
  // Sent bytes per 10 s of the program's run, and whether anything comes back.
  int64_t xray_tx_per_tick = 5000;
  bool xray_receives = true;
};

class FakeAwg final : public AwgTransport {
 public:
  explicit FakeAwg(std::shared_ptr<World> w) : w_(std::move(w)) {}
  base::Result<void> Up(const base::Key32&, const AwgConfig&, const Port& port) override {
    w_->Call("up " + std::to_string(port.Port));
    std::lock_guard lock(w_->mu);
    if (w_->ModeOf(port.Port) == Awg::kUpFails)
      return base::Fail("adapter: boom");
    w_->awg_port = port.Port;
    w_->awg_alive = true;
    return {};
  }
  TunnelStats Stats() override {
    std::lock_guard lock(w_->mu);
    if (w_->awg_port == 0 || w_->ModeOf(w_->awg_port) == Awg::kNoHandshake)
      return {};
    const WallTime now = w_->clock.Now();
    return {.rx = 100, .tx = 100, .handshake = w_->hs_age ? now - *w_->hs_age : now};
  }
  void Close() override {
    bool was_up;
    {
      std::lock_guard lock(w_->mu);
      was_up = w_->awg_port != 0;
      w_->awg_port = 0;
    }
    if (was_up)
      w_->Call("awg down");
  }

 private:
  std::shared_ptr<World> w_;
};

// The mode a proxy-core configuration asks for, read back from its outbound.
std::string ModeOf(const std::string& config) {
  const auto doc = nlohmann::json::parse(config);
  const auto& stream = doc["outbounds"][0]["streamSettings"];
  if (stream["security"] == "tls")
    return "cdn";
  return stream["network"] == "xhttp" ? "xhttp" : "reality";
}

class FakeXray final : public XrayTransport {
 public:
  explicit FakeXray(std::shared_ptr<World> w) : w_(std::move(w)) {}
  base::Result<void> Start(const std::string& config, const base::IpAddr& server) override {
    const std::string mode = ModeOf(config);
    w_->Call("start " + mode + " " + server.ToString());
    std::lock_guard lock(w_->mu);
    if (w_->XrModeOf(mode) == Xr::kStartFails)
      return base::Fail("start xray.exe: boom");
    w_->xray_mode = mode;
    w_->xray_alive = true;
    w_->exited = std::make_shared<base::Signal>();
    w_->xray_started = w_->clock.Steady();
    return {};
  }
  std::shared_ptr<const base::Signal> Exited() override {
    std::lock_guard lock(w_->mu);
    return w_->exited;
  }
  TunnelStats Stats() override {
    std::lock_guard lock(w_->mu);
    if (w_->xray_mode.empty())
      return {};
    const int64_t ticks = (w_->clock.Steady() - w_->xray_started) / 10s;
    return {.rx = w_->xray_receives ? ticks * 700 : 0, .tx = ticks * w_->xray_tx_per_tick};
  }
  void Close() override {
    std::shared_ptr<base::Signal> exited;
    {
      std::lock_guard lock(w_->mu);
      if (w_->xray_mode.empty())
        return;
      w_->xray_mode.clear();
      exited = w_->exited;
    }
    exited->Set();
    w_->Call("xray down");
  }

 private:
  std::shared_ptr<World> w_;
};

class FakeGuard final : public Guard {
 public:
  explicit FakeGuard(std::shared_ptr<World> w) : w_(std::move(w)) {}
  base::Result<void> On(std::shared_ptr<const AwgConfig> cfg) override {
    EXPECT_NE(cfg, nullptr);
    w_->Record("On");
    std::lock_guard lock(w_->mu);
    if (w_->guard_fails)
      return base::Fail("nft: boom");
    return {};
  }
  void Off() override { w_->Record("Off"); }

 private:
  std::shared_ptr<World> w_;
};

struct ProbeFn {
  std::shared_ptr<World> w;
  LiveToken live;
  bool operator()(const base::Context&, const std::string&) const { return w->Carries(); }
};

struct ResolverFn {
  std::shared_ptr<World> w;
  LiveToken live;
  base::Result<std::vector<base::IpAddr>> operator()(const std::string& host, bool) const {
    w->Call("resolve " + host);
    return base::Fail("lookup {}: no such host", host);
  }
};

const char* kServer = "198.51.100.7";

struct Shape {
  std::vector<int> ports = {51820};
  bool reality = false;
  bool xhttp = false;
  bool cdn = false;
  std::string cdn_host = "203.0.113.9";  // an address: no look-up
  bool force = false;
  bool prefer = false;
  bool v3 = false;  // the last port is a 3.x one
};

std::shared_ptr<const AwgConfig> Config(const Shape& s) {
  auto cfg = std::make_shared<AwgConfig>();
  cfg->Host = base::IpAddr::Parse(kServer).value();
  for (size_t i = 0; i < s.ports.size(); ++i) {
    Port p;
    p.Port = s.ports[i];
    p.Address = {base::IpPrefix::Parse("10.8.0.2/32").value()};
    p.V3 = s.v3 && i + 1 == s.ports.size();
    cfg->Ports.push_back(std::move(p));
  }
  cfg->DNS = {base::IpAddr::Parse("10.8.0.1").value()};
  cfg->Allowed = {base::IpPrefix::Parse("0.0.0.0/0").value()};
  if (s.reality) {
    auto r = std::make_shared<ipc::Reality>();
    r->UUID = "11111111-2222-3333-4444-555555555555";
    r->PublicKey = "cHVibGlja2V5cHVibGlja2V5cHVibGlja2V5cHVibGk";
    r->ShortID = "ab12";
    if (s.xhttp)
      r->XHTTP = ipc::XHTTP{.Port = 8443, .SNI = "x.example.com", .Path = "/x"};
    if (s.cdn)
      r->CDN = ipc::CDN{.Host = "front.example.com", .Path = "/c", .Address = s.cdn_host};
    cfg->Reality = std::move(r);
  }
  cfg->ForceReality = s.force;
  cfg->PreferReality = s.prefer;
  return cfg;
}

class ManagerTest : public ::testing::Test {
 public:
  ~ManagerTest() override {
    mgr_.reset();
    // Probe and look-up threads hold copies until they end; they must be gone before the clock.
    WaitFor([&] { return *world_->live == 0; });
  }

  void Make(const std::function<void(ManagerOptions&)>& tweak = {}) {
    ManagerOptions o;
    o.PrivateKey = [w = world_]() -> base::Result<base::Key32> {
      std::lock_guard lock(w->mu);
      if (w->key_fails)
        return base::Fail("read device.key: permission denied");
      return base::Key32();
    };
    o.OnState = [w = world_](std::string_view t) { w->Record(std::string(t)); };
    o.OnNote = [w = world_](std::string_view t) { w->Record("note:" + std::string(t)); };
    o.OnPhase = [w = world_](std::string_view t) { w->Record("phase:" + std::string(t)); };
    o.Logf = [w = world_](std::string_view line) {
      std::lock_guard lock(w->mu);
      w->logs.emplace_back(line);
    };
    o.Answers = ProbeFn{world_, LiveToken(world_->live)};
    o.Memory = memory_;
    o.Network = std::make_shared<Network>(ip_, std::make_shared<platform::wlan::FakeSsidSource>());
    o.NetworkID = [w = world_] {
      std::lock_guard lock(w->mu);
      return w->net;
    };
    o.Guard = &guard_;
    o.NewAWG = [w = world_](LogFunc) { return std::make_unique<FakeAwg>(w); };
    o.NewXray = [w = world_](LogFunc) { return std::make_unique<FakeXray>(w); };
    o.Clock = &clock_;
    o.Probe = {.urls = {"http://probe.test/generate_204"}, .rounds = {0ms}};
    o.Resolve = {.resolver = ResolverFn{world_, LiveToken(world_->live)}};
    if (tweak)
      tweak(o);
    mgr_ = std::make_unique<Manager>(std::move(o));
    at_rest_ = *world_->live;
  }

  template <class F>
  bool WaitFor(F&& done) {
    const auto give_up = std::chrono::steady_clock::now() + kWatchdog;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up)
        return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }

  // Every thread of the Manager has done what it can at this time: `parked` of them wait on the
  // clock, untouched, and no probe or look-up is out. The parked threads are looked at before and
  // after the count of probes, and must not have moved in between, or a thread could have started
  // a probe and parked again unseen.
  bool Settled(size_t parked) {
    const uint64_t moves = clock_.Moves();
    if (!(clock_.Parked(parked) && *world_->live == at_rest_ && clock_.Parked(parked) &&
          clock_.Moves() == moves))
      return false;
    // A thread the Manager just started (a probe's) is not counted until it runs, and on a loaded
    // machine it may not run for a while: until no other thread of the process is runnable, time
    // does not move on.
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!(clock_.Parked(parked) && *world_->live == at_rest_ && clock_.Moves() == moves))
        return false;
    }
    return !OtherThreadRunnable() && clock_.Parked(parked) && clock_.Moves() == moves;
  }

  // Whether a thread of this process other than the caller is running or waits for a processor
  // (state R in /proc/self/task/TID/stat).
  static bool OtherThreadRunnable() {
    const std::string self = std::to_string(gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self)
        continue;
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // "TID (NAME) STATE ...": the name may hold spaces and parentheses, the state follows the
      // last ')'.
      const size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R')
        return true;
    }
    return false;
  }

  // Ends the Manager and starts a new world for the next row of a table; Make() builds the next
  // Manager. False when a probe or look-up thread of the old one never ended.
  [[nodiscard]] bool FreshWorld() {
    mgr_.reset();
    if (!WaitFor([&] { return *world_->live == 0; }))
      return false;
    world_ = std::make_shared<World>(clock_);
    guard_ = FakeGuard(world_);
    return true;
  }

  // Moves from timer to timer, each step once the Manager has settled, until `until` holds or
  // `limit` of scenario time has passed. What the timers due at the limit set off is left to the
  // next call.
  bool RunUntil(const std::function<bool()>& until, Duration limit, size_t parked = kRun) {
    const SteadyTime end = clock_.Steady() + limit;
    for (;;) {
      if (!WaitFor([&] { return until() || Settled(parked); })) {
        ADD_FAILURE() << "the Manager never settled with " << parked << " parked thread(s); "
                      << clock_.Sleepers() << " wait; trail " << ::testing::PrintToString(Trail())
                      << "; log " << ::testing::PrintToString(Logs());
        return false;
      }
      if (until())
        return true;
      // The last step ends at `end`, whatever its timers set off.
      const std::optional<SteadyTime> next = clock_.NextTimer();
      if (!next || *next >= end) {
        clock_.AdvanceTo(end);
        return until();
      }
      clock_.AdvanceTo(*next);
    }
  }
  // Runs `d` of scenario time.
  void RunFor(Duration d, size_t parked = kRun) {
    RunUntil([] { return false; }, d, parked);
  }
  // Runs until the trail has `n` entries.
  bool RunToTrail(size_t n, Duration limit = 1h, size_t parked = kRun) {
    return RunUntil([&] { return Trail().size() >= n; }, limit, parked);
  }

  Strings Trail() {
    std::lock_guard lock(world_->mu);
    return world_->trail;
  }
  Strings Calls() {
    std::lock_guard lock(world_->mu);
    return world_->calls;
  }
  Strings Logs() {
    std::lock_guard lock(world_->mu);
    return world_->logs;
  }
  bool Logged(const std::string& line) {
    Strings logs = Logs();
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  int Probes() {
    std::lock_guard lock(world_->mu);
    return world_->probes;
  }
  template <class F>
  void Script(F&& f) {
    std::lock_guard lock(world_->mu);
    f(*world_);
  }
  std::optional<zivocore::Hold> HoldOf(const std::string& key) {
    std::optional<zivocore::Hold> hold;
    memory_->View([&](const zivocore::Memory& m) {
      if (auto it = m.Holds.find(key); it != m.Holds.end())
        hold = it->second;
    });
    return hold;
  }
  size_t Holds() {
    size_t n = 0;
    memory_->View([&](const zivocore::Memory& m) { n = m.Holds.size(); });
    return n;
  }
  std::optional<int> LastGood() {
    std::optional<int> port;
    memory_->View([&](const zivocore::Memory& m) {
      if (auto it = m.LastGood.find(kServer); it != m.LastGood.end())
        port = it->second;
    });
    return port;
  }

  // One wired interface with the default route: the network the usage is counted on and whose
  // route changes the runs' network watches hear. The test fills the tables before Make and plays
  // route changes from its own thread while a run is up; the Manager's threads only read them.
  static std::shared_ptr<iphlp::FakeIpHelper> Wired(std::uint32_t type = iphlp::kIfTypeEthernet) {
    auto ip = std::make_shared<iphlp::FakeIpHelper>();
    ip->routes4 = {{.destination = base::IpPrefix::Parse("0.0.0.0/0").value(),
                    .next_hop = base::IpAddr::Parse("192.0.2.1").value(),
                    .luid = 1,
                    .index = 1}};
    ip->settings[{1, iphlp::Family::kIPv4}] = {.luid = 1, .index = 1, .connected = true};
    ip->interfaces[1] = {.luid = 1, .index = 1, .type = type};
    return ip;
  }

  SimClock clock_;
  std::shared_ptr<iphlp::FakeIpHelper> ip_ = Wired();
  std::shared_ptr<World> world_ = std::make_shared<World>(clock_);
  FakeGuard guard_{world_};
  std::shared_ptr<FileStore<zivocore::Memory>> memory_ =
      std::make_shared<FileStore<zivocore::Memory>>("", clock_);
  std::unique_ptr<Manager> mgr_;
  int at_rest_ = 0;
};

const std::string kNet = "g:00112233445566ff";

TEST_F(ManagerTest, BeforeAnyConnect) {
  Make();
  EXPECT_EQ(mgr_->State(), "disconnected");
  EXPECT_EQ(mgr_->Transport(), "awg");
  EXPECT_EQ(mgr_->Info(), (std::map<std::string, int>{
                              {"port", 0}, {"hsMs", 0}, {"checkMs", 0}, {"checkRound", 0}}));
  EXPECT_EQ(mgr_->ConnectedSince(), WallTime{});
  EXPECT_EQ(mgr_->Stats(), TunnelStats{});
  EXPECT_EQ(mgr_->Pause(5min).error().Text(), "pause: nothing to pause");
  mgr_->Resume();
  EXPECT_TRUE(Trail().empty());
}

// One connect attempt per row: the transport order, its waits, the notes and what the network
// memory learns.
TEST_F(ManagerTest, ConnectAttempts) {
  struct Row {
    const char* name;
    Shape shape;
    std::function<void(World&)> script;
    std::optional<std::pair<Duration, int>> hold_before;  // on kNet: time left, strike
    std::optional<int> last_good;                         // for the server
    Strings trail;
    Strings calls;                   // transport calls with their scenario times
    std::optional<int> hold_strike;  // the hold on the attempt's key afterwards
    std::string transport;           // after a success
    Strings logs;                    // among the log lines
    std::string key = kNet;
    std::function<void(ManagerOptions&)> tweak;
  };
  const std::vector<Row> rows = {
      {.name = "a single port without handshake and nothing else: the 15 s wait, then the error",
       .script = [](World& w) { w.awg[51820] = Awg::kNoHandshake; },
       .trail = {"On", "connecting", "note:awgNoHandshake", "error:errNoResponse", "Off"},
       .calls = {"up 51820 @0s", "awg down @15.3s"},
       .logs = {"trying AmneziaWG port 1/1 (51820)", "no handshake on port 51820"}},
      {.name = "two ports wait 5 s each",
       .shape = {.ports = {51820, 4443}},
       .script = [](World& w) { w.awg[51820] = w.awg[4443] = Awg::kNoHandshake; },
       .trail = {"On", "connecting", "note:awgNoHandshake", "error:errNoResponse", "Off"},
       .calls = {"up 51820 @0s", "up 4443 @5.1s", "awg down @10.2s"},
       .logs = {"trying AmneziaWG port 2/2 (4443)"}},
      {.name = "no handshake, Reality works: a first hold of 30 minutes",
       .shape = {.reality = true},
       .script = [](World& w) { w.awg[51820] = Awg::kNoHandshake; },
       .trail = {"On", "connecting", "note:awgNoHandshake", "phase:backup", "connected"},
       .calls = {"up 51820 @0s", "awg down @5.1s", "start reality 198.51.100.7 @5.1s"},
       .hold_strike = 1,
       .transport = "xray",
       .logs = {"network g:00112233445566ff: Reality first for 30m0s (strike 1)",
                "trying VLESS + Reality (port 443)",
                "reality connected: upMs=0 checkMs=0 checkRound=1"}},
      {.name = "every Up fails, Reality works: a failure of this PC, no hold",
       .shape = {.ports = {51820, 4443}, .reality = true},
       .script = [](World& w) { w.awg[51820] = w.awg[4443] = Awg::kUpFails; },
       .trail = {"On", "connecting", "note:awgLocalFailed", "phase:backup", "connected"},
       .calls = {"up 51820 @0s", "up 4443 @0s", "start reality 198.51.100.7 @0s"},
       .transport = "xray",
       .logs = {"tunnel up failed: adapter: boom",
                "AmneziaWG failed on this PC, not on the network: no Reality-first hold"}},
      {.name = "a key that cannot be read is a failure of this PC",
       .shape = {.reality = true},
       .script = [](World& w) { w.key_fails = true; },
       .trail = {"On", "connecting", "note:awgLocalFailed", "phase:backup", "connected"},
       .calls = {"start reality 198.51.100.7 @0s"},
       .transport = "xray",
       .logs = {"key: read device.key: permission denied"}},
      {.name = "a handshake without data: blocked, no further port",
       .shape = {.ports = {51820, 4443}, .reality = true},
       .script = [](World& w) { w.awg[51820] = Awg::kBlocked; },
       .trail = {"On", "connecting", "note:awgBlocked", "phase:backup", "connected"},
       .calls = {"up 51820 @0s", "awg down @0s", "start reality 198.51.100.7 @0s"},
       .hold_strike = 1,
       .transport = "xray",
       .logs = {"handshake OK but no data gets through: AmneziaWG blocked on this network"}},
      {.name = "forced Reality: no AmneziaWG, no hold, no phase",
       .shape = {.reality = true, .force = true},
       .trail = {"On", "connecting", "connected"},
       .calls = {"start reality 198.51.100.7 @0s"},
       .transport = "xray"},
      {.name = "the whole order awg, reality, xhttp, cdn, each failed mode noted",
       .shape = {.reality = true, .xhttp = true, .cdn = true},
       .script =
           [](World& w) {
             w.awg[51820] = Awg::kNoHandshake;
             w.xray["reality"] = w.xray["xhttp"] = w.xray["cdn"] = Xr::kNoData;
           },
       .trail = {"On", "connecting", "note:awgNoHandshake", "phase:backup", "note:realityFailed",
                 "note:xhttpFailed", "note:cdnFailed", "error:errNoResponse", "Off"},
       .calls = {"up 51820 @0s", "awg down @5.1s", "start reality 198.51.100.7 @5.1s",
                 "xray down @5.1s", "start xhttp 198.51.100.7 @5.1s", "xray down @5.1s",
                 "start cdn 203.0.113.9 @5.1s", "xray down @5.1s"},
       .logs = {"trying VLESS + XHTTP + Reality (x.example.com, port 8443)",
                "trying VLESS + XHTTP via CDN (203.0.113.9, port 443)",
                "reality: no data gets through"}},
      {.name = "a start failure goes on to the next mode",
       .shape = {.reality = true, .xhttp = true, .force = true},
       .script = [](World& w) { w.xray["reality"] = Xr::kStartFails; },
       .trail = {"On", "connecting", "note:realityStartFailed", "connected"},
       .calls = {"start reality 198.51.100.7 @0s", "start xhttp 198.51.100.7 @0s"},
       .transport = "xray",
       .logs = {"reality: start xray.exe: boom", "xhttp connected: upMs=0 checkMs=0 checkRound=1"}},
      {.name = "a CDN name that resolves to nothing: cdnStartFailed",
       .shape = {.reality = true, .cdn = true, .cdn_host = "cdn.example.com", .force = true},
       .script = [](World& w) { w.xray["reality"] = Xr::kNoData; },
       .trail = {"On", "connecting", "note:realityFailed", "note:cdnStartFailed",
                 "error:errNoResponse", "Off"},
       .calls = {"resolve cdn.example.com @0s", "resolve cdn.example.com @0s",
                 "start reality 198.51.100.7 @0s", "xray down @0s", "resolve cdn.example.com @0s",
                 "resolve cdn.example.com @0s"},
       .logs = {"cdn: can't resolve \"cdn.example.com\" (before the kill switch)",
                "cdn: can't resolve \"cdn.example.com\""}},
      {.name = "a live hold: Reality first, AmneziaWG last with the 15 s wait",
       .shape = {.reality = true},
       .script =
           [](World& w) {
             w.xray["reality"] = Xr::kNoData;
             w.awg[51820] = Awg::kNoHandshake;
           },
       .hold_before = std::pair(10min, 2),
       .trail = {"On", "connecting", "note:realityFailed", "note:awgNoHandshake",
                 "error:errNoResponse", "Off"},
       .calls = {"start reality 198.51.100.7 @0s", "xray down @0s", "up 51820 @0s",
                 "awg down @15.3s"},
       .hold_strike = 2,
       .logs = {"network g:00112233445566ff: AmneziaWG failed here recently; Reality first"}},
      {.name = "AmneziaWG connects where a hold was: the hold goes, the port is remembered",
       .shape = {.reality = true},
       .script = [](World& w) { w.xray["reality"] = Xr::kNoData; },
       .hold_before = std::pair(10min, 1),
       .trail = {"On", "connecting", "note:realityFailed", "connected"},
       .calls = {"start reality 198.51.100.7 @0s", "xray down @0s", "up 51820 @0s"},
       .transport = "awg",
       .logs = {"AmneziaWG connected: upMs=0 hsMs=0 checkMs=0 checkRound=1"}},
      {.name = "preferred Reality that fails: AmneziaWG last, no phase",
       .shape = {.reality = true, .prefer = true},
       .script = [](World& w) { w.xray["reality"] = Xr::kNoData; },
       .trail = {"On", "connecting", "note:realityFailed", "connected"},
       .calls = {"start reality 198.51.100.7 @0s", "xray down @0s", "up 51820 @0s"},
       .transport = "awg"},
      {.name = "a 3.x port keys the hold by v3:",
       .shape = {.ports = {51820, 4443}, .reality = true, .v3 = true},
       .script = [](World& w) { w.awg[51820] = w.awg[4443] = Awg::kNoHandshake; },
       .trail = {"On", "connecting", "note:awgNoHandshake", "phase:backup", "connected"},
       .calls = {"up 51820 @0s", "up 4443 @5.1s", "awg down @10.2s",
                 "start reality 198.51.100.7 @10.2s"},
       .hold_strike = 1,
       .transport = "xray",
       .logs = {"trying AmneziaWG port 2/2 (4443, 3.x)"},
       .key = "v3:" + kNet},
      {.name = "no network: no hold is written",
       .shape = {.reality = true},
       .script =
           [](World& w) {
             w.net.clear();
             w.awg[51820] = Awg::kNoHandshake;
           },
       .trail = {"On", "connecting", "note:awgNoHandshake", "phase:backup", "connected"},
       .calls = {"up 51820 @0s", "awg down @5.1s", "start reality 198.51.100.7 @5.1s"},
       .transport = "xray",
       .key = ""},
      {.name = "the last good port is tried first, the others in their order",
       .shape = {.ports = {51820, 4443, 8080}},
       .script = [](World& w) { w.awg[8080] = w.awg[51820] = Awg::kNoHandshake; },
       .last_good = 8080,
       .trail = {"On", "connecting", "connected"},
       .calls = {"up 8080 @0s", "up 51820 @5.1s", "up 4443 @10.2s"},
       .transport = "awg"},
      {.name = "a last good port no longer listed: the given order",
       .shape = {.ports = {51820, 4443}},
       .last_good = 9999,
       .trail = {"On", "connecting", "connected"},
       .calls = {"up 51820 @0s"},
       .transport = "awg"},
      {.name = "a build without the AmneziaWG transport: a failure of this PC",
       .shape = {.reality = true},
       .trail = {"On", "connecting", "note:awgLocalFailed", "phase:backup", "connected"},
       .calls = {"start reality 198.51.100.7 @0s"},
       .transport = "xray",
       .logs = {"tunnel up failed: AmneziaWG transport not available"},
       .tweak = [](ManagerOptions& o) { o.NewAWG = nullptr; }},
      {.name = "a kill switch that fails is noted and the connect goes on",
       .script = [](World& w) { w.guard_fails = true; },
       .trail = {"On", "note:killSwitchFailed", "connecting", "connected"},
       .calls = {"up 51820 @0s"},
       .transport = "awg",
       .logs = {"kill switch: nft: boom"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row on a Manager, a world and a memory of its own.
    ASSERT_TRUE(FreshWorld());
    memory_ = std::make_shared<FileStore<zivocore::Memory>>("", clock_);
    if (row.hold_before) {
      ASSERT_TRUE(memory_->Update([&](zivocore::Memory& m) {
        m.Holds[kNet] = {.Until = clock_.Now() + row.hold_before->first,
                         .Strikes = row.hold_before->second};
        return true;
      }));
    }
    if (row.last_good) {
      ASSERT_TRUE(memory_->Update([&](zivocore::Memory& m) {
        m.LastGood[kServer] = *row.last_good;
        return true;
      }));
    }
    if (row.script)
      Script(row.script);
    Make(row.tweak);

    mgr_->Connect(Config(row.shape));
    const bool connects = row.trail.back() == "connected";
    ASSERT_TRUE(RunToTrail(row.trail.size()));
    RunFor(1min, connects ? kRun : 0);  // and nothing follows
    EXPECT_EQ(Trail(), row.trail);
    EXPECT_EQ(Calls(), row.calls);
    for (const std::string& line : row.logs)
      EXPECT_TRUE(Logged(line)) << line;
    if (row.key.empty()) {
      EXPECT_EQ(Holds(), 0u);
    }
    const std::optional<zivocore::Hold> hold = row.key.empty() ? std::nullopt : HoldOf(row.key);
    EXPECT_EQ(hold.has_value(), row.hold_strike.has_value());
    if (hold && row.hold_strike) {
      EXPECT_EQ(hold->Strikes, *row.hold_strike);
      if (!row.hold_before) {  // made at the backup's success
        EXPECT_EQ(hold->Until, mgr_->ConnectedSince() + 30min);
      }
    }
    if (connects) {
      EXPECT_EQ(mgr_->Transport(), row.transport);
      EXPECT_NE(mgr_->ConnectedSince(), WallTime{});
      if (row.transport == "awg") {
        EXPECT_EQ(LastGood(), mgr_->Info().at("port"));
      }
    } else {
      EXPECT_EQ(mgr_->ConnectedSince(), WallTime{});
      // The configuration stays for a pause.
      EXPECT_TRUE(mgr_->Pause(1min).has_value());
    }
  }
}

TEST_F(ManagerTest, ConnectWhileConnectedAndDisconnectTwice) {
  Make();
  auto cfg = Config({});
  mgr_->Connect(cfg);
  ASSERT_TRUE(RunToTrail(3));
  EXPECT_EQ(mgr_->Info(), (std::map<std::string, int>{
                              {"port", 51820}, {"hsMs", 0}, {"checkMs", 0}, {"checkRound", 1}}));
  EXPECT_EQ(mgr_->ConnectedSince(), clock_.Now());

  // The old run is stopped and waited for, the tunnels closed, the guard stays on: the new run
  // turns it on again and reports the only "connecting".
  RunFor(1min);
  mgr_->Connect(cfg);
  ASSERT_TRUE(RunToTrail(6));
  EXPECT_EQ(Trail(), (Strings{"On", "connecting", "connected", "On", "connecting", "connected"}));
  EXPECT_EQ(Calls(), (Strings{"up 51820 @0s", "awg down @1m0s", "up 51820 @1m0s"}));

  mgr_->Disconnect();
  mgr_->Disconnect();
  EXPECT_EQ(Trail(), (Strings{"On", "connecting", "connected", "On", "connecting", "connected",
                              "Off", "disconnected", "Off"}));
  EXPECT_EQ(mgr_->State(), "disconnected");
  EXPECT_EQ(mgr_->ConnectedSince(), WallTime{});
  // What the last success left stays.
  EXPECT_EQ(mgr_->Transport(), "awg");
  EXPECT_EQ(mgr_->Info().at("port"), 51820);
  RunFor(1h, 0);
  EXPECT_EQ(Trail().size(), 9u);
}

TEST_F(ManagerTest, StatsFollowTheTransportOfTheLastSuccess) {
  Make();
  mgr_->Connect(Config({.reality = true, .force = true}));
  ASSERT_TRUE(RunToTrail(3));
  RunFor(30s);
  EXPECT_EQ(mgr_->Stats(), (TunnelStats{.rx = 2100, .tx = 15000}));
  EXPECT_EQ(mgr_->Info(), (std::map<std::string, int>{
                              {"port", 443}, {"hsMs", 0}, {"checkMs", 0}, {"checkRound", 1}}));
  mgr_->Disconnect();
  EXPECT_EQ(mgr_->Transport(), "xray");
  EXPECT_EQ(mgr_->Stats(), TunnelStats{});  // the closed program answers zeros
}

// Deaths of the proxy-core program a minute apart: three repairs, the fourth is refused.
TEST_F(ManagerTest, FourDeathsInTenMinutesGiveUp) {
  struct Seen {
    std::string state;
    WallTime since;
    std::string transport;
  };
  std::vector<Seen> seen;
  std::mutex seen_mu;
  Make([&](ManagerOptions& o) {
    o.OnState = [&, record = o.OnState](std::string_view text) {
      // The callback runs without the Manager's locks: the getters answer.
      {
        std::lock_guard lock(seen_mu);
        seen.push_back({mgr_->State(), mgr_->ConnectedSince(), mgr_->Transport()});
      }
      (void)mgr_->Stats();
      (void)mgr_->Info();
      record(text);
    };
  });
  mgr_->Connect(Config({.reality = true, .force = true}));
  ASSERT_TRUE(RunToTrail(3));
  Strings want = {"On", "connecting", "connected"};
  for (int death = 1; death <= 4; ++death) {
    SCOPED_TRACE(death);
    RunFor(1min);
    const int probes = Probes();
    world_->XrayExits();
    if (death < 4) {
      want.insert(want.end(), {"note:drop_xrayExit", "connecting", "connected"});
      ASSERT_TRUE(RunToTrail(want.size()));
      EXPECT_EQ(Probes(), probes + 1);  // the repair's check; the exit itself needs no probe
      EXPECT_EQ(mgr_->ConnectedSince(), clock_.Now());
    } else {
      want.insert(want.end(),
                  {"note:drop_xrayExit", "note:dropGaveUp", "error:errNoResponse", "Off"});
      ASSERT_TRUE(RunToTrail(want.size()));
    }
  }
  RunFor(1h, 0);
  EXPECT_EQ(Trail(), want);
  EXPECT_TRUE(Logged("xray.exe stopped; reconnecting"));
  EXPECT_TRUE(Logged("reconnecting"));
  EXPECT_TRUE(Logged("connection keeps dying; giving up"));
  std::lock_guard lock(seen_mu);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 0; i < seen.size(); ++i) {
    const Seen& s = seen[i];
    EXPECT_EQ(s.since == WallTime{}, s.state != "connected") << s.state;
    EXPECT_EQ(s.transport, i == 0 ? "awg" : "xray");  // "awg" until the first success
  }
}

TEST_F(ManagerTest, AwgWatchJudgesTheHandshakeAge) {
  struct Row {
    const char* name;
    Duration age;
    Strings trail;  // after the first "connected"
    Strings logs;
  };
  const std::vector<Row> rows = {
      {"3 minutes old at every tick: within the limit, never probed", 180s, {}, {}},
      {"4 minutes old and the probe fails: a repair",
       240s,
       {"note:drop_stale", "connecting", "connected"},
       {"handshake stale for 4m0s", "stale: tunnel dead, reconnecting"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(FreshWorld());
    Script([&](World& w) { w.hs_age = row.age; });
    Make();
    mgr_->Connect(Config({}));
    ASSERT_TRUE(RunToTrail(3));
    const int probes = Probes();
    Script([](World& w) { w.awg_alive = false; });
    Strings want = {"On", "connecting", "connected"};
    want.insert(want.end(), row.trail.begin(), row.trail.end());
    if (row.trail.empty()) {
      RunFor(10min);
      EXPECT_EQ(Probes(), probes);
    } else {
      ASSERT_TRUE(RunToTrail(want.size()));
      // The first tick found it stale.
      EXPECT_EQ(Calls(), (Strings{"up 51820 @0s", "up 51820 @20s"}));
    }
    EXPECT_EQ(Trail(), want);
    for (const std::string& line : row.logs)
      EXPECT_TRUE(Logged(line)) << line;
  }
}

TEST_F(ManagerTest, XrayWatchFindsAStall) {
  struct Row {
    const char* name;
    bool carries;   // after the stall
    Strings trail;  // after the first "connected"
  };
  const std::vector<Row> rows = {
      {"sending without receiving, the probe fails: drop_stall at the third tick",
       false,
       {"note:drop_stall", "connecting", "connected"}},
      {"the probe proves the tunnel alive: no repair", true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(FreshWorld());
    Script([](World& w) {
      w.xray_receives = false;
      w.xray_tx_per_tick = 2000;
    });
    Make();
    mgr_->Connect(Config({.reality = true, .force = true}));
    ASSERT_TRUE(RunToTrail(3));
    const int probes = Probes();
    // A program that stalled carries nothing; the repair's new one does.
    Script([&](World& w) { w.xray_alive = row.carries; });
    Strings want = {"On", "connecting", "connected"};
    want.insert(want.end(), row.trail.begin(), row.trail.end());
    if (row.trail.empty()) {
      RunFor(2min);
      // Every second tick from the third on looks stalled and is probed: 30 s, 50 s, ... 110 s.
      EXPECT_EQ(Probes(), probes + 5);
    } else {
      ASSERT_TRUE(RunToTrail(want.size()));
      // Start itself ends the program that stalled.
      EXPECT_EQ(Calls(),
                (Strings{"start reality 198.51.100.7 @0s", "start reality 198.51.100.7 @30s"}));
      EXPECT_TRUE(Logged("xray stopped carrying data"));
    }
    EXPECT_EQ(Trail(), want);
  }
}

TEST_F(ManagerTest, WakeUpProbesTheTunnelOnceTheNetworkIsBack) {
  struct Row {
    const char* name;
    bool carries;
    Strings trail;  // after the first "connected"
    std::string log;
  };
  const std::vector<Row> rows = {
      {"a working tunnel", true, {}, "resume: tunnel OK"},
      {"a dead one is repaired",
       false,
       {"note:drop_resume", "connecting", "connected"},
       "resume: tunnel dead, reconnecting"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(FreshWorld());
    Make();
    mgr_->Connect(Config({}));
    ASSERT_TRUE(RunToTrail(3));
    const SteadyTime woke = clock_.Steady();
    Script([&](World& w) {
      w.net.clear();
      w.awg_alive = row.carries;
    });
    mgr_->Resumed();
    RunFor(2900ms, kRun + 1);  // the run and the wake-up's wait for a network
    EXPECT_FALSE(Logged(row.log));
    Script([](World& w) { w.net = kNet; });
    ASSERT_TRUE(RunUntil([&] { return Logged(row.log); }, 1min, kRun + 1));
    EXPECT_EQ(clock_.Steady() - woke, 3s);
    Strings want = {"On", "connecting", "connected"};
    want.insert(want.end(), row.trail.begin(), row.trail.end());
    ASSERT_TRUE(RunToTrail(want.size()));
    RunFor(1min);
    EXPECT_EQ(Trail(), want);
  }
}

iphlp::RouteChange RouteAdded(const char* destination) {
  return {.kind = iphlp::RouteChange::Kind::kAdded,
          .row = {.destination = base::IpPrefix::Parse(destination).value(),
                  .next_hop = base::IpAddr::Parse("192.0.2.1").value(),
                  .luid = 1,
                  .index = 1}};
}

// Route changes while connected: once they have been quiet for 4 s the network is checked, and
// another network has the watch probe the tunnel.
TEST_F(ManagerTest, ANetworkChangeHasTheTunnelProbed) {
  const std::string kOther = "g:99999999aaaaaaaa";
  const std::string changed =
      "network changed (g:00112233445566ff -> g:99999999aaaaaaaa): testing the tunnel";
  struct Row {
    const char* name;
    bool carries;
    Strings trail;  // after the first "connected"
    std::string log;
  };
  const std::vector<Row> rows = {
      {"a tunnel that still carries", true, {}, "network: tunnel OK"},
      {"a dead one is repaired",
       false,
       {"note:drop_network", "connecting", "connected"},
       "network: tunnel dead, reconnecting"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(FreshWorld());
    Make();
    mgr_->Connect(Config({}));
    ASSERT_TRUE(RunToTrail(3));
    // The run registers its route watch on its own thread, after "connected".
    ASSERT_TRUE(WaitFor([&] { return ip_->Registrations() == 1; }));
    Script([&](World& w) {
      w.net = kOther;
      w.awg_alive = row.carries;
    });
    ip_->Notify(RouteAdded("10.0.0.0/8"));  // not a default route
    RunFor(10s);
    EXPECT_FALSE(Logged(changed));

    const SteadyTime first = clock_.Steady();
    ip_->Notify(RouteAdded("0.0.0.0/0"));
    RunFor(1s);
    // Lost notifications may have hidden a default route's change: they restart the wait too.
    ip_->Notify(std::nullopt);
    RunFor(3900ms);
    EXPECT_FALSE(Logged(changed));
    ASSERT_TRUE(RunUntil([&] { return Logged(row.log); }, 1min));
    EXPECT_EQ(clock_.Steady() - first, 5s);
    Strings want = {"On", "connecting", "connected"};
    want.insert(want.end(), row.trail.begin(), row.trail.end());
    ASSERT_TRUE(RunToTrail(want.size()));
    RunFor(1min);
    EXPECT_EQ(Trail(), want);
    const Strings logs = Logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), changed), 1);
  }
}

// The usage meter of every run: the growth of the counters every 15 s on the network's kind,
// counters that start again after a repair, and nothing from the closed tunnel at the end.
TEST_F(ManagerTest, UsageOfEachRunIsCounted) {
  struct Row {
    const char* name;
    std::uint32_t type;
    size_t slot;  // of the day's counts
  };
  const std::vector<Row> rows = {
      {"a wired network counts as other", iphlp::kIfTypeEthernet, 1},
      {"mobile broadband counts as mobile", iphlp::kIfTypeMobileBroadband, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(FreshWorld());
    ip_ = Wired(row.type);
    Make();
    const std::string today = zivocore::DayKey(clock_.Now());
    auto counted = [&] {
      zivocore::DayCounts want{};
      auto days = mgr_->UsageAnswer();
      return days.empty() ? want : days.at(today);
    };
    auto counts = [&](int64_t n) {
      zivocore::DayCounts want{};
      want[row.slot] = n;
      return want;
    };
    EXPECT_TRUE(mgr_->UsageAnswer().empty());

    // The program's counters grow by 5700 bytes every 10 s of its run.
    mgr_->Connect(Config({.reality = true, .force = true}));
    ASSERT_TRUE(RunToTrail(3));
    RunFor(25s);
    EXPECT_EQ(counted(), counts(2 * 5700));  // the tick at 15 s, and the answer's own sample
    RunFor(5s);
    world_->XrayExits();
    ASSERT_TRUE(RunToTrail(6));
    // The new program counts from zero: its first sample counts all it has.
    RunFor(20s);
    EXPECT_EQ(counted(), counts(3 * 5700 + 2 * 5700));
    mgr_->Disconnect();
    EXPECT_EQ(counted(), counts(5 * 5700));
    RunFor(1min, 0);
    EXPECT_EQ(counted(), counts(5 * 5700));
  }
}

TEST_F(ManagerTest, WakeUpWhileDisconnectedDoesNothing) {
  Make();
  mgr_->Resumed();
  RunFor(1min, 0);
  mgr_.reset();  // waits for the wake-up's task
  EXPECT_TRUE(Trail().empty());
}

TEST_F(ManagerTest, PauseLimits) {
  Make();
  mgr_->Connect(Config({}));
  ASSERT_TRUE(RunToTrail(3));
  struct Row {
    Duration d;
    const char* error;
  };
  const std::vector<Row> rows = {
      {0s, "pause: 0s out of range"},
      {-1s, "pause: -1s out of range"},
      {24h + 1ns, "pause: 24h0m0.000000001s out of range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    auto paused = mgr_->Pause(row.d);
    ASSERT_FALSE(paused.has_value());
    EXPECT_EQ(paused.error().Text(), row.error);
  }
  RunFor(1min);
  EXPECT_EQ(Trail(), (Strings{"On", "connecting", "connected"}));
  EXPECT_EQ(mgr_->State(), "connected");

  // The longest pause is a day; the tunnel comes back with the last configuration at its end.
  const WallTime end = clock_.Now() + 24h;
  ASSERT_TRUE(mgr_->Pause(24h).has_value());
  const std::string paused = fmt::format(
      "paused:{}",
      std::chrono::duration_cast<std::chrono::milliseconds>(end.time_since_epoch()).count());
  EXPECT_EQ(mgr_->State(), paused);
  EXPECT_TRUE(Logged("paused for 24h0m0s"));
  RunFor(24h - 1ms, 0);
  EXPECT_EQ(Trail(), (Strings{"On", "connecting", "connected", "Off", paused}));
  RunFor(1ms, 0);
  ASSERT_TRUE(RunToTrail(8));
  EXPECT_EQ(Trail(), (Strings{"On", "connecting", "connected", "Off", paused, "On", "connecting",
                              "connected"}));
  EXPECT_TRUE(Logged("pause over"));
  EXPECT_EQ(Calls(), (Strings{"up 51820 @0s", "awg down @1m0s", "up 51820 @24h1m0s"}));
}

TEST_F(ManagerTest, PauseEnds) {
  struct Row {
    const char* name;
    std::function<void(ManagerTest&, const std::shared_ptr<const AwgConfig>&)> during;
    bool pause_over;  // the pause's own end connected
  };
  const std::vector<Row> rows = {
      {"a Connect during the pause disarms its timer",
       [](ManagerTest& t, const std::shared_ptr<const AwgConfig>& cfg) {
         t.RunFor(1min, 0);
         t.mgr_->Connect(cfg);
       },
       false},
      {"Resume ends it at once",
       [](ManagerTest& t, const std::shared_ptr<const AwgConfig>&) {
         t.RunFor(1min, 0);
         t.mgr_->Resume();
         t.mgr_->Resume();  // not paused any more: nothing
       },
       true},
      {"waking after the pause's end connects at once",
       [](ManagerTest& t, const std::shared_ptr<const AwgConfig>&) {
         t.clock_.JumpWall(10min);  // asleep: wall time went on, the timers stood still
         t.mgr_->Resumed();
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(FreshWorld());
    Make();
    auto cfg = Config({});
    mgr_->Connect(cfg);
    ASSERT_TRUE(RunToTrail(3));
    ASSERT_TRUE(mgr_->Pause(5min).has_value());
    row.during(*this, cfg);
    ASSERT_TRUE(RunToTrail(8));
    RunFor(10min);  // past the pause's end
    mgr_.reset();
    const Strings trail = Trail();
    ASSERT_EQ(trail.size(), 8u);
    EXPECT_EQ(Strings(trail.begin() + 5, trail.end()), (Strings{"On", "connecting", "connected"}));
    EXPECT_EQ(Logged("pause over"), row.pause_over);
  }
}

TEST_F(ManagerTest, APauseWhileDisconnectedConnectsAtItsEnd) {
  Make();
  mgr_->Connect(Config({}));
  ASSERT_TRUE(RunToTrail(3));
  mgr_->Disconnect();
  ASSERT_TRUE(mgr_->Pause(5min).has_value());
  RunFor(5min, 0);
  ASSERT_TRUE(RunToTrail(10));
  const Strings trail = Trail();
  ASSERT_EQ(trail.size(), 10u);
  EXPECT_TRUE(trail[6].starts_with("paused:")) << trail[6];
  EXPECT_EQ(Strings(trail.begin() + 3, trail.end()),
            (Strings{"Off", "disconnected", "Off", trail[6], "On", "connecting", "connected"}));
}

TEST_F(ManagerTest, AStaleTimerOfAnEarlierPauseDoesNothing) {
  Make();
  mgr_->Connect(Config({}));
  ASSERT_TRUE(RunToTrail(3));
  ASSERT_TRUE(mgr_->Pause(5min).has_value());
  // The first pause's timer fires, but its call is still on its way when the second pause
  // replaces the first.
  clock_.Hold();
  RunFor(5min, 0);
  ASSERT_TRUE(mgr_->Pause(1h).has_value());
  clock_.RunHeld();
  mgr_.reset();  // waits for the stale timer's task
  const Strings trail = Trail();
  ASSERT_EQ(trail.size(), 7u);
  EXPECT_TRUE(trail.back().starts_with("paused:"));
  EXPECT_FALSE(Logged("pause over"));
}

// The success is in, but a Disconnect stops the run before it is reported.
TEST_F(ManagerTest, DisconnectDuringASuccessfulAttemptNeverReportsConnected) {
  std::thread disconnect;
  Make([&](ManagerOptions& o) {
    o.Logf = [&, record = o.Logf](std::string_view line) {
      record(line);
      if (!line.starts_with("reality connected:"))
        return;
      // The run's meter and network watch wait on the clock until the run is cancelled.
      EXPECT_TRUE(WaitFor([&] { return clock_.Sleepers() == 2; }));
      disconnect = std::thread([&] { mgr_->Disconnect(); });
      // The Disconnect has taken the run, and waits for it alone.
      EXPECT_TRUE(WaitFor([&] { return clock_.Sleepers() == 1; }));
    };
  });
  mgr_->Connect(Config({.reality = true, .force = true}));
  ASSERT_TRUE(WaitFor([&] { return Trail().size() >= 4; }));
  disconnect.join();
  EXPECT_EQ(Trail(), (Strings{"On", "connecting", "Off", "disconnected"}));
  EXPECT_EQ(mgr_->ConnectedSince(), WallTime{});
  EXPECT_EQ(mgr_->Transport(), "awg");
  EXPECT_EQ(mgr_->Info().at("port"), 0);
}

// Calls from many threads, timers firing among them: a final Disconnect leaves no run behind.
TEST_F(ManagerTest, ConcurrentCallsLeaveNoRunAfterAFinalDisconnect) {
  Make();
  auto cfg = Config({.reality = true});
  std::atomic<bool> done{false};
  std::thread ticking([&] {
    for (int i = 0; i < 400 && !done; ++i) {
      clock_.AdvanceTo(clock_.Steady() + 700ms);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      std::mt19937 rnd(t);
      for (int i = 0; i < 60; ++i) {
        switch (rnd() % 6) {
          case 0:
          case 1:
            mgr_->Connect(cfg);
            break;
          case 2:
            mgr_->Disconnect();
            break;
          case 3:
            (void)mgr_->Pause(std::chrono::seconds(1 + rnd() % 20));
            break;
          case 4:
            mgr_->Resume();
            break;
          default:
            mgr_->Resumed();
            (void)mgr_->State();
            (void)mgr_->Stats();
        }
      }
    });
  }
  for (auto& c : callers)
    c.join();
  done = true;
  ticking.join();
  mgr_->Disconnect();
  EXPECT_EQ(mgr_->State(), "disconnected");
  // No run waits on the clock, and hours later nothing has happened.
  ASSERT_TRUE(WaitFor([&] { return Settled(0); }));
  const size_t events = Trail().size();
  RunFor(3h, 0);
  EXPECT_EQ(Trail().size(), events);
  // The last transport call, if a run got that far, took its tunnel down.
  const Strings calls = Calls();
  if (!calls.empty()) {
    EXPECT_FALSE(calls.back().starts_with("up ") || calls.back().starts_with("start "))
        << calls.back();
  }
}

}  // namespace
}  // namespace zivo::engine
