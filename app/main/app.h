// The application as the engine runs it: the loop, the bridge's channels, the key-value store and
// the assets of the engine's api, the controller and its start-up.
//
// FIXME: until the root view exists the app shows a plain status view (inside the tray bridge
// once the start-up ended), and it logs the controller's line (StatusLine) when the start-up ends
// and whenever the line changes.
#pragma once

#include <memory>
#include <string>

#include "app/core/async/loop.h"
#include "app/core/bridge/channel_caller.h"
#include "app/core/choice/choice.h"
#include "app/core/controller/controller.h"
#include "app/core/net/net.h"
#include "app/core/startup/startup.h"
#include "app/core/tray/tray.h"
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
  void ShowStatus();

  EngineLoop loop_;
  ChannelCaller caller_;
  StateChannel state_;
  NativeBridge bridge_;
  std::unique_ptr<toolkit::prefs::KeyValueStore> prefs_;
  StartupPorts ports_;
  std::unique_ptr<AppController> controller_;
  std::shared_ptr<Network> network_;
  std::unique_ptr<ServerChoice> choice_;
  std::function<void()> resumed_;
  EngineTrayChannel tray_;
  ui::EngineView view_;
  bool started_ = false;
  std::string last_line_;
};

}  // namespace zivo::app
