// zivo-speed: the application's speed test from the command line, for the lab and the demo.
//
//   zivo-speed URL
//
// URL is a server's speed-test address; "ping.txt" beside it times the latency. Prints
// "ping N ms", then "download X Mbps (<why it stopped>)", or "failed: <text>" as soon as a step
// fails. Trust is the system's roots plus ZIVO_CA_FILE's. Exit status 0 for a figure, 1 for a
// failure, 2 for a usage or start-up error.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "app/core/async/loop.h"
#include "app/core/net/http.h"
#include "app/core/net/net.h"
#include "app/core/speed/run.h"
#include "app/core/speed/speed.h"
#include "base/clock/clock.h"
#include "toolkit/engine/io_watches.h"
#include "toolkit/engine/task_runner.h"
#include "tools/help/help.h"

namespace zivo::tools {
namespace {

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

app::Task<void> Main(app::SpeedTestRun& run, std::optional<int>& status) {
  const app::SpeedTestResult result = co_await run.run();
  if (result.error) {
    Print("failed: " + *result.error);
    status = 1;
  } else {
    Print("download " + app::mbpsText(result.mbps) + " Mbps (" + result.stop + ")");
    status = 0;
  }
}

constexpr std::string_view kUsage = "usage: zivo-speed URL\n";

int RealMain(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  if (argc != 2 || std::string(argv[1]).empty() || argv[1][0] == '-') {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  asio::io_context io;
  toolkit::engine::TaskRunner runner(io, base::RealClock());
  app::RunnerLoop loop(runner);
  app::SetLoop(&loop);
  toolkit::engine::IoWatches watches(io, runner);

  auto network = app::RealNetwork(watches.table());
  auto http = app::HttpClient::Create(watches.table(), network->resolver());
  if (!http) {
    std::fprintf(stderr, "zivo-speed: %s\n", http.error().Text().c_str());
    return 2;
  }
  std::optional<int> status;
  {
    app::SpeedTestRun run(std::move(*http), argv[1],
                          {.ping = [](int ms) { Print("ping " + std::to_string(ms) + " ms"); }});
    app::spawn(Main(run, status));
    auto work = asio::make_work_guard(io);
    while (!status)
      io.run_one();
  }
  runner.Shutdown();
  app::SetLoop(nullptr);
  return *status;
}

}  // namespace
}  // namespace zivo::tools

int main(int argc, char** argv) {
  return zivo::tools::RealMain(argc, argv);
}
