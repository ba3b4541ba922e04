// What the gallery's usage scenes show: the page over a host whose getUsage answers with a
// month of counters ("usage") or with nothing ("usage-empty").
#pragma once

#include <chrono>

#include "app/core/bridge/bridge.h"
#include "base/clock/clock.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// The answer of getUsage for the "usage" scene: traffic on most days of the month of `today` up
// to it, today included, and a day of the month before (which the page leaves out).
app::ChannelMap galleryUsageAnswer(std::chrono::year_month_day today);

// The page of either scene: `bridge` answers getUsage as the scene needs, `clock` gives "now".
ui::ViewRef usageScene(app::NativeBridge& bridge, const base::Clock& clock);

}  // namespace zivo::screens
