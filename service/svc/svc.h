// The service host: the settings, the run in the console or under systemd, and the service
// itself, whose Execute wires the components together, serves the pipe and answers the control
// requests until a stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/dpapi/dpapi.h"
#include "platform/eventlog/eventlog.h"
#include "platform/process/session.h"
#include "platform/scm/scm.h"
#include "platform/wfp/watch.h"
#include "platform/wfp/wfp.h"
#include "service/engine/manager.h"
#include "service/engine/route_record.h"
#include "service/ipc/pipe.h"
#include "service/keys/keys.h"
#include "service/logring/logring.h"
#include "service/svc/resume.h"
#include "service/trust/trust.h"
#include "service/updater/updater.h"

namespace zivo::svc {

class protect;

// The entry sets Version and Signer; FillDefaults the rest.
struct Options {
  std::string Version;  // the build's version text
  std::string Signer;   // the desktop program's required signer; empty: no signature check
  std::string AppExe;   // the only program the pipe admits
  std::string Pipe;     // the pipe's socket path
  std::string KeyDir;   // the service's data folder
};

// The pipe's security descriptor: the system and administrators, and users logged on to call.
inline constexpr std::string_view kPipeSDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
// The data folder's: the system and administrators only, inherited by its files.
inline constexpr std::string_view kDataSDDL = "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

// The desktop program: $ZIVO_APP_EXE, else "Zivo" beside the running executable.
base::Result<std::string> DefaultAppExe();

// Fills the empty fields of AppExe, Pipe and KeyDir from the environment, read now:
// AppExe = $ZIVO_APP_EXE, else "Zivo" beside the running executable; Pipe = "$ZIVO_PIPE_DIR/zivo"
// (default folder /run/zivo, made with mode 0755 when missing); KeyDir = keys::DefaultDir().
base::Result<void> FillDefaults(Options& opt);

// Fills the defaults and runs the service on this thread until it stops: in debug mode in the
// console (events as lines on standard output, SIGINT or SIGTERM stop it), else as the systemd
// service (events to syslog). Returns the process's exit status; in debug mode a non-zero exit
// of the service is an error instead ("service-specific exit code 2").
base::Result<int> Run(bool debug, Options opt);

// The user sessions that the resume after an update reads and opens the desktop program in; null
// stands for the machine's (/proc). Tests give models.
struct Sessions {
  platform::process::SessionSource* source = nullptr;
  platform::process::SessionLauncher* launcher = nullptr;
};

// Starts the watch that keeps the kill switch's table in force against other programs.
using WatchStart = std::function<base::Result<std::unique_ptr<platform::wfp::TableWatch>>(
    platform::wfp::Options, platform::wfp::WatchHooks)>;

class Service {
 public:
  // `log`, `elog`, `clock`, `checker` and `machine` (the protection scope of the key files) must
  // outlive the service. `firewall` is the filtering platform the kill switch writes to.
  // `network` is what the tunnel manager and "netInfo" read the network from; null stands for
  // the machine's (engine::NativeNetwork). `awg` makes the AmneziaWG transport; null stands for
  // the real one (engine::NewAWG), which makes an adapter and routes. `watch` starts the table
  // watch; null stands for platform::wfp::TableWatch::Start.
  Service(Options opt, logring::Ring& log, platform::eventlog::Log& elog,
          base::Clock& clock = base::RealClock(), trust::Checker& checker = trust::System(),
          const platform::dpapi::Machine& machine = platform::dpapi::MachineScope(),
          platform::wfp::Options firewall = platform::wfp::DefaultOptions(), Sessions sessions = {},
          std::shared_ptr<engine::Network> network = nullptr, engine::AwgFactory awg = nullptr,
          WatchStart watch = nullptr);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // The control manager's handler, on its thread: start-up, the control loop, the stop
  // sequence. Every thread it starts has ended when it returns. A pipe that cannot be opened
  // ends it at once with the service-specific code 2.
  platform::scm::Exit Execute(platform::scm::Controls& controls);

  // The pipe's call table; called from many request threads at once. Until Execute has made the
  // tunnel manager, the kill switch and the updater, their calls answer "engine not ready".
  base::Result<base::json::Raw> Handle(std::string_view call, std::string_view args);

  // A power event of the control manager.
  void Power(uint32_t type);

  // The tunnel manager's reports, each sent to every pipe client as a "state" event.
  void OnState(std::string_view text);
  void OnNote(std::string_view id);
  void OnPhase(std::string_view name);

