/*
 * Keeps the kill switch's settings and the tunnel binding across service restarts, and turns them
 * into firewall rules. The constructor reads the kill switch and LAN flags from protect.json.
 * start must run next: it rebuilds the binding from the strict set the platform reports and from
 * tunnels.json, keeps only addresses still tracked, and puts the strict set back in force. Each On
 * folds a tunnel's addresses and adapters into the binding and writes it to tunnels.json, so flows
 * of earlier tunnels stay bound as Former rules. start, On, Off, the setters, settings, watchedBy
 * and allowInternet each hold mu_, and the helpers they call take no lock of their own.
 */
#include "service/svc/protect.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <span>
#include <utility>

#include "base/fileio/fileio.h"
#include "platform/hostnet/hostnet.h"
#include "platform/process/process.h"
#include "platform/wfp/nft.h"
#include "platform/wintun/wintun.h"
#include "service/engine/guard.h"
#include "service/engine/xray_exe.h"

namespace zivo::svc {
namespace {

// Arguments of a request that turns something on or off; on stays empty when the JSON lacks the
// field, and parseOn then fails.
struct OnArgs {
  std::optional<bool> on;
};
constexpr auto JsonFields(base::json::Tag<OnArgs>) {
  return base::json::Fields(base::json::Field("on", &OnArgs::on));
}

// The file of tunnels.json.
struct tunnelsFile {
  // Each bound tunnel prefix in text form, then the adapter names as they were given.
  std::vector<std::string> tunnel;
  std::vector<std::string> adapters;
};
constexpr auto JsonFields(base::json::Tag<tunnelsFile>) {
  using base::json::Field;
  return base::json::Fields(Field("tunnel", &tunnelsFile::tunnel),
                            Field("adapters", &tunnelsFile::adapters));
}

// The settings file, read by the constructor and replaced whole by save.
std::string File(const std::string& dir) {
  return dir + "/protect.json";
}
std::string TunnelsFile(const std::string& dir) {
  return dir + "/tunnels.json";
}

// `a` and what `b` adds to it. An address is the same at any length; an adapter is the same by
// its link name, which is what the strict set gives back ("Zivo-X" for "Zivo X").
firewall::TunnelBinding Both(firewall::TunnelBinding a, const firewall::TunnelBinding& b) {
  for (const base::IpPrefix& x : b.Tunnel) {
    if (std::none_of(a.Tunnel.begin(), a.Tunnel.end(),
                     [&x](const base::IpPrefix& y) { return y.Addr() == x.Addr(); }))
      a.Tunnel.push_back(x);
  }
  // Each adapter in a keeps its own spelling, and b's new adapters follow in b's order.
  for (const std::string& x : b.Adapters) {
    const std::string link = platform::wintun::AdapterName(x);
    if (std::none_of(a.Adapters.begin(), a.Adapters.end(), [&link](const std::string& y) {
          return platform::wintun::AdapterName(y) == link;
        }))
      a.Adapters.push_back(x);
  }
  return a;
}

}  // namespace

// Adds the service's own executable and the xray executable only when their paths are found, then
// appExe, which is always added.
std::vector<std::string> killSwitchApps(const std::string& appExe) {
  std::vector<std::string> apps;
  if (auto self = platform::process::ExecutablePath())
    apps.push_back(std::move(*self));
  if (auto xray = engine::XrayExe())
    apps.push_back(std::move(*xray));
  apps.push_back(appExe);
  return apps;
}

platform::wfp::Options killSwitchPlatform(const std::string& appExe, firewall::Logf logf,
                                          const std::string& xrayExe, const std::string& group) {
  namespace wfp = platform::wfp;
  namespace process = platform::process;
  // self, xray and app are put in this form, the id AppIdFromFileName gives or else the raw path,
  // before identify compares them with the ids it is called with.
  auto canonical = [](const std::string& path) {
    auto id = wfp::AppIdFromFileName(path);
    return id ? id->data : path;
  };
  const std::string self = canonical(platform::process::ExecutablePath().value_or(""));
  const std::string xray = canonical(xrayExe.empty() ? engine::XrayExe().value_or("") : xrayExe);
  const std::string app = canonical(appExe);
  // The service is matched by mark, the app by group and xray by the cgroups of its jobs; any
  // other id comes back missing with a reason. The three ids are copied into the closure, so the
  // values found here hold for the life of the options.
  wfp::Identify identify = [self, xray, app, group](std::string_view id) -> wfp::AppIdentity {
    if (id == self)
      return {.mark = true};
    if (id == app)
      return wfp::GroupIdentity(app, group);
    if (id == xray) {
      const process::JobForm& form = process::NativeJobForm();
      // Without a cgroup base, xray's jobs cannot be named, so xray is reported missing with the
      // job form's reason.
      if (form.base.empty())
        return {.missing = "its jobs are not cgroups: " + form.why};
      std::vector<std::pair<std::string, int>> cgroups;
      for (const process::JobCgroup& c : process::JobsOf(xray))
        cgroups.emplace_back(c.dir, c.level);
      return wfp::JobIdentity(cgroups);
    }
    return {.missing = "not a program of the service"};
  };
  wfp::Options options = wfp::DefaultOptions();
  options.logf = logf;
  options.renderer = wfp::NftRenderer({.own_app = self,
                                       .identify = std::move(identify),
                                       .logf = std::move(logf),
                                       .host_network = platform::hostnet::HostNetworkSetting()});
  return options;
}

std::unique_ptr<protect> newProtect(std::string dir, const std::string& appExe, firewall::Logf logf,
                                    platform::wfp::Options platform) {
  return std::unique_ptr<protect>(
      new protect(std::move(dir), killSwitchApps(appExe), std::move(logf), std::move(platform)));
}

// fw_ is built from the members logf_ and platform_, because the parameters have already been
// moved from. A missing protect.json keeps set_ as declared, and one that does not parse is only
// logged.
protect::protect(std::string dir, std::vector<std::string> apps, firewall::Logf logf,
                 platform::wfp::Options platform)
    : dir_(std::move(dir)),
      apps_(std::move(apps)),
      logf_(std::move(logf)),
      platform_(std::move(platform)),
      fw_(logf_, platform_) {
  auto data = base::ReadFile(File(dir_));
  if (!data)
    return;
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  if (auto read = base::json::Read(text, set_); !read && logf_)
    logf_(fmt::format("kill switch settings: {}", read.error()));
}

void protect::start() {
  std::lock_guard lock(mu_);
  // A service that died with a tunnel up left its flows behind; the strict set it wrote knows
  // their addresses, and so does its own file when the store could not be read.
  firewall::TunnelBinding found;
  if (auto stored = firewall::StrictBinding(platform_))
    found = std::move(*stored);
  else if (logf_)
    logf_(fmt::format("kill switch binding: {}", stored.error()));
  // current_ is cleared first, so stillUsed keeps an address of the dead service only while a
  // tracked flow still uses it.
  current_ = {};
  // The strict set's binding comes first, so its entries win over those in tunnels.json for the
  // same address or adapter.
  bound_ = stillUsed(Both(std::move(found), recorded()));
  record();
  // The strict set returns as stored, bound only when the kill switch is on. A failure marks the
  // kill switch lost only when it is meant to be on, and settings then reports it off.
  lost_ = !strict(set_.KillSwitch, set_.LanAccess, set_.KillSwitch) && set_.KillSwitch;
}

base::Result<void> protect::On(std::shared_ptr<const engine::AwgConfig> cfg) {
  std::lock_guard lock(mu_);
  // A switch of servers: the flows of every tunnel before stay bound as long as they are
  // tracked, however many switches there were.
  const firewall::Rules plain = engine::GuardRules(*cfg, apps_, set_.LanAccess);
  // current_ comes first in Both, so the new tunnel's entries replace older ones for the same
  // address, and the binding is recorded before any rule changes.
  current_ = {.Tunnel = plain.Tunnel, .Adapters = plain.Adapters};
  bound_ = stillUsed(Both(current_, bound_));
  record();
  // With the kill switch off, lost_ keeps its old value.
  if (set_.KillSwitch)
    lost_ = !strict(true, set_.LanAccess, true);
  // cfg_ is kept before the rules go in, so setLanAccess rebuilds from it even if this On failed.
  cfg_ = std::move(cfg);
  return fw_.On(guard(*cfg_, set_.LanAccess));
}

firewall::Rules protect::guard(const engine::AwgConfig& cfg, bool lan) const {
  firewall::Rules rules = engine::GuardRules(cfg, apps_, lan);
  for (const base::IpPrefix& p : bound_.Tunnel) {
    if (std::none_of(rules.Tunnel.begin(), rules.Tunnel.end(),
                     [&p](const base::IpPrefix& q) { return q.Addr() == p.Addr(); }))
      rules.Former.push_back(p);
  }
  return rules;
}

firewall::TunnelBinding protect::stillUsed(firewall::TunnelBinding b) {
  const std::optional<std::vector<base::IpAddr>> tracked =
      platform_.renderer ? platform_.renderer->Tracked() : std::nullopt;
  if (!tracked)
    return b;
  std::erase_if(b.Tunnel, [&](const base::IpPrefix& p) {
    const bool current =
        std::any_of(current_.Tunnel.begin(), current_.Tunnel.end(),
                    [&p](const base::IpPrefix& q) { return q.Addr() == p.Addr(); });
    return !current && std::find(tracked->begin(), tracked->end(), p.Addr()) == tracked->end();
  });
  // Adapters are dropped only with the last address; while any address stays, every adapter stays.
  if (b.Tunnel.empty())
    b.Adapters.clear();
  return b;
}

// A failed write is only logged: the binding in memory stays in force, and tunnels.json keeps what
// was last written.
void protect::record() {
  tunnelsFile f;
  for (const base::IpPrefix& p : bound_.Tunnel)
    f.tunnel.push_back(p.ToString());
  f.adapters = bound_.Adapters;
  auto text = base::json::Write(f);
  auto done =
      text ? base::ReplaceFile(
                 TunnelsFile(dir_),
                 std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()), 0600)
           : base::Result<void>(base::Fail(text.error()));
  if (!done && logf_)
    logf_(fmt::format("kill switch tunnels: {}", done.error()));
}

