/*
 * Builds the desktop settings screen from the app controller: five categories of tiles, plus the
 * language page, theme sheet, speed-test sheet and the label helpers they use. SettingsPage
 * rebuilds the category list inside a ControllerBuilder, and DesktopSettingsPage keeps only the
 * selected index across those rebuilds. It shows either a side column with the selected category's
 * page or wrapping chips above it, depending on the available width. Controller-backed switches
 * read controller fields at build time. Bridge-backed switches (SettingsSwitchTile) load their
 * value asynchronously, show the new value at once when toggled, save it, then reload it, and may
 * also follow a notifier.
 */
#include "app/screens/settings/settings.h"

#include <algorithm>

#include "app/core/async/loop.h"
#include "app/core/net/http.h"
#include "app/screens/account/account.h"
#include "app/screens/protection/protection.h"
#include "app/screens/sites/sites.h"
#include "app/screens/speed/speed_sheet.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/components.h"
#include "app/screens/theme/controller_view.h"
#include "app/screens/theme/theme.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

using namespace ui;

namespace {

// Width of the category column in the wide layout, also passed as the width when building its
// entries.
constexpr double kColumnWidth = 216;
// Indent of the dividers between tiles inside a group card.
constexpr double kTileDividerIndent = 56;
constexpr double kGroupGap = 12;
// Scale applied to the 52 by 32 switch box: 52 * 0.85 = 44.2 and 32 * 0.85 = 27.2.
constexpr double kSwitchScale = 0.85;

// A switch drawn smaller than the layer's, taking taps where it is drawn.
ViewRef tileSwitch(bool value, std::function<void(bool)> onChanged, Key key = {}) {
  // The switch keeps its full layout inside FitBox, which scales it down to fit the 44.2 by 27.2
  // box without changing its proportions.
  return SizedArea(
      52 * kSwitchScale, 32 * kSwitchScale,
      FitBox(Fit::contain, keyed(std::move(key), Switch(value, std::move(onChanged)))));
}

// A tile whose switch and tap both set a controller field through `set`.
SettingsTile fieldSwitchTile(Place& place, std::string icon, std::string_view title,
                             std::string_view subtitle, bool value, std::function<void(bool)> set) {
  // The tap captures the value shown at build time, so a tap asks `set` for the opposite of what
  // is on screen. Both the switch and the tap go through the same setter.
  return SettingsTile({.icon = std::move(icon),
                       .title = localizedText(place, title),
                       .subtitle = localizedText(place, subtitle),
                       .trailing = tileSwitch(value, set),
                       .onTap = [set, value] { set(!value); }});
}

// A page of its own under a top bar with a way back.
ViewRef titledPage(Place& place, std::string_view titleKey, ViewRef body) {
  // The surface fill makes the pushed page opaque, and Flexed gives the body all the height left
  // under the app bar.
  return Decorated({.fill = themeOf(place).colors.surface},
                   Column({AppBar(localizedText(place, titleKey)), Flexed(std::move(body))},
                          {.crossAlign = CrossAlign::stretch}));
}

// With no navigator above `place`, nothing is pushed and the tap has no effect.
void pushPage(Place& place, std::function<ViewRef(Place&)> page) {
  if (NavigatorHandle* nav = Navigator::of(place))
    nav->push(pageRoute(std::move(page)));
}

// The controller is captured by pointer, so each port reads the current server and client factory
// when the sheet calls it, not when the sheet opens.
void openSpeedTest(Place& place, app::AppController& controller) {
  app::AppController* c = &controller;
  SpeedSheetPorts ports{.server = [c] { return c->currentOrBestServer(); },
                        .client = [c]() -> base::Result<std::unique_ptr<app::HttpClient>> {
                          // An unset factory becomes a failed result instead of a call through an
                          // empty function.
                          if (!c->newHttpClient)
                            return base::Fail("no HTTP client");
                          return c->newHttpClient();
                        }};
  // The builder copies the stored ports on each build and only fills in `text`, so the server and
  // client ports stay shared across rebuilds.
  showAppSheet(place,
               [c, ports = std::move(ports)](Place& sheet) -> ViewRef {
                 // The sheet's own language, read at each build, so a change while it is open
                 // reaches it.
                 SpeedSheetPorts shown = ports;
                 shown.text = [language = std::string(LocaleScope::of(sheet))](
                                  std::string_view key) { return localizedText(language, key); };
                 return SpeedTestSheet(*c, std::move(shown));
               },
               {.fill = cardColor(place),
                .radii = Radii::top(24),
                .scrollControlled = false,
                .dragHandle = true});
}

// A failure to open the link is only logged; the user gets no message from here.
app::Task<void> openLink(app::NativeBridge* bridge, std::string url) {
  const app::Answer<bool> opened = co_await bridge->openUrl(url);
  if (!opened)
    app::Log("settings: opening " + url + ": " + opened.error().Text());
}

// The block-ads tile shows `c.blockAds`, so its switch changes only when the controller's field
// changes, not when this task finishes.
app::Task<void> saveBlockAds(app::AppController* c, bool on) {
  const app::Answer<void> done = co_await c->setBlockAds(on);
  if (!done)
    app::Log("settings: blocking ads: " + done.error().Text());
}

ViewRef group(std::vector<ViewRef> tiles) {
  return GroupCard(std::move(tiles), kTileDividerIndent);
}

ViewRef gap(double height) {
  return SizedArea(std::nullopt, height);
}

// Two groups separated by a 12-unit gap. Autostart is a self-loading bridge tile, while
// auto-connect and smart routing read the controller's fields directly at build time.
SettingsCategory connectionCategory(Place& place, app::AppController& c) {
  app::AppController* cp = &c;
  return {"bolt",
          localizedText(place, "sectionConnection"),
          {group({autostartTile(c.bridge()),
                  fieldSwitchTile(place, "wifi_tethering", "autoConnect", "pcAutoConnectDesc",
                                  c.autoConnect, [cp](bool on) { cp->setAutoConnect(on); })}),
           gap(kGroupGap),
           group({fieldSwitchTile(place, "alt_route", "smartRouting", "pcSmartRoutingDesc",
                                  c.smartRouting, [cp](bool on) { cp->setSmartRouting(on); }),
                  keyed("pcSplit", SettingsTile({.icon = "call_split",
                                                 .title = localizedText(place, "splitTunneling"),
                                                 .subtitle = localizedText(place, "pcSplitDesc"),
                                                 .onTap =
                                                     [&place, cp] {
                                                       // The pushed page is built with its own Place `p`,
                                                       // and the closure holds only the controller pointer,
                                                       // not the tile's `place`.
                                                       pushPage(place, [cp](Place& p) {
                                                         return titledPage(p, "splitTunneling",
                                                                           SplitTunnelPage(*cp));
                                                       });
                                                     }})),
                  keyed("pcSpeed",
                        SettingsTile({.icon = "speed",
                                      .title = localizedText(place, "speedTest"),
                                      .subtitle = localizedText(place, "pcSpeedTestDesc"),
                                      .onTap = [&place, cp] { openSpeedTest(place, *cp); }}))})}};
}

// Kill switch and LAN access read and write through the native bridge. Block-ads goes through the
// controller on a spawned task, so the tap returns immediately.
SettingsCategory protectionCategory(Place& place, app::AppController& c) {
  app::AppController* cp = &c;
  return {"shield",
          localizedText(place, "pcProtection"),
          {group({killSwitchTile(c.bridge()), lanAccessTile(c.bridge()),
                  keyed("pcBlockAds",
                        fieldSwitchTile(place, "shield", "blockAdsTitle", "feature5", c.blockAds,
                                        [cp](bool on) { app::spawn(saveBlockAds(cp, on)); }))})}};
}

// The language and theme tiles show the current choice as their value, read from the controller
// when the category is built.
SettingsCategory appearanceCategory(Place& place, app::AppController& c) {
  app::AppController* cp = &c;
  return {"palette",
          localizedText(place, "pcAppearance"),
          {group({keyed("pcLanguage", SettingsTile({.icon = "translate",
                                                    .title = localizedText(place, "language"),
                                                    .value = languageLabel(place, c.language),
                                                    .onTap =
                                                        [&place, cp] {
                                                          // The page builder ignores its Place because
                                                          // LanguagePage builds its own titled page.
                                                          pushPage(place, [cp](Place&) -> ViewRef {
                                                            return LanguagePage(*cp);
                                                          });
                                                        }})),
                  keyed("pcTheme",
                        SettingsTile({.icon = "dark_mode",
                                      .title = localizedText(place, "theme"),
                                      .value = themeModeLabel(place, c.themeMode),
                                      .onTap = [&place, cp] { showThemeSheet(place, *cp); }}))})}};
}

// The device-id tile shows the shortened key with a copy icon, and the whole tile copies when
// tapped.
SettingsCategory accountCategory(Place& place, app::AppController& c) {
  app::AppController* cp = &c;
  return {
      "person",
      localizedText(place, "account"),
      {group(
          {keyed("pcRestoreCode",
                 SettingsTile({.icon = "key",
                               .title = localizedText(place, "restoreCodeTitle"),
                               .onTap = [&place, cp] { showRestoreCode(place, *cp); }})),
           keyed("pcMove",
                 SettingsTile({.icon = "phonelink_setup",
                               .title = localizedText(place, "pcMoveAccount"),
                               .onTap = [&place, cp] { showMoveAccountDialog(place, *cp); }})),
           keyed("pcDeviceId",
                 SettingsTile({.icon = "fingerprint",
                               .title = localizedText(place, "yourId"),
                               .value = shortDeviceId(c.devicePublicKey),
                               .trailing = Padding(DirectionalInsets{8, 0, 0, 0},
                                                   Icon("content_copy", 18, mutedTextColor(place))),
                               .onTap = [&place, cp] { copyDeviceId(place, *cp); }}))})}};
}

// Two groups (support links, then legal pages), followed by a 16-unit gap and the version label at
// the bottom of the page.
SettingsCategory helpCategory(Place& place, app::AppController& c) {
  app::AppController* cp = &c;
  return {
      "help_outline",
      localizedText(place, "sectionHelp"),
      {group({keyed("pcSupport", SettingsTile({.icon = "chat",
                                               .title = localizedText(place, "support"),
                                               .value = ZIVO_SUPPORT_HANDLE,
                                               .onTap = [cp] { openSupportChat(*cp); },
                                               .leavesApp = true})),
              keyed("pcChannel",
                    SettingsTile(
                        {.icon = "campaign",
                         .title = localizedText(place, "telegramChannel"),
                         .onTap = [cp] { app::spawn(openLink(&cp->bridge(), ZIVO_CHANNEL_URL)); },
                         .leavesApp = true})),
              keyed("pcReport",
                    SettingsTile({.icon = "bug_report",
                                  .title = localizedText(place, "sendReport"),
                                  .onTap = [&place, cp] { reportProblem(place, *cp); }}))}),
       gap(kGroupGap),
       group({keyed("pcTerms", SettingsTile({.icon = "article",
                                             .title = localizedText(place, "termsOfUse"),
                                             .onTap = [&place] { openTermsOfUse(place); }})),
              keyed("pcPrivacy", SettingsTile({.icon = "lock",
                                               .title = localizedText(place, "privacyPolicy"),
                                               .onTap = [&place] { openPrivacyPolicy(place); }}))}),
       gap(16), AppVersionLabel()}};
}

// A category's entry: a full-width row in the column, a chip above a narrow page.
Decorated categoryEntry(Place& place, const SettingsCategory& category, bool selected, bool chip,
                        double maxTextWidth, std::function<void()> onTap) {
  // A selected entry gets a light accent fill. An unselected chip gets a thin muted border. An
  // unselected row gets neither, so only its icon colour and weight mark it.
  const Theme& th = themeOf(place);
  const Color muted = mutedTextColor(place);
  const double radius = chip ? 20 : 10;
  Decoration d{.radii = Radii::all(radius)};
  if (selected)
    d.fill = kAccent.atOpacity(14);
  else if (chip)
    d.border = Border::all({muted.atOpacity(35), 1});
  const TextStyle style{.size = 13.5, .weight = selected ? 600 : 400, .color = th.colors.onSurface};
  // A chip's title is one line capped at `maxTextWidth`, clamped at zero so a very narrow page
  // cannot give a negative limit. A row's title takes the space left in the row and may wrap to
  // two lines.
  ViewRef label =
      chip ? ViewRef(Limits(
                 {0, std::max(0.0, maxTextWidth), 0, kInfinity},
                 Text(category.title, style, {.maxLines = 1, .ellipsis = true, .softWrap = false})))
           : ViewRef(Flexed(Text(category.title, style, {.maxLines = 2, .ellipsis = true})));
  // Chips size to their content so they can flow in a Wrap. Rows take the full column width.
  ViewRef row =
      Row({Icon(category.icon, 18, selected ? kAccent : muted), SizedArea(10, 0), std::move(label)},
          {.mainSize = chip ? MainSize::min : MainSize::max});
  return Decorated(
      d,
      InkWell(
          {.onTap = std::move(onTap), .content = th.colors.onSurface, .radii = Radii::all(radius)},
          Padding(chip ? DirectionalInsets::symmetric(14, 8) : DirectionalInsets::symmetric(12, 10),
                  std::move(row))));
}

ViewRef categoryItems(std::vector<ViewRef> items) {
  return Column(std::move(items), {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch});
}

// Keeps which category is selected. The categories themselves come fresh from the view on every
// build, so only the index survives a controller change.
class DesktopSettingsPageState final : public State<DesktopSettingsPage> {
  ViewRef build(Place&) override {
    // At or above kSettingsWideFrom the side-column layout is used; below it, chips wrap above the
    // page.
    return WidthBuilder([this](Place& place, double width) {
      return width >= kSettingsWideFrom ? wide(place) : narrow(place, width);
    });
  }

