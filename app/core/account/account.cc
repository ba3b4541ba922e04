/*
 * Client of an account service reached over HTTPS with JSON, where each call tries a server's base
 * and, when one is set, its alternate, in the order endpointPair gives. postJsonOnce and
 * getWithToken make one request each. postAccountApi and getWithTimeout bound each attempt and
 * walk the pair through WithApiEndpoints, which reports through Answered whether the base or the
 * alternate answered. signUpDevice, sendDailyActive and restoreAccount build the bodies, read the
 * answers and keep their marks in the controller's prefs. The maps alternates_ and
 * prefer_alternate_until_ are shared by every call in flight.
 */
#include "app/core/account/account.h"

#include <fmt/format.h>

#include <ctime>

#include "app/core/async/loop.h"
#include "base/format/format.h"

namespace zivo::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The code with no detail, returned when the endpoint walk ends with neither an answer nor an
// error.
const AccountApiError kUnreachable{"errSignupUnreachable", std::nullopt};

AccountApiError Unreachable(std::string detail) {
  return {"errSignupUnreachable", std::move(detail)};
}

bool HttpsBase(const std::string& url) {
  return url.starts_with("https://");
}

// The answer's `error` in its text form.
std::optional<std::string> ErrorOf(const json& body) {
  // A missing or null error gives none; a non-string one comes back as its JSON text, e.g.
  // {"error":42} gives "42".
  const auto it = body.find("error");
  if (it == body.end() || it->is_null())
    return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::int64_t TzOffsetMinutes(std::int64_t now_ms) {
  // Whole seconds of the wall clock; localtime_r fills tm_gmtoff with the seconds east of UTC, so
  // UTC+2 gives 7200 / 60 = 120 and UTC-5 gives -300.
  const std::time_t t = static_cast<std::time_t>(now_ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_gmtoff / 60;
}

// One call over the endpoint pair: the first result other than none ends it, and the last error
// is raised again when every entry failed.
template <class T, class Call>
Task<AccountResult<std::optional<T>>> WithApiEndpoints(AccountApi& api, std::string base,
                                                       Call call) {
  // Only the latest failure is kept; when a base and its alternate both fail, the alternate's
  // error is returned.
  std::optional<AccountApiError> last;
  for (const std::string& b : api.endpointPair(base)) {
    AccountResult<std::optional<T>> r = co_await call(b);
    if (!r) {
      last = r.error();
      continue;
    }
    // A success holding none, which is how getWithTimeout's call reports no 200, moves on like an
    // error but leaves `last` alone.
    if (*r) {
      // Only a real answer touches the preference: one from the alternate starts its hour, one
      // from the base clears it.
      api.Answered(base, b != base);
      co_return r;
    }
  }
  if (last)
    co_return std::unexpected(*last);
  // Reached when every entry gave none without an error.
  co_return std::optional<T>();
}

}  // namespace

std::string AccountApiError::Text() const {
  // For example {"errSignupFailed", "bad key"} gives "errSignupFailed (bad key)".
  return detail ? fmt::format("{} ({})", code, *detail) : code;
}

AccountApi::AccountApi(HttpFetcher& http, AccountLimits limits) : http_(http), limits_(limits) {}

void AccountApi::SetAlternate(const std::string& base, const std::string& alternate) {
  alternates_[base] = alternate;
}

std::vector<std::string> AccountApi::endpointPair(const std::string& base) const {
  const auto alt = alternates_.find(base);
  if (alt == alternates_.end())
    return {base};
  const auto until = prefer_alternate_until_.find(base);
  // The alternate goes first while the preference has not expired; at exactly its end time the
  // base is first again.
  if (until != prefer_alternate_until_.end() && until->second > CurrentLoop().EpochMs())
    return {alt->second, base};
  return {base, alt->second};
}

void AccountApi::Answered(const std::string& base, bool byAlternate) {
  if (byAlternate)
    prefer_alternate_until_[base] = CurrentLoop().EpochMs() + 3'600'000;
  else
    prefer_alternate_until_.erase(base);
}

Task<AccountResult<AccountAnswer>> AccountApi::postJsonOnce(std::string url,
                                                            std::optional<std::string> token,
                                                            json body) {
  if (!HttpsBase(url))
    co_return std::unexpected(Unreachable("not an https base"));
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers["Content-Type"] = "application/json; charset=utf-8";
  if (token)
    request.headers["X-App-Token"] = *token;
  request.body = body.dump();
  // Each stage has its own limit; postAccountApi adds postBound over the whole attempt.
  request.limits = {
      .connect = limits_.postConnect, .head = limits_.postHead, .body = limits_.postBody};
  base::Result<HttpResponse> r = co_await http_.fetch(std::move(request));
  if (!r)
    co_return std::unexpected(Unreachable(r.error().Text()));
  // The body is compared with its valid-UTF-8 form; any difference rejects the answer before
  // parsing.
  if (base::ToValidUtf8(r->body) != r->body)
    co_return std::unexpected(Unreachable("the answer is not UTF-8"));
  // Parsing without exceptions: invalid JSON gives a discarded value instead of throwing.
  json parsed = json::parse(r->body, nullptr, false);
  if (parsed.is_discarded())
    co_return std::unexpected(Unreachable("the answer is not JSON"));
  if (!parsed.is_object())
    co_return std::unexpected(Unreachable("the answer is not a JSON object"));
  // The status is not checked here: any JSON object counts as an answer, so a 429 or 500 ends the
  // endpoint walk and callers read the status themselves.
  co_return AccountAnswer{r->status, std::move(parsed)};
}

Task<AccountResult<AccountAnswer>> AccountApi::postAccountApi(std::string base, std::string path,
                                                              std::optional<std::string> token,
                                                              json body) {
  // path, token and body are captured by value because the lambda runs once per endpoint, and each
  // run sends its own copy of the body.
  auto call = [this, path, token,
               body](std::string b) -> Task<AccountResult<std::optional<AccountAnswer>>> {
    Task<AccountResult<AccountAnswer>> once = postJsonOnce(b + path, token, body);
    std::optional<AccountResult<AccountAnswer>> r =
        co_await withTimeout(std::move(once), limits_.postBound);
    if (!r)
      co_return std::unexpected(Unreachable(fmt::format(
          "no answer in {} s",
          std::chrono::duration_cast<std::chrono::seconds>(limits_.postBound).count())));
    if (!*r)
      co_return std::unexpected(r->error());
    co_return std::optional<AccountAnswer>(std::move(**r));
  };
  AccountResult<std::optional<AccountAnswer>> r =
      co_await WithApiEndpoints<AccountAnswer>(*this, base, call);
  if (!r)
    co_return std::unexpected(r.error());
  // The call above never succeeds with none, so this covers only a walk that ended with no error
  // recorded.
  if (!*r)
    co_return std::unexpected(kUnreachable);
  co_return std::move(**r);
}

Task<std::optional<std::string>> AccountApi::getWithToken(std::string url,
                                                          std::optional<std::string> token,
                                                          std::chrono::nanoseconds timeout) {
  if (!HttpsBase(url))
    co_return std::nullopt;
  HttpRequest request;
  request.url = std::move(url);
  if (token)
    request.headers["X-App-Token"] = *token;
  // One timeout applies to connect, head and body alike; getWithTimeout bounds the whole attempt
  // at twice that value.
  request.limits = {.connect = timeout, .head = timeout, .body = timeout};
  base::Result<HttpResponse> r = co_await http_.fetch(std::move(request));
  // A fetch failure, any status other than 200, or a body that is not valid UTF-8 all give none; a
  // 200 with an empty body is still an answer.
  if (!r || r->status != 200 || base::ToValidUtf8(r->body) != r->body)
    co_return std::nullopt;
  co_return std::move(r->body);
}

Task<std::optional<std::string>> AccountApi::getWithTimeout(std::string base, std::string path,
                                                            std::optional<std::string> token,
                                                            std::chrono::nanoseconds timeout) {
  auto call = [this, path, token,
               timeout](std::string b) -> Task<AccountResult<std::optional<std::string>>> {
    Task<std::optional<std::string>> once = getWithToken(b + path, token, timeout);
    std::optional<std::optional<std::string>> r =
        co_await withTimeout(std::move(once), 2 * timeout);
    // A timeout and a failed GET both become none, so the walk goes on to the next entry; no error
    // is ever produced here.
    co_return r ? std::move(*r) : std::nullopt;
  };
  AccountResult<std::optional<std::string>> r =
      co_await WithApiEndpoints<std::string>(*this, base, call);
  // Since `call` never fails, r always holds a value here, and the result is the first 200 body or
  // none.
  co_return r ? std::move(*r) : std::nullopt;
}

Task<AccountResult<AccountProfile>> AccountApi::signUpDevice(AppController& c, ServerEntry server,
                                                             std::optional<std::string> key) {
  std::optional<json> install;
  const ServerEntry* account = c.accountServer();
  // The install source goes only to the account server, only while the future is kept, and only
  // until srcSent is set.
  if (account && account->id == server.id && c.installSourceFuture &&
      !c.prefs->GetBool(kSrcSentKey).value_or(false)) {
    Future<std::optional<std::string>> pending = *c.installSourceFuture;
    // Wraps the future's co_await in a Task so that withTimeout can bound it by attributionWait.
    auto waited = [](Future<std::optional<std::string>> f) -> Task<std::optional<std::string>> {
      co_return co_await f;
    };
    Task<std::optional<std::string>> wait = waited(pending);
    std::optional<std::optional<std::string>> source =
        co_await withTimeout(std::move(wait), limits_.attributionWait);
    if (source && *source) {
      json parsed = json::parse(**source, nullptr, false);
      // Only a non-empty JSON object is sent; a timeout, none, unparsable text or {} leave
      // `install` empty.
      if (parsed.is_object() && !parsed.empty())
        install = std::move(parsed);
    }
  }
  json body = {
      {"publicKey", key.value_or(c.devicePublicKey)}, {"kind", "pc"}, {"platform", "windows"}};
  if (install)
    body["install"] = *install;
  const std::string base = server.signupUrl.value_or("");
  AccountResult<AccountAnswer> r =
      co_await postAccountApi(base, "/register", server.signupToken, std::move(body));
  if (!r)
    co_return std::unexpected(r.error());
  const json& answer = r->body;
  // Success needs 200 or 201 and a string address; a 200 without one falls through to
  // errSignupFailed with the answer's error or "HTTP 200".
  if ((r->status == 200 || r->status == 201) && answer.contains("address") &&
      answer["address"].is_string()) {
    auto profile = parseAccountProfile(answer);
    if (!profile)
      co_return std::unexpected(AccountApiError{"errSignupFailed", profile.error().Text()});
    // The mark is set and the future dropped only when the service answers attributed true;
    // otherwise the source is sent again on the next sign-up.
    if (install && answer.value("attributed", false) == true) {
      c.prefs->Set(kSrcSentKey, true);
      c.installSourceFuture.reset();
    }
    co_return std::move(*profile);
  }
  // 429 is checked only after the success test failed, and its answer's error text is dropped.
  if (r->status == 429)
    co_return std::unexpected(AccountApiError{"errSignupLimit", std::nullopt});
  co_return std::unexpected(AccountApiError{
      "errSignupFailed", ErrorOf(answer).value_or(fmt::format("HTTP {}", r->status))});
}

Task<void> AccountApi::sendDailyActive(AppController& c) {
  const std::string today = c.todayKey();
  const ServerEntry* account = c.accountServer();
  if (!account || c.devicePublicKey.empty() || !c.prefs)
    co_return;
  // The stored address under addr:<server id>:<device key> marks the device as signed up; without
  // it nothing is sent.
  if (!c.prefs->GetString("addr:" + account->id + ":" + c.devicePublicKey))
    co_return;
  // today is read before the request, so a call that spans midnight marks the day it began.
  if (c.prefs->GetString(kActiveSentKey) == today)
    co_return;
  const std::string base = account->signupUrl.value_or("");
  json body = {{"publicKey", c.devicePublicKey}, {"tzOffset", TzOffsetMinutes(c.nowMs())}};
  // Taken before the await; the pref is written afterwards only while the controller's lifetime is
  // still alive.
  const LifetimeToken alive = c.token();
  AccountResult<AccountAnswer> r =
      co_await postAccountApi(base, "/active", account->signupToken, std::move(body));
  // Only a 200 marks the day; any failure leaves it unmarked, so the next call tries again.
  if (alive && r && r->status == 200)
    c.prefs->Set(kActiveSentKey, today);
}

Task<std::optional<std::string>> AccountApi::restoreAccount(AppController& c, std::string code) {
  const ServerEntry* account = c.accountServer();
  if (!account)
    co_return std::string("errSignupUnreachable");
  // Copied so that the entry used after the await does not come through the pointer.
  const ServerEntry server = *account;
  json body = {{"publicKey", c.devicePublicKey}, {"restoreCode", std::move(code)}};
  const LifetimeToken alive = c.token();
  AccountResult<AccountAnswer> r = co_await postAccountApi(
      server.signupUrl.value_or(""), "/restore", server.signupToken, std::move(body));
  // Only the code is returned; a transport failure's detail is dropped.
  if (!r)
    co_return r.error().code;
  if (r->status == 200 && r->body.contains("address") && r->body["address"].is_string()) {
    auto profile = parseAccountProfile(r->body);
    if (!profile)
      co_return std::string("errSignupFailed");
    // The address is stored only while the controller is alive, but success is reported either
    // way.
    if (alive)
      c.storeServerAddress(server, *profile);
    co_return std::nullopt;
  }
  // Failures are told apart by the answer's error text, not its status; an unknown or missing
  // error gives errSignupFailed.
  const std::string error = ErrorOf(r->body).value_or("");
  if (error == "restore_unknown")
    co_return std::string("restoreUnknown");
  if (error == "restore_own")
    co_return std::string("restoreOwn");
  if (error == "rate limited")
    co_return std::string("errSignupLimit");
  co_return std::string("errSignupFailed");
}

decltype(AppController::accountGet) AccountGet(AccountApi& api) {
  // api is captured by reference and must outlive the returned function; the arguments arrive as
  // base, token, path, limit and are reordered for getWithTimeout.
  return
      [&api](std::string base, std::optional<std::string> token, std::string path,
             std::chrono::nanoseconds limit) -> Task<std::optional<std::pair<int, std::string>>> {
        std::optional<std::string> body =
            co_await api.getWithTimeout(std::move(base), std::move(path), std::move(token), limit);
        if (!body)
          co_return std::nullopt;
        // getWithToken accepts only 200, so 200 is the only status this can report.
        co_return std::pair<int, std::string>(200, std::move(*body));
      };
}

}  // namespace zivo::app
