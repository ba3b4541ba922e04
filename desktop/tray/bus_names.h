// The names the notification area speaks on the session bus, as the desktops' published bus
// interfaces of the item, its watcher, the exported menu and the notifications service fix
// them. The item and tools/tray-watcher (its peer in tests) both use them.
#pragma once

namespace zivo::desktop::bus {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
inline constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kNotifications = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

}  // namespace zivo::desktop::bus
