/*
 * Mirrors the controller in the desktop tray and carries the tray's commands back into the connect
 * flow. initState registers a controller listener and a channel handler. Each controller change
 * recomputes the menu, which goes to the native tray only when its text signature changed. Tray
 * calls run as coroutines that check lifetime tokens before going on after an await, so work
 * ending after dispose stops there. A 15-second poll of the service status drives a repair banner
 * above the child view, and window messages feed two process-wide notifiers.
 */
#include "app/core/tray/tray.h"

#include <any>
#include <array>
#include <memory>
#include <utility>

#include "app/core/choice/choice.h"
#include "app/core/connect/connect.h"
#include "toolkit/ui/components.h"
#include "toolkit/ui/layout.h"
#include "toolkit/ui/overlays.h"
#include "toolkit/ui/text.h"

namespace zivo::app {

namespace {

using namespace std::chrono_literals;

// Interval between service-status polls while the state lives.
constexpr auto kStatusPoll = 15s;
// Wait between a repair request and the status recheck.
constexpr auto kRepairSettle = 2s;
// Used when a pause call carries no integer minutes.
constexpr std::int64_t kDefaultPauseMinutes = 5;

// The tray menu's labels in the order the signature joins them: label key, text key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kLabels = {{
    {"connect", "connectBtn"},
    {"disconnect", "trayDisconnect"},
    {"pause", "pause"},
    {"pause5", "pause5"},
    {"pause15", "pause15"},
    {"pause60", "pause60"},
    {"open", "trayOpen"},
    {"quit", "trayQuit"},
}};

std::string_view TrayState(const AppController& c) {
  // A pause outranks the connection state, so paused while connected still shows "paused".
  if (c.pausedUntil)
    return "paused";
  switch (c.state) {
    case ConnState::disconnected:
      return "off";
    case ConnState::connecting:
      return "connecting";
    case ConnState::connected:
      return "on";
    case ConnState::error:
      return "error";
  }
  // Reached only for a value outside the four enumerators.
  return "off";
}

std::string_view StatusTextKey(std::string_view state) {
  if (state == "on")
    return "connected";
  if (state == "connecting")
    return "connecting";
  if (state == "error")
    return "connectionFailed";
  if (state == "paused")
    return "pause";
  // "off" and any unknown state read as not connected.
  return "notConnected";
}

bool Idle(const AppController& c) {
  // Connecting and connected count as busy; an error counts as idle, so a connect may retry.
  return c.state == ConnState::disconnected || c.state == ConnState::error;
}

class TrayBridgeState final : public ui::State<TrayBridge> {
 public:
  void initState() override;
  void dispose() override;
  ui::ViewRef build(ui::Place& place) override;

 private:
  AppController& c() const { return *view().controller; }
  NativeBridge& bridge() const { return view().controller->bridge(); }
  std::string text(std::string_view key) const { return view().texts.localizedText(key); }
  // True while both this state and its controller live.
  bool alive() const { return alive_.alive() && controller_alive_.alive(); }

  void updateTrayMenu();
  Task<void> onTrayCall(std::string method, ChannelValue argument);
  Task<void> quitFromTray();
  Task<std::optional<std::string>> showQuitDialog();
  Task<void> refreshServiceStatus();
  Task<void> repairAndRecheck();
  void applyWindowState(const ChannelValue& value);
  void schedulePoll();

  std::string serviceState_ = "running";
  std::string lastTraySignature_;
  bool asking_ = false;  // the quit dialog is open
  Lifetime lifetime_;
  // lifetime_ hands out this token and turns it false when dispose ends it. Callbacks and
  // coroutines hold copies to learn whether this state still lives.
  LifetimeToken alive_ = lifetime_.token();
  // Set in initState from the controller, so it tells separately whether the controller has ended.
  LifetimeToken controller_alive_;
  Timer poll_{lifetime_.token()};
  // The id from addListener, needed to remove the listener in dispose.
  std::uint64_t listener_ = 0;
  std::unique_ptr<ServerChoice> choice_;
};

void TrayBridgeState::initState() {
  // Taken first so every later callback and coroutine can check the controller.
  controller_alive_ = c().token();
  // The best server of the model comes from the same memories the connect uses; no pings.
  choice_ = std::make_unique<ServerChoice>(c(), nullptr);
  view().channel->setHandler(
      [this, alive = alive_](const std::string& method, const ChannelValue& argument) {
        if (alive)
          spawn(onTrayCall(method, argument));
      });
  // The controller walks a copy of its listeners, so this one may still be called in the
  // notification that removed the view.
  listener_ = c().addListener([this, alive = alive_] {
    if (alive)
      updateTrayMenu();
  });
  spawn(refreshServiceStatus());
  // Asks the native side once for the window's state; later changes arrive as "window" calls.
  spawn([](TrayBridgeState& self) -> Task<void> {
    const LifetimeToken alive = self.alive_;
    std::optional<ChannelValue> state = co_await self.bridge().windowState();
    if (alive && state)
      self.applyWindowState(*state);
  }(*this));
  schedulePoll();
  // The first menu update waits for a frame because updateTrayMenu does nothing until the state is
  // mounted.
  place().afterFrame([this, alive = alive_] {
    if (alive)
      updateTrayMenu();
  });
}

