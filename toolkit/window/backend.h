// The windows of the desktop program: a WindowBackend lists the monitors and makes windows; a
// Window is one top-level window that shows the engine's frames. Two forms behind one interface:
// SDL2 on an X11 display, and a model (monitors, work areas, DPI in memory) for headless runs and
// tests. Sizes and positions are physical pixels of the outer window; a Window reports what the
// user or the window manager did through WindowEvents, each as it happens.
//
// UI thread only. Events are delivered from DrainEvents (SDL2) or from the model's user actions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/window/clipboard.h"
#include "toolkit/window/placement.h"

namespace zivo::window {

// Pointer, wheel, key, text and preedit input in the client area; positions in physical pixels.
struct InputEvent {
  enum class Kind { move, down, up, wheel, leave, key_down, key_up, text, preedit };
  Kind kind = Kind::move;
  double x = 0, y = 0;
  double wheel_dy = 0;  // physical pixels, positive moves the content up
  std::string key;      // the view layer's key names: "Enter", "Tab", "ArrowLeft", "a" ...
  bool ctrl = false, shift = false, alt = false, meta = false, repeat = false;
  std::string text;  // committed text, or the preedit
  int cursor = 0;    // byte offset of the caret in the preedit
};

enum class PointerShape { arrow, hand, ibeam };

struct WindowEvents {
  std::function<void()> close;          // the user asked to close (title bar, Alt+F4, a peer)
  std::function<void()> state_changed;  // shown, hidden, minimised, maximised, restored, focus
  std::function<void()> resized;        // the outer size changed
  std::function<void()> dpi_changed;    // the window went to a monitor of another DPI
  std::function<void()> exposed;        // the system lost the window's pixels
  std::function<void(const InputEvent&)> input;
};

// Straight-alpha ARGB pixels, row by row.
struct IconImage {
  int size = 0;
  std::vector<std::uint32_t> argb;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual void SetBox(const Box& outer) = 0;
  virtual Box GetBox() const = 0;
  // The last outer box while the window was neither minimised nor maximised.
  virtual Box NormalBox() const = 0;
  virtual std::pair<int, int> ClientSize() const = 0;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Restore() = 0;  // out of minimised or maximised
  virtual void Raise() = 0;    // to the front, with the focus
  virtual bool IsVisible() const = 0;
  virtual bool IsMinimised() const = 0;
  virtual bool IsMaximised() const = 0;
  virtual bool IsFocused() const = 0;

  virtual int Dpi() const = 0;
  virtual FrameExtents Frame() const = 0;
  // The room of the invisible resize border that may lie outside the work area.
  virtual int BorderMargin() const { return 0; }
  virtual void SetMinimumSize(int width, int height) = 0;
  virtual void SetDark(bool dark) = 0;
  virtual void SetIcon(const IconImage& icon) = 0;

  // Shows a frame of premultiplied ARGB32 pixels (stride in bytes) in the client area.
  virtual void Present(const std::uint32_t* pixels, int width, int height, int stride) = 0;
  // The same frame where only `damage` (device pixels) changed since the last one: only those
  // areas are uploaded. Nothing is presented for no damage.
  virtual void PresentDamage(const std::uint32_t* pixels, int width, int height, int stride,
                             const std::vector<Box>& damage) {
    if (!damage.empty())
      Present(pixels, width, height, stride);
  }
  // The first frame is on its way: whatever presenting it needs may be made now, so that the
  // present itself is quick.
  virtual void PrepareToPresent() {}
  // How many rectangles and pixels the last present uploaded.
  virtual std::pair<int, long> LastUpload() const { return {0, 0}; }
  // How many times the window put a frame on the screen (a repaint of lost pixels included).
  std::uint64_t FramesPresented() const { return presented_; }
  virtual void SetCursor(PointerShape shape) { (void)shape; }
  // Text input at `caret` (client pixels) while one is given; none ends it.
  virtual void SetTextInput(std::optional<Box> caret) { (void)caret; }

 protected:
  // Each present adds one. With ZIVO_FRAME_COUNT=PATH the process's count of frames presented
  // is kept in that file as a decimal line, for a watcher outside the program (benchmarks,
  // tests); ignored in a set-group-id or set-user-id program.
  void CountPresent();

