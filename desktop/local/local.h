// The "vpnapp/vpn" methods the desktop program answers itself, because they concern the PC and
// the signed-in user rather than the tunnel: facts about the program and the machine, protected
// storage for the user, links, the clipboard, the service's state and its elevated start, the
// autostart entry, the window's theme and state, the tray, and quitting.
//
// Every local answer is a success: failures show as false or null, and arguments of the wrong
// kind count as missing (an empty string, false, 0). The methods only a phone host provides are
// answered as not implemented. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "platform/dpapi/dpapi.h"
#include "platform/process/detached.h"
#include "platform/registry/registry.h"
#include "platform/scm/manager.h"
#include "platform/sysinfo/sysinfo.h"
#include "toolkit/engine/channel_value.h"
#include "toolkit/engine/codec.h"
#include "toolkit/window/clipboard.h"

namespace zivo::desktop {

using toolkit::engine::ChannelValue;
using toolkit::engine::MethodResponse;

// The program's version text, the service's build setting: "0.7.3+48".
std::string_view ProgramVersion();

// The current user's keys and values.
inline constexpr std::string_view kProductKey = "Software\\Zivo";
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "Zivo";
inline constexpr std::string_view kAutostartSet = "AutostartSet";

// The autostart entry's command for the program at `path`: the path in double quotes, escaped as
// a desktop entry's Exec value wants it (", `, $ and \ behind a backslash, then every backslash
// doubled, % as %%), then " --tray". None for a path with a control character, which no entry
// line can carry.
std::optional<std::string> AutostartCommand(std::string_view path);

// The main window's theme, colours in the system's order 0x00BBGGRR.
struct WindowTheme {
  bool dark = false;
  std::uint32_t caption = 0;
  std::uint32_t text = 0;
  bool operator==(const WindowTheme&) const = default;
};
// From setWindowTheme's arguments: "dark" and the ARGB "color" (an int32 with its sign, or an
// int64; any other kind is 0).
WindowTheme ThemeFromArgs(const ChannelValue& args);

class LocalMethods {
 public:
  struct Options {
    // The program's own executable: the autostart entry names it, and zivo-svc lies beside it.
    std::string program_path;
    platform::registry::Registry* registry = nullptr;
    const platform::dpapi::Scope* seal_scope = &platform::dpapi::UserScope();
    window::Clipboard* clipboard = nullptr;  // none: share answers false
    // Run with the URL as their one argument, and with "<folder>/zivo-svc start".
    std::string url_opener;
    std::string elevate;
    std::function<base::Result<int>(const platform::process::DetachedSpec&)> start_detached =
        platform::process::StartDetached;
    std::function<base::Result<std::unique_ptr<platform::scm::Manager>>()> connect_scm =
        platform::scm::Connect;
    platform::sysinfo::Roots roots;
    std::function<void(std::string_view)> log;

    // What the channel bridge holds.
    std::function<std::string()> service_version;
    std::function<std::vector<std::string>()> antivirus_names;
    std::function<ChannelValue()> window_state;
    std::function<void(const WindowTheme&)> store_window_theme;
    std::function<void()> quit;
    // The notification-area icon's; none: updateTray and notify only answer null.
    std::function<void(const std::string& state, const std::string& server,
                       std::map<std::string, std::string> labels)>
        update_tray;
    std::function<void(const std::string& title, const std::string& text)> notify;
  };

  // ZIVO_URL_OPENER (default /usr/bin/xdg-open) and ZIVO_ELEVATE (default /usr/bin/pkexec), read
  // now; the rest default as above.
  static Options FromEnvironment(Options options);

  explicit LocalMethods(Options options);

  using Reply = std::function<void(const MethodResponse&)>;
  // Answers `method` through `reply` (once) and returns true, or returns false and leaves it to
  // the service.
  bool HandleLocally(std::string_view method, const ChannelValue& args, const Reply& reply);

  // The first run's autostart: when "AutostartSet" is not a DWORD 1 or more and zivo-svc lies
  // beside the program, the entry is turned on and "AutostartSet" becomes 1. Registry failures
  // are logged: the step runs again at the next start.
  void FirstRunAutostart();
  // Writes or deletes the Run value "Zivo"; true when done (a value that was not there is done),
  // a failure logged. "setAutostart" answers true only when this and "AutostartSet" are written.
  bool ApplyAutostart(bool on);

  ChannelValue AppInfo() const;
  std::optional<std::string> Seal(std::string text) const;
  std::optional<std::string> Unseal(std::string_view box) const;
  bool OpenUrl(std::string_view url) const;
  std::string ServiceStatus() const;
  bool RepairService() const;
  bool GetAutostart() const;

 private:
  std::string ProgramFolder() const;
  // True when written; a failure is logged.
  bool SetProductDword(std::string_view name, std::uint32_t value);
  bool Start(const std::string& program, std::vector<std::string> argv,
             std::string_view step) const;
  void Log(std::string_view text) const;

  Options options_;
};

}  // namespace zivo::desktop
