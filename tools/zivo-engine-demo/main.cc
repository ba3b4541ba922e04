// zivo-engine-demo [--app PATH]
//
// A headless host for the engine, driven through its C interface as the desktop program drives
// it. It loads the application (data/stub-app.so beside this program unless --app names another),
// answers its channels and exits after the first frame:
//   "demo/echo"    method channel: every call is answered with its own arguments
//   "demo/events"  event channel: each listen gets "one", "two", "three" and the end
//   "demo/done"    method channel: the application's verdict, a boolean
// Prints "first frame" at the first frame. Exits 0 when the application reported success, 1
// when it could not be loaded, reported failure, or drew no frame within 30 seconds.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "toolkit/engine/channels.h"
#include "toolkit/engine/host_api.h"
#include "toolkit/engine/messenger.h"
#include "tools/help/help.h"

namespace {

using namespace zivo::toolkit::engine;

struct Host {
  zivo_engine_ref engine = nullptr;
  bool verdict = false;
  bool framed = false;
};

int RunHost(zivo_view_controller_ref controller) {
  Host host{zivo_view_controller_get_engine(controller)};
  Messenger messenger(zivo_engine_get_messenger(host.engine));

  MethodChannel echo(messenger, "demo/echo");
  echo.SetMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    result->Success(call.arguments);
  });
  EventChannel events(messenger, "demo/events");
  events.SetStreamHandler({.on_listen = [](const ChannelValue&, std::unique_ptr<EventSink> sink) {
    for (const char* event : {"one", "two", "three"})
      sink->Success(event);
    sink->EndOfStream();
  }});
  MethodChannel done(messenger, "demo/done");
  done.SetMethodCallHandler([&host](const MethodCall& call, std::unique_ptr<MethodResult>) {
    host.verdict = call.arguments == ChannelValue(true);
  });

  zivo_engine_set_next_frame_callback(
      host.engine,
      [](void* data) {
        auto* h = static_cast<Host*>(data);
        std::printf("first frame\n");
        std::fflush(stdout);
        h->framed = true;
        zivo_engine_quit(h->engine);
      },
      &host);
  zivo_view_controller_force_redraw(controller);
  Tasks(zivo_engine_get_task_runner(host.engine))
      .PostDelayed(std::chrono::seconds(30), [engine = host.engine] {
        std::fprintf(stderr, "zivo-engine-demo: no frame within 30 s\n");
        zivo_engine_quit(engine);
      });
  zivo_engine_run(host.engine);
  return host.framed && host.verdict ? 0 : 1;
}

}  // namespace

constexpr std::string_view kUsage = "usage: zivo-engine-demo [--app PATH]\n";

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  std::string app = "data/stub-app.so";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--app" && i + 1 < argc) {
      // The engine takes relative paths from the program's folder; this one is the user's.
      app = std::filesystem::absolute(argv[++i]).string();
    } else {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
      return 2;
    }
  }
  zivo_project_ref project = zivo_project_create("data/assets", "data/icudtl.dat", app.c_str());
  zivo_view_controller_ref controller = zivo_view_controller_create(1000, 660, project);
  zivo_project_destroy(project);
  int code = 1;
  if (zivo_view_controller_get_engine(controller) && zivo_view_controller_get_view(controller))
    code = RunHost(controller);
  zivo_view_controller_destroy(controller);
  return code;
}
