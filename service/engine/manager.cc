#include "service/engine/manager.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format/format.h"
#include "base/sync/signal.h"
#include "service/engine/probe.h"
#include "service/zivocore/watch.h"

namespace zivo::engine {

using namespace std::chrono_literals;

namespace {

class unavailableAWG final : public AwgTransport {
 public:
  base::Result<void> Up(const base::Key32&, const AwgConfig&, const Port&) override {
    return base::Fail("AmneziaWG transport not available");
  }
  TunnelStats Stats() override { return {}; }
  void Close() override {}
};

class unavailableXray final : public XrayTransport {
 public:
  base::Result<void> Start(const std::string&, const base::IpAddr&) override {
    return base::Fail("proxy-core transport not available");
  }
  std::shared_ptr<const base::Signal> Exited() override { return nullptr; }
  TunnelStats Stats() override { return {}; }
  void Close() override {}
};

constexpr base::Duration kShortestPause = 1ns;
constexpr base::Duration kLongestPause = 24h;
// How long a wake-up waits for a network, asking every poll.
constexpr base::Duration kNetworkWait = 20s;
constexpr base::Duration kNetworkPoll = 500ms;
// How soon the end of a pause tries again for a thread when none could be started.
constexpr base::Duration kThreadRetry = 1s;

}  // namespace

std::unique_ptr<AwgTransport> UnavailableAWG(LogFunc) {
  return std::make_unique<unavailableAWG>();
}

struct Manager::Run {
  explicit Run(base::CancelFunc c) : cancel(std::move(c)) {}
  const base::CancelFunc cancel;
  // Set when the run task has ended; shared with the task, which sets it last.
  const std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
};

// The threads of Resumed and of the pause timer. They may be started from the clock's timer
// thread after the Manager began to go, so the timer holds this by a shared pointer, and Close
// refuses new threads before it waits for the started ones.
class Manager::Tasks : public std::enable_shared_from_this<Tasks> {
 public:
  explicit Tasks(base::Clock& clock)
      : clock_(clock), life_(base::WithCancel(base::Context::Background(clock))) {}

  // Runs `fn` on a thread of its own with a context that Close cancels; false when closed.
  bool Start(std::function<void(const base::Context& life)> fn) {
    {
      std::lock_guard lock(mu_);
      if (closed_)
        return false;
      wg_.Add(1);
    }
    try {
      std::thread([self = shared_from_this(), fn = std::move(fn)] {
        fn(self->life_.ctx);
        self->wg_.Done();
      }).detach();
    } catch (const std::system_error&) {
      wg_.Done();
      return false;
    }
    return true;
  }

  // As Start, but a thread that cannot be started now is tried again every kThreadRetry until
  // Close, with `failed` told each time: what must happen (the end of a pause) is late, not lost.
  void StartRetrying(std::function<void(const base::Context& life)> fn,
                     std::function<void()> failed) {
    if (Start(fn))
      return;
    {
      std::lock_guard lock(mu_);
      if (closed_)
        return;
    }
    failed();
    std::lock_guard lock(mu_);
    if (closed_)
      return;
    retry_fn_ = std::move(fn);
    retry_failed_ = std::move(failed);
    if (retry_armed_) {
      retry_.Reset(kThreadRetry);
      return;
    }
    retry_armed_ = true;
    retry_ = base::AfterFunc(clock_, kThreadRetry, [weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->Retry();
    });
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      retry_.Stop();
    }
    life_.cancel();
    (void)wg_.Wait(base::Context::Background(clock_));
  }

 private:
  base::Clock& clock_;
  const base::CancelableContext life_;
  std::mutex mu_;
  void Retry() {
    std::function<void(const base::Context&)> fn;
    std::function<void()> failed;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !retry_fn_)
        return;
      fn = std::exchange(retry_fn_, nullptr);
      failed = std::exchange(retry_failed_, nullptr);
    }
    StartRetrying(std::move(fn), std::move(failed));
  }

  bool closed_ = false;  // guarded by mu_
  // The start that waits to be tried again; guarded by mu_.
  std::function<void(const base::Context&)> retry_fn_;
  std::function<void()> retry_failed_;
  bool retry_armed_ = false;
  base::Timer retry_;
  base::WaitGroup wg_;
};

