// ui-gallery --png DIR [--ratio R] [--report-bounds]
// ui-gallery --window
//
// The view layer's components on pages of 900 x 640 logical pixels. --png writes, without a
// display, controls-light.png, controls-dark.png, controls-ar.png (right to left),
// overlays-light.png (a dialog over its barrier, a toast) and overlays-dark.png (a sheet, a
// tooltip); the same build writes the same bytes. --window shows the controls in a window, prints
// "rect <key> x y w h" for each keyed control once laid out, then one line per event: "tap K",
// "switch K on|off", "focus K", "submit K \"<text>\"". Only the damaged areas of each frame are
// uploaded; with ZIVO_GALLERY_UPLOADS set each present prints "upload <rects> <pixels>".
// --report-bounds prints, for each page written, what it paints in logical pixels, as zivo-gallery
// does: `text <file> <x> <y> <w> <h> <lines> <size> "<text>"`, `key <file> <key> <x> <y> <w> <h>`
// and `thumb <file> <x> <y> <w> <h>`.
#include <cairo.h>
#include <fmt/format.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fileio/fileio.h"
#include "base/format/format.h"
#include "toolkit/ui/headless.h"
#include "toolkit/ui/probe.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"
#include "toolkit/window/backend.h"
#include "tools/help/help.h"

namespace {

using namespace zivo::ui;
using namespace std::chrono_literals;

// Logical pixels. The PNG's pixel size is this multiplied by --ratio.
constexpr Size kPage{900, 640};

// Both brightnesses share primary, onPrimary and error. Every other role, and the switch and toast
// colours, pick their dark or light value from b.
std::shared_ptr<const Theme> galleryTheme(Brightness b) {
  const bool dark = b == Brightness::dark;
  ColorRoles r;
  r.primary = Color::rgb(0xF0A922);
  r.onPrimary = Color::rgb(0xFFFFFF);
  r.error = Color::rgb(0xE5534B);
  r.surface = Color::rgb(dark ? 0x131518 : 0xF3F4F6);
  r.onSurface = Color::rgb(dark ? 0xF1F2F4 : 0x16181B);
  r.surfaceContainerHigh = Color::rgb(dark ? 0x1D2024 : 0xFFFFFF);
  r.surfaceVariant = Color::rgb(dark ? 0x2A2E33 : 0xE9EBEE);
  r.onSurfaceVariant = Color::rgb(dark ? 0x8B9098 : 0x7E838B);
  r.outlineVariant = Color::rgb(dark ? 0x2A2E33 : 0xE6E8EB);
  Theme t = Theme::make(b, r);
  t.components.switchThumbOn = Color::rgb(0xFFFFFF);
  t.components.switchThumbOff = dark ? Color::rgb(0x6B717A) : Color::rgb(0xFFFFFF);
  t.components.switchTrackOff = Color::rgb(dark ? 0x2A2E33 : 0xD5D8DC);
  t.components.toastFill = Color::rgb(dark ? 0x2A2E33 : 0xE9EBEE);
  // Toast text takes the theme's onSurface, so it follows brightness along with toastFill.
  t.type.toast.color = t.colors.onSurface;
  return std::make_shared<const Theme>(t);
}

// One line on standard output, flushed: a test reads it as it comes.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// What the window reports as it happens.
struct Events {
  // The default prints nothing, which is what writePages relies on for its quiet Events.
  std::function<void(std::string)> print = [](std::string) {};
};

// The brace initializers below fill these fields in this order: title, field, field2, button,
// text, sw, error.
struct Texts {
  std::string title, field, field2, button, text, sw, error;
};

const Texts kEnglish{"Controls",    "Search locations",          "Promo code", "Connect", "Cancel",
                     "Kill switch", "The code has 14 characters"};
const Texts kArabic{"عناصر التحكم", "ابحث عن المواقع", "رمز العرض",       "اتصال",
                    "إلغاء",        "مفتاح الإيقاف",   "الرمز من 14 حرفا"};

// The controls page; its state holds the fields, the switch and the focus reports.
class Controls : public StatefulView {
 public:
  Controls(Texts texts, Events* events) : texts(std::move(texts)), events(events) {}
  std::unique_ptr<StateBase> createState() const override;
  Texts texts;
  Events* events;
};

class ControlsState : public State<Controls> {
  // field2_ is the code field, whose emptiness drives the error text.
  TextEditingController field_{""}, field2_{""};
  FocusNode focus1_, focus2_;
  bool switchOn_ = false;
  Subscription code_;

