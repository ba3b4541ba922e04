/*
 * Drives a VPN connect from the user's tap to the service's "connect" call, and handles its
 * failures. startConnection picks a server, bumps `attemptSeq` and hands off to runAttempt.
 * runAttempt gets the device address, refreshes config, builds routes and sends the arguments that
 * buildConnectArgs assembles. attemptFailed then ends the connect, or restarts it on a Reality
 * fallback server. Each awaited step rechecks the controller's lifetime token, `attemptSeq` and
 * `userStopped`, because a newer attempt, a stop or the controller's end can happen during any
 * await. The pluggable ConnectPorts come from the installed ConnectFlow, or from one shared set of
 * no-op ports when none is installed.
 */
#include "app/core/connect/connect.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>

#include "app/core/choice/choice.h"
#include "app/core/connect/internal.h"
#include "app/core/reports/reports.h"
#include "app/core/routes/routes.h"
#include "base/bounds/bounds.h"
#include "base/format/format.h"

namespace zivo::app {

namespace internal {

// Without an installed flow, every controller gets the same function-local static set of no-op
// ports, so nothing set on it belongs to one controller.
ConnectPorts& portsOf(AppController& c) {
  if (c.connectFlow)
    return c.connectFlow->ports;
  static ConnectPorts none = noFlowPorts();
  return none;
}

// Ports for a controller with no flow: refreshes answer false or nothing, stats and daily pings do
// nothing, and sign-up fails as errSignupUnreachable.
ConnectPorts noFlowPorts() {
  ConnectPorts p{
      .refreshServerList = [](AppController&) -> Task<bool> { co_return false; },
      .refreshConfigOnce = [](AppController&) -> Task<bool> { co_return false; },
      .refreshConfigThrottled = [](AppController&) -> std::optional<Refresh> { return {}; },
      .configRefresh = [](AppController&) -> std::optional<Refresh> { return {}; },
      .startSessionStats = [](AppController&) {},
      .stopSessionStats = [](AppController&) {},
      .signUpDevice = [](AppController&, ServerEntry, std::string) -> Task<SignUpResult> {
        co_return std::unexpected(AccountApiError{"errSignupUnreachable", "no account API client"});
      },
      .sendDailyActive = [](AppController&) {},
      .verifyFallbackBundle = [](AppController&, std::string_view) -> EnvelopeCheck {
        return std::optional<SignedEnvelope>();
      },
      .builtInFallbackBundle = [](AppController&) -> Task<std::optional<SignedEnvelope>> {
        co_return std::nullopt;
      },
      .reachable = [](std::string) -> Task<bool> { co_return false; },
  };
  // Only `sendReport` has a real default, so it is the one port that still acts here.
  fillDefaults(p);
  return p;
}

// Fills only ports the caller left empty, so a supplied `sendReport` is kept.
void fillDefaults(ConnectPorts& p) {
  if (!p.sendReport)
    p.sendReport = [](AppController& c, std::string name, nlohmann::json extras) {
      spawn(sendConnectReport(c, std::move(name), std::move(extras)));
    };
}

// Also forgets the retry count and retry server, so a later retry cycle starts from zero.
void cancelRetryTimers(AppController& c) {
  c.watchdog.Cancel();
  c.retryTimer.Cancel();
  c.retryCount = 0;
  c.retryServer.reset();
}

// Looks only in `visibleServers`, so a server that is hidden gives nullptr even if `allServers`
// holds it.
const ServerEntry* visibleById(const AppController& c, std::string_view id) {
  for (const ServerEntry& e : c.visibleServers)
    if (e.id == id)
      return &e;
  return nullptr;
}

// `runSeq` goes to 0 first so no service text that arrives during the call is taken as the current
// attempt's; `disconnecting` counts calls in flight and drops only if the controller still exists.
Task<Answer<void>> sendDisconnect(AppController& c) {
  const LifetimeToken alive = c.token();
  c.runSeq = 0;
  ++c.disconnecting;
  Answer<void> answer = co_await c.bridge().disconnect();
  // The service ends the run before it answers, so nothing of the ended run comes after this.
  if (alive)
    --c.disconnecting;
  co_return answer;
}

// `ownDisconnect` set before the call marks the "disconnected" this run end produces as the app's
// own, not a user stop.
void endServiceRun(AppController& c) {
  c.ownDisconnect = true;
  spawn([](AppController& c) -> Task<void> {
    const LifetimeToken alive = c.token();
    auto answer = co_await sendDisconnect(c);
    if (!alive || answer)
      co_return;
    // Not taken: no "disconnected" will answer it.
    Log("disconnect failed: " + answer.error().Text());
    c.ownDisconnect = false;
  }(c));
}

}  // namespace internal

namespace {

using namespace std::chrono_literals;
using internal::portsOf;

// Why an attempt failed: an account API error, or any other failure as its text.
struct Failure {
  // Set only when the account API (sign-up) failed; the attempt's error code then comes from it.
  std::optional<AccountApiError> account;
  std::string text;
};
template <class T>
using Step = std::expected<T, Failure>;

std::vector<std::string> splitDns(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string part(base::TrimSpace(text.substr(start, end - start)));
    if (!part.empty())
      out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

bool isDottedIpv4(std::string_view text) {
  int groups = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find('.', i);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view group = text.substr(i, end - i);
    if (group.empty() ||
        !std::all_of(group.begin(), group.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return false;
    ++groups;
    i = end + 1;
  }
  return groups == 4;
}

// A server-list JSON value as a channel value: objects as maps with text keys, numbers as they
// were written (integers as int32 when they fit).
ChannelValue FromJson(const nlohmann::json& v) {
  // Null and other types become an empty ChannelValue.
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
      // Unsigned values above INT64_MAX are clamped to INT64_MAX before the int32 check.
      const std::int64_t n = v.is_number_unsigned()
                                 ? static_cast<std::int64_t>(
                                       std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX))
                                 : v.get<std::int64_t>();
      if (n >= INT32_MIN && n <= INT32_MAX)
        return static_cast<std::int32_t>(n);
      return n;
    }
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      ChannelList list;
      for (const auto& item : v)
        list.push_back(FromJson(item));
      return list;
    }
    case nlohmann::json::value_t::object: {
      ChannelMap map;
      for (const auto& [key, item] : v.items())
        map.emplace(key, FromJson(item));
      return map;
    }
    default:
      return {};
  }
}

