#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory/frame_buffer.h"
#include "base/setting/setting.h"
#include "toolkit/window/backend.h"
#include "toolkit/window/sdl_clipboard.h"
#include "toolkit/window/sdl_library.h"

namespace zivo::window {

namespace {

// Xft.dpi of the X resources, the one DPI of every monitor on X11; none when the server has no
// resources (Xvfb) or no such line.
std::optional<int> XftDpi() {
  Display* display = XOpenDisplay(nullptr);
  if (!display)
    return std::nullopt;
  std::optional<int> dpi;
  if (const char* resources = XResourceManagerString(display)) {
    std::string_view text = resources;
    while (!text.empty()) {
      const auto end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      if (!line.starts_with("Xft.dpi:"))
        continue;
      const double v = std::atof(std::string(line.substr(8)).c_str());
      if (v > 0)
        dpi = static_cast<int>(v + 0.5);
    }
  }
  XCloseDisplay(display);
  return dpi;
}

class SdlBackend;

class SdlWindow final : public Window {
 public:
  SdlWindow(SdlBackend& backend, SDL_Window* window, WindowEvents events)
      : backend_(backend), window_(window), events_(std::move(events)) {
    normal_ = GetBox();
  }
  ~SdlWindow() override;

  Uint32 id() const { return Sdl().GetWindowID(window_); }
  void Handle(const SDL_WindowEvent& e);

  void SetBox(const Box& outer) override {
    const FrameExtents f = Frame();
    Sdl().SetWindowSize(window_, std::max(1, outer.width() - f.left - f.right),
                        std::max(1, outer.height() - f.top - f.bottom));
    Sdl().SetWindowPosition(window_, outer.left + f.left, outer.top + f.top);
    if (!IsMinimised() && !IsMaximised())
      normal_ = outer;
  }
  Box GetBox() const override {
    int x = 0, y = 0, w = 0, h = 0;
    Sdl().GetWindowPosition(window_, &x, &y);
    Sdl().GetWindowSize(window_, &w, &h);
    const FrameExtents f = Frame();
    return {x - f.left, y - f.top, x + w + f.right, y + h + f.bottom};
  }
  Box NormalBox() const override { return normal_; }
  std::pair<int, int> ClientSize() const override {
    int w = 0, h = 0;
    Sdl().GetWindowSize(window_, &w, &h);
    return {w, h};
  }
  void Show() override {
    visible_ = true;
    Sdl().ShowWindow(window_);
  }
  void Hide() override {
    visible_ = false;
    Sdl().HideWindow(window_);
  }
  void Restore() override { Sdl().RestoreWindow(window_); }
  void Raise() override {
    Sdl().RaiseWindow(window_);
    Sdl().SetWindowInputFocus(window_);
  }
  bool IsVisible() const override { return visible_; }
  bool IsMinimised() const override { return Sdl().GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED; }
  bool IsMaximised() const override { return Sdl().GetWindowFlags(window_) & SDL_WINDOW_MAXIMIZED; }
  bool IsFocused() const override {
    return visible_ && (Sdl().GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS);
  }
  int Dpi() const override;
  FrameExtents Frame() const override {
    int top = 0, left = 0, bottom = 0, right = 0;
    if (Sdl().GetWindowBordersSize(window_, &top, &left, &bottom, &right) != 0)
      return {};
    return {left, top, right, bottom};
  }
  void SetMinimumSize(int width, int height) override {
    const FrameExtents f = Frame();
    Sdl().SetWindowMinimumSize(window_, std::max(1, width - f.left - f.right),
                               std::max(1, height - f.top - f.bottom));
  }
  void SetDark(bool dark) override {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!Sdl().GetWindowWMInfo(window_, &info) || info.subsystem != SDL_SYSWM_X11)
      return;
    Display* d = info.info.x11.display;
    const char* variant = dark ? "dark" : "light";
    XChangeProperty(d, info.info.x11.window, XInternAtom(d, "_GTK_THEME_VARIANT", False),
                    XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(variant),
                    static_cast<int>(std::strlen(variant)));
    XFlush(d);
  }
  void SetIcon(const IconImage& icon) override {
    if (icon.size <= 0)
      return;
    SDL_Surface* s = Sdl().CreateRGBSurfaceWithFormatFrom(
        const_cast<std::uint32_t*>(icon.argb.data()), icon.size, icon.size, 32, icon.size * 4,
        SDL_PIXELFORMAT_ARGB8888);
    if (!s)
      return;
    Sdl().SetWindowIcon(window_, s);
    Sdl().FreeSurface(s);
  }
  void Present(const std::uint32_t* pixels, int width, int height, int stride) override {
    const Box all{0, 0, width, height};
    Upload(pixels, width, height, stride, {&all, 1});
  }
  void PresentDamage(const std::uint32_t* pixels, int width, int height, int stride,
                     const std::vector<Box>& damage) override {
    if (damage.empty())
      return;
    Upload(pixels, width, height, stride, damage);
  }
  std::pair<int, long> LastUpload() const override { return upload_; }
  // The window's surface (X shared memory) is made before the first frame, and a helper fills in
  // its pages while the frame is drawn: their first touch, in the copy of the frame, is dear on
  // some virtual machines.
  void PrepareToPresent() override {
    SettleSurface();
    SDL_Surface* surface = Sdl().GetWindowSurface(window_);
    if (!surface || !surface->pixels)
      return;
    filling_ = surface->pixels;
    base::PopulatePagesSoon(filling_, static_cast<std::size_t>(surface->pitch) * surface->h);
  }
  void SetCursor(PointerShape shape) override {
    SDL_SystemCursor id = SDL_SYSTEM_CURSOR_ARROW;
    if (shape == PointerShape::hand)
      id = SDL_SYSTEM_CURSOR_HAND;
    else if (shape == PointerShape::ibeam)
      id = SDL_SYSTEM_CURSOR_IBEAM;
    if (!cursors_[id])
      cursors_[id] = Sdl().CreateSystemCursor(id);
    Sdl().SetCursor(cursors_[id]);
  }
  void SetTextInput(std::optional<Box> caret) override {
    if (!caret) {
      Sdl().StopTextInput();
      return;
    }
    SDL_Rect r{caret->left, caret->top, caret->width(), caret->height()};
    Sdl().SetTextInputRect(&r);
    if (!Sdl().IsTextInputActive())
      Sdl().StartTextInput();
  }
  void Input(const InputEvent& e) {
    if (events_.input)
      events_.input(e);
  }

