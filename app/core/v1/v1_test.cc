/*
 * Tests the v1 transport and the API client against a fake loop clock, a scripted HTTP fetcher and
 * a file-backed preference store. Fixture builds a V1Transport with two fixed bases and two fixed
 * resolvers. Its httpFrag records each call and always answers nothing, and its onAttempt collects
 * the attempt lines that the tests compare. ClientFixture adds a sealed config store and an
 * ApiClient over the same ports, with seal, unseal, seed and proof hooks that each test can steer.
 * Table-driven tests build a fresh fixture per case, so replies, stored preferences and recorded
 * requests never carry over between cases.
 */
#include <gtest/gtest.h>

#include "app/core/async/test_loop.h"
#include "app/core/net/fake_http.h"
#include "app/core/v1/api_client.h"
#include "app/core/v1/transport.h"
#include "base/base64/base64.h"
#include "base/bounds/bounds.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Reply = ScriptedHttp::Reply;

// Each fixture sets its loop's wall clock to this, and the seal ports report it as now, so every
// X-Ts value and skew in the tables is written as an offset from it.
constexpr std::int64_t kNow = 1767225600;  // the fake clock's wall time, seconds

// RFC 8032 §7.1 test 1's seed, as envelope signer.
base::Key32 Seed() {
  // Returns the decoded bytes as a Key32. Envelope signs with it, ClientFixture trusts its public
  // key under kid k1, and several tests hand it out as the service's seed.
  const auto bytes = base::Base64Decode("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=");
  return base::Key32(base::KeyView(bytes->data(), 32));
}

// Views the string's bytes without copying, so the view is valid only while `s` lives; every
// caller passes a string that outlives the call.
base::ByteView Bytes(const std::string& s) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Builds a signed envelope: a payload valid for one hour from kNow, the base64 of its dumped
// bytes, and an Ed25519 signature of those same bytes under kid k1.
std::string Envelope(std::string kind, json extra = json::object()) {
  json payload = {{"v", 1},
                  {"kind", kind},
                  {"issued_at", kNow},
                  {"expires_at", kNow + 3600},
                  {"servers", {json{{"id", "s1"}}}}};
  // The payload is dumped once and that one string is both encoded and signed, so the signature
  // covers exactly the encoded bytes.
  const std::string text = payload.dump();
  json out = {{"kid", "k1"},
              {"payload", base::Base64Encode(Bytes(text))},
              {"sig", base::Base64Encode(*base::Ed25519Sign(Seed(), Bytes(text)))}};
  // `extra` is merged over the outer object after signing. It can add fields outside the
  // signature, such as netTag and country, or replace sig so that the check fails.
  out.update(extra);
  return out.dump();
}

struct Fixture {
  Fixture() {
    // Set before the transport is built. With no stored skew, apiNow() then reads kNow in every
    // test.
    loop.clock().SetWall(base::WallTime(std::chrono::seconds(kNow)));
    transport = std::make_unique<V1Transport>(Ports());
  }
  // Each call returns fresh ports that point at this fixture's fetcher, store and recorders.
  // ClientFixture calls it again for the ApiClient, so both share one scripted HTTP and one
  // attempt log.
  V1Ports Ports() {
    V1Ports p;
    p.http = &http;
    p.store = prefs.get();
    p.builtInBases = {"https://a.test", "https://b.test"};
    // The two resolvers have different paths, so each query can be scripted by its full URL, as
    // dohA and dohB are below.
    p.resolvers = {"https://192.0.2.1/dns-query", "https://192.0.2.2/resolve"};
    p.httpFrag = [this](std::string method, std::string url, HeaderMap, std::optional<std::string>,
                        std::optional<std::string> ip,
                        std::int64_t) -> Task<std::optional<ChannelMap>> {
      // Records the method, the url and any pinned address, then answers nothing. Every frag
      // attempt is therefore logged as none, and the transport goes on to its next way.
      frags.push_back(method + " " + url + (ip ? " via " + *ip : ""));
      co_return std::nullopt;  // the service answers "unknown call"
    };
    p.onAttempt = [this](const std::string& line) { attempts.push_back(line); };
    return p;
  }

