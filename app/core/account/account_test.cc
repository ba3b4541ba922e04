/*
 * Tests of the account client, driven through a fake HTTP fetcher with scripted replies and a test
 * loop on a fake clock. Each case builds a fresh Fixture and runs one call to its end. It then
 * checks the result and the "METHOD url" keys of the requests sent, in order. The cases cover
 * status handling, the base-then-alternate order and its one-hour preference, the 15 s bound,
 * GETs, plain http bases, the once-a-day activity mark and the restore codes.
 */
#include "app/core/account/account.h"

#include <gtest/gtest.h>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/core/net/fake_http.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Reply = ScriptedHttp::Reply;

const std::string kBase = "https://acc.test";
const std::string kAlt = "https://alt.test";

// One server whose account service is at `base`, with `alternate` unless empty.
std::string ServerList(const std::string& base, const std::string& alternate) {
  json server = {{"id", "s1"},
                 {"name", "One"},
                 {"country", "DE"},
                 {"host", "127.0.0.1"},
                 {"port", 443},
                 {"dns", "10.7.0.53"},
                 {"signupUrl", base},
                 {"signupToken", "TOK"},
                 {"serverPublicKey", "pHgb19brz+xa1DkQAbNZPa6cldj0Kf+hWfGgfpx+WRc="}};
  // The fixture's list always passes kAlt here, so requests to the alternate are expected wherever
  // the base gives no answer.
  if (!alternate.empty())
    server["signupFallback"] = alternate;
  return json::array({server}).dump();
}

struct Fixture {
  Fixture() {
    prefs = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    controller = std::make_unique<AppController>(bridge);
    controller->prefs = prefs.get();
    // The api serves as the controller's alternates table, so applying the server list is what
    // gives it the alternate, as the kAlt requests below show.
    controller->alternates = &api;
    controller->devicePublicKey = "DEV=";
    controller->applyServerList(ServerList(kBase, kAlt));
  }
  // Runs `t`, moving the fake clock a second a turn; its value.
  template <class T>
  auto Run(Task<T> t) {
    return loop.RunAdvancing(std::move(t), 1s, 100);
  }

  TestLoop loop;
  ScriptedHttp http;
  AccountApi api{http};
  ScriptedHost host;
  StateEvents events{nullptr, nullptr};
  NativeBridge bridge{host, events};
  std::unique_ptr<toolkit::prefs::FileStore> prefs;
  std::unique_ptr<AppController> controller;
};

