// The application library's entry: the engine runs it as its first task and destroys the App
// through the dispose it sets.
#include "app/main/app.h"
#include "toolkit/engine/app_api.h"

extern "C" ZIVO_APP_EXPORT void zivo_app_main(const zivo_app_api* api, int, const char* const*) {
  auto* app = new zivo::app::App(api);
  api->set_dispose(
      api->context, [](void* app) { delete static_cast<zivo::app::App*>(app); }, app, nullptr);
}
