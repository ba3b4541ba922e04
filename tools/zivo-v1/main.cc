// zivo-v1: the application's v1 API client from the command line, for the lab and the demo.
//
//   zivo-v1 register | config | fallback | report FILE
//
// It is the application's ApiClient with the desktop program's sides of it: the service's calls
// (getPublicKey, apiSeed, proveKey, httpFrag) over the pipe, the user-scope seal, and the app's
// key-value store under $ZIVO_CONFIG_HOME. Each attempt prints a line
// "<METHOD> <url> direct|frag[ via <addr>] <status>|none", then the result:
//   registered | not registered
//   config servers=N netTag=T country=C | config none
//   fallback servers=N | fallback none
//   report STATUS | report none
// Exit status 0 for a result, 1 for none, 2 for a usage or start-up error. The seed, the proof
// and the signatures are never printed.
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/core/async/loop.h"
#include "app/core/bridge/bridge.h"
#include "app/core/envelope/sealed_store.h"
#include "app/core/net/http.h"
#include "app/core/net/net.h"
#include "app/core/v1/api_client.h"
#include "base/clock/clock.h"
#include "base/fileio/fileio.h"
#include "desktop/local/local.h"
#include "desktop/pipe/pipe_client.h"
#include "toolkit/engine/io_watches.h"
#include "toolkit/engine/task_runner.h"
#include "toolkit/prefs/prefs.h"
#include "tools/help/help.h"

namespace zivo::tools {
namespace {

using app::Task;
using toolkit::engine::ChannelValue;
using toolkit::engine::MethodResponse;

// Runs one v1 API command from the command line and exits with its status. RealMain checks the
// arguments, then builds an asio io_context with a task runner and the app's global loop, starts
// the pipe client, routes the bridge's calls through PipeCaller, and opens the key-value store,
// the sealed config store and the HTTP client that ApiClient is built on. It then spawns Main and
// pumps the io_context one handler at a time until Main sets run.done. Main sets run.status, and
// the teardown after it runs in a fixed order. kLinkWait bounds how long Main waits for the pipe
// link before its first call.
constexpr auto kLinkWait = std::chrono::seconds(5);

// The bridge's calls as the desktop program answers them: seal and unseal here, the rest at the
// service.
class PipeCaller final : public app::MethodCaller {
 public:
  PipeCaller(desktop::PipeClient& pipe, desktop::LocalMethods& local)
      : pipe_(pipe), local_(local) {}

  // Locally handled methods are answered by LocalMethods; the rest go to the service over the
  // pipe. Either way a callback sets the future that this coroutine awaits.
  Task<MethodResponse> Call(std::string method, ChannelValue arguments) override {
    app::Future<MethodResponse> answer;
    const bool local = local_.HandleLocally(method, arguments,
                                            [answer](const MethodResponse& r) { answer.Set(r); });
    if (!local) {
      const bool sent =
          pipe_.CallService(method, arguments,
                            [answer](bool ok, const ChannelValue& value, const std::string& error) {
                              answer.Set(ok ? MethodResponse::Success(value)
                                            : MethodResponse::Error("unavailable", error));
                            });
      // If the pipe does not accept the call, the future is set to an error here, so the await
      // still gets an answer.
      if (!sent)
        answer.Set(MethodResponse::Error("unavailable", "the service is not running"));
    }
    co_return co_await answer;
  }