  TestLoop loop;
  std::unique_ptr<toolkit::prefs::FileStore> prefs =
      toolkit::prefs::FileStore::Open("", nullptr, nullptr);
  ScriptedHttp http;
  std::vector<std::string> frags, attempts;
  std::unique_ptr<V1Transport> transport;
};

// Builds a resolver's JSON answer in which each pair becomes an Answer entry of that type and
// data. For example, Doh({}, 2) is a failing answer with no entries.
std::string Doh(std::vector<std::pair<int, std::string>> answers, int status = 0) {
  json list = json::array();
  for (auto& [type, data] : answers)
    list.push_back({{"type", type}, {"data", data}});
  return json{{"Status", status}, {"Answer", list}}.dump();
}

TEST(V1Transport, BasesWaysAndAddresses) {
  const std::string dohA = "GET https://192.0.2.1/dns-query?name=a.test&type=A";
  const std::string dohB = "GET https://192.0.2.2/resolve?name=a.test&type=A";
  struct Case {
    std::string trace;
    std::map<std::string, std::deque<Reply>> replies;
    std::optional<int> status;
    std::vector<std::string> attempts;
  };
  const std::vector<Case> cases = {
      {"a 404 of the first base is final",
       {{"GET https://a.test/v1/x", {{404, "{}"}}}},
       404,
       {"GET https://a.test/v1/x direct 404"}},
      {"a 503 moves on to the second base",
       {{"GET https://a.test/v1/x", {{503, ""}}}, {"GET https://b.test/v1/x", {{200, "ok"}}}},
       200,
       {"GET https://a.test/v1/x direct 503", "GET https://b.test/v1/x direct 200"}},
      {"every base 502 gives none",
       {{"GET https://a.test/v1/x", {{502, ""}}}, {"GET https://b.test/v1/x", {{502, ""}}}},
       std::nullopt,
       {"GET https://a.test/v1/x direct 502", "GET https://b.test/v1/x direct 502"}},
      {"three resolved addresses: two tried, frag only for the first",
       {{dohA,
         {{200,
           Doh({{5, "x.test"}, {1, "10.0.0.1"}, {1, "bad"}, {1, "10.0.0.2"}, {1, "10.0.0.3"}})}}},
        {dohB, {{200, Doh({}, 2)}}},
        {"GET https://a.test/v1/x via 10.0.0.2", {{200, "ok"}}}},
       200,
       {"GET https://a.test/v1/x direct none", "GET https://a.test/v1/x frag none",
        "GET https://a.test/v1/x direct via 10.0.0.1 none",
        "GET https://a.test/v1/x frag via 10.0.0.1 none",
        "GET https://a.test/v1/x direct via 10.0.0.2 200"}},
      {"a body that is not UTF-8 is no answer",
       {{"GET https://a.test/v1/x", {{200, "\xff\xfe"}}}, {"GET https://b.test/v1/x", {{404, ""}}}},
       404,
       {"GET https://a.test/v1/x direct none", "GET https://a.test/v1/x frag none",
        "GET https://b.test/v1/x direct 404"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    Fixture f;
    // A request with no scripted reply shows up as none in the attempts, as the fourth case's
    // first line shows. Each deque is consumed in order.
    f.http.replies = c.replies;
    std::function<HeaderMap()> none;
    auto out = f.loop.Run(f.transport->v1Request("GET", "/v1/x", none));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out ? std::optional<int>((*out)->status) : std::nullopt, c.status);
    // The second base's DoH lines are left out when the first answered; compare the prefix.
    std::vector<std::string> got = f.attempts;
    // Truncates only to the expected length, so if the transport logged fewer lines than expected
    // the comparison still fails.
    got.resize(std::min(got.size(), c.attempts.size()));
    EXPECT_EQ(got, c.attempts);
  }
}

TEST(V1Transport, ResolverQueries) {
  Fixture f;
  // A literal is its own address: no query.
  auto literal = f.loop.Run(f.transport->resolveViaDoh("10.1.2.3"));
  EXPECT_EQ(*literal, std::vector<std::string>{"10.1.2.3"});
  EXPECT_TRUE(f.http.sent.empty());

  // The slow resolver's answer comes later than the quick one's and is ignored.
  f.http.replies["GET https://192.0.2.1/dns-query?name=api.zivo.test&type=A"] = {
      {200, Doh({{1, "10.0.0.9"}}), 2s}};
  f.http.replies["GET https://192.0.2.2/resolve?name=api.zivo.test&type=A"] = {
      {200, Doh({{1, "10.0.0.7"}}), 1s}};
  std::optional<std::vector<std::string>> got;
  spawn([](Task<std::vector<std::string>> t, auto& got) -> Task<void> {
    got = co_await std::move(t);
  }(f.transport->resolveViaDoh("api.zivo.test"), got));
  // After the first second the quick answer is in. The second advance lets the slow one arrive as
  // well, and `got` must still hold 10.0.0.7.
  f.loop.Advance(1s);
  f.loop.Advance(1s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<std::string>{"10.0.0.7"});
  // Both queries were sent even though one answer was enough, and the first one asked for the JSON
  // DNS format.
  ASSERT_EQ(f.http.sent.size(), 2u);
  EXPECT_EQ(f.http.sent[0].headers.at("accept"), "application/dns-json");
}

TEST(V1Transport, ParseDohAnswer) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Entries that are not IP addresses and entries that are not objects are skipped while order is
  // kept. "::1" counts as an address under type 1. A non-zero or missing Status, an array body or
  // a body that is not JSON gives nothing.
  const std::vector<Case> cases = {
      {Doh({{1, "10.0.0.1"}, {5, "cname.test"}, {1, "not-ip"}, {1, "::1"}}), {"10.0.0.1", "::1"}},
      {Doh({{1, "10.0.0.1"}}, 2), {}},
      {R"({"Status":0,"Answer":[7,{"type":1,"data":5},{"type":1,"data":"10.0.0.2"}]})",
       {"10.0.0.2"}},
      {R"({"Answer":[{"type":1,"data":"10.0.0.1"}]})", {}},
      {"[]", {}},
      {"<html>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDohAnswer(c.text), c.want);
  }
}

TEST(V1Transport, ClockSkew) {
  // The wall clock's last representable second. The tables probe it and the second after it.
  constexpr std::int64_t kLast = base::kMaxUnixSeconds;
  struct Case {
    std::string trace;
    std::optional<toolkit::prefs::Value> stored;
    int status;
    std::string body;
    bool resend;
    std::optional<std::int64_t> skew;  // as stored afterwards
  };
  // A server time is compared with the device clock plus the stored skew, and the skew is replaced
  // once they are 60 s or more apart. For example, 60 ahead stores 60 and asks for a resend, and
  // 59 ahead does neither. kNow - 60.9 truncates to kNow - 61, which gives -61. With 120 stored, a
  // server at +100 is 20 s from the API clock, so nothing changes. The server time must lie
  // between 0 and kLast.
  const std::vector<Case> cases = {
      {"60 s ahead", {}, 401, json{{"serverTime", kNow + 60}}.dump(), true, 60},
      {"59 s ahead", {}, 401, json{{"serverTime", kNow + 59}}.dump(), false, {}},
      {"fraction truncated", {}, 401, json{{"serverTime", kNow - 60.9}}.dump(), true, -61},
      {"near the stored skew", 120, 401, json{{"serverTime", kNow + 100}}.dump(), false, 120},
      {"not a 401", {}, 403, json{{"serverTime", kNow + 600}}.dump(), false, {}},
      {"no serverTime", {}, 401, "{}", false, {}},
      // A server time outside the wall clock's range is no server time.
      {"beyond the 64-bit range", {}, 401, R"({"serverTime":1e300})", false, {}},
      {"below the 64-bit range", {}, 401, R"({"serverTime":-1e300})", false, {}},
      {"the highest integer", {}, 401, R"({"serverTime":9223372036854775807})", false, {}},
      {"the lowest integer", {}, 401, R"({"serverTime":-9223372036854775808})", false, {}},
      {"the highest unsigned", {}, 401, R"({"serverTime":18446744073709551615})", false, {}},
      {"before 1970", {}, 401, R"({"serverTime":-1})", false, {}},
      {"the wall clock's last second",
       {},
       401,
       json{{"serverTime", kLast}}.dump(),
       true,
       kLast - kNow},
      {"one second later", {}, 401, json{{"serverTime", kLast + 1}}.dump(), false, {}},
      // A stored skew out of range counts as none: compared as 0, and replaced only when the
      // server time is 60 s or more away from the device clock.
      {"stored at the highest", std::int64_t{INT64_MAX}, 401,
       json{{"serverTime", kNow + 60}}.dump(), true, 60},
      {"stored at the lowest", std::int64_t{INT64_MIN}, 401, json{{"serverTime", kNow}}.dump(),
       false, INT64_MIN},
      {"stored one past the range", -kLast - 1, 401, json{{"serverTime", kNow - 59}}.dump(), false,
       -kLast - 1},
      {"stored at the edge of the range", -kLast, 401, json{{"serverTime", kLast}}.dump(), true,
       kLast - kNow},
      {"stored as a real", 1e300, 401, json{{"serverTime", kNow + 60}}.dump(), true, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    Fixture f;
    if (c.stored)
      f.prefs->Set(kApiClockSkewKey, *c.stored);
    EXPECT_EQ(f.transport->adjustClockSkew({c.status, c.body}), c.resend);
    EXPECT_EQ(f.prefs->GetInt(kApiClockSkewKey), c.skew);
  }
}

TEST(V1Transport, ASkewOutOfRangeSignsWithTheDeviceClock) {
  constexpr std::int64_t kLast = base::kMaxUnixSeconds;
  struct Case {
    std::string trace;
    std::optional<toolkit::prefs::Value> stored;
    // A skew of -kLast is applied, while one of kLast + 1, either 64-bit extreme or a real falls
    // back to the device clock alone.
    std::int64_t want;
  } cases[] = {
      {"none", {}, kNow},
      {"two minutes", 120, kNow + 120},
      {"the edge of the range", -kLast, kNow - kLast},
      {"past the range", kLast + 1, kNow},
      {"the highest", std::int64_t{INT64_MAX}, kNow},
      {"the lowest", std::int64_t{INT64_MIN}, kNow},
      {"a real", -1e300, kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    Fixture f;
    if (c.stored)
      f.prefs->Set(kApiClockSkewKey, *c.stored);
    EXPECT_EQ(f.transport->apiNow(), c.want);
  }
  // Answers at the two ends: neither is stored, so neither end is ever subtracted from the other.
  Fixture f;
  EXPECT_FALSE(f.transport->adjustClockSkew({401, R"({"serverTime":-1e300})"}));
  EXPECT_FALSE(f.transport->adjustClockSkew({401, R"({"serverTime":1e300})"}));
  EXPECT_EQ(f.prefs->Get(kApiClockSkewKey), std::nullopt);
  EXPECT_EQ(f.transport->apiNow(), kNow);
}

TEST(V1Transport, SignedText) {
  EXPECT_EQ(signedText("GET", "/v1/config", 1700000000, ""), "GET\n/v1/config\n1700000000");
  EXPECT_EQ(signedText("POST", "/v1/register", 5, "KEY="), "POST\n/v1/register\n5\nKEY=");
  // With no extra line, verifying X-Sig against the three-line text under Seed's public key shows
  // that the headers sign signedText's output, and X-Ts is the decimal ts.
  auto h = signRequestHeaders(Seed(), "GET", "/v1/config", 7);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->at("X-Ts"), "7");
  auto sig = base::Base64Decode(h->at("X-Sig"));
  ASSERT_TRUE(sig && sig->size() == 64);
  EXPECT_TRUE(base::Ed25519Verify(*base::Ed25519PublicKey(Seed()), Bytes("GET\n/v1/config\n7"),
                                  std::span<const uint8_t, 64>(sig->data(), 64)));
}

// The client over a scripted transport and host: seal prefixes, the service's seed is settable.
struct ClientFixture : Fixture {
  // The seal hooks prefix "sealed:" and unseal drops the first seven characters, which is that
  // prefix's length. Stored values in these tests are therefore written as "sealed:" followed by
  // base64.
  ClientFixture() {
    SealPorts sp;
    sp.seal = [](std::string t) -> Task<Answer<std::optional<std::string>>> {
      co_return std::optional<std::string>("sealed:" + t);
    };
    sp.unseal = [](std::string b) -> Task<Answer<std::optional<std::string>>> {
      co_return std::optional<std::string>(b.substr(7));
    };
    // The fallback asset always fails, so a config can come only from the scripted server.
    sp.readFallbackAsset = []() -> Task<base::Result<std::string>> {
      co_return base::Fail("no asset");
    };
    sp.now = [] { return kNow; };
    // Trusts only kid k1 with Seed's public key, which matches what Envelope signs with.
    configs = std::make_unique<SealedConfigStore>(
        *prefs, sp, EnvelopeKeys{{"k1", base::Base64Encode(*base::Ed25519PublicKey(Seed()))}});
    ApiPorts ap;
    // Counts each seal and sleeps 1 ms so that concurrent callers overlap. With sealNothing it
    // returns no sealed text.
    ap.seal = [this](std::string t) -> Task<Answer<std::optional<std::string>>> {
      ++seals;
      co_await sleep(1ms);
      if (sealNothing)
        co_return std::optional<std::string>();
      co_return std::optional<std::string>("sealed:" + t);
    };
    ap.unseal = sp.unseal;
    // Answers the service's seed after 1 ms; a null value means the service has none.
    ap.apiSeed = [this](std::optional<std::string>) -> Task<std::optional<std::string>> {
      co_await sleep(1ms);
      co_return serviceSeed;
    };
    // Records the rebind key with the timestamp it was proved at, and always answers "PROOF".
    ap.proveKey = [this](std::string rebind, std::string,
                         std::int64_t ts) -> Task<std::optional<std::string>> {
      proofs.push_back(rebind + "@" + std::to_string(ts));
      co_return std::optional<std::string>("PROOF");
    };
    client = std::make_unique<ApiClient>(*prefs, *configs, Ports(), ap);
  }
  template <class T>
  auto Run(Task<T> t) {
    // The 1 ms step and the count of 100 let the hooks' 1 ms sleeps finish within the run.
    return loop.RunAdvancing(std::move(t), 1ms, 100);
  }

  std::unique_ptr<SealedConfigStore> configs;
  std::unique_ptr<ApiClient> client;
  std::optional<std::string> serviceSeed;
  bool sealNothing = false;
  int seals = 0;
  std::vector<std::string> proofs;
};

TEST(ApiClient, RegisterThroughSkewAndRebind) {
  ClientFixture f;
  const std::string rebind(44, 'R');
  // The replies are consumed in order. The 401 with a server 120 s ahead makes the client store
  // the skew and resend. The 409 carries a 44-character rebindKey, for which the client asks a
  // proof. The 201 ends the registration.
  f.http.replies["POST https://a.test/v1/register"] = {
      {401, json{{"serverTime", kNow + 120}}.dump()},
      {409, json{{"rebindKey", rebind}}.dump()},
      {201, "{}"}};
  auto ok = f.Run(f.client->registerApiKey("DEV="));
  ASSERT_TRUE(ok && ok->has_value());
  EXPECT_TRUE(**ok);
  ASSERT_EQ(f.http.sent.size(), 3u);
  EXPECT_EQ(f.http.sent[0].headers.at("X-Ts"), std::to_string(kNow));
  // The resend is stamped kNow + 120, so the stored skew was applied before signing.
  EXPECT_EQ(f.http.sent[1].headers.at("X-Ts"), std::to_string(kNow + 120));
  EXPECT_FALSE(f.http.sent[0].headers.contains("X-Device"));
  const json third = json::parse(*f.http.sent[2].body);
  EXPECT_EQ(third["proof"], "PROOF");
  EXPECT_EQ(third["platform"], "android");
  EXPECT_EQ(third["version"], "");
  EXPECT_EQ(third["publicKey"], "DEV=");
  // One proof, made at the skewed time, for the rebind key the server sent.
  EXPECT_EQ(f.proofs, std::vector<std::string>{rebind + "@" + std::to_string(kNow + 120)});
  // The signature covers the device key as its extra line.
  const std::string apiKey = third["apiKey"];
  auto pub = base::Base64Decode(apiKey);
  auto sig = base::Base64Decode(f.http.sent[2].headers.at("X-Sig"));
  EXPECT_TRUE(base::Ed25519Verify(std::span<const uint8_t, 32>(pub->data(), 32),
                                  Bytes(signedText("POST", "/v1/register", kNow + 120, "DEV=")),
                                  std::span<const uint8_t, 64>(sig->data(), 64)));

  // Registered: nothing is sent again.
  auto again = f.Run(f.client->registerApiKey("DEV="));
  EXPECT_TRUE(again && again->has_value() && **again);
  EXPECT_EQ(f.http.sent.size(), 3u);
}

TEST(ApiClient, ShortRebindKeyEndsTheRegistration) {
  ClientFixture f;
  // 43 characters, one short of the 44 accepted above. The registration fails after its single
  // request and nothing is marked registered.
  f.http.replies["POST https://a.test/v1/register"] = {
      {409, json{{"rebindKey", std::string(43, 'R')}}.dump()}};
  auto ok = f.Run(f.client->registerApiKey("DEV="));
  ASSERT_TRUE(ok && ok->has_value());
  EXPECT_FALSE(**ok);
  EXPECT_EQ(f.http.sent.size(), 1u);
  EXPECT_FALSE(f.prefs->GetBool("apiRegistered:DEV=").has_value());
}

TEST(ApiClient, KeyPair) {
  {
    SCOPED_TRACE("concurrent first uses without any seed share one pair");
    ClientFixture f;
    std::optional<base::Result<std::string>> a, b;
    // Both calls start before either finishes, because the hooks' 1 ms sleeps keep the first
    // pending. The single seal shows that the second call waited for the first one's pair.
    spawn([](ApiClient& c, auto& out) -> Task<void> { out = co_await c.apiPublicKeyBase64(); }(
                                          *f.client, a));
    spawn([](ApiClient& c, auto& out) -> Task<void> { out = co_await c.apiPublicKeyBase64(); }(
                                          *f.client, b));
    for (int i = 0; i < 10; ++i)
      f.loop.Advance(1ms);
    ASSERT_TRUE(a && b && a->has_value() && b->has_value());
    EXPECT_EQ(**a, **b);
    EXPECT_EQ(f.seals, 1);
    // The stored seed is that pair's.
    const std::string stored = f.prefs->GetString(kApiKeySealedKey).value().substr(7);
    auto seed = base::Base64Decode(stored);
    EXPECT_EQ(base::Base64Encode(*base::Ed25519PublicKey(base::KeyView(seed->data(), 32))), **a);
  }
  {
    SCOPED_TRACE("the service's seed replaces the local one");
    ClientFixture f;
    // A local seed of 32 bytes of value 1 is stored first. The service's seed is sealed in its
    // place.
    f.prefs->Set(kApiKeySealedKey, "sealed:" + base::Base64Encode(std::vector<uint8_t>(32, 1)));
    f.serviceSeed = base::Base64Encode(Seed());
    auto pub = f.Run(f.client->apiPublicKeyBase64());
    EXPECT_EQ(pub->value(), base::Base64Encode(*base::Ed25519PublicKey(Seed())));
    EXPECT_EQ(f.prefs->GetString(kApiKeySealedKey), "sealed:" + base::Base64Encode(Seed()));
  }
  {
    SCOPED_TRACE("a new seed that cannot be sealed: no key, no request");
    ClientFixture f;
    f.sealNothing = true;
    f.http.replies["POST https://a.test/v1/register"] = {{201, "{}"}};
    auto ok = f.Run(f.client->registerApiKey("DEV="));
    ASSERT_TRUE(ok && !ok->has_value());
    EXPECT_EQ(ok->error().Text(), "cannot store the API key");
    // The key is needed before the request is built, so a failed seal stops the registration
    // before anything is sent.
    EXPECT_TRUE(f.http.sent.empty());
  }
  {
    SCOPED_TRACE("a stored seed of the wrong length, the service silent");
    ClientFixture f;
    // A 31-byte seed is rejected, and with the service silent there is no key. The stored value is
    // still present afterwards.
    f.prefs->Set(kApiKeySealedKey, "sealed:" + base::Base64Encode(std::vector<uint8_t>(31, 1)));
    auto pub = f.Run(f.client->apiPublicKeyBase64());
    ASSERT_TRUE(pub && !pub->has_value());
    EXPECT_TRUE(f.prefs->GetString(kApiKeySealedKey).has_value());
  }
}

TEST(ApiClient, ConfigKeepsTagAndCountryOnlyWhenValid) {
  struct Case {
    std::string trace;
    json extra;
    std::optional<std::string> tag, country;
    bool envelope;
  };
  // Only valid values are stored: "DE" passes, while lower-case "ru" and an 80-character tag are
  // each rejected. In the third case sig "AAAA" breaks the envelope, yet the tag is still stored
  // and no bundle is sealed.
  const std::vector<Case> cases = {
      {"valid", {{"netTag", "lab"}, {"country", "DE"}}, "lab", "DE", true},
      {"lower-case country, 80-character tag",
       {{"netTag", std::string(80, 't')}, {"country", "ru"}},
       std::nullopt,
       std::nullopt,
       true},
      {"stored even when the envelope fails",
       {{"netTag", "x"}, {"sig", "AAAA"}},
       "x",
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    ClientFixture f;
    f.serviceSeed = base::Base64Encode(Seed());
    f.http.replies["GET https://a.test/v1/config"] = {{200, Envelope("config", c.extra)}};
    auto env = f.Run(f.client->fetchConfigV1());
    ASSERT_TRUE(env && env->has_value());
    EXPECT_EQ(env->value().has_value(), c.envelope);
    EXPECT_EQ(f.prefs->GetString(kNetTagKey), c.tag);
    EXPECT_EQ(f.prefs->GetString(kApiCountryKey), c.country);
    // Config requests carry X-Device, which the register request checked above does not.
    EXPECT_TRUE(f.http.sent[0].headers.contains("X-Device"));
    EXPECT_EQ(f.prefs->GetString("bundleSealed").has_value(), c.envelope);
  }
}

TEST(ApiClient, ReportSignsTheDigestOfTheBytesSent) {
  ClientFixture f;
  f.serviceSeed = base::Base64Encode(Seed());
  f.http.replies["POST https://a.test/v1/report"] = {{202, ""}};
  // The non-ASCII character makes the UTF-8 byte count differ from the character count. The signed
  // extra line is the hex sha256 of exactly the bytes sent.
  const std::string body = "{\"reports\":[\"é\"]}";
  auto status = f.Run(f.client->postReportBatch(body));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ(**status, 202);
  const HttpRequest& sent = f.http.sent.at(0);
  EXPECT_EQ(sent.body, body);
  // sha256 of those bytes, from an independent tool (sha256sum).
  const std::string digest = "f9cf45e3d182cab5d5e442dfd6f7b0567aec732f0787e648868d3a9223bb71fb";
  auto sig = base::Base64Decode(sent.headers.at("X-Sig"));
  // Signed at kNow, because no skew is stored in this fixture.
  EXPECT_TRUE(base::Ed25519Verify(*base::Ed25519PublicKey(Seed()),
                                  Bytes(signedText("POST", "/v1/report", kNow, digest)),
                                  std::span<const uint8_t, 64>(sig->data(), 64)));
}

}  // namespace
}  // namespace zivo::app
