/*
 * Keeps the device's Ed25519 API key pair and uses it to sign register, config and report requests
 * sent through V1Transport. The seed is reconciled with the service's copy through the bridge
 * ports, kept sealed in the prefs store, and cached as a shared pair. Each signed call first
 * awaits apiKeyPair(). It then builds a header function that signs method, path and the
 * transport's skew-corrected time, and it retries once when adjustClockSkew reports a changed
 * skew. Fetched envelopes must verify against the config store's keys, and a verified config is
 * also stored sealed. BridgeApiPorts and EnvelopeBases adapt the bridge and config store into the
 * ports this client and the transport take.
 */
#include "app/core/v1/api_client.h"

#include <fmt/format.h>

#include <regex>

#include "base/base64/base64.h"
#include "base/random/random.h"

namespace zivo::app {
namespace {

// Overwrites a text that held a seed before it is freed.
struct WipedText {
  std::string text;
  // Wipes the string's bytes when the holder leaves scope, so a seed's text is cleared on every
  // return path of MakeKeyPair, early failures included.
  ~WipedText() {
    base::Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  }
};

// The 32 bytes of a seed's base64 text, or none.
std::optional<base::Key32> DecodeSeed(const std::string& text) {
  // Undecodable text gives none, and so does any decoded length other than Key32::kSize, e.g. 31
  // bytes.
  auto bytes = base::Base64Decode(text);
  if (!bytes)
    return std::nullopt;
  std::optional<base::Key32> out;
  if (bytes->size() == base::Key32::kSize)
    out.emplace(base::KeyView(bytes->data(), base::Key32::kSize));
  // The decoded bytes are wiped after being copied into the key, whether or not the length was
  // accepted.
  base::Wipe(*bytes);
  return out;
}

// Derives the public key from the seed; a derivation failure is returned wrapped with "API key".
// The pair is handed out as const so holders of the cached pointer cannot change it.
base::Result<std::shared_ptr<const ApiKeyPair>> PairOf(base::Key32 seed) {
  auto pair = std::make_shared<ApiKeyPair>();
  pair->publicKey = ZIVO_TRY_WRAP(base::Ed25519PublicKey(seed), "API key");
  pair->seed = std::move(seed);
  return std::shared_ptr<const ApiKeyPair>(std::move(pair));
}

// Two lowercase hex digits per byte, e.g. {0x0a, 0xff} gives "0aff".
std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// Each lambda holds the bridge by reference, so the bridge must outlive the returned ports;
// proveKey passes the time stamp as a ChannelValue.
ApiPorts BridgeApiPorts(NativeBridge& bridge) {
  ApiPorts p;
  p.seal = [&bridge](std::string text) { return bridge.sealText(std::move(text)); };
  p.unseal = [&bridge](std::string box) { return bridge.unsealText(std::move(box)); };
  p.apiSeed = [&bridge](std::optional<std::string> offer) {
    return bridge.apiSeed(std::move(offer));
  };
  p.proveKey = [&bridge](std::string rebindKey, std::string apiKey, std::int64_t ts) {
    return bridge.proveKey(std::move(rebindKey), std::move(apiKey), ChannelValue(ts));
  };
  return p;
}

// The stored sealed bundle wins over the shipped fallback; a load that fails or yields no bundle
// falls to the next, and with neither the list is empty, leaving the transport only its built-in
// bases.
std::function<Task<std::vector<std::string>>()> EnvelopeBases(SealedConfigStore& configs) {
  return [&configs]() -> Task<std::vector<std::string>> {
    auto stored = co_await configs.loadSealedBundle();
    if (stored && *stored)
      co_return (*stored)->apiEndpoints();
    auto shipped = co_await configs.builtInFallbackBundle();
    if (shipped && *shipped)
      co_return (*shipped)->apiEndpoints();
    co_return std::vector<std::string>{};
  };
}

ApiClient::ApiClient(toolkit::prefs::KeyValueStore& store, SealedConfigStore& configs,
                     V1Ports transport, ApiPorts ports)
    : store_(store),
      configs_(configs),
      transport_(std::move(transport)),
      ports_(std::move(ports)) {}

std::int64_t ApiClient::NowSeconds() const {
  return CurrentLoop().EpochMs() / 1000;
}

Task<ApiClient::PairResult> ApiClient::apiKeyPair() {
  if (pair_)
    co_return pair_;
  // Concurrent callers arriving before the pair is cached await the same MakeKeyPair run instead
  // of each making a seed.
  co_return co_await pair_flight_.Run([this] { return MakeKeyPair(); });
}

// Order of reconciliation: unseal the stored seed text, offer it to the service, and prefer the
// service's answer when it decodes to 32 bytes. With no valid answer and nothing stored, a new
// random seed is used; otherwise the stored seed is used. `keep` caches only successes, so a
// failed run is tried again at the next call.
Task<ApiClient::PairResult> ApiClient::MakeKeyPair() {
  if (pair_)
    co_return pair_;
  auto keep = [this](PairResult made) {
    if (made)
      pair_ = *made;
    return made;
  };
  std::optional<WipedText> local;
  if (std::optional<std::string> sealed = store_.GetString(kApiKeySealedKey)) {
    Answer<std::optional<std::string>> opened = co_await ports_.unseal(*sealed);
    // An unseal that errs ends the step with that error rather than treating the store as empty;
    // an unseal that yields none leaves `local` empty.
    if (!opened)
      co_return base::Fail("unseal the API key: {}", opened.error().Text());
    if (*opened)
      local.emplace(WipedText{std::move(**opened)});
  }

  std::optional<std::string> offer;
  if (local)
    offer = local->text;
  std::optional<std::string> answer = co_await ports_.apiSeed(std::move(offer));
  // The answer is copied into a wiped holder and its own buffer wiped; an absent answer cannot
  // decode to a seed, so it falls through to the local branches.
  WipedText offered{answer.value_or("")};
  if (answer)
    base::Wipe(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(answer->data()), answer->size()));
  if (std::optional<base::Key32> seed = DecodeSeed(offered.text)) {
    // Resealing happens only when the service's seed differs from the local text or nothing was
    // stored. A seal that yields none leaves the store as it was, but the pair is still used.
    if (!local || local->text != offered.text) {
      Answer<std::optional<std::string>> box = co_await ports_.seal(offered.text);
      if (!box)
        co_return base::Fail("seal the API key: {}", box.error().Text());
      if (*box)
        store_.Set(kApiKeySealedKey, **box);
    }
    co_return keep(PairOf(std::move(*seed)));
  }