ChannelValue TextMap(const StringMap& m) {
  ChannelMap out;
  for (const auto& [k, v] : m)
    out.emplace(k, v);
  return out;
}

ChannelValue OrNull(const std::optional<std::string>& text) {
  return text ? ChannelValue(*text) : ChannelValue();
}

// One `awgAlt` entry: a port with its own client address, decoy (or null) and AWG parameters.
ChannelValue AwgPortMap(std::int64_t port, const std::string& clientAddress,
                        const std::optional<std::string>& decoy, const StringMap& awg) {
  return ChannelMap{{"port", static_cast<std::int32_t>(port)},
                    {"clientAddress", clientAddress},
                    {"decoy", OrNull(decoy)},
                    {"awg", TextMap(awg)}};
}

// The address of this device in the server's tunnel.
Task<Step<std::string>> deviceAddressFor(AppController& c, ServerEntry s) {
  const LifetimeToken alive = c.token();
  if (s.realityOnly)
    co_return s.clientAddress.empty() ? "10.8.0.2/32" : s.clientAddress;
  // Without a sign-up URL the listed client address is used as is, even if empty.
  if (!s.signupUrl || s.signupUrl->empty())
    co_return s.clientAddress;
  auto key = co_await c.bridge().getPublicKey();
  if (!alive)
    co_return std::unexpected(Failure{{}, "controller gone"});
  if (!key)
    co_return std::unexpected(Failure{{}, key.error().Text()});
  if (key->empty())
    co_return std::unexpected(Failure{{}, "no device key"});
  // Stored addresses are keyed by server id and device key, so a new device key means a new
  // sign-up.
  c.devicePublicKey = *key;
  if (auto stored = c.prefs->GetString("addr:" + s.id + ":" + *key))
    co_return *stored;
  // Servers sharing the same sign-up URL share one registration: a sibling's address is reused and
  // copied under this server's key, so the lookup above finds it next time.
  for (const ServerEntry& other : c.allServers) {
    if (other.id == s.id || other.signupUrl != s.signupUrl)
      continue;
    if (auto stored = c.prefs->GetString("addr:" + other.id + ":" + *key)) {
      c.prefs->Set("addr:" + s.id + ":" + *key, *stored);
      co_return *stored;
    }
  }
  Task<SignUpResult> signUp = portsOf(c).signUpDevice(c, s, *key);
  SignUpResult profile = co_await std::move(signUp);
  if (!alive)
    co_return std::unexpected(Failure{{}, "controller gone"});
  // Only sign-up failures carry the account error, which lets attemptFailed choose a Reality
  // fallback.
  if (!profile)
    co_return std::unexpected(Failure{profile.error(), profile.error().Text()});
  c.storeServerAddress(s, *profile);
  co_return profile->address;
}

