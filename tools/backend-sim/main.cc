// backend-sim: the operator's servers on loopback, for tests and demos.
//
//   backend-sim --scenario FILE [--print-servers]
//
// Plays each server's roles of the scenario (see sim/sim.h) on its own 127.0.0.x, prints "ready"
// once every role listens, then one line per event ("ping a accepted", "probe c wrongMagic") until
// SIGINT or SIGTERM, and exits 0. --print-servers prints the servers as the application's server
// list and exits. A bad scenario or an address it cannot bind exits 1, wrong arguments 2.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/fileio/fileio.h"
#include "tools/backend-sim/sim/sim.h"

namespace {

constexpr std::string_view kUsage = "usage: backend-sim --scenario FILE [--print-servers]\n";

void Line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  bool print = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--scenario" && i + 1 < argc) {
      file = argv[++i];
    } else if (arg == "--print-servers") {
      print = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
  }
  if (file.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  auto bytes = zivo::base::ReadFile(file);
  if (!bytes) {
    std::fprintf(stderr, "backend-sim: %s\n", bytes.error().Text().c_str());
    return 1;
  }
  auto scenario =
      zivo::tools::sim::ParseScenario(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!scenario) {
    std::fprintf(stderr, "backend-sim: %s: %s\n", file.c_str(), scenario.error().Text().c_str());
    return 1;
  }
  if (print) {
    Line(zivo::tools::sim::ServerListJson(*scenario));
    return 0;
  }
  // The signals wait here; the serving thread starts with them blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto sim = zivo::tools::sim::Sim::Start(std::move(*scenario), Line);
  if (!sim) {
    std::fprintf(stderr, "backend-sim: %s\n", sim.error().Text().c_str());
    return 1;
  }
  Line("ready");
  int signal = 0;
  sigwait(&stop, &signal);
  sim->reset();
  return 0;
}
