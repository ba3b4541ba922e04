// The connect flow: a press becomes one numbered connect attempt, the connect map sent to the
// service, a watchdog; the stop and resume actions; and the one place where the service's state
// texts are handled (failover to the next server, retries after 5, 15 and 60 s, the error).
//
// A connect is a chain of numbered attempts (`attemptSeq`). Every step that resumes after a wait
// first checks the controller's lifetime token and then that its attempt is still the newest;
// a replaced attempt ends silently, without touching the state. UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/core/account/account.h"
#include "app/core/async/task.h"
#include "app/core/bridge/bridge.h"
#include "app/core/controller/controller.h"
#include "app/core/envelope/envelope.h"
#include "app/core/records/records.h"

namespace zivo::app {

class ServerChoice;
class Resolver;

inline constexpr std::chrono::seconds kWatchdog{30};
inline constexpr std::chrono::seconds kServerListWait{6};
inline constexpr std::chrono::seconds kConfigRefreshWait{4};
inline constexpr std::chrono::seconds kFailoverRefreshWait{4};
inline constexpr std::int64_t kStepRecordMs = 500;
inline constexpr std::int64_t kReportTimingsMs = 180'000;
inline constexpr int kMaxRetries = 3;
// The store's key of the id of the server of the last "connect" the service took, so that an app
// started with the tunnel up knows the server in use.
inline constexpr std::string_view kConnectServerKey = "connectServer";

using SignUpResult = AccountResult<AccountProfile>;

// A configuration refresh under way: true when it succeeded.
using Refresh = Future<bool>;

// The check of a stored "fallback" envelope: the envelope, none when it cannot be checked, or
// the refusal (an envelope error, "bad bundle: ...").
using EnvelopeCheck = base::Result<std::optional<SignedEnvelope>>;

// A port of the connect flow that its owner must give: it has no default, so a ConnectPorts that
// leaves one out does not compile.
template <class Signature>
struct Port : std::function<Signature> {
  Port() = delete;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, Port> &&
                                              std::is_constructible_v<std::function<Signature>, F>>>
  Port(F&& f) : std::function<Signature>(std::forward<F>(f)) {}
};

// What the connect flow needs of the parts around it, each given by its owner (the app; tests
// take the stand-ins of their fixture and replace single entries).
struct ConnectPorts {
  // The server list from the account server (GET /servers), applied and stored: false without one.
  Port<Task<bool>(AppController&)> refreshServerList;
  // One configuration refresh through the v1 API: false without an answer.
  Port<Task<bool>(AppController&)> refreshConfigOnce;
  // A configuration refresh unless one started less than 180 s ago; none then.
  Port<std::optional<Refresh>(AppController&)> refreshConfigThrottled;
  // The configuration refresh that is running, if any.
  Port<std::optional<Refresh>(AppController&)> configRefresh;
  Port<void(AppController&)> startSessionStats;
  Port<void(AppController&)> stopSessionStats;
  // POST /register on the server's account server with the device key.
  Port<Task<SignUpResult>(AppController&, ServerEntry, std::string key)> signUpDevice;
  Port<void(AppController&)> sendDailyActive;
  Port<EnvelopeCheck(AppController&, std::string_view text)> verifyFallbackBundle;
  Port<Task<std::optional<SignedEnvelope>>(AppController&)> builtInFallbackBundle;
  // The reachability GET of one HTTPS address: true when it answered with a status below 500.
  Port<Task<bool>(std::string url)> reachable;
  // None: the connect report of the reports package.
  std::function<void(AppController&, std::string name, nlohmann::json extras)> sendReport;
};

// The connect flow of one controller: the server choice and the resolver of its routes, and the
// ports. Held by the controller (`connectFlow`), so it goes with it.
struct ConnectFlow {
  ServerChoice* choice = nullptr;
  Resolver* resolver = nullptr;
  ConnectPorts ports;
};

// Makes the flow of `controller` and points the controller's stop at stopVpn. `choice` and
// `resolver` outlive the controller. Without a flow the state texts are still applied, but no
// attempt can start.
void installConnectFlow(AppController& controller, ServerChoice& choice, Resolver& resolver,
                        ConnectPorts ports);

// The one action of every connect control: by the state, resume, nothing, stop or a new connect.
// `screenAlive` tells whether the screen that pressed is still there.
Task<void> onConnectPressed(
    AppController& controller, std::function<bool()> screenAlive = [] { return true; });

// One connect attempt: without a server a new connect chosen by the application; with one a
// failover, retry or fallback inside the current connect.
Task<void> startConnection(AppController& controller,
                           std::optional<ServerEntry> server = std::nullopt);
Task<Answer<void>> stopVpn(AppController& controller);
// Only while a pause is recorded. A failed "resume" restores the state it had before.
Task<void> resumeVpn(AppController& controller);

namespace internal {
inline std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(CurrentLoop().Steady()).count();
}
}  // namespace internal

