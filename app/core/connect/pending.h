// What the connect flow calls of other parts when its ports are not given: one function each,
// answering as the real one does when nothing is reachable (tests, and an app without an HTTP
// client). The app gives the real ones through ConnectPorts. UI thread only.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/account/account.h"
#include "app/core/async/task.h"
#include "app/core/controller/controller.h"
#include "app/core/envelope/envelope.h"
#include "app/core/records/records.h"

namespace zivo::app {

using SignUpResult = AccountResult<AccountProfile>;

// A configuration refresh under way: true when it succeeded.
using Refresh = Future<bool>;

// The check of a stored "fallback" envelope: the envelope, none when it cannot be checked, or
// the refusal (an envelope error, "bad bundle: ...").
using EnvelopeCheck = base::Result<std::optional<SignedEnvelope>>;

namespace pending {

// The server list from the account server (GET /servers), applied and stored: false without one.
Task<bool> refreshServerList(AppController& c);
// One configuration refresh through the v1 API: false without an answer.
Task<bool> refreshConfigOnce(AppController& c);
// A configuration refresh unless one started less than 180 s ago; none then.
std::optional<Refresh> refreshConfigThrottled(AppController& c);
// The configuration refresh that is running, if any.
std::optional<Refresh> configRefresh(AppController& c);
void startSessionStats(AppController& c);
void stopSessionStats(AppController& c);
// POST /register on the server's account server with the device key.
Task<SignUpResult> signUpDevice(AppController& c, ServerEntry server, std::string key);
void sendDailyActive(AppController& c);
EnvelopeCheck verifyFallbackBundle(AppController& c, std::string_view text);
Task<std::optional<SignedEnvelope>> builtInFallbackBundle(AppController& c);
// The reachability GET of one HTTPS address: true when it answered with a status below 500.
Task<bool> reachable(std::string url);

}  // namespace pending
}  // namespace zivo::app
