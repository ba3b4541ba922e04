// The desktop program's main window on a WindowBackend: placement restored from the saved point,
// the clamp to the work area after each resize and show, close to the notification area (the
// application told once ever), the quit and destroy steps, the stored title-bar theme, and the
// engine's newest frame shown in it. The host gives it what it needs of the registry and the
// channels as hooks, so it knows neither.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/window/backend.h"

namespace zivo::window {

struct MainWindowHooks {
  // "X" and "Y" of the saved placement; none unless both were read.
  std::function<std::optional<std::pair<int, int>>()> load_position;
  std::function<void(int x, int y)> save_position;  // failures are the hook's to ignore
  // "HiddenToastShown": false when missing or unreadable.
  std::function<bool()> hidden_toast_shown;
  std::function<void()> set_hidden_toast_shown;
  // The close went to the notification area and the notice was never given: the application is
  // asked to give it ("hiddenToTray"). `shown` runs once it answered that it heard the ask; until
  // then (no bridge yet, or the application has no listener: its launch and intro screens) the
  // notice counts as not given, and the next close asks again.
  std::function<void(std::function<void()> shown)> hidden_to_tray;
  // Posts the window-state check (SendWindowStateIfChanged), so that the change lands first.
  std::function<void()> state_changed;
  // The client area's new logical size and ratio, for the engine's view.
  std::function<void(double width, double height, double ratio)> view_size;
  // Runs before the window goes at quit: the notification-area icon is removed first.
  std::function<void()> before_destroy;
  // The window is gone: the loop may end.
  std::function<void()> destroyed;
  // Pointer, key and text input in the client area (physical pixels).
  std::function<void(const InputEvent&)> input;
};

// The title-bar theme shared by every window: dark flag, caption and text colours (0x00BBGGRR).
struct WindowTheme {
  std::uint32_t dark = 1;
  std::uint32_t caption = 0x001B1817;  // RGB 23, 24, 27
  std::uint32_t text = 0x00F4F2F1;     // RGB 241, 242, 244
};

// Whether the arguments (the program's name left out) ask to start hidden: one of them is exactly
// "--tray".
bool StartsHidden(std::span<const char* const> args);

class MainWindow {
 public:
  // Makes the window hidden at its restored placement; none when the backend cannot.
  static std::unique_ptr<MainWindow> Create(WindowBackend& backend, const std::string& title,
                                            bool start_hidden, MainWindowHooks hooks);
  ~MainWindow();

  // The engine drew its first frame: show the window unless started hidden.
  void OnFirstFrame();
  void ShowAndRaise();
  // The close step (the title bar's button, WM_DELETE_WINDOW).
  void OnClose();
  // The application asked to quit: placement saved, icon removed (before_destroy), window gone.
  void OnQuitRequested();
  void SaveWindowPlacement();
  // Shows a frame of the engine's view; with `damage`, only those boxes changed.
  void Present(const std::uint32_t* pixels, int width, int height, int stride,
               const std::optional<std::vector<Box>>& damage = std::nullopt);
  // Resize and show put the window back within the work area.
  bool ClampNow();
  // Tells view_size the client area now.
  void TellViewSize();

  bool visible() const;  // visible and not minimised
  bool active() const;   // visible and focused
  bool quitting() const { return quitting_; }
  Window* window() const { return window_.get(); }
  double ratio() const;

  static void StoreWindowTheme(MainWindow* window, WindowTheme theme);
  static const WindowTheme& StoredTheme();
  void ApplyWindowTheme();

 private:
  MainWindow(WindowBackend& backend, bool start_hidden, MainWindowHooks hooks);
  void OnResized();
  void StateChanged();
  void UpdateMinimumSize();

  WindowBackend& backend_;
  bool start_hidden_;
  MainWindowHooks hooks_;
  std::unique_ptr<Window> window_;
  bool quitting_ = false;
  bool clamping_ = false;
};

}  // namespace zivo::window
