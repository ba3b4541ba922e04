#include "service/svc/svc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/fileio/fileio.h"
#include "base/format/format.h"
#include "platform/hostnet/hostnet.h"
#include "platform/iphlp/iphlp.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "service/engine/awg.h"
#include "service/engine/config.h"
#include "service/engine/file_store.h"
#include "service/engine/probe.h"
#include "service/engine/xray_transport.h"
#include "service/ipc/connect.h"
#include "service/svc/protect.h"

namespace zivo::svc {

using base::json::Raw;
namespace scm = platform::scm;

namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The JSON text of a value the call table makes; its own values always write.
template <class T>
Raw Json(const T& value) {
  return Raw{base::json::Write(value).value()};
}

// "getProtect": the kill switch's settings, and "dnsInForce": false while the tunnel's DNS
// servers are not where programs look (another program kept writing the resolver file, or the
// resolver daemon kept dropping the tunnel link's settings). Left out
// otherwise, so the answer is then the settings alone, as it always was.
struct ProtectAnswer {
  bool killSwitch = false;
  bool lanAccess = true;
  std::optional<bool> dnsInForce;
};
constexpr auto JsonFields(base::json::Tag<ProtectAnswer>) {
  using base::json::Field;
  return base::json::Fields(
      Field("killSwitch", &ProtectAnswer::killSwitch),
      Field("lanAccess", &ProtectAnswer::lanAccess),
      Field("dnsInForce", &ProtectAnswer::dnsInForce, base::json::kOmitEmpty));
}

struct MemInfoResult {
  int64_t svcWorkingSetKb = 0;
  int64_t uptimeS = 0;
};
constexpr auto JsonFields(base::json::Tag<MemInfoResult>) {
  using base::json::Field;
  return base::json::Fields(Field("svcWorkingSetKb", &MemInfoResult::svcWorkingSetKb),
                            Field("uptimeS", &MemInfoResult::uptimeS));
}

// "apiSeed": an offered seed, none when empty.
struct OfferArgs {
  std::string offer;
};
constexpr auto JsonFields(base::json::Tag<OfferArgs>) {
  return base::json::Fields(base::json::Field("offer", &OfferArgs::offer));
}

// "proveKey".
struct ProofArgs {
  std::string rebindKey;
  std::string apiKey;
  int64_t ts = 0;
};
constexpr auto JsonFields(base::json::Tag<ProofArgs>) {
  using base::json::Field;
  return base::json::Fields(Field("rebindKey", &ProofArgs::rebindKey),
                            Field("apiKey", &ProofArgs::apiKey), Field("ts", &ProofArgs::ts));
}

void WipeText(std::string& s) {
  base::Wipe(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
}

// A secret's answer: its base64 as a JSON text, made in one buffer of its final size (base64
// needs no escapes), so that no copy is left behind; our own copy of the text is wiped. The pipe
// wipes the answer's line (TraitsOf).
Raw SecretAnswer(const base::Key32& secret) {
  std::string text = base::Base64Encode(secret);
  Raw answer;
  answer.bytes.reserve(text.size() + 2);
  answer.bytes.append(1, '"').append(text).append(1, '"');
  WipeText(text);
  return answer;
}

// How the pipe runs a call: the calls that may wait for a tunnel run to end, or for an update to
// start, on threads of their own; the key calls' secrets wiped from their lines.
ipc::CallTraits TraitsOf(std::string_view call) {
  constexpr std::string_view kLong[] = {"connect", "disconnect", "disconnectAllowInternet",
                                        "pause",   "resume",     "installUpdate"};
  return {.own_thread = std::find(std::begin(kLong), std::end(kLong), call) != std::end(kLong),
          .secret_request = call == "proveKey",
          .secret_answer = call == "apiSeed" || call == "proveKey"};
}

// Calls of the table that always refuse.
constexpr std::string_view kNotReadyCalls[] = {"updatePath", "setBootConnect"};

// "pause".
struct PauseArgs {
  int64_t ms = 0;
};
constexpr auto JsonFields(base::json::Tag<PauseArgs>) {
  return base::json::Fields(base::json::Field("ms", &PauseArgs::ms));
}
constexpr int64_t kLongestPauseMs = 24 * 60 * 60 * 1000;

// Between tries to start the table watch.
constexpr std::chrono::seconds kWatchRetry{5};

// `ms` milliseconds, saturated at the ends of the range of a duration.
std::chrono::nanoseconds Millis(int64_t ms) {
  constexpr int64_t kPerMs = 1'000'000;
  using ns = std::chrono::nanoseconds;
  if (ms > ns::max().count() / kPerMs)
    return ns::max();
  if (ms < ns::min().count() / kPerMs)
    return ns::min();
  return ns(ms * kPerMs);
}

// "netInfo"; the keys in byte order.
struct NetInfoResult {
  std::string mccmnc;
  std::string net;
  std::string operator_;
};
constexpr auto JsonFields(base::json::Tag<NetInfoResult>) {
  using base::json::Field;
  return base::json::Fields(Field("mccmnc", &NetInfoResult::mccmnc),
                            Field("net", &NetInfoResult::net),
                            Field("operator", &NetInfoResult::operator_));
}

// "installUpdate".
struct BundleArgs {
  std::string bundle;
};
constexpr auto JsonFields(base::json::Tag<BundleArgs>) {
  return base::json::Fields(base::json::Field("bundle", &BundleArgs::bundle));
}

struct InstallAnswer {
  int64_t build = 0;
  std::string version;
};
constexpr auto JsonFields(base::json::Tag<InstallAnswer>) {
  using base::json::Field;
  return base::json::Fields(Field("build", &InstallAnswer::build),
                            Field("version", &InstallAnswer::version));
}

// The kill-switch controller as the tunnel manager's guard.
class protectGuard final : public engine::Guard {
 public:
  explicit protectGuard(protect& p) : p_(p) {}
  base::Result<void> On(std::shared_ptr<const engine::AwgConfig> cfg) override {
    return p_.On(std::move(cfg));
  }
  void Off() override { p_.Off(); }

 private:
  protect& p_;
};

// The tunnel manager as the resume after an update sees it.
class managerTunnel final : public ResumeTunnel {
 public:
  explicit managerTunnel(engine::Manager& m) : m_(m) {}
  std::string State() override { return m_.State(); }
  void Connect(std::shared_ptr<const engine::AwgConfig> cfg,
               const std::function<void()>& step) override {
    m_.Connect(std::move(cfg), step);
  }

 private:
  engine::Manager& m_;
};

}  // namespace

base::Result<std::string> DefaultAppExe() {
  if (const char* exe = Env("ZIVO_APP_EXE"))
    return std::string(exe);
  const std::string self = ZIVO_TRY(platform::process::ExecutablePath());
  return self.substr(0, self.rfind('/') + 1) + "Zivo";
}

base::Result<void> FillDefaults(Options& opt) {
  if (opt.AppExe.empty())
    opt.AppExe = ZIVO_TRY(DefaultAppExe());
  if (opt.Pipe.empty()) {
    const char* env = Env("ZIVO_PIPE_DIR");
    const std::string dir = env != nullptr ? env : "/run/zivo";
    if (mkdir(dir.c_str(), 0755) == 0) {
      // The umask may have narrowed the mode; clients must be able to reach the socket.
      if (chmod(dir.c_str(), 0755) != 0) {
        return std::unexpected(base::FromErrno("pipe folder: chmod " + dir));
      }
    } else if (errno != EEXIST) {
      return std::unexpected(base::FromErrno("pipe folder: mkdir " + dir));
    }
    opt.Pipe = dir + "/zivo";
  }
  if (opt.KeyDir.empty()) {
    opt.KeyDir = keys::DefaultDir();
  }
  return {};
}

base::Result<int> Run(bool debug, Options opt) {
  ZIVO_TRY(FillDefaults(opt));
  logring::Ring ring;
  if (debug) {
    auto elog = platform::eventlog::Console("zivo", STDOUT_FILENO);
    auto firewall =
        killSwitchPlatform(opt.AppExe, [&ring](std::string_view line) { ring.Print(line); });
    Service service(std::move(opt), ring, *elog, base::RealClock(), trust::System(),
                    platform::dpapi::MachineScope(), std::move(firewall));
    auto exit = ZIVO_TRY(scm::RunConsole([&](scm::Controls& c) { return service.Execute(c); }));
    if (exit.code == 0)
      return 0;
    if (exit.service_specific)
      return base::Fail("service-specific exit code {}", exit.code);
    return base::Fail("exit code {}", exit.code);
  }
  auto elog = platform::eventlog::OpenSyslog("zivo");
  auto firewall =
      killSwitchPlatform(opt.AppExe, [&ring](std::string_view line) { ring.Print(line); });
  Service service(std::move(opt), ring, *elog, base::RealClock(), trust::System(),
                  platform::dpapi::MachineScope(), std::move(firewall));
  auto exit = ZIVO_TRY(scm::RunService([&](scm::Controls& c) { return service.Execute(c); }));
  return static_cast<int>(exit.code);
}

std::map<std::string, Service::Call, std::less<>> Service::CallTable() {
  std::map<std::string, Call, std::less<>> calls;
  for (auto name : kNotReadyCalls)
    calls.emplace(name, &Service::NotReady);
  calls["version"] = &Service::Version;
  calls["logs"] = &Service::Logs;
  calls["memInfo"] = &Service::MemInfo;
  calls["getState"] = &Service::GetState;
  calls["connect"] = &Service::Connect;
  calls["disconnect"] = &Service::Disconnect;
  calls["disconnectAllowInternet"] = &Service::DisconnectAllowInternet;
  calls["pause"] = &Service::Pause;
  calls["resume"] = &Service::Resume;
  calls["getStats"] = &Service::GetStats;
  calls["transport"] = &Service::Transport;
  calls["connectedSince"] = &Service::ConnectedSince;
  calls["awgInfo"] = &Service::AwgInfo;
  calls["getUsage"] = &Service::GetUsage;
  calls["netInfo"] = &Service::NetInfo;
  calls["getPublicKey"] = &Service::GetPublicKey;
  calls["apiSeed"] = &Service::APISeed;
  calls["proveKey"] = &Service::ProveKey;
  calls["getProtect"] = &Service::GetProtect;
  calls["setKillSwitch"] = &Service::SetKillSwitch;
  calls["setLanAccess"] = &Service::SetLanAccess;
  calls["installUpdate"] = &Service::InstallUpdate;
  calls["updateStatus"] = &Service::UpdateStatus;
  return calls;
}

std::vector<std::string> Service::CallNames() {
  std::vector<std::string> names;
  for (const auto& [name, call] : CallTable())
    names.push_back(name);
  return names;
}

Service::Service(Options opt, logring::Ring& log, platform::eventlog::Log& elog, base::Clock& clock,
                 trust::Checker& checker, const platform::dpapi::Machine& machine,
                 platform::wfp::Options firewall, Sessions sessions,
                 std::shared_ptr<engine::Network> network, engine::AwgFactory awg, WatchStart watch)
    : opt_(std::move(opt)),
      log_(log),
      elog_(elog),
      keys_(opt_.KeyDir, std::string(kDataSDDL), machine),
      clock_(clock),
      checker_(checker),
      calls_(CallTable()),
      firewall_(std::move(firewall)),
      start_watch_(watch != nullptr ? std::move(watch)
                                    : WatchStart(platform::wfp::TableWatch::Start)),
      sessions_(sessions.source != nullptr ? sessions.source : &proc_sessions_),
      launcher_(sessions.launcher != nullptr ? sessions.launcher : &proc_sessions_),
      network_(network != nullptr ? std::move(network) : engine::NativeNetwork()),
      routes_(std::make_shared<engine::RouteRecord>(opt_.KeyDir + "/routes.json")),
      awg_(awg != nullptr ? std::move(awg) : [routes = routes_](engine::LogFunc logf) {
        return engine::NewAWG(std::move(logf), {.routes = routes});
      }) {}

Service::~Service() = default;

scm::Exit Service::Execute(scm::Controls& controls) {
  controls.Report({.state = scm::State::kStartPending});
  started_ = clock_.Steady();
  log_.Printf("service {} starting (pid {})", opt_.Version, getpid());
  if (std::ranges::all_of(updater::Trusted(), [](const auto& key) { return key.second.empty(); }))
    log_.Printf("unsigned build: updates and configuration cannot be verified");

  removeStaleTemps();

  // Each pipe connection costs a descriptor: the soft default would let one local flood take
  // every descriptor the run needs.
  if (auto limit = platform::pipe::RaiseDescriptorLimit(); !limit)
    log_.Printf("descriptor limit: {}", limit.error());

  // The first start makes device.key here. A key that cannot be had does not stop the service:
  // every later use of it tries again and reports its own failure.
  if (auto pub = keys_.PublicKey(); !pub) {
    log_.Printf("key pair: {}", pub.error());
    elog_.Error(1, "key pair: " + pub.error().Text());
  }

  ipc::CallerPolicy policy{.exe_path = opt_.AppExe, .signer = opt_.Signer, .checker = &checker_};
  auto server = ipc::Server::Listen({
      .path = opt_.Pipe,
      .sddl = std::string(kPipeSDDL),
      .allow = [policy](const platform::pipe::Peer& peer) { return policy.Check(peer); },
      .screen =
          [policy](const platform::pipe::Peer& peer) { return policy.CheckCredentials(peer); },
      .handle = [this](std::string_view call, std::string_view args) { return Handle(call, args); },
      .traits = TraitsOf,
      .logf = [this](std::string_view line) { log_.Print(line); },
      .clock = &clock_,
  });
  if (!server) {
    log_.Printf("pipe listen: {}", server.error());
    elog_.Error(2, "pipe listen: " + server.error().Text());
    return {.service_specific = true, .code = 2};
  }
  pipe_ = std::move(*server);

  // What a service that died left behind goes first: its proxy-core job with every descendant,
  // and its tunnel's servers in the resolver file.
  leftovers();
  // A job's program is known before it runs, and so are the filters that let it through.
  platform::process::OnJobStart([this] {
    if (auto done = platform::wfp::Rerender(firewall_); !done)
      log_.Printf("kill switch: render for a new job: {}", done.error());
  });

  // A firewall reload removes every table, ours too: heard of at once, and put back. The watch
  // listens before the saved rules go in force, so that no reload goes unheard after them. One
  // that cannot start is tried again, and until one runs the kill switch is not reported in force.
  auto watch_until = base::WithCancel(base::Context::Background(clock_));
  std::thread watching;
  const bool watched = startWatch(true);
  // The saved strict rules are back before anything else runs.
  prot_ = newProtect(
      opt_.KeyDir, opt_.AppExe, [this](std::string_view line) { log_.Print(line); }, firewall_);
  prot_->start();
  prot_->watchedBy([this] {
    std::lock_guard lock(watch_mu_);
    return watch_ != nullptr && watch_->InForce();
  });
  if (!watched) {
    watching = std::thread([this, ctx = watch_until.ctx] {
      do {
        auto wait = base::WithTimeout(ctx, kWatchRetry);
        if (!wait.ctx.Wait().Is(base::kErrDeadlineExceeded))
          return;
      } while (!startWatch(false));
    });
  }

  // The tunnel manager, with the connection memory and the usage beside the keys; the probe is
  // its own.
  guard_ = std::make_unique<protectGuard>(*prot_);
  eng_ = std::make_unique<engine::Manager>(engine::ManagerOptions{
      .PrivateKey = [this] { return keys_.PrivateKey(); },
      .OnState = [this](std::string_view text) { OnState(text); },
      .OnNote = [this](std::string_view id) { OnNote(id); },
      .OnPhase = [this](std::string_view name) { OnPhase(name); },
      .Logf = [this](std::string_view line) { log_.Print(line); },
      .Memory = std::make_shared<engine::FileStore<zivocore::Memory>>(opt_.KeyDir + "/memory.json",
                                                                      clock_),
      .Network = network_,
      .Usage =
          std::make_shared<engine::FileStore<zivocore::Usage>>(opt_.KeyDir + "/usage.json", clock_),
      .Guard = guard_.get(),
      .NewAWG = awg_,
      .NewXray =
          [this](engine::LogFunc logf) {
            return engine::XrayTransportOf(std::move(logf), {.clock = &clock_, .routes = routes_});
          },
      .Clock = &clock_,
  });

  tunnel_ = std::make_unique<managerTunnel>(*eng_);
  upd_ = newUpdater();

  std::thread serve([this] { (void)pipe_->Serve(); });
  std::thread resume([this] { resumeAfterUpdate(resumeDeps()); });
  // One clean-up of the update folder, 180 s after the start.
  auto tidy_wait = base::WithTimeout(base::Context::Background(clock_), std::chrono::seconds(180));
  std::thread tidy([this, ctx = tidy_wait.ctx] {
    if (ctx.Wait().Is(base::kErrDeadlineExceeded))
      upd_->Tidy();
  });

  log_.Printf("pipe {} open, app {}, signer {}", opt_.Pipe, opt_.AppExe, base::Quote(opt_.Signer));
  elog_.Info(1, fmt::format("Zivo service {} started", opt_.Version));
  controls.Report({.state = scm::State::kRunning,
                   .accepts = scm::kAcceptStop | scm::kAcceptShutdown | scm::kAcceptPowerEvent});

  std::optional<uint32_t> stop;
  while (!stop) {
    auto req = controls.Next();
    if (!req)
      break;
    switch (req->cmd) {
      case scm::Cmd::kInterrogate:
        controls.Report(req->current);
        break;
      case scm::Cmd::kPowerEvent:
        Power(req->event_type);
        break;
      case scm::Cmd::kStop:
      case scm::Cmd::kShutdown:
        stop = static_cast<uint32_t>(req->cmd);
        break;
      default:
        break;
    }
  }
  if (stop) {
    log_.Printf("stop requested ({})", *stop);
    controls.Report({.state = scm::State::kStopPending});
    eng_->Disconnect();
  }
  // Also when the request stream just ends: no thread of ours may outlive Execute.
  tidy_wait.cancel();
  tidy.join();
  resume.join();
  pipe_->Close();
  serve.join();
  platform::process::OnJobStart({});
  watch_until.cancel();
  if (watching.joinable())
    watching.join();
  prot_->watchedBy({});
  {
    std::lock_guard lock(watch_mu_);
    watch_.reset();
  }
  if (stop)
    elog_.Info(2, "Zivo service stopped");
  return {};
}

bool Service::startWatch(bool first) {
  // A later one cannot know what other programs did to the table meanwhile: it puts it back.
  auto watch = start_watch_(firewall_, {.logf = [this](std::string_view line) { log_.Print(line); },
                                        .unknown_before = !first});
  if (!watch) {
    if (first)
      log_.Printf("kill switch: no watch of the nftables table: {}; trying again every {} s",
                  watch.error(), kWatchRetry.count());
    return false;
  }
  std::lock_guard lock(watch_mu_);
  watch_ = std::move(*watch);
  if (!first)
    log_.Print("kill switch: watching the nftables table");
  return true;
}

void Service::removeStaleTemps() {
  const std::string dir = opt_.KeyDir;
  for (const char* name : {"device.key", "api.key", "protect.json", "memory.json", "usage.json",
                           "routes.json", "update/resume.json"}) {
    // A folder that is not there, or read-only after a disk fault, is no reason to stop.
    if (auto removed = base::RemoveStaleTemp(dir + "/" + name); !removed)
      log_.Printf("start: {}", removed.error());
  }
  platform::registry::Options machine = platform::registry::DefaultOptions();
  machine.user_config.clear();
  machine.log = [this](std::string_view line) { log_.Print(line); };
  platform::registry::Registry(std::move(machine)).RemoveStaleTemps();
}

void Service::leftovers() {
  if (auto restored = platform::iphlp::RestoreResolvConf(); !restored)
    log_.Printf("resolver file of an earlier start: {}", restored.error());
  else if (*restored)
    log_.Print("resolver file of an earlier start put back");
  // The host route to the server of a run that died and the policy rules that kept the tunnel's
  // own datagrams off its adapter; the tunnel's own routes went with the adapter.
  if (auto ip = platform::iphlp::NativeIpHelper(); ip != nullptr) {
    auto deleted = routes_->DeleteLeft(*ip);
    if (!deleted)
      log_.Printf("server route of an earlier start: {}", deleted.error());
    for (const engine::hostRoute& r : deleted.value_or(std::vector<engine::hostRoute>{}))
      log_.Printf("server route of an earlier start deleted: {}", r.dest.ToString());
    // Where this service may not change the network, no start of it could have put them there.
    const bool may =
        !platform::hostnet::InMachineNetns() || platform::hostnet::HostNetworkSetting();
    if (auto released = may ? engine::ReleaseLeftRules(*ip, engine::AwgAdapterThere)
                            : base::Result<bool>(false);
        !released)
      log_.Printf("policy rules of an earlier start: {}", released.error());
  }
  const platform::process::JobForm& form = platform::process::NativeJobForm();
  if (form.base.empty()) {
    log_.Printf("jobs: process groups ({})", form.why);
    return;
  }
  log_.Printf("jobs: cgroups under {}", form.base);
  auto killed = platform::process::KillOrphanJobs();
  if (!killed)
    log_.Printf("jobs left by an earlier start: {}", killed.error());
  else if (*killed > 0)
    log_.Printf("jobs left by an earlier start: {} killed", *killed);
}

base::Result<Raw> Service::Handle(std::string_view call, std::string_view args) {
  auto it = calls_.find(call);
  if (it == calls_.end())
    return base::Fail("unknown call");
  return (this->*(it->second))(args);
}

void Service::Power(uint32_t type) {
  switch (type) {
    case scm::kPowerSuspend:
      log_.Print("power: suspend");
      break;
    case scm::kPowerResumeSuspend:
    case scm::kPowerResumeAutomatic:
      log_.Printf("power: resume ({})", base::Hex(type));
      if (eng_ != nullptr)
        eng_->Resumed();
      break;
    default:
      log_.Printf("power: event {}", base::Hex(type));
  }
}

void Service::OnState(std::string_view text) {
  log_.Printf("state: {}", text);
  Broadcast(text);
}

void Service::OnNote(std::string_view id) {
  Broadcast(fmt::format("note:{}", id));
}

void Service::OnPhase(std::string_view name) {
  Broadcast(fmt::format("phase:{}", name));
}

void Service::Broadcast(std::string_view value) {
  if (pipe_)
    pipe_->Broadcast("state", value);
}

base::Result<Raw> Service::Version(std::string_view) {
  return Json(opt_.Version);
}

base::Result<Raw> Service::Logs(std::string_view) {
  auto lines = log_.Lines();
  if (lines.empty())
    return Raw{"null"};
  return Json(lines);
}

base::Result<Raw> Service::MemInfo(std::string_view) {
  auto up = std::chrono::duration_cast<std::chrono::seconds>(clock_.Steady() - started_);
  return Json(MemInfoResult{.svcWorkingSetKb = internal::ResidentKB(), .uptimeS = up.count()});
}

base::Result<Raw> Service::GetState(std::string_view) {
  return Json(eng_ != nullptr ? eng_->State() : std::string("disconnected"));
}

base::Result<Raw> Service::Connect(std::string_view args) {
  auto parsed = ipc::ParseConnect(args);
  if (!parsed) {
    log_.Printf("connect refused: {}", parsed.error());
    return std::unexpected(parsed.error());
  }
  auto cfg = engine::FromConnect(*parsed);
  if (!cfg) {
    log_.Printf("connect refused: {}", cfg.error());
    return std::unexpected(cfg.error());
  }
  const auto& a = *parsed;
  log_.Printf("connect {}: {} AmneziaWG port(s), reality {}, cdn {}, force {}, prefer {}", a.Name,
              cfg->Ports.size(), a.Reality != nullptr, a.Reality != nullptr && a.Reality->CDN,
              a.ForceReality, a.PreferReality);
  if (eng_ == nullptr)
    return NotReady(args);
  // Stored beside the run they start, so a racing connect or disconnect cannot leave them naming
  // another tunnel than the one that runs.
  eng_->Connect(std::make_shared<const engine::AwgConfig>(std::move(*cfg)),
                [&] { last_.set(args); });
  return Raw{};
}

base::Result<Raw> Service::Disconnect(std::string_view args) {
  if (eng_ == nullptr)
    return NotReady(args);
  eng_->Disconnect([this] { last_.set(""); });
  return Raw{};
}

base::Result<Raw> Service::DisconnectAllowInternet(std::string_view args) {
  ZIVO_TRY(Disconnect(args));
  ZIVO_TRY(prot_->allowInternet());
  return Raw{};
}

base::Result<Raw> Service::Pause(std::string_view args) {
  if (eng_ == nullptr)
    return NotReady(args);
  PauseArgs a;
  ZIVO_TRY(base::json::Read(args, a));
  // Checked in milliseconds: multiplied first, a huge count would wrap into the range.
  if (a.ms < 1 || a.ms > kLongestPauseMs)
    return base::Fail("pause: {} out of range", base::FormatDuration(Millis(a.ms)));
  ZIVO_TRY(eng_->Pause(Millis(a.ms)));
  // Only a pause the manager took lifts the strict set; the network is open until it ends.
  (void)prot_->allowInternet();
  return Raw{};
}

base::Result<Raw> Service::Resume(std::string_view args) {
  if (eng_ == nullptr)
    return NotReady(args);
  eng_->Resume();
  return Raw{};
}

base::Result<Raw> Service::GetStats(std::string_view args) {
  if (eng_ == nullptr)
    return NotReady(args);
  const engine::TunnelStats s = eng_->Stats();
  return Json(std::vector<int64_t>{s.rx, s.tx});
}

base::Result<Raw> Service::Transport(std::string_view args) {
  if (eng_ == nullptr)
    return NotReady(args);
  return Json(eng_->Transport());
}

base::Result<Raw> Service::ConnectedSince(std::string_view args) {
  if (eng_ == nullptr)
    return NotReady(args);
  const base::WallTime since = eng_->ConnectedSince();
  if (since == base::WallTime{})
    return Json(int64_t{0});
  return Json(static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count()));
}