// At most once per run, and only while no configuration refresh ever succeeded: one refresh
// before the connect, so a fresh install connects with the backend's current settings.
Task<ServerEntry> refreshConfigBeforeConnect(AppController& c, ServerEntry s) {
  const LifetimeToken alive = c.token();
  const std::int64_t now = c.nowMs();
  // Skipped if already tried this run, if the server is Reality-only, if `v1At` is stored, or if a
  // failed try is under a day old (86,399,999 ms or less).
  if (c.configRefreshTried || s.realityOnly || c.prefs->Get("v1At") ||
      base::AgeSince(c.prefs->GetInt("v1Tried"), now) <= 86'399'999)
    co_return s;
  c.configRefreshTried = true;
  // A timeout or a false answer both count as failure and record the try time below.
  auto ok = co_await withTimeout(portsOf(c).refreshConfigOnce(c), kConfigRefreshWait);
  if (!alive)
    co_return s;
  if (ok && *ok) {
    if (c.stageHint == "hintNewAddress")
      c.stageHint.reset();
    // On success the visible entry with the same id is returned, carrying the refreshed settings;
    // runAttempt then switches to it.
    if (const ServerEntry* fresh = internal::visibleById(c, s.id))
      co_return *fresh;
    co_return s;
  }
  c.prefs->Set("v1Tried", c.nowMs());
  co_return s;
}

Task<void> watchdogFired(AppController& c, ServerEntry server, std::int64_t seq) {
  const LifetimeToken alive = c.token();
  // The attempt's number stands for "the same server object": a newer attempt to an equal
  // server is another attempt.
  const auto holds = [&] {
    // Equal servers compare equal, so `attemptSeq` is what separates a newer attempt to the same
    // server from this one.
    return c.state == ConnState::connecting && c.currentServer == server && c.attemptSeq == seq;
  };
  if (!holds())
    co_return;
  const bool permitted = co_await c.bridge().vpnPermitted();
  if (!alive || !holds())
    co_return;
  // Permission granted but no answer makes a no-response error; without permission the watchdog
  // starts another full period instead.
  if (permitted)
    onVpnStateEvent(c, "error:errNoResponse");
  else
    armConnectWatchdog(c, server);
}

// The Reality-only servers of the fallback bundle, those with the failed server's id first;
// kept as `fallbackServers`.
Task<std::optional<ServerEntry>> realityFallbackServer(AppController& c, ServerEntry failed) {
  const LifetimeToken alive = c.token();
  ConnectPorts& ports = portsOf(c);
  std::optional<SignedEnvelope> bundle;
  // A stored bundle that fails verification is logged and deleted, so the built-in bundle is used
  // now and later.
  if (auto stored = c.prefs->GetString("fallbackBundle")) {
    EnvelopeCheck checked = ports.verifyFallbackBundle(c, *stored);
    if (!checked) {
      Log(checked.error().Text());
      c.prefs->Remove("fallbackBundle");
    } else {
      bundle = std::move(*checked);
    }
  }
  if (!bundle) {
    Task<std::optional<SignedEnvelope>> builtIn = ports.builtInFallbackBundle(c);
    bundle = co_await std::move(builtIn);
    if (!alive || !bundle)
      co_return std::nullopt;
  }
  std::vector<ServerEntry> first, rest;
  const auto servers = bundle->payload.find("servers");
  if (servers != bundle->payload.end() && servers->is_array())
    for (const auto& item : *servers) {
      auto entry = parseServerEntry(item);
      // Keeps only Reality-only entries that carry a Reality object.
      if (!entry || !entry->realityOnly || !entry->reality || !entry->reality->is_object())
        continue;
      (entry->id == failed.id ? first : rest).push_back(std::move(*entry));
    }
  first.insert(first.end(), rest.begin(), rest.end());
  // Stored even when empty, which replaces any earlier fallback list.
  c.fallbackServers = std::move(first);
  if (c.fallbackServers.empty())
    co_return std::nullopt;
  co_return c.fallbackServers.front();
}

