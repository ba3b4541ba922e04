// The engine: runs the application library on the UI thread and joins it to the host.
//
// It owns the UI thread's io_context and task runner, the messenger's two ends and the frame
// clock, and fills the zivo_app_api that the application's entry receives as its first task.
// Headless, a frame is a task: the application schedules frame callbacks, and the host's
// next-frame callback runs after a frame once the application has drawn its first one.
//
// Destruction runs the application's dispose, flushes the key-value store, then drops every task,
// timer, handler, frame callback and pending reply (releasing their user data) and unloads the
// library; no application code runs after it. UI thread only, except what the task runner allows.
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "toolkit/engine/app_api.h"
#include "toolkit/engine/app_data.h"
#include "toolkit/engine/bus.h"
#include "toolkit/engine/io_watches.h"
#include "toolkit/engine/task_runner.h"

namespace zivo::toolkit::engine {

class Engine {
 public:
  struct Options {
    std::string library;     // path of the application library
    std::string entrypoint;  // empty: zivo_app_main
    std::vector<std::string> arguments;
    base::Clock* clock = &base::RealClock();
    // The project's assets folder; empty: "app_assets" beside the library. ZIVO_APP_ASSETS, when
    // set, takes the place of either.
    std::string assets_dir;
    // The key-value store's file; empty: prefs::DefaultPath(). Opened on the first use.
    std::string prefs_path;
  };

  // Loads the library (dlopen) and finds its entry (dlsym); fails with the loader's reason
  // behind "dlopen: " or "dlsym <name>: ".
  static base::Result<std::unique_ptr<Engine>> Load(Options options);
  // As Load, with an entry that is already in this program; `options.library` is not used.
  static std::unique_ptr<Engine> Start(zivo_app_entry_fn entry, Options options);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // The host's end of the messenger and the UI thread's runner, as C tables.
  const zivo_messenger* messenger() const { return bus_.host(); }
  const zivo_task_runner* task_runner() const { return &runner_table_; }

  TaskRunner& runner() { return runner_; }
  asio::io_context& io() { return io_; }
  MessageBus& bus() { return bus_; }

  // Runs once, after the next frame.
  void SetNextFrameCallback(std::move_only_function<void()> callback);
  // Asks for a frame; frames come only once the application has drawn its first.
  void ForceRedraw();

  // The view (see zivo_view_api): the host sets its logical size and ratio and reads the newest
  // whole frame the application presented.
  struct Frame {
    const std::uint32_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes
    std::uint64_t serial = 0;
  };
  void SetViewSize(double width, double height, double ratio);
  // What changed in the presented frames since the last call: boxes of device pixels (left, top,
  // right, bottom), or `all` after a whole present or a new size.
  struct Damage {
    bool all = false;
    std::vector<std::array<int, 4>> boxes;
  };
  Damage TakeDamage();
  // The host's side of the view's input: events go to the application's handler as tasks; the
  // application's cursor and text-input area come back to these hooks as tasks, and its clipboard
  // calls reach the clipboard hooks.
  struct Input {
    int kind = ZIVO_INPUT_MOVE;
    double x = 0, y = 0, wheel_dy = 0;
    std::string key;
    std::uint32_t modifiers = 0;
    bool repeat = false;
    std::string text;
    int cursor = 0;
    bool focused = false;
  };
  void SendInput(Input input);
  struct ViewHost {
    std::function<void(int cursor)> cursor;
    // The caret in logical pixels; none ends text input.
    std::function<void(std::optional<std::array<double, 4>> caret)> text_input;
    std::function<std::string()> clipboard_get;
    std::function<bool(std::string_view)> clipboard_set;
  };
  void SetViewHost(ViewHost host);
  // None until the application presents a frame of the current size.
  std::optional<Frame> NewestFrame() const;

  // Posts a change of the lifecycle state to the application's listener; repeats are dropped.
  void SetLifecycleState(std::string_view state);
  // The desktop's brightness (ZIVO_BRIGHTNESS_*): set before the entry runs it is the first the
  // application reads; a later change is posted to its listener, repeats are dropped.
  void SetPlatformBrightness(int brightness);
  // Runs `answer` as a task with the application's answer to the exit question (true without a
  // handler).
  void RequestExit(std::move_only_function<void(bool allowed)> answer);

  // Posts `callback` while `fd` is readable (level-triggered: it runs again while data is left).
  // The descriptor is not closed. Returns the watch's id for UnwatchFd, 0 when it cannot be
  // watched.
  int WatchFd(int fd, std::move_only_function<void()> callback);
  void UnwatchFd(int id);

  // Runs the UI thread's tasks on the calling thread until Quit.
  void Run();
  void Quit();

 private:
  struct Library;
  Engine(zivo_app_entry_fn entry, std::unique_ptr<Library> library, Options options);

  void RequestFrame();
  void ProduceFrame();
  void PostStoreWrite(std::function<void()> task);
  void ReleaseStoreWrites();

  static Engine& Of(void* context) { return *static_cast<Engine*>(context); }

  Options options_;
  std::unique_ptr<Library> library_;  // unloaded last
  asio::io_context io_;
  TaskRunner runner_;
  MessageBus bus_;
  zivo_task_runner runner_table_;
  zivo_clock clock_table_;
  zivo_frames frames_table_;
  zivo_app_api api_;
  std::string locale_;
  std::unique_ptr<AppData> app_data_;
  std::vector<const char*> argv_;

  struct Frames;
  std::unique_ptr<Frames> frames_;
  std::unique_ptr<IoWatches> io_watches_;
  struct View;
  std::unique_ptr<View> view_;
  struct Lifecycle;
  std::unique_ptr<Lifecycle> lifecycle_;
  zivo_view_api view_table_;
  zivo_lifecycle lifecycle_table_;
  struct Appearance;
  std::unique_ptr<Appearance> appearance_;
  zivo_appearance appearance_table_;
};

}  // namespace zivo::toolkit::engine