base::Result<Raw> Service::AwgInfo(std::string_view args) {
  if (eng_ == nullptr)
    return NotReady(args);
  return Json(eng_->Info());
}

base::Result<Raw> Service::GetUsage(std::string_view args) {
  if (eng_ == nullptr)
    return NotReady(args);
  std::map<std::string, std::vector<int64_t>> days;
  for (const auto& [day, counts] : eng_->UsageAnswer())
    days[day] = {counts[0], counts[1]};
  return Json(days);
}

base::Result<Raw> Service::NetInfo(std::string_view) {
  return Json(NetInfoResult{.net = network_->NetType()});
}

// The arguments and answers of the three key calls carry secrets: none of them is logged.
base::Result<Raw> Service::GetPublicKey(std::string_view) {
  return Json(ZIVO_TRY(keys_.PublicKey()));
}

base::Result<Raw> Service::APISeed(std::string_view args) {
  OfferArgs a;
  if (!args.empty() && args != "null")
    ZIVO_TRY(base::json::Read(args, a));
  std::vector<uint8_t> offer;
  if (!a.offer.empty()) {
    auto decoded = base::Base64Decode(a.offer);
    WipeText(a.offer);
    if (!decoded || decoded->size() != base::Key32::kSize) {
      if (decoded)
        base::Wipe(*decoded);
      return base::Fail("bad apiSeed arguments");
    }
    offer = std::move(*decoded);
  }
  auto seed = keys_.APISeed(offer);
  base::Wipe(offer);
  if (!seed)
    return std::unexpected(seed.error());
  return SecretAnswer(*seed);
}

