// zivo-gallery --out DIR [--only SCENES] [--theme light,dark] [--lang CODES|all] [--size WxH]
//              [--ratio R]
//
// Renders the app's real screens without a display, each scene in each theme and language, as
// DIR/<scene>-<theme>-<lang>.png, and prints "wrote <path> <W>x<H> unknown=<n>" for each (pixels;
// n: characters no font had a glyph for). Scenes: launch-0, launch-50, launch-100 (the launch
// screen at those shares of its animation), intro, components, flags, texts (every text key
// with its text, 1000 wide and as tall as the table), locations, locations-filter ("germ"),
// locations-none ("zzz"), server-list, usage, usage-empty, sites, sites-only, sites-add and the
// connection visual's scene-off, scene-connecting, scene-on, scene-error and scene-change.
// Defaults: every scene, light, en, 1000x660,
// ratio 1. Bad usage exits 2; fonts that are not there exit 1.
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
#include "app/screens/art/art.h"
#include "app/screens/art/launch.h"
#include "app/screens/locations/locations.h"
#include "app/screens/root/root.h"
#include "app/screens/scene/scene.h"
#include "app/screens/sites/scenes.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/components.h"
#include "app/screens/theme/theme.h"
#include "app/screens/usage/counters.h"
#include "app/screens/usage/scenes.h"
#include "base/clock/fake_clock.h"
#include "base/fileio/fileio.h"
#include "toolkit/engine/app_data.h"
#include "toolkit/engine/channels.h"
#include "toolkit/engine/engine.h"
#include "toolkit/ui/fonts.h"
#include "toolkit/ui/headless.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace {

using namespace zivo;
using namespace zivo::ui;
using namespace std::chrono_literals;
using app::AppController;
using toolkit::engine::ChannelMap;
using toolkit::engine::ChannelValue;

constexpr std::string_view kScenes[] = {"launch-0",       "launch-50",   "launch-100",
                                        "intro",          "components",  "flags",
                                        "texts",          "locations",   "locations-filter",
                                        "locations-none", "server-list", "usage",
                                        "usage-empty",    "sites",       "sites-only",
                                        "sites-add",      "scene-off",   "scene-connecting",
                                        "scene-on",       "scene-error", "scene-change"};
