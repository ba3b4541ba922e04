/*
 * Checks signed envelopes one step at a time. It parses the JSON wrapper, base64-decodes the
 * payload and signature, and looks up the kid in a key table. It then verifies the Ed25519
 * signature over the decoded payload bytes, parses the payload and checks its version, expiry,
 * kind and, except for "app", a non-empty server list. The default key table comes from the
 * ZIVO_ENVELOPE_KEYS setting or from the build; it is built on the first call to envelopeKeys()
 * and shared by every later call. Every refusal goes through Refuse, which marks it with
 * kErrEnvelope, and WholeSeconds serves both the expiry check and issuedAt().
 */
#include "app/core/envelope/envelope.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>

#include "app/core/async/loop.h"
#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "base/setting/setting.h"

namespace zivo::app {

// Refuse attaches this object as the cause, and callers recognise a refusal by testing base::Is
// against it.
const base::Error kErrEnvelope("bad bundle");

namespace {

using nlohmann::json;

// The text repeats the "bad bundle: " wording, so a refusal reads, for example, "bad bundle:
// expired" while still matching kErrEnvelope through its cause.
std::unexpected<base::Error> Refuse(std::string_view message) {
  return std::unexpected(
      base::Error::WithCause("bad bundle: " + std::string(message), kErrEnvelope));
}

// A number as whole seconds: integers as they are, reals truncated; either saturates at the
// 64-bit limits, so a far-future 1e300 stays far in the future instead of wrapping. Anything that
// is not a number counts as 0.
std::int64_t WholeSeconds(const json& o, const char* key) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  auto it = o.find(key);
  if (it == o.end())
    return 0;
  // Unsigned values above INT64_MAX, such as UINT64_MAX, clamp to kMax instead of turning negative
  // in the cast.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer())
    return it->get<std::int64_t>();
  if (it->is_number_float()) {
    // Truncation is toward zero: 12.9 gives 12 and -12.9 gives -12. Infinities pass through trunc
    // unchanged and are caught by the range checks below.
    const double d = std::trunc(it->get<double>());
    // NaN compares false against both limits, so without this test it would fall through to the
    // cast.
    if (std::isnan(d))
      return 0;
    // 2^63 is exactly representable; at or beyond either limit the limit itself.
    if (d >= 9223372036854775808.0)
      return kMax;
    // -2^63 is exactly kMin, so including equality here is exact.
    if (d <= -9223372036854775808.0)
      return kMin;
    // The value is now strictly inside the int64 range, so the cast is defined.
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// `v` equals 1 as a number: an integer 1 or the real 1.0.
bool VersionOne(const json& payload) {
  // Both integers and reals are accepted so that 1.0 counts. The text "1", an absent "v" or any
  // other type gives false, which the verifier reports as "unsupported version".
  auto it = payload.find("v");
  if (it == payload.end())
    return false;
  if (it->is_number_unsigned())
    return it->get<std::uint64_t>() == 1;
  if (it->is_number_integer())
    return it->get<std::int64_t>() == 1;
  if (it->is_number_float())
    return it->get<double>() == 1.0;
  return false;
}

// The returned pointer refers to the JSON node's own string, so it stays usable only while `o` is
// alive and unchanged. Absent or non-string values give nullptr.
const char* TextOf(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get_ref<const std::string&>().c_str() : nullptr;
}

// Only spaces and tabs are stripped; other whitespace stays part of the text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::int64_t SignedEnvelope::issuedAt() const {
  return payload.is_object() ? WholeSeconds(payload, "issued_at") : 0;
}

std::vector<std::string> SignedEnvelope::apiEndpoints() const {
  std::vector<std::string> out;
  if (!payload.is_object())
    return out;
  auto it = payload.find("api_endpoints");
  if (it == payload.end() || !it->is_array())
    return out;
  // Elements that are not strings become their serialised JSON, so 7 becomes "7".
  for (const json& e : *it)
    out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  return out;
}

// ZIVO_UPDATE_KEY_K1, _K2 and ZIVO_UPDATE_TEST_KEY come from the build, empty when unset.
EnvelopeKeys BuiltInEnvelopeKeys() {
  EnvelopeKeys keys;
  for (auto [kid, key] :
       {std::pair{"k1", ZIVO_UPDATE_KEY_K1}, std::pair{"k2", ZIVO_UPDATE_KEY_K2}}) {
    // *key tests the first character, so a build value left as an empty string adds nothing.
    if (*key)
      keys.emplace(kid, key);
  }
  const std::string_view test = ZIVO_UPDATE_TEST_KEY;
  // The test entry needs a colon with something after it. Because insert_or_assign is used, an id
  // of "k1" or "k2" replaces that built-in key.
  if (const size_t colon = test.find(':'); colon != test.npos && colon + 1 < test.size())
    keys.insert_or_assign(std::string(test.substr(0, colon)), std::string(test.substr(colon + 1)));
  return keys;
}

// Entries are numbered from 0 for the error text. A later duplicate kid replaces an earlier one,
// so "k1:QUJD,k1:REVG" keeps the second key. An empty setting gives an empty table without an
// error.
base::Result<EnvelopeKeys> ParseEnvelopeKeys(std::string_view setting) {
  EnvelopeKeys keys;
  size_t index = 0;
  while (!setting.empty()) {
    const size_t comma = setting.find(',');
    const std::string_view entry = Trim(setting.substr(0, comma));
    // When no comma remains, the rest becomes empty and the loop ends. A trailing comma therefore
    // also ends the loop instead of producing an empty entry.
    setting = comma == setting.npos ? std::string_view() : setting.substr(comma + 1);
    const size_t colon = entry.find(':');
    // Without a colon, the whole entry becomes the kid and the key stays empty, so "k1:QUJD,REVG"
    // fails at entry 1.
    const std::string_view kid = colon == entry.npos ? entry : Trim(entry.substr(0, colon));
    const std::string_view key =
        colon == entry.npos ? std::string_view() : Trim(entry.substr(colon + 1));
    if (kid.empty() || key.empty())
      return base::Fail("envelope keys: entry {}: want kid:base64", index);
    keys.insert_or_assign(std::string(kid), std::string(key));
    ++index;
  }
  return keys;
}

const EnvelopeKeys& envelopeKeys() {
  // A static local is initialised once, so a change to the setting after the first call is never
  // seen.
  static const EnvelopeKeys keys = [] {
    const std::optional<std::string> setting = base::Setting("ZIVO_ENVELOPE_KEYS");
    if (!setting)
      return BuiltInEnvelopeKeys();
    auto parsed = ParseEnvelopeKeys(*setting);
    if (!parsed) {
      Log("ZIVO_ENVELOPE_KEYS: " + parsed.error().Text() + "; no envelope key is trusted");
      // An unreadable setting gives an empty table rather than the built-in one, so every check
      // then fails with "unknown kid".
      return EnvelopeKeys();
    }
    return std::move(*parsed);
  }();
  return keys;
}

base::Result<SignedEnvelope> verifySignedEnvelope(std::string_view text,
                                                  std::string_view expected_kind,
                                                  const EnvelopeKeys& keys, std::int64_t now_s) {
  // With exceptions off, a parse failure yields a non-object value, which the test below turns
  // into "malformed envelope".
  const json envelope = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!envelope.is_object())
    return Refuse("malformed envelope");
  const char* kid = TextOf(envelope, "kid");
  const char* payload_b64 = TextOf(envelope, "payload");
  const char* sig_b64 = TextOf(envelope, "sig");
  if (!kid || !payload_b64 || !sig_b64)
    return Refuse("malformed envelope");
  // Both decodes run before the kid lookup, so bad base64 reports "malformed envelope" even when
  // the kid is unknown.
  auto payload = base::Base64Decode(payload_b64);
  auto sig = base::Base64Decode(sig_b64);
  if (!payload || !sig)
    return Refuse("malformed envelope");

