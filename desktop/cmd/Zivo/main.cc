// Zivo [ARGS...]
//
// The desktop program: one instance per user (a second start wakes the first and exits 0), the
// main window "Zivo" with the application's view, its placement kept, closed to the notification
// area, and the icon there with its badge, tooltip, menu and balloons. "--tray" (exactly) starts
// with the window hidden. "--help" (or "-h") and "--version" print and exit 0 before anything
// starts; all other arguments go on to the application. It runs until the application quits
// (quitApp), or SIGINT or SIGTERM arrives and the application allows it; then it exits 0.
//
// On an X display the window is SDL2's and the icon a StatusNotifierItem on the session bus;
// without a display (or with ZIVO_HEADLESS=1) both are models, and ZIVO_FRAME_PNG=PATH receives
// each frame. The project lies in data/ beside the program: assets data/app_assets, the library
// $ZIVO_APP_LIBRARY (default data/app.so). Exits 1 when the library does not load or the window
// cannot be made.
//
// Installed set-group-id in the kill switch's group, it takes nothing from its caller's
// environment that names code or picks a place (base/setting): ZIVO_APP_LIBRARY, every setting
// of a host, port, file, folder or key, and the libraries' proxies, key logs, font, driver and
// remote-display settings are ignored (one line each on standard error): only an allow list of
// variables is kept. The library is data/app.so in the program's own folder, whatever the working
// folder, and the session bus is opened only at a socket address. In any start, an X input
// method is used only over the X connection or a local socket (toolkit/window/input_method.h).
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/setting/setting.h"
#include "desktop/appearance/appearance.h"
#include "desktop/bridge/bridge.h"
#include "desktop/instance/instance.h"
#include "desktop/pipe/log.h"
#include "desktop/tray/tray_icon.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "toolkit/engine/channels.h"
#include "toolkit/engine/host_api.h"
#include "toolkit/engine/messenger.h"
#include "toolkit/ui/fonts.h"
#include "toolkit/window/backend.h"
#include "toolkit/window/input_method.h"
#include "toolkit/window/main_window.h"

namespace {

using zivo::desktop::ChannelBridge;
using zivo::desktop::LocalMethods;
using zivo::desktop::TrayIcon;
using zivo::platform::registry::Registry;
using zivo::platform::registry::Root;
using zivo::platform::registry::Value;
using zivo::toolkit::engine::ChannelValue;
using zivo::toolkit::engine::MethodResponse;
using zivo::toolkit::engine::Tasks;
namespace window = zivo::window;

constexpr std::string_view kWindowKey = "Software\\Zivo\\Window";
constexpr std::string_view kProductKey = "Software\\Zivo";

// The application library; nothing when it cannot be told. Elevated, the built-in one, named by
// its full path: the engine would take a relative one from the working folder when it cannot read
// the program's own path, and argv[0] is the user's to choose.
std::optional<std::string> AppLibrary() {
  if (auto set = zivo::base::CodeSetting("ZIVO_APP_LIBRARY"))
    return *set;
  if (!zivo::base::SecureStart())
    return "data/app.so";
  auto program = zivo::platform::process::ExecutablePath();
  if (!program) {
    std::fprintf(stderr, "[zivo] %s\n", program.error().Text().c_str());
    return std::nullopt;
  }
  return (std::filesystem::path(*program).parent_path() / "data/app.so").string();
}

std::optional<std::uint32_t> ReadDword(Registry& registry, std::string_view key,
                                       std::string_view name) {
  auto value = registry.GetValue(Root::kCurrentUser, key, name);
  if (!value || value->type != zivo::platform::registry::Type::kDword)
    return std::nullopt;
  return value->dword;
}

// A write that fails is logged; the value is asked for again at its next use.
void WriteDword(Registry& registry, std::string_view key, std::string_view name,
                std::uint32_t value) {
  auto made = registry.CreateKey(Root::kCurrentUser, key);
  auto set = made ? registry.SetValue(Root::kCurrentUser, key, name, Value::Dword(value))
                  : zivo::base::Result<void>(zivo::base::Fail(made.error()));
  if (!set)
    zivo::desktop::LogLine(fmt::format("registry: {}: {}", name, set.error()));
}

// The user's hive, with its damage and clean-up reported as the program's diagnostics.
zivo::platform::registry::Options RegistryOptions() {
  auto options = zivo::platform::registry::DefaultOptions();
  options.log = zivo::desktop::LogLine;
  return options;
}

// The main window's view of the bridge: whether it is shown and in front.
class WindowState final : public zivo::desktop::WindowQuery {
 public:
  explicit WindowState(const window::MainWindow* const* main) : main_(main) {}
  bool Visible() const override { return *main_ && (*main_)->visible(); }
  bool Active() const override { return *main_ && (*main_)->active(); }