// A connect that ends in an error while a run of the service may still go on (an earlier
// attempt's, still trying, or the tunnel that a switch was to replace): the run ends before the
// error shows, and the session with it.
void EndWithError(AppController& c) {
  // Timers go first so no retry or watchdog fires while the run is being ended.
  internal::cancelRetryTimers(c);
  c.triedServers.clear();
  internal::endServiceRun(c);
  c.endSessionTraffic();
  portsOf(c).stopSessionStats(c);
}

// The end of a failed attempt `seq`, unless a newer one has replaced it.
Task<void> attemptFailed(AppController& c, Failure failure, ServerEntry server, std::int64_t seq) {
  const LifetimeToken alive = c.token();
  // A failure from an attempt that a newer one replaced leaves no trace.
  if (!alive || c.attemptSeq != seq)
    co_return;
  c.preparing = false;
  // A step that failed after the user stopped leaves no error.
  const auto stoppedMeanwhile = [&] {
    if (!c.userStopped)
      return false;
    c.state = ConnState::disconnected;
    c.notifyChanged();
    return true;
  };
  if (stoppedMeanwhile())
    co_return;
  if (failure.account) {
    const AccountApiError& error = *failure.account;
    // Only for a server that is not Reality-only, so a fallback that itself fails to sign up
    // cannot chain further.
    if (error.code == "errSignupUnreachable" && !server.realityOnly) {
      auto fallback = co_await realityFallbackServer(c, server);
      // The await may have let a newer attempt or a stop happen, so both are rechecked.
      if (!alive || c.attemptSeq != seq || stoppedMeanwhile())
        co_return;
      if (fallback) {
        Log(fmt::format("sign-up unreachable ({}): Reality fallback via {}", error.Text(),
                        fallback->id));
        // Passing a server makes startConnection treat this as a failover: it does not reset
        // `userStopped` and adds one to `failovers` when a tap started the connect.
        co_await startConnection(c, std::move(*fallback));
        co_return;
      }
    }
    Log("sign-up failed: " + error.Text());
    EndWithError(c);
    c.state = ConnState::error;
    c.errorCode = error.code;
    c.stageHint.reset();
    c.notifyChanged();
    // The error shows at once; refineConnectError runs separately and may change it afterwards.
    spawn(refineConnectError(c, error.code));
    co_return;
  }
  Log("connect failed: " + failure.text);
  EndWithError(c);
  c.state = ConnState::error;
  // Every non-account failure, including exceptions, shows as errTunnelPc.
  c.errorCode = "errTunnelPc";
  c.stageHint.reset();
  c.notifyChanged();
}

// Steps from the device address to the watchdog. Gives the failure and the attempt's server,
// or none when it ended (sent, replaced or stopped).
struct Outcome {
  std::optional<Failure> failure;
  // The server the attempt ended on, the refreshed entry once the config step has run, so a
  // fallback and the log see current settings.
  ServerEntry server;
};