// Adds the step's duration to `stepTimings` when it took 500 ms or more, also when the operation
// failed. An attempt that was replaced meanwhile records nothing in the newer one's timings.
template <class T>
Task<T> timedStep(AppController& c, Task<T> operation, std::string name) {
  const LifetimeToken alive = c.token();
  const std::int64_t seq = c.attemptSeq, attemptStart = c.attemptStartAt;
  const std::int64_t start = internal::SteadyMs();
  std::exception_ptr error;
  std::optional<Value<T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      value.emplace();
    } else {
      value.emplace(co_await std::move(operation));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (alive && c.attemptSeq == seq && c.attemptStartAt == attemptStart) {
    const std::int64_t elapsed = internal::SteadyMs() - start;
    if (elapsed >= kStepRecordMs)
      c.stepTimings[name] += elapsed;
  }
  if (error)
    std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>)
    co_return std::move(*value);
}

// A 30-second timer: when the attempt to `server` still connects then, and the host permits the
// tunnel, its "error:errNoResponse" as if the service had sent it; not permitted, armed again.
void armConnectWatchdog(AppController& controller, const ServerEntry& server);

// One state text of the service (or the watchdog's "error:errNoResponse"); starts what it needs
// without waiting.
void onVpnStateEvent(AppController& controller, const std::string& text);

// The next untried server of the current connect, none when the chain is done.
std::optional<ServerEntry> nextFailoverServer(AppController& controller);
// Waits for `refresh` (4 s at most), then connects to the refreshed copy of `next` unless the
// user stopped, the connect ended or moved on, or a newer attempt started meanwhile.
Task<void> failoverAfterRefresh(AppController& controller, Refresh refresh, ServerEntry failed,
                                ServerEntry next);
// The retry timer's body: the refreshed copy of `server`, tried afresh.
void retryConnect(AppController& controller, const ServerEntry& server);
// Replaces a final error code by the one that fits the network, when the state still shows it.
Task<void> refineConnectError(AppController& controller, std::string code);
// The refined error key: the code, or "errNoInternet" for the two no-answer codes without a
// network.
std::string errorForNetwork(std::string_view code, std::string_view net);
// Whether any of three domestic and any of three foreign sites answers (status below 500).
Task<std::pair<bool, bool>> checkReachability(AppController& controller);
// ZIVO_REACH_LOCAL and ZIVO_REACH_FOREIGN (three HTTPS URLs each, comma-separated), read once.
const std::vector<std::string>& reachLocalUrls();
const std::vector<std::string>& reachForeignUrls();

// The connect arguments and their parts; pure.
std::optional<std::uint32_t> parseIpv4(std::string_view text);
std::optional<std::string> variantClientAddress(const AwgVariant& variant,
                                                std::string_view clientAddress);
// The one or two parameter sets to offer at `nowS` (Unix seconds), the one in force first.
std::vector<StringMap> awgParamsForNow(const StringMap& current,
                                       const std::optional<StringMap>& next,
                                       std::optional<std::int64_t> switchAt, std::int64_t windowS,
                                       std::int64_t nowS);
std::string dnsForServer(const AppController& controller, const ServerEntry& server);
// The routes text followed by every dotted IPv4 DNS address as a /32, joined by ", "; none
// (everything through the tunnel) without routes.
std::optional<std::string> allowedIpsWithDns(const std::optional<std::string>& routes,
                                             const std::vector<std::string>& dnsList);
struct ConnectInputs {
  std::string clientAddress;
  std::optional<std::string> allowedIps;
  std::string dns;
  bool forceReality = false;
  bool preferReality = false;
  std::optional<std::string> realityUuid;
};
ChannelMap buildConnectArgs(const ServerEntry& server, const ConnectInputs& in, std::int64_t nowS);

}  // namespace zivo::app
