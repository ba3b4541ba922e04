/*
 * Sends v1 API requests over a chain of fallbacks. Each base is tried in turn: envelope bases
 * first, then built-in ones, with duplicates removed. For each base the transport tries a direct
 * fetch, then a native frag fetch, then the same two through addresses resolved over
 * DNS-over-HTTPS, and the first answer below 500 ends the request. Requests are signed over
 * method, path, a time stamp and an optional extra line. The time stamp is the device clock plus a
 * skew kept in prefs, which adjustClockSkew updates from a 401 answer's serverTime. Helpers parse
 * comma lists from settings, DoH JSON answers and JSON bodies.
 */
#include "app/core/v1/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/base64/base64.h"
#include "base/bounds/bounds.h"
#include "base/format/format.h"
#include "base/netaddr/netaddr.h"
#include "base/setting/setting.h"

namespace zivo::app {
namespace {

// Items are trimmed and empty ones dropped, e.g. " a, ,b " gives {"a", "b"}.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = base::TrimSpace(text.substr(0, comma));
    if (!item.empty())
      out.emplace_back(item);
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// A set environment setting replaces the built-in list entirely rather than adding to it.
std::vector<std::string> Setting(const char* name, const char* built_in) {
  return SplitList(base::Setting(name).value_or(built_in));
}

// The host of an "scheme://host[:port]/..." URL, without the brackets of an IPv6 literal.
std::string HostOf(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos)
    return "";
  url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos)
    url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    const auto end = url.find(']');
    // An opening bracket with no closing one yields no host.
    return end == std::string_view::npos ? "" : std::string(url.substr(1, end - 1));
  }
  return std::string(url.substr(0, url.find(':')));
}

// Unreserved characters pass; every other byte becomes %XX in uppercase hex, so "a b" gives
// "a%20b" and a multi-byte character gives one escape per byte.
std::string EncodeComponent(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool ValidUtf8(const std::string& s) {
  // A body counts as valid when conversion to valid UTF-8 leaves it unchanged.
  return base::ToValidUtf8(s) == s;
}

}  // namespace

std::vector<std::string> builtInApiBases() {
  return Setting("ZIVO_API_BASES", ZIVO_API_BASES);
}

std::vector<std::string> dohResolvers() {
  return Setting("ZIVO_DOH_RESOLVERS", ZIVO_DOH_RESOLVERS);
}

std::vector<std::string> parseDohAnswer(std::string_view text) {
  // Parsing without exceptions gives a discarded value on bad JSON, which fails the object test,
  // so malformed text yields an empty list.
  const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!body.is_object() || !body.contains("Status") || !body["Status"].is_number() ||
      body["Status"] != 0)
    return out;
  const auto answer = body.find("Answer");
  if (answer == body.end() || !answer->is_array())
    return out;
  // Only type 1 (A) records with a string that parses as an IP address are kept; other records are
  // skipped, not fatal.
  for (const nlohmann::json& entry : *answer) {
    if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_number() ||
        entry["type"] != 1 || !entry.contains("data") || !entry["data"].is_string())
      continue;
    const std::string data = entry["data"].get<std::string>();
    if (base::IpAddr::Parse(data))
      out.push_back(data);
  }
  return out;
}

std::optional<nlohmann::json> jsonBodyOf(const ApiResponse& response) {
  // Arrays, scalars and unparsable bodies all give none.
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (!body.is_object())
    return std::nullopt;
  return body;
}

std::string signedText(std::string_view method, std::string_view path, std::int64_t ts,
                       std::string_view extra) {
  // Lines are joined by newlines, e.g. ("GET", "/v1/config", 100, "") gives
  // "GET\n/v1/config\n100"; a non-empty extra adds a fourth line.
  std::string text = fmt::format("{}\n{}\n{}", method, path, ts);
  if (!extra.empty())
    text += fmt::format("\n{}", extra);
  return text;
}

base::Result<HeaderMap> signRequestHeaders(base::KeyView seed, std::string_view method,
                                           std::string_view path, std::int64_t ts,
                                           std::string_view extra) {
  const std::string text = signedText(method, path, ts, extra);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto sig = ZIVO_TRY(base::Ed25519Sign(seed, base::ByteView(bytes, text.size())));
  // X-Ts is the decimal time stamp and X-Sig the base64 signature; a signing failure returns the
  // error instead.
  return HeaderMap{{"X-Ts", std::to_string(ts)}, {"X-Sig", base::Base64Encode(sig)}};
}

