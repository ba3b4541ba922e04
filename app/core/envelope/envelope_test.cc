/*
 * Table-driven tests for the envelope checker, its accessors and the key-setting parser. Envelopes
 * are built and signed on the spot from two fixed seeds. Envelope wraps a payload and lets a case
 * change the kid, the signing key, what gets signed and the signature length. Payload starts from
 * a valid "config" payload and applies overrides and removals, so each case changes one thing.
 * Cases that combine two faults show which message wins, and the last test runs only when the
 * build supplies a test key, checking the shipped fallback asset.
 */
#include "app/core/envelope/envelope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/testing/build_tree.h"

namespace zivo::app {
namespace {

using nlohmann::json;

// The seeds of RFC 8032 §7.1 tests 1 and 2: published, so no secret of ours.
base::Key32 Seed(std::string_view hex) {
  // Expects exactly 64 hex digits, read two at a time into the 32 bytes.
  base::Key32 key;
  for (size_t i = 0; i < 32; ++i)
    key.data()[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return key;
}
const base::Key32 kSeed1 = Seed("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const base::Key32 kSeed2 = Seed("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");

// The view points into the string's storage, so it is valid only while that string lives.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// "k1" and "k2" are the public keys of the two seeds. "bad" is a table entry that is not a 32-byte
// key, used to reach the key-length refusal.
EnvelopeKeys Keys() {
  return {{"k1", base::Base64Encode(*base::Ed25519PublicKey(kSeed1))},
          {"k2", base::Base64Encode(*base::Ed25519PublicKey(kSeed2))},
          {"bad", "AAAA"}};
}

// One fixed clock for every case, so expiry cases are written relative to it.
constexpr std::int64_t kNow = 1767225600;

// The defaults produce a valid k1 envelope, and each field changes one property of it.
struct Wrap {
  std::string kid = "k1";
  const base::Key32* seed = &kSeed1;
  bool signBase64Text = false;  // sign the payload's base64 text instead of its bytes
  // A value below 64 keeps only that many leading bytes of a real signature.
  size_t sigSize = 64;
};

std::string Envelope(std::string_view payload, const Wrap& w = {}) {
  const std::string b64 = base::Base64Encode(Bytes(payload));
  auto sig = *base::Ed25519Sign(*w.seed, w.signBase64Text ? Bytes(b64) : Bytes(payload));
  // The "extra" member shows that unknown wrapper members are ignored.
  return json{{"kid", w.kid},
              {"payload", b64},
              {"sig", base::Base64Encode(std::span<const uint8_t>(sig.data(), w.sigSize))},
              {"extra", 1}}
      .dump();
}

std::string Payload(json overrides, std::initializer_list<const char*> drop = {}) {
  // The default payload passes as "config" at kNow, since it expires exactly at kNow.
  json p = {{"v", 1}, {"kind", "config"}, {"expires_at", kNow}, {"servers", {json{{"id", "s1"}}}}};
  // Overrides replace or add members, and removals run afterwards, so a key that is both
  // overridden and dropped ends up absent.
  for (auto& [k, v] : overrides.items())
    p[k] = v;
  for (const char* k : drop)
    p.erase(k);
  return p.dump();
}

// Each case with two faults names the step that must win. For example, "unknown kid before sig
// length" pairs kid k9 with a 63-byte signature and must report the kid.
TEST(VerifySignedEnvelope, MessagesAndOrder) {
  const std::string good = Payload({});
  struct Case {
    const char* name;
    std::string text;
    std::string kind;
    std::string want;  // "" when it passes
  } cases[] = {
      {"valid", Envelope(good), "config", ""},
      {"not json", "{\"kid\":", "config", "malformed envelope"},
      {"not an object", "[1]", "config", "malformed envelope"},
      {"kid not a text", R"({"kid":1,"payload":"","sig":""})", "config", "malformed envelope"},
      {"sig missing", R"({"kid":"k1","payload":""})", "config", "malformed envelope"},
      {"payload bad base64", R"({"kid":"nope","payload":"e30","sig":""})", "config",
       "malformed envelope"},
      {"sig bad base64 before kid", R"({"kid":"nope","payload":"","sig":"A A="})", "config",
       "malformed envelope"},
      {"unknown kid before sig length", Envelope(good, {.kid = "k9", .sigSize = 63}), "config",
       "unknown kid"},
      {"63-byte signature", Envelope(good, {.sigSize = 63}), "config", "bad signature"},
      {"signed the base64 text", Envelope(good, {.signBase64Text = true}), "config",
       "bad signature"},
      {"other key", Envelope(good, {.seed = &kSeed2}), "config", "bad signature"},
      {"table entry not a key", Envelope(good, {.kid = "bad"}), "config", "bad signature"},
      {"second key", Envelope(good, {.kid = "k2", .seed = &kSeed2}), "config", ""},
      {"payload not utf-8", Envelope("{\"v\":1,\"kind\":\"\xff\"}"), "config", "malformed payload"},
      {"payload a list", Envelope("[]"), "config", "malformed payload"},
      {"payload not json", Envelope("v=1"), "config", "malformed payload"},
      {"v 2", Envelope(Payload({{"v", 2}})), "config", "unsupported version"},
      {"v text", Envelope(Payload({{"v", "1"}})), "config", "unsupported version"},
      {"v missing", Envelope(Payload({}, {"v"})), "config", "unsupported version"},
      {"v 1.0", Envelope(Payload({{"v", 1.0}})), "config", ""},
      {"version before expiry", Envelope(Payload({{"v", 2}, {"expires_at", 0}})), "config",
       "unsupported version"},
      {"expires now", Envelope(Payload({{"expires_at", kNow}})), "config", ""},
      {"expired a second ago", Envelope(Payload({{"expires_at", kNow - 1}})), "config", "expired"},
      {"no expiry", Envelope(Payload({}, {"expires_at"})), "config", "expired"},
      {"null expiry", Envelope(Payload({{"expires_at", nullptr}})), "config", "expired"},
      {"real expiry truncated", Envelope(Payload({{"expires_at", kNow + 0.9}})), "config", ""},
      {"real expiry truncated down", Envelope(Payload({{"expires_at", kNow - 0.5}})), "config",
       "expired"},
      {"expiry 1e300", Envelope(Payload({{"expires_at", 1e300}})), "config", ""},
      {"expiry -1e300", Envelope(Payload({{"expires_at", -1e300}})), "config", "expired"},
      {"expiry past 2^63", Envelope(Payload({{"expires_at", UINT64_MAX}})), "config", ""},
      {"expiry before kind", Envelope(Payload({{"kind", "app"}, {"expires_at", 1}})), "config",
       "expired"},
      {"wrong kind", Envelope(good), "fallback", "wrong kind"},
      {"kind missing", Envelope(Payload({}, {"kind"})), "config", "wrong kind"},
      {"kind before servers", Envelope(Payload({{"kind", "app"}}, {"servers"})), "config",
       "wrong kind"},
      {"servers empty", Envelope(Payload({{"servers", json::array()}})), "config", "no servers"},
      {"servers missing", Envelope(Payload({{"kind", "fallback"}}, {"servers"})), "fallback",
       "no servers"},
      {"servers an object", Envelope(Payload({{"servers", json::object()}})), "config",
       "no servers"},
      {"app without servers", Envelope(Payload({{"kind", "app"}}, {"servers"})), "app", ""},
  };
  const EnvelopeKeys keys = Keys();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same table and clock, so results depend only on the text and the kind.
    auto r = verifySignedEnvelope(c.text, c.kind, keys, kNow);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      // On success, the stored text is exactly the input.
      EXPECT_EQ(r->text, c.text);
      EXPECT_TRUE(r->payload.is_object());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "bad bundle: " + c.want);
      // Both the visible message and the kErrEnvelope cause are checked, since the sealed store
      // relies on the cause.
      EXPECT_TRUE(base::Is(r.error(), kErrEnvelope));
    }
  }
}

TEST(SignedEnvelope, Accessors) {
  struct Case {
    json payload;
    std::int64_t issued;
    std::vector<std::string> endpoints;
  } cases[] = {
      {json::object(), 0, {}},
      {{{"issued_at", nullptr}, {"api_endpoints", "https://a"}}, 0, {}},
      {{{"issued_at", 12.9}, {"api_endpoints", {"https://a", 7}}}, 12, {"https://a", "7"}},
      {{{"issued_at", -12.9}}, -12, {}},
      {{{"issued_at", 1e300}}, INT64_MAX, {}},
      {{{"issued_at", -1e300}}, INT64_MIN, {}},
      {{{"issued_at", "5"}}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // The text is empty because the accessors read only the payload.
    SignedEnvelope e{"", c.payload};
    EXPECT_EQ(e.issuedAt(), c.issued);
    EXPECT_EQ(e.apiEndpoints(), c.endpoints);
  }
}

// The parser never decodes the base64 part, so any non-empty text after the colon is accepted as a
// key.
TEST(EnvelopeKeys, Setting) {
  struct Case {
    std::string setting;
    EnvelopeKeys want;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"k1:QUJD", {{"k1", "QUJD"}}, ""},
      {" k1:QUJD , test:REVG ", {{"k1", "QUJD"}, {"test", "REVG"}}, ""},
      {"k1:QUJD,k1:REVG", {{"k1", "REVG"}}, ""},
      {"k1:QUJD,REVG", {}, "envelope keys: entry 1: want kid:base64"},
      {":QUJD", {}, "envelope keys: entry 0: want kid:base64"},
      {"k1:", {}, "envelope keys: entry 0: want kid:base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto r = ParseEnvelopeKeys(c.setting);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(EnvelopeKeys, ShippedFallbackVerifiesInATestBuild) {
  const EnvelopeKeys keys = BuiltInEnvelopeKeys();
  // Only a build that set ZIVO_UPDATE_TEST_KEY with the id "test" can verify the shipped asset.
  if (!keys.contains("test"))
    GTEST_SKIP() << "not a test build (ZIVO_UPDATE_TEST_KEY unset)";
  // Reads the shipped asset from the source tree, not from an installed copy.
  std::ifstream in(zivo::build_tree::SourceDir() + "/app/assets" + "/fallback.bundle.json");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  // Checked at kNow, so the asset passes only if its expiry is not before kNow.
  auto r = verifySignedEnvelope(text.str(), "fallback", keys, kNow);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->apiEndpoints(), std::vector<std::string>{"https://v1.zivo.test"});
  EXPECT_EQ(r->issuedAt(), 1767225600);
  // The same signed text checked as "config" fails only at the kind step.
  auto asConfig = verifySignedEnvelope(text.str(), "config", keys, kNow);
  ASSERT_FALSE(asConfig);
  EXPECT_EQ(asConfig.error().Text(), "bad bundle: wrong kind");
}

}  // namespace
}  // namespace zivo::app