Manager::Manager(ManagerOptions opt)
    : opt_(std::move(opt)),
      clock_(*opt_.Clock),
      answers_(opt_.Answers ? opt_.Answers : zivocore::Answers(HTTPAnswers)),
      network_(opt_.Network ? opt_.Network : NativeNetwork()),
      tasks_(std::make_shared<Tasks>(clock_)),
      memory_(opt_.Memory),
      usage_(opt_.Usage),
      meter_({
                 .total =
                     [this] {
                       const TunnelStats s = Stats();
                       return s.rx + s.tx;
                     },
                 .net_type = [network = network_] { return network->NetType(); },
                 .store = [this] { return usage(); },
                 .logf = opt_.Logf,
             },
             clock_) {}

Manager::~Manager() {
  tasks_->Close();
  clearPause();
  stop();
  closeTunnels();
}

void Manager::Connect(std::shared_ptr<const AwgConfig> cfg, const std::function<void()>& step) {
  std::lock_guard op(op_);
  if (step)
    step();
  connectLocked(std::move(cfg));
}

void Manager::connectLocked(std::shared_ptr<const AwgConfig> cfg) {
  bool had_run;
  bool need_awg;
  bool need_xray;
  {
    std::lock_guard lock(mu_);
    had_run = run_ != nullptr;
    need_awg = awg_ == nullptr;
    need_xray = xray_ == nullptr;
  }
  stop();
  clearPause();
  closeTunnels();

  // Only the holder of the operation lock makes them, so they are made once.
  std::unique_ptr<AwgTransport> new_awg;
  if (need_awg && opt_.NewAWG)
    new_awg = opt_.NewAWG(opt_.Logf);
  if (need_awg && new_awg == nullptr)
    new_awg = UnavailableAWG(opt_.Logf);
  std::unique_ptr<XrayTransport> new_xray;
  if (need_xray && opt_.NewXray)
    new_xray = opt_.NewXray(opt_.Logf);
  if (need_xray && new_xray == nullptr)
    new_xray = std::make_unique<unavailableXray>();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock_));
  auto run = std::make_shared<Run>(cancel);
  {
    std::lock_guard lock(mu_);
    run_ = run;
    last_cfg_ = cfg;
    if (kick_ == nullptr)
      kick_ = std::make_shared<base::BoundedQueue<std::string>>(1);
    if (new_awg)
      awg_ = std::move(new_awg);
    if (new_xray)
      xray_ = std::move(new_xray);
  }
  try {
    std::thread([this, run, ctx = ctx, cfg, had_run]() mutable {
      // The task lets go of everything before it reports its end: whoever waits for it may free
      // the clock its context runs on.
      const std::shared_ptr<base::Signal> done = run->done;
      runTask(std::move(run), std::move(ctx), std::move(cfg), had_run);
      done->Set();
    }).detach();
  } catch (const std::system_error& e) {
    logf("connect: {}", e.what());
    run->done->Set();
    setRunState(*run, "error:errNoResponse");
  }
}

void Manager::runTask(std::shared_ptr<Run> run, base::Context ctx,
                      std::shared_ptr<const AwgConfig> cfg, bool had_run) {
  const std::function<void()> stop_watch = watchNetwork(ctx);
  const std::function<void()> stop_meter = meter(ctx);
  preResolveCDN(ctx, *cfg, had_run);
  guardOn(cfg);
  this->run(*run, ctx, *cfg);
  // A run that gave up leaves no dynamic kill-switch rules behind; when it was stopped, whoever
  // stopped it decides (a new Connect keeps them on).
  if (current(*run))
    guardOff();
  stop_meter();
  stop_watch();
}

void Manager::run(const Run& r, const base::Context& ctx, const AwgConfig& cfg) {
  if (!setRunState(r, "connecting"))
    return;
  zivocore::Repairs repairs;
  for (;;) {
    const std::string transport = connectAny(r, ctx, cfg);
    if (ctx.Done() || !current(r))
      return;
    if (transport.empty())
      break;
    const bool died = transport == "awg" ? watch(ctx) : watchXray(ctx);
    if (!died)
      return;
    // The dying tunnel's traffic is counted before a new one starts from zero.
    sampleUsage(false);
    if (repairs.Allow(clock_.Steady())) {
      logf("reconnecting");
      if (!setRunState(r, "connecting"))
        return;
      continue;
    }
    logf("connection keeps dying; giving up");
    note("dropGaveUp");
    break;
  }
  awg().Close();
  xray().Close();
  setRunState(r, "error:errNoResponse");
}