Task<Outcome> runAttempt(AppController& c, std::shared_ptr<ConnectFlow> flow, ServerEntry s,
                         std::int64_t seq) {
  const LifetimeToken alive = c.token();
  ServerChoice& choice = *flow->choice;
  // A replaced attempt ends silently; a stop by the user ends the attempt before "connect" is
  // sent, wherever it waits.
  const auto replaced = [&] { return !alive || c.attemptSeq != seq; };
  const auto stopped = [&] {
    if (!c.userStopped)
      return false;
    c.preparing = false;
    c.state = ConnState::disconnected;
    c.notifyChanged();
    return true;
  };
  // Returning `out` with no failure means the attempt ended by itself (sent, replaced or stopped),
  // so startConnection does nothing more.
  Outcome out{std::nullopt, s};
  try {
    // Each step goes through timedStep under a name, from "regMs" to "sitesMs".
    Task<Step<std::string>> address_task = timedStep(c, deviceAddressFor(c, s), "regMs");
    Step<std::string> address = co_await std::move(address_task);
    if (replaced())
      co_return out;
    if (!address) {
      out.failure = std::move(address.error());
      co_return out;
    }
    Task<ServerEntry> refresh = timedStep(c, refreshConfigBeforeConnect(c, s), "cfgMs");
    ServerEntry t = co_await std::move(refresh);
    out.server = t;
    // The address step checks only for replacement; a user stop during it is caught here.
    if (replaced() || stopped())
      co_return out;
    // A refreshed entry replaces the current server, and the retry server too when it pointed at
    // the same id.
    if (t != s) {
      if (c.retryServer && c.retryServer->id == s.id)
        c.retryServer = t;
      c.currentServer = t;
    }
    const std::vector<std::string> dnsList = splitDns(dnsForServer(c, t));
    std::optional<std::string> countryRoutes;
    // In sites-only mode no country routes are fetched, and siteRoutes gets nullopt for them.
    if (!c.sitesOnly) {
      Task<std::optional<std::string>> routes = timedStep(c, allowedIpsForCountry(c), "routesMs");
      countryRoutes = co_await std::move(routes);
      if (replaced() || stopped())
        co_return out;
    }
    Task<std::optional<std::string>> sites =
        timedStep(c,
                  siteRoutes(*flow->resolver, countryRoutes, c.customSites, dnsList, c.sitesOnly,
                             c.enabledSites),
                  "sitesMs");
    const std::optional<std::string> routes = co_await std::move(sites);
    if (replaced() || stopped())
      co_return out;
    c.prepEndAt = c.nowMs();
    ConnectInputs in;
    in.clientAddress = *address;
    // No routes from siteRoutes leaves `allowedIps` empty, which buildConnectArgs sends as null.
    in.allowedIps = allowedIpsWithDns(routes, dnsList);
    co_await choice.applySmartRouting();
    if (replaced() || stopped())
      co_return out;
    if (c.connectTapAt > 0)
      Log(fmt::format("connect {}: tunnel start after {} ms", t.id, c.nowMs() - c.connectTapAt));
    c.preparing = false;
    // Reality-only servers always force Reality; for others ServerChoice decides, and the stored
    // Reality id goes along.
    if (t.realityOnly) {
      in.forceReality = true;
    } else {
      in.forceReality = choice.awgOffHere();
      in.realityUuid = c.prefs->GetString("realityId");
    }
    in.dns = dnsForServer(c, t);
    in.preferReality = choice.prefersReality();
    // From here the service's texts are of the run this call starts, not of the one it replaces.
    c.runSeq = 0;
    c.ownDisconnect = false;
    // `connectsInFlight` counts connect calls awaiting their answer; like `disconnecting`, it
    // drops only while the controller exists.
    ++c.connectsInFlight;
    auto answer = co_await c.bridge().connect(buildConnectArgs(t, in, c.nowMs() / 1000));
    if (alive)
      --c.connectsInFlight;
    if (replaced())
      co_return out;
    if (!answer) {
      out.failure = Failure{{}, answer.error().Text()};
      co_return out;
    }
    // A stop that arrived while the call was on its way gets a disconnect here, since the connect
    // itself has already been sent.
    if (c.userStopped) {
      // A stop while the call was on its way: the service may have taken the stop first.
      if (c.state == ConnState::connecting) {
        c.state = ConnState::disconnected;
        c.notifyChanged();
      }
      spawn(internal::sendDisconnect(c));
      co_return out;
    }
    // From here service texts belong to this attempt; the server id is stored and the watchdog
    // waits for the tunnel to come up.
    c.runSeq = seq;
    c.prefs->Set(kConnectServerKey, t.id);
    armConnectWatchdog(c, t);
  } catch (...) {
    // Any exception in the steps becomes a plain failure, which attemptFailed shows as
    // errTunnelPc.
    out.failure = Failure{{}, internal::Describe(std::current_exception())};
  }
  co_return out;
}

}  // namespace

void armConnectWatchdog(AppController& c, const ServerEntry& server) {
  // The closure copies the server and the current `attemptSeq`, so call this only after the
  // attempt's number is set; firing after the controller ended does nothing.
  c.watchdog.Start(kWatchdog, [&c, alive = c.token(), server, seq = c.attemptSeq] {
    if (alive)
      spawn(watchdogFired(c, server, seq));
  });
}

std::optional<std::uint32_t> parseIpv4(std::string_view text) {
  text = base::TrimSpace(text);
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t end = text.find('.', i);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view part = text.substr(i, end - i);
    unsigned n = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() || n > 255)
      return std::nullopt;
    value = value << 8 | n;
    if (++parts > 4)
      return std::nullopt;
    if (end == text.size())
      break;
    i = end + 1;
  }
  if (parts != 4)
    return std::nullopt;
  return value;
}