 private:
  const window::MainWindow* const* main_;
};

// Everything the program runs, torn down in the Part's order: the bridge, then the icon, then the
// engine; the window and its backend last.
struct Host {
  Registry registry{RegistryOptions()};
  std::unique_ptr<zivo::desktop::SingleInstance> instance;
  std::unique_ptr<window::WindowBackend> backend;
  std::unique_ptr<window::MainWindow> main;
  const window::MainWindow* main_view = nullptr;  // what WindowState reads
  WindowState window_state{&main_view};
  zivo_view_controller_ref controller = nullptr;
  zivo_view_host view_host{};
  bool window_focused = true;  // as a new view assumes
  zivo_engine_ref engine = nullptr;
  std::unique_ptr<zivo::desktop::Appearance> appearance;
  std::unique_ptr<zivo::desktop::TrayBackend> tray_backend;
  std::unique_ptr<TrayIcon> tray;
  std::unique_ptr<ChannelBridge> bridge;
  std::unique_ptr<LocalMethods> url_local;  // the URL plug-in's opener and prefix rule
  std::unique_ptr<zivo::toolkit::engine::Messenger> url_messenger;
  std::unique_ptr<zivo::toolkit::engine::MethodChannel> url_channel;
  std::vector<zivo_fd_watch_ref> watches;
  std::vector<std::unique_ptr<std::function<void()>>> watch_callbacks;
  std::uint64_t presented = 0;  // the serial of the frame on the screen
  bool first_frame_seen = false;
  bool stale = true;  // the window's pixels are not the frame of `presented`
  bool quit_done = false;

  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() { Teardown(); }

  void Teardown() {
    for (zivo_fd_watch_ref w : watches)
      zivo_engine_unwatch_fd(engine, w);
    watches.clear();
    bridge.reset();
    tray.reset();
    url_channel.reset();
    url_messenger.reset();
    if (controller)
      zivo_view_controller_destroy(controller);
    controller = nullptr;
    engine = nullptr;
    main_view = nullptr;
    main.reset();
    tray_backend.reset();
    appearance.reset();
    backend.reset();
  }

  Tasks tasks() const { return Tasks(zivo_engine_get_task_runner(engine)); }

  void Watch(int fd, std::function<void()> run) {
    if (fd < 0)
      return;
    watch_callbacks.push_back(std::make_unique<std::function<void()>>(std::move(run)));
    watches.push_back(zivo_engine_watch_fd(
        engine, fd, [](void* f) { (*static_cast<std::function<void()>*>(f))(); },
        watch_callbacks.back().get()));
  }

  // SDL keeps events that other X calls read in its own queue: take them after every wake.
  void Drain() {
    if (backend)
      backend->DrainEvents();
  }

  void Lifecycle() {
    if (!engine || quit_done)
      return;
    const char* state = main && main->active()    ? "resumed"
                        : main && main->visible() ? "inactive"
                                                  : "hidden";
    zivo_engine_set_lifecycle_state(engine, state);
    // The view hears of the window's focus too: a field's caret shows only in a focused window.
    const bool focused = main && main->active();
    if (controller && focused != window_focused) {
      window_focused = focused;
      const zivo_input_event e{.kind = ZIVO_INPUT_WINDOW_FOCUS, .focused = focused};
      zivo_view_send_input(zivo_view_controller_get_view(controller), &e);
    }
  }

  void StateChanged() {
    // Posted, so that the change has landed when it is read.
    tasks().Post([this] {
      if (bridge)
        bridge->SendWindowStateIfChanged();
      Lifecycle();
      PresentNewest();  // shown again: the frames made while hidden
    });
  }