void Manager::Disconnect(const std::function<void()>& step) {
  std::lock_guard op(op_);
  if (step)
    step();
  clearPause();
  teardown();
  setState("disconnected");
}

base::Result<void> Manager::Pause(base::Duration d) {
  std::lock_guard op(op_);
  if (d < kShortestPause || d > kLongestPause)
    return base::Fail("pause: {} out of range", base::FormatDuration(d));
  {
    std::lock_guard lock(mu_);
    // The configuration outlives Disconnect, so a pause started while disconnected connects when
    // it ends; kept as designed.
    if (last_cfg_ == nullptr)
      return base::Fail("pause: nothing to pause");
  }
  clearPause();
  teardown();
  const base::WallTime end = clock_.Now() + std::chrono::duration_cast<base::WallTime::duration>(d);
  {
    std::lock_guard lock(mu_);
    paused_ = end;
    // Never on the timer's own thread: Resume may wait for the operation lock and a run.
    pause_timer_ = base::AfterFunc(clock_, d, [tasks = tasks_, this, end, log = opt_.Logf] {
      tasks->StartRetrying([this, end](const base::Context&) { resumeFromTimer(end); },
                           [log] {
                             if (log)
                               log(fmt::format("pause: end: no thread, trying again in {}",
                                               base::FormatDuration(kThreadRetry)));
                           });
    });
  }
  logf("paused for {}", base::FormatDuration(d));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end.time_since_epoch());
  setState(fmt::format("paused:{}", ms.count()));
  return {};
}

void Manager::Resume() {
  std::lock_guard op(op_);
  resumeLocked();
}

void Manager::Resumed() {
  tasks_->Start([this](const base::Context& life) {
    resumeIfDue();
    const base::SteadyTime start = clock_.Steady();
    while (networkID().empty() && clock_.Steady() - start < kNetworkWait) {
      auto [nap, cancel] = base::WithTimeout(life, kNetworkPoll);
      (void)nap.Wait();
      cancel();
      if (life.Done())
        return;
    }
    if (State() == "connected")
      kickWith("resume");
  });
}

void Manager::resumeFromTimer(base::WallTime end) {
  std::lock_guard op(op_);
  {
    // A timer of an earlier pause that fired as it was being cleared.
    std::lock_guard lock(mu_);
    if (paused_ != end)
      return;
  }
  resumeLocked();
}

void Manager::resumeLocked() {
  std::shared_ptr<const AwgConfig> cfg;
  {
    std::lock_guard lock(mu_);
    if (paused_ == base::WallTime{} || last_cfg_ == nullptr)
      return;
    cfg = last_cfg_;
  }
  logf("pause over");
  connectLocked(std::move(cfg));
}

void Manager::clearPause() {
  std::lock_guard lock(mu_);
  // Stopping never waits for a callback in flight; resumeFromTimer sees that its pause is over.
  pause_timer_ = base::Timer();
  paused_ = {};
}

std::string Manager::State() const {
  std::lock_guard lock(mu_);
  return state_.empty() ? "disconnected" : state_;
}

base::WallTime Manager::ConnectedSince() const {
  std::lock_guard lock(mu_);
  return since_;
}

TunnelStats Manager::Stats() const {
  AwgTransport* a;
  XrayTransport* x;
  std::string t;
  {
    std::lock_guard lock(mu_);
    a = awg_.get();
    x = xray_.get();
    t = transport_;
  }
  if ((t == "xray" || t == "cdn") && x != nullptr)
    return x->Stats();
  if (a != nullptr)
    return a->Stats();
  return {};
}

std::string Manager::Transport() const {
  std::lock_guard lock(mu_);
  return transport_.empty() ? "awg" : transport_;
}

