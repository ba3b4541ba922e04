#include "app/screens/protection/protection.h"

namespace zivo::screens {

ui::Notifier<std::optional<bool>>& killSwitchNotifier() {
  static ui::Notifier<std::optional<bool>> notifier;
  return notifier;
}

app::Task<bool> refreshKillSwitch(app::NativeBridge& bridge) {
  const app::Protection p = co_await bridge.getProtect();
  killSwitchNotifier().set(p.killSwitch);
  co_return p.killSwitch;
}

app::Task<app::Answer<void>> applyKillSwitch(app::NativeBridge& bridge, bool on) {
  app::Answer<void> answer = co_await bridge.setKillSwitch(on);
  co_await refreshKillSwitch(bridge);
  co_return answer;
}

app::Task<bool> readLanAccess(app::NativeBridge& bridge) {
  co_return (co_await bridge.getProtect()).lanAccess;
}

}  // namespace zivo::screens
