// The application as the engine runs it: the loop, the bridge's channels, the key-value store and
// the assets of the engine's api, the controller, and the root view on the engine's view, which
// runs the start-up. The controller's line (StatusLine) is logged when the start-up ends and
// whenever it changes, so a run without a look at the window can be followed.
#pragma once

#include <memory>
#include <string>

#include "app/core/account/account.h"
#include "app/core/async/loop.h"
#include "app/core/bridge/channel_caller.h"
#include "app/core/choice/choice.h"
#include "app/core/connect/connect.h"
#include "app/core/controller/controller.h"
#include "app/core/net/http.h"
#include "app/core/net/net.h"
#include "app/core/reports/events.h"
#include "app/core/startup/startup.h"
#include "app/core/tray/tray.h"
#include "app/main/ui_probe.h"
#include "toolkit/engine/app_api.h"
#include "toolkit/ui/engine_view.h"

namespace zivo::app {

class App {
 public:
  // Runs on the engine's UI thread as its first task; `api` outlives the App.
  explicit App(const zivo_app_api* api);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // "controller: state=S paused_until=MS|- servers=VISIBLE/ALL chosen=ID theme=N
  // language=CODE|- smart=on|off key=KEY|-"
  static std::string StatusLine(const AppController& c);

  AppController& controller() { return *controller_; }

 private:
  void Changed();
  Task<void> RunStartUp();
  // The connect flow's calls into the refreshes, the account API, the envelopes and the HTTP
  // client.
  ConnectPorts ConnectFlowPorts();
  // Serves the window's probe on the socket ZIVO_UI_PROBE names; unset: nothing listens.
  void StartUiProbe(const zivo_io* io);

  EngineLoop loop_;
  ChannelCaller caller_;
  StateChannel state_;
  NativeBridge bridge_;
  std::unique_ptr<toolkit::prefs::KeyValueStore> prefs_;
  StartupPorts ports_;
  std::unique_ptr<AppController> controller_;
  std::shared_ptr<Network> network_;
  std::unique_ptr<HttpClient> http_;     // after the network, whose resolver it uses
  std::unique_ptr<AccountApi> account_;  // after the client it fetches through
  std::unique_ptr<Reporter> reporter_;   // after the client and the account API it posts through
  std::unique_ptr<ServerChoice> choice_;
  std::function<void()> resumed_;
  EngineTrayChannel tray_;
  ui::EngineView view_;
  std::unique_ptr<UiProbeServer> probe_;  // after the view, whose tree it reads
  bool started_ = false;
  std::string last_line_;
};

}  // namespace zivo::app