 private:
  // The frame goes into the window's own surface, which SDL puts on the screen with X shared
  // memory where it can: no renderer, and with it no GL library or its threads, only the
  // changed rectangles copied and sent. A surface SDL made anew (after a resize) holds nothing
  // of the last frame, so it gets the whole frame.
  void Upload(const std::uint32_t* pixels, int width, int height, int stride,
              std::span<const Box> boxes) {
    SettleSurface();
    SDL_Surface* surface = Sdl().GetWindowSurface(window_);
    if (!surface)
      return;
    const Box whole{0, 0, width, height};
    if (surface != surface_ || width != frame_w_ || height != frame_h_)
      boxes = {&whole, 1};
    surface_ = surface;
    frame_w_ = width;
    frame_h_ = height;
    const int w = std::min(width, surface->w), h = std::min(height, surface->h);
    const bool same = surface->format->BytesPerPixel == 4 && surface->format->Rmask == 0xFF0000 &&
                      surface->format->Gmask == 0xFF00 && surface->format->Bmask == 0xFF;
    rects_.clear();
    upload_ = {0, 0};
    if (SDL_MUSTLOCK(surface) && Sdl().LockSurface(surface) != 0)
      return;
    for (const Box& b : boxes) {
      const int l = std::clamp(b.left, 0, w), t = std::clamp(b.top, 0, h);
      const int r = std::clamp(b.right, 0, w), btm = std::clamp(b.bottom, 0, h);
      if (r <= l || btm <= t)
        continue;
      const auto* from = reinterpret_cast<const unsigned char*>(pixels) +
                         static_cast<std::ptrdiff_t>(t) * stride +
                         static_cast<std::ptrdiff_t>(l) * 4;
      auto* to = static_cast<unsigned char*>(surface->pixels) +
                 static_cast<std::ptrdiff_t>(t) * surface->pitch +
                 static_cast<std::ptrdiff_t>(l) * surface->format->BytesPerPixel;
      if (same) {
        // The window is opaque: the alpha byte is the server's to ignore.
        for (int y = t; y < btm; ++y, from += stride, to += surface->pitch)
          std::memcpy(to, from, static_cast<std::size_t>(r - l) * 4);
      } else {
        Sdl().ConvertPixels(r - l, btm - t, SDL_PIXELFORMAT_ARGB8888, from, stride,
                            surface->format->format, to, surface->pitch);
      }
      rects_.push_back({l, t, r - l, btm - t});
      upload_.second += static_cast<long>(r - l) * (btm - t);
    }
    if (SDL_MUSTLOCK(surface))
      Sdl().UnlockSurface(surface);
    upload_.first = static_cast<int>(rects_.size());
    if (rects_.empty())
      return;
    Sdl().UpdateWindowSurfaceRects(window_, rects_.data(), static_cast<int>(rects_.size()));
    CountPresent();
  }

