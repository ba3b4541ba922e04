/*
 * Runs an application, either loaded from a shared library or given as an entry function. It
 * builds C function tables whose context is this Engine and passes them to the entry point, which
 * runs as a task on the runner. Host calls such as resize, input, lifecycle, brightness and exit
 * questions update engine state at once and post the application's callback to the runner. The
 * application paints a back buffer and presents it into a front buffer, which the host reads
 * through NewestFrame and TakeDamage. Destruction runs the dispose callback, shuts the services
 * down, drops the held callbacks and unloads the library last.
 */
#include "toolkit/engine/engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/memory/frame_buffer.h"
#include "toolkit/engine/callback.h"

namespace zivo::toolkit::engine {

using internal::CCallback;

// Owns a dlopen handle and closes it when destroyed, which unloads the application's code. A null
// handle is skipped.
struct Engine::Library {
  explicit Library(void* handle) : handle(handle) {}
  ~Library() {
    if (handle)
      dlclose(handle);
  }
  void* handle;
};

// Holds the application's dispose callback, the frame callbacks waiting for the next ProduceFrame,
// the host's one-shot next_frame callback, and the store writes held until the first frame.
struct Engine::Frames {
  CCallback<zivo_task_fn> dispose;
  std::vector<CCallback<zivo_frame_fn>> scheduled;
  std::move_only_function<void()> next_frame;
  bool pending = false;                             // a frame task is queued
  bool app_drew = false;                            // the application has drawn its first frame
  std::vector<std::function<void()>> store_writes;  // held until that frame
};

// Holds the logical size and ratio from SetViewSize, the pixel size derived from them, both pixel
// buffers, and the damage not yet taken by TakeDamage.
struct Engine::View {
  double width = 0;
  double height = 0;
  double ratio = 1;
  int pixel_width = 0;
  int pixel_height = 0;
  // The application paints `back`; a present copies it to `front`, so the host always reads a
  // whole frame and the application keeps its last frame to repaint only what changed.
  base::FramePixels back;
  base::FramePixels front;
  bool presented = false;
  std::uint64_t serial = 0;
  CCallback<zivo_view_size_fn> size_handler;
  CCallback<zivo_input_fn> input_handler;
  ViewHost host;
  // When damage_all is set, the whole front buffer changed since the last TakeDamage. Otherwise
  // damage lists the changed boxes as left, top, right and bottom pixel bounds.
  bool damage_all = true;
  std::vector<std::array<int, 4>> damage;
};

struct Engine::Lifecycle {
  CCallback<zivo_lifecycle_fn> listener;
  CCallback<zivo_exit_question_fn> exit_handler;
  std::string state;
};

struct Engine::Appearance {
  CCallback<zivo_brightness_fn> listener;
  int brightness = ZIVO_BRIGHTNESS_LIGHT;
};

base::Result<std::unique_ptr<Engine>> Engine::Load(Options options) {
  // RTLD_LOCAL keeps the application's symbols to itself; RTLD_NOW reports a missing symbol here
  // rather than in the middle of a run.
  void* handle = dlopen(options.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    return base::Fail("dlopen: {}", dlerror());
  auto library = std::make_unique<Library>(handle);
  const std::string name = options.entrypoint.empty() ? "zivo_app_main" : options.entrypoint;
  // Clears any earlier error, so that the dlerror after dlsym describes only this lookup.
  dlerror();
  void* symbol = dlsym(handle, name.c_str());
  if (!symbol) {
    const char* why = dlerror();
    return base::Fail("dlsym {}: {}", name, why ? why : "null symbol");
  }
  auto entry = reinterpret_cast<zivo_app_entry_fn>(symbol);
  // The engine takes ownership of the Library, so the handle stays open for as long as the engine
  // lives.
  return std::unique_ptr<Engine>(new Engine(entry, std::move(library), std::move(options)));
}

std::unique_ptr<Engine> Engine::Start(zivo_app_entry_fn entry, Options options) {
  return std::unique_ptr<Engine>(new Engine(entry, nullptr, std::move(options)));
}

Engine::Engine(zivo_app_entry_fn entry, std::unique_ptr<Library> library, Options options)
    : options_(std::move(options)),
      library_(std::move(library)),
      runner_(io_, *options_.clock),
      bus_(runner_),
      frames_(std::make_unique<Frames>()),
      io_watches_(std::make_unique<IoWatches>(io_, runner_)),
      view_(std::make_unique<View>()),
      lifecycle_(std::make_unique<Lifecycle>()),
      appearance_(std::make_unique<Appearance>()) {
  // Without an assets_dir, the assets sit in app_assets beside the library. For example,
  // lib/app.so gives lib/app_assets, and a path without a slash gives ./app_assets.
  std::string project = options_.assets_dir;
  if (project.empty()) {
    const auto slash = options_.library.rfind('/');
    project = (slash == std::string::npos ? std::string(".") : options_.library.substr(0, slash)) +
              "/app_assets";
  }
  locale_ = LocaleFromEnvironment();
  // AppData receives a function that opens the key-value store. The store's disk writes go through
  // PostStoreWrite, so they can wait for the first frame, and its log lines go to stderr with an
  // [app] prefix.
  app_data_ = std::make_unique<AppData>(AssetsFolder(project), [this] {
    return prefs::FileStore::Open(
        options_.prefs_path.empty() ? prefs::DefaultPath() : options_.prefs_path,
        [this](std::function<void()> task) { PostStoreWrite(std::move(task)); },
        [](const std::string& line) { std::fprintf(stderr, "[app] %s\n", line.c_str()); });
  });
  // Each table carries this engine as its context, and every entry turns it back into the Engine
  // with Of. A posted task is wrapped together with its user data and release function in a
  // CCallback owned by the runner's closure.
  runner_table_ = zivo_task_runner{
      .struct_size = sizeof(zivo_task_runner),
      .context = this,
      .post =
          [](void* context, zivo_task_fn task, void* user_data, zivo_release_fn release) {
            Of(context).runner_.Post(
                [held = CCallback<zivo_task_fn>(task, user_data, release)] { held(); });
          },
      .post_delayed =
          [](void* context, std::int64_t delay_ns, zivo_task_fn task, void* user_data,
             zivo_release_fn release) {
            Of(context).runner_.PostDelayed(
                std::chrono::nanoseconds(delay_ns),
                [held = CCallback<zivo_task_fn>(task, user_data, release)] { held(); });
          },
  };
  clock_table_ = zivo_clock{
      .struct_size = sizeof(zivo_clock),
      .context = this,
      .epoch_ms = [](void* context) -> std::int64_t {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   Of(context).options_.clock->Now().time_since_epoch())
            .count();
      },
      .monotonic_ns = [](void* context) -> std::int64_t {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   Of(context).options_.clock->Steady().time_since_epoch())
            .count();
      },
  };
  frames_table_ = zivo_frames{
      .struct_size = sizeof(zivo_frames),
      .context = this,
      .schedule =
          [](void* context, zivo_frame_fn frame, void* user_data, zivo_release_fn release) {
            // Schedules coalesce, so every callback added before the frame task runs is called by
            // that one ProduceFrame.
            CCallback<zivo_frame_fn> held(frame, user_data, release);
            Engine& engine = Of(context);
            if (!engine.frames_)
              return;  // being destroyed: `held` releases the user data
            engine.frames_->scheduled.push_back(std::move(held));
            engine.RequestFrame();
          },
  };
  view_table_ = zivo_view_api{
      .struct_size = sizeof(zivo_view_api),
      .context = this,
      .get_size =
          [](void* context, double* width, double* height, double* ratio) {
            const View& v = *Of(context).view_;
            *width = v.width;
            *height = v.height;
            *ratio = v.ratio;
          },
      .set_size_handler =
          [](void* context, zivo_view_size_fn changed, void* user_data, zivo_release_fn release) {
            CCallback<zivo_view_size_fn> held(changed, user_data, release);
            if (Of(context).view_)
              Of(context).view_->size_handler = std::move(held);
          },
      .buffer = [](void* context, int* width, int* height, int* stride) -> std::uint32_t* {
        // The stride is in bytes, four per 32-bit pixel, so a view 1000 pixels wide gives 4000.
        // Before any size is set the back buffer is empty, and nullptr is returned.
        View& v = *Of(context).view_;
        *width = v.pixel_width;
        *height = v.pixel_height;
        *stride = v.pixel_width * 4;
        return v.back.empty() ? nullptr : v.back.data();
      },
      .present =
          [](void* context) {
            // A full present copies the whole back buffer and marks everything damaged, discarding
            // any boxes gathered before.
            View& v = *Of(context).view_;
            v.front = v.back;
            v.presented = true;
            v.damage_all = true;
            v.damage.clear();
            ++v.serial;
          },
      .set_input_handler =
          [](void* context, zivo_input_fn handler, void* user_data, zivo_release_fn release) {
            CCallback<zivo_input_fn> held(handler, user_data, release);
            if (Of(context).view_)
              Of(context).view_->input_handler = std::move(held);
          },
      .set_cursor =
          [](void* context, int cursor) {
            Engine& e = Of(context);
            // The host call is deferred into a runner task instead of being made inside the
            // application's call. The host entry is checked when that task runs.
            e.runner_.Post([&e, cursor] {
              if (e.view_->host.cursor)
                e.view_->host.cursor(cursor);
            });
          },
      .set_text_input =
          [](void* context, bool active, double x, double y, double w, double h) {
            Engine& e = Of(context);
            std::optional<std::array<double, 4>> caret;
            if (active)
              caret = std::array<double, 4>{x, y, w, h};
            e.runner_.Post([&e, caret] {
              if (e.view_->host.text_input)
                e.view_->host.text_input(caret);
            });
          },
      .present_damage =
          [](void* context, const std::int32_t* boxes, std::size_t count) {
            View& v = *Of(context).view_;
            // The front buffer can take a partial copy only when both buffers are the same size.
            // Otherwise it falls back to a full copy.
            if (v.front.size() != v.back.size()) {
              v.front = v.back;
              v.damage_all = true;
            } else {
              // Only the damaged rows of each box are copied to the front buffer.
              for (std::size_t i = 0; i < count; ++i) {
                // Each box is clamped to the buffer, with right at least left and bottom at least
                // top. For example, (-5, 10, 20, 5) on a view 100 pixels wide becomes (0, 10, 20,
                // 10), which copies no rows and is not recorded.
                const int l = std::clamp(boxes[4 * i], 0, v.pixel_width);
                const int t = std::clamp(boxes[4 * i + 1], 0, v.pixel_height);
                const int r = std::clamp(boxes[4 * i + 2], l, v.pixel_width);
                const int b = std::clamp(boxes[4 * i + 3], t, v.pixel_height);
                for (int y = t; y < b; ++y) {
                  const std::size_t at = static_cast<std::size_t>(y) * v.pixel_width + l;
                  std::copy(v.back.data() + at, v.back.data() + at + (r - l), v.front.data() + at);
                }
                if (r > l && b > t)
                  v.damage.push_back({l, t, r, b});
              }
            }
            v.presented = true;
            ++v.serial;
          },
      .clipboard_get = [](void* context, char* buffer, std::size_t capacity) -> std::size_t {
        // Copies at most capacity bytes, with no terminator, but returns the full text length,
        // which can exceed capacity.
        const View& v = *Of(context).view_;
        const std::string text = v.host.clipboard_get ? v.host.clipboard_get() : std::string();
        std::memcpy(buffer, text.data(), std::min(capacity, text.size()));
        return text.size();
      },
      .clipboard_set =
          [](void* context, const char* text, std::size_t size) {
            const View& v = *Of(context).view_;
            return v.host.clipboard_set && v.host.clipboard_set(std::string_view(text, size));
          },
  };
  lifecycle_table_ = zivo_lifecycle{
      .struct_size = sizeof(zivo_lifecycle),
      .context = this,
      .set_listener =
          [](void* context, zivo_lifecycle_fn listener, void* user_data, zivo_release_fn release) {
            CCallback<zivo_lifecycle_fn> held(listener, user_data, release);
            if (Of(context).lifecycle_)
              Of(context).lifecycle_->listener = std::move(held);
          },
      .set_exit_handler =
          [](void* context, zivo_exit_question_fn handler, void* user_data,
             zivo_release_fn release) {
            CCallback<zivo_exit_question_fn> held(handler, user_data, release);
            if (Of(context).lifecycle_)
              Of(context).lifecycle_->exit_handler = std::move(held);
          },
  };
  appearance_table_ = zivo_appearance{
      .struct_size = sizeof(zivo_appearance),
      .context = this,
      .brightness = [](void* context) { return Of(context).appearance_->brightness; },
      .set_listener =
          [](void* context, zivo_brightness_fn listener, void* user_data, zivo_release_fn release) {
            CCallback<zivo_brightness_fn> held(listener, user_data, release);
            if (Of(context).appearance_)
              Of(context).appearance_->listener = std::move(held);
          },
  };
  api_ = zivo_app_api{
      .struct_size = sizeof(zivo_app_api),
      .context = this,
      .messenger = bus_.app(),
      .task_runner = &runner_table_,
      .clock = &clock_table_,
      .frames = &frames_table_,
      .set_dispose =
          [](void* context, zivo_task_fn dispose, void* user_data, zivo_release_fn release) {
            CCallback<zivo_task_fn> held(dispose, user_data, release);
            if (Of(context).frames_)
              Of(context).frames_->dispose = std::move(held);
          },
      .assets = app_data_->assets(),
      .key_value_store = app_data_->key_value_store(),
      .lifecycle = &lifecycle_table_,
      .view = &view_table_,
      .locale = locale_.c_str(),
      .io = io_watches_->table(),
      .appearance = &appearance_table_,
  };
  // argv_ holds pointers into options_.arguments and ends with a null entry. The argc passed to
  // the entry point does not count that null entry.
  for (const std::string& arg : options_.arguments)
    argv_.push_back(arg.c_str());
  argv_.push_back(nullptr);
  // The entry point is not called here but from a runner task, so no application code runs until
  // Run drives the loop.
  runner_.Post(
      [this, entry] { entry(&api_, static_cast<int>(options_.arguments.size()), argv_.data()); });
}