std::optional<std::string> variantClientAddress(const AwgVariant& variant,
                                                std::string_view clientAddress) {
  const auto before_slash = [](std::string_view s) { return s.substr(0, s.find('/')); };
  const auto address = parseIpv4(before_slash(clientAddress));
  const auto base = parseIpv4(before_slash(variant.subnet));
  if (!address || !base)
    return std::nullopt;
  const std::int64_t offset = static_cast<std::int64_t>(*address) - 0x0A080000;  // 10.8.0.0
  if (offset < 0 || offset > 65535)
    return std::nullopt;
  const std::uint64_t v = static_cast<std::uint64_t>(*base) + static_cast<std::uint64_t>(offset);
  return fmt::format("{}.{}.{}.{}/32", (v >> 24) % 256, (v >> 16) % 256, (v >> 8) % 256, v % 256);
}

// Picks the AWG parameter sets for a time around `switchAt`, first one main. With switchAt 1000
// and window 60: before 940 only current; 940–999 current then next; 1000–1060 next then current;
// after 1060 only next.
std::vector<StringMap> awgParamsForNow(const StringMap& current,
                                       const std::optional<StringMap>& next,
                                       std::optional<std::int64_t> switchAt, std::int64_t windowS,
                                       std::int64_t nowS) {
  if (!next || !switchAt)
    return {current};
  if (nowS < *switchAt - windowS)
    return {current};
  if (nowS < *switchAt)
    return {current, *next};
  if (nowS <= *switchAt + windowS)
    return {*next, current};
  return {*next};
}

std::string dnsForServer(const AppController& c, const ServerEntry& s) {
  if (c.blockAds && s.dnsBlock && !s.dnsBlock->empty())
    return *s.dnsBlock;
  return s.dns;
}

std::optional<std::string> allowedIpsWithDns(const std::optional<std::string>& routes,
                                             const std::vector<std::string>& dnsList) {
  if (!routes)
    return std::nullopt;
  std::vector<std::string> parts{*routes};
  for (const std::string& dns : dnsList)
    if (isDottedIpv4(dns))
      parts.push_back(dns + "/32");
  return fmt::format("{}", fmt::join(parts, ", "));
}

ChannelMap buildConnectArgs(const ServerEntry& s, const ConnectInputs& in, std::int64_t nowS) {
  const std::vector<StringMap> main =
      awgParamsForNow(s.awg, s.awgNext, s.awgSwitchAt, s.awgWindowS, nowS);
  ChannelMap args;
  std::optional<std::string> v3Address;
  // Only the first AWG v3 variant counts. When the client address maps into its subnet, it
  // replaces the main parameters and leaves `awgAlt` empty.
  if (!s.awgV3.empty())
    v3Address = variantClientAddress(s.awgV3.front(), in.clientAddress);
  if (v3Address) {
    const AwgVariant& v3 = s.awgV3.front();
    args["port"] = static_cast<std::int32_t>(v3.port);
    args["clientAddress"] = *v3Address;
    args["awg"] = TextMap(v3.awg);
    args["decoy"] = OrNull(v3.decoy);
    args["awgAlt"] = ChannelList{};
  } else {
    args["port"] = static_cast<std::int32_t>(s.port);
    args["clientAddress"] = in.clientAddress;
    args["awg"] = TextMap(main.front());
    args["decoy"] = OrNull(s.decoy);
    ChannelList alt;
    // Besides the main set, the second set inside a switch window becomes an alternative on the
    // same port, followed by every set of each `awgAlt` variant whose subnet the address maps
    // into.
    for (std::size_t i = 1; i < main.size(); ++i)
      alt.push_back(AwgPortMap(s.port, in.clientAddress, s.decoy, main[i]));
    for (const AwgVariant& v : s.awgAlt) {
      const auto address = variantClientAddress(v, in.clientAddress);
      if (!address)
        continue;
      for (const StringMap& e :
           awgParamsForNow(v.awg, v.awgNext, v.awgSwitchAt, v.awgWindowS, nowS))
        alt.push_back(AwgPortMap(v.port, *address, v.decoy, e));
    }
    args["awgAlt"] = std::move(alt);
  }
  args["name"] = s.name;
  args["host"] = s.host;
  args["serverPublicKey"] = s.serverPublicKey;
  args["dns"] = in.dns;
  args["excluded"] = ChannelList{};
  args["included"] = ChannelList{};
  args["allowedIps"] = OrNull(in.allowedIps);
  if (s.reality && s.reality->is_object()) {
    ChannelValue reality = FromJson(*s.reality);
    // An object always converts to a ChannelMap, so the dereference holds under the check above.
    ChannelMap& map = *reality.If<ChannelMap>();
    // Reality-only servers keep their own uuid; others get the stored Reality id when present.
    if (!s.realityOnly && in.realityUuid)
      map["uuid"] = *in.realityUuid;
    if (s.cdn)
      map["cdn"] = FromJson(*s.cdn);
    if (s.xhttp)
      map["xhttp"] = FromJson(*s.xhttp);
    args["reality"] = std::move(reality);
  } else {
    args["reality"] = ChannelValue();
  }
  args["forceReality"] = in.forceReality;
  args["preferReality"] = in.preferReality;
  return args;
}

