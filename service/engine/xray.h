// The proxy-core transport: xray.exe started beside the service with its configuration on standard
// input, held in a job that dies with the service, its output copied into the log, its adapter
// "Zivo X" awaited, a host route keeping the server outside the tunnel, and the adapter's counters
// read back. Close undoes all of it. While a program runs its host route is planned again at every
// route change, as the AmneziaWG tunnel's is (HostRoute): it is back when the link returns and
// follows a new address or gateway.
//
// Threads: Start, Close, Stats and Exited may be called from any thread; Start and Close must not
// run at the same time. Per started program three tasks run: the configuration writer, the log pump
// and the waiter; they end with the child's input, output and exit, and the Xray's destructor ends
// and joins whatever still runs. From the first Start with a server on, a keeper thread hears the
// route changes; it ends with the Xray. The host route has a lock of its own, held across its route
// calls; the fields' lock is never held across a process, route or adapter call, so Stats and
// Exited never wait for a Close or for the keeper.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/netaddr/netaddr.h"
#include "base/sync/signal.h"
#include "platform/iphlp/iphlp.h"
#include "platform/process/process.h"
#include "platform/wintun/wintun.h"
#include "service/engine/host_route.h"
#include "service/engine/route_plan.h"
#include "service/engine/route_record.h"

namespace zivo::engine {

using namespace std::chrono_literals;

struct XrayOptions {
  // The process layer and the IP helper; both must outlive the Xray. No IP helper: a native one of
  // the Xray's own.
  platform::process::Processes* processes = &platform::process::Native();
  platform::iphlp::IpHelper* ip = nullptr;
  // The adapter look-up by alias.
  std::function<base::Result<platform::wintun::AdapterInfo>(std::string_view alias)> find_adapter =
      platform::wintun::FindAdapterByAlias;
  base::Clock* clock = &base::RealClock();
  // The folder of xray.exe; empty: the folder of the service's own executable (XrayExe).
  std::string folder;
  // The adapter must be up within `adapter_limit`, looked for every `adapter_poll`.
  base::Duration adapter_limit = 15s;
  base::Duration adapter_poll = 200ms;
  // After the job is closed: the program's end is awaited for `exit_limit`, then the adapter's
  // going for `gone_limit`, looked for every `gone_poll`.
  base::Duration exit_limit = 5s;
  base::Duration gone_limit = 3s;
  base::Duration gone_poll = 50ms;
  // Where the host route to the server is kept while it is in the table; none: nowhere.
  std::shared_ptr<RouteRecord> routes;
};

struct XrayStats {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::chrono::system_clock::time_point last_handshake{};  // always the zero time
};

class Xray {
 public:
  explicit Xray(XrayOptions options = {});
  Xray(const Xray&) = delete;
  Xray& operator=(const Xray&) = delete;
  // Close, then ends and joins the tasks of every program started.
  ~Xray();

  // Set before the first Start; absent: nothing is logged. Messages carry no prefix; the program's
  // output lines are logged as "xray: <line>". The configuration is never logged.
  std::function<void(std::string_view line)> Logf;

  // Ends any earlier program, adds the host route to `server` (none: no route), starts xray.exe
  // with `config` on its standard input and blocks until its adapter is up (success), the program
  // ended ("xray.exe exited before its adapter came up") or the adapter limit passed ("xray adapter
  // did not come up"). Other failures: "job object: ...", the pipe's error, "start xray.exe: ...",
  // "assign job: ...". Every failure leaves nothing behind.
  base::Result<void> Start(std::string_view config, const std::optional<base::IpAddr>& server);

  // Fires once the program started last has ended; a signal that never fires when none was started
  // since the last Close.
  std::shared_ptr<const base::Signal> Exited();

  // The adapter's octet counters; zeros before its adapter was up and after Close.
  XrayStats Stats();

  // Stops the program (closing its job) and removes the route that Start added. Blocks up to the
  // exit and gone limits. Safe when nothing runs.
  void Close();

 private:
  struct Run;

  base::Result<void> start(std::string_view config);
  void addServerRoute(const std::optional<base::IpAddr>& server);
  // On the keeper thread, at a route change: the host route of the running program, planned again.
  void keepServerRoute();
  base::Result<std::unique_ptr<platform::process::Job>> killOnCloseJob();
  void log(std::string_view line) const;
  // Joins the tasks of runs that have ended; with `all`, ends the others first.
  void reapRuns(bool all);

  XrayOptions opt_;
  std::unique_ptr<platform::iphlp::IpHelper> own_ip_;
  platform::iphlp::IpHelper* ip_;

  std::mutex mu_;  // guards the fields below
  std::shared_ptr<platform::process::Child> cmd_;
  std::unique_ptr<platform::process::Job> job_;
  std::shared_ptr<base::Signal> exited_;
  platform::iphlp::Luid luid_ = 0;

  std::mutex route_mu_;  // guards the fields below; never held with mu_
  HostRoute route_;
  std::optional<base::IpAddr> server_;   // of the program that runs; none after Close
  std::unique_ptr<RouteKeeper> keeper_;  // made at the first Start with a server

  std::mutex runs_mu_;  // never held with mu_
  std::vector<std::unique_ptr<Run>> runs_;
};

namespace internal {

// Reads `out` to its end and calls `line` with each line, without its newline; a last line without
// newline counts. A line longer than `max` is given cut to `max` bytes, the rest of it skipped.
// Reading starts with a buffer of `initial` bytes that grows up to `max`. Ends at the end of the
// pipe, a read error or when ctx is done.
void pipeLog(platform::process::PipeEnd& out, const base::Context& ctx,
             const std::function<void(std::string_view line)>& line, size_t initial = 4096,
             size_t max = 64 * 1024);

}  // namespace internal
}  // namespace zivo::engine
