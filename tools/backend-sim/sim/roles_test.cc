// The HTTPS roles over real TLS, asked the way the application asks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/core/envelope/envelope.h"
#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "service/keys/keys.h"
#include "tools/backend-sim/sim/sim.h"
#include "tools/backend-sim/sim/test_client.h"

namespace zivo::tools::sim {
namespace {

using nlohmann::json;

// A fixed clock in seconds that every Running sim reports unless the test passes its own `now`, so
// expected times such as `serverTime` and `expires_at` can be written as kNow plus an offset.
constexpr std::int64_t kNow = 1'800'000'000;

// Views the text's bytes in place for signing; the view is valid only while `text` is.
base::ByteView Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Starts a Sim from scenario text and keeps every event line it tells; the sim stays null when
// parsing or starting fails, which is why each test asserts `r.sim` before using it.
struct Running {
  std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<Sim> sim;

  explicit Running(const std::string& scenario, Options options = {}) {
    auto parsed = ParseScenario(scenario);
    EXPECT_TRUE(parsed) << parsed.error().Text();
    // Pinning the clock to kNow keeps the backend's time predictable, so signed timestamps can be
    // placed exactly inside or outside its window.
    if (!options.now)
      options.now = [] { return kNow; };
    auto started = Sim::Start(
        *parsed,
        [this](const std::string& line) {
          std::lock_guard lock(mu);
          lines.push_back(line);
        },
        std::move(options));
    EXPECT_TRUE(started) << started.error().Text();
    if (started)
      sim = std::move(*started);
  }
  // The most recent line, or "" before any; tests read it right after each Ask to see how the
  // backend classified that request.
  std::string Last() {
    std::lock_guard lock(mu);
    return lines.empty() ? "" : lines.back();
  }
  // Trusting only this run's CA makes the TLS check pass against the sim's freshly made authority.
  Fetched Ask(Fetch f) const {
    f.ca_pem = sim->CaPem();
    return f.Run();
  }
};

// An API key and a device key, and the signed requests the application makes with them.
struct Device {
  // Fixed seeds give the same API key and device key on every run; a test that sets only
  // `api_seed` still derives `api_key` from its own seed, because the member initializers run in
  // order and read `api_seed`.
  base::Key32 api_seed{base::KeyView(std::array<uint8_t, 32>{1, 2, 3}.data(), 32)};
  base::Key32 device_private{base::KeyView(std::array<uint8_t, 32>{9, 8, 7}.data(), 32)};
  std::string api_key = base::Base64Encode(*base::Ed25519PublicKey(api_seed));
  std::string device_key = base::Base64Encode(*base::X25519PublicKey(device_private));

  // Signs "method\npath\nts", plus "\nextra" when extra is not empty, with the API seed; for
  // Config at kNow the text is "GET\n/v1/config\n1800000000". The headers come back as X-Ts then
  // X-Sig, and the forgery below relies on X-Sig being at index 1.
  std::vector<std::string> Signed(std::string_view method, std::string_view path, std::int64_t ts,
                                  std::string_view extra) const {
    std::string text = fmt::format("{}\n{}\n{}", method, path, ts);
    if (!extra.empty())
      text += "\n" + std::string(extra);
    const auto sig = base::Ed25519Sign(api_seed, Bytes(text));
    return {"X-Ts: " + std::to_string(ts), "X-Sig: " + base::Base64Encode(*sig)};
  }
  // A registration signs the device key as its extra text, so the signature covers which device
  // key is being bound; `proof` is added only for the rebind step.
  Fetch Register(const std::string& base, std::int64_t ts,
                 std::optional<std::string> proof = std::nullopt) const {
    json body = {
        {"apiKey", api_key}, {"publicKey", device_key}, {"version", ""}, {"platform", "android"}};
    if (proof)
      body["proof"] = *proof;
    Fetch f{.method = "POST", .url = base + "/v1/register", .body = body.dump()};
    f.headers = Signed("POST", "/v1/register", ts, device_key);
    f.headers.push_back("Content-Type: application/json");
    return f;
  }
  // Config signs no extra text and names the device by its API key in X-Device.
  Fetch Config(const std::string& base, std::int64_t ts) const {
    Fetch f{.url = base + "/v1/config", .headers = Signed("GET", "/v1/config", ts, "")};
    f.headers.push_back("X-Device: " + api_key);
    return f;
  }
};

// One server and one v1 role on port 0, so the system picks the port; with boundElsewhere set, the
// first in-window registration below is answered 409 with a rebind key.
const char* kV1 = R"({"servers": [{"id": "s1", "host": "127.0.0.231"}], "boundElsewhere": true,
  "roles": [{"role": "v1", "host": "127.0.0.221", "port": 0}]})";

