/*
 * Builds the speed-test sheet. `sheetContent` lays out one column from a `SpeedFigures` snapshot:
 * either a request to connect first, or the server name, the download and ping figures, a progress
 * bar and a button that runs the test again. `SpeedTestSheetState` owns the live figures and
 * starts a run in `initState` when `canRunSpeedTest` holds. The run's ping and live callbacks
 * write into `f_` through `changed`, and a detached `Drive` coroutine writes the final result.
 * `dispose` ends both the run and the lifetime, so a run that finishes later returns before
 * touching the state. `SpeedSheetStill`, reached through `speedSheetAt`, draws fixed figures and
 * starts nothing.
 */
#include "app/screens/speed/speed_sheet.h"

#include <utility>

#include "app/core/async/task.h"
#include "app/core/speed/speed.h"
#include "app/screens/theme/controller_view.h"
#include "app/screens/theme/theme.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

using namespace ui;

namespace {

// Shown in place of the ping figure until the run reports one.
constexpr const char* kDash = "–";

}  // namespace

bool canRunSpeedTest(const app::AppController& controller,
                     const std::optional<app::ServerEntry>& server) {
  // The URL must be present and non-empty; `runSpeedTest` itself checks only presence, so an empty
  // URL is turned away here alone.
  return controller.state == app::ConnState::connected && server && server->speedUrl &&
         !server->speedUrl->empty();
}

ViewRef SpeedMetric::build(Place& place) const {
  const Theme& th = themeOf(place);
  const Color muted = th.colors.onSurfaceVariant;
  // Tabular figures keep the digit widths steady while the value changes with each live update.
  const TextStyle valueStyle{.size = highlighted ? 40.0 : 28.0,
                             .weight = 800,
                             .letterSpacing = -1,
                             .lineHeight = 1.1,
                             .color = highlighted ? kAccent : th.colors.onSurface,
                             .tabularFigures = true};
  // The fixed 56-high box keeps the 40-size highlighted metric and the 28-size one at the same
  // height in the shared row, and baseline alignment sets the unit on the value's baseline.
  return Column({Text(label, {.size = 12.5, .color = muted}), SizedArea(0, 4),
                 SizedArea(std::nullopt, 56,
                           Row({Text(value, valueStyle), SizedArea(4, 0),
                                Text(unit, {.size = 13, .color = muted})},
                               {.mainSize = MainSize::min, .crossAlign = CrossAlign::baseline}))},
                {.mainSize = MainSize::min, .crossAlign = CrossAlign::start});
}

namespace {

// The sheet's column for `f`; `again` runs the test anew (none while one runs).
ViewRef sheetContent(Place& place, const app::AppController& controller,
                     const SpeedSheetPorts& ports, const SpeedFigures& f,
                     std::function<void()> again) {
  const Theme& th = themeOf(place);
  const Color muted = th.colors.onSurfaceVariant;
  const auto& text = ports.text;
  std::vector<ViewRef> rows{
      Center(Icon("speed", 28, kAccent)), SizedArea(0, 12),
      Text(text("speedTest"), {.size = 19, .weight = 700, .color = th.colors.onSurface},
           {.align = TextAlign::center}),
      SizedArea(0, 6)};
  const std::optional<app::ServerEntry> server = ports.server();
  // No button is added in this branch, so a sheet that cannot run offers no way to start one.
  if (!canRunSpeedTest(controller, server)) {
    rows.push_back(Text(text("speedConnectFirst"), {.size = 14, .lineHeight = 1.35, .color = muted},
                        {.align = TextAlign::center}));
    rows.push_back(SizedArea(0, 8));
  } else {
    rows.push_back(
        Text(server->name, {.size = 13.5, .color = muted}, {.align = TextAlign::center}));
    rows.push_back(SizedArea(0, 18));
    // Download is the highlighted metric; the ping shows the dash until `pingMs` is set.
    rows.push_back(Row(
        {Flexed(SpeedMetric(text("speedDownload"), app::mbpsText(f.mbps), text("speedMbps"), true)),
         Flexed(SpeedMetric(text("speedPing"),
                            f.pingMs ? std::to_string(*f.pingMs) : std::string(kDash),
                            text("speedMs"), false))},
        {.crossAlign = CrossAlign::start}));
    rows.push_back(SizedArea(0, 16));
    // Until the ping is in there is no share of the run to show.
    const bool waiting = f.running && !f.pingMs;
    // A running sheet without a ping gets a bar with no value; after the ping, e.g. progress 0.4,
    // it gets 0.4. A finished or failed run passes its last progress.
    rows.push_back(keyed("speedBar",
                         ProgressBar(waiting ? std::nullopt : std::optional(f.progress), kAccent)));
    if (f.failed) {
      rows.push_back(SizedArea(0, 10));
      rows.push_back(Text(text("speedFailed"), {.size = 13, .color = th.colors.error},
                          {.align = TextAlign::center}));
    }
    rows.push_back(SizedArea(0, 16));
    // The button is built whether the last run failed or succeeded; while a run is going, `again`
    // arrives empty.
    rows.push_back(Center(keyed("speedAgain", FilledButton(text("speedAgain"), std::move(again),
                                                           false, "refresh_rounded"))));
  }
  return Padding(
      Insets{16, 0, 16, 12},
      Column(std::move(rows), {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch}));
}

class SpeedTestSheetState final : public State<SpeedTestSheet> {
  void initState() override {
    if (canRun())
      runSpeedTest();
  }
  void dispose() override {
    // Ends every request and download in flight now; the run's end then finds no sheet.
    run_.reset();
    // Invalidates the token held by `Drive`, so its `alive` check fails once the awaited run
    // returns.
    life_.End();
  }

