#include "service/engine/xray.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "base/format/format.h"
#include "base/sync/context.h"
#include "service/engine/xray_config.h"
#include "service/engine/xray_exe.h"

namespace zivo::engine {
namespace {

using base::Context;
using base::Duration;
using base::Result;
using platform::iphlp::Luid;
namespace iphlp = platform::iphlp;
namespace process = platform::process;

// The AmneziaWG transport's adapter: a route through it leads into a tunnel as well.
constexpr std::string_view kAwgAdapterName = "Zivo";
constexpr std::string_view kAssetVariable = "XRAY_LOCATION_ASSET";

// Blocks for `d` on `clock`.
void Sleep(base::Clock& clock, Duration d) {
  static const base::Signal never;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(clock), d);
  (void)never.Wait(ctx);
  cancel();
}

// The interfaces that carry a route of `family` and are a tunnel adapter of the service: a /1 half
// left behind there would otherwise pull the server's route into a tunnel.
std::vector<Luid> TunnelInterfaces(iphlp::IpHelper& ip, iphlp::Family family) {
  std::vector<Luid> out;
  auto table = ip.RouteTable(family);
  if (!table)
    return out;
  std::vector<Luid> seen;
  for (const auto& row : *table) {
    if (std::find(seen.begin(), seen.end(), row.luid) != seen.end())
      continue;
    seen.push_back(row.luid);
    auto itf = ip.InterfaceRow(row.luid);
    if (itf && (itf->alias == kAwgAdapterName || itf->alias == kXrayAdapterName))
      out.push_back(row.luid);
  }
  return out;
}

const std::shared_ptr<const base::Signal>& NeverFires() {
  static const auto never = std::make_shared<const base::Signal>();
  return never;
}

}  // namespace

// The tasks of one started program.
struct Xray::Run {
  base::CancelableContext life = base::WithCancel(Context::Background());
  std::atomic<int> running{0};
  std::vector<std::jthread> tasks;  // last: joined before the rest goes

  ~Run() { life.cancel(); }

  template <class F>
  void Go(F f) {
    running.fetch_add(1);
    tasks.emplace_back([this, f = std::move(f)]() mutable {
      f();
      running.fetch_sub(1);
    });
  }
};

Xray::Xray(XrayOptions options)
    : opt_(std::move(options)),
      own_ip_(opt_.ip != nullptr ? nullptr : iphlp::NativeIpHelper()),
      ip_(opt_.ip != nullptr ? opt_.ip : own_ip_.get()),
      route_(
          *ip_, opt_.routes, [this](std::string_view line) { log(line); }, "xray server route",
          false) {}

Xray::~Xray() {
  Close();
  // Without route_mu_: the keeper's calls take it.
  keeper_.reset();
  reapRuns(true);
}

void Xray::log(std::string_view line) const {
  if (Logf)
    Logf(line);
}

Result<void> Xray::Start(std::string_view config, const std::optional<base::IpAddr>& server) {
  Close();
  reapRuns(false);
  addServerRoute(server);
  if (auto started = start(config); !started) {
    Close();
    return started;
  }
  return {};
}

std::shared_ptr<const base::Signal> Xray::Exited() {
  std::lock_guard lock(mu_);
  if (exited_)
    return exited_;
  return NeverFires();
}

XrayStats Xray::Stats() {
  Luid luid;
  {
    std::lock_guard lock(mu_);
    luid = luid_;
  }
  XrayStats st;
  if (luid == 0)
    return st;
  if (auto row = ip_->InterfaceRow(luid)) {
    st.received = row->in_octets;
    st.sent = row->out_octets;
  }
  return st;
}