  // The stored index is clamped into the current category list. For example, with 5 categories a
  // stored 7 reads as 4. An empty list yields 0, so callers check for emptiness before indexing
  // with it.
  int selected() const {
    const int n = static_cast<int>(view().categories.size());
    return n == 0 ? 0 : std::clamp(selected_, 0, n - 1);
  }

  // Each entry is keyed by its position ("pcCat0", "pcCat1", …), and chip text is limited to the
  // width minus 28 on each side; a width of 400 gives 344.
  std::vector<ViewRef> entries(Place& place, bool chips, double width) {
    std::vector<ViewRef> out;
    const auto& categories = view().categories;
    for (std::size_t i = 0; i < categories.size(); ++i) {
      const int index = static_cast<int>(i);
      out.push_back(keyed("pcCat" + std::to_string(i),
                          categoryEntry(place, categories[i], index == selected(), chips,
                                        width - 28 - 28, [this, index] { select(index); })));
    }
    return out;
  }

  // Wrapping the assignment in `changed` schedules the rebuild that moves the highlight and swaps
  // the page.
  void select(int index) {
    changed([&] { selected_ = index; });
  }

  // The page is keyed by the selected index, so switching category gives the new page its own
  // scroll view instead of reusing the previous one. The 24-unit bottom padding leaves room below
  // the last tile.
  ViewRef page(std::vector<ViewRef> content) {
    return keyed(
        "pcCatPage" + std::to_string(selected()),
        ScrollView(Padding(DirectionalInsets{0, 0, 0, 24}, categoryItems(std::move(content)))));
  }