Engine::~Engine() {
  // The dispose callback runs while the runner, the store and the view still exist. It is moved
  // out first, so frames_->dispose is already empty during the call.
  if (frames_->dispose) {
    CCallback<zivo_task_fn> dispose = std::move(frames_->dispose);
    dispose();
  }
  io_watches_->Shutdown();
  app_data_->Flush();
  bus_.Shutdown();
  runner_.Shutdown();
  // The holders of application callbacks are reset only after the runner has shut down. The table
  // entries check these pointers for null, so a later registration releases its user data at once.
  frames_.reset();
  view_.reset();
  lifecycle_.reset();
  appearance_.reset();
  // Every callback into the library has been released; only now may its code go.
  library_.reset();
}

// The callback fires once, on the next ProduceFrame after the application has drawn.
void Engine::SetNextFrameCallback(std::move_only_function<void()> callback) {
  frames_->next_frame = std::move(callback);
}

void Engine::ForceRedraw() {
  if (frames_->app_drew)
    RequestFrame();
}

void Engine::RequestFrame() {
  if (frames_->pending)
    return;
  frames_->pending = true;
  runner_.Post([this] { ProduceFrame(); });
}

void Engine::ProduceFrame() {
  // pending is cleared first, so a callback that schedules again during this frame queues a new
  // frame. The swap sends those new callbacks to that frame instead of to this loop.
  frames_->pending = false;
  std::vector<CCallback<zivo_frame_fn>> scheduled;
  scheduled.swap(frames_->scheduled);
  const std::int64_t now = clock_table_.monotonic_ns(this);
  for (auto& frame : scheduled)
    frame(now);
  // The first frame in which any callback ran counts as drawn, and it releases the store writes
  // held until then.
  if (!scheduled.empty() && !frames_->app_drew) {
    frames_->app_drew = true;
    ReleaseStoreWrites();
  }
  if (frames_->app_drew && frames_->next_frame) {
    // The callback is taken out before it runs, so it can set a new one for a later frame.
    auto callback = std::exchange(frames_->next_frame, nullptr);
    callback();
  }
}