V1Transport::V1Transport(V1Ports ports) : ports_(std::move(ports)) {}

std::int64_t V1Transport::DeviceNow() const {
  const std::int64_t ms = CurrentLoop().EpochMs();
  // Rounds toward negative infinity: -1500 ms gives -2, where plain division would give -1.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// The stored skew counts only while it keeps the skew-corrected time a Unix time the wall clock
// can hold; anything wider is a damaged store and reads as no skew.
std::int64_t V1Transport::StoredSkew() const {
  return base::Within(ports_.store->GetInt(kApiClockSkewKey), -base::kMaxUnixSeconds,
                      base::kMaxUnixSeconds)
      .value_or(0);
}

std::int64_t V1Transport::apiNow() const {
  return DeviceNow() + StoredSkew();
}

// Only a 401 with a numeric serverTime can change the skew. With the server at 1000, the device at
// 900 and a stored skew of 0, d is 100 and is stored, returning true so the caller retries. With a
// stored skew of 60 the gap is 40, within 59 s, so nothing changes.
bool V1Transport::adjustClockSkew(const ApiResponse& response) {
  if (response.status != 401)
    return false;
  const auto body = jsonBodyOf(response);
  if (!body || !body->contains("serverTime") || !(*body)["serverTime"].is_number())
    return false;
  // Taken as whole seconds, truncated; a time before 1970 or past the wall clock's range is no
  // server time.
  const std::optional<std::int64_t> server =
      base::WholeWithin((*body)["serverTime"].get<double>(), 0, base::kMaxUnixSeconds);
  if (!server)
    return false;
  const std::int64_t d = *server - DeviceNow();
  const std::int64_t s = StoredSkew();
  if (d - s >= -59 && d - s <= 59)
    return false;
  ports_.store->Set(kApiClockSkewKey, d);
  return true;
}

void V1Transport::Attempt(const std::string& method, const std::string& url, std::string_view way,
                          const std::optional<std::string>& address,
                          const std::optional<ApiResponse>& r) {
  if (!ports_.onAttempt)
    return;
  // Logs "<method> <url> <way>[ via <address>] <status or none>" for each try, failed ones
  // included.
  ports_.onAttempt(fmt::format("{} {} {}{} {}", method, url, way,
                               address ? " via " + *address : std::string(),
                               r ? std::to_string(r->status) : std::string("none")));
}

Task<std::vector<std::string>> V1Transport::apiBaseList() {
  std::vector<std::string> list;
  if (ports_.envelopeBases)
    list = co_await ports_.envelopeBases();
  list.insert(list.end(), ports_.builtInBases.begin(), ports_.builtInBases.end());
  // The first occurrence of each base keeps its place, so envelope bases stay ahead of built-in
  // ones.
  std::vector<std::string> out;
  for (std::string& base : list)
    if (std::find(out.begin(), out.end(), base) == out.end())
      out.push_back(std::move(base));
  co_return out;
}

Task<std::optional<ApiResponse>> V1Transport::v1Request(std::string method, std::string path,
                                                        std::function<HeaderMap()> headers,
                                                        std::optional<std::string> body) {
  const std::vector<std::string> bases = co_await apiBaseList();
  for (const std::string& base : bases) {
    // Headers are built anew for each base, so each signature carries the time of its own attempt.
    HeaderMap h = headers ? headers() : HeaderMap{};
    std::optional<ApiResponse> r = co_await v1FetchVia(method, base, path, std::move(h), body);
    // Any status below 500, 4xx included, is final; 5xx or no answer moves to the next base, and
    // none is returned when all are exhausted.
    if (r && r->status < 500)
      co_return r;
  }
  co_return std::nullopt;
}

Task<std::optional<ApiResponse>> V1Transport::v1FetchVia(std::string method, std::string base,
                                                         std::string path, HeaderMap headers,
                                                         std::optional<std::string> body) {
  const std::string url = base + path;
  // Any answer here ends the fallbacks for this base, even a 5xx; v1Request then decides whether
  // to try the next base.
  if (auto r = co_await directRequest(method, url, headers, body))
    co_return r;
  if (auto r = co_await nativeFragRequest(method, url, headers, body))
    co_return r;
  std::vector<std::string> addresses = co_await resolveViaDoh(HostOf(url));
  // At most two resolved addresses are tried, and the frag path only with the first.
  if (addresses.size() > 2)
    addresses.resize(2);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (auto r = co_await directRequest(method, url, headers, body, addresses[i]))
      co_return r;
    if (i == 0)
      if (auto r = co_await nativeFragRequest(method, url, headers, body, addresses[i]))
        co_return r;
  }
  co_return std::nullopt;
}