// Any fault, in the JSON or in one prefix, drops the whole file and returns an empty binding, so
// start then relies on the strict set alone.
firewall::TunnelBinding protect::recorded() {
  auto data = base::ReadFile(TunnelsFile(dir_));
  if (!data)
    return {};
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  tunnelsFile f;
  firewall::TunnelBinding out;
  auto read = base::json::Read(text, f, base::json::Mode::kStrict);
  for (const std::string& t : f.tunnel) {
    auto p = base::IpPrefix::Parse(t);
    if (!p) {
      read = base::Fail(p.error());
      break;
    }
    out.Tunnel.push_back(*p);
  }
  if (!read) {
    if (logf_)
      logf_(fmt::format("kill switch tunnels: {}", read.error()));
    return {};
  }
  out.Adapters = std::move(f.adapters);
  return out;
}

// bound_, the strict set and tunnels.json are left as they are, so this tunnel's flows stay bound
// for the next On or start.
void protect::Off() {
  std::lock_guard lock(mu_);
  cfg_.reset();
  fw_.Off();
}

// The rules first, then the file: a value is taken only once its rules are in force, and then
// kept also when the file cannot be written, so that the answer always says what is in force.
base::Result<void> protect::setKillSwitch(bool on) {
  std::lock_guard lock(mu_);
  ZIVO_TRY(strict(on, set_.LanAccess, on));
  set_.KillSwitch = on;
  // The strict set now matches the new value, so the kill switch is no longer lost.
  lost_ = false;
  return save();
}

