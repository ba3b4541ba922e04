// Zivo [ARGS...]
//
// The desktop program, still without window or tray: it loads the application library, joins it
// to the PC and to the service with the channel bridge, and runs it until the application quits
// (quitApp) or SIGINT or SIGTERM arrives, then exits 0. All arguments go on to the application.
//
// The project lies in data/ beside the program: assets data/app_assets, the library
// $ZIVO_APP_LIBRARY (default data/app.so). Exits 1 when the library does not load.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "desktop/bridge/bridge.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "toolkit/engine/host_api.h"
#include "toolkit/engine/messenger.h"
#include "toolkit/window/clipboard.h"

namespace {

using zivo::desktop::ChannelBridge;
using zivo::toolkit::engine::Tasks;

// The engine with its view and the bridge on its messenger; the bridge goes first.
struct Host {
  zivo_view_controller_ref controller = nullptr;
  zivo_engine_ref engine = nullptr;
  std::unique_ptr<ChannelBridge> bridge;

  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    bridge.reset();
    if (controller)
      zivo_view_controller_destroy(controller);
  }
};

// Loads the project's application and makes the bridge on its engine; none when the library does
// not load (the engine has said why). `options` gets the engine's messenger, task runner and the
// quit step; the rest is the caller's.
std::unique_ptr<Host> BuildHost(zivo_project_ref project, ChannelBridge::Options options) {
  auto host = std::make_unique<Host>();
  host->controller = zivo_view_controller_create(1000, 660, project);
  host->engine = zivo_view_controller_get_engine(host->controller);
  if (!host->engine)
    return nullptr;
  options.messenger = zivo_engine_get_messenger(host->engine);
  options.task_runner = zivo_engine_get_task_runner(host->engine);
  // A task of its own, so the application's answer to quitApp is delivered before the loop ends.
  options.quit = [tasks = Tasks(options.task_runner), engine = host->engine] {
    tasks.Post([engine] { zivo_engine_quit(engine); });
  };
  host->bridge = std::make_unique<ChannelBridge>(std::move(options));
  return host;
}

std::string AppLibrary() {
  const char* env = std::getenv("ZIVO_APP_LIBRARY");
  return env != nullptr && *env != '\0' ? env : "data/app.so";
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by one thread, which ends the loop; every other thread, started
  // after this, keeps them blocked. SIGUSR1 ends that thread itself.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zivo_project_ref project =
      zivo_project_create("data/app_assets", "data/icudtl.dat", AppLibrary().c_str());
  zivo_project_set_arguments(project, argc - 1, argv + 1);

  zivo::platform::registry::Registry registry;
  zivo::window::MemoryClipboard clipboard;
  ChannelBridge::Options options;
  options.local = zivo::desktop::LocalMethods::FromEnvironment({
      .program_path = zivo::platform::process::ExecutablePath().value_or(argv[0]),
      .registry = &registry,
      .clipboard = &clipboard,
  });
  auto host = BuildHost(project, std::move(options));
  zivo_project_destroy(project);
  if (!host)
    return 1;

  std::thread waiter([&signals, tasks = Tasks(zivo_engine_get_task_runner(host->engine)),
                      engine = host->engine] {
    int sig = 0;
    while (sigwait(&signals, &sig) == 0 && sig != SIGUSR1) {
      tasks.Post([engine] { zivo_engine_quit(engine); });
    }
  });
  zivo_engine_run(host->engine);
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  host.reset();
  return 0;
}
