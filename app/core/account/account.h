// The account API's client: the choice between a server's account base and its alternate, the
// JSON POST and the plain GET with their limits, and the calls the application makes (sign-up,
// daily activity, restore). The token of a server entry goes in X-App-Token; it and the restore
// code are bearer secrets, so they go only to https:// bases and never into a log.
//
// UI thread only; several calls may be in flight and share the two tables (a later write wins).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/core/async/task.h"
#include "app/core/controller/controller.h"
#include "app/core/net/http.h"
#include "app/core/records/records.h"

namespace zivo::app {

inline constexpr char kSrcSentKey[] = "srcSent";
inline constexpr char kActiveSentKey[] = "activeSent";

struct AccountApiError {
  std::string code;  // a key of the text table
  std::optional<std::string> detail;
  // The code, then " (detail)" when there is one.
  std::string Text() const;
  friend bool operator==(const AccountApiError&, const AccountApiError&) = default;
};

template <class T>
using AccountResult = std::expected<T, AccountApiError>;

struct AccountAnswer {
  int status = 0;
  nlohmann::json body;  // an object
};

struct AccountLimits {
  std::chrono::nanoseconds postConnect = std::chrono::seconds(8);
  std::chrono::nanoseconds postHead = std::chrono::seconds(10);
  std::chrono::nanoseconds postBody = std::chrono::seconds(10);
  std::chrono::nanoseconds postBound = std::chrono::seconds(15);
  std::chrono::nanoseconds attributionWait = std::chrono::seconds(8);
};

class AccountApi final : public AlternateBases {
 public:
  // `http` outlives the client.
  explicit AccountApi(HttpFetcher& http, AccountLimits limits = {});

  // signupAlternates, filled when a server list is applied.
  void SetAlternate(const std::string& base, const std::string& alternate) override;

  std::vector<std::string> endpointPair(const std::string& base) const;

  // The answer of the first base that gave one; the last attempt's error when none did.
  Task<AccountResult<AccountAnswer>> postAccountApi(std::string base, std::string path,
                                                    std::optional<std::string> token,
                                                    nlohmann::json body);
  Task<AccountResult<AccountAnswer>> postJsonOnce(std::string url, std::optional<std::string> token,
                                                  nlohmann::json body);
  // The body of the first 200 over the pair, or none; each attempt bounded by twice `timeout`.
  Task<std::optional<std::string>> getWithTimeout(
      std::string base, std::string path, std::optional<std::string> token,
      std::chrono::nanoseconds timeout = std::chrono::seconds(8));
  Task<std::optional<std::string>> getWithToken(std::string url, std::optional<std::string> token,
                                                std::chrono::nanoseconds timeout);

  // Registers `key` (the device's public key when none) with the server's account service.
  Task<AccountResult<AccountProfile>> signUpDevice(AppController& c, ServerEntry server,
                                                   std::optional<std::string> key = std::nullopt);
  // Once a day, after a connection came up; swallows every failure.
  Task<void> sendDailyActive(AppController& c);
  // None on success, else the failure's code.
  Task<std::optional<std::string>> restoreAccount(AppController& c, std::string code);

  // The base answered (true) or its alternate did: the preference for the next hour.
  void Answered(const std::string& base, bool byAlternate);

 private:
  HttpFetcher& http_;
  AccountLimits limits_;
  std::map<std::string, std::string> alternates_;
  std::map<std::string, std::int64_t> prefer_alternate_until_;  // epoch ms
};

// The controller's accountGet over `api`: {200, body} for an answer, none otherwise.
decltype(AppController::accountGet) AccountGet(AccountApi& api);

}  // namespace zivo::app
