#include "toolkit/engine/engine.h"

#include <dlfcn.h>

#include <asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdio>
#include <utility>

#include "toolkit/engine/callback.h"

namespace zivo::toolkit::engine {

using internal::CCallback;

struct Engine::Library {
  explicit Library(void* handle) : handle(handle) {}
  ~Library() {
    if (handle)
      dlclose(handle);
  }
  void* handle;
};

struct Engine::Frames {
  CCallback<zivo_task_fn> dispose;
  std::vector<CCallback<zivo_frame_fn>> scheduled;
  std::move_only_function<void()> next_frame;
  bool pending = false;   // a frame task is queued
  bool app_drew = false;  // the application has drawn its first frame
};

base::Result<std::unique_ptr<Engine>> Engine::Load(Options options) {
  // RTLD_LOCAL keeps the application's symbols to itself; RTLD_NOW reports a missing symbol here
  // rather than in the middle of a run.
  void* handle = dlopen(options.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    return base::Fail("dlopen: {}", dlerror());
  auto library = std::make_unique<Library>(handle);
  const std::string name = options.entrypoint.empty() ? "zivo_app_main" : options.entrypoint;
  dlerror();
  void* symbol = dlsym(handle, name.c_str());
  if (!symbol) {
    const char* why = dlerror();
    return base::Fail("dlsym {}: {}", name, why ? why : "null symbol");
  }
  auto entry = reinterpret_cast<zivo_app_entry_fn>(symbol);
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
      io_watches_(std::make_unique<IoWatches>(io_, runner_)) {
  std::string project = options_.assets_dir;
  if (project.empty()) {
    const auto slash = options_.library.rfind('/');
    project = (slash == std::string::npos ? std::string(".") : options_.library.substr(0, slash)) +
              "/app_assets";
  }
  locale_ = LocaleFromEnvironment();
  app_data_ = std::make_unique<AppData>(AssetsFolder(project), [this] {
    return prefs::FileStore::Open(
        options_.prefs_path.empty() ? prefs::DefaultPath() : options_.prefs_path,
        [this](std::function<void()> task) { runner_.Post(std::move(task)); },
        [](const std::string& line) { std::fprintf(stderr, "[app] %s\n", line.c_str()); });
  });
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
            CCallback<zivo_frame_fn> held(frame, user_data, release);
            Engine& engine = Of(context);
            if (!engine.frames_)
              return;  // being destroyed: `held` releases the user data
            engine.frames_->scheduled.push_back(std::move(held));
            engine.RequestFrame();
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
      .lifecycle = nullptr,
      .locale = locale_.c_str(),
      .io = io_watches_->table(),
  };
  for (const std::string& arg : options_.arguments)
    argv_.push_back(arg.c_str());
  argv_.push_back(nullptr);
  runner_.Post(
      [this, entry] { entry(&api_, static_cast<int>(options_.arguments.size()), argv_.data()); });
}

Engine::~Engine() {
  if (frames_->dispose) {
    CCallback<zivo_task_fn> dispose = std::move(frames_->dispose);
    dispose();
  }
  io_watches_->Shutdown();
  app_data_->Flush();
  bus_.Shutdown();
  runner_.Shutdown();
  frames_.reset();
  // Every callback into the library has been released; only now may its code go.
  library_.reset();
}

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
  frames_->pending = false;
  std::vector<CCallback<zivo_frame_fn>> scheduled;
  scheduled.swap(frames_->scheduled);
  const std::int64_t now = clock_table_.monotonic_ns(this);
  for (auto& frame : scheduled)
    frame(now);
  if (!scheduled.empty())
    frames_->app_drew = true;
  if (frames_->app_drew && frames_->next_frame) {
    auto callback = std::exchange(frames_->next_frame, nullptr);
    callback();
  }
}

void Engine::Run() {
  auto work = asio::make_work_guard(io_);
  io_.restart();
  io_.run();
}

void Engine::Quit() {
  io_.stop();
}

}  // namespace zivo::toolkit::engine