TEST(Roles, RegisterThroughClockAndRebind) {
  // A clock offset of 120 makes the backend's time kNow + 120, so a device signing at kNow is 120
  // s behind.
  Running r(kV1, {.clockOffset = 120});
  ASSERT_TRUE(r.sim);
  const std::string base = r.sim->ApiBases().at(0);
  const Device d;
  const Device other{.api_seed = base::Key32(base::KeyView(std::array<uint8_t, 32>{5}.data(), 32))};

  // The device clock is 120 s behind: 401 with the server's time.
  Fetched got = r.Ask(d.Register(base, kNow));
  EXPECT_EQ(got.status, 401);
  EXPECT_EQ(json::parse(got.body).value("serverTime", 0), kNow + 120);
  EXPECT_EQ(r.Last(), "v1 127.0.0.221 POST /v1/register 401 clock");
  // 59 s off is inside the window, 60 s is not.
  EXPECT_EQ(r.Ask(d.Register(base, kNow + 120 - 60)).status, 401);

  got = r.Ask(d.Register(base, kNow + 120 - 59));
  ASSERT_EQ(got.status, 409);
  EXPECT_EQ(r.Last(), "v1 127.0.0.221 POST /v1/register 409 rebind");
  const std::string rebind = json::parse(got.body).value("rebindKey", "");
  // 44 base64 characters with padding encode 32 bytes, the length of a key.
  ASSERT_EQ(rebind.size(), 44u);

  // The proof as the service makes it, with the device's private key and the rebind key.
  const auto rebind_bytes = *base::Base64Decode(rebind);
  // Builds a proof from `who`'s device private key, the rebind key from the 409, `who`'s API key,
  // a timestamp and its device key; `other` shares d's device key and differs only in its API key.
  const auto proof = [&](const Device& who, std::int64_t ts) {
    return base::Base64Encode(
        *keys::Proof(who.device_private, rebind_bytes, who.api_key, ts, who.device_key));
  };
  // The order matters: both bad proofs are refused before the good one binds the device key to d's
  // API key; after that a plain registration by d gets 200, and `other`, which has the same device
  // key, is sent back to rebind.
  struct Step {
    const char* name;
    Fetch fetch;
    long status;
    std::string line;
  } steps[] = {
      {"proof for another time", d.Register(base, kNow + 120, proof(d, kNow + 119)), 403,
       "v1 127.0.0.221 POST /v1/register 403 proof bad"},
      {"proof for another API key", d.Register(base, kNow + 120, proof(other, kNow + 120)), 403,
       "v1 127.0.0.221 POST /v1/register 403 proof bad"},
      {"proof", d.Register(base, kNow + 120, proof(d, kNow + 120)), 201,
       "v1 127.0.0.221 POST /v1/register 201 proof ok"},
      {"registered", d.Register(base, kNow + 120), 200, "v1 127.0.0.221 POST /v1/register 200"},
      // The device key is now bound to d's API key.
      {"another API key", other.Register(base, kNow + 120), 409,
       "v1 127.0.0.221 POST /v1/register 409 rebind"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(r.Ask(s.fetch).status, s.status);
    EXPECT_EQ(r.Last(), s.line);
  }

  Fetch forged = d.Register(base, kNow + 120);
  // Only X-Sig is swapped for other's signature over the same text, so the timestamp stays valid
  // and the refusal can come only from the signature not matching d's API key.
  forged.headers[1] = other.Signed("POST", "/v1/register", kNow + 120, d.device_key)[1];
  EXPECT_EQ(r.Ask(forged).status, 401);
  EXPECT_EQ(r.Last(), "v1 127.0.0.221 POST /v1/register 401 bad sig");
}

TEST(Roles, ReportDigest) {
  Running r(kV1);
  ASSERT_TRUE(r.sim);
  const Device d;
  // The digest covers the body's raw bytes, multi-byte characters included.
  const std::string body = R"({"reports":[{"e":"ünïcode"}]})";
  // sha256 of the body's bytes, computed with: printf '%s' "$body" | sha256sum
  const std::string digest = "b20b28d28ce984bd83b2e148b9d98d8acbe10859d0efe7cb7250f9b127f32c68";
  struct Case {
    const char* name;
    std::string sent, signed_digest;
    long status;
    std::string line;
  } cases[] = {
      {"digest", body, digest, 200, "v1 127.0.0.221 POST /v1/report 200 digest ok"},
      {"body changed", body + " ", digest, 401, "v1 127.0.0.221 POST /v1/report 401 bad sig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch f{.method = "POST", .url = r.sim->ApiBases()[0] + "/v1/report", .body = c.sent};
    // For a report, the signed extra text is the body's digest; the trailing space in the second
    // case changes the body but not the signed digest, so the check fails as a bad signature.
    f.headers = d.Signed("POST", "/v1/report", kNow, c.signed_digest);
    f.headers.push_back("X-Device: " + d.api_key);
    EXPECT_EQ(r.Ask(f).status, c.status);
    EXPECT_EQ(r.Last(), c.line);
  }
}

// Each envelope as the application's own check sees it, good and bad.
TEST(Roles, Envelopes) {
  // Each case starts its own sim, so the bad mode set under "paths" applies only to that path of
  // that run.
  const Device d;
  struct Case {
    std::string path, mode, kind, error;
  } cases[] = {
      {"/v1/config", "", "config", ""},
      {"/v1/fallback", "", "fallback", ""},
      {"/v1/app/latest", "", "app", ""},
      {"/v1/fallback", "malformedEnvelope", "fallback", "bad bundle: malformed envelope"},
      {"/v1/fallback", "unknownKid", "fallback", "bad bundle: unknown kid"},
      {"/v1/fallback", "shortSignature", "fallback", "bad bundle: bad signature"},
      {"/v1/app/latest", "badSignature", "app", "bad bundle: bad signature"},
      {"/v1/config", "malformedPayload", "config", "bad bundle: malformed payload"},
      {"/v1/config", "unsupportedVersion", "config", "bad bundle: unsupported version"},
      {"/v1/fallback", "expired", "fallback", "bad bundle: expired"},
      {"/v1/config", "wrongKind", "config", "bad bundle: wrong kind"},
      {"/v1/fallback", "noServers", "fallback", "bad bundle: no servers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mode);
    json role = {{"role", "v1"}, {"host", "127.0.0.222"}, {"port", 0}};
    if (!c.mode.empty())
      role["paths"] = {{c.path, c.mode}};
    const json scenario = {{"servers", {{{"id", "s1"}, {"host", "127.0.0.231"}}}},
                           {"roles", {role}},
                           {"realityId", "reality-1"},
                           {"notice", {{"text", {{"en", "hi"}}}}}};
    Running r(scenario.dump());
    ASSERT_TRUE(r.sim);
    const std::string base = r.sim->ApiBases()[0];
    // The configuration is asked for with a signed request, as the application does; the fallback
    // and app envelopes are plain GETs.
    const Fetched got =
        r.Ask(c.kind == "config" ? d.Config(base, kNow) : Fetch{.url = base + c.path});
    ASSERT_EQ(got.status, 200);
    // The keys come from the sim's "k1:<key>,k2:<key>" text, so the check uses the same keys the
    // application would be given.
    auto keys = app::ParseEnvelopeKeys(r.sim->EnvelopeKeys());
    ASSERT_TRUE(keys);
    auto checked = app::verifySignedEnvelope(got.body, c.kind, *keys, kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().Text();
      // Endpoints are compared only for the config and fallback envelopes.
      if (c.kind != "app") {
        EXPECT_EQ(checked->apiEndpoints(), r.sim->ApiBases());
      }
      // The backend clock is pinned at kNow, so this shows each envelope is valid for 86400 s from
      // the time it was issued.
      EXPECT_EQ(checked->payload.value("expires_at", 0), kNow + 86400);
      // Only the configuration carries the device's settings and the notice.
      const json device = c.kind == "config" ? json{{"realityId", "reality-1"}} : json();
      const json notice = c.kind == "config" ? json{{"text", {{"en", "hi"}}}} : json();
      EXPECT_EQ(checked->payload.value("device", json()), device);
      EXPECT_EQ(checked->payload.value("notice", json()), notice);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Text(), c.error);
    }
    // Outside the signed envelope, the configuration answer also carries netTag and country; this
    // scenario sets neither, so these values come from the defaults.
    if (c.kind == "config") {
      const json top = json::parse(got.body);
      EXPECT_EQ(top.value("netTag", ""), "lab");
      EXPECT_EQ(top.value("country", ""), "DE");
    }
  }
}

TEST(Roles, TestKeySignsTheAppEnvelope) {
  // The sim's test key is added after k1 and k2, and the app envelope is then signed with the kid
  // "test".
  const base::Key32 seed(base::KeyView(std::array<uint8_t, 32>{42}.data(), 32));
  Running r(kV1, {.testKey = seed});
  ASSERT_TRUE(r.sim);
  const std::string pub = base::Base64Encode(*base::Ed25519PublicKey(seed));
  EXPECT_TRUE(r.sim->EnvelopeKeys().ends_with(",test:" + pub));
  const Fetched got = r.Ask({.url = r.sim->ApiBases()[0] + "/v1/app/latest"});
  EXPECT_EQ(json::parse(got.body).value("kid", ""), "test");
  // Checking against the test key alone shows that neither k1 nor k2 was needed to verify the
  // envelope.
  auto checked = app::verifySignedEnvelope(got.body, "app", {{"test", pub}}, kNow);
  EXPECT_TRUE(checked) << checked.error().Text();
}

TEST(Roles, Account) {
  // The first account role names the second as its alternate, so the server list carries both
  // URLs; its path modes make POST /register answer with HTML and /hints with 404, while the
  // alternate answers every path for real.
  Running r(R"({"servers": [{"id": "s1", "host": "127.0.0.231"}], "token": "tok",
    "roles": [{"role": "account", "host": "127.0.0.223", "port": 0, "alternate": "127.0.0.224",
               "paths": {"POST /register": "html", "/hints": "404"}},
              {"role": "account", "host": "127.0.0.224", "port": 0}]})");
  ASSERT_TRUE(r.sim);
  const json list = json::parse(r.sim->ServerList());
  const std::string base = list[0]["signupUrl"], alternate = list[0]["signupFallback"];
  EXPECT_EQ(list[0]["signupToken"], "tok");
  const std::string a = Device().device_key;
  // A second device key, used for lookups that fail and as the target of the restore.
  const std::string b = Device{.device_private = base::Key32()}.device_key;
  const auto post = [&](const std::string& origin, const std::string& path, const json& body,
                        std::string token = "tok") {
    return r.Ask({.method = "POST",
                  .url = origin + path,
                  .headers = {"X-App-Token: " + token},
                  .body = body.dump()});
  };
  EXPECT_EQ(post(base, "/register", {{"publicKey", a}}).status, 200);
  EXPECT_EQ(r.Last(), "account 127.0.0.223 POST /register 200 html");
  EXPECT_EQ(post(alternate, "/register", {{"publicKey", a}}, "nope").status, 401);
  EXPECT_EQ(r.Last(), "account 127.0.0.224 POST /register 401 bad token");

  Fetched got = post(alternate, "/register", {{"publicKey", a}, {"kind", "pc"}});
  ASSERT_EQ(got.status, 201);
  const json profile = json::parse(got.body);
  EXPECT_EQ(profile.value("address", ""), "10.8.0.2/32");
  EXPECT_EQ(profile.value("realityId", "").size(), 16u);
  const std::string code = profile.value("restoreCode", "");
  EXPECT_EQ(code.size(), 12u);

  // The cases run in order and share state: registering again keeps the address, restoring with
  // one's own code is refused, and a successful restore moves the account to b, after which a is
  // unknown.
  struct Case {
    const char* name;
    std::string path;
    json body;
    long status;
    std::string error;
  } cases[] = {
      {"again", "/register", {{"publicKey", a}}, 200, ""},
      {"active", "/active", {{"publicKey", a}, {"tzOffset", 60}}, 200, ""},
      {"active unknown", "/active", {{"publicKey", b}, {"tzOffset", 60}}, 404, "unknown device"},
      {"restore own", "/restore", {{"publicKey", a}, {"restoreCode", code}}, 409, "restore_own"},
      {"restore unknown",
       "/restore",
       {{"publicKey", b}, {"restoreCode", "XXXXXXXXXXXX"}},
       404,
       "restore_unknown"},
      {"restore", "/restore", {{"publicKey", b}, {"restoreCode", code}}, 200, ""},
      {"moved", "/active", {{"publicKey", a}, {"tzOffset", 0}}, 404, "unknown device"},
      {"no key", "/register", {{"kind", "pc"}}, 400, "bad request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    got = post(alternate, c.path, c.body);
    EXPECT_EQ(got.status, c.status);
    const json answer = json::parse(got.body);
    EXPECT_EQ(answer.value("error", ""), c.error);
    if (c.status == 200 && c.path != "/active") {
      EXPECT_EQ(answer.value("address", ""), "10.8.0.2/32");
    }
  }
  const auto get = [&](const std::string& origin, const std::string& path) {
    return r.Ask({.url = origin + path, .headers = {"X-App-Token: tok"}});
  };
  got = get(base, "/servers");
  EXPECT_EQ(got.status, 200);
  // The account role's /servers answer is the same list that Sim::ServerList builds.
  EXPECT_EQ(json::parse(got.body), list);
  EXPECT_EQ(get(base, "/hints").status, 404);
  EXPECT_EQ(get(alternate, "/hints").status, 200);
  // Only the presence of allowedIps is checked for the routes answer.
  EXPECT_TRUE(json::parse(get(base, "/routes?cc=DE").body).contains("allowedIps"));
}

TEST(Roles, Resolvers) {
  // The first v1 role is left out of the hosts text but still resolved by DoH; names are looked up
  // without regard to case, so api.sim.test has both v1 hosts, while the hosts text keeps each
  // name as written.
  Running r(R"({"servers": [], "roles": [
    {"role": "v1", "host": "127.0.0.225", "port": 0, "names": ["api.sim.test"], "hosts": false},
    {"role": "v1", "host": "127.0.0.226", "port": 0, "names": ["API.sim.test", "b.sim.test"]},
    {"role": "doh", "host": "127.0.0.241", "port": 0},
    {"role": "doh", "host": "127.0.0.242", "port": 0, "path": "/resolve", "fault": "empty"},
    {"role": "doh", "host": "127.0.0.243", "port": 0, "fault": "status2"},
    {"role": "doh", "host": "127.0.0.244", "port": 0, "fault": "cname"},
    {"role": "doh", "host": "127.0.0.245", "port": 0, "fault": "badData"},
    {"role": "doh", "host": "127.0.0.246", "port": 0, "fault": "500"}]})");
  ASSERT_TRUE(r.sim);
  EXPECT_EQ(r.sim->HostsText(), "127.0.0.226 API.sim.test\n127.0.0.226 b.sim.test\n");
  const auto resolvers = r.sim->DohResolvers();
  // One URL per DoH role, in scenario order; the second resolver uses its own path in place of the
  // default.
  ASSERT_EQ(resolvers.size(), 6u);
  EXPECT_TRUE(resolvers[1].ends_with("/resolve"));
  const std::string accept = "accept: application/dns-json";
  struct Case {
    int resolver;
    std::string query, header;
    long status;
    std::string want;  // the answer's Status and its A records' data
  } cases[] = {
      {0, "?name=api.sim.test&type=A", accept, 200, "0 127.0.0.225 127.0.0.226"},
      {0, "?name=B.sim.test.&type=A", accept, 200, "0 127.0.0.226"},
      {0, "?name=none.sim.test&type=A", accept, 200, "3"},
      {0, "?name=api.sim.test&type=A", "accept: application/json", 400, ""},
      {1, "?name=api.sim.test&type=A", accept, 200, "0"},
      {2, "?name=api.sim.test&type=A", accept, 200, "2"},
      {3, "?name=api.sim.test&type=A", accept, 200, "0 (5 edge.zivo.test.)"},
      {4, "?name=api.sim.test&type=A", accept, 200, "0 not-an-address"},
      {5, "?name=api.sim.test&type=A", accept, 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(resolvers[c.resolver] + c.query);
    const Fetched got = r.Ask({.url = resolvers[c.resolver] + c.query, .headers = {c.header}});
    EXPECT_EQ(got.status, c.status);
    if (c.status != 200)
      continue;
    const json answer = json::parse(got.body);
    std::string seen = std::to_string(answer.value("Status", -1));
    // A records (type 1) show their data alone, and other record types show as "(type data)", so
    // the CNAME fault appears as a type 5 record.
    for (const json& a : answer.value("Answer", json::array()))
      seen += a["type"] == 1
                  ? " " + a["data"].get<std::string>()
                  : fmt::format(" ({} {})", a["type"].get<int>(), a["data"].get<std::string>());
    EXPECT_EQ(seen, c.want);
  }
}

TEST(Roles, OutFilesAndFaults) {
  const std::string scenario = R"({"servers": [], "roles": [
    {"role": "v1", "host": "127.0.0.227", "port": 0, "names": ["api.sim.test"]},
    {"role": "doh", "host": "127.0.0.247", "port": 0}]})";
  // The wrongCert fault is given as a start option, not in the scenario, and applies to the role
  // at that host.
  Running r(scenario, {.faults = {{"127.0.0.227", "wrongCert"}}});
  ASSERT_TRUE(r.sim);
  // A folder of this run's own: a fixed name is another run's (another account's) to keep.
  std::string tmpl = testing::TempDir() + "sim-out.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl;
  const std::string dir = tmpl;
  struct Gone {
    std::string dir;
    ~Gone() { std::filesystem::remove_all(dir); }
  } gone{dir};
  ASSERT_TRUE(r.sim->WriteOut(dir));
  const auto read = [&](const char* name) {
    std::ifstream in(dir + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read("ca.pem"), r.sim->CaPem());
  EXPECT_EQ(read("hosts"), "127.0.0.227 api.sim.test\n");
  const std::string env = read("env");
  // Each path and list in env is single-quoted, and the lists are joined by commas.
  for (const std::string& want : {"export ZIVO_CA_FILE='" + dir + "/ca.pem'\n",
                                  "export ZIVO_HOSTS_FILE='" + dir + "/hosts'\n",
                                  "export ZIVO_API_BASES='" + r.sim->ApiBases()[0] + "'\n",
                                  "export ZIVO_DOH_RESOLVERS='" + r.sim->DohResolvers()[0] + "'\n",
                                  "export ZIVO_ENVELOPE_KEYS='" + r.sim->EnvelopeKeys() + "'\n"})
    EXPECT_NE(env.find(want), std::string::npos) << want << " in " << env;

  const std::string url = r.sim->ApiBases()[0] + "/v1/fallback";
  // The API base uses the role's name, so connect_to sends it to the role's address; the empty
  // ports keep the URL's own port.
  const Fetched got = r.Ask({.url = url, .connect_to = "api.sim.test::127.0.0.227:"});
  EXPECT_EQ(got.code, CURLE_PEER_FAILED_VERIFICATION);

  // A restart makes a new authority.
  Running again(scenario);
  ASSERT_TRUE(again.sim);
  EXPECT_NE(again.sim->CaPem(), r.sim->CaPem());

  // Start checks its faults before opening any HTTPS server: a host with no role and a fault that
  // the role at that host cannot play both fail.
  struct Bad {
    std::map<std::string, std::string> faults;
    std::string error;
  } bad[] = {
      {{{"127.0.0.99", "reset"}}, "fault 127.0.0.99=reset: no role there"},
      {{{"127.0.0.227", "cname"}}, "fault 127.0.0.227=cname: unknown fault for a v1 role"},
  };
  for (const Bad& b : bad) {
    auto sim = Sim::Start(*ParseScenario(scenario), [](auto&) {}, {.faults = b.faults});
    ASSERT_FALSE(sim);
    EXPECT_EQ(sim.error().Text(), b.error);
  }
}

}  // namespace
}  // namespace zivo::tools::sim
