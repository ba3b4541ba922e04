// ApiClient: the application's client of the signed v1 API. It owns the device's API key, an
// Ed25519 pair whose seed the tunnel service keeps for the machine and this client keeps sealed
// for the user, registers it beside the device's tunnel key, and fetches the signed
// configuration, the fallback configuration, report batches and the update announcement.
//
// The seed is a private key: held in memory only inside the cached pair (wiped with it), at rest
// only sealed, never logged. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/async/task.h"
#include "app/core/bridge/bridge.h"
#include "app/core/envelope/envelope.h"
#include "app/core/envelope/sealed_store.h"
#include "app/core/v1/transport.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "toolkit/prefs/prefs.h"

namespace zivo::app {

inline constexpr char kApiKeySealedKey[] = "apiKeySealed";
inline constexpr char kApiRegisteredPrefix[] = "apiRegistered:";
inline constexpr char kNetTagKey[] = "netTag";
inline constexpr char kApiCountryKey[] = "apiCountry";
inline constexpr char kApiCountryAtKey[] = "apiCountryAt";

struct ApiKeyPair {
  base::Key32 seed;
  base::Bytes32 publicKey{};
};

// The native bridge's wrappers the client is given.
struct ApiPorts {
  std::function<Task<Answer<std::optional<std::string>>>(std::string text)> seal;
  std::function<Task<Answer<std::optional<std::string>>>(std::string box)> unseal;
  // The service's seed for the machine, given `offer` (the local seed's text, or none).
  std::function<Task<std::optional<std::string>>(std::optional<std::string> offer)> apiSeed;
  // The service's proof for a rebind, none when it gives none.
  std::function<Task<std::optional<std::string>>(std::string rebindKey, std::string apiKey,
                                                 std::int64_t ts)>
      proveKey;
};
ApiPorts BridgeApiPorts(NativeBridge& bridge);

// `apiEndpoints` of the stored configuration envelope, else of the shipped fallback one, for
// V1Ports::envelopeBases; `configs` outlives the function.
std::function<Task<std::vector<std::string>>()> EnvelopeBases(SealedConfigStore& configs);

class ApiClient {
 public:
  // `store` and `configs` outlive the client; the transport is its own.
  ApiClient(toolkit::prefs::KeyValueStore& store, SealedConfigStore& configs, V1Ports transport,
            ApiPorts ports);

  // The pair, made at the first call and kept. Concurrent first calls share one computation, so
  // they end with one pair, the one whose seed is stored. Fails with "cannot store the API key"
  // when a new seed cannot be sealed, with the seal's or unseal's own error, or when the stored
  // seed is not 32 bytes and the service gave none.
  Task<base::Result<std::shared_ptr<const ApiKeyPair>>> apiKeyPair();
  Task<base::Result<std::string>> apiPublicKeyBase64();

  // True when the key is registered for `devicePublicKey` (base64). The key step's error is the
  // only failure; every other outcome is true or false.
  Task<base::Result<bool>> registerApiKey(std::string devicePublicKey);
  Task<base::Result<std::optional<SignedEnvelope>>> fetchConfigV1();
  Task<std::optional<SignedEnvelope>> fetchFallbackV1();
  // The status of the last answer, none when no base answered.
  Task<base::Result<std::optional<int>>> postReportBatch(std::string bodyText);
  Task<std::optional<SignedEnvelope>> fetchLatestAppEnvelope();

  V1Transport& transport() { return transport_; }

 private:
  using PairResult = base::Result<std::shared_ptr<const ApiKeyPair>>;
  Task<PairResult> MakeKeyPair();
  Task<std::optional<ApiResponse>> RegisterAttempt(const ApiKeyPair& pair,
                                                   const std::string& devicePublicKey,
                                                   std::optional<std::string> rebindKey);
  Task<std::optional<SignedEnvelope>> FetchUnsigned(std::string path, std::string kind);
  std::int64_t NowSeconds() const;

  toolkit::prefs::KeyValueStore& store_;
  SealedConfigStore& configs_;
  V1Transport transport_;
  ApiPorts ports_;
  std::shared_ptr<const ApiKeyPair> pair_;
  SharedTask<PairResult> pair_flight_;
};

}  // namespace zivo::app