  bool canRun() const { return canRunSpeedTest(*view().controller, view().ports.server()); }

  // Starts one run at a time and clears the figures of any earlier run, so the ping, speed and
  // failure flag start empty.
  void runSpeedTest() {
    const std::optional<app::ServerEntry> server = view().ports.server();
    if (f_.running || !server || !server->speedUrl)
      return;
    changed([&] { f_ = {.running = true}; });
    auto client = view().ports.client();
    // Without a client the run ends at once as a failure; the tests rely on this to exercise the
    // sheet without a network.
    if (!client) {
      changed([&] {
        f_.failed = true;
        f_.running = false;
      });
      return;
    }
    // The observers capture `this`; `run_` is owned by the state and reset in `dispose`, ahead of
    // `life_.End()`.
    run_ = std::make_unique<app::SpeedTestRun>(
        std::move(*client), *server->speedUrl,
        app::SpeedTestRun::Observer{.ping = [this](int ms) { changed([&] { f_.pingMs = ms; }); },
                                    .live =
                                        [this](std::optional<double> mbps, double progress) {
                                          changed([&] {
                                            // A live update without a speed keeps the last figure
                                            // shown but still moves the bar.
                                            if (mbps)
                                              f_.mbps = mbps;
                                            f_.progress = progress;
                                          });
                                        }},
        view().ports.times);
    // The token is taken before the run is spawned, so `Drive` can tell whether the state was
    // disposed while it waited.
    app::spawn(Drive(life_.token(), this, run_->run()));
  }

  static app::Task<void> Drive(app::LifetimeToken alive, SpeedTestSheetState* self,
                               app::Task<app::SpeedTestResult> run) {
    const app::SpeedTestResult result = co_await std::move(run);
    // Nothing of `self` is touched unless the lifetime is still open.
    if (!alive)
      co_return;
    self->changed([&] {
      // On an error the speed keeps its last live value; on success the bar is forced full.
      if (result.error) {
        self->f_.failed = true;
      } else {
        self->f_.mbps = result.mbps;
        self->f_.progress = 1;
      }
      self->f_.running = false;
    });
    self->run_.reset();
  }

  ViewRef build(Place&) override {
    return ControllerBuilder(*view().controller, [this](Place& place) {
      return sheetContent(
          place, *view().controller, view().ports, f_,
          f_.running ? std::function<void()>() : [this] { runSpeedTest(); });
    });
  }

  SpeedFigures f_;
  std::unique_ptr<app::SpeedTestRun> run_;
  app::Lifetime life_;
};

// A stateless sheet for fixed figures: its button's callback does nothing.
class SpeedSheetStill final : public StatelessView {
 public:
  SpeedSheetStill(app::AppController& controller, SpeedSheetPorts ports, SpeedFigures figures)
      : controller(&controller), ports(std::move(ports)), figures(figures) {}
  ViewRef build(Place&) const override {
    return ControllerBuilder(
        *controller, [c = controller, ports = ports, f = figures](Place& place) {
          return sheetContent(
              place, *c, ports, f, f.running ? std::function<void()>() : [] {});
        });
  }

  app::AppController* controller;
  SpeedSheetPorts ports;
  SpeedFigures figures;
};

}  // namespace

std::unique_ptr<StateBase> SpeedTestSheet::createState() const {
  return std::make_unique<SpeedTestSheetState>();
}

ViewRef speedSheetAt(app::AppController& controller, SpeedSheetPorts ports, SpeedFigures figures) {
  // The figures are used as given; nothing is spawned.
  return SpeedSheetStill(controller, std::move(ports), figures);
}

}  // namespace zivo::screens
