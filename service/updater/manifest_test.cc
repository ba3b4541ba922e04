/*
 * Tests OpenManifest with payloads signed at test time with a fixed Ed25519 key through OpenSSL,
 * checking each refusal's exact text and each accepted entry's fields; also tests BuildOf on a
 * table and, in a test build, the key Trusted adds.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "service/updater/updater.h"

namespace zivo::updater {
namespace {

using nlohmann::json;

// Two hex digits per byte: "0aff" gives {0x0a, 0xff}; an odd last digit is dropped, and std::stoi
// throws on a non-hex pair.
std::vector<uint8_t> Unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Base64 of text, used for payloads; the overload below takes bytes, for keys and signatures.
std::string B64(std::string_view s) {
  return base::Base64Encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
std::string B64(const std::vector<uint8_t>& b) {
  return base::Base64Encode(b);
}

// RFC 8032 section 7.1: TEST 1 (the key pair the tests sign with, and its signature of the empty
// message) and TEST 2 (its public key and signature of the message 0x72).
const std::vector<uint8_t> kSecret =
    Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::vector<uint8_t> kPublic =
    Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::vector<uint8_t> kSigEmpty = Unhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b");
// No secret half is kept for this key; it only verifies the fixed kSig72.
const std::vector<uint8_t> kPublic2 =
    Unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const std::vector<uint8_t> kSig72 = Unhex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
    "1d8c387b2eaeb4302aeeb00d291612bb0c00");

// Pure Ed25519 with kSecret: no digest is named and the message is signed in one call, as OpenSSL
// requires for Ed25519. The signature is deterministic, so Sign("") must equal kSigEmpty; failures
// are reported by EXPECT and do not stop the test.
std::vector<uint8_t> Sign(std::string_view msg) {
  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSecret.data(), kSecret.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const uint8_t*>(msg.data()),
                           msg.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

// A bundle whose payload is signed with kSecret; `kid` picks the key that checks it, and only "t"
// is kSecret's public half.
std::string Envelope(std::string_view kid, std::string_view payload) {
  return json{{"kid", kid}, {"payload", B64(payload)}, {"sig", B64(Sign(payload))}}.dump();
}

// The fixed clock in seconds; the baseline payload expires exactly then, at the edge of what is
// accepted.
constexpr int64_t kNow = 1'700'000'000;
const base::WallTime kNowTime = base::WallTime(std::chrono::seconds(kNow));
// 64 lower-case hex characters, so the hash passes LowerHex64.
const std::string kHash(64, 'a');

// The baseline OpenManifest accepts for "windows-x64"; each edge case changes one thing in it.
json Payload() {
  return {{"v", 1},
          {"kind", "app"},
          {"expires_at", kNow},
          {"app",
           {{"abis",
             {{"windows-x64",
               {{"sha256", kHash},
                {"size", 100},
                {"urls", {"https://a.example/zivo-setup.exe"}},
                {"build", 49},
                {"version", "0.7.4+49"},
                {"type", "exe"}}}}}}}};
}

// "t" matches kSecret and "t2" the second vector's key; "k9" does not decode and "k8" decodes to
// 31 bytes, giving the two "bad key" cases.
Keys TestKeys() {
  return {{"t", B64(kPublic)},
          {"t2", B64(kPublic2)},
          {"k9", "not base64!"},
          {"k8", B64(std::vector<uint8_t>(31, 1))}};
}

// Sign("") equal to kSigEmpty shows that the pair the other tests sign with is the vector's pair.
TEST(OpenManifest, RFC8032Vectors) {
  // Both signatures verify, so the checks get as far as the payload, which is not JSON.
  EXPECT_EQ(Sign(""), kSigEmpty);
  struct Case {
    const char* kid;
    std::string msg;
    std::vector<uint8_t> sig;
  } cases[] = {{"t", "", kSigEmpty}, {"t2", "r", kSig72}};
  for (const auto& [kid, msg, sig] : cases) {
    SCOPED_TRACE(kid);
    const std::string bundle = json{{"kid", kid}, {"payload", B64(msg)}, {"sig", B64(sig)}}.dump();
    auto r = OpenManifest(bundle, "windows-x64", TestKeys(), kNowTime, false);
    ASSERT_FALSE(r);
    // Neither "" nor "r" is JSON, so this error proves the signature check passed before payload
    // parsing.
    EXPECT_EQ(r.error().Text(), "bad manifest: payload");
    EXPECT_TRUE(r.error().Is(kErrBadManifest));

    // Flipping the lowest bit of the first byte keeps 64 bytes, so the length check passes and
    // verification fails.
    std::vector<uint8_t> flipped = sig;
    flipped[0] ^= 1;
    const std::string bad = json{{"kid", kid}, {"payload", B64(msg)}, {"sig", B64(flipped)}}.dump();
    EXPECT_EQ(OpenManifest(bad, "windows-x64", TestKeys(), kNowTime, false).error().Text(),
              "bad manifest: bad signature");
  }
}

TEST(OpenManifest, EdgeCases) {
  // Applies one change to a fresh baseline and returns the JSON text to sign.
  auto with = [](auto change) {
    json p = Payload();
    change(p);
    return p.dump();
  };
  // A reference into the windows-x64 entry, so a case can edit one of its fields.
  auto entry = [](json& p) -> json& { return p["app"]["abis"]["windows-x64"]; };
  const std::string good = Payload().dump();
  const std::string utf8_cut = std::string(31, 'v') + "\xc3\xa9" + "tail";  // é across byte 32

  // Each case runs with `http` as http_allowed. "size as text" fails at payload parsing rather
  // than entry validation, since the reader refuses a string for an integer; "names without regard
  // to case" passes with upper-case names and an unknown field.
  struct Case {
    const char* name;
    std::string bundle;
    bool http = false;
    std::string error;  // empty: accepted
    // Runs only on an accepted entry.
    std::function<void(const Entry&)> check = nullptr;
  } cases[] = {
      {"accepted", Envelope("t", good), false, "",
       [](const Entry& e) {
         // Build comes from the "build" field, not the version text, and the version is kept whole
         // as it is under 32 bytes.
         EXPECT_EQ(e, (Entry{.ABI = "windows-x64",
                             .Build = 49,
                             .Version = "0.7.4+49",
                             .SHA256 = std::string(64, 'a'),
                             .Size = 100,
                             .URLs = {"https://a.example/zivo-setup.exe"}}));
       }},
      {"expires one second earlier",
       Envelope("t", with([](json& p) { p["expires_at"] = kNow - 1; })), false,
       "bad manifest: expired"},
      {"http only, normal build",
       Envelope("t", with([&](json& p) { entry(p)["urls"] = {"http://a.example/x"}; })), false,
       "bad manifest: entry windows-x64"},
      {"http only, test build",
       Envelope("t", with([&](json& p) { entry(p)["urls"] = {"http://a.example/x"}; })), true, "",
       [](const Entry& e) { EXPECT_EQ(e.URLs, std::vector<std::string>{"http://a.example/x"}); }},
      {"scheme test is exact",
       Envelope("t", with([&](json& p) {
                  entry(p)["urls"] = {"HTTPS://a.example/x", "ftp://a", "https://b.example/y"};
                })),
       true, "",
       [](const Entry& e) { EXPECT_EQ(e.URLs, std::vector<std::string>{"https://b.example/y"}); }},
      {"only HTTPS://",
       Envelope("t", with([&](json& p) { entry(p)["urls"] = {"HTTPS://a.example/x"}; })), true,
       "bad manifest: entry windows-x64"},
      {"size 0", Envelope("t", with([&](json& p) { entry(p)["size"] = 0; })), false,
       "bad manifest: entry windows-x64"},
      {"size 0x19000001", Envelope("t", with([&](json& p) { entry(p)["size"] = 0x19000001; })),
       false, "bad manifest: entry windows-x64"},
      {"size 0x19000000", Envelope("t", with([&](json& p) { entry(p)["size"] = 0x19000000; })),
       false, "", [](const Entry& e) { EXPECT_EQ(e.Size, 0x19000000); }},
      {"size as text", Envelope("t", with([&](json& p) { entry(p)["size"] = "100"; })), false,
       "bad manifest: payload"},
      {"upper-case sha256",
       Envelope("t", with([&](json& p) { entry(p)["sha256"] = std::string(64, 'A'); })), false,
       "bad manifest: entry windows-x64"},
      {"short sha256",
       Envelope("t", with([&](json& p) { entry(p)["sha256"] = std::string(63, 'a'); })), false,
       "bad manifest: entry windows-x64"},
      {"build 0", Envelope("t", with([&](json& p) { entry(p)["build"] = 0; })), false,
       "bad manifest: entry windows-x64"},
      {"build missing", Envelope("t", with([&](json& p) { entry(p).erase("build"); })), false,
       "no installer for this PC"},
      {"build null", Envelope("t", with([&](json& p) { entry(p)["build"] = nullptr; })), false,
       "no installer for this PC"},
      {"type msi", Envelope("t", with([&](json& p) { entry(p)["type"] = "msi"; })), false,
       "no installer for this PC"},
      {"other abi",
       Envelope("t", with([](json& p) {
                  // The same entry under another ABI; the exact lookup of "windows-x64" finds
                  // nothing.
                  p["app"]["abis"] = {{"windows-arm64", p["app"]["abis"]["windows-x64"]}};
                })),
       false, "no installer for this PC"},
      {"version 40 bytes",
       Envelope("t", with([&](json& p) { entry(p)["version"] = std::string(40, '7'); })), false, "",
       [](const Entry& e) { EXPECT_EQ(e.Version, std::string(32, '7')); }},
      {"version cut inside a character",
       Envelope("t", with([&](json& p) { entry(p)["version"] = utf8_cut; })), false, "",
       [](const Entry& e) { EXPECT_EQ(e.Version, std::string(31, 'v')); }},
      {"v 2", Envelope("t", with([](json& p) { p["v"] = 2; })), false,
       "bad manifest: version or kind"},
      {"kind lib", Envelope("t", with([](json& p) { p["kind"] = "lib"; })), false,
       "bad manifest: version or kind"},
      {"names without regard to case",
       Envelope("t", json{{"V", 1},
                          {"KIND", "app"},
                          {"Expires_At", kNow},
                          {"extra", true},
                          {"App",
                           {{"ABIS",
                             {{"windows-x64",
                               {{"SHA256", kHash},
                                {"Size", 100},
                                {"URLs", {"https://a/x"}},
                                {"Build", 49},
                                {"Version", "v"},
                                {"TYPE", "exe"}}}}}}}}
                         .dump()),
       false, "", [](const Entry& e) { EXPECT_EQ(e.Build, 49); }},
      {"unknown kid", Envelope("zz", good), false, "bad manifest: unknown kid"},
      {"key not base64", Envelope("k9", good), false, "bad manifest: bad key k9"},
      {"key of 31 bytes", Envelope("k8", good), false, "bad manifest: bad key k8"},
      {"not JSON", "{", false, "bad manifest: envelope"},
      {"payload not base64", json{{"kid", "t"}, {"payload", "!!"}, {"sig", B64(Sign(good))}}.dump(),
       false, "bad manifest: envelope"},
      {"signature of 63 bytes",
       json{{"kid", "t"}, {"payload", B64(good)}, {"sig", B64(std::vector<uint8_t>(63))}}.dump(),
       false, "bad manifest: envelope"},
      {"payload changed after signing",
       json{{"kid", "t"},
            {"payload", B64(with([](json& p) { p["expires_at"] = kNow + 1; }))},
            {"sig", B64(Sign(good))}}
           .dump(),
       false, "bad manifest: bad signature"},
  };
  // Refusals compare the full error text; accepted cases print the error if one came.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case asks for "windows-x64" at kNowTime with the same key table.
    auto r = OpenManifest(c.bundle, "windows-x64", TestKeys(), kNowTime, c.http);
    if (c.error.empty()) {
      // ASSERT ends this case before *r would be read from a failed result.
      ASSERT_TRUE(r) << r.error().Text();
      if (c.check)
        c.check(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(BuildOf, Table) {
  // "1+0" gives 0 as a value, which callers cannot tell from no build; "+7" reads 7 with an empty
  // version before the '+'.
  struct Case {
    const char* version;
    int64_t want;
  } cases[] = {
      {"0.7.3+48", 48}, {"0.7.4+49", 49}, {"1+0", 0},      {"0.7.3", 0},
      {"0.7.3+", 0},    {"0.7.3+x", 0},   {"0.7.3+-5", 0}, {"1+2+3", 0},
      {"0.7.3+48 ", 0}, {"+7", 7},        {"1++5", 5},     {"1+99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(BuildOf(c.version), c.want);
  }
}

// Runs only in a build with the test key set; the key named "test" must map to this public key.
TEST(Trusted, TheTestBuildCarriesTheTestPair) {
  if (!TestBuild())
    GTEST_SKIP() << "not a test build";
  // The public half of tools/update-server/testdata/update-test-key.pem.
  EXPECT_EQ(Trusted().at("test"), "iCao61RxOQ9GDAJMQrB7yjURBpxkGk9ySmhsmuHHel4=");
  // The test key's name differs from "k1" and "k2", so both release entries remain.
  EXPECT_TRUE(Trusted().contains("k1"));
  EXPECT_TRUE(Trusted().contains("k2"));
}

}  // namespace
}  // namespace zivo::updater