  // The system lost the window's pixels: the surface still holds the last frame.
  void Redraw() {
    SettleSurface();
    if (surface_ && Sdl().GetWindowSurface(window_) == surface_) {
      Sdl().UpdateWindowSurface(window_);
      CountPresent();
    }
  }

  // SDL may free the surface in any call that asks for it (or in the window's end): the helper
  // is done with its pages before.
  void SettleSurface() {
    if (filling_)
      base::SettlePages(std::exchange(filling_, nullptr));
  }

  SdlBackend& backend_;
  SDL_Window* window_;
  void* filling_ = nullptr;         // the surface's pixels while a helper may be filling them in
  SDL_Surface* surface_ = nullptr;  // the window's surface the last frame went into
  int frame_w_ = 0;
  int frame_h_ = 0;
  std::vector<SDL_Rect> rects_;
  std::pair<int, long> upload_{0, 0};
  std::map<int, SDL_Cursor*> cursors_;
  WindowEvents events_;
  Box normal_;
  bool visible_ = false;
  int display_ = -1;
};

class SdlBackend final : public WindowBackend {
 public:
  explicit SdlBackend(int dpi) : dpi_(dpi) {}
  ~SdlBackend() override { Sdl().Quit(); }

  bool headless() const override { return false; }
  std::vector<Monitor> Monitors() const override {
    std::vector<Monitor> out;
    const int n = Sdl().GetNumVideoDisplays();
    for (int i = 0; i < n; ++i) {
      SDL_Rect b, u;
      if (Sdl().GetDisplayBounds(i, &b) != 0)
        continue;
      if (Sdl().GetDisplayUsableBounds(i, &u) != 0)
        u = b;
      out.push_back({{b.x, b.y, b.x + b.w, b.y + b.h}, {u.x, u.y, u.x + u.w, u.y + u.h}, dpi_});
    }
    return out;
  }
  std::unique_ptr<Window> CreateWindow(const std::string& title, const Box& outer,
                                       WindowEvents events) override {
    SDL_Window* w = Sdl().CreateWindow(title.c_str(), outer.left, outer.top, outer.width(),
                                       outer.height(), SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
    if (!w) {
      std::fprintf(stderr, "[zivo] SDL_CreateWindow: %s\n", Sdl().GetError());
      return nullptr;
    }
    auto window = std::make_unique<SdlWindow>(*this, w, std::move(events));
    windows_[window->id()] = window.get();
    if (fd_ < 0) {
      SDL_SysWMinfo info;
      SDL_VERSION(&info.version);
      if (Sdl().GetWindowWMInfo(w, &info) && info.subsystem == SDL_SYSWM_X11)
        fd_ = ConnectionNumber(info.info.x11.display);
    }
    return window;
  }
  int EventFd() const override { return fd_; }
  void DrainEvents() override {
    Sdl().PumpEvents();
    SDL_Event e;
    while (Sdl().PollEvent(&e)) {
      if (e.type == SDL_WINDOWEVENT) {
        auto it = windows_.find(e.window.windowID);
        if (it != windows_.end())
          it->second->Handle(e.window);
        continue;
      }
      HandleInput(e);
    }
  }
  Clipboard& clipboard() override { return clipboard_; }

  void Forget(Uint32 id) { windows_.erase(id); }
  void HandleInput(const SDL_Event& e);
  int dpi() const { return dpi_; }

 private:
  int dpi_;
  int fd_ = -1;
  std::map<Uint32, SdlWindow*> windows_;
  SdlClipboard clipboard_;
};

SdlWindow::~SdlWindow() {
  SettleSurface();
  backend_.Forget(id());
  for (auto& [shape, cursor] : cursors_)
    Sdl().FreeCursor(cursor);
  Sdl().DestroyWindow(window_);
}

namespace {

// The view layer's name of a key; "" for keys it does not name.
std::string KeyName(SDL_Keycode k) {
  switch (k) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return "Enter";
    case SDLK_TAB:
      return "Tab";
    case SDLK_BACKSPACE:
      return "Backspace";
    case SDLK_DELETE:
      return "Delete";
    case SDLK_ESCAPE:
      return "Escape";
    case SDLK_LEFT:
      return "ArrowLeft";
    case SDLK_RIGHT:
      return "ArrowRight";
    case SDLK_UP:
      return "ArrowUp";
    case SDLK_DOWN:
      return "ArrowDown";
    case SDLK_HOME:
      return "Home";
    case SDLK_END:
      return "End";
    case SDLK_PAGEUP:
      return "PageUp";
    case SDLK_PAGEDOWN:
      return "PageDown";
    case SDLK_SPACE:
      return " ";
    default:
      break;
  }
  if (k >= 0x20 && k < 0x7F)
    return std::string(1, static_cast<char>(k));  // letters come lower-case
  if (k >= SDLK_F1 && k <= SDLK_F12)
    return "F" + std::to_string(k - SDLK_F1 + 1);
  return "";
}

}  // namespace

void SdlBackend::HandleInput(const SDL_Event& e) {
  Uint32 id = 0;
  InputEvent in;
  switch (e.type) {
    case SDL_MOUSEMOTION:
      id = e.motion.windowID;
      in = {.kind = InputEvent::Kind::move, .x = double(e.motion.x), .y = double(e.motion.y)};
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (e.button.button != SDL_BUTTON_LEFT)
        return;
      id = e.button.windowID;
      in = {.kind = e.type == SDL_MOUSEBUTTONDOWN ? InputEvent::Kind::down : InputEvent::Kind::up,
            .x = double(e.button.x),
            .y = double(e.button.y)};
      break;
    case SDL_MOUSEWHEEL: {
      id = e.wheel.windowID;
      int x = 0, y = 0;
      Sdl().GetMouseState(&x, &y);
      // One notch is three lines of about 16 px; SDL's y is positive away from the user.
      in = {.kind = InputEvent::Kind::wheel,
            .x = double(x),
            .y = double(y),
            .wheel_dy = -48.0 * e.wheel.y};
      break;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      id = e.key.windowID;
      const Uint16 mod = e.key.keysym.mod;
      in = {.kind = e.type == SDL_KEYDOWN ? InputEvent::Kind::key_down : InputEvent::Kind::key_up,
            .key = KeyName(e.key.keysym.sym),
            .ctrl = (mod & KMOD_CTRL) != 0,
            .shift = (mod & KMOD_SHIFT) != 0,
            .alt = (mod & KMOD_ALT) != 0,
            .meta = (mod & KMOD_GUI) != 0,
            .repeat = e.key.repeat != 0};
      if (in.key.empty())
        return;
      break;
    }
    case SDL_TEXTINPUT:
      id = e.text.windowID;
      in = {.kind = InputEvent::Kind::text, .text = e.text.text};
      break;
    case SDL_TEXTEDITING:
      id = e.edit.windowID;
      in = {.kind = InputEvent::Kind::preedit, .text = e.edit.text};
      // SDL counts the caret in characters; the layer wants bytes.
      for (int chars = 0; in.cursor < static_cast<int>(in.text.size()) && chars < e.edit.start;
           ++chars) {
        ++in.cursor;
        while (in.cursor < static_cast<int>(in.text.size()) && (in.text[in.cursor] & 0xC0) == 0x80)
          ++in.cursor;
      }
      break;
    default:
      return;
  }
  auto it = windows_.find(id);
  if (it != windows_.end())
    it->second->Input(in);
}

int SdlWindow::Dpi() const {
  return backend_.dpi();
}

void SdlWindow::Handle(const SDL_WindowEvent& e) {
  switch (e.event) {
    case SDL_WINDOWEVENT_CLOSE:
      if (events_.close)
        events_.close();
      break;
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_HIDDEN:
    case SDL_WINDOWEVENT_MINIMIZED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_FOCUS_GAINED:
    case SDL_WINDOWEVENT_FOCUS_LOST:
      if (e.event == SDL_WINDOWEVENT_SHOWN)
        visible_ = true;
      if (e.event == SDL_WINDOWEVENT_HIDDEN)
        visible_ = false;
      if (events_.state_changed)
        events_.state_changed();
      break;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      if (!IsMinimised() && !IsMaximised())
        normal_ = GetBox();
      if (events_.resized)
        events_.resized();
      break;
    case SDL_WINDOWEVENT_MOVED: {
      if (!IsMinimised() && !IsMaximised())
        normal_ = GetBox();
      const int display = Sdl().GetWindowDisplayIndex(window_);
      if (display_ >= 0 && display != display_ && events_.dpi_changed)
        events_.dpi_changed();
      display_ = display;
      break;
    }
    case SDL_WINDOWEVENT_LEAVE:
      Input({.kind = InputEvent::Kind::leave});
      break;
    case SDL_WINDOWEVENT_EXPOSED:
      Redraw();
      if (events_.exposed)
        events_.exposed();
      break;
    default:
      break;
  }
}

}  // namespace

