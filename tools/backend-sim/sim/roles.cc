/*
 * Simulates three backends behind HTTPS servers: an account API, a "v1" API of signed envelopes
 * and device registration, and a DNS-over-HTTPS JSON resolver. Serve is the entry for each
 * request: it finds the path's mode, answers at once for per-answer faults that replace the
 * answer, and otherwise takes the Backend lock and dispatches by role. Accounts, device bindings,
 * rebind keys and the listing set by SetListing are read and changed only under that lock.
 * Envelope variants each damage or alter one part of a signed envelope, so clients can be checked
 * against each kind of failure.
 */
#include "tools/backend-sim/sim/roles.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "base/base64/base64.h"
#include "base/netaddr/netaddr.h"
#include "base/random/random.h"
#include "service/keys/keys.h"

namespace zivo::tools::sim::internal {
namespace {

using nlohmann::json;

// Path modes open only to the v1 role; each names one change Envelope makes to its output.
const std::set<std::string, std::less<>> kEnvelopeVariants = {
    "malformedEnvelope",  "unknownKid", "shortSignature", "badSignature", "malformedPayload",
    "unsupportedVersion", "expired",    "wrongKind",      "noServers"};
// DoH answer modes; Doh reads them from the role's fault, not from per-path modes.
const std::set<std::string, std::less<>> kDohAnswers = {"empty", "status2", "cname", "badData"};

// contentType keeps the application/json default.
Response Json(int status, const json& body, std::string note = "") {
  return Response{.status = status, .body = body.dump(), .note = std::move(note)};
}

Response Refusal(int status, std::string_view error, std::string note) {
  return Json(status, {{"error", error}}, std::move(note));
}

// Lower-case hex, two digits per byte: bytes {0x0a, 0xff} give "0aff".
std::string HexOf(base::ByteView bytes) {
  std::string out;
  for (const uint8_t b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

// A text that is the standard base64 of exactly `size` bytes.
std::optional<std::vector<uint8_t>> Decoded(std::string_view text, size_t size) {
  // Invalid base64 and a wrong length both give none, so callers need one check.
  auto bytes = base::Base64Decode(text);
  if (!bytes || bytes->size() != size)
    return std::nullopt;
  return *std::move(bytes);
}

// The whole text must be a decimal integer: "", "12x" and values beyond int64 give none; a leading
// '-' is accepted.
std::optional<std::int64_t> Integer(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return n;
}

// The body's member `name` when the body is an object and the member a text; else none.
std::optional<std::string> TextMember(const json& body, const char* name) {
  if (!body.is_object() || !body.contains(name) || !body[name].is_string())
    return std::nullopt;
  return body[name].get<std::string>();
}

base::Result<std::string> RandomCode(size_t length) {
  // The alphabet has 32 letters, which divides 256, so b % 32 makes every letter equally likely.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::vector<uint8_t> bytes(length);
  // A failure to fill the bytes is returned as the error instead of a code.
  ZIVO_TRY(base::Secure().Fill(bytes));
  std::string out;
  for (const uint8_t b : bytes)
    out += kAlphabet[b % kAlphabet.size()];
  return out;
}

// Generic, so any account type with these three fields fits.
json Profile(const auto& account) {
  return {{"address", account.address},
          {"realityId", account.realityId},
          {"restoreCode", account.restoreCode}};
}

}  // namespace

base::Result<EnvelopeKey> MakeEnvelopeKey(std::string kid, const base::Key32& seed) {
  // The public key is derived from the seed here and kept as base64 next to it.
  const base::Bytes32 pub = ZIVO_TRY(base::Ed25519PublicKey(seed));
  return EnvelopeKey{std::move(kid), seed, base::Base64Encode(pub)};
}

bool IsPathMode(const Role& role, std::string_view mode) {
  // Per-answer faults are open to every role; envelope variants only to v1.
  return IsMode(mode, true) || (role.role == "v1" && kEnvelopeVariants.contains(mode));
}

bool IsDohAnswerMode(std::string_view mode) {
  return kDohAnswers.contains(mode);
}

void Backend::SetListing(std::string server_list, std::vector<std::string> api_bases,
                         std::map<std::string, std::vector<std::string>> addresses) {
  std::lock_guard lock(mu_);
  server_list_ = std::move(server_list);
  api_bases_ = std::move(api_bases);
  addresses_ = std::move(addresses);
}

Response Backend::Serve(const Role& role, const Request& request) {
  std::string mode;
  // An exact "METHOD path" entry wins over a path-only entry.
  if (auto it = role.paths.find(request.method + " " + request.path); it != role.paths.end())
    mode = it->second;
  else if (auto it = role.paths.find(request.path); it != role.paths.end())
    mode = it->second;
  // slowHead and stalledBody change only how an answer is delivered, so the real answer is built
  // first and wrapped after; other per-answer faults replace the answer and need neither the lock
  // nor any state.
  const bool wraps = mode == "slowHead" || mode == "stalledBody";
  if (IsMode(mode, true) && !wraps) {
    Response out;
    ApplyMode(mode, out);
    return out;
  }
  std::lock_guard lock(mu_);
  // Any role other than account and v1 is served as DoH; V1 gets the mode only when it is not a
  // wrapping one, so it can be an envelope variant.
  Response out = role.role == "account" ? AccountApi(request)
                 : role.role == "v1"    ? V1(request, wraps ? "" : mode)
                                        : Doh(role, request);
  if (wraps)
    ApplyMode(mode, out);
  return out;
}

// --- account -------------------------------------------------------------------------------------

Response Backend::AccountApi(const Request& r) {
  const std::string token = r.Header("x-app-token");
  // An empty configured token turns the check off; otherwise the compare runs in constant time.
  if (!setup_.token.empty() &&
      !base::ConstantTimeEqual(
          {reinterpret_cast<const uint8_t*>(token.data()), token.size()},
          {reinterpret_cast<const uint8_t*>(setup_.token.data()), setup_.token.size()}))
    return Refusal(401, "bad token", "bad token");
  const std::string call = r.method + " " + r.path;
  if (call == "GET /servers")
    return Response{.body = server_list_};
  if (call == "GET /routes")
    return Json(200, {{"allowedIps", {"0.0.0.0/0"}}});
  if (call == "GET /hints")
    return Json(
        200,
        {{"realityFirst", json::array()}, {"awgOff", json::array()}, {"loads", json::object()}});
  if (call == "GET /direct-apps")
    return Json(200, {{"keepInAll", json::array()}, {"apps", json::array()}});
  if (call == "POST /event" || call == "POST /crash")
    return Json(200, json::object());
  // Only POST /register, /active and /restore go on to the key checks below.
  if (r.method != "POST" || (r.path != "/register" && r.path != "/active" && r.path != "/restore"))
    return Refusal(404, "not found", "");

  // Exceptions are off, so bad JSON gives a value that is not an object and TextMember returns
  // none, which ends as 400.
  const json body = json::parse(r.body, nullptr, false);
  const auto key = TextMember(body, "publicKey");
  if (!key || !Decoded(*key, 32))
    return Refusal(400, "bad request", "");
  if (r.path == "/active")
    return accounts_.contains(*key) ? Json(200, json::object())
                                    : Refusal(404, "unknown device", "");
  if (r.path == "/restore") {
    const auto code = TextMember(body, "restoreCode");
    // A body without a restore code matches no account.
    const auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& a) {
      return code && a.second.restoreCode == *code;
    });
    if (it == accounts_.end())
      return Refusal(404, "restore_unknown", "restore_unknown");
    // Restoring onto the key that already holds the account is refused with 409.
    if (it->first == *key)
      return Refusal(409, "restore_own", "restore_own");
    // The account is copied before erase, since erasing invalidates the iterator.
    Account moved = it->second;
    accounts_.erase(it);
    accounts_[*key] = moved;
    return Json(200, Profile(moved), "restored");
  }
  // POST /register: a known device keeps its account.
  if (auto it = accounts_.find(*key); it != accounts_.end())
    return Json(200, Profile(it->second));
  // A configured realityId is shared by every new account; otherwise each gets a random one.
  auto reality = setup_.realityId.empty() ? RandomCode(16) : setup_.realityId;
  auto restore = RandomCode(12);
  if (!reality || !restore)
    return Refusal(500, "no randomness", "no randomness");
  const Account& account =
      accounts_[*key] = {fmt::format("10.8.{}.{}/32", next_address_ / 253, 2 + next_address_ % 253),
                         *reality, *restore};
  ++next_address_;
  json profile = Profile(account);
  // Only a non-empty object under "install" marks the profile attributed.
  if (body.contains("install") && body["install"].is_object() && !body["install"].empty())
    profile["attributed"] = true;
  return Json(201, profile);
}

// --- v1 ------------------------------------------------------------------------------------------

std::optional<Response> Backend::CheckSigned(const Request& r, std::string_view key_base64,
                                             std::string_view extra) {
  const auto ts = Integer(r.Header("x-ts"));
  const auto key = Decoded(key_base64, 32);
  const auto sig = Decoded(r.Header("x-sig"), 64);
  // The signed text is method, path and the x-ts header as sent, joined by newlines, plus the
  // extra when non-empty.
  std::string text = r.method + "\n" + r.path + "\n" + r.Header("x-ts");
  if (!extra.empty())
    text += "\n" + std::string(extra);
  // The signature is checked before the time, so only a validly signed request with a stale ts
  // gets the clock answer with serverTime.
  if (!ts || !key || !sig ||
      !base::Ed25519Verify(base::KeyView(key->data(), 32),
                           {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                           std::span<const uint8_t, 64>(sig->data(), 64)))
    return Refusal(401, "bad signature", "bad sig");
  const std::int64_t now = setup_.clock();
  // ts must lie within 59 seconds of the server clock: with now 1000, 941 through 1059 pass.
  if (*ts < now - 59 || *ts > now + 59)
    return Json(401, {{"error", "clock"}, {"serverTime", now}}, "clock");
  return std::nullopt;
}

Response Backend::V1(const Request& r, std::string_view variant) {
  const std::string call = r.method + " " + r.path;
  const auto envelope = [&](std::string_view kind, bool with_tags) {
    auto text = Envelope(kind, variant, with_tags);
    if (!text)
      return Refusal(500, "cannot sign", "cannot sign");
    // The note carries the variant, so the log line shows which damage was served.
    return Response{.body = *std::move(text), .note = std::string(variant)};
  };
  if (call == "GET /v1/fallback")
    return envelope("fallback", false);
  if (call == "GET /v1/app/latest")
    return envelope("app", false);
  if (call == "GET /v1/config") {
    // Config must be signed by the device key sent in x-device, with no extra text.
    if (auto refused = CheckSigned(r, r.Header("x-device"), ""))
      return *refused;
    return envelope("config", true);
  }
  if (call == "POST /v1/report") {
    auto digest = base::Sha256({reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()});
    if (!digest)
      return Refusal(500, "cannot hash", "cannot hash");
    // The report body is bound to the signature through its SHA-256 in hex as the extra text.
    if (auto refused = CheckSigned(r, r.Header("x-device"), HexOf(*digest)))
      return *refused;
    return Json(200, json::object(), "digest ok");
  }
  if (call == "POST /v1/register")
    return Register(r);
  return Refusal(404, "not found", "");
}

Response Backend::Register(const Request& r) {
  const json body = json::parse(r.body, nullptr, false);
  const auto api_key = TextMember(body, "apiKey");
  const auto device = TextMember(body, "publicKey");
  const auto device_bytes = device ? Decoded(*device, 32) : std::nullopt;
  if (!api_key || !device_bytes || !Decoded(*api_key, 32))
    return Refusal(400, "bad request", "");
  // The apiKey itself is the verifying key, and the device's base64 key is the extra text.
  if (auto refused = CheckSigned(r, *api_key, *device))
    return *refused;
  // A proof is accepted only when this device was earlier given a rebind key; the key is erased
  // once used.
  if (body.contains("proof")) {
    const auto rebind = rebinds_.find(*device);
    const auto proof = TextMember(body, "proof");
    const auto given = proof ? Decoded(*proof, 32) : std::nullopt;
    if (rebind == rebinds_.end() || !given)
      return Refusal(403, "bad proof", "proof bad");
    // The device computed it with its private key and our public rebind key; the same X25519
    // product comes from our private rebind key and its public key.
    auto want =
        keys::Proof(rebind->second, *device_bytes, *api_key, *Integer(r.Header("x-ts")), *device);
    if (!want || !base::ConstantTimeEqual(*want, *given))
      return Refusal(403, "bad proof", "proof bad");
    rebinds_.erase(rebind);
    bound_[*device] = *api_key;
    return Json(201, json::object(), "proof ok");
  }
  const auto it = bound_.find(*device);
  // Already bound to this apiKey: 200 and nothing changes.
  if (it != bound_.end() && it->second == *api_key)
    return Json(200, json::object());
  // An unbound device is bound at once unless setup says it is bound elsewhere.
  if (it == bound_.end() && !setup_.boundElsewhere) {
    bound_[*device] = *api_key;
    return Json(201, json::object());
  }
  auto rebind = base::NewPrivateKey();
  auto rebind_pub = rebind ? base::X25519PublicKey(*rebind) : base::Result<base::Bytes32>();
  if (!rebind || !rebind_pub)
    return Refusal(500, "no rebind key", "no rebind key");
  // A new 409 replaces any earlier rebind key for the device, so only the latest one can prove.
  rebinds_[*device] = *rebind;
  return Json(409,
              {{"error", "device key bound to another API key"},
               {"rebindKey", base::Base64Encode(*rebind_pub)}},
              "rebind");
}

base::Result<std::string> Backend::Envelope(std::string_view kind, std::string_view variant,
                                            bool with_tags) {
  const std::int64_t now = setup_.clock();
  // Every payload expires 86400 seconds after it is issued.
  json payload = {{"v", 1}, {"kind", kind}, {"issued_at", now}, {"expires_at", now + 86400}};
  if (kind == "app") {
    payload["app"] = json::parse(setup_.app, nullptr, false);
  } else {
    payload["servers"] = json::parse(server_list_, nullptr, false);
    payload["api_endpoints"] = api_bases_;
  }
  if (kind == "config") {
    if (!setup_.notice.empty())
      payload["notice"] = json::parse(setup_.notice, nullptr, false);
    if (!setup_.realityId.empty())
      payload["device"] = {{"realityId", setup_.realityId}};
  }
  // At most one variant changes the payload; the remaining ones act on the envelope below.
  if (variant == "unsupportedVersion")
    payload["v"] = 2;
  else if (variant == "expired")
    payload["expires_at"] = now - 3600;
  else if (variant == "wrongKind")
    payload["kind"] = kind == "config" ? "fallback" : "config";
  else if (variant == "noServers")
    payload["servers"] = json::array();
  std::string bytes = payload.dump();
  // The prefix is added before signing and encoding, so the signature still verifies over the
  // changed payload.
  if (variant == "malformedPayload")
    bytes.insert(0, "\xff\xfe");
  // App envelopes are signed with the test key when one is set, else k2; every other kind with k1.
  const EnvelopeKey& key = kind == "app" && setup_.test ? *setup_.test
                           : kind == "app"              ? setup_.k2
                                                        : setup_.k1;
  const std::string payload64 =
      base::Base64Encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  // badSignature signs the base64 text instead of the raw bytes: a real signature over the wrong
  // message.
  const std::string_view signed_text = variant == "badSignature" ? payload64 : bytes;
  const base::Signature64 sig = ZIVO_TRY(base::Ed25519Sign(
      key.seed, {reinterpret_cast<const uint8_t*>(signed_text.data()), signed_text.size()}));
  // The sig is the first 63 of the 64 signature bytes for shortSignature.
  json envelope = {{"kid", variant == "unknownKid" ? "k9" : key.kid},
                   {"payload", variant == "malformedEnvelope" ? "not base64!" : payload64},
                   {"sig", base::Base64Encode(
                               base::ByteView(sig).first(variant == "shortSignature" ? 63 : 64))}};
  // Only config envelopes carry netTag and country.
  if (with_tags) {
    envelope["netTag"] = setup_.netTag;
    envelope["country"] = setup_.country;
  }
  return envelope.dump();
}

// --- doh -----------------------------------------------------------------------------------------

Response Backend::Doh(const Role& role, const Request& r) {
  // The path must equal the role's path exactly.
  if (r.method != "GET" || r.path != role.path)
    return Refusal(404, "not found", "");
  if (r.Header("accept").find("application/dns-json") == std::string::npos)
    return Refusal(400, "accept application/dns-json", "no accept");
  const auto name_it = r.params.find("name");
  if (name_it == r.params.end() || name_it->second.empty())
    return Refusal(400, "no name", "no name");
  std::string name = name_it->second;
  // The name is lower-cased and one trailing dot dropped, so "Api.Sim.Test." looks up
  // "api.sim.test".
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (name.ends_with('.'))
    name.pop_back();
  const auto type_it = r.params.find("type");
  const std::string type = type_it == r.params.end() ? "A" : type_it->second;
  // The question always echoes type 1, whatever type was asked.
  const json question = json::array({{{"name", name + "."}, {"type", 1}}});
  const auto dns = [&](json answer, std::string note) {
    answer["Question"] = question;
    Response out = Json(200, answer, std::move(note));
    out.contentType = "application/dns-json";
    return out;
  };
  // These modes come from the role's fault, so they answer every name alike.
  const std::string& mode = role.fault;
  if (mode == "status2")
    return dns({{"Status", 2}}, mode);
  if (mode == "empty")
    return dns({{"Status", 0}}, mode);
  if (mode == "cname")
    return dns({{"Status", 0},
                {"Answer",
                 {{{"name", name + "."}, {"type", 5}, {"TTL", 300}, {"data", "edge.zivo.test."}}}}},
               mode);
  if (mode == "badData")
    return dns({{"Status", 0},
                {"Answer",
                 {{{"name", name + "."}, {"type", 1}, {"TTL", 300}, {"data", "not-an-address"}}}}},
               mode);
  const auto it = addresses_.find(name);
  // An unknown name gets Status 3 whatever the type asked.
  if (it == addresses_.end())
    return dns({{"Status", 3}}, "nxdomain");
  // A known name asked for a type other than A gets Status 0 with no Answer.
  if (type != "A" && type != "1")
    return dns({{"Status", 0}}, "");
  json answer = json::array();
  std::string note;
  // Each address becomes an A record with TTL 300, and the note lists them separated by spaces.
  for (const std::string& host : it->second) {
    answer.push_back({{"name", name + "."}, {"type", 1}, {"TTL", 300}, {"data", host}});
    note += (note.empty() ? "" : " ") + host;
  }
  return dns({{"Status", 0}, {"Answer", answer}}, note);
}

}  // namespace zivo::tools::sim::internal