 private:
  std::uint64_t presented_ = 0;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;

  virtual bool headless() const = 0;
  virtual std::vector<Monitor> Monitors() const = 0;
  // A hidden window with `title` at `outer`.
  virtual std::unique_ptr<Window> CreateWindow(const std::string& title, const Box& outer,
                                               WindowEvents events) = 0;
  // A descriptor that is readable while events wait (-1: none; events come from elsewhere), and
  // the call that delivers them.
  virtual int EventFd() const { return -1; }
  virtual void DrainEvents() {}
  virtual Clipboard& clipboard() = 0;
};

// SDL2 with its X11 driver, or, when ZIVO_HEADLESS=1 or SDL's video cannot start (SDL2's library
// missing included), the model with one 1920 × 1080 monitor at 96 DPI; its windows write each
// presented frame to ZIVO_FRAME_PNG when that is set. The reason for falling back goes to
// standard error. `meanwhile` runs once on the way, while SDL's video starts, for work that can
// overlap it (it should hand that work to a thread of its own).
std::unique_ptr<WindowBackend> OpenWindowBackend(const std::function<void()>& meanwhile = {});

// --- the model ---

class ModelWindow;

class ModelBackend final : public WindowBackend {
 public:
  struct Options {
    std::vector<Monitor> monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 96}};
    std::string frame_png;  // where each presented frame goes as a PNG, "" for nowhere
  };
  explicit ModelBackend(Options options) : options_(std::move(options)) {}
  ModelBackend() : ModelBackend(Options{}) {}

  bool headless() const override { return true; }
  std::vector<Monitor> Monitors() const override { return options_.monitors; }
  void SetMonitors(std::vector<Monitor> monitors) { options_.monitors = std::move(monitors); }
  std::unique_ptr<Window> CreateWindow(const std::string& title, const Box& outer,
                                       WindowEvents events) override;
  Clipboard& clipboard() override { return clipboard_; }

  // The last window made, for tests to act as the user.
  ModelWindow* last_window() const { return last_; }

 private:
  friend class ModelWindow;
  Options options_;
  MemoryClipboard clipboard_;
  ModelWindow* last_ = nullptr;
};

class ModelWindow final : public Window {
 public:
  ModelWindow(ModelBackend& backend, std::string title, const Box& outer, WindowEvents events);
  ~ModelWindow() override;

  void SetBox(const Box& outer) override;
  Box GetBox() const override { return box_; }
  Box NormalBox() const override { return normal_; }
  std::pair<int, int> ClientSize() const override { return {box_.width(), box_.height()}; }
  void Show() override;
  void Hide() override;
  void Restore() override;
  void Raise() override;
  bool IsVisible() const override { return visible_; }
  bool IsMinimised() const override { return minimised_; }
  bool IsMaximised() const override { return maximised_; }
  bool IsFocused() const override { return focused_; }
  int Dpi() const override;
  FrameExtents Frame() const override { return {}; }
  void SetMinimumSize(int width, int height) override { minimum_ = {width, height}; }
  void SetDark(bool dark) override { dark_ = dark; }
  void SetIcon(const IconImage& icon) override { icon_ = icon; }
  void Present(const std::uint32_t* pixels, int width, int height, int stride) override;

  // What the user or the window manager does.
  void UserClose();
  void UserMinimise();
  void UserMaximise();
  void UserResize(const Box& outer);  // a drag of the frame: the minimum size holds
  void UserFocus(bool focused);

  const std::string& title() const { return title_; }
  std::pair<int, int> minimum() const { return minimum_; }
  bool dark() const { return dark_; }
  const IconImage& icon() const { return icon_; }
  int presents() const { return presents_; }

 private:
  void Changed();

  ModelBackend& backend_;
  std::string title_;
  WindowEvents events_;
  Box box_;
  Box normal_;
  std::pair<int, int> minimum_{0, 0};
  bool visible_ = false;
  bool minimised_ = false;
  bool maximised_ = false;
  bool focused_ = false;
  bool dark_ = false;
  IconImage icon_;
  int presents_ = 0;
};

}  // namespace zivo::window