TEST(AccountApi, SignUp) {
  const std::string reg = "POST " + kBase + "/register";
  const std::string alt = "POST " + kAlt + "/register";
  const std::string profile = json{{"address", "10.8.0.2"}, {"realityId", "R"}}.dump();
  struct Case {
    std::string trace;
    std::map<std::string, std::deque<Reply>> replies;
    std::string result;  // the address, or the error's text form
    std::vector<std::string> sent;
  };
  // Statuses 429 and 400 are answers and end the walk, while an HTML 200 is not JSON and so counts
  // as an error that moves on. In the last case the alternate's "[1]" fails last, so its text is
  // the one reported.
  const std::vector<Case> cases = {
      {"429: the limit, the alternate not asked", {{reg, {{429, "{}"}}}}, "errSignupLimit", {reg}},
      {"400 with a text",
       {{reg, {{400, R"({"error":"bad key"})"}}}},
       "errSignupFailed (bad key)",
       {reg}},
      {"500 without one", {{reg, {{500, "{}"}}}}, "errSignupFailed (HTTP 500)", {reg}},
      {"an HTML page moves on to the alternate",
       {{reg, {{200, "<html>blocked</html>"}}}, {alt, {{201, profile}}}},
       "10.8.0.2",
       {reg, alt}},
      {"both unreachable: the last error",
       {{reg, {{0, ""}}}, {alt, {{200, "[1]"}}}},
       "errSignupUnreachable (the answer is not a JSON object)",
       {reg, alt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    Fixture f;
    f.http.replies = c.replies;
    auto r = f.Run(f.api.signUpDevice(*f.controller, f.controller->allServers[0]));
    ASSERT_TRUE(r.has_value());
    // The address on success, else the error's Text, so a single string compares both outcomes.
    EXPECT_EQ(*r ? (*r)->address : r->error().Text(), c.result);
    EXPECT_EQ(f.http.Keys(), c.sent);
  }
}

TEST(AccountApi, RegisterBodyAndToken) {
  Fixture f;
  f.http.replies["POST " + kBase + "/register"] = {{201, R"({"address":"10.8.0.2"})"}};
  auto r = f.Run(f.api.signUpDevice(*f.controller, f.controller->allServers[0]));
  ASSERT_TRUE(r && r->has_value());
  const HttpRequest& sent = f.http.sent.at(0);
  EXPECT_EQ(sent.headers.at("X-App-Token"), "TOK");
  EXPECT_EQ(json::parse(*sent.body),
            (json{{"publicKey", "DEV="}, {"kind", "pc"}, {"platform", "windows"}}));
}

TEST(AccountApi, SilentBasePrefersTheAlternateForAnHour) {
  Fixture f;
  // The base answers only after 60 s, past the 15 s postBound, so the attempt times out and the
  // alternate's answer is used.
  f.http.replies["POST " + kBase + "/register"] = {{0, "", 60s}};
  f.http.replies["POST " + kAlt + "/register"] = {{201, R"({"address":"10.8.0.3"})"}};
  auto r = f.Run(f.api.signUpDevice(*f.controller, f.controller->allServers[0]));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->address, "10.8.0.3");
  // The alternate answered, so it comes first for the next hour.
  EXPECT_EQ(f.api.endpointPair(kBase), (std::vector<std::string>{kAlt, kBase}));
  // After the hour the preference has expired and the base is first again.
  f.loop.Advance(3600s);
  EXPECT_EQ(f.api.endpointPair(kBase), (std::vector<std::string>{kBase, kAlt}));
}

TEST(AccountApi, SilentBaseTimesOutAt15s) {
  Fixture f;
  f.http.replies["POST " + kBase + "/register"] = {{0, "", 60s}};
  f.http.replies["POST " + kAlt + "/register"] = {{0, "", 60s}};
  auto r = f.Run(f.api.postAccountApi(kBase, "/register", std::nullopt, json::object()));
  ASSERT_TRUE(r && !r->has_value());
  // Both attempts time out; the reported error is the alternate's, as it was tried last.
  EXPECT_EQ(r->error().Text(), "errSignupUnreachable (no answer in 15 s)");
}

TEST(AccountApi, Gets) {
  const std::string hints = "GET " + kBase + "/hints";
  const std::string alt = "GET " + kAlt + "/hints";
  struct Case {
    std::string trace;
    std::map<std::string, std::deque<Reply>> replies;
    std::optional<std::string> body;
    std::vector<std::string> sent;
  };
  // A 404 gives none and moves on; in the first case the alternate has no scripted reply and fails
  // too.
  const std::vector<Case> cases = {
      {"a 404 asks the alternate, which fails too",
       {{hints, {{404, ""}}}},
       std::nullopt,
       {hints, alt}},
      {"the alternate answers", {{hints, {{404, ""}}}, {alt, {{200, "h"}}}}, "h", {hints, alt}},
      {"an empty body is an answer", {{hints, {{200, ""}}}}, "", {hints}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    Fixture f;
    f.http.replies = c.replies;
    auto r = f.Run(f.api.getWithTimeout(kBase, "/hints", "TOK"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.body);
    EXPECT_EQ(f.http.Keys(), c.sent);
  }
}

TEST(AccountApi, PlainHttpBaseIsUnreachable) {
  Fixture f;
  f.controller->applyServerList(ServerList("http://acc.test", ""));
  auto r = f.Run(f.api.signUpDevice(*f.controller, f.controller->allServers[0]));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().Text(), "errSignupUnreachable (not an https base)");
  auto restore = f.Run(f.api.restoreAccount(*f.controller, "ABCDEFGHIJKL"));
  // restoreAccount reports only the code, without the detail signUpDevice showed.
  EXPECT_EQ(**restore, "errSignupUnreachable");
  auto get = f.Run(f.api.getWithTimeout("http://acc.test", "/servers", "TOK"));
  EXPECT_FALSE(get->has_value());
  // No request reaches the fetcher for a plain http base, whichever call is made.
  EXPECT_TRUE(f.http.sent.empty());
}

TEST(AccountApi, DailyActiveOncePerDay) {
  Fixture f;
  const std::string active = "POST " + kBase + "/active";
  // Not signed up: nothing.
  f.Run(f.api.sendDailyActive(*f.controller));
  EXPECT_TRUE(f.http.sent.empty());
  f.prefs->Set("addr:s1:DEV=", std::string("10.8.0.2"));
  // Replies are used in order, so the second call gets the 500 and the third the 200.
  f.http.replies[active] = {{500, "{}"}, {200, "{}"}};
  f.Run(f.api.sendDailyActive(*f.controller));  // fails: tried again at the next connection
  f.Run(f.api.sendDailyActive(*f.controller));
  // The day was marked by the third call, so this fourth one sends nothing.
  f.Run(f.api.sendDailyActive(*f.controller));
  // An answer of the base is final whatever its status: the 500 asks no alternate.
  EXPECT_EQ(f.http.Keys(), (std::vector<std::string>{active, active}));
  EXPECT_EQ(f.prefs->GetString(kActiveSentKey), f.controller->todayKey());
}

TEST(AccountApi, Restore) {
  struct Case {
    std::string answer;
    int status;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {R"({"error":"restore_own"})", 409, "restoreOwn"},
      {R"({"error":"restore_unknown"})", 404, "restoreUnknown"},
      {R"({"error":"rate limited"})", 429, "errSignupLimit"},
      {R"({"error":"other"})", 400, "errSignupFailed"},
      {R"({"address":"10.8.0.9"})", 200, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Fixture f;
    // Each error text maps to its code whatever the status; the 200 with an address is the only
    // success.
    f.http.replies["POST " + kBase + "/restore"] = {{c.status, c.answer}};
    auto r = f.Run(f.api.restoreAccount(*f.controller, "ABCDEFGHIJKL"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.code);
    // The address is stored exactly when restore succeeds, that is, when no code is returned.
    EXPECT_EQ(f.prefs->GetString("addr:s1:DEV=").has_value(), !c.code.has_value());
  }
}

}  // namespace
}  // namespace zivo::app
