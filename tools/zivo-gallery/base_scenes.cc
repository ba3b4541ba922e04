// The gallery's first scenes: launch-0, launch-50 and launch-100 (the launch screen at those
// shares of its animation), intro, components (each shared component, a sheet and a toast),
// flags, and texts (every text key with its text, 1000 wide and as tall as the table).
#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/screens/art/art.h"
#include "app/screens/art/launch.h"
#include "app/screens/root/root.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/components.h"
#include "app/screens/theme/theme.h"
#include "toolkit/ui/ui.h"
#include "tools/zivo-gallery/gallery.h"

namespace zivo::gallery {
namespace {

using namespace zivo::ui;
using app::AppController;

// Width of the texts scene; the scene's height is measured from the table laid out at this width.
constexpr double kTextsWidth = 1000;

// Body text in the theme's onSurface colour; 14 unless given, and the texts scene passes 13.5.
TextStyle body(Place& place, double size = 14) {
  return {.size = size, .color = themeOf(place).colors.onSurface};
}

// Caption text at 12 in the muted colour, used for the labels under pictures.
TextStyle caption(Place& place) {
  return {.size = 12, .color = screens::mutedTextColor(place)};
}

// Puts the label 6 below the picture, with padding around both. The column takes only its
// content's height so each item keeps its own size inside a Wrap.
ViewRef labelled(Place& place, ViewRef picture, std::string label) {
  return Padding(DirectionalInsets{0, 0, 18, 12}, Column({std::move(picture), SizedArea(0, 6),
                                                          Text(std::move(label), caption(place))},
                                                         {.mainSize = MainSize::min}));
}

// A sheet and a toast above it, in a navigator of their own so the components stay in sight.
class SheetDemo : public StatefulView {
 public:
  // Each mount gets a fresh SheetDemoState, which opens the sheet and toast once.
  std::unique_ptr<StateBase> createState() const override;
};

// The sheet and toast are opened from an afterFrame callback rather than directly in initState, so
// they are shown only once a frame has been drawn. Their place is under the Navigator that
// ComponentsScene wraps around this view.
class SheetDemoState : public State<SheetDemo> {
  void initState() override {
    place().afterFrame([this] {
      screens::showAppSheet(
          place(),
          [](Place& p) {
            // Three pause options, each with an empty onTap so the tile is built with a tap
            // handler without doing anything.
            std::vector<ViewRef> rows;
            for (const char* key : {"pause5", "pause15", "pause60"})
              rows.push_back(screens::SettingsTile({.icon = "pause_rounded",
                                                    .title = screens::localizedText(p, key),
                                                    .onTap = [] {}}));
            // The sheet's body is a 17/600 title above a card of the rows. The column takes its
            // minimum height, so the sheet is only as tall as this content.
            return Padding(
                Insets{20, 4, 20, 20},
                Column({Text(screens::localizedText(p, "pauseTitle"),
                             {.size = 17, .weight = 600, .color = themeOf(p).colors.onSurface}),
                        SizedArea(0, 10), screens::GroupCard(std::move(rows), 56)},
                       {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch}));
          },
          {.fill = screens::cardColor(place()), .radii = Radii::top(24), .dragHandle = true});
      // Opened in the same callback right after the sheet.
      screens::showToast(place(), screens::localizedText(place(), "codeCopied"));
    });
  }
  // Only a surface-coloured area filling the navigator. The sheet and toast opened in initState
  // are what the scene shows here.
  ViewRef build(Place& place) override {
    return Decorated({.fill = themeOf(place).colors.surface}, SizedArea(kInfinity, kInfinity));
  }
};

// The state is created without arguments; it reads the view through view() and place().
std::unique_ptr<StateBase> SheetDemo::createState() const {
  return std::make_unique<SheetDemoState>();
}

// Each shared component and its variants, and the sheet and toast.
class ComponentsScene : public StatelessView {
 public:
  // Two flexed columns of equal share, 28 apart, top-aligned, on a surface-coloured area with 28
  // of padding.
  ViewRef build(Place& place) const override {
    using namespace screens;
    // Looks up each key in the scene's language.
    const auto t = [&place](const char* key) { return localizedText(place, key); };
    // The four settings tiles cover a switch on, a switch off with a coloured icon, a value with a
    // tap handler, and a bare tile. Below them, a 250-high rounded box holds the sheet demo.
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
    // The cards are plain, tappable and bordered. Three icon boxes use the default, green and red
    // colours. One button has an icon and handler; the second has neither.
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
    // Takes all the space it is given, so the surface colour fills the scene around the two
    // columns.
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
  // Keeps a pointer, not a copy, so the controller must outlive this view.
  explicit FlagsScene(const AppController& c) : controller(&c) {}
  ViewRef build(Place& place) const override {
    using namespace screens;
    const AppController& c = *controller;
    // Each code is drawn at 72 and labelled with its name from countryName.
    std::vector<ViewRef> flags;
    for (std::string_view code :
         {"FI", "LT", "NL", "DE", "GB", "EE", "LV", "HK", "JP", "US", "SG", "ZZ"})
      flags.push_back(labelled(place, FlagBadge(std::string(code), 72), countryName(place, code)));
    // Linear search of the controller's visible servers by id. It returns nullopt when no server
    // has that id.
    const auto server = [&c](std::string_view id) -> std::optional<app::ServerEntry> {
      for (const app::ServerEntry& s : c.visibleServers)
        if (s.id == id)
          return s;
      return std::nullopt;
    };
    std::vector<ViewRef> icons;
    // Passing nullopt draws the automatic-selection icon.
    icons.push_back(labelled(place, LocationIcon(std::nullopt, 40),
                             localizedText(place, "automaticSelection")));
    // Only ids found among the visible servers get an icon. If neither is listed, only the
    // automatic icon shows.
    for (std::string_view id : {"fi", "br"})
      if (auto s = server(id))
        icons.push_back(labelled(place, LocationIcon(s, 40), countryName(place, s->country)));
    std::vector<ViewRef> pings;
    // An id without a measured ping passes nullopt to PingChip. Each chip is labelled with the raw
    // id, not a country name.
    for (std::string_view id : {"br", "fi", "lt", "nl", "de"}) {
      auto it = c.pings.find(std::string(id));
      pings.push_back(labelled(place, PingChip(it == c.pings.end() ? std::nullopt : it->second),
                               std::string(id)));
    }
    std::vector<ViewRef> logos;
    // {:g} drops the trailing zeros, so 30.0 is labelled "30".
    for (double size : {30.0, 34.0, 76.0})
      logos.push_back(labelled(place, AppLogo(size), fmt::format("{:g}", size)));
    // Each section is a localized header over a wrap of its items.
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

  // Non-owning; set once by the constructor.
  const AppController* controller;
};

// Every key of the English table with its text in the scene's language.
class TextsScene : public StatelessView {
 public:
  // Lists the keys of the first table from appTextTable(), one row each. Each text is looked up
  // through localizedText, so it follows the scene's language, not that table.
  ViewRef build(Place& place) const override {
    const Color muted = screens::mutedTextColor(place);
    std::vector<ViewRef> rows;
    for (const screens::AppText& entry : screens::appTextTable()[0].texts) {
      // Copied once, since the key is used both as the shown text and as the lookup key.
      const std::string key(entry.key);
      // The key sits in a 240-wide monospace column forced left-to-right, so keys read the same in
      // a right-to-left language. Its text flexes over the rest of the row.
      rows.push_back(
          Padding(Insets::symmetric(24, 4),
                  Row({SizedArea(240, std::nullopt,
                                 Text(key, {.size = 12, .color = muted, .monospace = true},
                                      {.direction = TextDirection::ltr})),
                       SizedArea(16, 0),
                       Flexed(Text(screens::localizedText(place, key), body(place, 13.5)))},
                      {.crossAlign = CrossAlign::start})));
    }
    // The "textTable" key lets the texts scene find this column and measure its height.
    return Decorated(
        {.fill = themeOf(place).colors.surface},
        keyed("textTable", Padding(Insets::symmetric(0, 12),
                                   Column(std::move(rows), {.mainSize = MainSize::min,
                                                            .crossAlign = CrossAlign::stretch}))));
  }
};

// Paints the theme's surface behind the child.
class OnPageView : public StatelessView {
 public:
  explicit OnPageView(ViewRef child) : child(std::move(child)) {}
  ViewRef build(Place& place) const override {
    return Decorated({.fill = themeOf(place).colors.surface}, child);
  }
  ViewRef child;
};

// Carries the child to show and the callback that opens a dialog, sheet or page over it.
class OpenAfterFrameView : public StatefulView {
 public:
  OpenAfterFrameView(ViewRef child, std::function<void(Place&)> open)
      : child(std::move(child)), open(std::move(open)) {}
  std::unique_ptr<StateBase> createState() const override;

  ViewRef child;
  std::function<void(Place&)> open;
};

class OpenAfterFrameState final : public State<OpenAfterFrameView> {
  void initState() override {
    // The mounted() check stops the callback from running if the state was removed before the
    // frame came.
    place().afterFrame([this] {
      if (mounted())
        view().open(place());
    });
  }
  // Shows the child unchanged; the callback only adds what opens over it.
  ViewRef build(Place&) override { return view().child; }
};

std::unique_ptr<StateBase> OpenAfterFrameView::createState() const {
  return std::make_unique<OpenAfterFrameState>();
}

// The launch screen `share` of the way through its animation, or the intro after it.
Scene launchScene(std::string_view name, double share, bool intro = false) {
  // Mounts the whole app from its start. The pictured point is set only by how far the clock is
  // advanced.
  return {.name = name,
          .view = [](SceneContext& s) -> base::Result<ViewRef> {
            return screens::VpnApp(s.controller, s.startUp);
          },
          .mount = Scene::Mount::whole,
          .moment =
              [share, intro](SceneContext&, Tester&, Pump& pump) {
                // Advances by the duration times share. For example, 0.5 gives half of kDuration.
                // The product of a duration and a double is converted back to base::Duration.
                pump.advance(std::chrono::duration_cast<base::Duration>(
                    screens::LaunchAnimation::kDuration * share));
                // For the intro, the clock first reaches the animation's end, then settles so
                // whatever follows it finishes.
                if (intro)
                  pump.settle();
              }};
}

}  // namespace

// Shared with the other scene files, such as the account scenes, which open their dialogs over it.
ViewRef OnPage(ViewRef child) {
  return OnPageView(std::move(child));
}

// Wraps the child so that `open` runs with the child's place after the first frame.
ViewRef OpenAfterFrame(ViewRef child, std::function<void(Place&)> open) {
  return OpenAfterFrameView(std::move(child), std::move(open));
}

// Adds the scenes in this order: the launch steps, intro, components, flags, then texts.
void addBaseScenes(Scenes& out) {
  out.push_back(launchScene("launch-0", 0));
  out.push_back(launchScene("launch-50", 0.5));
  out.push_back(launchScene("launch-100", 1));
  // Same full animation as launch-100, then settles to the intro.
  out.push_back(launchScene("intro", 1, true));
  out.push_back({.name = "components",
                 .view = [](SceneContext&) -> base::Result<ViewRef> { return ComponentsScene(); }});
  out.push_back({.name = "flags", .view = [](SceneContext& s) -> base::Result<ViewRef> {
                   return FlagsScene(s.controller);
                 }});
  out.push_back({.name = "texts", .view = [](SceneContext& s) -> base::Result<ViewRef> {
                   // As tall as the table at its width: laid out once in a scroll view to
                   // measure it.
                   s.size = {kTextsWidth, s.size.height};
                   // A separate tester with the scene's size, ratio and clock, used only to
                   // measure.
                   Tester probe(s.size, s.ratio, s.clock);
                   // Inside a ScrollView the table is not limited by the scene's height, so it
                   // takes its full height.
                   probe.mount(screens::AppFrame(s.controller, screens::AppThemes::build(),
                                                 ScrollView(TextsScene())));
                   // Fails the scene if the keyed table is not found.
                   base::Result<Rect> table = probe.rectOf(Tester::findKey("textTable"));
                   if (!table)
                     return base::Fail(table.error());
                   // Rounded up, so a table 1834.4 high gets a scene 1835 high and no row is cut
                   // off.
                   s.size.height = std::ceil(table->height);
                   // A fresh TextsScene is returned to be mounted at the measured size.
                   return TextsScene();
                 }});
}

}  // namespace zivo::gallery