  void ShowAndRaise() {
    if (main)
      main->ShowAndRaise();
    Drain();
  }

  void OnTrayCommand(const std::string& command, int value) {
    if (command == "open") {
      ShowAndRaise();
      return;
    }
    if (command == "quit")
      ShowAndRaise();  // the application may ask its quit question
    if (!bridge)
      return;
    if (command == "pause")
      bridge->InvokeTray("pause", ChannelValue(static_cast<std::int32_t>(value)));
    else
      bridge->InvokeTray(command);
  }

  // The application quits (quitApp, or an allowed exit question): placement saved, icon removed,
  // window gone, then the loop ends.
  void OnQuitRequested() {
    if (quit_done)
      return;
    if (main)
      main->OnQuitRequested();
    else
      Finish();
  }

  void Finish() {
    if (quit_done)
      return;
    quit_done = true;
    zivo_engine_set_lifecycle_state(engine, "detached");
    // A task of its own, so the application's answers and the detached state are delivered first.
    tasks().Post([e = engine] { zivo_engine_quit(e); });
  }

  // The window's input, in the view's logical pixels, goes to the application as tasks.
  void SendInput(const window::InputEvent& e) {
    if (!controller || !main)
      return;
    using K = window::InputEvent::Kind;
    static constexpr int kinds[] = {ZIVO_INPUT_MOVE,   ZIVO_INPUT_DOWN,  ZIVO_INPUT_UP,
                                    ZIVO_INPUT_WHEEL,  ZIVO_INPUT_LEAVE, ZIVO_INPUT_KEY_DOWN,
                                    ZIVO_INPUT_KEY_UP, ZIVO_INPUT_TEXT,  ZIVO_INPUT_PREEDIT};
    static_assert(static_cast<int>(K::preedit) == 8);
    const double r = main->ratio() > 0 ? main->ratio() : 1;
    const zivo_input_event in{
        .kind = kinds[static_cast<int>(e.kind)],
        .x = e.x / r,
        .y = e.y / r,
        .wheel_dy = e.wheel_dy / r,
        .key = e.key.c_str(),
        .modifiers = (e.ctrl ? std::uint32_t{ZIVO_MOD_CTRL} : 0u) |
                     (e.shift ? std::uint32_t{ZIVO_MOD_SHIFT} : 0u) |
                     (e.alt ? std::uint32_t{ZIVO_MOD_ALT} : 0u) |
                     (e.meta ? std::uint32_t{ZIVO_MOD_META} : 0u),
        .repeat = e.repeat,
        .text = e.text.c_str(),
        .cursor = e.cursor,
    };
    zivo_view_send_input(zivo_view_controller_get_view(controller), &in);
  }

  // What the application's view asks of the window: cursor, text-input area, clipboard.
  void ConnectViewHost() {
    view_host = zivo_view_host{
        .struct_size = sizeof(zivo_view_host),
        .context = this,
        .set_cursor =
            [](void* self, int c) {
              auto* h = static_cast<Host*>(self);
              if (h->main && h->main->window())
                h->main->window()->SetCursor(c == ZIVO_CURSOR_HAND ? window::PointerShape::hand
                                             : c == ZIVO_CURSOR_IBEAM
                                                 ? window::PointerShape::ibeam
                                                 : window::PointerShape::arrow);
            },
        .set_text_input =
            [](void* self, bool active, double x, double y, double w, double ht) {
              auto* h = static_cast<Host*>(self);
              if (!h->main || !h->main->window())
                return;
              const double r = h->main->ratio() > 0 ? h->main->ratio() : 1;
              std::optional<window::Box> caret;
              if (active)
                caret =
                    window::Box{int(x * r), int(y * r), int((x + w) * r) + 1, int((y + ht) * r)};
              h->main->window()->SetTextInput(caret);
            },
        .clipboard_get = [](void* self, char* buffer, std::size_t capacity) -> std::size_t {
          const std::string text = static_cast<Host*>(self)->backend->clipboard().GetText();
          std::memcpy(buffer, text.data(), std::min(capacity, text.size()));
          return text.size();
        },
        .clipboard_set =
            [](void* self, const char* text, std::size_t size) {
              return static_cast<Host*>(self)->backend->clipboard().SetText(
                  std::string_view(text, size));
            },
    };
    zivo_view_set_host(zivo_view_controller_get_view(controller), &view_host);
  }

