/*
 * Keeps one verified "config" envelope sealed in the key-value store and reads the shipped
 * "fallback" envelope. Both are checked again with keys_ and ports_.now() on every read. The ports
 * stand in for the host's seal and unseal, the asset read and the clock. A refusal or a seal that
 * cannot be opened leads to removal and none, while any other failure goes back to the caller and
 * leaves the store untouched. storeSealedBundle loads first, so a stored entry that has expired or
 * cannot be read is removed before issue times are compared.
 */
#include "app/core/envelope/sealed_store.h"

#include <chrono>
#include <utility>

namespace zivo::app {

namespace {

// Prefixes the host call's name, as in "unseal: host gone".
base::Error HostError(const ChannelError& e, std::string_view call) {
  return base::Errorf("{}: {}", call, e.Text());
}

}  // namespace

SealPorts BridgeSealPorts(
    NativeBridge& bridge,
    std::function<Task<base::Result<std::string>>(std::string path)> read_asset) {
  SealPorts p;
  // Captures `bridge` by reference, so the bridge must outlive the returned ports.
  p.seal = [&bridge](std::string text) { return bridge.sealText(std::move(text)); };
  p.unseal = [&bridge](std::string box) { return bridge.unsealText(std::move(box)); };
  p.readFallbackAsset = [read = std::move(read_asset)] { return read(kFallbackAsset); };
  p.now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return p;
}

SealedConfigStore::SealedConfigStore(toolkit::prefs::KeyValueStore& store, SealPorts ports,
                                     EnvelopeKeys keys)
    : store_(store), ports_(std::move(ports)), keys_(std::move(keys)) {}

Task<base::Result<std::optional<SignedEnvelope>>> SealedConfigStore::loadSealedBundle() {
  using Out = base::Result<std::optional<SignedEnvelope>>;
  // An absent key gives none without asking the host to unseal anything.
  if (!store_.Get(kBundleSealedKey))
    co_return Out(std::nullopt);
  // A value that is not text is as unreadable as a seal the host cannot open.
  std::optional<std::string> box = store_.GetString(kBundleSealedKey);
  std::optional<std::string> text;
  if (box) {
    auto opened = co_await ports_.unseal(std::move(*box));
    if (!opened)
      co_return Out(std::unexpected(HostError(opened.error(), "unseal")));
    text = std::move(*opened);
  }
  if (!text) {
    store_.Remove(kBundleSealedKey);
    co_return Out(std::nullopt);
  }
  auto checked = verifySignedEnvelope(*text, "config", keys_, ports_.now());
  if (!checked) {
    // Only refusals delete the entry; any other error is passed through unchanged.
    if (!base::Is(checked.error(), kErrEnvelope))
      co_return Out(std::unexpected(checked.error()));
    store_.Remove(kBundleSealedKey);
    co_return Out(std::nullopt);
  }
  co_return Out(std::move(*checked));
}

Task<base::Result<void>> SealedConfigStore::storeSealedBundle(SignedEnvelope fresh) {
  auto stored = co_await loadSealedBundle();
  if (!stored)
    co_return std::unexpected(stored.error());
  // Only a strictly older issue time is skipped. With nothing stored, or after load removed the
  // old entry, fresh is always kept.
  if (*stored && fresh.issuedAt() < (*stored)->issuedAt())
    co_return base::Result<void>();
  auto sealed = co_await ports_.seal(fresh.text);
  if (!sealed)
    co_return std::unexpected(HostError(sealed.error(), "seal"));
  // A host that seals nothing leaves the previous value as it was and still reports success.
  if (*sealed)
    store_.Set(kBundleSealedKey, std::move(**sealed));
  co_return base::Result<void>();
}

Task<base::Result<std::optional<SignedEnvelope>>> SealedConfigStore::builtInFallbackBundle() {
  using Out = base::Result<std::optional<SignedEnvelope>>;
  auto text = co_await ports_.readFallbackAsset();
  if (!text)
    co_return Out(std::unexpected(text.error()));
  auto checked = verifySignedEnvelope(*text, "fallback", keys_, ports_.now());
  if (!checked) {
    if (!base::Is(checked.error(), kErrEnvelope))
      co_return Out(std::unexpected(checked.error()));
    co_return Out(std::nullopt);
  }
  co_return Out(std::move(*checked));
}

}  // namespace zivo::app