// A write of the key-value store waits for its file and folder to reach the disk. The start-up
// stores a few values before anything is shown, so those writes wait for the first frame (or two
// seconds, should none come): the window is not held back by the disk.
void Engine::PostStoreWrite(std::function<void()> task) {
  if (frames_->app_drew) {
    runner_.Post(std::move(task));
    return;
  }
  // The first held write arms a two-second timer, and later writes join that batch. The timer does
  // not set app_drew, so writes arriving after it fires but still before a frame start another
  // batch with a new timer.
  if (frames_->store_writes.empty())
    runner_.PostDelayed(std::chrono::seconds(2), [this] { ReleaseStoreWrites(); });
  frames_->store_writes.push_back(std::move(task));
}

// Posts each held write in order and leaves the list empty, so a timer that fires after the first
// frame finds nothing to post.
void Engine::ReleaseStoreWrites() {
  for (auto& write : std::exchange(frames_->store_writes, {}))
    runner_.Post(std::move(write));
}

void Engine::SetViewSize(double width, double height, double ratio) {
  View& v = *view_;
  if (v.width == width && v.height == height && v.ratio == ratio)
    return;
  v.width = width;
  v.height = height;
  v.ratio = ratio;
  // Pixel sizes are the logical size times the ratio, rounded. For example, 800 by 600 at 1.25
  // gives 1000 by 750, and a negative result becomes 0.
  v.pixel_width = std::max(0, static_cast<int>(std::lround(width * ratio)));
  v.pixel_height = std::max(0, static_cast<int>(std::lround(height * ratio)));
  // Both buffers are made now, so that their pages are filled in before the first frame needs
  // them (see base/memory); the front one shows nothing until a present.
  const std::size_t pixels = static_cast<std::size_t>(v.pixel_width) * v.pixel_height;
  v.back = base::FramePixels(pixels);
  v.front = base::FramePixels(pixels);
  v.presented = false;
  v.damage_all = true;
  v.damage.clear();
  // The handler reads the view when the task runs, so it sees the latest size even if several
  // changes arrived first.
  runner_.Post([this] {
    const View& now = *view_;
    if (now.size_handler)
      now.size_handler(now.width, now.height, now.ratio);
  });
}

