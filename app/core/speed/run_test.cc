// The run over the real HTTP client against the in-process simulator's speed role: TLS and the
// faults are real; the limits are scaled down and pass on the reactor's fake clock.
#include "app/core/speed/run.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/core/net/fake_net.h"
#include "app/core/net/test_reactor.h"
#include "tools/backend-sim/sim/sim.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;
namespace sim = tools::sim;

// Scaled-down limits: 1 s per latency request and head, 2 s of download after the heads.
constexpr SpeedTestTimes kTimes{.request = 1000ms, .wait = 2000ms};

struct Speed {
  // Starts the simulator with one server and one speed role at the given fault, file size and
  // rate.
  explicit Speed(std::string fault, int size = 256 * 1024, int rateMbps = 0) {
    sim::Scenario scenario;
    scenario.servers = {{.id = "s", .host = "127.0.0.61"}};
    scenario.roles = {{.role = "speed",
                       .host = "127.0.0.61",
                       .port = 0,
                       .fault = std::move(fault),
                       .path = "/speed/file.bin",
                       .size = size,
                       .rateMbps = rateMbps}};
    auto started = sim::Sim::Start(scenario, [this](const std::string& line) {
      // Each log line ending in "file.bin 200" counts one download that got its head.
      if (line.ends_with("file.bin 200"))
        ++downloads;
    });
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    backend = std::move(*started);
  }

  std::unique_ptr<HttpClient> Client() {
    auto http = HttpClient::Create(reactor.io(), resolver,
                                   {.extraRoots = {backend->CaPem()}, .caFile = ""});
    EXPECT_TRUE(http.has_value());
    return std::move(*http);
  }
  // The server list's speedUrl, with the port the role got.
  std::string Url() const {
    const std::string list = backend->ServerList();
    // Cuts from the first address on the speed host up to the closing quote of that string.
    const std::size_t at = list.find("https://127.0.0.61:");
    return list.substr(at, list.find('"', at) - at);
  }

  TestReactor reactor;
  FakeResolver resolver;
  std::atomic<int> downloads = 0;  // told on the simulator's threads
  std::unique_ptr<sim::Sim> backend;
};

TEST(SpeedTestRun, AgainstTheSimulator) {
  struct Case {
    std::string trace;
    std::string fault;
    std::optional<std::string> error;  // none: a figure
    bool pinged;
    std::string stop;
  };
  // Each case gives the fault, the expected error (none means a rate), whether a ping was reported
  // and the stop reason.
  const std::vector<Case> cases = {
      {"every stream whole: the four end", "", std::nullopt, true, "streams ended"},
      {"404: the latency does not look at it, the download does", "404", "HTTP 404", true, ""},
      {"every download cut after its head: no byte at all", "reset", "no data", true,
       "streams ended"},
      {"a head and then silence: the first latency request runs out", "stall", "ping: timed out",
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    Speed speed(c.fault);
    std::optional<int> pinged;
    SpeedTestRun run(speed.Client(), speed.Url(), {.ping = [&](int ms) { pinged = ms; }}, kTimes);
    const auto began = speed.reactor.loop().clock().Now();
    // Drives the run to its end on the test reactor.
    auto result = speed.reactor.Run(run.run());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error, c.error);
    EXPECT_EQ(pinged.has_value(), c.pinged);
    // The reported ping must equal the one the observer saw, or both must be absent.
    EXPECT_EQ(result->pingMs, pinged);
    EXPECT_EQ(result->stop, c.stop);
    // A rate comes back exactly when there is no error.
    EXPECT_EQ(result->mbps.has_value(), !c.error.has_value());
    // With a stall the run must end at the request limit, within 100 ms of fake clock.
    if (c.fault == "stall") {
      // The limit, not the server, ends it.
      const auto took = speed.reactor.loop().clock().Now() - began;
      EXPECT_GE(took, kTimes.request);
      EXPECT_LT(took, kTimes.request + 100ms);
    }
  }
}

TEST(SpeedTestRun, ClosedDuringTheDownloadTouchesNothingAfter) {
  // A 64 MiB file at a limited rate keeps the download going long after the heads arrive.
  Speed speed("", 64 << 20, 8);
  bool closed = false;
  auto run = std::make_unique<SpeedTestRun>(
      speed.Client(), speed.Url(),
      SpeedTestRun::Observer{
          .live = [&](std::optional<double>,
                      double) { EXPECT_FALSE(closed) << "a figure after the close"; }},
      SpeedTestTimes{.wait = 60s});
  std::optional<SpeedTestResult> result;
  // A detached coroutine awaits the run and stores its result so the test can keep turning the
  // reactor.
  spawn([](Task<SpeedTestResult> t, std::optional<SpeedTestResult>& out) -> Task<void> {
    out = co_await std::move(t);
  }(run->run(), result));
  // Wait for the download to be under way, then close as the sheet does.
  speed.reactor.Turns(3000, [&] { return speed.downloads == 4; });
  ASSERT_EQ(speed.downloads, 4);
  // Twenty more turns so chunks flow and live figures start.
  speed.reactor.Turns(20, [] { return false; });
  // Destroying the run closes it, which ends every stream; closed is set after, so any live figure
  // from here fails the test.
  run.reset();
  closed = true;
  speed.reactor.Turns(200, [&] { return result.has_value(); });
  ASSERT_TRUE(result.has_value());
  // The run's coroutines finish after the close and report the cancellation.
  EXPECT_EQ(result->error, "cancelled");
}

}  // namespace
}  // namespace zivo::app
