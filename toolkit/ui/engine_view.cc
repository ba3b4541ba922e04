#include "toolkit/ui/engine_view.h"

#include <cairo.h>

#include <chrono>
#include <cstring>

#include "toolkit/ui/headless.h"

namespace zivo::ui {

namespace {

Screen ScreenOf(const zivo_view_api* view) {
  double w = 0, h = 0, ratio = 1;
  view->get_size(view->context, &w, &h, &ratio);
  return Screen{Size{w, h}, ratio > 0 ? ratio : 1, {}};
}

}  // namespace

void EngineView::Frames::requestFrame(FrameCallback cb) {
  frames_->schedule(
      frames_->context,
      [](void* data, std::int64_t ns) {
        (*static_cast<FrameCallback*>(data))(base::SteadyTime(std::chrono::nanoseconds(ns)));
      },
      new FrameCallback(std::move(cb)),
      [](void* data) { delete static_cast<FrameCallback*>(data); });
}

EngineView::EngineView(const zivo_app_api* api)
    : api_(api),
      frames_(api->frames),
      tree_(frames_, ScreenOf(api->view)),
      alive_(std::make_shared<EngineView*>(this)) {
  tree_.setPainter([this](ViewTree& t) { paint(t); });
  api_->view->set_size_handler(
      api_->view->context,
      [](void* data, double w, double h, double ratio) {
        auto weak = static_cast<std::weak_ptr<EngineView*>*>(data);
        if (auto self = weak->lock())
          (*self)->resize(Screen{Size{w, h}, ratio > 0 ? ratio : 1, {}});
      },
      new std::weak_ptr<EngineView*>(alive_),
      [](void* data) { delete static_cast<std::weak_ptr<EngineView*>*>(data); });
}

EngineView::~EngineView() {
  api_->view->set_size_handler(api_->view->context, nullptr, nullptr, nullptr);
}

void EngineView::resize(Screen screen) {
  if (screen == tree_.screen())
    return;
  image_.reset();
  tree_.setScreen(screen);  // damages the whole screen
}

void EngineView::paint(ViewTree& tree) {
  const zivo_view_api* view = api_->view;
  int w = 0, h = 0, stride = 0;
  std::uint32_t* buffer = view->buffer(view->context, &w, &h, &stride);
  if (!buffer)
    return;
  if (!image_ || image_->width() != w || image_->height() != h) {
    auto made = ImageSurface::create(tree.screen().size, tree.screen().ratio);
    if (!made || made->width() != w || made->height() != h)
      return;  // the engine's idea of the pixel size differs: nothing sensible to paint
    image_.emplace(std::move(*made));  // only after a size change, which damaged everything
  }
  paintFrame(tree, *image_, blurs_);
  cairo_surface_t* s = image_->cairoSurface();
  cairo_surface_flush(s);
  const unsigned char* src = cairo_image_surface_get_data(s);
  const int src_stride = cairo_image_surface_get_stride(s);
  auto* dst = reinterpret_cast<unsigned char*>(buffer);
  for (int y = 0; y < h; ++y)
    std::memcpy(dst + static_cast<std::ptrdiff_t>(y) * stride,
                src + static_cast<std::ptrdiff_t>(y) * src_stride, static_cast<std::size_t>(w) * 4);
  view->present(view->context);
}

}  // namespace zivo::ui
