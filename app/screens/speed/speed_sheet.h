// The speed test's sheet: the latency and the download figure of the server in use, a bar, and a
// button keyed "speedAgain" that runs the test again. The test starts by itself when the sheet
// opens and can run. Closing the sheet closes the run's client at once; the run then touches
// nothing of the sheet.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/controller/controller.h"
#include "app/core/net/http.h"
#include "app/core/records/records.h"
#include "app/core/speed/run.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// One figure: the label, then the value and its unit on one baseline.
class SpeedMetric : public ui::StatelessView {
 public:
  SpeedMetric(std::string label, std::string value, std::string unit, bool highlighted)
      : label(std::move(label)),
        value(std::move(value)),
        unit(std::move(unit)),
        highlighted(highlighted) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::string label, value, unit;
  bool highlighted;
};

struct SpeedSheetPorts {
  // The texts: localizedText bound to the place's language, or a stand-in giving the key.
  std::function<std::string(std::string_view key)> text;
  // currentOrBestServer of the app's server choice.
  std::function<std::optional<app::ServerEntry>()> server;
  // A new client for each run (8 s to connect).
  std::function<base::Result<std::unique_ptr<app::HttpClient>>()> client;
  app::SpeedTestTimes times;
};

class SpeedTestSheet : public ui::StatefulView {
 public:
  // `controller` outlives the sheet.
  SpeedTestSheet(app::AppController& controller, SpeedSheetPorts ports)
      : controller(&controller), ports(std::move(ports)) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::AppController* controller;
  SpeedSheetPorts ports;
};

// What the sheet shows of a run: under way or not, failed, and the figures so far.
struct SpeedFigures {
  bool running = false;
  bool failed = false;
  std::optional<int> pingMs;
  std::optional<double> mbps;
  double progress = 0;  // the bar, 0 to 1
};

// The sheet at one moment of a run, running none: for galleries and pictures.
ui::ViewRef speedSheetAt(app::AppController& controller, SpeedSheetPorts ports,
                         SpeedFigures figures);

// Whether a test can run: the tunnel is connected and the server has a speed-test address.
bool canRunSpeedTest(const app::AppController& controller,
                     const std::optional<app::ServerEntry>& server);

}  // namespace zivo::screens
