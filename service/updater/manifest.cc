/*
 * Opens a signed update manifest: a JSON envelope of key id, base64 payload and base64 Ed25519
 * signature. The key is chosen by kid and the signature checked over the payload bytes before the
 * payload is parsed; then its version, kind and expiry are checked and the entry for one ABI is
 * taken out and validated. Malformed or unverified input gives errors wrapping kErrBadManifest,
 * while a manifest with no installer for the ABI fails without it. Trusted builds the key table
 * from compile definitions, and BuildOf reads a build number from a version string.
 */
#include <charconv>
#include <chrono>
#include <optional>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "service/updater/updater.h"

namespace zivo::updater {

// Bad wraps every envelope and payload error in this, so callers can test them with Is.
const base::Error kErrBadManifest("bad manifest");

namespace {

using base::Fail;
using base::Result;

constexpr int64_t kMaxSize = 0x19000000;  // 400 MiB
// Longer versions are cut to this many bytes by CutUtf8, on a character boundary.
constexpr size_t kMaxVersion = 32;

struct Envelope {
  std::string kid;
  std::string payload;
  std::string sig;
};
constexpr auto JsonFields(base::json::Tag<Envelope>) {
  using base::json::Field;
  return base::json::Fields(Field("kid", &Envelope::kid), Field("payload", &Envelope::payload),
                            Field("sig", &Envelope::sig));
}

struct PayloadEntry {
  std::string sha256;
  int64_t size = 0;
  std::vector<std::string> urls;
  std::optional<int64_t> build;  // absent and null alike: no installer
  std::string version;
  std::string type;
};
constexpr auto JsonFields(base::json::Tag<PayloadEntry>) {
  using base::json::Field;
  return base::json::Fields(
      Field("sha256", &PayloadEntry::sha256), Field("size", &PayloadEntry::size),
      Field("urls", &PayloadEntry::urls), Field("build", &PayloadEntry::build),
      Field("version", &PayloadEntry::version), Field("type", &PayloadEntry::type));
}

struct PayloadApp {
  // Keyed by ABI name, e.g. "windows-x64"; OpenManifest looks the name up exactly.
  std::map<std::string, PayloadEntry> abis;
};
constexpr auto JsonFields(base::json::Tag<PayloadApp>) {
  return base::json::Fields(base::json::Field("abis", &PayloadApp::abis));
}

// Read with base::json::Read, which the tests show matches field names regardless of case and
// skips unknown fields.
struct Payload {
  int64_t v = 0;
  std::string kind;
  // Seconds since the Unix epoch, compared with the caller's clock.
  int64_t expires_at = 0;
  PayloadApp app;
};
constexpr auto JsonFields(base::json::Tag<Payload>) {
  using base::json::Field;
  return base::json::Fields(Field("v", &Payload::v), Field("kind", &Payload::kind),
                            Field("expires_at", &Payload::expires_at), Field("app", &Payload::app));
}

base::Error Bad(std::string_view what) {
  return base::Error::WithCause("bad manifest: " + std::string(what), kErrBadManifest);
}

// Lower case only: 64 'A's are refused, as are 63 'a's.
bool LowerHex64(std::string_view s) {
  if (s.size() != 64)
    return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// A compile definition, empty when the build did not set it.
#ifndef ZIVO_UPDATE_KEY_K1
#define ZIVO_UPDATE_KEY_K1 ""
#endif
#ifndef ZIVO_UPDATE_KEY_K2
#define ZIVO_UPDATE_KEY_K2 ""
#endif
#ifndef ZIVO_UPDATE_TEST_KEY
#define ZIVO_UPDATE_TEST_KEY ""
#endif

}  // namespace

// "k1" and "k2" always appear. A test key of the form "name:base64" is split at its first colon
// and added, replacing an entry of the same name; a value with no colon adds nothing.
Keys Trusted() {
  Keys keys{{"k1", ZIVO_UPDATE_KEY_K1}, {"k2", ZIVO_UPDATE_KEY_K2}};
  const std::string_view test = ZIVO_UPDATE_TEST_KEY;
  if (const size_t colon = test.find(':'); colon != test.npos)
    keys.insert_or_assign(std::string(test.substr(0, colon)), std::string(test.substr(colon + 1)));
  return keys;
}

// True whenever the test key definition is set, colon or not.
bool TestBuild() {
  return !std::string_view(ZIVO_UPDATE_TEST_KEY).empty();
}

// Reads everything after the first '+' as one decimal integer, else 0: "0.7.3+48" gives 48,
// "1+2+3" gives 0 as "2+3" is not a number, "1++5" gives 5 as the second '+' is taken as a sign,
// "0.7.3+-5" gives 0, and "1+99999999999999999999" gives 0 through from_chars' overflow error.
int64_t BuildOf(std::string_view version) {
  const size_t plus = version.find('+');
  if (plus == version.npos)
    return 0;
  std::string_view digits = version.substr(plus + 1);
  // The number may carry a sign, as a decimal parse takes it; a negative one gives 0.
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check refuses trailing text, so "0.7.3+48 " gives 0.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || negative)
    return 0;
  return n;
}

namespace internal {

// The byte at `cut` is the first one dropped; while it continues a character, the cut moves back.
// With 31 'v's then é at bytes 31 and 32, n = 32 finds byte 32 a continuation byte and keeps 31
// bytes.
std::string_view CutUtf8(std::string_view s, size_t n) {
  if (s.size() <= n)
    return s;
  size_t cut = n;
  // Back over continuation bytes to the lead byte of the character the cut falls into.
  while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80)
    --cut;
  return s.substr(0, cut);
}

}  // namespace internal

