/*
 * Posts a report batch through the controller's API client and yields its status. It yields none
 * when there is no client or the post fails; a failed post is logged.
 */
#include "app/core/reports/backend.h"

#include "app/core/async/loop.h"
#include "app/core/v1/api_client.h"

namespace zivo::app {

Task<std::optional<int>> postReportBatch(AppController& controller, std::string body) {
  ApiClient* api = controller.api.get();
  if (!api)
    co_return std::nullopt;
  base::Result<std::optional<int>> status = co_await api->postReportBatch(std::move(body));
  if (!status) {
    Log("report batch: " + status.error().Text());
    co_return std::nullopt;
  }
  co_return *status;
}

}  // namespace zivo::app
