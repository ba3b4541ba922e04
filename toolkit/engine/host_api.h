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

/* Runs the UI thread's tasks on the calling thread until zivo_engine_quit. */
void zivo_engine_run(zivo_engine_ref engine);
void zivo_engine_quit(zivo_engine_ref engine);

#ifdef __cplusplus
}
#endif

#endif /* ZIVO_TOOLKIT_ENGINE_HOST_API_H_ */