std::map<std::string, int> Manager::Info() const {
  std::lock_guard lock(mu_);
  return {{"port", port_},
          {"hsMs", timing_.HandshakeMs},
          {"checkMs", timing_.CheckMs},
          {"checkRound", timing_.CheckRound}};
}

std::map<std::string, zivocore::DayCounts> Manager::UsageAnswer() {
  return meter_.Answer();
}

void Manager::setState(const std::string& text) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = text != state_;
    state_ = text;
    if (text != "connected")
      since_ = {};
  }
  if (changed && opt_.OnState)
    opt_.OnState(text);
}

bool Manager::current(const Run& r) const {
  std::lock_guard lock(mu_);
  return run_.get() == &r;
}

bool Manager::setRunState(const Run& r, const std::string& text) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    if (run_.get() != &r)
      return false;
    changed = text != state_;
    state_ = text;
    if (text != "connected")
      since_ = {};
  }
  if (changed && opt_.OnState)
    opt_.OnState(text);
  return true;
}

bool Manager::commit(const Run& r, const base::Context& ctx, const std::string& transport,
                     const Success& s) {
  const base::WallTime now = clock_.Now();
  bool changed;
  {
    std::lock_guard lock(mu_);
    // A stop takes the run under this lock before it cancels, so a success that races a
    // Disconnect, Pause or Connect is never reported.
    if (ctx.Done() || run_.get() != &r)
      return false;
    transport_ = transport;
    port_ = s.port;
    timing_ = s.timing;
    since_ = now;
    changed = state_ != "connected";
    state_ = "connected";
  }
  if (changed && opt_.OnState)
    opt_.OnState("connected");
  return true;
}

void Manager::note(std::string_view id) {
  if (opt_.OnNote)
    opt_.OnNote(id);
}

std::shared_ptr<FileStore<zivocore::Memory>> Manager::memory() {
  std::lock_guard lock(mu_);
  if (memory_ == nullptr)
    memory_ = std::make_shared<FileStore<zivocore::Memory>>("", clock_);
  return memory_;
}

std::shared_ptr<FileStore<zivocore::Usage>> Manager::usage() {
  std::lock_guard lock(mu_);
  if (usage_ == nullptr)
    usage_ = std::make_shared<FileStore<zivocore::Usage>>("", clock_);
  return usage_;
}

void Manager::remember(const std::function<bool(zivocore::Memory&)>& change) {
  if (auto saved = memory()->Update(change); !saved)
    logf("memory: {}", saved.error());
}

std::string Manager::networkID() {
  return opt_.NetworkID ? opt_.NetworkID() : network_->NetworkID();
}

void Manager::stop() {
  std::shared_ptr<Run> r;
  {
    std::lock_guard lock(mu_);
    r = std::move(run_);
  }
  if (r == nullptr)
    return;
  r->cancel();
  // An Up or Start in progress cannot be cut short, so Disconnect, Pause and Connect wait for it;
  // kept as designed.
  (void)r->done->Wait(base::Context::Background(clock_));
}

// The dynamic set goes last: while the adapter, its routes and its address go, it keeps every
// packet from the tunnel's addresses to the adapter, and its going flushes the tunnel's flows by
// the addresses it bound, not by what is still local then. The strict set binds them after it.
void Manager::teardown() {
  stop();
  closeTunnels();
  guardOff();
}

void Manager::closeTunnels() {
  AwgTransport* a;
  XrayTransport* x;
  {
    std::lock_guard lock(mu_);
    a = awg_.get();
    x = xray_.get();
  }
  if (a != nullptr)
    a->Close();
  if (x != nullptr)
    x->Close();
}

void Manager::guardOn(std::shared_ptr<const AwgConfig> cfg) {
  if (opt_.Guard == nullptr)
    return;
  if (auto on = opt_.Guard->On(std::move(cfg)); !on) {
    logf("kill switch: {}", on.error());
    note("killSwitchFailed");
  }
}

void Manager::guardOff() {
  if (opt_.Guard != nullptr)
    opt_.Guard->Off();
}

AwgTransport& Manager::awg() {
  std::lock_guard lock(mu_);
  return *awg_;
}

XrayTransport& Manager::xray() {
  std::lock_guard lock(mu_);
  return *xray_;
}

}  // namespace zivo::engine
