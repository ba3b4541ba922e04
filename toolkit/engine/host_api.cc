/*
 * Implements the host's C interface over Engine, with opaque structs the host holds only as
 * pointers. A zivo_project gathers the paths, entry name and arguments, and can start the
 * library's dlopen on a thread of its own. zivo_view_controller_create joins that thread and
 * passes the project's settings to Engine::Load. On success it owns a zivo_engine (the Engine plus
 * one registrar per plug-in name) and a zivo_view that borrows the same Engine. The view and
 * engine calls forward to that Engine, turning C function pointers with user data into C++
 * callables and C++ results into out-parameters.
 */
#include "toolkit/engine/host_api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "toolkit/engine/engine.h"

using zivo::toolkit::engine::Engine;

// Settings for Engine::Load, plus the optional preload thread and the library handle that thread
// opened.
struct zivo_project {
  ~zivo_project() {
    // Joins any preload first, so the thread has stopped writing `preloaded` before it is read and
    // closed here.
    Loaded();
    if (preloaded)
      dlclose(preloaded);
  }
  // Waits for a load started by zivo_project_preload.
  void Loaded() {
    // joinable is false when no preload was started or it was already joined, so repeated calls
    // just return.
    if (preload.joinable())
      preload.join();
  }

  std::string assets;
  std::string icu_data;
  std::string library;
  std::string entrypoint;
  std::vector<std::string> arguments;
  std::thread preload;
  // The preload's reference to the library: the engine's own dlopen finds it loaded and takes
  // one of its own; this one goes with the project.
  void* preloaded = nullptr;
};

// Borrows the Engine owned by the controller's zivo_engine; width and height keep only the integer
// part of the last size set.
struct zivo_view {
  Engine* engine;
  int width = 0;
  int height = 0;
  double ratio = 1;
};

// Holds just the engine's messenger, so every registrar of one engine hands out the same
// messenger.
struct zivo_plugin_registrar {
  const zivo_messenger* messenger;
};

// Owns the Engine and the registrars, so registrar pointers stay valid as long as this engine.
struct zivo_engine {
  std::unique_ptr<Engine> engine;
  std::map<std::string, std::unique_ptr<zivo_plugin_registrar>, std::less<>> registrars;
};

// Members are destroyed in reverse order, so the view, which borrows the Engine, goes before the
// zivo_engine that owns it.
struct zivo_view_controller {
  std::unique_ptr<zivo_engine> engine;  // none when the application could not be loaded
  std::unique_ptr<zivo_view> view;
};

namespace {

// The installation lays the application out relative to the program, not to the working folder.
std::string FromProgramFolder(const char* path) {
  // Null and empty paths both become an empty string, which zivo_project_preload treats as no
  // library.
  if (!path || !*path)
    return {};
  std::filesystem::path p(path);
  if (p.is_absolute())
    return p.string();
  std::error_code ec;
  // The executable's resolved path: with /opt/app/bin/host running, "lib/app.so" becomes
  // /opt/app/bin/lib/app.so.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without /proc the path stays relative and so resolves against the working folder.
  if (ec)
    return p.string();
  return (self.parent_path() / p).string();
}

}  // namespace