constexpr base::WallTime kStart = base::WallTime(std::chrono::seconds(1'797'345'000));
constexpr double kTextsWidth = 1000;

// One location per painted flag and one of a country without: ids are the lower-cased codes.
constexpr std::string_view kFixtureCountries[] = {"FI", "LT", "NL", "DE", "GB", "EE",
                                                  "LV", "HK", "JP", "US", "SG", "BR"};
// The fixed pings: one of each reading, "none" for the rest.
const std::map<std::string, std::int64_t> kPings = {{"fi", 99},  {"lt", 100}, {"nl", 249},
                                                    {"de", 250}, {"gb", 38},  {"ee", 61}};

std::string fixtureServers() {
  std::string out = "[";
  int n = 0;
  for (std::string_view code : kFixtureCountries) {
    std::string id(code);
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    out += fmt::format(
        R"({}{{"id":"{}","name":"{}","country":"{}","host":"192.0.2.{}","port":51820,)"
        R"("serverPublicKey":"pHgb19brz+xa1DkQAbNZPa6cldj0Kf+hWfGgfpx+WRc=","dns":"10.7.0.53"}})",
        n ? "," : "", id, code, code, 10 + n, code);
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

// What the desktop program answers and tells during a scene.
struct HostTable {
  std::map<std::string, ChannelValue> answers;
  std::vector<std::string> states;
};

HostTable idleHost() {
  return {.answers = {{"getPublicKey", ""},
                      {"getState", "disconnected"},
                      {"dnsFilterRunning", false},
                      {"serviceStatus", "running"},
                      {"getAutostart", true},
                      {"getProtect", ChannelMap{{"killSwitch", false}, {"lanAccess", true}}},
                      {"windowState", ChannelMap{{"visible", true}, {"active", true}}}},
          .states = {"disconnected"}};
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

int unknownGlyphs(const Tester& t) {
  int n = 0;
  visitNodes(*const_cast<Tester&>(t).tree().root(), [&n](const Node& node) {
    if (const TextLayout* l = node.textLayout())
      n += l->unknownGlyphs();
  });
  return n;
}

TextStyle body(Place& place, double size = 14) {
  return {.size = size, .color = themeOf(place).colors.onSurface};
}

TextStyle caption(Place& place) {
  return {.size = 12, .color = screens::mutedTextColor(place)};
}

ViewRef labelled(Place& place, ViewRef picture, std::string label) {
  return Padding(DirectionalInsets{0, 0, 18, 12}, Column({std::move(picture), SizedArea(0, 6),
                                                          Text(std::move(label), caption(place))},
                                                         {.mainSize = MainSize::min}));
}

// A sheet and a toast above it, in a navigator of their own so the components stay in sight.
class SheetDemo : public StatefulView {
 public:
  std::unique_ptr<StateBase> createState() const override;
};

class SheetDemoState : public State<SheetDemo> {
  void initState() override {
    place().afterFrame([this] {
      screens::showAppSheet(
          place(),
          [](Place& p) {
            std::vector<ViewRef> rows;
            for (const char* key : {"pause5", "pause15", "pause60"})
              rows.push_back(screens::SettingsTile({.icon = "pause_rounded",
                                                    .title = screens::localizedText(p, key),
                                                    .onTap = [] {}}));
            return Padding(
                Insets{20, 4, 20, 20},
                Column({Text(screens::localizedText(p, "pauseTitle"),
                             {.size = 17, .weight = 600, .color = themeOf(p).colors.onSurface}),
                        SizedArea(0, 10), screens::GroupCard(std::move(rows), 56)},
                       {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch}));
          },
          {.fill = screens::cardColor(place()), .radii = Radii::top(24), .dragHandle = true});
      screens::showToast(place(), screens::localizedText(place(), "codeCopied"));
    });
  }
  ViewRef build(Place& place) override {
    return Decorated({.fill = themeOf(place).colors.surface}, SizedArea(kInfinity, kInfinity));
  }
};

std::unique_ptr<StateBase> SheetDemo::createState() const {
  return std::make_unique<SheetDemoState>();
}

// `child` on the page background of the scene's theme.
class OnPage : public StatelessView {
 public:
  explicit OnPage(ViewRef child) : child(std::move(child)) {}
  ViewRef build(Place& place) const override {
    return Decorated({.fill = themeOf(place).colors.surface}, child);
  }
  ViewRef child;
};

// Each shared component and its variants, and the sheet and toast.
class ComponentsScene : public StatelessView {
 public:
  ViewRef build(Place& place) const override {
    using namespace screens;
    const auto t = [&place](const char* key) { return localizedText(place, key); };
    ViewRef left =
        Column({DesktopPageTitle(t("settings")), SectionHeader(t("sectionConnection")),
                GroupCard({SettingsTile({.icon = "shield_outlined",
                                         .title = t("killSwitch"),
                                         .subtitle = t("pcKillSwitchDesc"),
                                         .trailing = Switch(true, [](bool) {})}),
                           SettingsTile({.icon = "bolt",
                                         .iconColor = kConnectedGreen,
                                         .title = t("autoConnect"),
                                         .trailing = Switch(false, [](bool) {})}),
                           SettingsTile({.icon = "settings_outlined",
                                         .title = t("theme"),
                                         .value = t("light"),
                                         .onTap = [] {}}),
                           SettingsTile({.icon = "home_outlined", .title = t("pcHome")})},
                          56),
                SizedArea(0, 16),
                RoundClip(Radii::all(16), SizedArea(kInfinity, 250, Navigator(SheetDemo())))},
               {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch});
    ViewRef right = Column(
        {ScreenTitle(t("pcLocations")),
         AppCard(Text(t("fastestServer"), body(place)), {.padding = DirectionalInsets::all(14)}),
         SizedArea(0, 10),
         AppCard(Text(t("selectedServer"), body(place)),
                 {.padding = DirectionalInsets::all(14), .onTap = [] {}}),
         SizedArea(0, 10),
         AppCard(Text(t("pcInUse"), body(place)),
                 {.padding = DirectionalInsets::all(14), .border = kAccent}),
         SizedArea(0, 14),
         Row({IconBox("bolt"), SizedArea(10, 0), IconBox("shield_outlined", kConnectedGreen),
              SizedArea(10, 0), IconBox("warning_amber_rounded", kErrorRed)}),
         SizedArea(0, 14),
         PrimaryButton(t("connectBtn"), {.icon = "power_settings_new_rounded", .onPressed = [] {}}),
         SizedArea(0, 10), PrimaryButton(t("pcDisconnect"))},
        {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch});
    return Decorated({.fill = themeOf(place).colors.surface},
                     SizedArea(kInfinity, kInfinity,
                               Padding(Insets::symmetric(28, 0),
                                       Row({Flexed(left), SizedArea(28, 0), Flexed(right)},
                                           {.crossAlign = CrossAlign::start}))));
  }
};

// The flags, the grey field of a country without one, the three kinds of location icon, the
// readings of a ping and the logo's sizes.
class FlagsScene : public StatelessView {
 public:
  explicit FlagsScene(const AppController& c) : controller(&c) {}
  ViewRef build(Place& place) const override {
    using namespace screens;
    const AppController& c = *controller;
    std::vector<ViewRef> flags;
    for (std::string_view code :
         {"FI", "LT", "NL", "DE", "GB", "EE", "LV", "HK", "JP", "US", "SG", "ZZ"})
      flags.push_back(labelled(place, FlagBadge(std::string(code), 72), countryName(place, code)));
    const auto server = [&c](std::string_view id) -> std::optional<app::ServerEntry> {
      for (const app::ServerEntry& s : c.visibleServers)
        if (s.id == id)
          return s;
      return std::nullopt;
    };
    std::vector<ViewRef> icons;
    icons.push_back(labelled(place, LocationIcon(std::nullopt, 40),
                             localizedText(place, "automaticSelection")));
    for (std::string_view id : {"fi", "br"})
      if (auto s = server(id))
        icons.push_back(labelled(place, LocationIcon(s, 40), countryName(place, s->country)));
    std::vector<ViewRef> pings;
    for (std::string_view id : {"br", "fi", "lt", "nl", "de"}) {
      auto it = c.pings.find(std::string(id));
      pings.push_back(labelled(place, PingChip(it == c.pings.end() ? std::nullopt : it->second),
                               std::string(id)));
    }
    std::vector<ViewRef> logos;
    for (double size : {30.0, 34.0, 76.0})
      logos.push_back(labelled(place, AppLogo(size), fmt::format("{:g}", size)));
    const auto section = [&place](const char* key, std::vector<ViewRef> items) -> ViewRef {
      return Column({SectionHeader(localizedText(place, key)),
                     Padding(DirectionalInsets{6, 0, 0, 6}, Wrap(std::move(items)))},
                    {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch});
    };
    return Decorated(
        {.fill = themeOf(place).colors.surface},
        SizedArea(kInfinity, kInfinity,
                  Padding(Insets::symmetric(28, 0),
                          Column({DesktopPageTitle(localizedText(place, "pcAllLocations")),
                                  section("pcLocations", std::move(flags)),
                                  section("chooseServer", std::move(icons)),
                                  section("speedPing", std::move(pings)),
                                  section("account", std::move(logos))},
                                 {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch}))));
  }

  const AppController* controller;
};

// Every key of the English table with its text in the scene's language.
class TextsScene : public StatelessView {
 public:
  ViewRef build(Place& place) const override {
    const Color muted = screens::mutedTextColor(place);
    std::vector<ViewRef> rows;
    for (const screens::AppText& entry : screens::appTextTable()[0].texts) {
      const std::string key(entry.key);
      rows.push_back(
          Padding(Insets::symmetric(24, 4),
                  Row({SizedArea(240, std::nullopt,
                                 Text(key, {.size = 12, .color = muted, .monospace = true},
                                      {.direction = TextDirection::ltr})),
                       SizedArea(16, 0),
                       Flexed(Text(screens::localizedText(place, key), body(place, 13.5)))},
                      {.crossAlign = CrossAlign::start})));
    }
    return Decorated(
        {.fill = themeOf(place).colors.surface},
        keyed("textTable", Padding(Insets::symmetric(0, 12),
                                   Column(std::move(rows), {.mainSize = MainSize::min,
                                                            .crossAlign = CrossAlign::stretch}))));
  }
};

struct Options {
  std::string out;
  std::vector<std::string> scenes, themes, langs;
  Size size{1000, 660};
  double ratio = 1;
};

int usage() {
  std::fputs(
      "usage: zivo-gallery --out DIR [--only SCENES] [--theme light,dark] [--lang CODES|all] "
      "[--size WxH] [--ratio R]\n"
      "scenes: launch-0 launch-50 launch-100 intro components flags texts locations\n"
      "        locations-filter locations-none server-list usage usage-empty sites sites-only\n"
      "        sites-add scene-off scene-connecting scene-on scene-error scene-change\n",
      stderr);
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
  o.scenes.assign(std::begin(kScenes), std::end(kScenes));
  o.themes = {"light"};
  o.langs = {"en"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc)
      return std::nullopt;
    const char* v = argv[++i];
    if (a == "--out") {
      o.out = v;
    } else if (a == "--only") {
      o.scenes = split(v);
      for (const std::string& s : o.scenes)
        if (std::find(std::begin(kScenes), std::end(kScenes), s) == std::end(kScenes))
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
    std::optional<Tester> t;
    if (scene.starts_with("launch") || scene == "intro") {
      t.emplace(o.size, o.ratio, clock_);
      t->mount(screens::VpnApp(*c, [&c] { return gApp->startUp(*c); }));
      if (scene == "launch-50")
        advance(*t, *engine_, screens::LaunchAnimation::kDuration / 2);
      else if (scene == "launch-100")
        advance(*t, *engine_, screens::LaunchAnimation::kDuration);
      else if (scene == "intro") {
        advance(*t, *engine_, screens::LaunchAnimation::kDuration);
        settle(*t, *engine_);
      } else
        advance(*t, *engine_, {});
    } else {
      app::spawn(gApp->startUp(*c));
      drain(*engine_);
      for (const auto& [id, ms] : kPings)
        c->pings[id] = ms;
      ViewRef content;
      Size size = o.size;
      if (scene == "components") {
        content = ComponentsScene();
      } else if (scene == "flags") {
        content = FlagsScene(*c);
      } else if (scene.starts_with("locations")) {
        content = screens::locationsScene(*c, scene == "locations-filter" ? "germ"
                                              : scene == "locations-none" ? "zzz"
                                                                          : "");
      } else if (scene == "server-list") {
        content = screens::serverListScene(*c);
      } else if (scene.starts_with("usage")) {
        if (scene == "usage")
          table_.answers["getUsage"] = screens::galleryUsageAnswer(screens::localDay(clock_.Now()));
        content = screens::usageScene(c->bridge(), clock_);
      } else if (scene.starts_with("sites")) {
        const screens::SitesScene which = scene == "sites-only"  ? screens::SitesScene::sitesOnly
                                          : scene == "sites-add" ? screens::SitesScene::sitesAdd
                                                                 : screens::SitesScene::sites;
        screens::prepareSitesScene(*c, which);
        content = screens::sitesScene(*c, which);
      } else if (scene.starts_with("scene-")) {
        const std::string_view state = std::string_view(scene).substr(6);
        const app::ConnState s = state == "connecting"                ? app::ConnState::connecting
                                 : state == "on" || state == "change" ? app::ConnState::connected
                                 : state == "error"                   ? app::ConnState::error
                                                    : app::ConnState::disconnected;
        screens::SceneMoment moment;
        if (state == "change")
          moment.pulse = 0.5;
        content = OnPage(Center(screens::connectionSceneAt(s, 520, moment)));
      } else {
        // As tall as the table at its width: laid out once in a scroll view to measure it.
        size = {kTextsWidth, o.size.height};
        Tester probe(size, o.ratio, clock_);
        probe.mount(screens::AppFrame(*c, themes, ScrollView(TextsScene())));
        base::Result<Rect> table = probe.rectOf(Tester::findKey("textTable"));
        if (!table)
          return base::Fail(table.error());
        size.height = std::ceil(table->height);
        content = TextsScene();
      }
      t.emplace(size, o.ratio, clock_);
      t->mount(screens::AppFrame(*c, themes, content));
      advance(*t, *engine_, {});
      settle(*t, *engine_);
    }
    const int unknown = unknownGlyphs(*t);
    ZIVO_TRY(t->screenshot(path));
    fmt::print("wrote {} {}x{} unknown={}\n", path, t->image().width(), t->image().height(),
               unknown);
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
