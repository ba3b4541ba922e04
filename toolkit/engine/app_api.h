/* What the engine hands to the application library (app.so), and the two function tables that the
 * host sees too: the messenger end and the task runner.
 *
 * Everything here is C, so that the library does not depend on the host's C++ build. Every table
 * starts with its size; a context pointer goes back as the first argument of each of its calls.
 *
 * Threads: all calls belong to the engine's UI thread, except `post` and `post_delayed`, which
 * any thread may call. Callbacks run on the UI thread, each as a task of its own, never inside the
 * call that caused them.
 *
 * Ownership of callbacks: a call that takes a callback takes `user_data` with it, and a `release`
 * function (may be NULL) that the engine calls exactly once when it drops the callback: after a
 * task or a reply ran, when a handler is replaced or removed (a handler that removes itself is
 * released after its call returns), or at shutdown for everything still pending. After the engine
 * is destroyed none of these callbacks runs again. */
#ifndef ZIVO_TOOLKIT_ENGINE_APP_API_H_
#define ZIVO_TOOLKIT_ENGINE_APP_API_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*zivo_release_fn)(void* user_data);
typedef void (*zivo_task_fn)(void* user_data);
/* One message on a channel. `response` is the handle to answer with send_response, or 0 when the
 * sender wants no answer. The bytes are valid during the call only. */
typedef void (*zivo_message_fn)(void* user_data, const uint8_t* message, size_t size,
                                uint64_t response);
/* The answer to send_with_reply; size 0 means nobody handled the message (not implemented). */
typedef void (*zivo_reply_fn)(void* user_data, const uint8_t* reply, size_t size);
/* A frame, with its time on the monotonic clock in nanoseconds. */
typedef void (*zivo_frame_fn)(void* user_data, int64_t frame_time_ns);

/* One end of the engine's messenger: what one end sends on a channel reaches the handler that the
 * other end set for that channel. */
typedef struct zivo_messenger {
  size_t struct_size;
  void* context;
  /* False when the engine is shutting down (nothing is sent). */
  bool (*send)(void* context, const char* channel, const uint8_t* message, size_t size);
  /* The reply runs exactly once unless the engine shuts down first; a message nobody handles is
   * answered with no bytes. False when nothing was sent; the callback is released then. */
  bool (*send_with_reply)(void* context, const char* channel, const uint8_t* message, size_t size,
                          zivo_reply_fn reply, void* user_data, zivo_release_fn release);
  /* Replaces the channel's handler on this end; a NULL handler removes it. */
  void (*set_handler)(void* context, const char* channel, zivo_message_fn handler, void* user_data,
                      zivo_release_fn release);
  /* Answers a message. Only the first answer to a handle counts; later ones are ignored. */
  void (*send_response)(void* context, uint64_t response, const uint8_t* data, size_t size);
} zivo_messenger;

/* The UI thread's queue. Tasks run in the order they were posted; a delayed task runs once its
 * time has come, after the tasks posted before that moment. */
typedef struct zivo_task_runner {
  size_t struct_size;
  void* context;
  void (*post)(void* context, zivo_task_fn task, void* user_data, zivo_release_fn release);
  void (*post_delayed)(void* context, int64_t delay_ns, zivo_task_fn task, void* user_data,
                       zivo_release_fn release);
} zivo_task_runner;

typedef struct zivo_clock {
  size_t struct_size;
  void* context;
  /* Wall time: Unix milliseconds; may jump. */
  int64_t (*epoch_ms)(void* context);
  /* Monotonic nanoseconds from an arbitrary start. */
  int64_t (*monotonic_ns)(void* context);
} zivo_clock;

typedef struct zivo_frames {
  size_t struct_size;
  void* context;
  /* Runs `frame` once at the next frame; asks for one if none is coming. */
  void (*schedule)(void* context, zivo_frame_fn frame, void* user_data, zivo_release_fn release);
} zivo_frames;

/* The application's files that ship with it. */
typedef void (*zivo_asset_fn)(void* user_data, bool ok, const uint8_t* data, size_t size);
typedef struct zivo_assets {
  size_t struct_size;
  void* context;
  /* Reads the asset `path`, relative to the project's assets folder ("assets/servers.json"); an
   * absolute path or one with a ".." element is refused. `done` runs exactly once, before `read`
   * returns: with the bytes, or with ok false and the error's text. */
  void (*read)(void* context, const char* path, zivo_asset_fn done, void* user_data);
} zivo_assets;

/* One value of the key-value store. Texts are UTF-8 with their sizes; a value handed to a
 * callback is valid during that call only. */
