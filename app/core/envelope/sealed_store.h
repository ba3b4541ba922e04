// The newest verified "config" envelope, kept in the per-user key-value store sealed by the host's
// user-bound data protection, and the "fallback" envelope shipped with the application.
//
// Nothing is held in memory: every load unseals and checks again, so a stored configuration stops
// counting at the second it expires and is deleted at the next load. UI thread only; the seal,
// unseal and asset calls are awaited, so two operations may interleave there (the later write
// wins).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/core/async/task.h"
#include "app/core/bridge/bridge.h"
#include "app/core/envelope/envelope.h"
#include "base/error/error.h"
#include "toolkit/prefs/prefs.h"

namespace zivo::app {

// Stored keys.
inline constexpr char kBundleSealedKey[] = "bundleSealed";
inline constexpr char kFallbackBundleKey[] = "fallbackBundle";
inline constexpr char kFallbackAsset[] = "assets/fallback.bundle.json";

struct SealPorts {
  // The host's "seal" and "unseal": the sealed form is base64 text; none when it cannot.
  std::function<Task<Answer<std::optional<std::string>>>(std::string text)> seal;
  std::function<Task<Answer<std::optional<std::string>>>(std::string box)> unseal;
  // The text of kFallbackAsset.
  std::function<Task<base::Result<std::string>>()> readFallbackAsset;
  // Unix seconds of the device clock.
  std::function<std::int64_t()> now;
};

// The bridge's seal and unseal, `read_asset` for the asset, the wall clock.
SealPorts BridgeSealPorts(
    NativeBridge& bridge,
    std::function<Task<base::Result<std::string>>(std::string path)> read_asset);

class SealedConfigStore {
 public:
  // `store` outlives this object.
  SealedConfigStore(toolkit::prefs::KeyValueStore& store, SealPorts ports,
                    EnvelopeKeys keys = envelopeKeys());

  // The stored "config" envelope, or none. A seal the host cannot open ("cannot decrypt") or an
  // envelope that no longer checks is removed and gives none; the host's own failure reaches the
  // caller.
  Task<base::Result<std::optional<SignedEnvelope>>> loadSealedBundle();
  // Keeps `fresh` unless the stored one was issued later; an equal issue time replaces it. A host
  // that seals nothing stores nothing, without an error.
  Task<base::Result<void>> storeSealedBundle(SignedEnvelope fresh);
  // The shipped "fallback" envelope, or none when it does not check; a failure to read the asset
  // reaches the caller.
  Task<base::Result<std::optional<SignedEnvelope>>> builtInFallbackBundle();

  const EnvelopeKeys& keys() const { return keys_; }

 private:
  toolkit::prefs::KeyValueStore& store_;
  SealPorts ports_;
  EnvelopeKeys keys_;
};

}  // namespace zivo::app
