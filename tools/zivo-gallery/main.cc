// zivo-gallery --out DIR [--only SCENES] [--theme light,dark] [--lang CODES|all] [--size WxH]
//              [--ratio R] [--report-cut] [--report-bounds] [--report-focus]
//
// Renders the app's real screens without a display, each scene in each theme and language, as
// DIR/<scene>-<theme>-<lang>.png, and prints "wrote <path> <W>x<H> unknown=<n>" for each (pixels;
// n: characters no font had a glyph for). The scenes are those of the *_scenes.cc files, listed
// by the usage text. Defaults: every scene, light, en, 1000x660, ratio 1. Bad usage exits 2;
// fonts that are not there exit 1.
//
// --report-focus prints, after each scene's "wrote" line, a line `focus <scene> <theme> <lang>
// <key> <ratio> <W>x<H>` for each stop that Tab reaches from the scene's moment on, until it comes
// round: the nearest key above the focused view, the contrast between the view focused and the
// same view unfocused that a one-pixel line's worth of pixels around the area that changed
// reaches, and that area's size in device pixels. Tab moves on from the moment's focus, so it
// runs last.
//
// --report-cut prints a "cut" line for each text that does not fit. --report-bounds prints, for
// each scene written, what its last frame paints, in the window's logical pixels: a line
// `text <path> <x> <y> <w> <h> <lines> <size> "<text>"` per text drawn (its lines' box, the lines
// shown and the font size in px; a quote, a backslash or a line break in the text escaped with a
// backslash), after it `cut-line <path> <x> <y> <w> <h> <x> <y> <w> <h> "<text>"` for each of its
// lines that the window's edge or a clip's (a scroll view's) cuts, partly shown (the line's box,
// then the part that shows), `key <path> <key> <x> <y> <w> <h>` per keyed view shown and `thumb
// <path> <x> <y> <w> <h>` per scroll thumb drawn; <path> is the one of its "wrote" line.
//
// The app runs in this process as the engine runs it: the gallery's own entry, started by the
// engine on a fake clock that stands at 2026-12-15 14:30 UTC, makes the controller on the app's
// api and runs its start-up against a temporary key-value store holding fixture servers. The
// gallery plays the desktop program: it answers "vpnapp/vpn" from the scene's table and pushes
// the scene's texts on "vpnapp/state". Each scene is a ui::Tester on the same clock, pumped to its
// moment with the engine's due tasks run between frames, so a rerun writes the same bytes.
#include <fmt/format.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/async/loop.h"
#include "app/core/async/task.h"
#include "app/core/bridge/bridge.h"
#include "app/core/bridge/channel_caller.h"
#include "app/core/controller/controller.h"
#include "app/core/startup/startup.h"
#include "app/screens/root/root.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/theme.h"
#include "base/clock/fake_clock.h"
#include "base/fileio/fileio.h"
#include "toolkit/engine/app_data.h"
#include "toolkit/engine/channels.h"
#include "toolkit/engine/engine.h"
#include "toolkit/ui/fonts.h"
#include "toolkit/ui/headless.h"
#include "toolkit/ui/probe.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"
#include "tools/help/help.h"
#include "tools/zivo-gallery/gallery.h"

namespace zivo::gallery {

HostTable idleHost() {
  return {.answers = {{"getPublicKey", ""},
                      {"getState", "disconnected"},
                      {"dnsFilterRunning", false},
                      {"serviceStatus", "running"},
                      {"getAutostart", true},
                      {"getProtect",
                       toolkit::engine::ChannelMap{{"killSwitch", false}, {"lanAccess", true}}},
                      {"windowState",
                       toolkit::engine::ChannelMap{{"visible", true}, {"active", true}}}},
          .states = {"disconnected"}};
}

}  // namespace zivo::gallery