typedef enum zivo_pref_type {
  ZIVO_PREF_ABSENT,
  ZIVO_PREF_BOOL,
  ZIVO_PREF_INT,
  ZIVO_PREF_DOUBLE,
  ZIVO_PREF_STRING,
  ZIVO_PREF_STRING_LIST,
} zivo_pref_type;
typedef struct zivo_pref_value {
  zivo_pref_type type;
  bool boolean;
  int64_t integer;
  double real;
  const char* text; /* ZIVO_PREF_STRING */
  size_t text_size;
  const char* const* items; /* ZIVO_PREF_STRING_LIST */
  const size_t* item_sizes;
  size_t item_count;
} zivo_pref_value;
typedef void (*zivo_pref_fn)(void* user_data, const zivo_pref_value* value);
typedef void (*zivo_key_fn)(void* user_data, const char* key, size_t size);

/* The per-user key-value store: changes act at once in memory and reach the disk later, without
 * waiting (toolkit/prefs). Every callback runs during the call that takes it. */
typedef struct zivo_key_value_store {
  size_t struct_size;
  void* context;
  /* `out` runs once, with type ZIVO_PREF_ABSENT when nothing is stored. */
  void (*get)(void* context, const char* key, zivo_pref_fn out, void* user_data);
  void (*set)(void* context, const char* key, const zivo_pref_value* value);
  void (*remove)(void* context, const char* key);
  /* `each` runs for every key that begins with `prefix`, in byte order. */
  void (*keys)(void* context, const char* prefix, zivo_key_fn each, void* user_data);
} zivo_key_value_store;

/* Descriptors the application waits on (its sockets). A watch posts `callback` as a task of its
 * own while `fd` is ready for its event; after each run the descriptor is watched again, so a
 * callback that leaves the condition standing (data unread, room to write) runs again. The
 * descriptor stays the caller's: unwatch it before closing it. Read and write watches of one
 * descriptor are independent. */
typedef enum zivo_io_event {
  ZIVO_IO_READ = 1,
  ZIVO_IO_WRITE = 2,
} zivo_io_event;

typedef struct zivo_io {
  size_t struct_size;
  void* context;
  /* A handle for unwatch, never 0; 0 when the descriptor cannot be watched or the engine is
   * ending, and the callback is released at once then. */
  uint64_t (*watch)(void* context, int fd, zivo_io_event event, zivo_task_fn callback,
                    void* user_data, zivo_release_fn release);
  /* The callback does not run again; it is released now, or after it returns when called from
   * it. An unknown or ended handle is ignored. */
  void (*unwatch)(void* context, uint64_t handle);
} zivo_io;
/* The view the application draws in: a logical size at a device-pixel ratio, set by the host, and
 * a pixel buffer of round(size x ratio) device pixels, 32-bit ARGB premultiplied in native byte
 * order (Cairo's ARGB32). The application paints into the buffer in a frame callback and presents
 * it; the host shows the newest presented (whole) frame. The buffer keeps the last frame painted,
 * so a frame may repaint only what changed; after a size change it is new and transparent. */
typedef void (*zivo_view_size_fn)(void* user_data, double width, double height, double ratio);

/* Input for the view from the host: positions and wheel distances in the view's logical pixels,
 * key names as the view layer writes them ("Enter", "Tab", "ArrowLeft", "a"). Valid during the
 * handler's call only. */
enum {
  ZIVO_INPUT_MOVE = 0,
  ZIVO_INPUT_DOWN = 1,
  ZIVO_INPUT_UP = 2,
  ZIVO_INPUT_WHEEL = 3,
  ZIVO_INPUT_LEAVE = 4,
  ZIVO_INPUT_KEY_DOWN = 5,
  ZIVO_INPUT_KEY_UP = 6,
  ZIVO_INPUT_TEXT = 7,
  ZIVO_INPUT_PREEDIT = 8,
  ZIVO_INPUT_WINDOW_FOCUS = 9
};
enum { ZIVO_MOD_CTRL = 1, ZIVO_MOD_SHIFT = 2, ZIVO_MOD_ALT = 4, ZIVO_MOD_META = 8 };
enum { ZIVO_CURSOR_ARROW = 0, ZIVO_CURSOR_HAND = 1, ZIVO_CURSOR_IBEAM = 2 };

typedef struct zivo_input_event {
  int kind;
  double x, y;
  double wheel_dy; /* positive moves the content up */
  const char* key;
  uint32_t modifiers;
  bool repeat;      /* a held key */
  const char* text; /* committed text, or the preedit */
  int cursor;       /* the preedit's caret, a byte offset */
  bool focused;     /* ZIVO_INPUT_WINDOW_FOCUS: the window has the system's focus */
} zivo_input_event;
typedef void (*zivo_input_fn)(void* user_data, const zivo_input_event* event);

