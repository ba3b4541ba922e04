// The application's HTTP client: libcurl's multi-socket interface driven by the loop, its sockets
// watched through the engine's zivo_io table and its timer on the loop's clock, so no thread of
// ours runs and every limit is a loop timer that a test's fake clock can pass.
//
// Each request is a new client of its own (one easy handle, a fresh connection, never reused).
// The connection goes to one address given by CONNECT_TO on that handle alone: the caller's, or
// the first the Resolver gives for the URL's host. Server name, Host and the certificate check
// keep the URL's host. No proxy is used, whatever the environment says. Trust is the system's
// roots plus the extra roots of HttpOptions and ZIVO_CA_FILE's; it is never turned off, IP
// literals included. Nothing of a request or its answer is logged.
//
// UI thread only. Destroying the client ends every transfer it runs with "cancelled".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/async/task.h"
#include "app/core/net/net.h"
#include "base/error/error.h"
#include "base/netaddr/netaddr.h"
#include "toolkit/engine/app_api.h"

namespace zivo::app {

inline constexpr std::size_t kMaxHttpBody = 8 << 20;

struct HttpLimits {
  // TCP connection and TLS handshake.
  std::chrono::nanoseconds connect = std::chrono::seconds(4);
  // From sending the request to the response head.
  std::chrono::nanoseconds head = std::chrono::seconds(4);
  // From the first line of the head to the end of the body.
  std::chrono::nanoseconds body = std::chrono::seconds(4);
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;  // sent with its length declared
  std::optional<base::IpAddr> address;
  HttpLimits limits;
  std::size_t maxBody = kMaxHttpBody;
};

struct HttpResponse {
  int status = 0;
  // Header names in lower case; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
};

// What the layers above fetch through; tests put a scripted one in its place.
class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  // The answer, whatever its status, or the failing step's error ("connect: timed out",
  // "response head: timed out", "body: over 8388608 bytes", curl's own text for the rest).
  virtual Task<base::Result<HttpResponse>> fetch(HttpRequest request) = 0;
};

struct HttpOptions {
  // PEM texts of roots trusted beside the system's.
  std::vector<std::string> extraRoots;
  // A PEM file of more roots; the setting ZIVO_CA_FILE by default.
  std::string caFile = DefaultCaFile();
  static std::string DefaultCaFile();
};

class HttpClient final : public HttpFetcher {
 public:
  // `io` and `resolver` outlive the client; the loop installed now serves its timers.
  static base::Result<std::unique_ptr<HttpClient>> Create(const zivo_io* io, Resolver& resolver,
                                                          HttpOptions options = {});
  ~HttpClient() override;

  Task<base::Result<HttpResponse>> fetch(HttpRequest request) override;

  // The streaming form: `onHead` gets the status and headers once the head is in, `onData` each
  // piece of the body as it comes; either ends the transfer early by returning false, which is a
  // success. The body limit does not apply here. The result is the status.
  using OnHead = std::function<bool(int status, const std::map<std::string, std::string>&)>;
  using OnData = std::function<bool(std::string_view piece)>;
  Task<base::Result<int>> stream(HttpRequest request, OnHead onHead, OnData onData);

  struct Core;

 private:
  explicit HttpClient(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// The connect errors' reachability check of one address: a GET within `limits` (5 s to connect, 6 s
// to the head, 3 s for the body), reachable when an answer below 500 came; a body that does not
// end in time still counts, since the head had come.
Task<bool> reachabilityGet(HttpClient& http, std::string url,
                           HttpLimits limits = {.connect = std::chrono::seconds(5),
                                                .head = std::chrono::seconds(6),
                                                .body = std::chrono::seconds(3)});

}  // namespace zivo::app
