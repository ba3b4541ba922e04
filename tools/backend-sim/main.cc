// backend-sim: the operator's servers on loopback, for tests and demos.
//
//   backend-sim --scenario FILE [--print-servers] [--out DIR] [--test-key] [--clock-offset S]
//               [--fault ADDR=MODE]...
//
// Plays each server's and each HTTPS role's part of the scenario (see sim/sim.h) on its own
// 127.0.0.x, prints "ready" once every role listens, then one line per event ("ping a accepted",
// "v1 127.0.0.21 POST /v1/register 201 proof ok") until SIGINT or SIGTERM, and exits 0.
//   --print-servers    print the servers as the application's server list and exit
//   --out DIR          write ca.pem, hosts and env (export lines) into DIR before "ready"
//   --test-key         sign "app" envelopes with the update test pair as kid "test"
//   --clock-offset S   the v1 API's clock runs S seconds (may be negative) off the system's
//   --fault ADDR=MODE  the roles at ADDR play MODE (a fault of sim/https.h, or a resolver's mode)
// The certificate authority and the envelope keys are new at each start and live only in memory.
// A bad scenario or an address it cannot bind exits 1, wrong arguments 2.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fileio/fileio.h"
#include "tools/backend-sim/sim/sim.h"
#include "tools/help/help.h"

namespace {

constexpr std::string_view kUsage =
    "usage: backend-sim --scenario FILE [--print-servers] [--out DIR] [--test-key]\n"
    "                   [--clock-offset S] [--fault ADDR=MODE]...\n";

void Line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (zivo::tools::AnswerVersion(argc, argv))
    return 0;
  std::string file, out;
  bool print = false, test_key = false;
  zivo::tools::sim::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--scenario" && i + 1 < argc) {
      file = argv[++i];
    } else if (arg == "--print-servers") {
      print = true;
    } else if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--test-key") {
      test_key = true;
    } else if (arg == "--clock-offset" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), options.clockOffset);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
        std::fprintf(stderr, "backend-sim: --clock-offset: not a whole number of seconds\n");
        return 2;
      }
    } else if (arg == "--fault" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      const auto eq = v.find('=');
      if (eq == std::string_view::npos || eq == 0 || eq + 1 == v.size()) {
        std::fprintf(stderr, "backend-sim: --fault: want ADDR=MODE\n");
        return 2;
      }
      options.faults[std::string(v.substr(0, eq))] = std::string(v.substr(eq + 1));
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
  auto scenario = zivo::tools::sim::ParseScenario(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!scenario) {
    std::fprintf(stderr, "backend-sim: %s: %s\n", file.c_str(), scenario.error().Text().c_str());
    return 1;
  }
  if (print) {
    Line(zivo::tools::sim::ServerListJson(*scenario));
    return 0;
  }
  if (test_key) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto seed = zivo::tools::sim::ReadEd25519Seed(
        (self.parent_path() / "data/update-test-key.pem").string());
    if (!seed) {
      std::fprintf(stderr, "backend-sim: --test-key: %s\n", seed.error().Text().c_str());
      return 1;
    }
    options.testKey = std::move(*seed);
  }
  // The signals wait here; the serving thread starts with them blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto sim = zivo::tools::sim::Sim::Start(std::move(*scenario), Line, std::move(options));
  if (!sim) {
    std::fprintf(stderr, "backend-sim: %s\n", sim.error().Text().c_str());
    return 1;
  }
  if (!out.empty()) {
    if (auto written = (*sim)->WriteOut(out); !written) {
      std::fprintf(stderr, "backend-sim: --out %s: %s\n", out.c_str(),
                   written.error().Text().c_str());
      return 1;
    }
  }
  Line("ready");
  int signal = 0;
  sigwait(&stop, &signal);
  sim->reset();
  return 0;
}