std::unique_ptr<WindowBackend> OpenWindowBackend(const std::function<void()>& meanwhile) {
  ModelBackend::Options model;
  if (auto png = base::Setting("ZIVO_FRAME_PNG"))
    model.frame_png = *png;
  // Without a window the program runs on the model; the reason goes to standard error.
  auto headless = [&](const std::string& why) -> std::unique_ptr<WindowBackend> {
    if (!why.empty())
      std::fprintf(stderr, "[zivo] %s: running headless\n", why.c_str());
    if (meanwhile)
      meanwhile();
    return std::make_unique<ModelBackend>(std::move(model));
  };
  if (base::Setting("ZIVO_HEADLESS") == "1")
    return headless("");
  std::string why;
  const SdlLibrary* sdl = LoadSdl(&why);
  if (!sdl)
    return headless("no window: SDL2 cannot be loaded (" + why +
                    "); the window needs the Debian package libsdl2-2.0-0");
  sdl->SetHint(SDL_HINT_VIDEODRIVER, "x11");
  // A close is the host's to handle (to the tray), never a quit; the host owns SIGINT and SIGTERM.
  sdl->SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  sdl->SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  sdl->SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  // The window's surface is X shared memory (or plain X images), never a texture of a GL
  // renderer: SDL would otherwise make a GL context even to learn that there is no GPU, and under
  // a software GL that brings a library of its own and a pool of threads to the program.
  sdl->SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // SDL's first initialisation loads the libraries it opens itself (its session bus client); its
  // video then mostly talks to the X server and reads the input method's tables, which is when
  // the caller's work may go on beside it.
  if (sdl->Init(SDL_INIT_EVENTS) != 0)
    return headless(std::string("no display (") + sdl->GetError() + ")");
  if (meanwhile)
    meanwhile();
  if (sdl->InitSubSystem(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "[zivo] no display (%s): running headless\n", sdl->GetError());
    sdl->Quit();
    return std::make_unique<ModelBackend>(std::move(model));
  }
  return std::make_unique<SdlBackend>(XftDpi().value_or(96));
}

}  // namespace zivo::window