base::Result<Raw> Service::ProveKey(std::string_view args) {
  ProofArgs a;
  ZIVO_TRY(base::json::Read(args, a));
  auto rebind = base::Base64Decode(a.rebindKey);
  // The API key's decoded length is not checked: only that it is 44 characters of base64.
  if (!rebind || rebind->size() != base::Key32::kSize || a.apiKey.size() != 44 ||
      !base::Base64Decode(a.apiKey) || a.ts <= 0) {
    return base::Fail("bad proveKey arguments");
  }
  return SecretAnswer(ZIVO_TRY(keys_.Prove(*rebind, a.apiKey, a.ts)));
}

base::Result<Raw> Service::GetProtect(std::string_view args) {
  if (prot_ == nullptr)
    return NotReady(args);
  const protectSettings settings = prot_->settings();
  ProtectAnswer answer{.killSwitch = settings.KillSwitch, .lanAccess = settings.LanAccess};
  if (!platform::iphlp::DnsInForce())
    answer.dnsInForce = false;
  return Json(answer);
}

base::Result<Raw> Service::SetKillSwitch(std::string_view args) {
  if (prot_ == nullptr)
    return NotReady(args);
  const bool on = ZIVO_TRY(parseOn(args));
  ZIVO_TRY(prot_->setKillSwitch(on));
  return Raw{};
}

