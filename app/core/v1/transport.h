// The v1 API's transport: one request tried over every base address in turn and, for each base,
// a direct request, the native side's fragmented request, and direct requests to the addresses
// public DNS-over-HTTPS resolvers give for the base's host. Also the signing of requests and the
// clock skew against the server's time.
//
// No step raises: failures, time-outs and unreadable bodies are "no answer" where they happen and
// move on to the next way or base. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/async/task.h"
#include "app/core/bridge/bridge.h"
#include "app/core/net/http.h"
#include "base/crypto/crypto.h"
#include "toolkit/prefs/prefs.h"

namespace zivo::app {

inline constexpr char kApiClockSkewKey[] = "apiClockSkew";

struct ApiResponse {
  int status = 0;
  std::string body;
  friend bool operator==(const ApiResponse&, const ApiResponse&) = default;
};

using HeaderMap = std::map<std::string, std::string>;

// The setting ZIVO_API_BASES (comma-separated), else the build's value of that name.
std::vector<std::string> builtInApiBases();
// The setting ZIVO_DOH_RESOLVERS (comma-separated URLs), else the build's value of that name.
std::vector<std::string> dohResolvers();

// The addresses of a resolver's JSON answer: `Status` 0, entries of `Answer` with `type` 1 whose
// `data` is an IP address, in order; anything else gives none.
std::vector<std::string> parseDohAnswer(std::string_view text);
// The body as a JSON object; none when it is not JSON or not an object.
std::optional<nlohmann::json> jsonBodyOf(const ApiResponse& response);
// "METHOD\npath\nts" and "\nextra" when `extra` is not empty; no line feed at the end.
std::string signedText(std::string_view method, std::string_view path, std::int64_t ts,
                       std::string_view extra);
// X-Ts and X-Sig of that text, signed with `seed`.
base::Result<HeaderMap> signRequestHeaders(base::KeyView seed, std::string_view method,
                                           std::string_view path, std::int64_t ts,
                                           std::string_view extra = {});

struct V1Ports {
  // The direct requests and the resolver queries.
  HttpFetcher* http = nullptr;
  // The native bridge's "httpFrag".
  std::function<Task<std::optional<ChannelMap>>(
      std::string method, std::string url, HeaderMap headers, std::optional<std::string> body,
      std::optional<std::string> ip, std::int64_t timeoutMs)>
      httpFrag;
  // `apiEndpoints` of the stored configuration envelope, else of the shipped fallback one.
  std::function<Task<std::vector<std::string>>()> envelopeBases;
  // Holds apiClockSkew; outlives the transport.
  toolkit::prefs::KeyValueStore* store = nullptr;
  std::vector<std::string> builtInBases = builtInApiBases();
  std::vector<std::string> resolvers = dohResolvers();
  // Each attempt once it ended: "<METHOD> <url> direct|frag[ via <addr>] <status>|none".
  std::function<void(const std::string& line)> onAttempt;
  // Each limit of a direct request and a resolver query.
  std::chrono::nanoseconds limit = std::chrono::seconds(4);
};

class V1Transport {
 public:
  explicit V1Transport(V1Ports ports);

  // The first answer below 500 over apiBaseList(), or none. `headers` runs again for every base.
  Task<std::optional<ApiResponse>> v1Request(std::string method, std::string path,
                                             std::function<HeaderMap()> headers,
                                             std::optional<std::string> body = std::nullopt);
  Task<std::optional<ApiResponse>> v1FetchVia(std::string method, std::string base,
                                              std::string path, HeaderMap headers,
                                              std::optional<std::string> body);
  Task<std::optional<ApiResponse>> directRequest(std::string method, std::string url,
                                                 HeaderMap headers, std::optional<std::string> body,
                                                 std::optional<std::string> address = std::nullopt);
  Task<std::optional<ApiResponse>> nativeFragRequest(
      std::string method, std::string url, HeaderMap headers, std::optional<std::string> body,
      std::optional<std::string> address = std::nullopt);
  Task<std::vector<std::string>> resolveViaDoh(std::string host);
  Task<std::vector<std::string>> queryDohResolver(std::string resolver, std::string host);
  Task<std::vector<std::string>> apiBaseList();

  // Unix seconds of the device clock plus apiClockSkew.
  std::int64_t apiNow() const;
  // True when the caller should send the request once more (the skew was stored).
  bool adjustClockSkew(const ApiResponse& response);

 private:
  void Attempt(const std::string& method, const std::string& url, std::string_view way,
               const std::optional<std::string>& address, const std::optional<ApiResponse>& r);
  std::int64_t DeviceNow() const;
  std::int64_t StoredSkew() const;

  V1Ports ports_;
};

}  // namespace zivo::app