extern "C" {

zivo_project_ref zivo_project_create(const char* assets_path, const char* icu_data_path,
                                     const char* app_library_path) {
  auto* project = new zivo_project;
  project->assets = FromProgramFolder(assets_path);
  project->icu_data = FromProgramFolder(icu_data_path);
  project->library = FromProgramFolder(app_library_path);
  return project;
}

void zivo_project_set_entrypoint(zivo_project_ref project, const char* entrypoint) {
  // A null entry point is stored as empty, the value the header maps to the default entry.
  project->entrypoint = entrypoint ? entrypoint : "";
}

void zivo_project_set_arguments(zivo_project_ref project, int argc, const char* const* argv) {
  // Replaces any earlier arguments; null items become empty strings, so the count always stays
  // argc.
  project->arguments.clear();
  for (int i = 0; i < argc; ++i)
    project->arguments.emplace_back(argv[i] ? argv[i] : "");
}

void zivo_project_preload(zivo_project_ref project) {
  // Returns without doing anything when a preload thread exists, the library is already open, or
  // there is no library path.
  if (project->preload.joinable() || project->preloaded || project->library.empty())
    return;
  try {
    // The same file and flags as the engine's load (see Engine::Load).
    project->preload = std::thread([project] {
      // Written only on the preload thread; the other code reads it only after Loaded() has joined
      // that thread.
      project->preloaded = dlopen(project->library.c_str(), RTLD_NOW | RTLD_LOCAL);
    });
  } catch (const std::system_error&) {
    // No thread: the library loads when the view controller is made.
  }
}

// The destructor waits for a running preload, then drops the preload's library reference.
void zivo_project_destroy(zivo_project_ref project) {
  delete project;
}

zivo_view_controller_ref zivo_view_controller_create(int width, int height,
                                                     zivo_project_ref project) {
  auto* controller = new zivo_view_controller;
  // Blocks until any preload has finished, so Engine::Load never runs alongside the preload
  // thread's dlopen.
  project->Loaded();
  auto engine = Engine::Load({
      .library = project->library,
      .entrypoint = project->entrypoint,
      .arguments = project->arguments,
      .assets_dir = project->assets,
  });
  // On failure the controller keeps a null engine and view; the get_engine and get_view calls then
  // return null.
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().Text().c_str());
    return controller;
  }
  controller->engine = std::make_unique<zivo_engine>();
  controller->engine->engine = std::move(*engine);
  // The engine starts at device-pixel ratio 1, the same as zivo_view's default ratio.
  controller->engine->engine->SetViewSize(width, height, 1);
  controller->view =
      std::make_unique<zivo_view>(zivo_view{controller->engine->engine.get(), width, height});
  return controller;
}

void zivo_view_controller_destroy(zivo_view_controller_ref controller) {
  delete controller;
}

zivo_engine_ref zivo_view_controller_get_engine(zivo_view_controller_ref controller) {
  return controller->engine.get();
}

zivo_view_ref zivo_view_controller_get_view(zivo_view_controller_ref controller) {
  return controller->view.get();
}

void zivo_view_controller_force_redraw(zivo_view_controller_ref controller) {
  // Skipped when the application failed to load and there is no engine.
  if (controller->engine)
    controller->engine->engine->ForceRedraw();
}

bool zivo_view_controller_handle_window_event(zivo_view_controller_ref, const void*, int64_t*) {
  // Consumes no window event: it always returns false and leaves *result unset.
  return false;
}

void zivo_view_get_size(zivo_view_ref view, int* width, int* height) {
  *width = view->width;
  *height = view->height;
}

void zivo_view_set_size(zivo_view_ref view, double width, double height, double ratio) {
  // Truncates toward zero: 800.7 is stored as 800, while the engine still receives 800.7.
  view->width = static_cast<int>(width);
  view->height = static_cast<int>(height);
  view->ratio = ratio;
  view->engine->SetViewSize(width, height, ratio);
}

// `boxes` must have room for 4 * capacity values.
size_t zivo_view_take_damage(zivo_view_ref view, int32_t* boxes, size_t capacity, bool* all) {
  const Engine::Damage d = view->engine->TakeDamage();
  *all = d.all || d.boxes.size() > capacity;
  // Too many boxes becomes one whole-frame report: with capacity 2 and three boxes, *all is true,
  // 0 is returned and `boxes` is left untouched.
  if (*all)
    return 0;
  // Box i fills slots 4i to 4i+3 in the order left, top, right, bottom.
  for (size_t i = 0; i < d.boxes.size(); ++i)
    for (int k = 0; k < 4; ++k)
      boxes[4 * i + k] = d.boxes[i][k];
  return d.boxes.size();
}

void zivo_view_send_input(zivo_view_ref view, const zivo_input_event* e) {
  // Null key and text become empty strings, so the engine never receives a null.
  view->engine->SendInput({e->kind, e->x, e->y, e->wheel_dy, e->key ? e->key : "", e->modifiers,
                           e->repeat, e->text ? e->text : "", e->cursor, e->focused});
}