void Xray::Close() {
  std::unique_ptr<process::Job> job;
  std::shared_ptr<base::Signal> exited;
  std::shared_ptr<process::Child> cmd;
  {
    std::lock_guard lock(mu_);
    job = std::move(job_);
    exited = std::move(exited_);
    cmd = std::move(cmd_);
    luid_ = 0;
  }
  {
    std::lock_guard lock(route_mu_);
    server_.reset();
    route_.Remove();
  }
  if (job == nullptr)
    return;
  // The child stays unreaped (cmd) until its job is closed, so the group still is its own.
  job->Close();
  job.reset();
  auto [ctx, cancel] = base::WithTimeout(Context::Background(*opt_.clock), opt_.exit_limit);
  if (!exited->Wait(ctx)) {
    log(fmt::format("xray.exe did not exit within {} s",
                    std::chrono::duration<double>(opt_.exit_limit).count()));
  }
  cancel();
  cmd.reset();
  const base::SteadyTime deadline = base::DeadlineAfter(opt_.clock->Steady(), opt_.gone_limit);
  for (;;) {
    if (!opt_.find_adapter(kXrayAdapterName))
      return;
    const base::SteadyTime now = opt_.clock->Steady();
    if (now >= deadline)
      break;
    Sleep(*opt_.clock, std::min<Duration>(opt_.gone_poll, deadline - now));
  }
  log(fmt::format("adapter {} still present {} after xray.exe ended", base::Quote(kXrayAdapterName),
                  base::FormatDuration(opt_.gone_limit)));
}

void Xray::addServerRoute(const std::optional<base::IpAddr>& server) {
  if (!server)
    return;
  const base::IpAddr addr = server->Unmap().WithoutZone();
  std::lock_guard lock(route_mu_);
  server_ = addr;
  if (keeper_ == nullptr) {
    keeper_ = RouteKeeper::Start(
        *ip_, [this] { keepServerRoute(); }, [this](std::string_view line) { log(line); });
  }
  const auto leave_out =
      TunnelInterfaces(*ip_, addr.Is4() ? iphlp::Family::kIPv4 : iphlp::Family::kIPv6);
  auto found = physicalRoute(*ip_, addr, leave_out);
  if (!found) {
    log(fmt::format("xray server route: {}", found.error()));
    return;
  }
  if (auto placed = route_.Place(HostPrefix(addr), *found); !placed)
    log(placed.error().Text());
}

void Xray::keepServerRoute() {
  std::lock_guard lock(route_mu_);
  if (!server_)
    return;
  const auto leave_out =
      TunnelInterfaces(*ip_, server_->Is4() ? iphlp::Family::kIPv4 : iphlp::Family::kIPv6);
  route_.Keep(*server_, leave_out);
}

Result<std::unique_ptr<process::Job>> Xray::killOnCloseJob() {
  auto job = opt_.processes->NewJob();
  if (!job)
    return base::Fail(base::Wrap(job.error(), "job object"));
  return std::move(*job);
}