Task<std::optional<ApiResponse>> V1Transport::directRequest(std::string method, std::string url,
                                                            HeaderMap headers,
                                                            std::optional<std::string> body,
                                                            std::optional<std::string> address) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  // Content-Type is set only when a body is sent; connect, head and body share one limit.
  if (body)
    request.headers["Content-Type"] = "application/json; charset=utf-8";
  request.body = std::move(body);
  request.limits = {.connect = ports_.limit, .head = ports_.limit, .body = ports_.limit};
  std::optional<ApiResponse> out;
  std::optional<base::IpAddr> ip;
  if (address)
    if (auto parsed = base::IpAddr::Parse(*address))
      ip = *parsed;
  // A given address that does not parse means no request is sent, though the attempt is still
  // logged as none.
  if (!address || ip) {
    request.address = ip;
    auto r = co_await ports_.http->fetch(std::move(request));
    // A body that is not valid UTF-8 discards the whole response.
    if (r && ValidUtf8(r->body))
      out = ApiResponse{r->status, std::move(r->body)};
  }
  Attempt(method, url, "direct", address, out);
  co_return out;
}

Task<std::optional<ApiResponse>> V1Transport::nativeFragRequest(
    std::string method, std::string url, HeaderMap headers, std::optional<std::string> body,
    std::optional<std::string> address) {
  std::optional<ApiResponse> out;
  // Without a frag port the result is none, still logged.
  if (ports_.httpFrag) {
    const std::int64_t timeout_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(ports_.limit).count();
    std::optional<ChannelMap> answer = co_await ports_.httpFrag(
        method, url, std::move(headers), std::move(body), address, timeout_ms);
    if (answer) {
      const auto status = answer->find(ChannelValue("status"));
      std::optional<std::int64_t> code;
      // The status may arrive as a 32- or 64-bit integer; a missing or other-typed status gives no
      // response, while a missing or non-string body leaves it empty.
      if (status != answer->end()) {
        if (const auto* i = status->second.If<std::int32_t>())
          code = *i;
        else if (const auto* l = status->second.If<std::int64_t>())
          code = *l;
      }
      if (code) {
        ApiResponse r{static_cast<int>(*code), ""};
        const auto text = answer->find(ChannelValue("body"));
        if (text != answer->end())
          if (const auto* b = text->second.If<std::string>())
            r.body = *b;
        out = std::move(r);
      }
    }
  }
  Attempt(method, url, "frag", address, out);
  co_return out;
}

Task<std::vector<std::string>> V1Transport::queryDohResolver(std::string resolver,
                                                             std::string host) {
  HttpRequest request;
  // Queries A records in the JSON form; any failure or non-200 answer gives an empty list.
  request.url = resolver + "?name=" + EncodeComponent(host) + "&type=A";
  request.headers = {{"accept", "application/dns-json"}};
  request.limits = {.connect = ports_.limit, .head = ports_.limit, .body = ports_.limit};
  auto r = co_await ports_.http->fetch(std::move(request));
  if (!r || r->status != 200)
    co_return std::vector<std::string>{};
  co_return parseDohAnswer(r->body);
}

Task<std::vector<std::string>> V1Transport::resolveViaDoh(std::string host) {
  // An IP literal host needs no lookup and is returned as the only address.
  if (base::IpAddr::Parse(host))
    co_return std::vector<std::string>{host};
  if (host.empty() || ports_.resolvers.empty())
    co_return std::vector<std::string>{};
  // The first non-empty list wins; the later queries finish unobserved.
  struct State {
    Future<std::vector<std::string>> first;
    std::size_t left = 0;
  };
  // The state is shared with the spawned queries, so it outlives this coroutine while they finish.
  auto state = std::make_shared<State>();
  state->left = ports_.resolvers.size();
  for (const std::string& resolver : ports_.resolvers) {
    Task<std::vector<std::string>> query = queryDohResolver(resolver, host);
    spawn([](Task<std::vector<std::string>> q, std::shared_ptr<State> s) -> Task<void> {
      std::vector<std::string> found = co_await std::move(q);
      // A non-empty list settles the future; an empty one settles it only when it is the last
      // query to finish, so all-empty lookups end with an empty list.
      --s->left;
      if (!found.empty())
        s->first.Set(std::move(found));
      else if (s->left == 0)
        s->first.Set({});
    }(std::move(query), state));
  }
  co_return co_await state->first;
}

}  // namespace zivo::app
