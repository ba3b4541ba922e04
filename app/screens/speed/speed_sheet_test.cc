/*
 * Tests the speed sheet by mounting it in a `ui::Tester` under a light theme, with a text port
 * that returns each key, so assertions look for keys rather than texts. By default the client port
 * fails, so every run ends at once as a failure. `runs_` counts calls to the client port, one per
 * started run. The last test starts a backend simulator that serves the speed file at a limited
 * rate, takes the speed URL from its server list, and checks that closing the sheet mid-download
 * leaves the run count at one.
 */
#include "app/screens/speed/speed_sheet.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/core/net/fake_net.h"
#include "app/core/net/test_reactor.h"
#include "app/screens/theme/theme.h"
#include "toolkit/prefs/prefs.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"
#include "tools/backend-sim/sim/sim.h"

namespace zivo::screens {
namespace {

using ui::Tester;

// A client that cannot be made ends each run at once as a failure, so the sheet's own flow shows
// without a network.
class SpeedSheetTest : public ::testing::Test {
 protected:
  SpeedSheetTest() {
    store_ = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    controller_.prefs = store_.get();
    server_.name = "Frankfurt";
    server_.speedUrl = "https://127.0.0.61:18443/speed/file.bin";
  }
  // With no `client` the port fails and the sheet settles right away; with one, a real run starts
  // and `mount` does not wait for it.
  void mount(std::function<base::Result<std::unique_ptr<app::HttpClient>>()> client = {}) {
    SpeedSheetPorts ports{
        .text = [](std::string_view key) { return std::string(key); },
        .server = [this] { return std::optional<app::ServerEntry>(server_); },
        .client = [this, client]() -> base::Result<std::unique_ptr<app::HttpClient>> {
          // Counted before the outcome is known, so a failed client still counts as a run.
          ++runs_;
          if (client)
            return client();
          return base::Fail("no client");
        }};
    t_.mount(ui::ThemeScope<ui::Theme>(
        std::make_shared<const ui::Theme>(buildTheme(ui::Brightness::light)),
        SpeedTestSheet(controller_, std::move(ports))));
    // A run in flight animates the bar, so only a sheet without one settles.
    if (!client) {
      ASSERT_TRUE(t_.settle());
    }
  }
  // The bar's share, none while it runs without one.
  std::optional<double> bar() const {
    const auto found = t_.one(Tester::findType<ui::ProgressBar>());
    // A missing bar gives -1, which keeps "no bar" apart from a bar with no value (nullopt).
    return found ? found->as<ui::ProgressBar>()->value : std::optional<double>(-1);
  }
  bool shown(const std::string& text) const { return t_.one(Tester::findText(text)).has_value(); }

  app::TestReactor reactor_;
  app::ScriptedHost host_;
  app::StateEvents events_{nullptr, nullptr};
  // Members are built in declaration order, so `host_` and `events_` exist before `bridge_`, and
  // `bridge_` before `controller_`.
  app::NativeBridge bridge_{host_, events_};
  std::unique_ptr<toolkit::prefs::FileStore> store_;
  app::AppController controller_{bridge_};
  app::ServerEntry server_;
  int runs_ = 0;
  Tester t_{{420, 480}};
};

TEST_F(SpeedSheetTest, RunsWhenOpenedAndAgainOnTheButton) {
  controller_.state = app::ConnState::connected;
  mount();
  // The initial run fails at once through the default client, so the failure text is already
  // shown.
  EXPECT_EQ(runs_, 1);  // by itself on opening
  EXPECT_TRUE(shown("Frankfurt"));
  EXPECT_TRUE(shown("speedFailed"));
  // After a failed run the button is live again, and tapping it starts a second run.
  ASSERT_TRUE(t_.tap(Tester::findKey("speedAgain")));
  ASSERT_TRUE(t_.settle());
  EXPECT_EQ(runs_, 2);
  EXPECT_TRUE(shown("speedFailed"));
}

TEST_F(SpeedSheetTest, AsksToConnectFirst) {
  struct Row {
    std::string trace;
    app::ConnState state;
    std::optional<std::string> speedUrl;
  };
  const Row rows[] = {
      {"not connected", app::ConnState::connecting, "https://127.0.0.61:18443/speed/file.bin"},
      {"a server without a speed-test address", app::ConnState::connected, std::nullopt},
  };
  // Each row remounts the sheet with one of the two conditions that block a run.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.trace);
    controller_.state = r.state;
    server_.speedUrl = r.speedUrl;
    runs_ = 0;
    mount();
    EXPECT_EQ(runs_, 0);
    EXPECT_TRUE(shown("speedConnectFirst"));
    EXPECT_FALSE(t_.one(Tester::findKey("speedAgain")).has_value());
  }
}

TEST_F(SpeedSheetTest, ClosedDuringTheDownload) {
  std::atomic<int> downloads = 0;
  tools::sim::Scenario scenario;
  scenario.servers = {{.id = "s", .host = "127.0.0.61"}};
  scenario.roles = {
      {.role = "speed", .host = "127.0.0.61", .port = 0, .path = "/speed/file.bin", .rateMbps = 8}};
  // Counts each simulator log line that ends with the speed file and status 200.
  auto backend = tools::sim::Sim::Start(scenario, [&](const std::string& line) {
    if (line.ends_with("file.bin 200"))
      ++downloads;
  });
  ASSERT_TRUE(backend.has_value()) << backend.error().Text();
  const std::string list = (*backend)->ServerList();
  const std::size_t at = list.find("https://127.0.0.61:");
  // Cuts the speed URL out of the server list text, from its first match up to the closing quote.
  server_.speedUrl = list.substr(at, list.find('"', at) - at);
  controller_.state = app::ConnState::connected;
  app::FakeResolver resolver;
  mount([&]() -> base::Result<std::unique_ptr<app::HttpClient>> {
    return app::HttpClient::Create(reactor_.io(), resolver,
                                   {.extraRoots = {(*backend)->CaPem()}, .caFile = ""});
  });
  // The sheet is running with no ping yet, so its bar has no value.
  EXPECT_EQ(bar(), std::nullopt);  // no share of the run before the ping is in
  // Settling within two seconds fails, because the run in flight keeps the bar animating.
  EXPECT_FALSE(t_.settle(std::chrono::seconds(2)));
  // Turns the reactor up to 3000 times, stopping once four downloads have been logged.
  reactor_.Turns(3000, [&] { return downloads == 4; });
  ASSERT_EQ(downloads, 4);
  t_.pump();
  // Once the ping is in, the bar carries the run's progress.
  EXPECT_TRUE(bar().has_value());
  reactor_.Turns(50, [] { return false; });
  // Mounting other content disposes the sheet's state, which ends its run.
  t_.mount(ui::Text("closed"));  // the sheet goes, its run with it
  ASSERT_TRUE(t_.settle());
  reactor_.Turns(200, [] { return false; });
  // The ended run started no further run.
  EXPECT_EQ(runs_, 1);
}

}  // namespace
}  // namespace zivo::screens