  // The newest whole frame goes to the window; the first one shows it. A hidden window is sent
  // nothing: what changed meanwhile goes up whole when it is shown again.
  void PresentNewest() {
    if (!main || !controller)
      return;
    zivo_view_ref view = zivo_view_controller_get_view(controller);
    const std::uint32_t* pixels = nullptr;
    int w = 0, h = 0, stride = 0;
    std::uint64_t serial = 0;
    if (!zivo_view_get_frame(view, &pixels, &w, &h, &stride, &serial) || serial == presented)
      return;
    if (!first_frame_seen) {
      first_frame_seen = true;
      main->OnFirstFrame();
    }
    std::vector<std::int32_t> boxes(4 * 64);
    bool all = false;
    const std::size_t n = zivo_view_take_damage(view, boxes.data(), 64, &all);
    if (!main->visible()) {
      stale = true;
      return;
    }
    // Only what changed since the last frame shown is uploaded.
    std::optional<std::vector<window::Box>> damage;
    if (!all && !stale) {
      damage.emplace();
      for (std::size_t i = 0; i < n; ++i)
        damage->push_back({boxes[4 * i], boxes[4 * i + 1], boxes[4 * i + 2], boxes[4 * i + 3]});
    }
    main->Present(pixels, w, h, stride, damage);
    presented = serial;
    stale = false;
  }

