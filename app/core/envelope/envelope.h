// Signed envelopes: the backend's configuration, fallback and update announcements, each a JSON
// wrapper {"kid", "payload", "sig"} around payload bytes and their Ed25519 signature. This is the
// application's one place where an envelope is checked.
//
// A refusal is an error carrying kErrEnvelope, whose text is "bad bundle: <message>"; callers
// treat it as the absence of an envelope. The message never quotes the envelope.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace zivo::app {

extern const base::Error kErrEnvelope;

// Key id -> standard base64 of a 32-byte Ed25519 public key.
using EnvelopeKeys = std::map<std::string, std::string, std::less<>>;

struct SignedEnvelope {
  std::string text;        // exactly as received
  nlohmann::json payload;  // an object
  // `issued_at` in whole seconds: truncated, saturated at the 64-bit limits; 0 when absent, null or
  // not a number.
  std::int64_t issuedAt() const;
  // `api_endpoints`, each element in its text form; empty when absent or not a list.
  std::vector<std::string> apiEndpoints() const;
};

// The table the build trusts: "k1" and "k2" from the build settings ZIVO_UPDATE_KEY_K1/_K2, and
// in a test build the "id:base64" of ZIVO_UPDATE_TEST_KEY, as the service's updater has it.
// Entries the build left empty are not keys and are left out.
EnvelopeKeys BuiltInEnvelopeKeys();
// "kid:base64,kid:base64"; blanks around entries are ignored. An entry without a kid or a key is
// an error naming its index.
base::Result<EnvelopeKeys> ParseEnvelopeKeys(std::string_view setting);
// The table every check uses: the setting ZIVO_ENVELOPE_KEYS when it is set (replacing the
// built-in table whole; when it cannot be read, a log line and no key at all, so nothing
// verifies), else the built-in one. Read once per process.
const EnvelopeKeys& envelopeKeys();

// Checks `text` as an envelope of `expected_kind` ("config", "fallback" or "app") at the Unix
// second `now_s`; the first failing step gives its message, in this order: "malformed envelope",
// "unknown kid", "bad signature", "malformed payload", "unsupported version", "expired", "wrong
// kind", "no servers".
base::Result<SignedEnvelope> verifySignedEnvelope(std::string_view text,
                                                  std::string_view expected_kind,
                                                  const EnvelopeKeys& keys, std::int64_t now_s);
// The same with envelopeKeys() and the device's wall clock.
base::Result<SignedEnvelope> verifySignedEnvelope(std::string_view text,
                                                  std::string_view expected_kind);

}  // namespace zivo::app
