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

constexpr const char* kDash = "–";

}  // namespace

bool canRunSpeedTest(const app::AppController& controller,
                     const std::optional<app::ServerEntry>& server) {
  return controller.state == app::ConnState::connected && server && server->speedUrl &&
         !server->speedUrl->empty();
}

ViewRef SpeedMetric::build(Place& place) const {
  const Theme& th = themeOf(place);
  const Color muted = th.colors.onSurfaceVariant;
  const TextStyle valueStyle{.size = highlighted ? 40.0 : 28.0,
                             .weight = 800,
                             .letterSpacing = -1,
                             .lineHeight = 1.1,
                             .color = highlighted ? kAccent : th.colors.onSurface,
                             .tabularFigures = true};
  return Column({Text(label, {.size = 12.5, .color = muted}), SizedArea(0, 4),
                 SizedArea(std::nullopt, 56,
                           Row({Text(value, valueStyle), SizedArea(4, 0),
                                Text(unit, {.size = 13, .color = muted})},
                               {.mainSize = MainSize::min, .crossAlign = CrossAlign::baseline}))},
                {.mainSize = MainSize::min, .crossAlign = CrossAlign::start});
}

namespace {

class SpeedTestSheetState final : public State<SpeedTestSheet> {
  void initState() override {
    if (canRun())
      runSpeedTest();
  }
  void dispose() override {
    // Ends every request and download in flight now; the run's end then finds no sheet.
    run_.reset();
    life_.End();
  }

  bool canRun() const { return canRunSpeedTest(*view().controller, view().ports.server()); }

  void runSpeedTest() {
    const std::optional<app::ServerEntry> server = view().ports.server();
    if (running_ || !server || !server->speedUrl)
      return;
    changed([&] {
      running_ = true;
      failed_ = false;
      pingMs_.reset();
      mbps_.reset();
      progress_ = 0;
    });
    auto client = view().ports.client();
    if (!client) {
      changed([&] {
        failed_ = true;
        running_ = false;
      });
      return;
    }
    run_ = std::make_unique<app::SpeedTestRun>(
        std::move(*client), *server->speedUrl,
        app::SpeedTestRun::Observer{
            .ping = [this](int ms) { changed([&] { pingMs_ = ms; }); },
            .live =
                [this](std::optional<double> mbps, double progress) {
                  changed([&] {
                    if (mbps)
                      mbps_ = mbps;
                    progress_ = progress;
                  });
                }},
        view().ports.times);
    app::spawn(Drive(life_.token(), this, run_->run()));
  }

  static app::Task<void> Drive(app::LifetimeToken alive, SpeedTestSheetState* self,
                               app::Task<app::SpeedTestResult> run) {
    const app::SpeedTestResult result = co_await std::move(run);
    if (!alive)
      co_return;
    self->changed([&] {
      if (result.error) {
        self->failed_ = true;
      } else {
        self->mbps_ = result.mbps;
        self->progress_ = 1;
      }
      self->running_ = false;
    });
    self->run_.reset();
  }

  ViewRef build(Place&) override {
    return ControllerBuilder(*view().controller, [this](Place& place) { return content(place); });
  }

  ViewRef content(Place& place) {
    const Theme& th = themeOf(place);
    const Color muted = th.colors.onSurfaceVariant;
    const auto& text = view().ports.text;
    std::vector<ViewRef> rows{
        Center(Icon("speed", 28, kAccent)), SizedArea(0, 12),
        Text(text("speedTest"), {.size = 19, .weight = 700, .color = th.colors.onSurface},
             {.align = TextAlign::center}),
        SizedArea(0, 6)};
    const std::optional<app::ServerEntry> server = view().ports.server();
    if (!canRunSpeedTest(*view().controller, server)) {
      rows.push_back(Text(text("speedConnectFirst"),
                          {.size = 14, .lineHeight = 1.35, .color = muted},
                          {.align = TextAlign::center}));
      rows.push_back(SizedArea(0, 8));
    } else {
      rows.push_back(Text(server->name, {.size = 13.5, .color = muted},
                          {.align = TextAlign::center}));
      rows.push_back(SizedArea(0, 18));
      rows.push_back(Row(
          {Flexed(SpeedMetric(text("speedDownload"), app::mbpsText(mbps_), text("speedMbps"),
                              true)),
           Flexed(SpeedMetric(text("speedPing"),
                              pingMs_ ? std::to_string(*pingMs_) : std::string(kDash),
                              text("speedMs"), false))},
          {.crossAlign = CrossAlign::start}));
      rows.push_back(SizedArea(0, 16));
      rows.push_back(keyed("speedBar", ProgressBar(progress_, kAccent)));
      if (failed_) {
        rows.push_back(SizedArea(0, 10));
        rows.push_back(Text(text("speedFailed"), {.size = 13, .color = th.colors.error},
                            {.align = TextAlign::center}));
      }
      rows.push_back(SizedArea(0, 16));
      rows.push_back(Center(keyed(
          "speedAgain",
          FilledButton(text("speedAgain"),
                       running_ ? std::function<void()>() : [this] { runSpeedTest(); }))));
    }
    return Padding(Insets{16, 0, 16, 12},
                   Column(std::move(rows),
                          {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch}));
  }

  bool running_ = false;
  bool failed_ = false;
  std::optional<int> pingMs_;
  std::optional<double> mbps_;
  double progress_ = 0;
  std::unique_ptr<app::SpeedTestRun> run_;
  app::Lifetime life_;
};

}  // namespace

std::unique_ptr<StateBase> SpeedTestSheet::createState() const {
  return std::make_unique<SpeedTestSheetState>();
}

}  // namespace zivo::screens