base::Result<Raw> Service::SetLanAccess(std::string_view args) {
  if (prot_ == nullptr)
    return NotReady(args);
  const bool on = ZIVO_TRY(parseOn(args));
  ZIVO_TRY(prot_->setLanAccess(on));
  return Raw{};
}

base::Result<Raw> Service::InstallUpdate(std::string_view args) {
  if (upd_ == nullptr)
    return NotReady(args);
  BundleArgs a;
  if (args.empty() || !base::json::Read(args, a) || a.bundle.empty())
    return base::Fail("missing \"bundle\"");
  auto entry = upd_->Start(a.bundle);
  if (!entry) {
    log_.Printf("update refused: {}", entry.error());
    return std::unexpected(entry.error());
  }
  return Json(InstallAnswer{.build = entry->Build, .version = entry->Version});
}

base::Result<Raw> Service::UpdateStatus(std::string_view args) {
  if (upd_ == nullptr)
    return NotReady(args);
  return Json(upd_->Status());
}

std::unique_ptr<updater::Updater> Service::newUpdater() {
  return std::make_unique<updater::Updater>(updater::Options{
      .Dir = opt_.KeyDir + "/update",
      .Current = updater::BuildOf(opt_.Version),
      .Signer = opt_.Signer,
      .Logf = [this](std::string_view line) { log_.Print(line); },
      .BeforeRun = [this](const updater::Entry& entry) { saveResume(resumeDeps(), entry); },
      .CAFile = engine::CAFile(),
      .Checker = &checker_,
      .Clock = &clock_,
  });
}

svc::Resume Service::resumeDeps() {
  return {
      .Dir = opt_.KeyDir + "/update",
      .AppExe = opt_.AppExe,
      .Version = opt_.Version,
      .Clock = &clock_,
      .Logf = [this](std::string_view line) { log_.Print(line); },
      .Tunnel = tunnel_.get(),
      .Last = &last_,
      .Sessions = sessions_,
      .Launcher = launcher_,
      .Broadcast = [this](std::string_view value) { Broadcast(value); },
  };
}

base::Result<Raw> Service::NotReady(std::string_view) {
  return base::Fail("engine not ready");
}

namespace internal {
int64_t ResidentKB() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  if (!(in >> size >> resident))
    return 0;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0)
    return 0;
  return resident * page >> 10;
}

}  // namespace internal
}  // namespace zivo::svc