Result<void> Xray::start(std::string_view config) {
  std::string path = opt_.folder + "/xray.exe";
  if (opt_.folder.empty())
    path = ZIVO_TRY(XrayExe());
  const std::string dir = path.substr(0, path.rfind('/'));
  auto job = ZIVO_TRY(killOnCloseJob());
  // A failure below destroys `job`, which closes it.
  auto in = ZIVO_TRY(opt_.processes->NewPipe());
  auto out = ZIVO_TRY(opt_.processes->NewPipe());

  // The program reads its assets where the variable says; with two copies the first would win, so
  // an inherited one goes and ours comes last.
  std::vector<std::string> env;
  for (auto& kv : process::Environment()) {
    if (!kv.starts_with(std::string(kAssetVariable) + "="))
      env.push_back(std::move(kv));
  }
  env.push_back(fmt::format("{}={}", kAssetVariable, dir));

  // An adapter of that name that outlived an earlier program is not this program's.
  Luid stale = 0;
  if (auto old = opt_.find_adapter(kXrayAdapterName))
    stale = old->luid;

  auto spawned = opt_.processes->Spawn(
      process::Spec{.path = path,
                    .argv = {path, "run", "-format", "json", "-config", "stdin:"},
                    .cwd = dir,
                    .env = std::move(env),
                    .stdin_read = std::move(in.read),
                    .output_write = std::move(out.write)},
      *job);
  if (!spawned)
    return base::Fail(base::Wrap(spawned.error(), "start xray.exe"));
  std::shared_ptr<process::Child> child = std::move(*spawned);
  if (auto assigned = job->Assign(*child); !assigned) {
    (void)child->Kill();
    (void)child->Wait(Context::Background());
    job.reset();
    return base::Fail(base::Wrap(assigned.error(), "assign job"));
  }

  auto exited = std::make_shared<base::Signal>();
  auto run = std::make_unique<Run>();
  const Context life = run->life.ctx;
  const auto logf = Logf;
  // The configuration is written by a task of its own, so that a text larger than the pipe holds
  // cannot stall against the program's output, and the input is closed after it.
  run->Go([stdin_write = std::move(in.write), text = std::string(config), life]() mutable {
    // An error here (EPIPE from a program that ended early) shows in the program's exit.
    (void)stdin_write.WriteAll(text, life);
    stdin_write.Close();
  });
  run->Go([output = std::move(out.read), life, logf]() mutable {
    internal::pipeLog(output, life, [&logf](std::string_view line) {
      if (logf)
        logf(fmt::format("xray: {}", line));
    });
  });
  run->Go([child, exited, life, logf] {
    auto st = child->Wait(life);
    if (!st && life.Done())
      return;  // the Xray is going away; the child goes with it
    const std::string result = !st        ? st.error().Text()
                               : st->ok() ? std::string("<nil>")
                                          : process::ExitText(*st);
    if (logf)
      logf(fmt::format("xray.exe exited: {}", result));
    exited->Set();
  });
  {
    std::lock_guard lock(runs_mu_);
    runs_.push_back(std::move(run));
  }
  {
    std::lock_guard lock(mu_);
    cmd_ = child;
    job_ = std::move(job);
    exited_ = exited;
    luid_ = 0;
  }
  child.reset();

  const base::SteadyTime deadline = base::DeadlineAfter(opt_.clock->Steady(), opt_.adapter_limit);
  for (;;) {
    auto info = opt_.find_adapter(kXrayAdapterName);
    if (info && info->up && info->luid != stale) {
      std::lock_guard lock(mu_);
      luid_ = info->luid;
      return {};
    }
    const base::SteadyTime now = opt_.clock->Steady();
    if (now >= deadline) {
      Close();
      return base::Fail("xray adapter did not come up");
    }
    auto [wait, cancel] = base::WithTimeout(Context::Background(*opt_.clock),
                                            std::min<Duration>(opt_.adapter_poll, deadline - now));
    const bool ended = exited->Wait(wait).has_value();
    cancel();
    if (ended) {
      Close();
      return base::Fail("xray.exe exited before its adapter came up");
    }
  }
}

void Xray::reapRuns(bool all) {
  std::vector<std::unique_ptr<Run>> done;
  {
    std::lock_guard lock(runs_mu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      if (all || (*it)->running.load() == 0) {
        done.push_back(std::move(*it));
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroying a run cancels what it still waits for and joins its tasks.
  done.clear();
}

namespace internal {

void pipeLog(process::PipeEnd& out, const Context& ctx,
             const std::function<void(std::string_view line)>& line, size_t initial, size_t max) {
  std::vector<char> buf(std::min(initial, max));
  size_t len = 0;
  bool skipping = false;  // inside a line that was cut: its rest goes
  auto emit = [&line](std::string_view l) {
    if (!l.empty() && l.back() == '\r')
      l.remove_suffix(1);
    line(l);
  };
  for (;;) {
    if (len == buf.size()) {
      if (buf.size() < max) {
        buf.resize(std::min(buf.size() * 2, max));
      } else {
        emit({buf.data(), len});
        len = 0;
        skipping = true;
      }
    }
    auto n = out.Read({buf.data() + len, buf.size() - len}, ctx);
    if (!n || *n == 0)
      break;
    size_t start = 0;
    const size_t end = len + *n;
    for (size_t i = len; i < end; ++i) {
      if (buf[i] != '\n')
        continue;
      if (!skipping)
        emit({buf.data() + start, i - start});
      skipping = false;
      start = i + 1;
    }
    if (skipping) {
      len = 0;
      continue;
    }
    len = end - start;
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(start),
              buf.begin() + static_cast<std::ptrdiff_t>(end), buf.begin());
  }
  if (len > 0 && !skipping)
    emit({buf.data(), len});
}

}  // namespace internal
}  // namespace zivo::engine
