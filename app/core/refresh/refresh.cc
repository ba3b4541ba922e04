/*
 * Keeps the controller's server list, routing hints, direct-app rules and signed configuration
 * current from the backend, and keeps per-session traffic statistics on a timer. Server-list and
 * configuration refreshes go through flight objects kept in a RefreshFlights that is made on first
 * use, and configRefresh reads whether the config flight is running. Each coroutine takes a
 * LifetimeToken first and, after every await, stops without touching the controller once that
 * token reports it gone. Session statistics are tied to a session number that starting or stopping
 * bumps, so ticks and reads begun for an older session drop their results. Texts the controller
 * accepts are also written to prefs.
 */
#include "app/core/refresh/refresh.h"

#include <algorithm>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/core/envelope/sealed_store.h"
#include "app/core/records/records.h"
#include "app/core/v1/api_client.h"

namespace zivo::app {
namespace {

using nlohmann::json;

// Cap on one tick's byte difference, 2^62.
constexpr std::int64_t kMaxRate = std::int64_t{1} << 62;

// Without a prefs store the write is dropped.
void Put(AppController& c, std::string_view key, std::string text) {
  if (c.prefs)
    c.prefs->Set(key, std::move(text));
}

// A choice that no visible server has any more falls back to the automatic one.
void KeepChoiceVisible(AppController& c) {
  // "auto" is the automatic choice and is never reset.
  if (c.chosenServer == "auto")
    return;
  const bool visible = std::ranges::any_of(
      c.visibleServers, [&](const ServerEntry& e) { return e.id == c.chosenServer; });
  if (!visible)
    c.chosenServer = "auto";
}

// The body of a 200 whose text decodes as JSON of the wanted shape.
Task<std::optional<std::string>> GetJson(AppController& c, std::string base,
                                         std::optional<std::string> token, std::string path,
                                         bool wantList) {
  // Yields none on a failed call, any status other than 200, or JSON of the other shape; otherwise
  // the body text as received.
  auto answer =
      co_await c.accountGet(std::move(base), std::move(token), std::move(path), kAccountGetLimit);
  if (!answer || answer->first != 200)
    co_return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which fails both shape checks.
  const json parsed = json::parse(answer->second, nullptr, false);
  if (wantList ? !parsed.is_array() : !parsed.is_object())
    co_return std::nullopt;
  co_return std::move(answer->second);
}

Task<bool> FetchServerList(AppController& c) {
  // Taken before the first await so later checks see whether the controller went away meanwhile.
  const LifetimeToken alive = c.token();
  try {
    const ServerEntry* server = c.accountServer();
    if (!server)
      co_return false;
    std::optional<std::string> text =
        co_await GetJson(c, *server->signupUrl, server->signupToken, "/servers", true);
    // The text is stored only once applyServerList accepts it; the chosen server is then
    // rechecked, since the new list may lack it.
    if (!alive || !text || !c.applyServerList(*text))
      co_return false;
    Put(c, "serversJson", std::move(*text));
    KeepChoiceVisible(c);
    c.notifyChanged();
    co_return true;
  } catch (const std::exception& e) {
    // Logged only while the controller is alive.
    if (alive)
      Log(std::string("server list refresh: ") + e.what());
    co_return false;
  }
}

using HostPairs = std::map<std::string, std::string>;
// With duplicate ids, emplace keeps the first entry's host.
HostPairs HostsById(const std::vector<ServerEntry>& servers) {
  HostPairs out;
  for (const ServerEntry& e : servers)
    out.emplace(e.id, e.host);
  return out;
}

// Starts from the ports set in the flights; each unset one becomes a lambda over the controller's
// API client or store, captured as raw pointers, that fails or gives none when that object is
// missing.
ConfigPorts PortsOf(AppController& c) {
  ConfigPorts p = refreshFlightsOf(c).ports;
  ApiClient* api = c.api.get();
  SealedConfigStore* store = c.configStore.get();
  if (!p.fetchFallback)
    p.fetchFallback = [api]() -> Task<std::optional<SignedEnvelope>> {
      if (!api)
        co_return std::nullopt;
      co_return co_await api->fetchFallbackV1();
    };
  if (!p.registerApiKey)
    p.registerApiKey = [api](std::string key) -> Task<base::Result<bool>> {
      if (!api)
        co_return base::Fail("no API client");
      co_return co_await api->registerApiKey(std::move(key));
    };
  if (!p.fetchConfig)
    p.fetchConfig = [api]() -> Task<base::Result<std::optional<SignedEnvelope>>> {
      if (!api)
        co_return base::Fail("no API client");
      co_return co_await api->fetchConfigV1();
    };
  if (!p.storedIssuedAt)
    p.storedIssuedAt = [store]() -> Task<std::optional<std::int64_t>> {
      if (!store)
        co_return std::nullopt;
      auto stored = co_await store->loadSealedBundle();
      if (!stored || !*stored)
        co_return std::nullopt;
      co_return (*stored)->issuedAt();
    };
  return p;
}

// Signed up when some prefs key listed under "addr:" ends with ":" and the device's public key.
bool SignedUp(const AppController& c) {
  if (!c.prefs)
    return false;
  const std::string suffix = ":" + c.devicePublicKey;
  return std::ranges::any_of(c.prefs->Keys("addr:"),
                             [&](const std::string& k) { return k.ends_with(suffix); });
}

// The steps after the fetch; false when the configuration was not applied.
Task<bool> ApplyConfig(AppController& c, ConfigPorts ports, const LifetimeToken& alive) {
  // The order is register the key, fetch, compare with the stored issue time, apply; Result
  // failures are logged, while a false or empty answer stops quietly.
  if (c.devicePublicKey.empty() || !SignedUp(c))
    co_return false;
  base::Result<bool> registered = co_await ports.registerApiKey(c.devicePublicKey);
  if (!alive)
    co_return false;
  if (!registered) {
    Log("config v1: " + registered.error().Text());
    co_return false;
  }
  if (!*registered)
    co_return false;
  base::Result<std::optional<SignedEnvelope>> fetched = co_await ports.fetchConfig();
  if (!alive)
    co_return false;
  if (!fetched) {
    Log("config v1: " + fetched.error().Text());
    co_return false;
  }
  if (!*fetched)
    co_return false;
  const SignedEnvelope& fresh = **fetched;
  // The store keeps the newer of two configurations; a replayed older answer must not roll the
  // servers back either.
  const std::optional<std::int64_t> stored = co_await ports.storedIssuedAt();
  if (!alive)
    co_return false;
  // Only a strictly older answer is refused: stored 100 and fresh 100 still applies.
  if (stored && *stored > fresh.issuedAt()) {
    Log("config v1: older than the stored configuration");
    co_return false;
  }
  const json& payload = fresh.payload;

  // notice2 wins unless it is null; otherwise notice; with neither, storeNotice receives a null
  // value.
  json notice;
  if (auto it = payload.find("notice2"); it != payload.end() && !it->is_null())
    notice = *it;
  else if (auto it2 = payload.find("notice"); it2 != payload.end())
    notice = *it2;
  c.storeNotice(notice);

  // Hosts are captured before applying so a change of the current server's address can be
  // detected.
  const HostPairs before = HostsById(c.visibleServers);
  // A missing servers key gives "[]"; the replace handler turns invalid UTF-8 into replacement
  // characters instead of throwing.
  const std::string servers =
      payload.value("servers", json::array()).dump(-1, ' ', false, json::error_handler_t::replace);
  if (c.applyServerList(servers))
    Put(c, "serversJson", servers);
  // While connecting, if the current server keeps its id but its non-empty host changed, the user
  // is shown a new-address hint.
  if (c.state == ConnState::connecting && c.currentServer) {
    const HostPairs after = HostsById(c.visibleServers);
    const auto was = before.find(c.currentServer->id);
    const auto is = after.find(c.currentServer->id);
    if (was != before.end() && is != after.end() && !was->second.empty() && !is->second.empty() &&
        was->second != is->second)
      c.stageHint = "hintNewAddress";
  }
  // realityId is stored only when it is a non-empty text.
  if (auto device = payload.find("device"); device != payload.end() && device->is_object()) {
    auto id = device->find("realityId");
    if (id != device->end() && id->is_string() && !id->get<std::string>().empty())
      Put(c, "realityId", id->get<std::string>());
  }
  KeepChoiceVisible(c);
  // v1At records when a configuration was last applied.
  if (c.prefs)
    c.prefs->Set("v1At", c.nowMs());
  c.notifyChanged();
  co_return true;
}

// One run of the configuration flight; `done` is what configRefresh hands out.
Task<bool> ConfigRun(AppController& c, Refresh done) {
  bool ok = false;
  try {
    ok = co_await refreshConfigV1(c);
  } catch (...) {
    done.Set(false);
    throw;
  }
  done.Set(ok);
  co_return ok;
}

// Example: now 1000 and before 400 give 600; a count that fell, as with a new tunnel, gives 0. The
// unsigned subtraction avoids signed overflow when the operands are far apart.
std::int64_t Rate(std::int64_t now, std::int64_t before) {
  if (now <= before)
    return 0;
  // Exact: the true difference lies in (0, 2^64).
  const std::uint64_t d = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(before);
  return d > static_cast<std::uint64_t>(kMaxRate) ? kMaxRate : static_cast<std::int64_t>(d);
}

void ArmTick(AppController& c, std::uint64_t session) {
  // The callback re-arms the timer before spawning the tick, so ticks continue each period until
  // the session number changes or the controller goes.
  c.statsTimer.Start(kStatsPeriod, [&c, session, alive = c.token()] {
    if (!alive || refreshFlightsOf(c).session != session)
      return;
    ArmTick(c, session);
    spawn(sessionTick(c));
  });
}

Task<void> ReadConnectedSince(AppController& c, std::uint64_t session) {
  const LifetimeToken alive = c.token();
  Answer<std::optional<std::int64_t>> since = co_await c.bridge().connectedSince();
  if (!alive || refreshFlightsOf(c).session != session || !since || !*since ||
      c.state != ConnState::connected)
    co_return;
  // Example: now 65000 ms and connected since 5000 ms give 60 s; the duration only grows, never
  // shrinks.
  const std::chrono::seconds up{(c.nowMs() - **since) / 1000};
  if (up > c.sessionDuration)
    c.sessionDuration = up;
}

}  // namespace

// Made on first use and kept on the controller for later calls.
RefreshFlights& refreshFlightsOf(AppController& c) {
  if (!c.refreshFlights)
    c.refreshFlights = std::make_shared<RefreshFlights>();
  return *c.refreshFlights;
}

Task<bool> refreshServerList(AppController& c) {
  return refreshFlightsOf(c).serverList.Run([&c] { return FetchServerList(c); });
}

// Works on a copy of the account server, so the await does not depend on the pointed-to entry;
// lastProfileRefreshAt is set before the call, so a failed attempt still counts.
Task<void> refreshProfile(AppController& c, SignUp signUp) {
  const ServerEntry* found = c.accountServer();
  if (!found || c.devicePublicKey.empty())
    co_return;
  const LifetimeToken alive = c.token();
  const ServerEntry server = *found;
  c.lastProfileRefreshAt = c.nowMs();
  AccountResult<AccountProfile> profile = co_await signUp(c, server, c.devicePublicKey);
  if (!alive)
    co_return;
  if (!profile) {
    Log("profile refresh failed: " + profile.error().Text());
    co_return;
  }
  c.storeServerAddress(server, *profile);
}

Task<std::optional<std::string>> getHints(AppController& c, std::string base,
                                          std::optional<std::string> token) {
  return GetJson(c, std::move(base), std::move(token), "/hints", false);
}

Task<std::optional<std::string>> getDirectApps(AppController& c, std::string base,
                                               std::optional<std::string> token) {
  return GetJson(c, std::move(base), std::move(token), "/direct-apps", false);
}

// The server list comes first, then hints, then direct-app rules, each stored only when accepted;
// the config refresh is spawned and pingAll awaited even without an account server.
Task<void> refreshHintsAndDirectApps(AppController& c, std::function<Task<void>()> pingAll) {
  const LifetimeToken alive = c.token();
  if (const ServerEntry* server = c.accountServer()) {
    const std::string base = *server->signupUrl;
    const std::optional<std::string> token = server->signupToken;
    co_await refreshServerList(c);
    if (!alive)
      co_return;
    std::optional<std::string> hints = co_await getHints(c, base, token);
    if (!alive)
      co_return;
    if (hints && c.applyRoutingHints(hints))
      Put(c, "hints", std::move(*hints));
    std::optional<std::string> apps = co_await getDirectApps(c, base, token);
    if (!alive)
      co_return;
    if (apps) {
      if (std::optional<DirectAppsRules> rules = loadDirectApps(*apps)) {
        c.directApps = std::move(rules);
        Put(c, "directAppsJson", std::move(*apps));
      }
    }
    c.notifyChanged();
  }
  spawn(refreshConfigOnce(c));
  if (pingAll)
    co_await pingAll();
}

// The fallback bundle is fetched in its own spawned task with a copy of the ports, so it runs
// whether or not the configuration applies.
Task<bool> refreshConfigV1(AppController& c) {
  const LifetimeToken alive = c.token();
  ConfigPorts ports = PortsOf(c);
  spawn([](AppController& c, ConfigPorts ports, LifetimeToken alive) -> Task<void> {
    std::optional<SignedEnvelope> fallback = co_await ports.fetchFallback();
    if (alive && fallback)
      Put(c, kFallbackBundleKey, std::move(fallback->text));
  }(c, ports, alive));
  try {
    co_return co_await ApplyConfig(c, std::move(ports), alive);
  } catch (const std::exception& e) {
    if (alive)
      Log(std::string("config v1: ") + e.what());
    co_return false;
  }
}

Task<bool> refreshConfigOnce(AppController& c) {
  RefreshFlights& f = refreshFlightsOf(c);
  // The lambda makes a new configDone for the run it starts, and ConfigRun settles that same one.
  return f.config.Run([&c, &f] {
    f.configDone = Refresh();
    return ConfigRun(c, f.configDone);
  });
}

std::optional<Refresh> refreshConfigThrottled(AppController& c) {
  const std::int64_t now = c.nowMs();
  // Inside kConfigThrottleMs of the last accepted request nothing starts and none is returned.
  if (c.lastConfigRefreshAt && now - *c.lastConfigRefreshAt < kConfigThrottleMs)
    return std::nullopt;
  c.lastConfigRefreshAt = now;
  // Run starts the flight at once; the awaiting half is not needed here.
  { Task<bool> unawaited = refreshConfigOnce(c); }
  return refreshFlightsOf(c).configDone;
}

std::optional<Refresh> configRefresh(AppController& c) {
  RefreshFlights& f = refreshFlightsOf(c);
  // None while no config flight is running.
  if (!f.config.running())
    return std::nullopt;
  return f.configDone;
}

void startSessionStats(AppController& c) {
  c.statsTimer.Cancel();
  RefreshFlights& flights = refreshFlightsOf(c);
  // Bumping the session makes ticks and reads from the previous session drop their results.
  const std::uint64_t session = ++flights.session;
  // The session this one follows (a switch, a failover, a repair) ended without a disconnect:
  // its bytes are kept, unless a tick already kept them when the new tunnel's counts began,
  // and then what the counts hold is this session's.
  if (!std::exchange(flights.countsRestarted, false))
    c.endSessionTraffic();
  // Duration and rates start from zero for the new session.
  c.sessionDuration = {};
  c.rxRate = c.txRate = 0;
  ArmTick(c, session);
  spawn(ReadConnectedSince(c, session));
}

void stopSessionStats(AppController& c) {
  c.statsTimer.Cancel();
  // Pending ticks and reads see a changed session number and drop their results.
  ++refreshFlightsOf(c).session;
  c.rxRate = c.txRate = 0;
}

Task<void> sessionTick(AppController& c) {
  const LifetimeToken alive = c.token();
  const std::uint64_t session = refreshFlightsOf(c).session;
  // The duration advances before the stats call, so it counts even when that call fails.
  c.sessionDuration += kStatsPeriod;
  Answer<Traffic> stats = co_await c.bridge().getStats();
  if (!alive || refreshFlightsOf(c).session != session)
    co_return;
  if (stats) {
    // A count below the last one is a new tunnel's: the finished tunnel's bytes are kept first.
    if (stats->rx < c.sessionRx || stats->tx < c.sessionTx)
      refreshFlightsOf(c).countsRestarted = true;
    // Each falling counter adds its previous value to the lifetime bytes before the new counts
    // replace it.
    if (stats->rx < c.sessionRx)
      c.addLifetimeBytes(c.sessionRx);
    if (stats->tx < c.sessionTx)
      c.addLifetimeBytes(c.sessionTx);
    c.rxRate = Rate(stats->rx, c.sessionRx);
    c.txRate = Rate(stats->tx, c.sessionTx);
    c.sessionRx = stats->rx;
    c.sessionTx = stats->tx;
  }
  // Bumped on every tick that survives the session check, whether or not stats arrived.
  c.tick.Set(c.tick.value() + 1);
}

}  // namespace zivo::app
