#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "toolkit/window/backend.h"
#include "toolkit/window/sdl_clipboard.h"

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
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    normal_ = GetBox();
  }
  ~SdlWindow() override;

  Uint32 id() const { return SDL_GetWindowID(window_); }
  void Handle(const SDL_WindowEvent& e);

  void SetBox(const Box& outer) override {
    const FrameExtents f = Frame();
    SDL_SetWindowSize(window_, std::max(1, outer.width() - f.left - f.right),
                      std::max(1, outer.height() - f.top - f.bottom));
    SDL_SetWindowPosition(window_, outer.left + f.left, outer.top + f.top);
    if (!IsMinimised() && !IsMaximised())
      normal_ = outer;
  }
  Box GetBox() const override {
    int x = 0, y = 0, w = 0, h = 0;
    SDL_GetWindowPosition(window_, &x, &y);
    SDL_GetWindowSize(window_, &w, &h);
    const FrameExtents f = Frame();
    return {x - f.left, y - f.top, x + w + f.right, y + h + f.bottom};
  }
  Box NormalBox() const override { return normal_; }
  std::pair<int, int> ClientSize() const override {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    return {w, h};
  }
  void Show() override {
    visible_ = true;
    SDL_ShowWindow(window_);
  }
  void Hide() override {
    visible_ = false;
    SDL_HideWindow(window_);
  }
  void Restore() override { SDL_RestoreWindow(window_); }
  void Raise() override {
    SDL_RaiseWindow(window_);
    SDL_SetWindowInputFocus(window_);
  }
  bool IsVisible() const override { return visible_; }
  bool IsMinimised() const override { return SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED; }
  bool IsMaximised() const override { return SDL_GetWindowFlags(window_) & SDL_WINDOW_MAXIMIZED; }
  bool IsFocused() const override {
    return visible_ && (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS);
  }
  int Dpi() const override;
  FrameExtents Frame() const override {
    int top = 0, left = 0, bottom = 0, right = 0;
    if (SDL_GetWindowBordersSize(window_, &top, &left, &bottom, &right) != 0)
      return {};
    return {left, top, right, bottom};
  }
  void SetMinimumSize(int width, int height) override {
    const FrameExtents f = Frame();
    SDL_SetWindowMinimumSize(window_, std::max(1, width - f.left - f.right),
                             std::max(1, height - f.top - f.bottom));
  }
  void SetDark(bool dark) override {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window_, &info) || info.subsystem != SDL_SYSWM_X11)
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
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<std::uint32_t*>(icon.argb.data()), icon.size, icon.size, 32, icon.size * 4,
        SDL_PIXELFORMAT_ARGB8888);
    if (!s)
      return;
    SDL_SetWindowIcon(window_, s);
    SDL_FreeSurface(s);
  }
  void Present(const std::uint32_t* pixels, int width, int height, int stride) override {
    if (!renderer_)
      return;
    if (!texture_ || width != texture_w_ || height != texture_h_) {
      if (texture_)
        SDL_DestroyTexture(texture_);
      texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888,
                                   SDL_TEXTUREACCESS_STREAMING, width, height);
      texture_w_ = width;
      texture_h_ = height;
      if (!texture_)
        return;
      SDL_SetTextureBlendMode(texture_, SDL_BLENDMODE_NONE);
    }
    SDL_UpdateTexture(texture_, nullptr, pixels, stride);
    Redraw();
  }

 private:
  void Redraw() {
    if (!texture_)
      return;
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    const SDL_Rect dst{0, 0, texture_w_, texture_h_};
    SDL_RenderCopy(renderer_, texture_, nullptr, &dst);
    SDL_RenderPresent(renderer_);
  }

  SdlBackend& backend_;
  SDL_Window* window_;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  int texture_w_ = 0;
  int texture_h_ = 0;
  WindowEvents events_;
  Box normal_;
  bool visible_ = false;
  int display_ = -1;
};

class SdlBackend final : public WindowBackend {
 public:
  explicit SdlBackend(int dpi) : dpi_(dpi) {}
  ~SdlBackend() override { SDL_Quit(); }

  bool headless() const override { return false; }
  std::vector<Monitor> Monitors() const override {
    std::vector<Monitor> out;
    const int n = SDL_GetNumVideoDisplays();
    for (int i = 0; i < n; ++i) {
      SDL_Rect b, u;
      if (SDL_GetDisplayBounds(i, &b) != 0)
        continue;
      if (SDL_GetDisplayUsableBounds(i, &u) != 0)
        u = b;
      out.push_back({{b.x, b.y, b.x + b.w, b.y + b.h}, {u.x, u.y, u.x + u.w, u.y + u.h}, dpi_});
    }
    return out;
  }
  std::unique_ptr<Window> CreateWindow(const std::string& title, const Box& outer,
                                       WindowEvents events) override {
    SDL_Window* w = SDL_CreateWindow(title.c_str(), outer.left, outer.top, outer.width(),
                                     outer.height(), SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
    if (!w) {
      std::fprintf(stderr, "[zivo] SDL_CreateWindow: %s\n", SDL_GetError());
      return nullptr;
    }
    auto window = std::make_unique<SdlWindow>(*this, w, std::move(events));
    windows_[window->id()] = window.get();
    if (fd_ < 0) {
      SDL_SysWMinfo info;
      SDL_VERSION(&info.version);
      if (SDL_GetWindowWMInfo(w, &info) && info.subsystem == SDL_SYSWM_X11)
        fd_ = ConnectionNumber(info.info.x11.display);
    }
    return window;
  }
  int EventFd() const override { return fd_; }
  void DrainEvents() override {
    SDL_PumpEvents();
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      if (e.type != SDL_WINDOWEVENT)
        continue;
      auto it = windows_.find(e.window.windowID);
      if (it != windows_.end())
        it->second->Handle(e.window);
    }
  }
  Clipboard& clipboard() override { return clipboard_; }

  void Forget(Uint32 id) { windows_.erase(id); }
  int dpi() const { return dpi_; }

 private:
  int dpi_;
  int fd_ = -1;
  std::map<Uint32, SdlWindow*> windows_;
  SdlClipboard clipboard_;
};

SdlWindow::~SdlWindow() {
  backend_.Forget(id());
  if (texture_)
    SDL_DestroyTexture(texture_);
  if (renderer_)
    SDL_DestroyRenderer(renderer_);
  SDL_DestroyWindow(window_);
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
      const int display = SDL_GetWindowDisplayIndex(window_);
      if (display_ >= 0 && display != display_ && events_.dpi_changed)
        events_.dpi_changed();
      display_ = display;
      break;
    }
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

std::unique_ptr<WindowBackend> OpenWindowBackend() {
  ModelBackend::Options model;
  if (const char* png = std::getenv("ZIVO_FRAME_PNG"))
    model.frame_png = png;
  if (const char* headless = std::getenv("ZIVO_HEADLESS"); headless && std::string_view(headless) == "1")
    return std::make_unique<ModelBackend>(std::move(model));
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  // A close is the host's to handle (to the tray), never a quit; the host owns SIGINT and SIGTERM.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "[zivo] no display (%s): running headless\n", SDL_GetError());
    return std::make_unique<ModelBackend>(std::move(model));
  }
  return std::make_unique<SdlBackend>(XftDpi().value_or(96));
}

}  // namespace zivo::window