  void OnFrame() {
    if (!main || !controller)
      return;
    PresentNewest();
    Drain();
    zivo_engine_set_next_frame_callback(
        engine, [](void* self) { static_cast<Host*>(self)->OnFrame(); }, this);
  }
};

window::MainWindowHooks Hooks(Host& host) {
  return {
      .load_position = [&host]() -> std::optional<std::pair<int, int>> {
        const auto x = ReadDword(host.registry, kWindowKey, "X");
        const auto y = ReadDword(host.registry, kWindowKey, "Y");
        if (!x || !y)
          return std::nullopt;
        return std::pair{window::FromDword(*x), window::FromDword(*y)};
      },
      .save_position =
          [&host](int x, int y) {
            WriteDword(host.registry, kWindowKey, "X", window::ToDword(x));
            WriteDword(host.registry, kWindowKey, "Y", window::ToDword(y));
          },
      .hidden_toast_shown =
          [&host] {
            return ReadDword(host.registry, kProductKey, "HiddenToastShown").value_or(0) != 0;
          },
      .set_hidden_toast_shown =
          [&host] { WriteDword(host.registry, kProductKey, "HiddenToastShown", 1); },
      .hidden_to_tray =
          [&host](std::function<void()> shown) {
            if (host.bridge)
              host.bridge->InvokeTray("hiddenToTray", {},
                                      [shown = std::move(shown)](MethodResponse answer) {
                                        if (answer.kind == MethodResponse::Kind::kSuccess)
                                          shown();
                                      });
          },
      .state_changed = [&host] { host.StateChanged(); },
      .view_size =
          [&host](double w, double h, double ratio) {
            if (host.controller)
              zivo_view_set_size(zivo_view_controller_get_view(host.controller), w, h, ratio);
          },
      .before_destroy =
          [&host] {
            if (host.tray)
              host.tray->RemoveIcon();
          },
      .destroyed = [&host] { host.Finish(); },
      .input = [&host](const window::InputEvent& e) { host.SendInput(e); },
  };
}

// Loads the project's application into the window; false when the library does not load (the
// engine has said why) or the window cannot be made.
bool BuildHost(Host& host, zivo_project_ref project, bool start_hidden,
               LocalMethods::Options local) {
  host.main = window::MainWindow::Create(*host.backend, "Zivo", start_hidden, Hooks(host));
  if (!host.main)
    return false;
  host.main_view = host.main.get();
  host.main->window()->SetIcon(zivo::desktop::ProgramIcon(32));

  const auto [cw, ch] = host.main->window()->ClientSize();
  host.controller = zivo_view_controller_create(cw, ch, project);
  host.engine = zivo_view_controller_get_engine(host.controller);
  if (!host.engine || !zivo_view_controller_get_view(host.controller))
    return false;
  host.main->TellViewSize();
  host.ConnectViewHost();

  // The desktop's brightness before the application's entry runs, so its first frame has it.
  host.appearance = zivo::desktop::OpenPortalAppearance();
  if (!host.appearance)
    host.appearance = std::make_unique<zivo::desktop::ModelAppearance>();
  auto tell_brightness = [&host](zivo::desktop::ColorScheme scheme) {
    zivo_engine_set_platform_brightness(host.engine, scheme == zivo::desktop::ColorScheme::dark
                                                         ? ZIVO_BRIGHTNESS_DARK
                                                         : ZIVO_BRIGHTNESS_LIGHT);
  };
  tell_brightness(host.appearance->scheme());
  host.appearance->SetListener(tell_brightness);

  // The URL plug-in: "launch" {"url"} with the bridge's opener and its prefix rule.
  host.url_local = std::make_unique<LocalMethods>(local);
  host.url_messenger =
      std::make_unique<zivo::toolkit::engine::Messenger>(zivo_plugin_registrar_get_messenger(
          zivo_engine_get_plugin_registrar(host.engine, "url_launcher")));
  host.url_channel = std::make_unique<zivo::toolkit::engine::MethodChannel>(*host.url_messenger,
                                                                            "zivo/url_launcher");
  host.url_channel->SetMethodCallHandler(
      [&host](const zivo::toolkit::engine::MethodCall& call,
              std::unique_ptr<zivo::toolkit::engine::MethodResult> result) {
        if (call.method != "launch")
          return result->NotImplemented();
        std::string url;
        if (const auto* map = call.arguments.If<zivo::toolkit::engine::ChannelMap>())
          if (auto it = map->find(ChannelValue("url"));
              it != map->end() && it->second.Is<std::string>())
            url = it->second.Get<std::string>();
        result->Success(ChannelValue(host.url_local->OpenUrl(url)));
      });

  host.tray_backend = zivo::desktop::OpenStatusNotifierItem();
  if (!host.tray_backend)
    host.tray_backend = std::make_unique<zivo::desktop::ModelTray>();
  host.tray = std::make_unique<TrayIcon>(
      *host.tray_backend, [&host](const std::string& c, int v) { host.OnTrayCommand(c, v); });

  ChannelBridge::Options options;
  options.local = std::move(local);
  options.local.update_tray = [&host](const std::string& state, const std::string& server,
                                      std::map<std::string, std::string> labels) {
    if (host.tray)
      host.tray->SetTrayStatus(state, server, std::move(labels));
  };
  options.local.notify = [&host](const std::string& title, const std::string& text) {
    if (host.tray)
      host.tray->ShowBalloon(title, text);
  };
  options.messenger = zivo_engine_get_messenger(host.engine);
  options.task_runner = zivo_engine_get_task_runner(host.engine);
  options.window = &host.window_state;
  options.quit = [&host] { host.tasks().Post([&host] { host.OnQuitRequested(); }); };
  options.store_window_theme = [&host](const zivo::desktop::WindowTheme& theme) {
    window::MainWindow::StoreWindowTheme(host.main.get(),
                                         {theme.dark ? 1u : 0u, theme.caption, theme.text});
  };
  host.bridge = std::make_unique<ChannelBridge>(std::move(options));

  host.Watch(host.backend->EventFd(), [&host] { host.Drain(); });
  host.Watch(host.tray_backend->EventFd(), [&host] {
    if (host.tray_backend)
      host.tray_backend->Process();
    host.Drain();
  });
  host.Watch(host.appearance->EventFd(), [&host] {
    if (host.appearance)
      host.appearance->Process();
  });
  host.appearance->Process();  // what came with the first read
  if (host.instance)
    host.Watch(host.instance->listen_fd(), [&host] {
      host.instance->Serve([&host] { host.ShowAndRaise(); });
      host.Drain();
    });

  zivo_engine_set_next_frame_callback(
      host.engine, [](void* self) { static_cast<Host*>(self)->OnFrame(); }, &host);
  zivo_view_controller_force_redraw(host.controller);
  // Started hidden, the application hears so at once: it animates nothing until the window
  // shows (otherwise the first frame shows it, and the state follows).
  if (start_hidden)
    host.Lifecycle();
  return true;
}

constexpr std::string_view kHelp =
    "usage: Zivo [--tray] [ARGUMENT]...\n"
    "The Zivo VPN desktop program: the window, the icon in the notification area and the\n"
    "application, which reaches the service zivo-svc through its pipe ($ZIVO_PIPE_DIR/zivo,\n"
    "default /run/zivo/zivo). One runs per user: a second start shows the first one's window\n"
    "and exits 0.\n"
    "  --tray      start with the window hidden, in the notification area\n"
    "  -h, --help  print this help\n"
    "  --version   print the version\n"
    "Every other argument goes on to the application.\n";

// The two arguments the program answers itself, before it starts anything.
std::optional<int> AnswerItself(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s\n", ZIVO_VERSION);
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = AnswerItself(argc, argv))
    return *status;
  // SIGINT and SIGTERM are taken by one thread, which asks the application's exit question;
  // every other thread, started after this, keeps them blocked. SIGUSR1 ends that thread itself.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Before any thread or library reads the environment.
  zivo::base::ScrubSecureStart();
  // Also a change of the environment, so before the first thread too.
  if (zivo::base::Setting("ZIVO_HEADLESS") != "1")
    window::HoldInputMethodToLocalTransports();
  const std::optional<std::string> library = AppLibrary();
  if (!library)
    return 1;

