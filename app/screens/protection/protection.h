// The service's protection settings as the whole application sees them: the kill switch, which
// the shell's quick toggle and the settings page's tile both show and change, and LAN access.
// Each is read from the service when a view of it first appears and after every change (nothing
// else refreshes it, so a change made outside the app shows at the next read). A value that could
// not be read (the service is away) is none, shown as not yet read, and is read again as soon as
// the desktop program's pipe to the service is back.
//
// UI thread only.
#pragma once

#include <optional>

#include "app/core/async/task.h"
#include "app/core/bridge/bridge.h"
#include "toolkit/ui/notifier.h"

namespace zivo::screens {

// The kill switch as last read: on, off, or none until read. Lives for the whole run.
ui::Notifier<std::optional<bool>>& killSwitchNotifier();
// LAN access as last read, likewise.
ui::Notifier<std::optional<bool>>& lanAccessNotifier();

// Reads both settings into the notifiers and gives the kill switch; none when they could not be
// read, and then they are read again at the desktop program's next state text.
app::Task<std::optional<bool>> refreshKillSwitch(app::NativeBridge& bridge);

// Asks the service to turn the kill switch on or off, then reads the setting back in either case,
// so the notifier shows what the service really holds; a refusal is handed to the caller.
app::Task<app::Answer<void>> applyKillSwitch(app::NativeBridge& bridge, bool on);

// The same read, giving LAN access.
app::Task<std::optional<bool>> readLanAccess(app::NativeBridge& bridge);

}  // namespace zivo::screens