  // The left column holds the title and one row per category, each followed by a 2-unit gap. The
  // right side shows the selected category's title above its items.
  ViewRef wide(Place& place) {
    std::vector<ViewRef> column{DesktopPageTitle(localizedText(place, "settings"))};
    for (ViewRef& e : entries(place, false, kColumnWidth)) {
      column.push_back(std::move(e));
      column.push_back(gap(2));
    }
    std::vector<ViewRef> content;
    if (!view().categories.empty()) {
      const SettingsCategory& c = view().categories[selected()];
      content.push_back(Padding(
          DirectionalInsets{4, 30, 4, 14},
          Text(c.title, {.size = 17, .weight = 600, .color = themeOf(place).colors.onSurface})));
      // The category's items are appended after the heading in their original order.
      content.insert(content.end(), c.items.begin(), c.items.end());
    }
    // Stretching on the cross axis lets both the column and the page fill the full height, so each
    // scrolls on its own.
    return Row({SizedArea(kColumnWidth, std::nullopt,
                          keyed("pcCatColumn", ScrollView(categoryItems(std::move(column))))),
                SizedArea(20, 0), Flexed(page(std::move(content)))},
               {.crossAlign = CrossAlign::stretch});
  }

  // In the narrow layout the chips show the selection, so the page holds only the items and no
  // category heading.
  ViewRef narrow(Place& place, double width) {
    std::vector<ViewRef> content;
    if (!view().categories.empty())
      content = view().categories[selected()].items;
    return Column({DesktopPageTitle(localizedText(place, "settings")),
                   Wrap(entries(place, true, width), {.spacing = 8, .runSpacing = 8}), gap(16),
                   Flexed(page(std::move(content)))},
                  {.crossAlign = CrossAlign::stretch});
  }