void installConnectFlow(AppController& c, ServerChoice& choice, Resolver& resolver,
                        ConnectPorts ports) {
  internal::fillDefaults(ports);
  // The flow keeps pointers to `choice` and `resolver`, so both must outlive the controller's
  // flow.
  c.connectFlow = std::make_shared<ConnectFlow>(ConnectFlow{&choice, &resolver, std::move(ports)});
  // These lambdas capture the controller and the choice by reference and are stored on the
  // controller.
  c.stopVpn = [&c] { return stopVpn(c); };
  // The screens' picks and buttons reach the ranking and the flow through the controller.
  c.choicePorts.bestServer = [&choice] { return choice.bestServer(); };
  c.choicePorts.startConnection = [&c](std::optional<ServerEntry> server) {
    spawn(startConnection(c, std::move(server)));
  };
  c.choicePorts.connectPressed = [&c] { spawn(onConnectPressed(c)); };
  c.choicePorts.pingAllServers = [&choice] { spawn(choice.pingAllServers()); };
}

Task<void> onConnectPressed(AppController& c, std::function<bool()> screenAlive) {
  const LifetimeToken alive = c.token();
  // A paused, disconnected VPN resumes instead of starting a new connect.
  if (c.pausedUntil && c.state == ConnState::disconnected) {
    co_await resumeVpn(c);
    co_return;
  }
  switch (c.state) {
    case ConnState::connecting:
      co_return;
    case ConnState::connected:
      (void)co_await stopVpn(c);
      co_return;
    case ConnState::disconnected:
    case ConnState::error:
      break;
  }
  const bool permitted = co_await c.bridge().vpnPermitted();
  // Nothing starts without VPN permission, or when the screen or controller went away during the
  // check.
  if (!alive || !permitted || !screenAlive())
    co_return;
  spawn(startConnection(c));
}

Task<void> resumeVpn(AppController& c) {
  const LifetimeToken alive = c.token();
  if (!c.pausedUntil)
    co_return;
  // `before` lets a refused resume put the state back. A resume that succeeds is left connecting
  // until the service reports.
  const ConnState before = c.state;
  c.ownDisconnect = false;
  c.state = ConnState::connecting;
  c.notifyChanged();
  auto answer = co_await c.bridge().resume();
  if (!alive || answer)
    co_return;
  // The service did not take the resume: nothing will end the connecting state.
  Log("resume failed: " + answer.error().Text());
  if (c.state == ConnState::connecting) {
    c.state = before;
    c.notifyChanged();
  }
}

Task<Answer<void>> stopVpn(AppController& c) {
  c.userStopped = true;
  c.ownDisconnect = false;  // the stop's "disconnected" shows
  const bool pending = c.retryTimer.pending() || c.failoverWaiting;
  internal::cancelRetryTimers(c);
  c.triedServers.clear();
  // A pending retry or failover wait while connecting moves to disconnected here, before the
  // disconnect call is sent.
  if (pending && c.state == ConnState::connecting) {
    c.state = ConnState::disconnected;
    c.notifyChanged();
  }
  co_return co_await internal::sendDisconnect(c);
}