void TrayBridgeState::dispose() {
  // First the poll stops, then the listener is dropped, but only if the controller still lives.
  // Next the channel is detached so no new calls arrive, and last the lifetime ends so pending
  // coroutines stop after their next await.
  poll_.Cancel();
  if (controller_alive_)
    c().removeListener(listener_);
  view().channel->setHandler(nullptr);
  choice_.reset();
  lifetime_.End();
}

void TrayBridgeState::schedulePoll() {
  // The timer fires once; each firing starts a status refresh and arms the next one, so polls
  // repeat every 15 s until dispose cancels.
  poll_.Start(kStatusPoll, [this] {
    spawn(refreshServiceStatus());
    schedulePoll();
  });
}

// The content keeps its key, so its state survives the banner coming and going.
ui::ViewRef TrayBridgeState::build(ui::Place&) {
  std::vector<ui::ViewRef> rows;
  // The banner appears only for a status other than "running" and only when the view supplies a
  // banner builder; its action repairs and rechecks.
  if (serviceState_ != "running" && view().banner)
    rows.push_back(view().banner(serviceState_, [this, alive = alive_] {
      if (alive)
        spawn(repairAndRecheck());
    }));
  rows.push_back(keyed("content", ui::Flexed(view().child)));
  return ui::Column(std::move(rows), {.crossAlign = ui::CrossAlign::stretch});
}

void TrayBridgeState::updateTrayMenu() {
  if (!mounted() || !controller_alive_)
    return;
  const AppController& controller = c();
  const std::string state(TrayState(controller));
  // The current or best server names the country shown; without one the country is empty.
  const std::optional<ServerEntry> server = choice_->currentOrBestServer();
  const std::string country = server ? view().texts.countryName(server->country) : "";
  std::map<std::string, std::string> labels;
  // The signature joins the state, the country, the eight labels in kLabels order and the status
  // text. With no server and state "off" it starts "off|". An unchanged signature sends no update.
  std::string signature = state + "|" + country;
  for (const auto& [label, key] : kLabels) {
    labels[std::string(label)] = text(key);
    signature += "|" + labels[std::string(label)];
  }
  labels["status"] = text(StatusTextKey(state));
  signature += "|" + labels["status"];
  if (signature == lastTraySignature_)
    return;
  lastTraySignature_ = std::move(signature);
  spawn(bridge().updateTray(state, country, std::move(labels)));
}

Task<void> TrayBridgeState::onTrayCall(std::string method, ChannelValue argument) {
  const LifetimeToken alive = alive_;
  // Copied so the actions stay valid across the awaits below.
  const TrayActions actions = view().actions;
  AppController& controller = c();
  if (method == "connect") {
    // From a pause, the VPN resumes first; a connect follows only if the service is idle
    // afterwards.
    if (controller.pausedUntil) {
      co_await actions.resumeVpn(controller);
      if (!alive || !controller_alive_)
        co_return;
    }
    // Connects only from disconnected or error, so a repeated click while connecting starts
    // nothing.
    if (Idle(controller))
      co_await actions.startConnection(controller);
  } else if (method == "disconnect") {
    (void)co_await actions.stopVpn(controller);
  } else if (method == "pause") {
    // With no argument this gives 5 minutes, sent as 5 * 60,000,000 = 300,000,000.
    const std::int64_t minutes = AnyInteger(argument).value_or(kDefaultPauseMinutes);
    (void)co_await bridge().pause(minutes * 60'000'000);
  } else if (method == "quit") {
    co_await quitFromTray();
  } else if (method == "window") {
    applyWindowState(argument);
  } else if (method == "hiddenToTray") {
    co_await bridge().notify(text("trayHiddenTitle"), text("trayHiddenText"));
  }
}