  // May fall outside the category list after the list changes; it is always read through
  // selected().
  int selected_ = 0;
};

// Shows a switch whose value comes from `spec.load`. The value is empty until loading finishes or
// whenever it cannot be read. While empty, the switch shows off and toggling is disabled.
class SettingsSwitchTileState final : public State<SettingsSwitchTile> {
  void initState() override {
    if (ui::Notifier<std::optional<bool>>* follow = view().spec.follow)
      // A value that could not be read elsewhere is not read here either.
      sub_ = follow->listen([this, follow] { changed([&] { value_ = follow->value(); }); });
    // The task receives a lifetime token and touches this state only while the token is still
    // alive.
    app::spawn(load(this, view().spec, lifetime_.token()));
  }
  // Cancelling the subscription and ending the lifetime stops the notifier and any pending load or
  // toggle task from changing this state after disposal.
  void dispose() override {
    sub_.cancel();
    lifetime_.End();
  }

  // Static with an explicit `self` so the coroutine dereferences the state only after checking
  // `alive`.
  static app::Task<void> load(SettingsSwitchTileState* self, SettingsSwitchTileSpec spec,
                              app::LifetimeToken alive) {
    const std::optional<bool> v = co_await spec.load();
    if (alive)
      self->show(v);
  }

  void show(std::optional<bool> v) {
    changed([&] { value_ = v; });
  }