Task<void> startConnection(AppController& c, std::optional<ServerEntry> server) {
  const LifetimeToken alive = c.token();
  const std::shared_ptr<ConnectFlow> flow = c.connectFlow;
  if (!flow || !flow->choice || !flow->resolver) {
    Log("connect failed: no connect flow");
    co_return;
  }
  ServerChoice& choice = *flow->choice;
  ConnectPorts& ports = flow->ports;
  const bool given = server.has_value();
  // No server means a tap: the tap time, failovers and stop flag reset. A given server after a tap
  // counts as one more failover.
  if (!given) {
    c.connectTapAt = c.nowMs();
    c.failovers = 0;
    c.userStopped = false;
  } else if (c.connectTapAt > 0) {
    c.failovers += 1;
  }
  c.attemptStartAt = c.nowMs();
  c.stepTimings.clear();

  // Up to the attempt's start a newer connect that started meanwhile owns the controller too.
  const std::int64_t entrySeq = c.attemptSeq;
  const auto overtaken = [&] { return !alive || c.attemptSeq != entrySeq; };
  bool setConnecting = false;
  std::optional<ServerEntry> s;
  std::optional<std::string> failed;
  try {
    // A running DNS filter is turned off, then a 400 ms pause follows before connecting.
    if (c.dnsFilterRunning) {
      c.dnsFilterRunning = false;
      (void)co_await c.bridge().setDnsFilter(false);
      if (overtaken())
        co_return;
      co_await sleep(400ms);
      if (overtaken())
        co_return;
    }
    // With no stored server list, the state shows connecting while the list loads, so a quick tap
    // gets feedback; the list refresh is bounded by kServerListWait.
    if (!given && c.prefs && !c.prefs->GetString("serversJson")) {
      if (c.state == ConnState::disconnected || c.state == ConnState::error) {
        c.state = ConnState::connecting;
        c.errorCode.reset();
        c.notifyChanged();
        setConnecting = true;
      }
      Task<std::optional<bool>> list =
          timedStep(c, withTimeout(ports.refreshServerList(c), kServerListWait), "listMs");
      (void)co_await std::move(list);
      if (overtaken())
        co_return;
    }
    // Automatic choice re-ranks the visible servers and, with more than one and no live tunnel,
    // probes them over UDP before `bestServer` picks.
    if (!given && c.chosenServer == "auto") {
      Task<void> net = timedStep(c, choice.applySmartRouting(), "netMs");
      co_await std::move(net);
      if (overtaken())
        co_return;
      std::vector<ServerEntry> ranked = choice.rankServers(c.visibleServers);
      if (ranked.size() > 1 && c.state != ConnState::connected) {
        Task<void> probe = timedStep(c, choice.probeServersUdp(std::move(ranked)), "probeMs");
        co_await std::move(probe);
        if (overtaken())
          co_return;
      }
    }
    // Any exception up to the pick, including from ranking or probing, ends the connect as
    // errTunnelPc below.
    s = given ? std::move(server) : choice.bestServer();
  } catch (...) {
    failed = internal::Describe(std::current_exception());
  }
  if (failed) {
    // A failure before the attempt started ends the connect like one of the attempt's.
    c.preparing = false;
    Log("connect failed: " + *failed);
    c.state = ConnState::error;
    c.errorCode = "errTunnelPc";
    c.stageHint.reset();
    c.notifyChanged();
    co_return;
  }
  // No server to use: a connecting state set only for the list load goes back to disconnected,
  // otherwise the state is left alone.
  if (!s) {
    if (setConnecting && c.state == ConnState::connecting) {
      c.state = ConnState::disconnected;
      c.notifyChanged();
    }
    co_return;
  }

  c.pausedUntil.reset();
  // A tap starts a fresh retry cycle on the picked server. A given server keeps the tried list and
  // retry server, but its timers are still stopped below.
  if (!given) {
    c.triedServers.clear();
    internal::cancelRetryTimers(c);
    c.retryServer = s;
  }
  c.retryTimer.Cancel();
  c.watchdog.Cancel();
  c.currentServer = s;
  // Bumping `attemptSeq` makes every older attempt, watchdog and failure handler find itself
  // replaced.
  const std::int64_t seq = ++c.attemptSeq;
  c.preparing = true;
  c.state = ConnState::connecting;
  c.errorCode.reset();
  c.notifyChanged();

  Outcome out = co_await runAttempt(c, flow, *s, seq);
  // attemptFailed rechecks `seq`, so a failure that a newer attempt overtook does nothing.
  if (out.failure)
    co_await attemptFailed(c, std::move(*out.failure), std::move(out.server), seq);
}

}  // namespace zivo::app
