/* The engine's C interface for the desktop host: a project names the application, a view
 * controller runs it (with its engine and view), and the engine gives the host its end of the
 * messenger, the UI thread's task runner, plug-in registrars and the next-frame callback.
 *
 * Threads: the thread that creates the view controller is the UI thread; every call here belongs
 * to it (the task runner's post calls excepted, see app_api.h), and zivo_engine_run runs it. */
#ifndef ZIVO_TOOLKIT_ENGINE_HOST_API_H_
#define ZIVO_TOOLKIT_ENGINE_HOST_API_H_

#include <stdbool.h>
#include <stdint.h>

#include "toolkit/engine/app_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zivo_project* zivo_project_ref;
typedef struct zivo_view_controller* zivo_view_controller_ref;
typedef struct zivo_engine* zivo_engine_ref;
typedef struct zivo_view* zivo_view_ref;
typedef struct zivo_plugin_registrar* zivo_plugin_registrar_ref;

/* Relative paths are taken from the folder of the program's own executable. The ICU data file is
 * kept but not read. */
zivo_project_ref zivo_project_create(const char* assets_path, const char* icu_data_path,
                                     const char* app_library_path);
/* NULL or empty: zivo_app_main. */
void zivo_project_set_entrypoint(zivo_project_ref project, const char* entrypoint);
/* UTF-8 arguments, copied; the application receives them as its argv. */
void zivo_project_set_arguments(zivo_project_ref project, int argc, const char* const* argv);
/* Starts loading the application library on a thread of its own, so that the host's own start
 * (its window) and the load overlap; the view controller made from the project waits for it. A
 * library that does not load is reported by zivo_view_controller_create as ever. */
void zivo_project_preload(zivo_project_ref project);
void zivo_project_destroy(zivo_project_ref project);

/* Loads the application library and posts its entry as the first task. When the library or its
 * entry cannot be loaded, the reason goes to standard error and the controller has no engine and
 * no view. The project may be destroyed afterwards. */
zivo_view_controller_ref zivo_view_controller_create(int width, int height,
                                                     zivo_project_ref project);
/* Runs the application's dispose, cancels its tasks and timers, drops every reply still pending
 * and unloads the library. */
void zivo_view_controller_destroy(zivo_view_controller_ref controller);
zivo_engine_ref zivo_view_controller_get_engine(zivo_view_controller_ref controller);
zivo_view_ref zivo_view_controller_get_view(zivo_view_controller_ref controller);
/* Asks for a frame. Frames come only once the application has drawn its first one. */
void zivo_view_controller_force_redraw(zivo_view_controller_ref controller);
/* Offers a window event to the engine; true with *result set when the engine consumed it.
 * Without a window (headless) it never does. */
bool zivo_view_controller_handle_window_event(zivo_view_controller_ref controller,
                                              const void* event, int64_t* result);

void zivo_view_get_size(zivo_view_ref view, int* width, int* height);
/* Sets the logical size and the device-pixel ratio; the application hears of a change. */
void zivo_view_set_size(zivo_view_ref view, double width, double height, double ratio);
/* The newest whole frame the application presented: false when none has come since the last
 * size change. The pixels (ARGB32 as app_api.h has it) stay valid until the next call into the
 * engine; `serial` grows with each presented frame. */
bool zivo_view_get_frame(zivo_view_ref view, const uint32_t** pixels, int* width, int* height,
                         int* stride_bytes, uint64_t* serial);
/* What changed in the frames presented since the last call: up to `capacity` boxes of device
 * pixels (left, top, right, bottom) and their count, or `*all` when the whole frame did. */
size_t zivo_view_take_damage(zivo_view_ref view, int32_t* boxes, size_t capacity, bool* all);
/* Input for the application's view, in its logical pixels; posted to it as a task. */
void zivo_view_send_input(zivo_view_ref view, const zivo_input_event* event);

/* What the application's view asks of the host's window: the pointer's shape and the text-input
 * area (as tasks), and the clipboard. `context` is the first argument of each call. */
typedef struct zivo_view_host {
  size_t struct_size;
  void* context;
  void (*set_cursor)(void* context, int cursor);
  void (*set_text_input)(void* context, bool active, double x, double y, double width,
                         double height);
  size_t (*clipboard_get)(void* context, char* buffer, size_t capacity);
  bool (*clipboard_set)(void* context, const char* text, size_t size);
} zivo_view_host;
void zivo_view_set_host(zivo_view_ref view, const zivo_view_host* host);

const zivo_messenger* zivo_engine_get_messenger(zivo_engine_ref engine);
const zivo_task_runner* zivo_engine_get_task_runner(zivo_engine_ref engine);
/* One registrar per plug-in name, owned by the engine. */
zivo_plugin_registrar_ref zivo_engine_get_plugin_registrar(zivo_engine_ref engine,
                                                           const char* plugin_name);
const zivo_messenger* zivo_plugin_registrar_get_messenger(zivo_plugin_registrar_ref registrar);
/* Runs `callback` once, after the next frame. */
void zivo_engine_set_next_frame_callback(zivo_engine_ref engine, zivo_task_fn callback,
                                         void* user_data);
/* The system's fonts changed. Nothing to do yet. */
void zivo_engine_reload_system_fonts(zivo_engine_ref engine);

/* Tells the application its lifecycle state (see app_api.h); a repeat of the last is dropped. */
void zivo_engine_set_lifecycle_state(zivo_engine_ref engine, const char* state);
/* Tells the application the desktop's brightness (ZIVO_BRIGHTNESS_* of app_api.h): called before
 * the first run of the engine, it is what the application starts with; a repeat is dropped. */
void zivo_engine_set_platform_brightness(zivo_engine_ref engine, int brightness);
/* Asks the application's exit question; `answer` runs once, as a task, with its answer (true
 * when it has no handler). */
void zivo_engine_request_exit(zivo_engine_ref engine, void (*answer)(void* user_data, bool allowed),
                              void* user_data);

/* Posts `callback` while `fd` is readable: after each run the descriptor is watched again, so a
 * callback that leaves data unread runs again. The descriptor stays the caller's; unwatch it before
 * closing it. The watch ends with the engine at the latest. */
typedef struct zivo_fd_watch* zivo_fd_watch_ref;
zivo_fd_watch_ref zivo_engine_watch_fd(zivo_engine_ref engine, int fd, zivo_task_fn callback,
                                       void* user_data);
void zivo_engine_unwatch_fd(zivo_engine_ref engine, zivo_fd_watch_ref watch);

/* Runs the UI thread's tasks on the calling thread until zivo_engine_quit. */
void zivo_engine_run(zivo_engine_ref engine);
void zivo_engine_quit(zivo_engine_ref engine);

#ifdef __cplusplus
}
#endif

#endif /* ZIVO_TOOLKIT_ENGINE_HOST_API_H_ */
