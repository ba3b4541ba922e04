/*
 * Every outside call of the connect flow, answered as when nothing is reachable: refreshes and
 * reachability say false or none, no fallback bundle exists, and the stats and daily-active calls
 * do nothing.
 */
#include "app/core/connect/pending.h"

namespace zivo::app::pending {

Task<bool> refreshServerList(AppController&) {
  co_return false;
}

Task<bool> refreshConfigOnce(AppController&) {
  co_return false;
}

std::optional<Refresh> refreshConfigThrottled(AppController&) {
  return std::nullopt;
}

std::optional<Refresh> configRefresh(AppController&) {
  return std::nullopt;
}

void startSessionStats(AppController&) {}

void stopSessionStats(AppController&) {}

// The sign-up fails with errSignupUnreachable, which refineConnectError turns into errNoInternet
// when the network reads "none".
Task<SignUpResult> signUpDevice(AppController&, ServerEntry, std::string) {
  co_return std::unexpected(AccountApiError{"errSignupUnreachable", "no account API client"});
}

void sendDailyActive(AppController&) {}

// An empty optional is "no envelope to check", not a refusal, which would be an error result.
EnvelopeCheck verifyFallbackBundle(AppController&, std::string_view) {
  return std::optional<SignedEnvelope>();
}

Task<std::optional<SignedEnvelope>> builtInFallbackBundle(AppController&) {
  co_return std::nullopt;
}

Task<bool> reachable(std::string) {
  co_return false;
}

}  // namespace zivo::app::pending