  // The code field's error shows while it is empty.
  void initState() override {
    // Every edit of the code field calls changed(), so build runs again and errorText follows
    // whether the text is empty.
    code_ = field2_.listen([this] { changed(); });
  }
  // Cancelling keeps the listener, which holds this, from firing after the state is gone.
  void dispose() override { code_.cancel(); }

  ViewRef row(std::vector<ViewRef> children) {
    return Padding(Insets{0, 0, 0, 16},
                   Row(std::move(children), {.crossAlign = CrossAlign::center}));
  }

  ViewRef build(Place& place) override {
    const Theme& th = themeOf(place);
    const Texts& x = view().texts;
    Events* ev = view().events;
    // Makes one onSubmitted callback per key. The key pointer is kept, and only string literals
    // are passed.
    auto submit = [ev](const char* key) {
      return [ev, key](const std::string& s) {
        ev->print(fmt::format("submit {} {}", key, zivo::base::Quote(s)));
      };
    };
    std::vector<ViewRef> icons;
    for (const char* name :
         {"home_outlined", "settings_outlined", "shield_outlined", "power_settings_new_rounded",
          "pause_rounded", "bolt", "warning_amber_rounded", "arrow_back", "chevron_right"}) {
      // Each icon is 24 logical pixels in the primary colour, followed by 14 of inset.
      icons.push_back(Padding(DirectionalInsets{0, 0, 14, 0}, Icon(name, 24, th.colors.primary)));
    }
    // Keyed controls carry the "gallery" prefix that reportFocus looks for, and six of them are
    // listed in runWindow for the rect lines. The unkeyed button, the second switch, the rings and
    // the bar are there only for the pictures.
    ViewRef body = Padding(
        Insets::symmetric(32, 24),
        Column(
            {row({Flexed(keyed("galleryField", TextField(field_,
                                                         {.hint = x.field,
                                                          .prefixIcon = "search",
                                                          .clearButton = true,
                                                          .onSubmitted = submit("galleryField")},
                                                         &focus1_))),
                  SizedArea(24, {}),
                  Flexed(keyed("galleryField2",
                               TextField(field2_,
                                         {.hint = x.field2,
                                          .outlined = true,
                                          .errorText = field2_.text().empty() ? x.error : "",
                                          .counter = true,
                                          .maxLength = 14,
                                          .align = TextAlign::center,
                                          .letterSpacing = 2,
                                          .onSubmitted = submit("galleryField2")},
                                         &focus2_)))}),
             row({keyed("galleryButton",
                        FilledButton(x.button, [ev] { ev->print("tap galleryButton"); })),
                  SizedArea(16, {}),
                  keyed("galleryText", TextButton(x.text, [ev] { ev->print("tap galleryText"); })),
                  SizedArea(16, {}), FilledButton(x.button, nullptr), SizedArea(16, {}),
                  keyed("galleryIcon",
                        IconButton("close", [ev] { ev->print("tap galleryIcon"); },
                                   {.tooltip = std::string(componentLabel(place, "close"))})),
                  IconButton("arrow_back", [ev] { ev->print("tap galleryBack"); },
                             {.compact = true})}),
             row({Text(x.sw, th.type.body), SizedArea(16, {}),
                  keyed("gallerySwitch", Switch(switchOn_,
                                                [this, ev](bool on) {
                                                  // The flag is changed inside changed() so the
                                                  // rebuild sees it, and only then is the event
                                                  // printed.
                                                  changed([&] { switchOn_ = on; });
                                                  ev->print(fmt::format("switch gallerySwitch {}",
                                                                        on ? "on" : "off"));
                                                })),
                  SizedArea(16, {}), Switch(true, nullptr), SizedArea(32, {}), ProgressRing(0.7),
                  SizedArea(16, {}), ProgressRing(), SizedArea(32, {}), Flexed(ProgressBar(0.4))}),
             row(std::move(icons))},
            {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch}));
    return Decorated(
        {.fill = th.colors.surface},
        Column({AppBar(x.title), Flexed(ScrollView(body))}, {.crossAlign = CrossAlign::stretch}));
  }
};

std::unique_ptr<StateBase> Controls::createState() const {
  return std::make_unique<ControlsState>();
}

// The language sets both locale and direction, so "ar" lays the page out right to left.
ViewRef page(Brightness b, const std::string& language, ViewRef content) {
  return ThemeScope<Theme>(
      galleryTheme(b),
      LocaleScope(language, DirectionScope(directionOfLanguage(language), std::move(content))));
}

void reportBounds(Tester& t, const std::string& file) {
  const auto box = [](const Rect& r) {
    // {:g} drops trailing zeros, so 32.0 prints as "32" and 12.5 as "12.5".
    return fmt::format("{:g} {:g} {:g} {:g}", r.x, r.y, r.width, r.height);
  };
  const PaintedBounds b = paintedBounds(t.tree());
  for (const PaintedText& x : b.texts)
    say(fmt::format("text {} {} {} {:g} {}", file, box(x.box), x.lines, x.size,
                    zivo::base::Quote(x.text)));
  for (const KeyedRect& k : b.keys)
    say(fmt::format("key {} {} {}", file, k.key, box(k.box)));
  for (const Rect& r : b.thumbs)
    say(fmt::format("thumb {} {}", file, box(r)));
}

zivo::base::Result<void> writePages(const std::string& dir, double ratio, bool bounds) {
  // The folder is made when missing, as an output folder of a command is expected to be.
  if (auto made = zivo::base::MakeDir(dir, 0755); !made)
    return zivo::base::Fail(zivo::base::Wrap(made.error(), "mkdir " + dir));
  // With the default print, taps and submits during the shots print nothing.
  Events quiet;
  struct Shot {
    const char* file;
    Brightness brightness;
    const char* language;
    int overlay;  // 0 none, 1 dialog and toast, 2 sheet and tooltip
  };
  for (const Shot& s : {Shot{"controls-light.png", Brightness::light, "en", 0},
                        Shot{"controls-dark.png", Brightness::dark, "en", 0},
                        Shot{"controls-ar.png", Brightness::light, "ar", 0},
                        Shot{"overlays-light.png", Brightness::light, "en", 1},
                        Shot{"overlays-dark.png", Brightness::dark, "en", 2}}) {
    // Each shot gets a fresh Tester and navigator, so no overlay or state carries over from one
    // page to the next.
    NavigatorHandle nav;
    Tester t(kPage, ratio);
    const Texts& texts = std::string_view(s.language) == "ar" ? kArabic : kEnglish;
    // The Navigator around Controls is what lets nav push the dialog and the sheet over the page.
    t.mount(page(s.brightness, s.language, Navigator(Controls(texts, &quiet), &nav)));
    if (s.overlay == 1) {
      // The dialog's buttons pop the route, which never happens here because nothing is pressed.
      nav.push(dialogRoute([&nav](Place& p) {
        return AlertDialog(
            "Disconnect?", Text("The tunnel closes and traffic goes direct.", themeOf(p).type.body),
            {TextButton(std::string(componentLabel(p, "cancel")), [&nav] { nav.pop(); }),
             FilledButton("Disconnect", [&nav] { nav.pop(true); })});
      }));
      nav.showToast("Copied to the clipboard");
    } else if (s.overlay == 2) {
      Route sheet = sheetRoute([](Place& p) {
        const Theme& th = themeOf(p);
        return Padding(
            Insets{24, 8, 24, 32},
            Column({Row({Flexed(Text("Pause the VPN", th.type.dialogTitle)),
                         keyed("sheetClose",
                               IconButton("close", [] {},
                                          {.tooltip = std::string(componentLabel(p, "close"))}))}),
                    SizedArea({}, 16), Text("For 5, 15 or 60 minutes.", th.type.body),
                    SizedArea({}, 24), FilledButton("Pause", [] {})},
                   {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch}));
      });
      sheet.radii = Radii::top(24);
      nav.push(std::move(sheet));
      // Pumping builds the sheet first, so findKey can find sheetClose. Hovering it shows the
      // close tooltip, and a failed hover returns its error, leaving the later pages unwritten.
      t.pump();
      if (auto hovered = t.hover(Tester::findKey("sheetClose")); !hovered)
        return hovered;
    }
    t.pump();
    // The spinning ring never settles: half a second of frames on the fake clock lets everything
    // else come to rest, and the ring's picture at that time is the same in every run.
    (void)t.settle(500ms);
    // A failed screenshot returns its error from writePages.
    ZIVO_TRY(t.screenshot(dir + "/" + s.file));
    if (bounds)
      reportBounds(t, dir + "/" + s.file);
  }
  return {};
}

constexpr std::string_view kUsage =
    "usage: ui-gallery --png DIR [--ratio R] [--report-bounds] | --window\n";

int usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

}  // namespace