  // Nothing usable anywhere: a fresh seed from the secure generator must be sealed and stored
  // before it is used, so the pair in use is always the one kept.
  if (!local) {
    base::Key32 seed;
    if (auto filled = base::Secure().Fill(seed.Mutable()); !filled)
      co_return base::Fail(base::Wrap(filled.error(), "API key"));
    WipedText text{base::Base64Encode(seed)};
    Answer<std::optional<std::string>> box = co_await ports_.seal(text.text);
    if (!box)
      co_return base::Fail("seal the API key: {}", box.error().Text());
    if (!*box)
      co_return base::Fail("cannot store the API key");
    store_.Set(kApiKeySealedKey, **box);
    co_return keep(PairOf(std::move(seed)));
  }

  // The stored seed, which the service did not replace; a stored text that is not a 32-byte seed
  // is an error.
  std::optional<base::Key32> seed = DecodeSeed(local->text);
  if (!seed)
    co_return base::Fail("the stored API key is not a 32-byte seed");
  co_return keep(PairOf(std::move(*seed)));
}

Task<base::Result<std::string>> ApiClient::apiPublicKeyBase64() {
  PairResult pair = co_await apiKeyPair();
  if (!pair)
    co_return base::Fail(pair.error());
  co_return base::Base64Encode((*pair)->publicKey);
}

Task<std::optional<ApiResponse>> ApiClient::RegisterAttempt(const ApiKeyPair& pair,
                                                            const std::string& devicePublicKey,
                                                            std::optional<std::string> rebindKey) {
  const std::string apiKey = base::Base64Encode(pair.publicKey);
  // One time stamp serves the proof and the signature, so both cover the same moment.
  const std::int64_t ts = transport_.apiNow();
  nlohmann::json body = {
      {"apiKey", apiKey}, {"publicKey", devicePublicKey}, {"version", ""}, {"platform", "android"}};
  if (rebindKey) {
    // A rebind needs the service's proof over rebind key, API key and time; without one the
    // attempt gives no response at all.
    std::optional<std::string> proof = co_await ports_.proveKey(*rebindKey, apiKey, ts);
    if (!proof)
      co_return std::nullopt;
    body["proof"] = *proof;
  }
  // One time stamp for the attempt, so every base gets the same signature.
  const HeaderMap headers =
      signRequestHeaders(pair.seed, "POST", "/v1/register", ts, devicePublicKey)
          .value_or(HeaderMap{});
  // Named, not temporaries of the co_await: g++ 12 destroys such temporaries twice.
  std::function<HeaderMap()> make = [headers] { return headers; };
  std::string text = body.dump();
  co_return co_await transport_.v1Request("POST", "/v1/register", std::move(make), std::move(text));
}

// A per-device flag, "apiRegistered:" plus the key, skips the network once registration succeeded.
// Up to three attempts follow: the first, one retry after a clock-skew correction, and one rebind
// attempt after a 409. Only 200 or 201 counts as registered and sets the flag.
Task<base::Result<bool>> ApiClient::registerApiKey(std::string devicePublicKey) {
  const std::string flag = kApiRegisteredPrefix + devicePublicKey;
  if (store_.GetBool(flag).value_or(false))
    co_return true;
  PairResult pair = co_await apiKeyPair();
  if (!pair)
    co_return base::Fail(pair.error());
  std::optional<ApiResponse> r = co_await RegisterAttempt(**pair, devicePublicKey, std::nullopt);
  if (r && transport_.adjustClockSkew(*r))
    r = co_await RegisterAttempt(**pair, devicePublicKey, std::nullopt);
  if (r && r->status == 409) {
    const auto body = jsonBodyOf(*r);
    if (body && body->contains("rebindKey") && (*body)["rebindKey"].is_string()) {
      const std::string rebind = (*body)["rebindKey"].get<std::string>();
      // Only a rebind key of exactly 44 characters gets a proof attempt; anything else leaves the
      // 409 as the outcome.
      if (rebind.size() == 44)
        r = co_await RegisterAttempt(**pair, devicePublicKey, rebind);
    }
  }
  const bool ok = r && (r->status == 200 || r->status == 201);
  if (ok)
    store_.Set(flag, true);
  co_return ok;
}

Task<base::Result<std::optional<SignedEnvelope>>> ApiClient::fetchConfigV1() {
  PairResult pair = co_await apiKeyPair();
  if (!pair)
    co_return base::Fail(pair.error());
  std::shared_ptr<const ApiKeyPair> held = *pair;
  const std::string device = base::Base64Encode(held->publicKey);
  // Called once per base by the transport, so each attempt signs with apiNow at that moment and
  // carries the public key as X-Device.
  std::function<HeaderMap()> headers = [this, held, device] {
    HeaderMap h = signRequestHeaders(held->seed, "GET", "/v1/config", transport_.apiNow())
                      .value_or(HeaderMap{});
    h["X-Device"] = device;
    return h;
  };
  std::optional<ApiResponse> r = co_await transport_.v1Request("GET", "/v1/config", headers);
  // A 401 whose server time moved the stored skew gets one more request with freshly signed
  // headers.
  if (r && transport_.adjustClockSkew(*r))
    r = co_await transport_.v1Request("GET", "/v1/config", headers);
  // No answer or a non-200 status is a success with no envelope; only the key step is an error.
  if (!r || r->status != 200)
    co_return std::optional<SignedEnvelope>();
  if (const auto body = jsonBodyOf(*r)) {
    const auto tag = body->find("netTag");
    // netTag is kept only as a string shorter than 80 characters.
    if (tag != body->end() && tag->is_string() && tag->get<std::string>().size() < 80)
      store_.Set(kNetTagKey, tag->get<std::string>());
    const auto country = body->find("country");
    // Country must be exactly two capital letters: "DE" is stored with the time in milliseconds,
    // while "de" or "DEU" is ignored.
    static const std::regex kCountry("^[A-Z]{2}$");
    if (country != body->end() && country->is_string() &&
        std::regex_match(country->get<std::string>(), kCountry)) {
      store_.Set(kApiCountryKey, country->get<std::string>());
      store_.Set(kApiCountryAtKey, CurrentLoop().EpochMs());
    }
  }
  auto envelope = verifySignedEnvelope(r->body, "config", configs_.keys(), NowSeconds());
  if (!envelope)
    co_return std::optional<SignedEnvelope>();
  // A copy goes to the sealed store, and the verified original is returned.
  SignedEnvelope fresh = *envelope;
  co_await configs_.storeSealedBundle(std::move(fresh));
  co_return std::optional<SignedEnvelope>(std::move(*envelope));
}

Task<std::optional<SignedEnvelope>> ApiClient::FetchUnsigned(std::string path, std::string kind) {
  // An empty header function, so the transport sends no signing headers; the body must still
  // verify as an envelope of `kind`.
  std::function<HeaderMap()> none;
  std::optional<ApiResponse> r = co_await transport_.v1Request("GET", path, none);
  if (!r || r->status != 200)
    co_return std::nullopt;
  auto envelope = verifySignedEnvelope(r->body, kind, configs_.keys(), NowSeconds());
  if (!envelope)
    co_return std::nullopt;
  co_return std::move(*envelope);
}

Task<std::optional<SignedEnvelope>> ApiClient::fetchFallbackV1() {
  return FetchUnsigned("/v1/fallback", "fallback");
}

Task<std::optional<SignedEnvelope>> ApiClient::fetchLatestAppEnvelope() {
  return FetchUnsigned("/v1/app/latest", "app");
}

// The body's SHA-256 in hex is signed as the extra line, so the signature covers the body. Any
// status is returned as is, 4xx included; none means every base failed or answered 500 or above.
Task<base::Result<std::optional<int>>> ApiClient::postReportBatch(std::string bodyText) {
  PairResult pair = co_await apiKeyPair();
  if (!pair)
    co_return base::Fail(pair.error());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(bodyText.data());
  auto digest = base::Sha256(base::ByteView(bytes, bodyText.size()));
  if (!digest)
    co_return base::Fail(digest.error());
  std::shared_ptr<const ApiKeyPair> held = *pair;
  std::function<HeaderMap()> headers = [this, held, extra = Hex(*digest)] {
    HeaderMap h = signRequestHeaders(held->seed, "POST", "/v1/report", transport_.apiNow(), extra)
                      .value_or(HeaderMap{});
    h["X-Device"] = base::Base64Encode(held->publicKey);
    return h;
  };
  std::optional<ApiResponse> r =
      co_await transport_.v1Request("POST", "/v1/report", headers, bodyText);
  if (r && transport_.adjustClockSkew(*r))
    r = co_await transport_.v1Request("POST", "/v1/report", headers, bodyText);
  if (!r)
    co_return std::optional<int>();
  co_return std::optional<int>(r->status);
}

}  // namespace zivo::app