Task<void> TrayBridgeState::quitFromTray() {
  const LifetimeToken alive = alive_;
  NativeBridge& native = bridge();
  // With nothing connected and no pause, the app quits without asking.
  if (Idle(c()) && !c().pausedUntil) {
    (void)co_await native.quitApp();
    co_return;
  }
  // Quit chosen again while the question stands: the one dialog is already in front.
  if (asking_)
    co_return;
  asking_ = true;
  // nullopt covers "not now", a dismissed dialog and a missing navigator, and in each case the app
  // stays open.
  const std::optional<std::string> answer = co_await showQuitDialog();
  if (!alive)
    co_return;
  asking_ = false;
  if (!controller_alive_ || !answer)
    co_return;
  // "off" stops the VPN before quitting, while "keep" quits and leaves the connection as it is.
  if (*answer == "off") {
    const TrayActions actions = view().actions;
    (void)co_await actions.stopVpn(c());
    if (!alive)
      co_return;
  }
  (void)co_await native.quitApp();
}

Task<std::optional<std::string>> TrayBridgeState::showQuitDialog() {
  // Without a mount or a navigator there is no dialog, and the answer is none.
  ui::NavigatorHandle* nav = mounted() ? ui::Navigator::of(place()) : nullptr;
  if (!nav)
    co_return std::nullopt;
  const TrayTexts texts = view().texts;
  // The builder captures its own copy of the texts, so it does not depend on this state's view
  // when the dialog is built.
  ui::Route route = ui::dialogRoute([texts](ui::Place& place) -> ui::ViewRef {
    // Each button pops the dialog with its result; "not now" pops an empty any.
    const auto close = [&place](std::any result) {
      return [nav = ui::Navigator::of(place), result] {
        if (nav)
          nav->pop(result);
      };
    };
    return ui::AlertDialog(
        texts.localizedText("quitTitle"), ui::Text(texts.localizedText("quitText")),
        {keyed("notNow", ui::TextButton(texts.localizedText("notNow"), close({}))),
         keyed("quitKeep",
               ui::TextButton(texts.localizedText("quitKeep"), close(std::string("keep")))),
         keyed("quitDisconnect", ui::FilledButton(texts.localizedText("quitDisconnect"),
                                                  close(std::string("off"))))});
  });
  ui::RouteResult result = nav->push(std::move(route));
  const std::any answer = co_await result;
  // An empty any or a non-string result gives no answer.
  if (const auto* text = std::any_cast<std::string>(&answer))
    co_return *text;
  co_return std::nullopt;
}

Task<void> TrayBridgeState::refreshServiceStatus() {
  const LifetimeToken alive = alive_;
  const std::string status = co_await bridge().serviceStatus();
  // Only a status different from the current one changes the state and rebuilds the view.
  if (!alive || !mounted() || status == serviceState_)
    co_return;
  changed([&] { serviceState_ = status; });
}

Task<void> TrayBridgeState::repairAndRecheck() {
  const LifetimeToken alive = alive_;
  (void)co_await bridge().repairService();
  if (!alive)
    co_return;
  // After the repair, the status is checked again once kRepairSettle has passed; a dispose during
  // either wait stops the chain.
  co_await sleep(kRepairSettle);
  if (!alive)
    co_return;
  co_await refreshServiceStatus();
}

void TrayBridgeState::applyWindowState(const ChannelValue& value) {
  const auto* map = value.If<ChannelMap>();
  if (!map)
    return;
  // Only an explicit false counts: a missing or non-boolean entry leaves the window shown.
  const auto shown = [map](const char* key) {
    auto it = map->find(ChannelValue(key));
    return !(it != map->end() && it->second == ChannelValue(false));
  };
  windowVisible().set(shown("visible"));
  windowActive().set(shown("active"));
}

}  // namespace

ui::Notifier<bool>& windowVisible() {
  // Function-local statics shared by the whole process; both start true, so the window counts as
  // visible and active until a message says otherwise.
  static ui::Notifier<bool> visible(true);
  return visible;
}

ui::Notifier<bool>& windowActive() {
  static ui::Notifier<bool> active(true);
  return active;
}

void EngineTrayChannel::setHandler(Handler handler) {
  if (!handler) {
    channel_.SetMethodCallHandler(nullptr);
    return;
  }
  channel_.SetMethodCallHandler(
      [handler = std::move(handler)](const toolkit::engine::MethodCall& call,
                                     std::unique_ptr<toolkit::engine::MethodResult> result) {
        // The native call is answered as success at once, before the handler runs, so the
        // handler's own work and failures never reach the caller.
        result->Success();
        handler(call.method, call.arguments);
      });
}

TrayActions connectFlowActions() {
  // Each action forwards to the connect flow's function of the same name.
  return {
      .startConnection = [](AppController& c) { return startConnection(c); },
      .stopVpn = [](AppController& c) { return stopVpn(c); },
      .resumeVpn = [](AppController& c) { return resumeVpn(c); },
  };
}

std::unique_ptr<ui::StateBase> TrayBridge::createState() const {
  return std::make_unique<TrayBridgeState>();
}

}  // namespace zivo::app
