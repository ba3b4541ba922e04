/*
 * Reads the protection settings over the bridge and publishes the kill switch and LAN access flags
 * through two process-wide notifiers. A failed read empties both and schedules another read for
 * the bridge's next state.
 */
#include "app/screens/protection/protection.h"

namespace zivo::screens {

namespace {

app::Task<std::optional<app::Protection>> ReadProtection(app::NativeBridge& bridge) {
  const std::optional<app::Protection> p = co_await bridge.getProtect();
  killSwitchNotifier().set(p ? std::optional(p->killSwitch) : std::nullopt);
  lanAccessNotifier().set(p ? std::optional(p->lanAccess) : std::nullopt);
  // The retry runs on its own, not awaited, so this caller still gets the empty result at once.
  if (!p)
    bridge.atNextState([&bridge] { app::spawn(ReadProtection(bridge)); });
  co_return p;
}

}  // namespace

ui::Notifier<std::optional<bool>>& killSwitchNotifier() {
  static ui::Notifier<std::optional<bool>> notifier;
  return notifier;
}

ui::Notifier<std::optional<bool>>& lanAccessNotifier() {
  static ui::Notifier<std::optional<bool>> notifier;
  return notifier;
}

app::Task<std::optional<bool>> refreshKillSwitch(app::NativeBridge& bridge) {
  const std::optional<app::Protection> p = co_await ReadProtection(bridge);
  co_return p ? std::optional(p->killSwitch) : std::nullopt;
}

app::Task<app::Answer<void>> applyKillSwitch(app::NativeBridge& bridge, bool on) {
  app::Answer<void> answer = co_await bridge.setKillSwitch(on);
  // The set's answer is returned whatever the reread yields; the reread only updates the
  // notifiers.
  co_await refreshKillSwitch(bridge);
  co_return answer;
}

app::Task<std::optional<bool>> readLanAccess(app::NativeBridge& bridge) {
  const std::optional<app::Protection> p = co_await ReadProtection(bridge);
  co_return p ? std::optional(p->lanAccess) : std::nullopt;
}

}  // namespace zivo::screens