typedef struct zivo_view_api {
  size_t struct_size;
  void* context;
  void (*get_size)(void* context, double* width, double* height, double* ratio);
  /* Runs `changed` (as a task) after each change of the size or the ratio; replaces the earlier. */
  void (*set_size_handler)(void* context, zivo_view_size_fn changed, void* user_data,
                           zivo_release_fn release);
  /* The buffer to paint, valid until the next present or size change; NULL for an empty view. */
  uint32_t* (*buffer)(void* context, int* width, int* height, int* stride_bytes);
  /* The buffer becomes the newest whole frame. */
  void (*present)(void* context);
  /* Each input event is posted to `handler` as a task; replaces the earlier. */
  void (*set_input_handler)(void* context, zivo_input_fn handler, void* user_data,
                            zivo_release_fn release);
  /* The pointer's shape over the view (ZIVO_CURSOR_*); posted to the host. */
  void (*set_cursor)(void* context, int cursor);
  /* While a text field has focus, its caret in logical pixels, for the input method's window;
   * `active` false ends text input. Posted to the host. */
  void (*set_text_input)(void* context, bool active, double x, double y, double width,
                         double height);
  /* As present, where only `count` boxes of the buffer changed since the last present (device
   * pixels: left, top, right, bottom each); the host uploads only those. */
  void (*present_damage)(void* context, const int32_t* boxes, size_t count);
  /* The host's clipboard: the length of its UTF-8 text, of which at most `capacity` bytes are
   * copied to `buffer`; and a replacement of it, false when the system refused. */
  size_t (*clipboard_get)(void* context, char* buffer, size_t capacity);
  bool (*clipboard_set)(void* context, const char* text, size_t size);
} zivo_view_api;

/* The application's lifecycle, as the host sees its window: "resumed" (visible and focused),
 * "inactive" (visible, not focused), "hidden" (hidden or minimised) and "detached" (at quit).
 * The exit question asks whether the host may end the program (a signal, the session's end); with
 * no handler the answer is yes. */
typedef void (*zivo_lifecycle_fn)(void* user_data, const char* state);
typedef bool (*zivo_exit_question_fn)(void* user_data);

typedef struct zivo_lifecycle {
  size_t struct_size;
  void* context;
  /* Each change of state is posted to `listener`; replaces the earlier one. */
  void (*set_listener)(void* context, zivo_lifecycle_fn listener, void* user_data,
                       zivo_release_fn release);
  void (*set_exit_handler)(void* context, zivo_exit_question_fn handler, void* user_data,
                           zivo_release_fn release);
} zivo_lifecycle;

/* The desktop's brightness as the host reads it from the system (its colour-scheme preference):
 * ZIVO_BRIGHTNESS_LIGHT without one. */
enum { ZIVO_BRIGHTNESS_LIGHT = 0, ZIVO_BRIGHTNESS_DARK = 1 };
typedef void (*zivo_brightness_fn)(void* user_data, int brightness);

typedef struct zivo_appearance {
  size_t struct_size;
  void* context;
  /* The brightness now; the host sets the first before the application's entry runs. */
  int (*brightness)(void* context);
  /* Each change is posted to `listener`; replaces the earlier one. */
  void (*set_listener)(void* context, zivo_brightness_fn listener, void* user_data,
                       zivo_release_fn release);
} zivo_appearance;

typedef struct zivo_app_api {
  size_t struct_size;
  void* context;
  const zivo_messenger* messenger; /* the application's end */
  const zivo_task_runner* task_runner;
  const zivo_clock* clock;
  const zivo_frames* frames;
  /* Sets what the engine runs when it is destroyed, before it drops everything still pending. */
  void (*set_dispose)(void* context, zivo_task_fn dispose, void* user_data,
                      zivo_release_fn release);
  const zivo_assets* assets;
  const zivo_key_value_store* key_value_store;
  const zivo_lifecycle* lifecycle;
  const zivo_view_api* view;
  /* The user's locale from LC_ALL, LC_MESSAGES or LANG without codeset and modifier ("ru_RU");
   * "" when none is set. */
  const char* locale;
  const zivo_io* io;
  const zivo_appearance* appearance;
} zivo_app_api;

/* The application's entry, looked up by name (this one unless the project names another) and run
 * as the engine's first task. `api` and `argv` stay valid until the engine is destroyed. */
typedef void (*zivo_app_entry_fn)(const zivo_app_api* api, int argc, const char* const* argv);

#define ZIVO_APP_EXPORT __attribute__((visibility("default")))

ZIVO_APP_EXPORT void zivo_app_main(const zivo_app_api* api, int argc, const char* const* argv);

#ifdef __cplusplus
}
#endif

#endif /* ZIVO_TOOLKIT_ENGINE_APP_API_H_ */
