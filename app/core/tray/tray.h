// The application's side of the notification-area icon and of the main window: TrayBridge, a
// stateful view around the content the root gives it. While mounted it answers the desktop
// program's calls on "vpnapp/tray" (tray commands, window changes, the first close to the
// notification area), sends the tray model whenever it changes, keeps the window's visibility and
// activity in two global notifiers, polls the tunnel service's status for the service banner
// every 15 s and runs the quit decision. Before it is mounted tray commands find no handler and
// no tray model is sent. UI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/async/task.h"
#include "app/core/bridge/bridge.h"
#include "app/core/controller/controller.h"
#include "toolkit/engine/channels.h"
#include "toolkit/ui/notifier.h"
#include "toolkit/ui/view.h"

namespace zivo::app {

// The main window's visibility and activity as the desktop program last told them; true until
// then. The root stops its animations while the window is hidden; the connection visual pauses
// while it is not active.
ui::Notifier<bool>& windowVisible();
ui::Notifier<bool>& windowActive();

// Where the desktop program's tray calls arrive. No answer is awaited by the caller.
class TrayChannel {
 public:
  using Handler = std::function<void(const std::string& method, const ChannelValue& argument)>;
  virtual ~TrayChannel() = default;
  // Replaces the handler; an empty one removes it.
  virtual void setHandler(Handler handler) = 0;
};

// "vpnapp/tray" on the engine's messenger; each call is answered at once with nothing, and with
// no handler the engine answers as not implemented: so the desktop program learns whether the
// shell heard it (the first close's notice counts as given only then).
class EngineTrayChannel final : public TrayChannel {
 public:
  explicit EngineTrayChannel(toolkit::engine::Messenger messenger)
      : channel_(messenger, "vpnapp/tray") {}
  void setHandler(Handler handler) override;

 private:
  toolkit::engine::MethodChannel channel_;
};

// The texts of the tray, the quit dialog and the first close, by key, and a country's name by
// its code, in the language the screens show; the screens give them.
struct TrayTexts {
  std::function<std::string(std::string_view key)> localizedText;
  std::function<std::string(std::string_view code)> countryName;
};

// The connect flow's actions as the tray runs them (the connect package's by default).
struct TrayActions {
  std::function<Task<void>(AppController&)> startConnection;
  std::function<Task<Answer<void>>(AppController&)> stopVpn;
  std::function<Task<void>(AppController&)> resumeVpn;
};
TrayActions connectFlowActions();

// The service banner above the content while the service's status is not "running": the
// status ("stopped" or "missing") and the repair action. None: no banner.
using ServiceBanner =
    std::function<ui::ViewRef(const std::string& serviceState, std::function<void()> repair)>;

class TrayBridge : public ui::StatefulView {
 public:
  // `controller` and `channel` outlive the view's node. A quit that asks first needs a Navigator
  // above the view; without one the dialog counts as dismissed.
  TrayBridge(AppController& controller, TrayChannel& channel, ui::ViewRef child, TrayTexts texts,
             ServiceBanner banner = nullptr, TrayActions actions = connectFlowActions())
      : controller(&controller),
        channel(&channel),
        child(std::move(child)),
        texts(std::move(texts)),
        banner(std::move(banner)),
        actions(std::move(actions)) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  AppController* controller;
  TrayChannel* channel;
  ui::ViewRef child;
  TrayTexts texts;
  ServiceBanner banner;
  TrayActions actions;
};

}  // namespace zivo::app