  // Both the immediate and the reloaded value reach this tile through `show`, guarded by the same
  // lifetime token as `load`.
  void toggle(bool on) {
    app::spawn(toggleSwitchTile(
        view().spec, on, [this](std::optional<bool> v) { show(v); }, lifetime_.token()));
  }

  ViewRef build(Place& place) override {
    const SettingsSwitchTileSpec& s = view().spec;
    std::function<void(bool)> onChanged;
    std::function<void()> onTap;
    // Callbacks are set only when the value is known, so a tile whose value is unknown cannot be
    // toggled. The tap captures the opposite of the value shown.
    if (value_) {
      onChanged = [this](bool on) { toggle(on); };
      onTap = [this, on = !*value_] { toggle(on); };
    }
    return SettingsTile(
        {.icon = s.icon,
         .title = localizedText(place, s.titleKey),
         .subtitle = localizedText(place, s.subtitleKey),
         .trailing = tileSwitch(value_.value_or(false), std::move(onChanged), s.key + "Switch"),
         .onTap = std::move(onTap)});
  }

  // Empty means not yet loaded or unreadable; set by load, toggle and the optional notifier.
  std::optional<bool> value_;
  Subscription sub_;
  app::Lifetime lifetime_;
};

// Adapters that give each bridge read the `Task<std::optional<bool>>` shape that
// `SettingsSwitchTileSpec::load` expects.
app::Task<std::optional<bool>> readAutostart(app::NativeBridge* b) {
  co_return co_await b->getAutostart();
}
app::Task<std::optional<bool>> readLan(app::NativeBridge* b) {
  co_return co_await readLanAccess(*b);
}
app::Task<std::optional<bool>> readKillSwitch(app::NativeBridge* b) {
  co_return co_await refreshKillSwitch(*b);
}

// Built inside a ControllerBuilder, so the selection marks follow `c->language` after
// setAppLanguage changes it.
class LanguagePageState final : public State<LanguagePage> {
  ViewRef build(Place&) override {
    app::AppController* c = view().controller;
    return ControllerBuilder(*c, [c](Place& place) -> ViewRef {
      std::vector<ViewRef> rows;
      // The automatic option is selected when no language is set, and choosing it clears the
      // setting.
      rows.push_back(keyed("lang_auto",
                           LanguageOption(localizedText(place, "auto"), std::nullopt, !c->language,
                                          [c] { c->setAppLanguage(std::nullopt); })));
      // Each row is keyed by its language code and is selected when the controller's language
      // equals that code.
      for (const AppLanguage& l : kAppLanguages) {
        std::string code(l.code);
        rows.push_back(
            keyed("lang_" + code,
                  LanguageOption(std::string(l.nativeName), std::string(l.englishName),
                                 c->language == code, [c, code] { c->setAppLanguage(code); })));
      }
      // The page covers the whole window: the list scrolls across all of it (its thumb at the
      // window's edge) and keeps a readable width centred under the title.
      return titledPage(place, "language",
                        keyed("languageScroll",
                              ScrollView(Align(Alignment::topCenter(),
                                               Limits({0, kReadingWidth, 0, kInfinity},
                                                      Padding(DirectionalInsets::all(12),
                                                              GroupCard(std::move(rows), 16)))))));
    });
  }
};

}  // namespace

