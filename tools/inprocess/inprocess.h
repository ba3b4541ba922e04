// For the tools that run the application's core in this process: an engine on the real clock,
// the app's loop over its tables, and one coroutine whose value is the exit code.
#pragma once

#include <functional>
#include <optional>

#include "app/core/async/loop.h"
#include "app/core/async/task.h"
#include "toolkit/engine/engine.h"

namespace zivo::tools {

// Runs `body` as the application's first work and returns its value once it ends; everything
// the coroutine made is gone before the engine is.
inline int RunApp(std::function<app::Task<int>(const zivo_app_api& api)> body) {
  struct Run {
    std::function<app::Task<int>(const zivo_app_api&)> body;
    std::optional<app::EngineLoop> loop;
    toolkit::engine::Engine* engine = nullptr;
    int code = 1;
  };
  static Run run;
  run.body = std::move(body);
  auto engine = toolkit::engine::Engine::Start(
      [](const zivo_app_api* api, int, const char* const*) {
        run.loop.emplace(api->task_runner, api->clock);
        app::SetLoop(&*run.loop);
        app::spawn([](const zivo_app_api* api) -> app::Task<void> {
          run.code = co_await run.body(*api);
          run.engine->Quit();
        }(api));
      },
      {});
  run.engine = engine.get();
  engine->Run();
  engine.reset();
  app::SetLoop(nullptr);
  return run.code;
}

}  // namespace zivo::tools
