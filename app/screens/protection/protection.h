// The service's kill-switch setting as the whole application sees it: one value that the shell's
// quick toggle and the settings page's tile both show and change, read from the service when
// either first appears and after every change (nothing else refreshes it, so a change made
// outside the app shows at the next read), and the LAN-access read of the settings tile.
//
// UI thread only.
#pragma once

#include <optional>

#include "app/core/async/task.h"
#include "app/core/bridge/bridge.h"
#include "toolkit/ui/notifier.h"

namespace zivo::screens {

// The kill switch as last read: on, off, or none until the first read. Lives for the whole run.
ui::Notifier<std::optional<bool>>& killSwitchNotifier();

// Reads the service's setting (off when the service cannot be asked), puts it into the notifier
// and gives it.
app::Task<bool> refreshKillSwitch(app::NativeBridge& bridge);

// Asks the service to turn the kill switch on or off, then reads the setting back in either case,
// so the notifier shows what the service really holds; a refusal is handed to the caller.
app::Task<app::Answer<void>> applyKillSwitch(app::NativeBridge& bridge, bool on);

// The service's LAN-access setting (on when the service cannot be asked).
app::Task<bool> readLanAccess(app::NativeBridge& bridge);

}  // namespace zivo::screens