  const bool start_hidden = window::StartsHidden({argv + 1, static_cast<std::size_t>(argc - 1)});

  Host host;
  if (auto folder = zivo::desktop::InstanceFolder(); !folder) {
    std::fprintf(stderr, "[zivo] single instance: %s\n", folder.error().Text().c_str());
  } else {
    host.instance = zivo::desktop::SingleInstance::Acquire(*folder);
    switch (host.instance->role()) {
      case zivo::desktop::SingleInstance::Role::kSecond:
        host.instance->WakeFirst();
        std::fprintf(stderr, "[zivo] Zivo is already running for this user: its window is shown\n");
        return 0;
      case zivo::desktop::SingleInstance::Role::kUnprotected:
        std::fprintf(stderr, "[zivo] single instance: %s\n", host.instance->why().c_str());
        host.instance.reset();
        break;
      case zivo::desktop::SingleInstance::Role::kFirst:
        if (host.instance->listen_fd() < 0)
          std::fprintf(stderr, "[zivo] single instance: %s\n", host.instance->why().c_str());
        break;
    }
  }

  constexpr std::string_view kRunValues[] = {zivo::desktop::kRunValue};
  host.registry.RemoveStaleTemps(kRunValues);

  // The application's fonts load beside the start (SDL, the application library); done before the
  // application's first text.
  std::thread fonts = zivo::ui::loadFontsAside();

  zivo_project_ref project =
      zivo_project_create("data/app_assets", "data/icudtl.dat", library->c_str());
  zivo_project_set_arguments(project, argc - 1, argv + 1);
  // The application library loads on a thread of its own while SDL's video starts.
  host.backend = window::OpenWindowBackend([project] { zivo_project_preload(project); });
  LocalMethods::Options local = LocalMethods::FromEnvironment({
      .program_path = zivo::platform::process::ExecutablePath().value_or(argv[0]),
      .registry = &host.registry,
      .clipboard = &host.backend->clipboard(),
  });
  if (fonts.joinable())
    fonts.join();
  const bool built = BuildHost(host, project, start_hidden, std::move(local));
  zivo_project_destroy(project);
  if (!built)
    return 1;

  std::thread waiter([&signals, tasks = host.tasks(), &host] {
    int sig = 0;
    while (sigwait(&signals, &sig) == 0 && sig != SIGUSR1) {
      tasks.Post([&host] {
        zivo_engine_request_exit(
            host.engine,
            [](void* h, bool allowed) {
              if (allowed)
                static_cast<Host*>(h)->OnQuitRequested();
            },
            &host);
      });
    }
  });
  zivo_engine_run(host.engine);
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  host.Teardown();
  return 0;
}