  auto entry = keys.find(std::string_view(kid));
  if (entry == keys.end())
    return Refuse("unknown kid");
  // This length check comes after the lookup, so an unknown kid with a 63-byte signature reports
  // "unknown kid". It also guards the fixed-size span built below.
  if (sig->size() != 64)
    return Refuse("bad signature");
  // A table entry that is not a 32-byte key verifies nothing.
  auto key = base::Base64Decode(entry->second);
  if (!key || key->size() != 32)
    return Refuse("bad signature");
  // The signature covers the decoded payload bytes, not the base64 text; signing the text gives
  // "bad signature".
  if (!base::Ed25519Verify(std::span<const uint8_t, 32>(key->data(), 32), *payload,
                           std::span<const uint8_t, 64>(sig->data(), 64)))
    return Refuse("bad signature");

  const std::string_view bytes(reinterpret_cast<const char*>(payload->data()), payload->size());
  // Any byte that ToValidUtf8 would have to replace, such as a lone \xff, makes the two differ, so
  // the payload is refused.
  if (base::ToValidUtf8(bytes) != bytes)
    return Refuse("malformed payload");
  json body = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object())
    return Refuse("malformed payload");
  // The version is checked before expiry, so a payload with v 2 and expires_at 0 reports
  // "unsupported version".
  if (!VersionOne(body))
    return Refuse("unsupported version");
  // A missing or non-numeric expires_at reads as 0 and so counts as expired. An expiry equal to
  // now_s passes, while now_s - 1 is refused.
  if (WholeSeconds(body, "expires_at") < now_s)
    return Refuse("expired");
  const char* kind = TextOf(body, "kind");
  if (!kind || std::string_view(kind) != expected_kind)
    return Refuse("wrong kind");
  // Only kinds other than "app" need servers, and only a non-empty array is required; the elements
  // themselves are not examined.
  if (expected_kind != "app") {
    auto servers = body.find("servers");
    if (servers == body.end() || !servers->is_array() || servers->empty())
      return Refuse("no servers");
  }
  return SignedEnvelope{std::string(text), std::move(body)};
}

base::Result<SignedEnvelope> verifySignedEnvelope(std::string_view text,
                                                  std::string_view expected_kind) {
  // Whole seconds since the Unix epoch, with the fraction dropped by duration_cast.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return verifySignedEnvelope(text, expected_kind, envelopeKeys(), now.count());
}

}  // namespace zivo::app