base::Result<void> protect::setLanAccess(bool on) {
  std::lock_guard lock(mu_);
  // A strict set lifted for "pause" stays lifted.
  const bool rebuild = set_.KillSwitch && firewall::StrictInstalled(platform_);
  if (rebuild)
    ZIVO_TRY(strict(true, on, true));
  // With no configuration kept, only the strict set and the file change.
  if (cfg_ != nullptr) {
    if (auto guarded = fw_.On(guard(*cfg_, on)); !guarded) {
      // Both sets keep the old flag, or neither would agree with the answer.
      if (rebuild)
        (void)strict(true, set_.LanAccess, true);
      return guarded;
    }
  }
  set_.LanAccess = on;
  return save();
}

protectSettings protect::settings() {
  std::lock_guard lock(mu_);
  // in_force_ is asked only when the kill switch is meant on and not lost, and an unset watcher
  // counts as in force: on, not lost and a watcher answering false reports off.
  const bool in_force = !set_.KillSwitch || lost_ || !in_force_ || in_force_();
  return {.KillSwitch = set_.KillSwitch && !lost_ && in_force, .LanAccess = set_.LanAccess};
}

// settings runs the callback while mu_ is held.
void protect::watchedBy(std::function<bool()> in_force) {
  std::lock_guard lock(mu_);
  in_force_ = std::move(in_force);
}

// set_ and protect.json are left unchanged, so a later start puts the strict set back from the
// stored settings.
base::Result<void> protect::allowInternet() {
  std::lock_guard lock(mu_);
  return strict(false, set_.LanAccess, set_.KillSwitch);
}

// With bind false the strict set goes in or out with an empty binding. The result is logged either
// way and returned unchanged.
base::Result<void> protect::strict(bool on, bool lan, bool bind) {
  auto done =
      firewall::SetStrict(on, apps_, lan, platform_, bind ? bound_ : firewall::TunnelBinding{});
  if (logf_) {
    if (done)
      logf_(fmt::format("kill switch strict {}", on));
    else
      logf_(fmt::format("kill switch strict {}: {}", on, done.error()));
  }
  return done;
}

// Replaced whole and flushed: a torn file would read as "kill switch off" after a reboot.
base::Result<void> protect::save() {
  const std::string text = ZIVO_TRY(base::json::Write(set_));
  return base::ReplaceFile(
      File(dir_), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600);
}

// g++ 12 at -O2 takes the engaged optional<bool> filled by the reader for uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
base::Result<bool> parseOn(std::string_view args) {
  // Any read error is passed up unchanged, and valid JSON without on fails too.
  OnArgs a;
  ZIVO_TRY(base::json::Read(args, a));
  if (!a.on)
    return base::Fail("missing \"on\"");
  return *a.on;
}
#pragma GCC diagnostic pop

}  // namespace zivo::svc
