// One connect attempt: the transport order of this network, the AmneziaWG ports and the
// proxy-core modes, and what the attempt learns about the network.
#include <algorithm>
#include <chrono>
#include <vector>

#include "base/format/format.h"
#include "service/engine/manager.h"
#include "service/engine/xray_config.h"

namespace zivo::engine {

using namespace std::chrono_literals;

namespace {

int Millis(base::Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The CDN record's address when given, else its host.
std::string cdnHost(const ipc::CDN& cdn) {
  return cdn.Address.empty() ? cdn.Host : cdn.Address;
}

}  // namespace

// Tries the transports in an order chosen from the config and this network's stored hold. It
// returns the name of the entry committed, or empty text when none connected, the context ended or
// commit refused.
std::string Manager::connectAny(const Run& r, const base::Context& ctx, const AwgConfig& cfg) {
  const std::string key = netKey(cfg);
  const base::WallTime now = clock_.Now();
  bool held = false;
  // Without a network key there is no hold to consult, so held stays false.
  if (!key.empty()) {
    memory()->View([&](const zivocore::Memory& m) {
      if (auto it = m.Holds.find(key); it != m.Holds.end())
        held = it->second.RealityPreferred(now);
    });
  }
  const ipc::Reality* reality = cfg.Reality.get();
  // The line is logged only when the hold, and not the config, is what puts Reality first.
  if (held && reality != nullptr && !cfg.PreferReality && !cfg.ForceReality)
    logf("network {}: AmneziaWG failed here recently; Reality first", key);

  // Backups always keep the order reality, xhttp, cdn, and each is present only when the config
  // carries it.
  std::vector<std::string> backups;
  if (reality != nullptr) {
    backups.emplace_back("reality");
    if (reality->XHTTP)
      backups.emplace_back("xhttp");
    if (reality->CDN)
      backups.emplace_back("cdn");
  }
  // Example: Reality with CDN and no XHTTP gives awg, reality, cdn by default; reality, cdn, awg
  // when preferred or held; and reality, cdn alone when forced.
  std::vector<std::string> order;
  if (reality == nullptr) {
    order = {"awg"};
  } else if (cfg.ForceReality) {
    order = backups;
  } else if (cfg.PreferReality || held) {
    order = backups;
    order.emplace_back("awg");
  } else {
    order = {"awg"};
    order.insert(order.end(), backups.begin(), backups.end());
  }

  bool awg_failed = false;
  bool blame = false;
  bool backup_reported = false;
  for (size_t i = 0; i < order.size(); ++i) {
    if (ctx.Done())
      return "";
    const std::string& entry = order[i];
    if (entry == "awg") {
      // The other transport is closed before each try, so only one runs at a time.
      xray().Close();
      // The last argument says whether another entry follows, which shortens the handshake wait in
      // connectAwg.
      AwgOutcome outcome = connectAwg(ctx, cfg, i + 1 < order.size());
      if (outcome.connected) {
        remember([&](zivocore::Memory& m) { return m.AwgWorkedHere(key); });
        return commit(r, ctx, "awg", *outcome.connected) ? entry : "";
      }
      // The blame from the AmneziaWG try is kept until a backup succeeds, and then awgFailedHere
      // decides whether to store a hold.
      blame = outcome.blame;
      awg().Close();
      awg_failed = true;
      continue;
    }
    awg().Close();
    // The backup phase is reported once, and only after AmneziaWG was tried and failed. An order
    // forced to Reality never reports it.
    if (awg_failed && !backup_reported) {
      if (opt_.OnPhase)
        opt_.OnPhase("backup");
      backup_reported = true;
    }
    if (auto s = connectXray(ctx, cfg, entry)) {
      // A hold is recorded only after a backup succeeds, so Reality is put first only where an
      // alternative is known to work.
      awgFailedHere(key, blame);
      // CDN commits under its own name, while reality and xhttp both commit as xray.
      return commit(r, ctx, entry == "cdn" ? "cdn" : "xray", *s) ? entry : "";
    }
    xray().Close();
  }
  return "";
}

// Fails at once without a device key. Otherwise it tries each port, with this host's last good
// port first, and returns connected with the port and timing, or blame when the network appears to
// be at fault.
Manager::AwgOutcome Manager::connectAwg(const base::Context& ctx, const AwgConfig& cfg, bool more) {
  auto key =
      opt_.PrivateKey ? opt_.PrivateKey() : base::Result<base::Key32>(base::Fail("no device key"));
  if (!key) {
    logf("key: {}", key.error());
    note("awgLocalFailed");
    return {};
  }
  const std::string host = cfg.Host.ToString();
  int last = 0;
  memory()->View([&](const zivocore::Memory& m) {
    if (auto it = m.LastGood.find(host); it != m.LastGood.end())
      last = it->second;
  });
  std::vector<const Port*> ports;
  for (const Port& p : cfg.Ports)
    ports.push_back(&p);
  auto good =
      std::find_if(ports.begin(), ports.end(), [&](const Port* p) { return p->Port == last; });
  // Rotating [begin, good, good+1) moves only the last good port to the front and keeps the rest
  // in order. For example, 51820, 443, 8443 with 8443 last good becomes 8443, 51820, 443.
  if (good != ports.end())
    std::rotate(ports.begin(), good, good + 1);

  // A single port with no later transport waits 15 s; when more tries follow, each waits only 5 s.
  const base::Duration wait = ports.size() > 1 || more ? 5s : 15s;
  const zivocore::HandshakeOptions handshake{.probe = opt_.Probe};
  AwgTransport& a = awg();
  int no_handshake = 0;
  for (size_t j = 0; j < ports.size(); ++j) {
    const Port& port = *ports[j];
    logf("trying AmneziaWG port {}/{} ({}{})", j + 1, ports.size(), port.Port,
         port.V3 ? ", 3.x" : "");
    const base::SteadyTime start = clock_.Steady();
    // A port whose tunnel fails to come up counts neither as no handshake nor as blame.
    if (auto up = a.Up(*key, cfg, port); !up) {
      logf("tunnel up failed: {}", up.error());
      continue;
    }
    const int up_ms = Millis(clock_.Steady() - start);
    // With a narrow allowedIps the probe's hosts are not routed into the tunnel, so the check
    // tests the physical path rather than the tunnel; kept as designed.
    const zivocore::HandshakeResult got = zivocore::WaitForHandshake(
        ctx, wait, [&a] { return a.Stats().handshake; }, answers_, handshake);
    // Outcome 0 connects, 1 moves on to the next port, and 2 ends at once with blame. Any other
    // outcome ends without blame.
    switch (got.outcome) {
      case 0: {
        remember([&](zivocore::Memory& m) {
          // try_emplace inserts only for a new host. The callback returns false when the stored
          // port already matches, and true after any change.
          auto [it, added] = m.LastGood.try_emplace(host, port.Port);
          if (!added && it->second == port.Port)
            return false;
          it->second = port.Port;
          return true;
        });
        logf("AmneziaWG connected: upMs={} hsMs={} checkMs={} checkRound={}", up_ms,
             got.timing.HandshakeMs, got.timing.CheckMs, got.timing.CheckRound);
        return {.connected = Success{.port = port.Port, .timing = got.timing}};
      }
      case 1:
        logf("no handshake on port {}", port.Port);
        ++no_handshake;
        break;
      case 2:
        logf("handshake OK but no data gets through: AmneziaWG blocked on this network");
        note("awgBlocked");
        return {.blame = true};
      default:
        return {};
    }
  }
  // Blame needs at least one port that came up without a handshake. If no port came up at all, the
  // failure is taken as local.
  if (no_handshake > 0) {
    note("awgNoHandshake");
    return {.blame = true};
  }
  logf("AmneziaWG failed on this PC, not on the network: no Reality-first hold");
  note("awgLocalFailed");
  return {};
}

// Builds a proxy-core config for plain Reality, for XHTTP over Reality with a copied settings
// block, or for the CDN through a resolved address. It then starts the core and counts the attempt
// as connected only when DataFlows reports a round above zero.
std::optional<Manager::Success> Manager::connectXray(const base::Context& ctx, const AwgConfig& cfg,
                                                     const std::string& mode) {
  // connectAny lists these modes only when Reality is non-null, and xhttp or cdn only when that
  // part is present.
  const ipc::Reality& reality = *cfg.Reality;
  const ipc::Reality* settings = &reality;
  int64_t port = reality.Port;
  ipc::Reality xhttp;
  std::optional<base::IpAddr> cdn;
  if (mode == "xhttp") {
    // The copy keeps the caller's config unchanged while the mode is switched to xhttp.
    xhttp = reality;
    xhttp.Mode = "xhttp";
    settings = &xhttp;
    port = reality.XHTTP->Port;
  } else if (mode == "cdn") {
    port = reality.CDN->Port;
    auto addr = cdnAddress(ctx, cdnHost(*reality.CDN));
    if (!addr) {
      logf("cdn: {}", addr.error());
      note("cdnStartFailed");
      return std::nullopt;
    }
    cdn = *addr;
  }
  auto config = XrayConfig(cfg.Host, settings, cfg.DNS, cfg.Allowed, cdn);
  if (!config) {
    logf("{} config: {}", mode, config.error());
    return std::nullopt;
  }

  // A port of 0 is both logged and returned as 443.
  const int shown = port == 0 ? 443 : static_cast<int>(port);
  if (mode == "cdn")
    logf("trying VLESS + XHTTP via CDN ({}, port {})", cdn->ToString(), shown);
  else if (mode == "xhttp")
    logf("trying VLESS + XHTTP + Reality ({}, port {})", reality.XHTTP->SNI, shown);
  else
    logf("trying VLESS + Reality (port {})", shown);

  XrayTransport& x = xray();
  const base::SteadyTime start = clock_.Steady();
  // In cdn mode the core targets the CDN address; otherwise it targets the server host.
  if (auto started = x.Start(*config, cdn ? *cdn : cfg.Host); !started) {
    logf("{}: {}", mode, started.error());
    // Note names are formed from the mode, such as xhttpStartFailed.
    note(mode + "StartFailed");
    return std::nullopt;
  }
  const int up_ms = Millis(clock_.Steady() - start);
  const base::SteadyTime probe_start = clock_.Steady();
  const int round = zivocore::DataFlows(ctx, answers_, opt_.Probe);
  // A cancelled context returns nothing and notes no failure.
  if (ctx.Done())
    return std::nullopt;
  if (round > 0) {
    const int check_ms = Millis(clock_.Steady() - probe_start);
    logf("{} connected: upMs={} checkMs={} checkRound={}", mode, up_ms, check_ms, round);
    return Success{.port = shown, .timing = {.CheckMs = check_ms, .CheckRound = round}};
  }
  logf("{}: no data gets through", mode);
  note(mode + "Failed");
  return std::nullopt;
}

// Stores the current network id in net_ under the lock, even when it is empty. It prefixes "v3:"
// when any port is 3.x, so holds for 3.x configs stay apart from the others on the same network.
std::string Manager::netKey(const AwgConfig& cfg) {
  std::string id = networkID();
  {
    std::lock_guard lock(mu_);
    net_ = id;
  }
  if (id.empty())
    return "";
  const bool v3 =
      std::any_of(cfg.Ports.begin(), cfg.Ports.end(), [](const Port& p) { return p.V3; });
  return v3 ? "v3:" + id : id;
}

// Stores a hold only when the failure was blamed on the network and the network has a key. The log
// rounds the remaining time to the minute.
void Manager::awgFailedHere(const std::string& key, bool blame) {
  if (!blame || key.empty())
    return;
  const base::WallTime now = clock_.Now();
  zivocore::Hold hold;
  remember([&](zivocore::Memory& m) {
    hold = m.AwgFailedHere(key, now);
    return true;
  });
  logf("network {}: Reality first for {} (strike {})", key,
       base::FormatDuration(base::RoundDuration(hold.Until - now, 1min)), hold.Strikes);
}

// Resolves the CDN host ahead of time and caches its name and address. A failure only logs and
// leaves any earlier cache in place.
void Manager::preResolveCDN(const base::Context& ctx, const AwgConfig& cfg, bool had_run) {
  if (cfg.Reality == nullptr || !cfg.Reality->CDN)
    return;
  const std::string host = cdnHost(*cfg.Reality->CDN);
  if (host.empty())
    return;
  {
    std::lock_guard lock(mu_);
    // The earlier run's dynamic kill-switch rules are still in place: a look-up now could be
    // blocked, so a cached address is kept.
    if (had_run && cdn_name_ == host && cdn_addr_)
      return;
  }
  auto addr = resolveCDN(ctx, host, opt_.Resolve);
  if (!addr) {
    logf("cdn: {} (before the kill switch)", addr.error());
    return;
  }
  std::lock_guard lock(mu_);
  cdn_name_ = host;
  cdn_addr_ = *addr;
}

// Answers from the cache only when it holds this same host. Otherwise it resolves anew and does
// not store the result.
base::Result<base::IpAddr> Manager::cdnAddress(const base::Context& ctx, const std::string& host) {
  {
    std::lock_guard lock(mu_);
    if (cdn_name_ == host && cdn_addr_)
      return *cdn_addr_;
  }
  return resolveCDN(ctx, host, opt_.Resolve);
}

}  // namespace zivo::engine
