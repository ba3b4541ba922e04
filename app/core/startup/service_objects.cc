/*
 * Builds the sealed configuration store and the API client into the controller's slots, and gives
 * the controller a way to fetch the latest app envelope. Both objects work over the controller's
 * prefs and bridge. The configuration store is set first because the transport's envelope bases
 * and the client both dereference it.
 */
#include "app/core/envelope/sealed_store.h"
#include "app/core/startup/startup.h"
#include "app/core/v1/api_client.h"

namespace zivo::app {

void buildApiObjects(AppController& c, HttpFetcher& http,
                     std::function<Task<base::Result<std::string>>(std::string path)> readAsset) {
  NativeBridge& bridge = c.bridge();
  c.configStore.Set(
      std::make_unique<SealedConfigStore>(*c.prefs, BridgeSealPorts(bridge, std::move(readAsset))));
  V1Ports transport;
  transport.http = &http;
  transport.httpFrag = [&bridge](std::string method, std::string url, HeaderMap headers,
                                 std::optional<std::string> body, std::optional<std::string> ip,
                                 std::int64_t timeoutMs) {
    return bridge.httpFrag(std::move(method), std::move(url), std::move(headers), std::move(body),
                           std::move(ip), timeoutMs);
  };
  transport.envelopeBases = EnvelopeBases(*c.configStore.get());
  transport.store = c.prefs;
  c.api.Set(std::make_unique<ApiClient>(*c.prefs, *c.configStore.get(), std::move(transport),
                                        BridgeApiPorts(bridge)));
  ApiClient& api = *c.api.get();
  // The lambda holds a reference to the client in the controller's slot, so it stays valid only
  // while that slot keeps this client.
  c.fetchLatestAppEnvelope = [&api] { return api.fetchLatestAppEnvelope(); };
}

}  // namespace zivo::app
