// The program's icon in the notification area: a status dot over the program icon, a tooltip
// with the status and the server, a menu with the commands that fit the state, and balloons. It
// knows nothing of the VPN: the application sends the state, the server and every menu text
// ("updateTray"), and the user's choices go back as commands. Holds no window and no bus of its
// own: a TrayBackend shows it.
//
// UI thread only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "desktop/tray/tray_backend.h"
#include "toolkit/window/backend.h"

namespace zivo::desktop {

// A command name ("open", "connect", "disconnect", "pause", "quit") and its value (the minutes
// of "pause", else 0).
using TrayCommandCallback = std::function<void(const std::string& command, int value)>;

class TrayIcon {
 public:
  // Adds the icon at once, grey.
  TrayIcon(TrayBackend& backend, TrayCommandCallback command);
  ~TrayIcon();  // removes an added icon
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void AddIcon();
  void RefreshIcon();
  // An empty state is "off".
  void SetTrayStatus(std::string state, std::string server, std::map<std::string, std::string> labels);
  void ShowBalloon(const std::string& title, const std::string& text);
  void RemoveIcon();

  // The label under `key` when it is there and not empty, else `fallback`.
  std::string TrayLabel(const std::string& key, const std::string& fallback) const;
  std::string Tooltip() const;
  std::vector<TrayMenuItem> Menu() const;
  // Runs the command of a chosen menu item; other ids do nothing.
  void RunMenuItem(int id);

  bool added() const { return added_; }
  const std::string& state() const { return state_; }

 private:
  TrayView View() const;

  TrayBackend& backend_;
  TrayCommandCallback command_;
  bool added_ = false;
  std::string state_ = "off";
  std::string server_;
  std::map<std::string, std::string> labels_;
};

// The program icon (resource 101), our own design, at `size` pixels; straight alpha.
window::IconImage ProgramIcon(int size);

// The program icon at `size` with the status dot of `state` in its lower right corner.
window::IconImage MakeBadgeIcon(const std::string& state, int size);

// The dot's colour for a state, 0xRRGGBB.
std::uint32_t DotColor(const std::string& state);

}  // namespace zivo::desktop
