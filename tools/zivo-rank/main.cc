// zivo-rank: the automatic server choice over a server list, on the real network.
//
//   zivo-rank SERVERS.json [--seed S]
//
// Pings every server (TCP to ZIVO_PING_PORT, 443 by default) and prints "ping <id> <ms>" or
// "ping <id> none" in list order and "before <ids>" ranked; then probes them over UDP in that
// order and prints the probe's line and "after <ids>". S (in [0, 1)) is the balancing seed; without
// it one is drawn. A list that does not parse exits 1, wrong arguments 2.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/core/bridge/bridge.h"
#include "app/core/choice/choice.h"
#include "app/core/controller/controller.h"
#include "app/core/net/net.h"
#include "base/fileio/fileio.h"
#include "tools/help/help.h"
#include "tools/inprocess/inprocess.h"

namespace {

using namespace zivo::app;

constexpr std::string_view kUsage = "usage: zivo-rank SERVERS.json [--seed S]\n";

// The desktop program is not there: every method is not implemented.
class NoHost final : public MethodCaller {
 public:
  Task<MethodResponse> Call(std::string, ChannelValue) override {
    co_return MethodResponse::NotImplemented();
  }
};

void Out(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Ids(const std::vector<ServerEntry>& list) {
  std::string out;
  for (const ServerEntry& e : list)
    out += (out.empty() ? "" : " ") + e.id;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (zivo::tools::AnswerVersion(argc, argv))
    return 0;
  std::string file;
  std::optional<double> seed;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (arg == "--seed" && i + 1 < argc) {
      char* end = nullptr;
      const double s = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(s >= 0 && s < 1)) {
        std::fputs("zivo-rank: --seed takes a number in [0, 1)\n", stderr);
        return 2;
      }
      seed = s;
    } else if (file.empty() && !arg.starts_with("-")) {
      file = arg;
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
    std::fprintf(stderr, "zivo-rank: %s\n", bytes.error().Text().c_str());
    return 1;
  }
  const std::string text(bytes->begin(), bytes->end());
  if (auto list = parseServerList(text); !list) {
    std::fprintf(stderr, "zivo-rank: %s: %s\n", file.c_str(), list.error().Text().c_str());
    return 1;
  }
  return zivo::tools::RunApp([&](const zivo_app_api& api) -> Task<int> {
    NoHost host;
    StateEvents events(nullptr, nullptr);
    NativeBridge bridge(host, events);
    auto store = zivo::toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    AppController controller(bridge);
    controller.prefs = store.get();
    if (seed)
      store->Set("balanceSeed", *seed);
    controller.applyServerList(text);
    ServerChoice choice(controller, RealNetwork(api.io));
    // The probe's line is the one log line of interest.
    SetLogSink([](const std::string& line) {
      if (line.starts_with("probe"))
        Out(line);
      else
        std::fprintf(stderr, "[app] %s\n", line.c_str());
    });

    co_await choice.pingAllServers();
    for (const ServerEntry& e : controller.visibleServers) {
      const auto ping = controller.pings[e.id];
      Out(fmt::format("ping {} {}", e.id, ping ? std::to_string(*ping) : "none"));
    }
    const auto before = choice.rankServers(controller.visibleServers);
    Out("before " + Ids(before));
    co_await choice.probeServersUdp(before);
    Out("after " + Ids(choice.rankServers(controller.visibleServers)));
    SetLogSink({});
    co_return 0;
  });
}