int runWindow();

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  std::string dir;
  double ratio = 1;
  bool window = false;
  bool bounds = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // A flag without its value falls through to the else branch and is a usage error.
    if (a == "--png" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--ratio" && i + 1 < argc)
      ratio = std::strtod(argv[++i], nullptr);
    else if (a == "--window")
      window = true;
    else if (a == "--report-bounds")
      bounds = true;
    else
      return usage();
  }
  // --window ignores --png, --ratio and --report-bounds.
  if (window)
    return runWindow();
  if (dir.empty() || !(ratio > 0))
    return usage();
  if (auto r = writePages(dir, ratio, bounds); !r) {
    std::fprintf(stderr, "ui-gallery: %s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}

namespace {

// The tree's host in the window: the machine's steady clock with timers kept here and run by the
// loop, the pointer's shape, the text-input area and the window system's clipboard.
class WindowHost final : public TreeHost {
 public:
  WindowHost(zivo::window::Window& w, zivo::window::Clipboard& c, double ratio)
      : window_(w), clipboard_(c), ratio_(ratio) {}

  zivo::base::SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  TimerHandle after(zivo::base::Duration d, std::function<void()> fn) override {
    // Ids only grow and are never reused, so a handle erases only its own timer. Cancelling one
    // that has already run erases nothing.
    const std::uint64_t id = next_++;
    timers_.emplace(id, Timer{now() + d, std::move(fn)});
    // The handle holds this, so the host must outlive every handle it gives out.
    return TimerHandle([this, id] { timers_.erase(id); });
  }
  void setCursor(Cursor c) override {
    window_.SetCursor(c == Cursor::hand    ? zivo::window::PointerShape::hand
                      : c == Cursor::ibeam ? zivo::window::PointerShape::ibeam
                                           : zivo::window::PointerShape::arrow);
  }
  void setTextInput(std::optional<Rect> caret) override {
    if (!caret) {
      window_.SetTextInput(std::nullopt);
      return;
    }
    const Rect& r = *caret;
    // Logical units become physical pixels through ratio, with one pixel added to the right edge.
    // For example, a caret at x 10 with width 0 at ratio 2 gives 20 to 21.
    window_.SetTextInput(zivo::window::Box{int(r.x * ratio_), int(r.y * ratio_),
                                           int(r.right() * ratio_) + 1, int(r.bottom() * ratio_)});
  }
  zivo::window::Clipboard* clipboard() override { return &clipboard_; }

  // Runs the timers that are due, in time order; how long until the next (max: none).
  zivo::base::Duration runDue() {
    for (;;) {
      auto due = timers_.end();
      // A linear scan for the earliest time. With strict < and the map's id order, ties go to the
      // timer scheduled first.
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (due == timers_.end() || it->second.at < due->second.at)
          due = it;
      if (due == timers_.end())
        return zivo::base::Duration::max();
      // When even the earliest timer is not yet due, its remaining time goes back to the loop as
      // the wait.
      if (due->second.at > now())
        return due->second.at - now();
      // The function is moved out and its entry erased before it runs, so the callback can add or
      // cancel timers without touching the entry being run.
      auto fn = std::move(due->second.fn);
      timers_.erase(due);
      fn();
    }
  }

 private:
  struct Timer {
    zivo::base::SteadyTime at;
    std::function<void()> fn;
  };
  zivo::window::Window& window_;
  zivo::window::Clipboard& clipboard_;
  double ratio_;
  std::map<std::uint64_t, Timer> timers_;
  std::uint64_t next_ = 1;
};

}  // namespace

int runWindow() {
  auto backend = zivo::window::OpenWindowBackend();
  if (backend->headless()) {
    std::fputs("ui-gallery: --window needs a display\n", stderr);
    return 1;
  }
  bool quit = false;
  // Null until the tree exists and again after the loop, so window events before mounting or after
  // quitting are ignored.
  ViewTree* treePtr = nullptr;
  // Fixed at 1 here. Every conversion between window pixels and logical units goes through it.
  double ratio = 1;
  zivo::window::WindowEvents events;
  events.close = [&quit] { quit = true; };
  // On exposure the whole tree is marked damaged, since the window's pixels are gone.
  events.exposed = [&treePtr] {
    if (treePtr)
      treePtr->invalidateAll();
  };
  zivo::window::Window* shown = nullptr;
  events.state_changed = [&] {
    if (treePtr && shown)
      treePtr->setWindowFocused(shown->IsFocused());
  };
  events.input = [&](const zivo::window::InputEvent& e) {
    if (!treePtr)
      return;
    ViewTree& tree = *treePtr;
    // Window coordinates are physical, so they are divided by ratio to get logical points.
    const Point p{e.x / ratio, e.y / ratio};
    using K = zivo::window::InputEvent::Kind;
    switch (e.kind) {
      case K::move:
        tree.dispatchPointer({PointerEvent::Kind::move, p, 0});
        break;
      case K::down:
        tree.dispatchPointer({PointerEvent::Kind::down, p, 0});
        break;
      case K::up:
        tree.dispatchPointer({PointerEvent::Kind::up, p, 0});
        break;
      case K::wheel:
        tree.dispatchPointer({PointerEvent::Kind::wheel, p, e.wheel_dy / ratio});
        break;
      case K::leave:
        // A leave event carries no position.
        tree.dispatchPointer({PointerEvent::Kind::leave, {}, 0});
        break;
      case K::key_down:
      case K::key_up:
        tree.dispatchKey({.key = e.key,
                          .down = e.kind == K::key_down,
                          .ctrl = e.ctrl,
                          .shift = e.shift,
                          .alt = e.alt,
                          .meta = e.meta,
                          .repeat = e.repeat});
        break;
      case K::text:
        tree.dispatchText(e.text);
        break;
      case K::preedit:
        tree.dispatchPreedit({e.text, e.cursor});
        break;
    }
  };
  const int w = static_cast<int>(kPage.width), h = static_cast<int>(kPage.height);
  auto window = backend->CreateWindow("Zivo gallery", {0, 0, w, h}, events);
  if (!window)
    return 1;
  shown = window.get();
  window->Show();
  window->Raise();
  WindowHost host(*window, backend->clipboard(), ratio);
  FrameClock frames(host);
  ViewTree tree(frames, Screen{kPage, ratio, {}});
  tree.setHost(&host);
  auto image = ImageSurface::create(kPage, ratio);
  if (!image)
    return 1;
  BlurCache blurs;
  bool first = true;
  tree.setPainter([&](ViewTree& t) {
    // Returning early also skips the upload line, so ZIVO_GALLERY_UPLOADS prints only for frames
    // that present something.
    if (t.damage().empty())
      return;  // nothing changed: nothing to upload or present
    paintFrame(t, *image, blurs);
    std::vector<zivo::window::Box> boxes;
    // Each damaged rectangle is grown outward to whole physical pixels, so left 10.5 and right
    // 20.2 at ratio 1 give 10 and 21.
    for (const Rect& r : t.damage())
      boxes.push_back({int(std::floor(r.left() * ratio)), int(std::floor(r.top() * ratio)),
                       int(std::ceil(r.right() * ratio)), int(std::ceil(r.bottom() * ratio))});
    cairo_surface_t* s = image->cairoSurface();
    // Flushing makes cairo's drawing land in memory before the surface data is read directly.
    cairo_surface_flush(s);
    window->PresentDamage(reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(s)),
                          image->width(), image->height(), cairo_image_surface_get_stride(s),
                          boxes);
    if (std::getenv("ZIVO_GALLERY_UPLOADS")) {
      const auto [n, px] = window->LastUpload();
      say(fmt::format("upload {} {}", n, px));
    }
  });
  treePtr = &tree;
  Events ev;
  ev.print = say;
  tree.mount(page(Brightness::light, "en", Navigator(Controls(kEnglish, &ev))));
  // The first flag makes the rect lines print once, after the first frame, when layout has placed
  // every control.
  tree.addPostFrameCallback([&] {
    if (!std::exchange(first, false))
      return;
    for (const char* key : {"galleryField", "galleryField2", "galleryButton", "galleryText",
                            "galleryIcon", "gallerySwitch"}) {
      visitNodes(*tree.root(), [&](const Node& n) {
        if (n.view().key == key) {
          const Rect r = n.globalRect();
          // Printed in physical pixels, each value rounded to the nearest whole number.
          say(fmt::format("rect {} {} {} {} {}", key, std::lround(r.x * ratio),
                          std::lround(r.y * ratio), std::lround(r.width * ratio),
                          std::lround(r.height * ratio)));
        }
      });
    }
  });
  // "focus K" for the keyed control around the focused view, whenever that changes.
  FocusNode* lastFocus = nullptr;
  // Scans the whole tree for the node that owns the focused FocusNode, then walks up to the
  // nearest "gallery" key. Focus on an unkeyed control, or none, prints nothing but still updates
  // lastFocus, so coming back prints again.
  auto reportFocus = [&] {
    FocusNode* f = tree.focused();
    if (f == lastFocus)
      return;
    lastFocus = f;
    const Node* at = nullptr;
    visitNodes(*tree.root(), [&](const Node& n) {
      if (f && n.focusNode() == f)
        at = &n;
    });
    for (const Node* n = at; n; n = n->parent())
      if (n->view().key.starts_with("gallery")) {
        say(fmt::format("focus {}", n->view().key));
        return;
      }
  };
  const int fd = backend->EventFd();
  while (!quit) {
    // Due timers run first, and the wait until the next one bounds how long poll may sleep.
    const zivo::base::Duration wait = host.runDue();
    int timeout = -1;
    // Rounded up so poll never wakes before the timer is due: 1.2 ms waits 2.
    if (wait != zivo::base::Duration::max())
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    pollfd p{fd, POLLIN, 0};
    // SDL may hold events it read already: never sleep long without looking.
    ::poll(&p, fd >= 0 ? 1 : 0, timeout < 0 || timeout > 50 ? 50 : timeout);
    backend->DrainEvents();
    reportFocus();
  }
  // Cleared so that no event delivered while the window closes reaches the tree as it is
  // destroyed.
  treePtr = nullptr;
  return 0;
}