// Every controller rebuild makes a new category list, while DesktopSettingsPage's state keeps the
// selected index.
ViewRef SettingsPage::build(Place&) const {
  app::AppController* c = controller;
  return ControllerBuilder(*c, [c](Place& place) -> ViewRef {
    return DesktopSettingsPage(desktopSettingsCategories(place, *c));
  });
}

// The order here fixes each category's index and its "pcCat" key, so a reorder changes which
// category a kept index shows.
std::vector<SettingsCategory> desktopSettingsCategories(Place& place,
                                                        app::AppController& controller) {
  std::vector<SettingsCategory> out;
  out.push_back(connectionCategory(place, controller));
  out.push_back(protectionCategory(place, controller));
  out.push_back(appearanceCategory(place, controller));
  out.push_back(accountCategory(place, controller));
  out.push_back(helpCategory(place, controller));
  return out;
}

std::unique_ptr<StateBase> DesktopSettingsPage::createState() const {
  return std::make_unique<DesktopSettingsPageState>();
}

std::unique_ptr<StateBase> SettingsSwitchTile::createState() const {
  return std::make_unique<SettingsSwitchTileState>();
}

// Shows `on` at once, saves it, logs any failure, then reloads and shows the value actually read.
// A failed save therefore snaps back to the real state. The reload runs even after a failed save,
// and each `show` runs only while `alive`.
app::Task<void> toggleSwitchTile(SettingsSwitchTileSpec spec, bool on,
                                 std::function<void(std::optional<bool>)> show,
                                 app::LifetimeToken alive) {
  if (alive)
    show(on);
  const app::Answer<void> saved = co_await spec.save(on);
  if (!saved)
    app::Log("settings: " + spec.key + ": " + saved.error().Text());
  const std::optional<bool> now = co_await spec.load();
  if (alive)
    show(now);
}