 private:
  desktop::PipeClient& pipe_;
  desktop::LocalMethods& local_;
};

// If /proc/self/exe cannot be read, this falls back to ".", so asset paths become relative to the
// working directory.
std::string ExeDir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

constexpr std::string_view kUsage = "usage: zivo-v1 register|config|fallback|report FILE\n";

int Usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

// Shared between RealMain and Main. RealMain fills the pointers before spawning Main, and Main
// writes status and then done. status starts at 2, and every command branch overwrites it.
struct Run {
  std::string command;
  std::string file;
  app::NativeBridge* bridge = nullptr;
  desktop::PipeClient* pipe = nullptr;
  toolkit::prefs::KeyValueStore* store = nullptr;
  app::SealedConfigStore* configs = nullptr;
  app::ApiClient* api = nullptr;
  bool done = false;
  int status = 2;
};

// Flushes each line so output reaches a pipe at once. It also serves as ApiClient's onAttempt
// hook, which prints the per-attempt lines.
void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

Task<void> Main(Run& run) {
  // The pipe opens on its own thread; give it a moment before the first call.
  for (auto waited = std::chrono::nanoseconds(0); !run.pipe->link_up() && waited < kLinkWait;
       waited += std::chrono::milliseconds(50))
    co_await app::sleep(std::chrono::milliseconds(50));
  if (run.command == "register") {
    app::Answer<std::string> key = co_await run.bridge->getPublicKey();
    // An empty key counts as a failure. The error text is appended only when the bridge returned
    // an error, not for an empty key.
    if (!key || key->empty()) {
      std::fprintf(stderr, "zivo-v1: no device key from the service%s\n",
                   key ? "" : (": " + key.error().Text()).c_str());
      run.status = 2;
    } else {
      base::Result<bool> ok = co_await run.api->registerApiKey(*key);
      if (!ok) {
        std::fprintf(stderr, "zivo-v1: %s\n", ok.error().Text().c_str());
        run.status = 2;
      } else {
        Print(*ok ? "registered" : "not registered");
        run.status = *ok ? 0 : 1;
      }
    }
  } else if (run.command == "config") {
    base::Result<std::optional<app::SignedEnvelope>> env = co_await run.api->fetchConfigV1();
    if (!env) {
      std::fprintf(stderr, "zivo-v1: %s\n", env.error().Text().c_str());
      run.status = 2;
    } else if (!*env) {
      Print("config none");
      run.status = 1;
    } else {
      // The server count comes from the signed payload. netTag and country are read from the store
      // after the fetch, and "-" is printed for a key that is unset.
      const auto& servers = (*env)->payload["servers"];
      Print("config servers=" + std::to_string(servers.size()) +
            " netTag=" + run.store->GetString(app::kNetTagKey).value_or("-") +
            " country=" + run.store->GetString(app::kApiCountryKey).value_or("-"));
      run.status = 0;
    }
  } else if (run.command == "fallback") {
    // fetchFallbackV1 returns no error type, so the only outcomes are a result (status 0) or none
    // (status 1).
    std::optional<app::SignedEnvelope> env = co_await run.api->fetchFallbackV1();
    Print(env ? "fallback servers=" + std::to_string(env->payload["servers"].size())
              : "fallback none");
    run.status = env ? 0 : 1;
  } else {
    // The whole file is read and posted as one string. A read failure counts as a start-up error
    // with status 2, and nothing is sent.
    auto bytes = base::ReadFile(run.file);
    if (!bytes) {
      std::fprintf(stderr, "zivo-v1: %s\n", bytes.error().Text().c_str());
      run.status = 2;
    } else {
      base::Result<std::optional<int>> status =
          co_await run.api->postReportBatch(std::string(bytes->begin(), bytes->end()));
      if (!status) {
        std::fprintf(stderr, "zivo-v1: %s\n", status.error().Text().c_str());
        run.status = 2;
      } else {
        // An absent status means no attempt got an answer, so status 1. Otherwise the HTTP status
        // is printed, for example "report 200", and the exit status is 0.
        Print(*status ? "report " + std::to_string(**status) : "report none");
        run.status = *status ? 0 : 1;
      }
    }
  }
  run.done = true;
}

int RealMain(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  if (argc < 2)
    return Usage();
  Run run;
  run.command = argv[1];
  if (run.command == "report") {
    if (argc != 3)
      return Usage();
    run.file = argv[2];
  } else if ((run.command != "register" && run.command != "config" && run.command != "fallback") ||
             argc != 2) {
    return Usage();
  }

  asio::io_context io;
  toolkit::engine::TaskRunner runner(io, base::RealClock());
  app::RunnerLoop loop(runner);
  // The global loop must be set before any coroutine is spawned, and it is cleared again at the
  // end of RealMain.
  app::SetLoop(&loop);
  toolkit::engine::IoWatches watches(io, runner);

  desktop::PipeClient::Options pipe_options;
  // The pipe's callbacks are posted onto io, so they run on this thread alongside the coroutines.
  // State changes and log lines are discarded.
  pipe_options.post = [&io](std::function<void()> task) { asio::post(io, std::move(task)); };
  pipe_options.publish_state = [](const std::string&) {};
  pipe_options.log = [](std::string_view) {};
  auto pipe = desktop::PipeClient::Start(std::move(pipe_options));
  if (!pipe) {
    std::fprintf(stderr, "zivo-v1: pipe: %s\n", pipe.error().Text().c_str());
    return 2;
  }
  desktop::LocalMethods local(desktop::LocalMethods::Options{});
  PipeCaller caller(**pipe, local);
  app::StateEvents events(nullptr, nullptr);
  app::NativeBridge bridge(caller, events);

  auto store = toolkit::prefs::FileStore::Open(
      toolkit::prefs::DefaultPath(),
      [&runner](std::function<void()> task) { runner.Post(std::move(task)); },
      [](const std::string& line) { std::fprintf(stderr, "zivo-v1: %s\n", line.c_str()); });
  // Files for the seal ports are read from data/app_assets next to the executable.
  const std::string assets = ExeDir() + "/data/app_assets/";
  app::SealedConfigStore configs(
      *store,
      app::BridgeSealPorts(bridge, [assets](std::string path) -> Task<base::Result<std::string>> {
        auto bytes = base::ReadFile(assets + path);
        if (!bytes)
          co_return base::Fail(bytes.error());
        co_return std::string(bytes->begin(), bytes->end());
      }));

  auto network = app::RealNetwork(watches.table());
  auto http = app::HttpClient::Create(watches.table(), network->resolver());
  if (!http) {
    std::fprintf(stderr, "zivo-v1: %s\n", http.error().Text().c_str());
    return 2;
  }
  app::V1Ports ports;
  ports.http = http->get();
  // Frag attempts are forwarded to the bridge, so they are carried out by the service rather than
  // by the local HTTP client.
  ports.httpFrag = [&bridge](std::string method, std::string url, app::HeaderMap headers,
                             std::optional<std::string> body, std::optional<std::string> ip,
                             std::int64_t timeoutMs) {
    return bridge.httpFrag(std::move(method), std::move(url), std::move(headers), std::move(body),
                           std::move(ip), timeoutMs);
  };
  ports.envelopeBases = app::EnvelopeBases(configs);
  ports.store = store.get();
  ports.onAttempt = Print;
  app::ApiClient api(*store, configs, std::move(ports), app::BridgeApiPorts(bridge));

  run.bridge = &bridge;
  run.pipe = pipe->get();
  run.store = store.get();
  run.configs = &configs;
  run.api = &api;
  app::spawn(Main(run));
  // The work guard keeps run_one from returning for lack of work while answers from the pipe
  // thread are still pending. The loop stops as soon as Main sets done.
  auto work = asio::make_work_guard(io);
  while (!run.done)
    io.run_one();
  // Teardown: the store is flushed so that writes made during the command reach the file. The HTTP
  // client is released before the runner shuts down, and the global loop is cleared last.
  store->Flush();
  http->reset();
  runner.Shutdown();
  app::SetLoop(nullptr);
  return run.status;
}

}  // namespace
}  // namespace zivo::tools

int main(int argc, char** argv) {
  return zivo::tools::RealMain(argc, argv);
}
