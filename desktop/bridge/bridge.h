// The desktop program's central object: its ends of the three named channels to the
// application, the pipe client to the service, and the antivirus list.
//
//   "vpnapp/vpn"   (application → host) every call answered once: locally (LocalMethods), as not
//                  implemented (the phone-only methods), or forwarded to the service under the same
//                  name and arguments, its reply shaped (logs, netInfo, version) or, when it fails,
//                  replaced by the method's fallback or the error "unavailable";
//   "vpnapp/tray"  (host → application) the tray's commands and the window's state, unanswered;
//   "vpnapp/state" (host → application) every state text of the service; a new listener gets the
//                  last connection state first.
//
// The constructor runs the first-run autostart step, then starts the antivirus thread and the
// pipe thread; a thread that does not start is logged and the host goes on without it. Every
// 5 seconds a task on the UI thread fails the calls the service left unanswered.
//
// UI thread only: construction, destruction (which joins both threads) and every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "desktop/local/local.h"
#include "desktop/pipe/pipe_client.h"
#include "platform/iphlp/iphlp.h"
#include "platform/sysinfo/sysinfo.h"
#include "toolkit/engine/channels.h"
#include "toolkit/engine/messenger.h"

namespace zivo::desktop {

// What the bridge asks of the main window. Without one, both are false.
class WindowQuery {
 public:
  virtual ~WindowQuery() = default;
  // Shown and not minimised.
  virtual bool Visible() const = 0;
  // Visible and the foreground window.
  virtual bool Active() const = 0;
};

// A call on "vpnapp/vpn" that failed at the service, or never reached it: the fixed answer of
// its method, or none when it has none (the caller answers "unavailable").
std::optional<ChannelValue> FallbackReply(std::string_view method);

class ChannelBridge {
 public:
  struct Options {
    const zivo_messenger* messenger = nullptr;      // the host's end
    const zivo_task_runner* task_runner = nullptr;  // the UI thread's
    WindowQuery* window = nullptr;                  // borrowed
    // The local methods' settings; the bridge fills what it holds itself (service version,
    // antivirus list, window state, quit).
    LocalMethods::Options local;
    // Runs after quitApp was answered.
    std::function<void()> quit;
    // Applies setWindowTheme's values to the main window; the bridge keeps the last ones too.
    std::function<void(const WindowTheme&)> store_window_theme;

    std::string pipe_path = ServicePipePath();
    base::Clock* clock = &base::RealClock();        // the pipe thread's waits
    std::function<std::uint64_t()> ticks;           // empty: milliseconds since boot
    std::shared_ptr<platform::iphlp::IpHelper> ip;  // empty: the system's
    std::string sysfs = "/sys";
    // Made and run on the antivirus thread.
    std::function<std::unique_ptr<platform::sysinfo::AntivirusQuery>()> antivirus =
        platform::sysinfo::QueryAntivirus;
    std::function<void(std::string_view)> log;  // empty: LogLine
  };

  explicit ChannelBridge(Options options);
  ChannelBridge(const ChannelBridge&) = delete;
  ChannelBridge& operator=(const ChannelBridge&) = delete;
  // Stops and joins both threads; calls still pending are never answered.
  ~ChannelBridge();

  // One call on "vpnapp/tray"; without `on_reply` no answer is awaited. The application answers
  // as not implemented while nothing listens on the channel.
  void InvokeTray(const std::string& method, const ChannelValue& args = {},
                  toolkit::engine::MethodReplyHandler on_reply = {});
  // Sends "window" with WindowStateMap when it differs from the last one sent.
  void SendWindowStateIfChanged();
  // {"active": bool, "visible": bool}.
  ChannelValue WindowStateMap() const;

  // The last setWindowTheme, for a window made later.
  const std::optional<WindowTheme>& window_theme() const { return window_theme_; }
  // The last connection state ("disconnected" before any link).
  std::string current_state() const;
  std::vector<std::string> antivirus_names() const;

 private:
  void HandleVpnCall(const toolkit::engine::MethodCall& call,
                     std::shared_ptr<toolkit::engine::MethodResult> result);
  void ForwardToService(const std::string& method, const ChannelValue& args,
                        std::shared_ptr<toolkit::engine::MethodResult> result);
  void OnServiceReply(const std::string& method, toolkit::engine::MethodResult& result, bool ok,
                      const ChannelValue& value, const std::string& error);
  void PublishState(const std::string& text);
  void ScheduleExpiry();
  std::string AdapterKind() const;
  std::string ServiceVersion();
  void Log(std::string_view text) const;

  Options options_;
  toolkit::engine::Messenger messenger_;
  toolkit::engine::Tasks tasks_;
  std::shared_ptr<platform::iphlp::IpHelper> ip_;
  std::unique_ptr<LocalMethods> local_;

  toolkit::engine::MethodChannel vpn_channel_;
  toolkit::engine::MethodChannel tray_channel_;
  toolkit::engine::EventChannel state_channel_;
  std::unique_ptr<toolkit::engine::EventSink> state_sink_;
  ChannelValue last_window_state_;
  std::optional<WindowTheme> window_theme_;
  std::string service_version_;
  std::string pipe_version_seen_;

  mutable std::mutex antivirus_mutex_;
  std::vector<std::string> antivirus_names_;  // guarded by antivirus_mutex_
  std::thread antivirus_thread_;

  std::unique_ptr<PipeClient> pipe_;  // none when its thread did not start

  // Delayed tasks check this first, so none runs into a destroyed bridge.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zivo::desktop