namespace {

using namespace zivo;
using namespace zivo::ui;
using gallery::HostTable;
using gallery::idleHost;
using gallery::Scene;
using gallery::Scenes;
using namespace std::chrono_literals;
using app::AppController;
using toolkit::engine::ChannelMap;
using toolkit::engine::ChannelValue;

constexpr base::WallTime kStart = base::WallTime(std::chrono::seconds(1'797'345'000));

// One location per painted flag and one of a country without, then a second city in three of
// the countries, so that the list scrolls as an operator's does: ids are the lower-cased codes
// (with the city for a second one), names the cities a user reads (those of the bundled list
// where it has the country), so that a cut line shows here as it would in the window.
struct FixtureServer {
  std::string_view id, country, name;
};
constexpr FixtureServer kFixtureServers[] = {
    {"fi", "FI", "Helsinki"},   {"lt", "LT", "Vilnius"},         {"nl", "NL", "Amsterdam"},
    {"de", "DE", "Frankfurt"},  {"gb", "GB", "London"},          {"ee", "EE", "Tallinn"},
    {"lv", "LV", "Riga"},       {"hk", "HK", "Hong Kong"},       {"jp", "JP", "Tokyo"},
    {"us", "US", "New York"},   {"sg", "SG", "Singapore"},       {"br", "BR", "São Paulo"},
    {"de-ber", "DE", "Berlin"}, {"us-lax", "US", "Los Angeles"}, {"jp-osa", "JP", "Osaka"}};
// The fixed pings: one of each reading, "none" for the rest.
const std::map<std::string, std::int64_t> kPings = {{"fi", 99},  {"lt", 100}, {"nl", 249},
                                                    {"de", 250}, {"gb", 38},  {"ee", 61}};

std::string fixtureServers() {
  std::string out = "[";
  int n = 0;
  for (const FixtureServer& f : kFixtureServers) {
    out += fmt::format(
        R"({}{{"id":"{}","name":"{}","country":"{}","host":"192.0.2.{}","port":51820,)"
        R"("serverPublicKey":"pHgb19brz+xa1DkQAbNZPa6cldj0Kf+hWfGgfpx+WRc=","dns":"10.7.0.53"}})",
        n ? "," : "", f.id, f.name, f.country, 10 + n);
    ++n;
  }
  return out + "]";
}

// The app's side, made by the gallery's entry on the engine's api, as app/main makes its own.
class GalleryApp {
 public:
  explicit GalleryApp(const zivo_app_api* api)
      : loop_(api->task_runner, api->clock),
        caller_(toolkit::engine::Messenger(api->messenger)),
        state_(toolkit::engine::Messenger(api->messenger)),
        bridge_(caller_, state_.events()),
        store_(api->key_value_store) {
    app::SetLoop(&loop_);
    ports_ = app::DefaultStartupPorts();
    ports_.keyValueStore = [this]() -> app::Task<base::Result<toolkit::prefs::KeyValueStore*>> {
      co_return &store_;
    };
    ports_.readAsset = [assets =
                            api->assets](std::string path) -> app::Task<base::Result<std::string>> {
      co_return toolkit::engine::ReadAsset(assets, path);
    };
  }
  ~GalleryApp() { app::SetLoop(nullptr); }

  toolkit::prefs::KeyValueStore& store() { return store_; }
  std::unique_ptr<AppController> newController() {
    return std::make_unique<AppController>(bridge_);
  }
  app::Task<void> startUp(AppController& c) { return app::startUp(c, ports_); }

 private:
  app::EngineLoop loop_;
  app::ChannelCaller caller_;
  app::StateChannel state_;
  app::NativeBridge bridge_;
  toolkit::engine::StoreView store_;
  app::StartupPorts ports_;
};

GalleryApp* gApp = nullptr;

void galleryEntry(const zivo_app_api* api, int, const char* const*) {
  gApp = new GalleryApp(api);
  api->set_dispose(
      api->context,
      [](void* p) {
        delete static_cast<GalleryApp*>(p);
        gApp = nullptr;
      },
      gApp, nullptr);
}

// The engine's tasks that are due, until none is left.
void drain(toolkit::engine::Engine& engine) {
  for (int i = 0; i < 10000; ++i) {
    engine.io().restart();
    if (engine.io().poll() == 0)
      return;
  }
}

// Frames of at most 16 ms up to `d` later, with the engine's due tasks between them.
void advance(Tester& t, toolkit::engine::Engine& engine, base::Duration d) {
  drain(engine);
  t.pump();
  while (d > base::Duration::zero()) {
    const base::Duration step = std::min<base::Duration>(d, 16ms);
    t.pump(step);
    drain(engine);
    t.pump();
    d -= step;
  }
}

// Frames until none is asked for, `limit` at most.
void settle(Tester& t, toolkit::engine::Engine& engine, base::Duration limit = 2s) {
  for (base::Duration spent{}; spent < limit && t.tree().frameRequested(); spent += 16ms)
    advance(t, engine, 16ms);
}

class ScenePump : public gallery::Pump {
 public:
  ScenePump(Tester& t, toolkit::engine::Engine& engine) : t_(t), engine_(engine) {}
  void advance(base::Duration d) override { ::advance(t_, engine_, d); }
  void settle() override { ::settle(t_, engine_); }

 private:
  Tester& t_;
  toolkit::engine::Engine& engine_;
};

int unknownGlyphs(const Tester& t) {
  int n = 0;
  visitNodes(*const_cast<Tester&>(t).tree().root(), [&n](const Node& node) {
    if (const TextLayout* l = node.textLayout())
      n += l->unknownGlyphs();
  });
  return n;
}

struct Options {
  std::string out;
  std::vector<std::string> scenes, themes, langs;
  Size size{1000, 660};
  double ratio = 1;
  bool reportCut = false;
  bool reportBounds = false;
  bool reportFocus = false;
};

// A "cut" line for each text that does not fit: ellipsized, or laid out past its node's box.
// It names the nearest view key above the text, else the text's own key in `lang`.
void reportCuts(Tester& t, const std::string& scene, const std::string& lang) {
  std::map<std::string_view, std::string_view> keyOf;
  for (const screens::AppTextLanguage& l : screens::appTextTable())
    for (const screens::AppText& e : l.texts)
      if (l.code == lang)
        keyOf.emplace(e.text, e.key);
  visitNodes(*t.tree().root(), [&](const Node& node) {
    const TextLayout* l = node.textLayout();
    if (!l || !(l->ellipsized() || l->size().width > node.size().width + 0.5 ||
                l->size().height > node.size().height + 0.5))
      return;
    std::string key;
    for (const Node* n = &node; n && key.empty(); n = n->parent())
      key = n->view().key;
    if (const auto it = keyOf.find(l->text()); key.empty())
      key = it == keyOf.end() ? "-" : std::string(it->second);
    fmt::print("cut {} {} {} \"{}\"\n", scene, lang, key, l->text());
  });
}

// `text` on one line between quotes: quotes, backslashes and line breaks escaped.
std::string oneLine(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    if (ch == '"' || ch == '\\')
      out += '\\';
    if (ch == '\n') {
      out += "\\n";
      continue;
    }
    out += ch;
  }
  return out + '"';
}

std::string box(const Rect& r) {
  return fmt::format("{:g} {:g} {:g} {:g}", r.x, r.y, r.width, r.height);
}

// A line of a text that an edge cuts: its box and the part of it that shows.
struct CutLine {
  Rect line, shown;
};

// The lines of `text` that an edge cuts, the window's or a clip's (a scroll view's): partly
// inside and partly outside. A line wholly inside or wholly out of sight is not cut; nor is a
// line by half a pixel of rounding.
std::vector<CutLine> cutLines(const PaintedText& text, Size window) {
  constexpr double kSlack = 0.5;
  std::vector<CutLine> out;
  if (text.lines <= 0)
    return out;
  const Rect inside = Rect::fromLTRB(
      std::max(text.shown.left(), 0.0), std::max(text.shown.top(), 0.0),
      std::min(text.shown.right(), window.width), std::min(text.shown.bottom(), window.height));
  const double lineHeight = text.box.height / text.lines;
  for (int i = 0; i < text.lines; ++i) {
    const Rect line{text.box.x, text.box.y + i * lineHeight, text.box.width, lineHeight};
    const double top = std::max(line.top(), inside.top());
    const double bottom = std::min(line.bottom(), inside.bottom());
    const double left = std::max(line.left(), inside.left());
    const double right = std::min(line.right(), inside.right());
    if (bottom - top <= kSlack || right - left <= kSlack)
      continue;  // out of sight
    if (bottom - top < line.height - kSlack || right - left < line.width - kSlack)
      out.push_back({line, Rect::fromLTRB(left, top, right, bottom)});
  }
  return out;
}

void reportBounds(const Tester& t, const std::string& path) {
  const PaintedBounds b = paintedBounds(const_cast<Tester&>(t).tree());
  const Size window = const_cast<Tester&>(t).tree().root()->size();
  for (const PaintedText& x : b.texts) {
    fmt::print("text {} {} {} {:g} {}\n", path, box(x.box), x.lines, x.size, oneLine(x.text));
    for (const CutLine& c : cutLines(x, window))
      fmt::print("cut-line {} {} {} {}\n", path, box(c.line), box(c.shown), oneLine(x.text));
  }
  for (const KeyedRect& k : b.keys)
    fmt::print("key {} {} {}\n", path, k.key, box(k.box));
  for (const Rect& r : b.thumbs)
    fmt::print("thumb {} {}\n", path, box(r));
}

// The device pixels of `r` grown by `margin`, clipped to the image, row by row.
struct Patch {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::vector<Color> pixels;
};

Patch patchOf(const ImageSurface& image, const Rect& r, double margin) {
  const double k = image.ratio();
  Patch p{.x0 = std::max(0, static_cast<int>(std::floor((r.left() - margin) * k))),
          .y0 = std::max(0, static_cast<int>(std::floor((r.top() - margin) * k))),
          .x1 = std::min(image.width(), static_cast<int>(std::ceil((r.right() + margin) * k))),
          .y1 = std::min(image.height(), static_cast<int>(std::ceil((r.bottom() + margin) * k)))};
  for (int y = p.y0; y < p.y1; ++y)
    for (int x = p.x0; x < p.x1; ++x)
      p.pixels.push_back(image.pixel(x, y));
  return p;
}

// A "focus" line for each stop that Tab reaches from the scene's moment on, in order, until it
// comes round again: the nearest key above the focused view, the contrast that the pixels of one
// device pixel's line around the changed area reach between the view focused and the same view
// unfocused (the perimeter's count of pixels, the most changed first; 1 when the changed area is
// less than half the view's box either way), and the changed area's size in device pixels.
void reportFocus(Tester& t, gallery::Pump& pump, const std::string& scene, const std::string& theme,
                 const std::string& lang) {
  std::vector<const FocusNode*> seen;
  for (int stop = 0; stop < 200; ++stop) {
    if (!t.key({.key = "Tab"}))
      break;
    pump.settle();
    FocusNode* node = t.tree().focused();
    const std::optional<Found> view = t.focusedView();
    if (!node || !view || std::find(seen.begin(), seen.end(), node) != seen.end())
      break;
    seen.push_back(node);
    std::string key;
    for (const Node* n = &view->node(); n && key.empty(); n = n->parent())
      key = n->view().key;
    const Rect box = view->rect();
    // A ring may stand just outside the box.
    constexpr double kMargin = 3;
    const Patch focused = patchOf(t.image(), box, kMargin);
    node->unfocus();
    pump.settle();
    const Patch unfocused = patchOf(t.image(), box, kMargin);
    node->requestFocus();
    pump.settle();
    // The box is the one of the pixels that changed: a control drawn scaled (a switch in a
    // smaller slot) is measured by what it shows, not by its layout's box.
    std::vector<double> ratios;
    int left = focused.x1, top = focused.y1, right = focused.x0 - 1, bottom = focused.y0 - 1;
    const int columns = focused.x1 - focused.x0;
    for (std::size_t i = 0; i < focused.pixels.size() && i < unfocused.pixels.size(); ++i) {
      const double r = contrastRatio(focused.pixels[i], unfocused.pixels[i]);
      ratios.push_back(r);
      if (r > 1.01) {
        const int x = focused.x0 + static_cast<int>(i) % columns;
        const int y = focused.y0 + static_cast<int>(i) / columns;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
    std::sort(ratios.begin(), ratios.end(), std::greater<>());
    const auto perimeter = static_cast<std::size_t>(
        std::max(1, 2 * (std::max(0, right - left + 1) + std::max(0, bottom - top + 1))));
    // A change that does not go round the control (a caret, a tint of its icon) is no indicator.
    const double k = t.image().ratio();
    const bool around =
        right - left + 1 >= box.width * k / 2 && bottom - top + 1 >= box.height * k / 2;
    const double reached = around && ratios.size() >= perimeter ? ratios[perimeter - 1] : 1;
    fmt::print("focus {} {} {} {} {:.2f} {}x{}\n", scene, theme, lang, key.empty() ? "-" : key,
               reached, std::max(0, right - left + 1), std::max(0, bottom - top + 1));
  }
}

const Scenes& allScenes() {
  static const Scenes scenes = [] {
    Scenes out;
    gallery::addBaseScenes(out);
    gallery::addScreenScenes(out);
    gallery::addShellScenes(out);
    gallery::addHomeScenes(out);
    gallery::addSettingsScenes(out);
    gallery::addAccountScenes(out);
    gallery::addFocusScenes(out);
    return out;
  }();
  return scenes;
}

const Scene* findScene(std::string_view name) {
  for (const Scene& s : allScenes())
    if (s.name == name)
      return &s;
  return nullptr;
}

std::string usageText() {
  std::string names;
  std::size_t column = 8;
  for (const Scene& s : allScenes()) {
    if (column + s.name.size() + 1 > 96) {
      names += "\n       ";
      column = 8;
    }
    names += ' ';
    names += s.name;
    column += s.name.size() + 1;
  }
  return "usage: zivo-gallery --out DIR [--only SCENES] [--theme light,dark] "
         "[--lang CODES|all] [--size WxH] [--ratio R] [--report-cut] [--report-bounds] "
         "[--report-focus]\n"
         "scenes:" +
         names + "\n";
}

int usage() {
  std::fputs(usageText().c_str(), stderr);
  return 2;
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const std::size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
  }
  return out;
}

bool isLanguage(std::string_view code) {
  for (const screens::AppTextLanguage& l : screens::appTextTable())
    if (l.code == code)
      return true;
  return false;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (const Scene& s : allScenes())
    o.scenes.emplace_back(s.name);
  o.themes = {"light"};
  o.langs = {"en"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--report-cut") {
      o.reportCut = true;
      continue;
    }
    if (a == "--report-bounds") {
      o.reportBounds = true;
      continue;
    }
    if (a == "--report-focus") {
      o.reportFocus = true;
      continue;
    }
    if (i + 1 >= argc)
      return std::nullopt;
    const char* v = argv[++i];
    if (a == "--out") {
      o.out = v;
    } else if (a == "--only") {
      o.scenes = split(v);
      for (const std::string& s : o.scenes)
        if (!findScene(s))
          return std::nullopt;
    } else if (a == "--theme") {
      o.themes = split(v);
      for (const std::string& t : o.themes)
        if (t != "light" && t != "dark")
          return std::nullopt;
    } else if (a == "--lang") {
      o.langs.clear();
      if (std::string_view(v) == "all") {
        for (const screens::AppTextLanguage& l : screens::appTextTable())
          o.langs.emplace_back(l.code);
      } else {
        o.langs = split(v);
        for (const std::string& l : o.langs)
          if (!isLanguage(l))
            return std::nullopt;
      }
    } else if (a == "--size") {
      const std::optional<Size> s = parseScreenSize(v);
      if (!s)
        return std::nullopt;
      o.size = *s;
    } else if (a == "--ratio") {
      const std::optional<double> r = parsePixelRatio(v);
      if (!r)
        return std::nullopt;
      o.ratio = *r;
    } else {
      return std::nullopt;
    }
  }
  if (o.out.empty() || o.scenes.empty() || o.themes.empty() || o.langs.empty())
    return std::nullopt;
  return o;
}

// The engine with the gallery's entry, its store in a folder of its own, and the host's side of
// the channels answering from the current scene's table.
class Gallery {
 public:
  Gallery(base::FakeClock& clock, const std::string& prefs, const std::string& assets)
      : engine_(toolkit::engine::Engine::Start(
            galleryEntry, {.clock = &clock, .assets_dir = assets, .prefs_path = prefs})),
        host_(engine_->messenger()),
        vpn_(host_, "vpnapp/vpn"),
        state_(host_, "vpnapp/state"),
        clock_(clock) {
    vpn_.SetMethodCallHandler([this](const toolkit::engine::MethodCall& call,
                                     std::unique_ptr<toolkit::engine::MethodResult> result) {
      auto it = table_.answers.find(call.method);
      if (it == table_.answers.end())
        result->NotImplemented();
      else
        result->Success(it->second);
    });
    state_.SetStreamHandler(
        {.on_listen =
             [this](const ChannelValue&, std::unique_ptr<toolkit::engine::EventSink> sink) {
               for (const std::string& s : table_.states)
                 sink->Success(s);
             },
         .on_cancel = [](const ChannelValue&) {}});
    drain(*engine_);  // the entry runs
  }

  base::Result<void> shoot(const std::string& scene, const std::string& theme,
                           const std::string& lang, const Options& o) {
    table_ = idleHost();
    toolkit::prefs::KeyValueStore& store = gApp->store();
    store.Set("theme", std::int64_t{theme == "dark" ? 2 : 1});
    store.Set("language", lang);
    store.Set("serversJson", fixtureServers());
    std::unique_ptr<AppController> c = gApp->newController();
    const screens::AppThemes themes = screens::AppThemes::build();
    const std::string path = fmt::format("{}/{}-{}-{}.png", o.out, scene, theme, lang);
    const Scene& def = *findScene(scene);
    gallery::SceneContext context{.controller = *c,
                                  .host = table_,
                                  .store = store,
                                  .clock = clock_,
                                  .size = o.size,
                                  .ratio = o.ratio,
                                  .startUp = [&c] { return gApp->startUp(*c); }};
    if (def.mount == Scene::Mount::inFrame) {
      app::spawn(gApp->startUp(*c));
      drain(*engine_);
      for (const auto& [id, ms] : kPings)
        c->pings[id] = ms;
    }
    base::Result<ViewRef> view = def.view(context);
    if (!view)
      return base::Fail(view.error());
    std::optional<Tester> t;
    t.emplace(context.size, o.ratio, clock_);
    t->mount(def.mount == Scene::Mount::whole ? *view : screens::AppFrame(*c, themes, *view));
    ScenePump pump(*t, *engine_);
    if (def.moment) {
      advance(*t, *engine_, {});
      def.moment(context, *t, pump);
    } else {
      advance(*t, *engine_, {});
      settle(*t, *engine_);
    }
    const int unknown = unknownGlyphs(*t);
    if (o.reportCut)
      reportCuts(*t, scene, lang);
    ZIVO_TRY(t->screenshot(path));
    fmt::print("wrote {} {}x{} unknown={}\n", path, t->image().width(), t->image().height(),
               unknown);
    if (o.reportBounds)
      reportBounds(*t, path);
    if (o.reportFocus)
      reportFocus(*t, pump, scene, theme, lang);
    t.reset();
    c->dispose();
    drain(*engine_);
    return {};
  }

 private:
  std::unique_ptr<toolkit::engine::Engine> engine_;
  toolkit::engine::Messenger host_;
  toolkit::engine::MethodChannel vpn_;
  toolkit::engine::EventChannel state_;
  base::FakeClock& clock_;
  HostTable table_ = idleHost();
};

}  // namespace

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, usageText()))
    return 0;
  const std::optional<Options> o = parse(argc, argv);
  if (!o)
    return usage();
  setenv("TZ", "UTC", 1);
  tzset();
  if (auto fonts = initFonts(); !fonts) {
    fmt::print(stderr, "zivo-gallery: {}\n", fonts.error().Text());
    return 1;
  }
  if (auto made = base::MakeDir(o->out, 0755); !made) {
    fmt::print(stderr, "zivo-gallery: mkdir {}: {}\n", o->out, made.error().Text());
    return 1;
  }
  namespace fs = std::filesystem;
  std::string scratch = (fs::temp_directory_path() / "zivo-gallery-XXXXXX").string();
  if (!mkdtemp(scratch.data())) {
    fmt::print(stderr, "zivo-gallery: mkdtemp: {}\n", std::strerror(errno));
    return 1;
  }
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  int code = 0;
  {
    base::FakeClock clock(kStart);
    Gallery gallery(clock, scratch + "/prefs.json",
                    (exe.parent_path() / "data/app_assets").string());
    for (const std::string& scene : o->scenes)
      for (const std::string& theme : o->themes)
        for (const std::string& lang : o->langs)
          if (auto shot = gallery.shoot(scene, theme, lang, *o); !shot) {
            fmt::print(stderr, "zivo-gallery: {}-{}-{}: {}\n", scene, theme, lang,
                       shot.error().Text());
            code = 1;
          }
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return code;
}