Result<Entry> OpenManifest(std::string_view bundle, std::string_view abi, const Keys& keys,
                           base::WallTime now, bool http_allowed) {
  Envelope env;
  // Fails on invalid JSON or a field of the wrong type.
  if (!base::json::Read(bundle, env))
    return Fail(Bad("envelope"));
  auto key_it = keys.find(env.kid);
  if (key_it == keys.end())
    return Fail(Bad("unknown kid"));
  // The trusted key is itself base64 and must give a 32-byte Ed25519 public key.
  auto key = base::Base64Decode(key_it->second);
  if (!key || key->size() != 32)
    return Fail(Bad("bad key " + env.kid));
  auto payload = base::Base64Decode(env.payload);
  auto sig = base::Base64Decode(env.sig);
  // A payload or signature that is not base64 counts as a bad envelope, as invalid JSON does.
  if (!payload || !sig || sig->size() != 64)
    return Fail(Bad("envelope"));
  // The signature covers the decoded payload bytes, so none of the payload is parsed before it
  // verifies.
  if (!base::Ed25519Verify(std::span<const uint8_t, 32>(key->data(), 32), *payload,
                           std::span<const uint8_t, 64>(sig->data(), 64))) {
    return Fail(Bad("bad signature"));
  }

  Payload p;
  if (!base::json::Read(
          std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()), p)) {
    return Fail(Bad("payload"));
  }
  if (p.v != 1 || p.kind != "app")
    return Fail(Bad("version or kind"));
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // An expiry equal to now is still accepted; one second earlier is not.
  if (p.expires_at < now_s)
    return Fail(Bad("expired"));

  auto it = p.app.abis.find(std::string(abi));
  // A missing ABI, another type or an absent or null build means no installer here, not a bad
  // manifest, so this error does not wrap kErrBadManifest.
  if (it == p.app.abis.end() || it->second.type != "exe" || !it->second.build)
    return Fail("no installer for this PC");
  const PayloadEntry& e = it->second;

  Entry entry{.ABI = std::string(abi),
              .Build = *e.build,
              .Version = std::string(internal::CutUtf8(e.version, kMaxVersion)),
              .SHA256 = e.sha256,
              .Size = e.size};
  for (const auto& url : e.urls) {
    if (url.starts_with("https://") || (http_allowed && url.starts_with("http://")))
      entry.URLs.push_back(url);
  }
  // Checked after filtering, so an entry whose URLs were all dropped is refused; sizes from 1 to
  // kMaxSize inclusive pass.
  if (!LowerHex64(e.sha256) || e.size < 1 || e.size > kMaxSize || *e.build <= 0 ||
      entry.URLs.empty()) {
    return Fail(Bad("entry " + std::string(abi)));
  }
  return entry;
}

}  // namespace zivo::updater