// Autostart has no follow notifier, so it changes only through its own load and toggle.
ViewRef autostartTile(app::NativeBridge& bridge) {
  app::NativeBridge* b = &bridge;
  return keyed("pcAutostart",
               SettingsSwitchTile({.key = "pcAutostart",
                                   .icon = "power_settings_new",
                                   .titleKey = "pcAutostart",
                                   .subtitleKey = "pcAutostartDesc",
                                   .load = [b] { return readAutostart(b); },
                                   .save = [b](bool on) { return b->setAutostart(on); }}));
}

// Also follows the LAN-access notifier, so changes made elsewhere reach this tile.
ViewRef lanAccessTile(app::NativeBridge& bridge) {
  app::NativeBridge* b = &bridge;
  return keyed("pcLan", SettingsSwitchTile({.key = "pcLan",
                                            .icon = "lan",
                                            .titleKey = "pcLanAccess",
                                            .subtitleKey = "pcLanAccessDesc",
                                            .load = [b] { return readLan(b); },
                                            .save = [b](bool on) { return b->setLanAccess(on); },
                                            .follow = &lanAccessNotifier()}));
}

// Follows the kill-switch notifier. Saving goes through applyKillSwitch and reading through
// refreshKillSwitch, not through direct bridge calls.
ViewRef killSwitchTile(app::NativeBridge& bridge) {
  app::NativeBridge* b = &bridge;
  return keyed("pcKillSwitch",
               SettingsSwitchTile({.key = "pcKillSwitch",
                                   .icon = "gpp_good_outlined",
                                   .titleKey = "killSwitch",
                                   .subtitleKey = "pcKillSwitchDesc",
                                   .load = [b] { return readKillSwitch(b); },
                                   .save = [b](bool on) { return applyKillSwitch(*b, on); },
                                   .follow = &killSwitchNotifier()}));
}

// The outer ring and inner dot animate their colour over 150 ms. When unselected, the dot keeps
// its size and fades to transparent accent instead of being removed.
ViewRef LanguageOption::build(Place& place) const {
  const Theme& th = themeOf(place);
  const ImplicitOptions fade{.duration = std::chrono::milliseconds(150)};
  const Color ring = selected ? kAccent : th.colors.outlineVariant;
  ViewRef indicator = AnimatedDecorated(
      {.decoration = {.border = Border::all({ring, 2}), .circle = true}, .size = Size{20, 20}},
      Center(AnimatedDecorated(
          {.decoration = {.fill = selected ? kAccent : kAccent.atOpacity(0), .circle = true},
           .size = Size{10, 10}},
          nullptr, fade)),
      fade);
  std::vector<ViewRef> texts{
      Text(title, {.size = 15, .weight = 500, .color = th.colors.onSurface})};
  // The subtitle line appears only when one is given; the automatic option passes none.
  if (subtitle) {
    texts.push_back(gap(2));
    texts.push_back(Text(*subtitle, {.size = 12.5, .color = mutedTextColor(place)}));
  }
  return InkWell({.onTap = onTap, .content = th.colors.onSurface},
                 Padding(DirectionalInsets::symmetric(16, 11),
                         Row({Flexed(Column(std::move(texts), {.mainSize = MainSize::min,
                                                               .crossAlign = CrossAlign::start})),
                              SizedArea(12, 0), indicator})));
}

std::unique_ptr<StateBase> LanguagePage::createState() const {
  return std::make_unique<LanguagePageState>();
}