Engine::Damage Engine::TakeDamage() {
  View& v = *view_;
  Damage d{v.damage_all, std::move(v.damage)};
  v.damage_all = false;
  v.damage.clear();
  return d;
}

void Engine::SendInput(Input input) {
  // The strings live in the task's own copy of input, so the event's pointers are valid only
  // during the handler call.
  runner_.Post([this, input = std::move(input)] {
    const View& v = *view_;
    if (!v.input_handler)
      return;
    const zivo_input_event e{input.kind,        input.x,         input.y,      input.wheel_dy,
                             input.key.c_str(), input.modifiers, input.repeat, input.text.c_str(),
                             input.cursor,      input.focused};
    v.input_handler(&e);
  });
}

void Engine::SetViewHost(ViewHost host) {
  view_->host = std::move(host);
}

std::optional<Engine::Frame> Engine::NewestFrame() const {
  const View& v = *view_;
  if (!v.presented || v.front.empty())
    return std::nullopt;
  return Frame{v.front.data(), v.pixel_width, v.pixel_height, v.pixel_width * 4, v.serial};
}

void Engine::SetLifecycleState(std::string_view state) {
  if (lifecycle_->state == state)
    return;
  lifecycle_->state = state;
  runner_.Post([this, state = std::string(state)] {
    if (lifecycle_->listener)
      lifecycle_->listener(state.c_str());
  });
}