void zivo_view_set_host(zivo_view_ref view, const zivo_view_host* host) {
  // A null host clears every callback the engine holds.
  if (!host) {
    view->engine->SetViewHost({});
    return;
  }
  // Copied by value, so the caller's struct need not outlive this call; each lambda checks its
  // pointer when called, so any member may be null.
  const zivo_view_host h = *host;
  view->engine->SetViewHost({
      .cursor =
          [h](int c) {
            if (h.set_cursor)
              h.set_cursor(h.context, c);
          },
      .text_input =
          [h](std::optional<std::array<double, 4>> caret) {
            // With no caret the host is told the area is inactive, and all four coordinates are 0.
            if (h.set_text_input)
              h.set_text_input(h.context, caret.has_value(), caret ? (*caret)[0] : 0,
                               caret ? (*caret)[1] : 0, caret ? (*caret)[2] : 0,
                               caret ? (*caret)[3] : 0);
          },
      .clipboard_get = [h]() -> std::string {
        if (!h.clipboard_get)
          return {};
        // Two calls: the first, with a null buffer and capacity 0, asks for the size, and the
        // second fills the buffer.
        std::string text(h.clipboard_get(h.context, nullptr, 0), '\0');
        // If the first call reports 5 and the second writes 3, the text is cut to 3; if the second
        // reports 8, the 5 bytes already read are kept.
        const size_t n = h.clipboard_get(h.context, text.data(), text.size());
        text.resize(std::min(n, text.size()));  // it may have shrunk between the calls
        return text;
      },
      .clipboard_set =
          [h](std::string_view t) {
            // A missing setter counts as a failed set.
            return h.clipboard_set && h.clipboard_set(h.context, t.data(), t.size());
          },
  });
}

bool zivo_view_get_frame(zivo_view_ref view, const uint32_t** pixels, int* width, int* height,
                         int* stride_bytes, uint64_t* serial) {
  const auto frame = view->engine->NewestFrame();
  // When there is no frame, the out-parameters are left as the caller passed them.
  if (!frame)
    return false;
  *pixels = frame->pixels;
  *width = frame->width;
  *height = frame->height;
  *stride_bytes = frame->stride;
  *serial = frame->serial;
  return true;
}

const zivo_messenger* zivo_engine_get_messenger(zivo_engine_ref engine) {
  return engine->engine->messenger();
}

const zivo_task_runner* zivo_engine_get_task_runner(zivo_engine_ref engine) {
  return engine->engine->task_runner();
}

zivo_plugin_registrar_ref zivo_engine_get_plugin_registrar(zivo_engine_ref engine,
                                                           const char* plugin_name) {
  // A null name shares the "" slot with an empty name; operator[] inserts an empty pointer the
  // first time a name is seen.
  auto& slot = engine->registrars[plugin_name ? plugin_name : ""];
  // Created once per name; later calls return the same pointer.
  if (!slot)
    slot =
        std::make_unique<zivo_plugin_registrar>(zivo_plugin_registrar{engine->engine->messenger()});
  return slot.get();
}

const zivo_messenger* zivo_plugin_registrar_get_messenger(zivo_plugin_registrar_ref registrar) {
  return registrar->messenger;
}

void zivo_engine_set_next_frame_callback(zivo_engine_ref engine, zivo_task_fn callback,
                                         void* user_data) {
  // The C pointer and user_data are captured by value and joined back into one call.
  engine->engine->SetNextFrameCallback([callback, user_data] { callback(user_data); });
}

void zivo_engine_reload_system_fonts(zivo_engine_ref) {}

void zivo_engine_set_lifecycle_state(zivo_engine_ref engine, const char* state) {
  engine->engine->SetLifecycleState(state ? state : "");
}

void zivo_engine_set_platform_brightness(zivo_engine_ref engine, int brightness) {
  engine->engine->SetPlatformBrightness(brightness);
}

void zivo_engine_request_exit(zivo_engine_ref engine, void (*answer)(void*, bool),
                              void* user_data) {
  // Adapts the C answer function to the engine's bool callback; user_data rides along unchanged.
  engine->engine->RequestExit([answer, user_data](bool allowed) { answer(user_data, allowed); });
}

// A heap box for the engine's watch id; zivo_engine_unwatch_fd frees it.
struct zivo_fd_watch {
  int id;
};

zivo_fd_watch_ref zivo_engine_watch_fd(zivo_engine_ref engine, int fd, zivo_task_fn callback,
                                       void* user_data) {
  const int id = engine->engine->WatchFd(fd, [callback, user_data] { callback(user_data); });
  return new zivo_fd_watch{id};
}

void zivo_engine_unwatch_fd(zivo_engine_ref engine, zivo_fd_watch_ref watch) {
  // A null watch is ignored.
  if (!watch)
    return;
  // The engine stops the watch before its box is freed.
  engine->engine->UnwatchFd(watch->id);
  delete watch;
}

void zivo_engine_run(zivo_engine_ref engine) {
  engine->engine->Run();
}

void zivo_engine_quit(zivo_engine_ref engine) {
  engine->engine->Quit();
}

}  // extern "C"
