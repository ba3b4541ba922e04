/*
 * Provides the in-memory window for tests and headless runs. ModelBackend makes ModelWindows and
 * keeps a pointer to the newest. Each ModelWindow holds its box, its normal box and its state
 * flags, and fires its WindowEvents on the changes a real window would report. The User* calls
 * play the user's part, and Present may write each frame to a PNG file.
 */
#include <cairo.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "toolkit/window/backend.h"

namespace zivo::window {

namespace {

// Replaces `path` whole, so a reader never sees half a picture.
void WritePng(const std::string& path, const std::uint32_t* pixels, int width, int height,
              int stride) {
  // Rows are packed because stride is in bytes, so a row starts stride / 4 pixels on: with width 3
  // and stride 16, it takes pixels 0–2, then 4–6, and so on.
  std::vector<std::uint32_t> copy(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      copy[static_cast<std::size_t>(y) * width + x] =
          pixels[static_cast<std::size_t>(y) * (stride / 4) + x];
  // The surface borrows copy and is destroyed before copy goes out of scope.
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(copy.data()), CAIRO_FORMAT_ARGB32, width, height, width * 4);
  const std::string tmp = path + ".tmp";
  const cairo_status_t status = cairo_surface_write_to_png(s, tmp.c_str());
  cairo_surface_destroy(s);
  std::error_code ec;
  if (status == CAIRO_STATUS_SUCCESS)
    std::filesystem::rename(tmp, path, ec);
  // One message covers both failures, with a rename error shown before the cairo status.
  if (status != CAIRO_STATUS_SUCCESS || ec)
    std::fprintf(stderr, "[zivo] frame png %s: %s\n", path.c_str(),
                 ec ? ec.message().c_str() : cairo_status_to_string(status));
}

}  // namespace

std::unique_ptr<Window> ModelBackend::CreateWindow(const std::string& title, const Box& outer,
                                                   WindowEvents events) {
  auto w = std::make_unique<ModelWindow>(*this, title, outer, std::move(events));
  // Cleared by ModelWindow's destructor when it is this window, so last_window() gives null once
  // the newest window is gone.
  last_ = w.get();
  return w;
}

ModelWindow::ModelWindow(ModelBackend& backend, std::string title, const Box& outer,
                         WindowEvents events)
    : backend_(backend),
      title_(std::move(title)),
      events_(std::move(events)),
      box_(outer),
      normal_(outer) {}

ModelWindow::~ModelWindow() {
  if (backend_.last_ == this)
    backend_.last_ = nullptr;
}

// Only a change of size fires resized, so a move is not clamped; normal_ follows only while
// neither minimised nor maximised.
void ModelWindow::SetBox(const Box& outer) {
  const bool resized = outer.width() != box_.width() || outer.height() != box_.height();
  box_ = outer;
  if (!minimised_ && !maximised_)
    normal_ = outer;
  if (resized && events_.resized)
    events_.resized();
}

void ModelWindow::Show() {
  if (visible_)
    return;
  visible_ = true;
  focused_ = true;
  Changed();
}

void ModelWindow::Hide() {
  if (!visible_)
    return;
  visible_ = false;
  focused_ = false;
  Changed();
}

// Back from maximised, the normal box returns without a resized event; focus follows visibility.
void ModelWindow::Restore() {
  if (!minimised_ && !maximised_)
    return;
  minimised_ = false;
  if (maximised_) {
    maximised_ = false;
    box_ = normal_;
  }
  focused_ = visible_;
  Changed();
}

void ModelWindow::Raise() {
  if (visible_ && !focused_) {
    focused_ = true;
    Changed();
  }
}

int ModelWindow::Dpi() const {
  const auto monitors = backend_.Monitors();
  const Monitor* m = MonitorNearest(monitors, box_);
  return m ? m->dpi : 96;
}

void ModelWindow::Present(const std::uint32_t* pixels, int width, int height, int stride) {
  ++presents_;
  CountPresent();
  if (!backend_.options_.frame_png.empty())
    WritePng(backend_.options_.frame_png, pixels, width, height, stride);
}

void ModelWindow::UserClose() {
  if (events_.close)
    events_.close();
}

void ModelWindow::UserMinimise() {
  minimised_ = true;
  focused_ = false;
  Changed();
}

// The box becomes the work area of the nearest monitor and normal_ is kept; resized fires even if
// the size did not change.
void ModelWindow::UserMaximise() {
  maximised_ = true;
  const auto monitors = backend_.Monitors();
  if (const Monitor* m = MonitorNearest(monitors, box_))
    box_ = m->work;
  Changed();
  if (events_.resized)
    events_.resized();
}

// Grows the box to minimum_ from its top-left: {0, 0, 100, 100} at a 960 × 840 minimum becomes {0,
// 0, 960, 840}.
void ModelWindow::UserResize(const Box& outer) {
  Box b = outer;
  b.right = b.left + std::max(b.width(), minimum_.first);
  b.bottom = b.top + std::max(b.height(), minimum_.second);
  SetBox(b);
}

void ModelWindow::UserFocus(bool focused) {
  if (focused_ == focused)
    return;
  focused_ = focused;
  Changed();
}

void ModelWindow::Changed() {
  if (events_.state_changed)
    events_.state_changed();
}

}  // namespace zivo::window