void Engine::SetPlatformBrightness(int brightness) {
  if (appearance_->brightness == brightness)
    return;
  appearance_->brightness = brightness;
  runner_.Post([this, brightness] {
    if (appearance_->listener)
      appearance_->listener(brightness);
  });
}

void Engine::RequestExit(std::move_only_function<void(bool allowed)> answer) {
  runner_.Post([this, answer = std::move(answer)]() mutable {
    // Exit is allowed when no handler is set. Otherwise the handler's answer decides.
    const bool allowed = !lifecycle_->exit_handler || lifecycle_->exit_handler.Ask();
    answer(allowed);
  });
}

int Engine::WatchFd(int fd, std::move_only_function<void()> callback) {
  // The host's watches are the application's read watches, on the same table.
  using Callback = std::move_only_function<void()>;
  // The callback moves to the heap and is owned by the watch: the first lambda calls it, and the
  // release lambda deletes it. The id is narrowed to int here and widened back in UnwatchFd.
  return static_cast<int>(io_watches_->Watch(
      fd, ZIVO_IO_READ, [](void* held) { (*static_cast<Callback*>(held))(); },
      new Callback(std::move(callback)), [](void* held) { delete static_cast<Callback*>(held); }));
}

void Engine::UnwatchFd(int id) {
  io_watches_->Unwatch(static_cast<std::uint64_t>(id));
}

void Engine::Run() {
  // The work guard keeps run from returning when the queue is empty, so only Quit ends it. The
  // restart call lets a later Run follow a stopped one.
  auto work = asio::make_work_guard(io_);
  io_.restart();
  io_.run();
}

void Engine::Quit() {
  io_.stop();
}

}  // namespace zivo::toolkit::engine
