// The transport over the real HTTP client against the in-process simulator: TLS, the resolvers and
// the faults are real; the limits are scaled down, and a blackholed base waits its limit out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/core/net/fake_net.h"
#include "app/core/net/test_reactor.h"
#include "app/core/v1/transport.h"
#include "tools/backend-sim/sim/sim.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;
namespace sim = tools::sim;

struct Case {
  std::string trace;
  std::string first_fault;   // of the base at 127.0.0.21, listed first
  std::string second_fault;  // of the base at 127.0.0.22, reached only by its name
  bool proxy = false;        // https_proxy at a dead port
  std::optional<int> status;
  std::vector<std::string> attempts;  // each base's port written P
};

TEST(V1TransportSim, BasesThroughTheResolvers) {
  const std::vector<Case> cases = {
      {"a blackhole first base (a literal is its own address), then the name through DoH, "
       "under its own SNI",
       "blackhole",
       "",
       true,
       200,
       {"GET https://127.0.0.21:P/v1/fallback direct none",
        "GET https://127.0.0.21:P/v1/fallback frag none",
        "GET https://127.0.0.21:P/v1/fallback direct via 127.0.0.21 none",
        "GET https://127.0.0.21:P/v1/fallback frag via 127.0.0.21 none",
        "GET https://api.zivo.test:P/v1/fallback direct none",
        "GET https://api.zivo.test:P/v1/fallback frag none",
        "GET https://api.zivo.test:P/v1/fallback direct via 127.0.0.22 200"}},
      {"a certificate without the name fails both ways",
       "503",
       "wrongCert",
       false,
       std::nullopt,
       {"GET https://127.0.0.21:P/v1/fallback direct 503",
        "GET https://api.zivo.test:P/v1/fallback direct none",
        "GET https://api.zivo.test:P/v1/fallback frag none",
        "GET https://api.zivo.test:P/v1/fallback direct via 127.0.0.22 none",
        "GET https://api.zivo.test:P/v1/fallback frag via 127.0.0.22 none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    sim::Scenario scenario;
    scenario.roles = {
        {.role = "v1", .host = "127.0.0.21", .port = 0, .fault = c.first_fault},
        {.role = "v1",
         .host = "127.0.0.22",
         .port = 0,
         .names = {"api.zivo.test"},
         .inHosts = false,
         .fault = c.second_fault},
        {.role = "doh", .host = "127.0.0.41", .port = 0},
    };
    auto backend = sim::Sim::Start(scenario, [](const std::string&) {});
    ASSERT_TRUE(backend.has_value()) << backend.error().Text();
    const std::vector<std::string> bases = (*backend)->ApiBases();
    ASSERT_EQ(bases.size(), 2u);
    ASSERT_TRUE(bases[1].starts_with("https://api.zivo.test:"));

    TestReactor reactor;
    FakeResolver nowhere;  // the name is in no hosts file: only DoH finds it
    auto http = HttpClient::Create(reactor.io(), nowhere,
                                   {.extraRoots = {(*backend)->CaPem()}, .caFile = ""});
    ASSERT_TRUE(http.has_value());
    std::vector<std::string> attempts;
    V1Ports ports;
    ports.http = http->get();
    ports.store = nullptr;
    ports.builtInBases = bases;
    ports.resolvers = (*backend)->DohResolvers();
    // Long enough for a TLS handshake on a loaded machine, as short as the blackholed base allows.
    ports.limit = 1s;
    ports.onAttempt = [&](const std::string& line) {
      std::string l = line;
      for (const std::string& b : bases) {
        const std::string p = b.substr(b.rfind(':') + 1);
        for (auto at = l.find(":" + p + "/"); at != std::string::npos; at = l.find(":" + p + "/"))
          l.replace(at + 1, p.size(), "P");
      }
      attempts.push_back(l);
    };
    V1Transport transport(std::move(ports));
    if (c.proxy) {
      setenv("https_proxy", "http://127.0.0.1:9", 1);
      setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    }
    std::function<HeaderMap()> none;
    auto out = reactor.Run(transport.v1Request("GET", "/v1/fallback", none));
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out ? std::optional<int>((*out)->status) : std::nullopt, c.status);
    EXPECT_EQ(attempts, c.attempts);
  }
}

}  // namespace
}  // namespace zivo::app
