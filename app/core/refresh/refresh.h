// Fresh copies of the backend's data and the figures of the running session.
//
// The refreshes replace the controller's records through its parsers and keep the accepted raw
// texts in the key-value store, so that the next start begins from them: the server list
// ("serversJson"), the routing hints ("hints"), the direct-apps rules ("directAppsJson") and the
// signed configuration of the v1 API (its list, "noticeJson", "realityId", "fallbackBundle",
// "v1At"). A text the parsers refuse is not stored: it would replace a good list and leave the
// next start without servers. Every refresh fails quietly and leaves what it had.
//
// The server-list and configuration refreshes are single flights: later callers share the
// running one. The session figures are updated by a one-second timer between startSessionStats
// and stopSessionStats; the session views listen to the controller's `tick` only.
//
// UI thread only. Work that resumes after a wait checks the controller's lifetime token first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/core/account/account.h"
#include "app/core/async/task.h"
#include "app/core/controller/controller.h"
#include "app/core/envelope/envelope.h"
#include "base/error/error.h"

namespace zivo::app {

inline constexpr std::int64_t kConfigThrottleMs = 180'000;
inline constexpr std::chrono::seconds kAccountGetLimit{8};
inline constexpr std::chrono::seconds kStatsPeriod{1};

// A configuration refresh under way: true when it applied a configuration.
using Refresh = Future<bool>;

// What the configuration refresh asks of the v1 API and the sealed store. Unset entries come
// from the controller's service objects (`api`, `configStore`); tests set their own.
struct ConfigPorts {
  std::function<Task<std::optional<SignedEnvelope>>()> fetchFallback;
  std::function<Task<base::Result<bool>>(std::string devicePublicKey)> registerApiKey;
  std::function<Task<base::Result<std::optional<SignedEnvelope>>>()> fetchConfig;
  // `issued_at` of the stored configuration, none without one.
  std::function<Task<std::optional<std::int64_t>>()> storedIssuedAt;
};

// The controller's single flights and the session's number (held in `refreshFlights`).
struct RefreshFlights {
  SharedTask<bool> serverList;
  SharedTask<bool> config;
  Refresh configDone;         // of the running configuration refresh, while `config` runs
  std::uint64_t session = 0;  // a tick of an earlier session drops its figures
  // A tick saw the service's counts start again: the session's counts are the new tunnel's.
  bool countsRestarted = false;
  ConfigPorts ports;
};
RefreshFlights& refreshFlightsOf(AppController& c);

using SignUp = std::function<Task<AccountResult<AccountProfile>>(AppController&, ServerEntry,
                                                                 std::optional<std::string> key)>;

// GET /servers on the account server; true when a list was fetched and applied. A choice that
// no visible server has any more becomes "auto".
Task<bool> refreshServerList(AppController& c);
// The device's profile from the account server (`signUp`); an account-API error is only logged.
Task<void> refreshProfile(AppController& c, SignUp signUp);
// The server list, the hints and the direct-apps rules from the account server, then a
// configuration refresh (not awaited) and `pingAll`.
Task<void> refreshHintsAndDirectApps(AppController& c, std::function<Task<void>()> pingAll);
// The body of GET /hints or /direct-apps when it is a JSON object; none otherwise.
Task<std::optional<std::string>> getHints(AppController& c, std::string base,
                                          std::optional<std::string> token);
Task<std::optional<std::string>> getDirectApps(AppController& c, std::string base,
                                               std::optional<std::string> token);

// The signed configuration through the v1 API; true when one was applied. An answer issued
// before the stored configuration is not applied.
Task<bool> refreshConfigV1(AppController& c);
// The running configuration refresh, or a new one; shared by all callers.
Task<bool> refreshConfigOnce(AppController& c);
// refreshConfigOnce's result, or none when the last throttled start is less than 180 s ago.
std::optional<Refresh> refreshConfigThrottled(AppController& c);
// The configuration refresh that is running, if any.
std::optional<Refresh> configRefresh(AppController& c);

// Zeroes the figures and starts the one-second tick; a second start replaces the first.
void startSessionStats(AppController& c);
// Ends the tick and zeroes the rates; the duration and counters stay.
void stopSessionStats(AppController& c);
// One second of the session: the duration, the service's counters and their rates, `tick`.
Task<void> sessionTick(AppController& c);

}  // namespace zivo::app