  // The names of the pipe's calls, in byte order: every other name answers "unknown call".
  static std::vector<std::string> CallNames();

 private:
  using Call = base::Result<base::json::Raw> (Service::*)(std::string_view args);
  static std::map<std::string, Call, std::less<>> CallTable();

  base::Result<base::json::Raw> Version(std::string_view args);
  base::Result<base::json::Raw> Logs(std::string_view args);
  base::Result<base::json::Raw> MemInfo(std::string_view args);
  base::Result<base::json::Raw> GetState(std::string_view args);
  base::Result<base::json::Raw> Connect(std::string_view args);
  base::Result<base::json::Raw> Disconnect(std::string_view args);
  base::Result<base::json::Raw> DisconnectAllowInternet(std::string_view args);
  base::Result<base::json::Raw> Pause(std::string_view args);
  base::Result<base::json::Raw> Resume(std::string_view args);
  base::Result<base::json::Raw> GetStats(std::string_view args);
  base::Result<base::json::Raw> Transport(std::string_view args);
  base::Result<base::json::Raw> ConnectedSince(std::string_view args);
  base::Result<base::json::Raw> AwgInfo(std::string_view args);
  base::Result<base::json::Raw> GetUsage(std::string_view args);
  base::Result<base::json::Raw> NetInfo(std::string_view args);
  base::Result<base::json::Raw> GetPublicKey(std::string_view args);
  base::Result<base::json::Raw> APISeed(std::string_view args);
  base::Result<base::json::Raw> ProveKey(std::string_view args);
  base::Result<base::json::Raw> GetProtect(std::string_view args);
  base::Result<base::json::Raw> SetKillSwitch(std::string_view args);
  base::Result<base::json::Raw> SetLanAccess(std::string_view args);
  base::Result<base::json::Raw> InstallUpdate(std::string_view args);
  base::Result<base::json::Raw> UpdateStatus(std::string_view args);
  base::Result<base::json::Raw> NotReady(std::string_view args);
  void Broadcast(std::string_view value);
  // At start: removes the temporary files a crash left beside the records in the data folder and
  // the machine's hive.
  void removeStaleTemps();
  // At start: kills the jobs of a service that died, puts back the resolver file it left, and
  // logs how jobs are made.
  void leftovers();
  std::unique_ptr<updater::Updater> newUpdater();
  // What saving and reading the resume marker work with; only once Execute made the manager.
  svc::Resume resumeDeps();

  const Options opt_;
  logring::Ring& log_;
  platform::eventlog::Log& elog_;
  keys::Store keys_;
  base::Clock& clock_;
  trust::Checker& checker_;
  const std::map<std::string, Call, std::less<>> calls_;
  std::unique_ptr<ipc::Server> pipe_;  // set once by Execute before any request can come
  const platform::wfp::Options firewall_;
  std::unique_ptr<protect> prot_;  // set once by Execute before any request can come
  // One try to start watch_; `first` logs a failure, a later try the start, and a later one puts
  // the set back, since what other programs did to the table meanwhile was not heard.
  bool startWatch(bool first);
  const WatchStart start_watch_;
  std::mutex watch_mu_;
  // Guarded by watch_mu_. Puts the rules back when another program removes them; from its start
  // to the end of Execute. While there is none the kill switch is not reported in force.
  std::unique_ptr<platform::wfp::TableWatch> watch_;
  base::SteadyTime started_{};
  platform::process::ProcSessions proc_sessions_;
  platform::process::SessionSource* const sessions_;
  platform::process::SessionLauncher* const launcher_;
  lastConnect last_;
  const std::shared_ptr<engine::Network> network_;
  // The server host routes the transports added, for the next start when this one dies.
  const std::shared_ptr<engine::RouteRecord> routes_;
  const engine::AwgFactory awg_;
  // Set once by Execute before any request can come; the Manager goes before the pipe and the
  // kill switch its callbacks and guard use.
  std::unique_ptr<engine::Guard> guard_;
  std::unique_ptr<engine::Manager> eng_;
  std::unique_ptr<ResumeTunnel> tunnel_;  // the Manager as the resume after an update sees it
  // Set once by Execute before any request can come. Last, so that it goes first: its update
  // thread writes to the pipe.
  std::unique_ptr<updater::Updater> upd_;
};

namespace internal {
// The resident set of this process in KiB (/proc/self/statm); 0 when it cannot be read.
int64_t ResidentKB();
}  // namespace internal

}  // namespace zivo::svc