// Lists the system, dark and light modes in that order, with a check on the current one. A tap
// sets the mode and then closes the sheet.
ViewRef ThemePicker::build(Place& place) const {
  const Theme& th = themeOf(place);
  app::AppController* c = controller;
  std::vector<ViewRef> rows{
      Padding(DirectionalInsets{20, 8, 20, 8},
              Text(localizedText(place, "theme"),
                   {.size = 17, .weight = 600, .color = th.colors.onSurface}))};
  // The close function is taken once from the picker's own Place and shared by every row.
  const std::function<void()> close = closeSheet(place);
  for (app::ThemeMode mode :
       {app::ThemeMode::system, app::ThemeMode::dark, app::ThemeMode::light}) {
    // A zero-height gap stands in for the check so every row has the same two children.
    ViewRef check = c->themeMode == mode ? ViewRef(Icon("check", 20, kAccent)) : ViewRef(gap(0));
    rows.push_back(
        keyed("theme_" + std::to_string(static_cast<int>(mode)),
              InkWell({.onTap =
                           [c, mode, close] {
                             c->setThemeMode(mode);
                             close();
                           },
                       .content = th.colors.onSurface},
                      Padding(DirectionalInsets::symmetric(20, 14),
                              Row({Flexed(Text(themeModeLabel(place, mode),
                                               {.size = 15, .color = th.colors.onSurface})),
                                   std::move(check)})))));
  }
  rows.push_back(gap(12));
  // Only the side and bottom safe-area insets are applied.
  const Insets safe = ScreenScope::of(place).safeArea;
  return Padding(
      Insets{safe.left, 0, safe.right, safe.bottom},
      Column(std::move(rows), {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch}));
}

void showThemeSheet(Place& place, app::AppController& controller) {
  app::AppController* c = &controller;
  showAppSheet(place, [c](Place&) -> ViewRef { return ThemePicker(*c); },
               {.fill = cardColor(place), .radii = Radii::top(22)});
}

// No code gives the localized "auto" label. A code missing from kAppLanguages falls back to the
// literal "English".
std::string languageLabel(Place& place, const std::optional<std::string>& code) {
  if (!code)
    return localizedText(place, "auto");
  for (const AppLanguage& l : kAppLanguages)
    if (l.code == *code)
      return std::string(l.nativeName);
  return "English";
}

// System mode, and any value outside the listed cases, falls through to the "auto" label.
std::string themeModeLabel(Place& place, app::ThemeMode mode) {
  switch (mode) {
    case app::ThemeMode::dark:
      return localizedText(place, "dark");
    case app::ThemeMode::light:
      return localizedText(place, "light");
    case app::ThemeMode::system:
      break;
  }
  return localizedText(place, "auto");
}

// Counts UTF-8 characters by skipping continuation bytes. `cut` records where the ninth character
// starts. Keys of up to 10 characters are returned whole; longer ones keep 8 characters plus an
// ellipsis. For example, 12 ASCII characters become their first 8 followed by "…".
std::string shortDeviceId(std::string_view key) {
  // Characters, not bytes: the key is the service's text and is cut on a character's edge.
  std::size_t chars = 0, cut = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so they are not counted.
    if ((static_cast<unsigned char>(key[i]) & 0xC0) == 0x80)
      continue;
    // When 8 characters have been counted, `i` is the first byte of the ninth, which is where the
    // cut falls.
    if (chars == 8)
      cut = i;
    ++chars;
  }
  if (chars <= 10)
    return std::string(key);
  return std::string(key.substr(0, cut)) + "…";
}

// Drops everything from the first '+'. A version "X+Y" becomes "vX". With no '+', find returns
// npos and the whole string is kept.
std::string appVersionText(std::string_view version) {
  return "v" + std::string(version.substr(0, version.find('+')));
}

// Shows the build's version centred in small muted text, through appVersionText.
ViewRef AppVersionLabel::build(Place& place) const {
  return Text(appVersionText(ZIVO_VERSION), {.size = 12, .color = mutedTextColor(place)},
              {.align = TextAlign::center});
}

}  // namespace zivo::screens
