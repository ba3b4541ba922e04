// The service's state texts, the failover to the next server, the retries and the refined error.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include "app/core/choice/choice.h"
#include "app/core/connect/connect.h"
#include "app/core/connect/internal.h"
#include "base/bounds/bounds.h"
#include "base/format/format.h"
#include "base/setting/setting.h"

namespace zivo::app {

namespace {

using namespace std::chrono_literals;
using internal::cancelRetryTimers;
using internal::portsOf;

constexpr std::array<std::chrono::seconds, kMaxRetries> kRetryDelays = {5s, 15s, 60s};

ServerChoice* choiceOf(AppController& c) {
  return c.connectFlow ? c.connectFlow->choice : nullptr;
}

// A time the wall clock cannot hold reads as one that does not parse, as the screens make a wall
// time of it.
std::int64_t ParseMs(std::string_view text) {
  std::int64_t ms = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
    return 0;
  return base::Within(ms, 0, base::kMaxUnixMs).value_or(0);
}

// The server of the app's last "connect" that the service took, while it is listed.
std::optional<ServerEntry> StoredConnectServer(AppController& c) {
  const std::optional<std::string> id =
      c.prefs ? c.prefs->GetString(kConnectServerKey) : std::nullopt;
  if (!id)
    return std::nullopt;
  for (const ServerEntry& e : c.allServers)
    if (e.id == *id)
      return e;
  return std::nullopt;
}

// "ms" to the step timings, while the connect that the user or the application started is less
// than 180 s old.
void AddTimings(const AppController& c, nlohmann::json& report, bool failure) {
  const std::int64_t now = c.nowMs();
  if (c.connectTapAt <= 0 || now - c.connectTapAt >= kReportTimingsMs)
    return;
  report["ms"] = now - c.connectTapAt;
  if (failure)
    report["attemptMs"] = now - c.attemptStartAt;
  if (!failure || c.prepEndAt >= c.attemptStartAt)
    report["prepMs"] = c.prepEndAt - c.attemptStartAt;
  if (c.failovers > 0)
    report["failovers"] = c.failovers;
  for (const auto& [name, ms] : c.stepTimings)
    report[name] = ms;
}

void AddAwgOff(AppController& c, nlohmann::json& report) {
  if (ServerChoice* choice = choiceOf(c); choice && choice->awgOffHere())
    report["awgOff"] = true;
}

// Without a tunnel the standalone filter keeps blocking ads, once the state has settled.
Task<void> DnsFilterWhileDisconnected(AppController& c) {
  const LifetimeToken alive = c.token();
  co_await sleep(1s);
  if (alive && c.state == ConnState::disconnected)
    co_await c.applyDnsFilter(true);
}

void Connected(AppController& c) {
  if (c.preparing)
    return;  // an earlier run's state must not end the attempt that is preparing
  const bool was = c.state == ConnState::connected;
  const std::int64_t tapAt = c.connectTapAt;
  ServerChoice* choice = choiceOf(c);
  // A tunnel that was up before this run made a connect (an app started with it up) names the
  // server of the last connect, when known, and is no outcome of a connect of this run.
  if (!was && !c.currentServer)
    c.currentServer = StoredConnectServer(c);
  if (!was && (c.attemptSeq > 0 || tapAt > 0)) {
    const std::optional<ServerEntry> server = c.currentServer;
    nlohmann::json report = {{"server", server ? nlohmann::json(server->id) : nlohmann::json()},
                             {"smart", c.smartRouting}};
    if (c.probeAt > 0 && c.nowMs() - c.probeAt < kProbeValidMs)
      report["probeOk"] = fmt::format("{}", fmt::join(c.probeOk, ","));
    AddTimings(c, report, false);
    AddAwgOff(c, report);
    portsOf(c).sendReport(c, "connect_ok", std::move(report));
    if (server && choice)
      choice->rememberServerOutcome(*server, true);
  }
  if (!was)
    c.connectTapAt = 0;
  c.pausedUntil.reset();
  c.state = ConnState::connected;
  c.errorCode.reset();
  c.triedServers.clear();
  cancelRetryTimers(c);
  if (!was) {
    portsOf(c).startSessionStats(c);
    if (tapAt > 0)
      c.recordConnectDay();
    portsOf(c).sendDailyActive(c);
  }
  c.notifyChanged();
}

// One failure of the attempt whose run the service had: it counts once.
void Failed(AppController& c, const std::string& code) {
  c.pausedUntil.reset();
  c.watchdog.Cancel();
  const std::optional<ServerEntry> failed = c.currentServer;
  nlohmann::json report = {{"server", failed ? nlohmann::json(failed->id) : nlohmann::json()},
                           {"error", code}};
  AddTimings(c, report, true);
  AddAwgOff(c, report);
  ConnectPorts& ports = portsOf(c);
  ports.sendReport(c, "connect_fail", std::move(report));
  ServerChoice* choice = choiceOf(c);
  if (code == "errNoResponse") {
    if (failed && choice)
      choice->rememberServerOutcome(*failed, false);
    std::optional<Refresh> refresh = ports.refreshConfigThrottled(c);
    if (auto next = nextFailoverServer(c)) {
      if (!refresh)
        refresh = ports.configRefresh(c);
      if (!refresh)
        spawn(startConnection(c, std::move(*next)));
      else
        spawn(failoverAfterRefresh(c, std::move(*refresh), *failed, std::move(*next)));
      return;
    }
    if (c.retryServer && c.retryCount < kMaxRetries) {
      c.retryTimer.Cancel();
      const auto delay = kRetryDelays[static_cast<std::size_t>(c.retryCount)];
      c.retryCount += 1;
      c.retryTimer.Start(delay, [&c, alive = c.token(), server = *c.retryServer] {
        if (alive)
          retryConnect(c, server);
      });
      // The run the app leaves must not go on trying (nor keep its rules) during the wait.
      internal::endServiceRun(c);
      c.state = ConnState::connecting;
      c.errorCode.reset();
      c.notifyChanged();
      return;
    }
  }
  cancelRetryTimers(c);
  c.triedServers.clear();
  internal::endServiceRun(c);
  c.state = ConnState::error;
  c.errorCode = code;
  c.endSessionTraffic();
  ports.stopSessionStats(c);
  spawn(refineConnectError(c, code));
  if (c.blockAds)
    spawn(c.applyDnsFilter(true));
  c.notifyChanged();
}

// An "error:" text: the failure of the attempt whose run the service has, once; otherwise no
// failure of an attempt in flight, which fails nothing over, retries nothing, reports nothing.
void ServiceError(AppController& c, const std::string& code) {
  // An earlier run's, while an attempt prepares or its "connect" replaces that run, or the one
  // that the app is ending.
  if (c.preparing || c.connectsInFlight > 0 || c.disconnecting > 0)
    return;
  if (c.runSeq != 0 && c.runSeq == c.attemptSeq) {
    c.runSeq = 0;
    Failed(c, code);
    return;
  }
  // Counted already, the connect goes on (a failover waits, a retry is due) or has ended.
  if (c.failoverWaiting || c.retryTimer.pending() || c.state == ConnState::error)
    return;
  // A run that this app did not start (one up before it, or resumed by the service) gave up.
  c.pausedUntil.reset();
  c.watchdog.Cancel();
  cancelRetryTimers(c);
  c.triedServers.clear();
  c.state = ConnState::error;
  c.errorCode = code;
  c.endSessionTraffic();
  portsOf(c).stopSessionStats(c);
  spawn(refineConnectError(c, code));
  c.notifyChanged();
}

std::vector<std::string> UrlsOf(const char* setting, std::vector<std::string> defaults) {
  const std::optional<std::string> v = base::Setting(setting);
  if (!v)
    return defaults;
  std::vector<std::string> out;
  std::string_view text(*v);
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = base::TrimSpace(text.substr(0, comma));
    if (!part.empty())
      out.emplace_back(part);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

Task<bool> AnyReachable(ConnectPorts& ports, const std::vector<std::string>& urls) {
  std::vector<Task<bool>> gets;
  for (const std::string& url : urls)
    gets.push_back(ports.reachable(url));
  const std::vector<bool> answers = co_await whenAll(std::move(gets));
  co_return std::find(answers.begin(), answers.end(), true) != answers.end();
}

}  // namespace

void onVpnStateEvent(AppController& c, const std::string& text) {
  if (text.starts_with("paused:")) {
    c.pausedUntil = ParseMs(std::string_view(text).substr(7));
    c.ownDisconnect = false;
    c.endSessionTraffic();
    c.state = ConnState::disconnected;
    portsOf(c).stopSessionStats(c);
    c.notifyChanged();
    return;
  }
  if (text.starts_with("note:")) {
    portsOf(c).sendReport(
        c, text.substr(5),
        {{"server", c.currentServer ? nlohmann::json(c.currentServer->id) : nlohmann::json()}});
    return;
  }
  if (text.starts_with("phase:")) {
    if (text == "phase:backup" && c.state == ConnState::connecting) {
      c.stageHint = "hintBackup";
      c.notifyChanged();
    }
    return;
  }
  // The state of a run that the app is ending changes nothing; its "disconnected" comes.
  if (c.disconnecting > 0 &&
      (text == "connecting" || text == "connected" || text.starts_with("error:")))
    return;
  if (text != "connecting")
    c.stageHint.reset();
  if (text == "connecting") {
    c.state = ConnState::connecting;
    c.errorCode.reset();
    if (c.stageHint == "hintBackup")
      c.stageHint.reset();
    c.notifyChanged();
  } else if (text == "connected") {
    Connected(c);
  } else if (text == "disconnected") {
    c.runSeq = 0;
    if (c.ownDisconnect) {
      // The answer to an end that the app made itself: the error or the wait stays shown.
      c.ownDisconnect = false;
      c.endSessionTraffic();
      portsOf(c).stopSessionStats(c);
      c.notifyChanged();
      return;
    }
    c.endSessionTraffic();
    c.pausedUntil.reset();
    c.state = ConnState::disconnected;
    portsOf(c).stopSessionStats(c);
    c.sessionDuration = {};
    if (c.reconnectPending) {
      c.reconnectPending = false;
      spawn(startConnection(c));
    }
    if (c.blockAds)
      spawn(DnsFilterWhileDisconnected(c));
    c.notifyChanged();
  } else if (text.starts_with("error:")) {
    ServiceError(c, text.substr(6));
  } else {
    c.notifyChanged();
  }
}

std::optional<ServerEntry> nextFailoverServer(AppController& c) {
  if (!c.currentServer)
    return std::nullopt;
  const ServerEntry& current = *c.currentServer;
  if (current.realityOnly) {
    c.triedServers.insert("fb:" + current.id);
    for (const ServerEntry& e : c.fallbackServers)
      if (!c.triedServers.contains("fb:" + e.id))
        return e;
    return std::nullopt;
  }
  ServerChoice* choice = choiceOf(c);
  if (c.chosenServer != "auto" || !choice)
    return std::nullopt;
  c.triedServers.insert(current.id);
  std::vector<ServerEntry> untried;
  for (const ServerEntry& e : c.visibleServers)
    if (!c.triedServers.contains(e.id))
      untried.push_back(e);
  if (untried.empty())
    return std::nullopt;
  return choice->rankServers(untried).front();
}

Task<void> failoverAfterRefresh(AppController& c, Refresh refresh, ServerEntry failed,
                                ServerEntry next) {
  const LifetimeToken alive = c.token();
  const std::int64_t seq = c.attemptSeq;
  c.failoverWaiting = true;
  (void)co_await withTimeout([](Refresh r) -> Task<bool> { co_return co_await r; }(refresh),
                             kFailoverRefreshWait);
  if (!alive)
    co_return;
  c.failoverWaiting = false;
  // A stop and a new connect to the same server meanwhile leave the state and the server as
  // they were: only the attempt's number tells that the failover was overtaken.
  if (c.userStopped || c.state != ConnState::connecting || c.currentServer != failed ||
      c.attemptSeq != seq)
    co_return;
  const ServerEntry* fresh = internal::visibleById(c, next.id);
  co_await startConnection(c, fresh ? *fresh : next);
}

void retryConnect(AppController& c, const ServerEntry& server) {
  c.triedServers.clear();
  const ServerEntry* fresh = internal::visibleById(c, server.id);
  spawn(startConnection(c, fresh ? *fresh : server));
}

std::string errorForNetwork(std::string_view code, std::string_view net) {
  if ((code == "errNoResponse" || code == "errSignupUnreachable") && net == "none")
    return "errNoInternet";
  return std::string(code);
}

Task<void> refineConnectError(AppController& c, std::string code) {
  const LifetimeToken alive = c.token();
  const InfoMap info = co_await c.bridge().netInfo();
  if (!alive)
    co_return;
  const auto text = [&](const char* key) {
    auto it = info.find(key);
    const std::string* s = it == info.end() ? nullptr : it->second.If<std::string>();
    return s ? *s : std::string();
  };
  const std::string net = text("net");
  const std::string e = errorForNetwork(code, net);
  const auto stillShows = [&](std::string_view shown) {
    return c.state == ConnState::error && c.errorCode == shown;
  };
  if (e != code) {
    if (stillShows(code)) {
      c.errorCode = e;
      c.notifyChanged();
    }
    co_return;
  }
  if (code != "errNoResponse" || net != "mobile" || !text("mccmnc").starts_with("250"))
    co_return;
  const auto [localOk, foreignOk] = co_await checkReachability(c);
  if (!alive)
    co_return;
  portsOf(c).sendReport(c, "approved_check", {{"localOk", localOk}, {"foreignOk", foreignOk}});
  if (localOk && !foreignOk && stillShows("errNoResponse")) {
    c.errorCode = "errApprovedOnly";
    c.notifyChanged();
  }
}

const std::vector<std::string>& reachLocalUrls() {
  static const std::vector<std::string> urls = UrlsOf(
      "ZIVO_REACH_LOCAL", {"https://ya.ru/", "https://vk.com/", "https://www.gosuslugi.ru/"});
  return urls;
}

const std::vector<std::string>& reachForeignUrls() {
  static const std::vector<std::string> urls =
      UrlsOf("ZIVO_REACH_FOREIGN", {"https://www.google.com/generate_204",
                                    "https://en.wikipedia.org/", "https://www.cloudflare.com/"});
  return urls;
}

Task<std::pair<bool, bool>> checkReachability(AppController& c) {
  ConnectPorts& ports = portsOf(c);
  std::vector<Task<bool>> sets;
  sets.push_back(AnyReachable(ports, reachLocalUrls()));
  sets.push_back(AnyReachable(ports, reachForeignUrls()));
  const std::vector<bool> ok = co_await whenAll(std::move(sets));
  co_return std::pair(ok[0], ok[1]);
}

}  // namespace zivo::app
