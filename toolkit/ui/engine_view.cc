/*
 * Binds a ViewTree to the engine's C tables in zivo_app_api. Host maps the tree's clock, timers,
 * cursor, text input and clipboard onto the clock, task runner and view entries, falling back
 * where an optional entry is absent, and Frames paces frame requests onto the frames table.
 * EngineView registers input, size and appearance handlers, paints the damage into a cairo image,
 * and copies only the damaged device pixels into the engine's buffer before presenting them. Each
 * callback handed to the engine owns heap data that the engine frees through the paired release
 * function, and carries a weak reference, so a call that arrives after its owner is gone does
 * nothing.
 */
#include "toolkit/ui/engine_view.h"

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "toolkit/ui/animation.h"
#include "toolkit/ui/headless.h"

namespace zivo::ui {

namespace {

// The engine's appearance table; none from an engine that has none.
const zivo_appearance* AppearanceOf(const zivo_app_api* api) {
  // A table whose struct_size ends before the appearance field has no such entry, and reading it
  // would go past the engine's struct.
  if (api->struct_size < offsetof(zivo_app_api, appearance) + sizeof(api->appearance))
    return nullptr;
  const zivo_appearance* a = api->appearance;
  // The table counts only if both brightness and set_listener are set.
  return a && a->brightness && a->set_listener ? a : nullptr;
}

Brightness BrightnessOf(int brightness) {
  // Any value other than dark counts as light.
  return brightness == ZIVO_BRIGHTNESS_DARK ? Brightness::dark : Brightness::light;
}

Screen ScreenOf(const zivo_app_api* api) {
  // A ratio of zero or less, or one left unset by the engine, becomes 1.
  double w = 0, h = 0, ratio = 1;
  api->view->get_size(api->view->context, &w, &h, &ratio);
  const zivo_appearance* a = AppearanceOf(api);
  return Screen{Size{w, h},
                ratio > 0 ? ratio : 1,
                {},
                a ? BrightnessOf(a->brightness(a->context)) : Brightness::light};
}

}  // namespace

void EngineView::Frames::requestFrame(FrameCallback cb) {
  // Callbacks pile up until the next frame; only the first request since the last frame asks the
  // engine for one.
  pending_.push_back(std::move(cb));
  if (asked_)
    return;
  asked_ = true;
  const base::SteadyTime now = host_.now();
  // A request within one interval of the last frame waits for the rest of it: with the last frame
  // at 0, now at 10 ms and the 16.7 ms interval the tests use, the timer fires about 6.7 ms later.
  if (last_ && now - *last_ < FrameClock::kInterval) {
    wait_ = host_.after(FrameClock::kInterval - (now - *last_), [this] { schedule(); });
    if (wait_)
      return;  // a host without timers gets its frames unpaced
  }
  schedule();
}

void EngineView::Frames::schedule() {
  struct Call {
    Frames* self;
    // A weak copy of alive_, so a frame that runs after Frames is destroyed finds it expired and
    // touches nothing; the release function frees Call whether or not the frame ran.
    std::weak_ptr<bool> alive;
  };
  frames_->schedule(
      frames_->context,
      [](void* data, std::int64_t ns) {
        auto* call = static_cast<Call*>(data);
        if (call->alive.expired())
          return;
        Frames& f = *call->self;
        // Cleared before the callbacks run, so a request made from one of them goes through the
        // pacing again.
        f.asked_ = false;
        // The engine's frame time becomes the base for pacing the next request.
        f.last_ = base::SteadyTime(std::chrono::nanoseconds(ns));
        // Callbacks may ask for the next frame; that one waits for its turn.
        std::vector<FrameCallback> now = std::move(f.pending_);
        // A moved-from vector is only valid, not guaranteed empty; clear() makes it so before new
        // requests arrive.
        f.pending_.clear();
        for (FrameCallback& cb : now)
          cb(*f.last_);
      },
      new Call{this, alive_}, [](void* data) { delete static_cast<Call*>(data); });
}

// The table's optional entries: a host of an older table has none of them.
template <class F>
bool has(const zivo_view_api* v, F zivo_view_api::*member) {
  // The entry's byte offset comes from the member pointer; it counts only if struct_size covers
  // the entry's end, and && keeps the pointer from being read when it does not.
  const auto offset =
      reinterpret_cast<const char*>(&(v->*member)) - reinterpret_cast<const char*>(v);
  return v->struct_size >= static_cast<std::size_t>(offset) + sizeof(F) && v->*member != nullptr;
}

base::SteadyTime EngineView::Host::now() const {
  const zivo_clock* c = api_->clock;
  // Without an engine clock, the process's steady clock stands in.
  if (!c)
    return std::chrono::steady_clock::now();
  return base::SteadyTime(std::chrono::nanoseconds(c->monotonic_ns(c->context)));
}

TimerHandle EngineView::Host::after(base::Duration delay, std::function<void()> fn) {
  // The task holds the flag; the handle clears it, so a cancelled timer's task does nothing.
  struct Task {
    std::function<void()> fn;
    std::shared_ptr<bool> live;
  };
  const zivo_task_runner* r = api_->task_runner;
  // Without a task runner there are no timers: the empty handle tells the caller so.
  if (!r)
    return {};
  // A negative delay is posted as 0.
  auto live = std::make_shared<bool>(true);
  r->post_delayed(
      r->context, std::max<std::int64_t>(0, delay.count()),
      [](void* data) {
        auto* t = static_cast<Task*>(data);
        // The flag is cleared before fn runs, so a cancel from within or after fn changes nothing,
        // and the task runs fn at most once.
        if (*t->live) {
          *t->live = false;
          auto f = std::move(t->fn);
          f();
        }
      },
      new Task{std::move(fn), live}, [](void* data) { delete static_cast<Task*>(data); });
  return TimerHandle([live] { *live = false; });
}

void EngineView::Host::setCursor(Cursor cursor) {
  const zivo_view_api* v = api_->view;
  if (has(v, &zivo_view_api::set_cursor))
    v->set_cursor(v->context, cursor == Cursor::hand    ? ZIVO_CURSOR_HAND
                              : cursor == Cursor::ibeam ? ZIVO_CURSOR_IBEAM
                                                        : ZIVO_CURSOR_ARROW);
}

void EngineView::Host::setTextInput(std::optional<Rect> caret) {
  const zivo_view_api* v = api_->view;
  if (!has(v, &zivo_view_api::set_text_input))
    return;
  // With no caret, text input is switched off and a zero rect is sent.
  const Rect r = caret.value_or(Rect{});
  v->set_text_input(v->context, caret.has_value(), r.x, r.y, r.width, r.height);
}

window::Clipboard* EngineView::Host::clipboard() {
  // The clipboard is offered only when clipboard_get exists; GetText calls that entry without a
  // check and relies on this.
  return has(api_->view, &zivo_view_api::clipboard_get) ? this : nullptr;
}

bool EngineView::Host::SetText(std::string_view text) {
  const zivo_view_api* v = api_->view;
  // Without clipboard_set the copy reports failure.
  return has(v, &zivo_view_api::clipboard_set) &&
         v->clipboard_set(v->context, text.data(), text.size());
}

std::string EngineView::Host::GetText() const {
  const zivo_view_api* v = api_->view;
  // A first call with no buffer gives the length; the second fills the string, keeping at most
  // that many bytes: 5 from the first call and 7 from the second leave 5.
  std::string text(v->clipboard_get(v->context, nullptr, 0), '\0');
  text.resize(std::min(v->clipboard_get(v->context, text.data(), text.size()), text.size()));
  return text;
}

// host_, frames_ and tree_ are built in their declared order, which matters because frames_ takes
// host_ and tree_ takes frames_.
EngineView::EngineView(const zivo_app_api* api)
    : api_(api),
      host_(api),
      frames_(api->frames, host_),
      tree_(frames_, ScreenOf(api)),
      alive_(std::make_shared<EngineView*>(this)) {
  tree_.setPainter([this](ViewTree& t) { paint(t); });
  tree_.setHost(&host_);
  // The image is made at once if the engine already reports a size.
  makeImage();
  // The input handler is optional in the table; the size handler is used unconditionally.
  if (has(api_->view, &zivo_view_api::set_input_handler))
    api_->view->set_input_handler(
        api_->view->context,
        [](void* data, const zivo_input_event* e) {
          auto weak = static_cast<std::weak_ptr<EngineView*>*>(data);
          if (auto self = weak->lock())
            (*self)->input(*e);
        },
        new std::weak_ptr<EngineView*>(alive_),
        [](void* data) { delete static_cast<std::weak_ptr<EngineView*>*>(data); });
  api_->view->set_size_handler(
      api_->view->context,
      [](void* data, double w, double h, double ratio) {
        auto weak = static_cast<std::weak_ptr<EngineView*>*>(data);
        if (auto self = weak->lock()) {
          // Only size and ratio come from the engine; the rest of the screen, such as brightness,
          // is kept.
          Screen screen = (*self)->tree_.screen();
          screen.size = Size{w, h};
          screen.ratio = ratio > 0 ? ratio : 1;
          (*self)->resize(screen);
        }
      },
      new std::weak_ptr<EngineView*>(alive_),
      [](void* data) { delete static_cast<std::weak_ptr<EngineView*>*>(data); });
  if (const zivo_appearance* a = AppearanceOf(api_))
    a->set_listener(
        a->context,
        [](void* data, int brightness) {
          auto weak = static_cast<std::weak_ptr<EngineView*>*>(data);
          if (auto self = weak->lock()) {
            Screen screen = (*self)->tree_.screen();
            screen.platformBrightness = BrightnessOf(brightness);
            (*self)->tree_.setScreen(screen);  // rebuilds what reads the screen
          }
        },
        new std::weak_ptr<EngineView*>(alive_),
        [](void* data) { delete static_cast<std::weak_ptr<EngineView*>*>(data); });
}

EngineView::~EngineView() {
  // Registering null handlers makes the engine release the weak pointers handed over in the
  // constructor.
  api_->view->set_size_handler(api_->view->context, nullptr, nullptr, nullptr);
  if (const zivo_appearance* a = AppearanceOf(api_))
    a->set_listener(a->context, nullptr, nullptr, nullptr);
  if (has(api_->view, &zivo_view_api::set_input_handler))
    api_->view->set_input_handler(api_->view->context, nullptr, nullptr, nullptr);
}

void EngineView::input(const zivo_input_event& e) {
  const Point p{e.x, e.y};
  // Built for every event but used only by key events; a null key or text becomes an empty string.
  const KeyEvent key{.key = e.key ? e.key : "",
                     .down = e.kind == ZIVO_INPUT_KEY_DOWN,
                     .ctrl = (e.modifiers & ZIVO_MOD_CTRL) != 0,
                     .shift = (e.modifiers & ZIVO_MOD_SHIFT) != 0,
                     .alt = (e.modifiers & ZIVO_MOD_ALT) != 0,
                     .meta = (e.modifiers & ZIVO_MOD_META) != 0,
                     .repeat = e.repeat};
  switch (e.kind) {
    case ZIVO_INPUT_MOVE:
      tree_.dispatchPointer({PointerEvent::Kind::move, p, 0});
      break;
    case ZIVO_INPUT_DOWN:
      tree_.dispatchPointer({PointerEvent::Kind::down, p, 0});
      break;
    case ZIVO_INPUT_UP:
      tree_.dispatchPointer({PointerEvent::Kind::up, p, 0});
      break;
    case ZIVO_INPUT_WHEEL:
      tree_.dispatchPointer({PointerEvent::Kind::wheel, p, e.wheel_dy});
      break;
    case ZIVO_INPUT_LEAVE:
      // Leave carries no position.
      tree_.dispatchPointer({PointerEvent::Kind::leave, {}, 0});
      break;
    case ZIVO_INPUT_KEY_DOWN:
    case ZIVO_INPUT_KEY_UP:
      tree_.dispatchKey(key);
      break;
    case ZIVO_INPUT_TEXT:
      tree_.dispatchText(e.text ? e.text : "");
      break;
    case ZIVO_INPUT_PREEDIT:
      tree_.dispatchPreedit({e.text ? e.text : "", e.cursor});
      break;
    case ZIVO_INPUT_WINDOW_FOCUS:
      tree_.setWindowFocused(e.focused);
      break;
    // Kinds not listed are ignored.
    default:
      break;
  }
}

void EngineView::resize(Screen screen) {
  // An unchanged screen keeps the image and causes no rebuild.
  if (screen == tree_.screen())
    return;
  // The old image is dropped before the new size is set, so the old size's image and the new one
  // are never held together.
  image_.reset();
  tree_.setScreen(screen);  // damages the whole screen
  makeImage();
}

// The image is made as soon as the size is known, not at the first paint: its pages are filled in
// meanwhile (see base/memory), while the tree is built and laid out. Should it fail, the paint
// tries again.
void EngineView::makeImage() {
  const Screen& screen = tree_.screen();
  // No image for an empty size; paint makes one once a size exists.
  if (screen.size.width <= 0 || screen.size.height <= 0)
    return;
  if (auto made = ImageSurface::create(screen.size, screen.ratio))
    image_.emplace(std::move(*made));
}

void EngineView::paint(ViewTree& tree) {
  const zivo_view_api* view = api_->view;
  int w = 0, h = 0, stride = 0;
  std::uint32_t* buffer = view->buffer(view->context, &w, &h, &stride);
  // Without a buffer from the engine the frame is skipped.
  if (!buffer)
    return;
  // The image must match the engine's buffer in device pixels: a 40 x 20 view at ratio 2 needs 80
  // x 40.
  if (!image_ || image_->width() != w || image_->height() != h) {
    auto made = ImageSurface::create(tree.screen().size, tree.screen().ratio);
    if (!made || made->width() != w || made->height() != h)
      return;  // the engine's idea of the pixel size differs: nothing sensible to paint
    image_.emplace(std::move(*made));  // only after a size change, which damaged everything
  }
  if (tree.damage().empty())
    return;  // nothing changed: nothing to copy or present
  // Paints only the damage into the image, which still holds the previous frame elsewhere.
  paintFrame(tree, *image_, blurs_);
  cairo_surface_t* s = image_->cairoSurface();
  // Pending cairo drawing is flushed before the raw bytes are read.
  cairo_surface_flush(s);
  const unsigned char* src = cairo_image_surface_get_data(s);
  const int src_stride = cairo_image_surface_get_stride(s);
  auto* dst = reinterpret_cast<unsigned char*>(buffer);
  // Only the damaged areas, on whole device pixels, are copied and presented.
  const double k = tree.screen().ratio;
  std::vector<std::int32_t> boxes;
  for (const Rect& r : tree.damage()) {
    // Edges are widened to whole device pixels and clamped to the buffer: x 8.5 to 98.5 at ratio
    // 1.5 becomes columns 12 to 148; right and bottom are kept at or past left and top, so a rect
    // outside the buffer gives an empty box.
    const int l = std::clamp(static_cast<int>(std::floor(r.left() * k)), 0, w);
    const int t = std::clamp(static_cast<int>(std::floor(r.top() * k)), 0, h);
    const int rt = std::clamp(static_cast<int>(std::ceil(r.right() * k)), l, w);
    const int b = std::clamp(static_cast<int>(std::ceil(r.bottom() * k)), t, h);
    // Four bytes per pixel on both sides; each row uses its own stride.
    for (int y = t; y < b; ++y)
      std::memcpy(dst + static_cast<std::ptrdiff_t>(y) * stride + l * 4,
                  src + static_cast<std::ptrdiff_t>(y) * src_stride + l * 4,
                  static_cast<std::size_t>(rt - l) * 4);
    // Boxes go out as flat left, top, right, bottom quadruples, so the count is size / 4.
    boxes.insert(boxes.end(), {l, t, rt, b});
  }
  // An engine without present_damage presents the whole buffer.
  if (has(view, &zivo_view_api::present_damage))
    view->present_damage(view->context, boxes.data(), boxes.size() / 4);
  else
    view->present(view->context);
}

}  // namespace zivo::ui
