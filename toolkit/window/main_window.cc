/*
 * Builds the main window and routes its events. Create turns the saved point into a placement and
 * asks the backend for a hidden window whose callbacks call back into this object. It then applies
 * the theme, the minimum size and the first view size. A close hides the window and may ask once
 * for the tray notice. A quit saves the position, runs before_destroy, drops the window and then
 * runs destroyed. One static theme serves every window.
 */
#include "toolkit/window/main_window.h"

#include <algorithm>
#include <string_view>

namespace zivo::window {

namespace {

WindowTheme& Theme() {
  static WindowTheme theme;
  return theme;
}

}  // namespace

// Null entries are skipped, and only an exact match counts, so "--TRAY" or "--tray=1" do not.
bool StartsHidden(std::span<const char* const> args) {
  return std::any_of(args.begin(), args.end(),
                     [](const char* a) { return a && std::string_view(a) == "--tray"; });
}

std::unique_ptr<MainWindow> MainWindow::Create(WindowBackend& backend, const std::string& title,
                                               bool start_hidden, MainWindowHooks hooks) {
  std::unique_ptr<MainWindow> main(new MainWindow(backend, start_hidden, std::move(hooks)));
  const std::vector<Monitor> monitors = backend.Monitors();
  // The window as the system would make it at (10, 10) before its placement is restored.
  const Monitor* first = MonitorNearest(monitors, {10, 10, 11, 11});
  const int dpi = first ? first->dpi : 96;
  // At 144 DPI this gives {15, 15, 1515, 1005}; the box only picks the monitor to centre on when
  // no saved point lies on one.
  const Box fresh{MulDiv(10, dpi, 96), MulDiv(10, dpi, 96), MulDiv(10 + 1000, dpi, 96),
                  MulDiv(10 + 660, dpi, 96)};
  std::optional<std::pair<int, int>> saved;
  if (main->hooks_.load_position)
    saved = main->hooks_.load_position();
  // The frame is not known before the window exists; the model and X11 without a window manager
  // have none, and a window manager's own frame lies outside the client size asked for.
  const Placement p = RestorePlacement(monitors, saved, fresh, {});
  main->window_ = backend.CreateWindow(title, {p.x, p.y, p.x + p.width, p.y + p.height},
                                       WindowEvents{
                                           .close = [m = main.get()] { m->OnClose(); },
                                           .state_changed = [m = main.get()] { m->StateChanged(); },
                                           .resized = [m = main.get()] { m->OnResized(); },
                                           .dpi_changed =
                                               [m = main.get()] {
                                                 // A DPI change moves both the minimum outer size and
                                                 // the logical view size, so both are recomputed.
                                                 m->UpdateMinimumSize();
                                                 m->TellViewSize();
                                               },
                                           .exposed = nullptr,
                                           .input =
                                               [m = main.get()](const InputEvent& e) {
                                                 if (m->hooks_.input)
                                                   m->hooks_.input(e);
                                               },
                                       });
  if (!main->window_)
    return nullptr;
  // Theme, minimum size and view size all need window_, so they come only after it exists;
  // TellViewSize sends the host its first view_size here.
  main->ApplyWindowTheme();
  main->UpdateMinimumSize();
  main->TellViewSize();
  // The window stays hidden here; OnFirstFrame shows it once the engine has drawn.
  if (!start_hidden)
    main->window_->PrepareToPresent();  // its first frame shows it
  return main;
}

MainWindow::MainWindow(WindowBackend& backend, bool start_hidden, MainWindowHooks hooks)
    : backend_(backend), start_hidden_(start_hidden), hooks_(std::move(hooks)) {}

MainWindow::~MainWindow() = default;

void MainWindow::OnFirstFrame() {
  if (!start_hidden_ && window_) {
    window_->Show();
    StateChanged();
  }
}

void MainWindow::StateChanged() {
  // The system may not report a change the program made itself (X11 without a window manager);
  // the check only sends what changed.
  if (hooks_.state_changed)
    hooks_.state_changed();
}

void MainWindow::ShowAndRaise() {
  if (!window_)
    return;
  if (window_->IsMinimised())
    window_->Restore();
  window_->Show();
  if (!window_->IsMaximised() && !window_->IsMinimised())
    ClampNow();
  window_->Raise();
  StateChanged();
}

// During a quit, a close runs the rest of the quit instead of hiding.
void MainWindow::OnClose() {
  if (!window_)
    return;
  if (quitting_) {
    OnQuitRequested();
    return;
  }
  SaveWindowPlacement();
  window_->Hide();
  StateChanged();
  if (hooks_.hidden_toast_shown && hooks_.hidden_toast_shown())
    return;
  // The setter is captured by copy, so the host may call `shown` later without touching this
  // object.
  if (hooks_.hidden_to_tray)
    hooks_.hidden_to_tray([set = hooks_.set_hidden_toast_shown] {
      if (set)
        set();
    });
}

void MainWindow::OnQuitRequested() {
  // Set before the null check, so quitting() reads true even when the window is already gone; a
  // second call finds window_ null and runs no hook twice.
  quitting_ = true;
  if (!window_)
    return;
  SaveWindowPlacement();
  if (hooks_.before_destroy)
    hooks_.before_destroy();
  window_.reset();
  if (hooks_.destroyed)
    hooks_.destroyed();
}

// Only the top-left of NormalBox is kept; the size is recomputed by RestorePlacement at the next
// start.
void MainWindow::SaveWindowPlacement() {
  if (!window_ || !hooks_.save_position)
    return;
  const Box normal = window_->NormalBox();
  hooks_.save_position(normal.left, normal.top);
}

void MainWindow::Present(const std::uint32_t* pixels, int width, int height, int stride,
                         const std::optional<std::vector<Box>>& damage) {
  if (!window_)
    return;
  if (damage)
    window_->PresentDamage(pixels, width, height, stride, *damage);
  else
    window_->Present(pixels, width, height, stride);
}

bool MainWindow::ClampNow() {
  Box b = window_->GetBox();
  int x = b.left, y = b.top, w = b.width(), h = b.height();
  const std::vector<Monitor> monitors = backend_.Monitors();
  if (!ClampToWorkArea(monitors, window_->BorderMargin(), x, y, w, h))
    return false;
  // SetBox can fire resized, which calls OnResized; clamping_ stops that from clamping again
  // inside this call.
  clamping_ = true;
  window_->SetBox({x, y, x + w, y + h});
  clamping_ = false;
  return true;
}

bool MainWindow::visible() const {
  return window_ && window_->IsVisible() && !window_->IsMinimised();
}

bool MainWindow::active() const {
  return visible() && window_->IsFocused();
}

double MainWindow::ratio() const {
  const int dpi = window_ ? window_->Dpi() : 96;
  return (dpi > 0 ? dpi : 96) / 96.0;
}

void MainWindow::OnResized() {
  // A resize is put back within the work area; a pure move is not.
  if (!clamping_ && !window_->IsMaximised() && !window_->IsMinimised())
    ClampNow();
  TellViewSize();
}

void MainWindow::UpdateMinimumSize() {
  const std::vector<Monitor> monitors = backend_.Monitors();
  // The minimum is capped by the work area of the monitor holding most of the window.
  const Monitor* m = MonitorNearest(monitors, window_->GetBox());
  const auto [w, h] = MinimumTrackSize(window_->Dpi(), window_->Frame(), m ? &m->work : nullptr);
  window_->SetMinimumSize(w, h);
}

void MainWindow::TellViewSize() {
  if (!hooks_.view_size)
    return;
  const auto [w, h] = window_->ClientSize();
  const double r = ratio();
  // Physical size over ratio: a client area of 1500 × 990 at ratio 1.5 is sent as 1000 × 660.
  hooks_.view_size(w / r, h / r, r);
}

void MainWindow::StoreWindowTheme(MainWindow* window, WindowTheme theme) {
  Theme() = theme;
  if (window)
    window->ApplyWindowTheme();
}

const WindowTheme& MainWindow::StoredTheme() {
  return Theme();
}

void MainWindow::ApplyWindowTheme() {
  if (window_)
    window_->SetDark(Theme().dark != 0);
}

}  // namespace zivo::window
