// The kill-switch controller: the policy above the rule engine. It keeps the two user settings in
// protect.json, decides when the persistent strict set is in force, and guards a tunnel with the
// dynamic set from On to Off.
//
// One lock is held for the whole of every operation, the platform calls included, so set changes
// never interleave; the rule engine's own lock is taken inside it. Every call may block on the
// platform's transactions of other processes. Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/wfp/wfp.h"
#include "service/engine/config.h"
#include "service/firewall/firewall.h"

namespace zivo::svc {

// Also the file protect.json and the answer of "getProtect".
struct protectSettings {
  bool KillSwitch = false;
  bool LanAccess = true;
  bool operator==(const protectSettings&) const = default;
};
constexpr auto JsonFields(base::json::Tag<protectSettings>) {
  using base::json::Field;
  return base::json::Fields(Field("killSwitch", &protectSettings::KillSwitch),
                            Field("lanAccess", &protectSettings::LanAccess));
}

class protect;

// The programs every set lets through: this executable, xray.exe beside it and `appExe`, each
// left out when its path cannot be found.
std::vector<std::string> killSwitchApps(const std::string& appExe);

// The group that only the desktop program's processes carry: the program file is installed
// set-group-id to it, and every program it starts drops it before its exec.
inline constexpr std::string_view kAppGroup = "zivo-app";

// The machine's filtering platform with the nftables renderer telling the kill switch's programs
// apart: this executable by its socket mark, xray.exe by the cgroups of its jobs, the desktop
// program `appExe` by `group`. `logf` hears of a program whose identity cannot be established.
// Tests name another xray.exe (empty: XrayExe) and group.
platform::wfp::Options killSwitchPlatform(const std::string& appExe, firewall::Logf logf,
                                          const std::string& xrayExe = "",
                                          const std::string& group = std::string(kAppGroup));

// `dir` holds protect.json and tunnels.json (the tunnels' addresses still bound); the programs
// every set lets through are this executable, xray.exe beside it and `appExe`, each left out when
// it cannot be found. Reads the settings: a file that cannot be read keeps the defaults silently;
// one that does not decode is logged ("kill switch settings: %v") and keeps the defaults for what
// it did not give.
std::unique_ptr<protect> newProtect(
    std::string dir, const std::string& appExe, firewall::Logf logf,
    platform::wfp::Options platform = platform::wfp::DefaultOptions());

class protect {
 public:
  // At service start: the strict set in force when the kill switch is on, removed when it is
  // off. A failure is only logged; a kill switch whose set could not be put in force is reported
  // off until a connect run or a change of the setting puts it in force.
  void start();

  // The tunnel manager's guard, at the start of every connect run: the strict set back when the
  // kill switch is on (its failure only logged, as at start), then the dynamic set for `cfg`,
  // whose error is the result. The addresses of earlier tunnels stay bound in both sets for as
  // long as a tracked flow names them (all of them when the flows cannot be looked at).
  base::Result<void> On(std::shared_ptr<const engine::AwgConfig> cfg);
  // At teardown: the dynamic set goes; the strict set stays as it is.
  void Off();

  // The pipe's calls. A new value is put in force first: when its rules cannot be, that error is
  // returned and nothing changes. Once in force it is kept, and saved; a failed save is returned
  // while the value stays in force (and is written with the next save).
  base::Result<void> setKillSwitch(bool on);
  base::Result<void> setLanAccess(bool on);
  // What is in force: the kill switch is on while its setting is and its strict set could be put
  // in force ("pause" lifting the set aside).
  protectSettings settings();
  // The strict set goes until the next connect run or a change of the kill switch; the last
  // tunnel's addresses stay bound to its adapters while the kill switch is on.
  base::Result<void> allowInternet();

  const std::vector<std::string>& apps() const { return apps_; }

  // Asked by settings() whether the rules are in force in the kernel: another program may remove
  // them behind the store's back (a firewall reload), and until they are back the kill switch is
  // reported off. None: the store is taken at its word.
  void watchedBy(std::function<bool()> in_force);

 private:
  friend std::unique_ptr<protect> newProtect(std::string, const std::string&, firewall::Logf,
                                             platform::wfp::Options);
  protect(std::string dir, std::vector<std::string> apps, firewall::Logf logf,
          platform::wfp::Options platform);

  // With mu_ held. `bind`: the tunnels' addresses stay bound to their adapters, also when `on`
  // is false (the internet allowed while the kill switch is on).
  base::Result<void> strict(bool on, bool lan, bool bind);
  base::Result<void> save();  // with mu_ held
  // With mu_ held: the dynamic set for `cfg`, the addresses of earlier tunnels bound beside.
  firewall::Rules guard(const engine::AwgConfig& cfg, bool lan) const;
  // With mu_ held: `b` without the addresses of earlier tunnels that no tracked flow names any
  // more (all kept when that cannot be known); the current tunnel's stay.
  firewall::TunnelBinding stillUsed(firewall::TunnelBinding b);
  // With mu_ held: bound_ into tunnels.json, a failure logged; and what it holds.
  void record();
  firewall::TunnelBinding recorded();

  const std::string dir_;
  std::vector<std::string> apps_;
  firewall::Logf logf_;
  platform::wfp::Options platform_;
  firewall::Firewall fw_;
  std::mutex mu_;
  protectSettings set_;  // guarded by mu_
  bool lost_ = false;    // guarded by mu_; the kill switch is on, its strict set failed to go in
  std::shared_ptr<const engine::AwgConfig> cfg_;  // guarded by mu_; null outside On..Off
  // Guarded by mu_: the addresses and adapters of the last tunnel guarded (`current_`), and of
  // every tunnel guarded whose addresses a tracked flow may still send from (`bound_`, current_
  // among them), which both sets bind, kept after Off, since their flows outlive them. bound_ is
  // also kept in tunnels.json beside protect.json, so that a crash with a store that does not
  // read leaves them bound as well.
  firewall::TunnelBinding current_;
  firewall::TunnelBinding bound_;
  std::function<bool()> in_force_;  // guarded by mu_
};

// The arguments {"on": bool} of "setKillSwitch" and "setLanAccess": a missing or null "on" is
// "missing \"on\""; JSON that does not decode gives the decoder's error.
base::Result<bool> parseOn(std::string_view args);

}  // namespace zivo::svc
