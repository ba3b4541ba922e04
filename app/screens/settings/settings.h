// The desktop settings page: five categories of switches, pickers and links, in a column beside
// the selected category's page or, on a narrow page, as chips above it. A switch writes a field
// of the controller through its setter or asks the desktop program (or the service behind it)
// through the bridge; the account and help entries only open the dialogs and pages of others.
//
// UI thread only. Every controller and notifier handed in is borrowed and outlives the views.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/async/task.h"
#include "app/core/bridge/bridge.h"
#include "app/core/controller/controller.h"
#include "toolkit/ui/notifier.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// Below this width the categories turn into chips above the page.
inline constexpr double kSettingsWideFrom = 620;

// The shell's third page: DesktopSettingsPage over desktopSettingsCategories, built again
// whenever the controller notifies.
class SettingsPage : public ui::StatelessView {
 public:
  explicit SettingsPage(app::AppController& controller) : controller(&controller) {}
  ui::ViewRef build(ui::Place& place) const override;

  app::AppController* controller;
};

struct SettingsCategory {
  std::string icon;
  std::string title;               // resolved
  std::vector<ui::ViewRef> items;  // group cards, gaps, the version label
};

// The five categories (connection, protection, appearance, account, help) with the values the
// controller holds now. Their entries are keyed "pcAutostart", "pcSplit", "pcSpeed";
// "pcKillSwitch", "pcLan", "pcBlockAds"; "pcLanguage", "pcTheme"; "pcRestoreCode", "pcMove",
// "pcDeviceId"; "pcSupport", "pcChannel", "pcReport", "pcTerms", "pcPrivacy".
std::vector<SettingsCategory> desktopSettingsCategories(ui::Place& place,
                                                        app::AppController& controller);

// The categories' entries (keyed "pcCat" + index) and the selected one's page (keyed "pcCatPage"
// + index, so a new category builds its tiles afresh and starts at the top). The selection is the
// state's: it starts at the first category and survives new category lists.
class DesktopSettingsPage : public ui::StatefulView {
 public:
  explicit DesktopSettingsPage(std::vector<SettingsCategory> categories)
      : categories(std::move(categories)) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  std::vector<SettingsCategory> categories;
};

// A switch whose value lives outside the app: `load` reads it (none: not known, the tile stays
// disabled), `save` asks for a new one, `follow` (optional) tells of changes made elsewhere.
// Loaded when the tile is first built; disabled until then. Its switch is keyed `key` + "Switch".
struct SettingsSwitchTileSpec {
  std::string key;
  std::string icon;
  std::string titleKey;
  std::string subtitleKey;
  std::function<app::Task<std::optional<bool>>()> load;
  std::function<app::Task<app::Answer<void>>(bool)> save;
  ui::Notifier<std::optional<bool>>* follow = nullptr;
};

class SettingsSwitchTile : public ui::StatefulView {
 public:
  using Spec = SettingsSwitchTileSpec;
  explicit SettingsSwitchTile(Spec spec) : spec(std::move(spec)) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  Spec spec;
};

// The toggle of a switch tile: `show` gets `on` at once (the switch moves before any answer),
// then `save` runs; whatever it answers, `load` runs again and `show` gets what it reads, so a
// refused change flips back to the real setting. A refusal is logged, not shown. Nothing is
// shown once `alive` has ended.
app::Task<void> toggleSwitchTile(SettingsSwitchTileSpec spec, bool on,
                                 std::function<void(std::optional<bool>)> show,
                                 app::LifetimeToken alive);

// The service's LAN access ("pcLan"), on when the service cannot be asked.
ui::ViewRef lanAccessTile(app::NativeBridge& bridge);
// The service's kill switch ("pcKillSwitch"), shared with the shell's quick toggle through
// killSwitchNotifier.
ui::ViewRef killSwitchTile(app::NativeBridge& bridge);
// Start with the system ("pcAutostart"), off when the desktop program cannot say.
ui::ViewRef autostartTile(app::NativeBridge& bridge);

// One row of the language page: the title, an optional second line, and the selection ring.
class LanguageOption : public ui::StatelessView {
 public:
  LanguageOption(std::string title, std::optional<std::string> subtitle, bool selected,
                 std::function<void()> onTap)
      : title(std::move(title)),
        subtitle(std::move(subtitle)),
        selected(selected),
        onTap(std::move(onTap)) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::string title;
  std::optional<std::string> subtitle;
  bool selected;
  std::function<void()> onTap;
};

// The page of languages under a top bar: "auto" (the system's), then every language of the
// table; a tap sets the app's language and the page stays. Rows are keyed "lang_" + code
// ("lang_auto" for the system's).
class LanguagePage : public ui::StatefulView {
 public:
  explicit LanguagePage(app::AppController& controller) : controller(&controller) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::AppController* controller;
};

// The theme sheet's content: the title and the rows system, dark, light (keyed "theme_" + 0, 2,
// 1: the stored mode), the current one checked; a tap sets the mode and closes the sheet.
class ThemePicker : public ui::StatelessView {
 public:
  explicit ThemePicker(app::AppController& controller) : controller(&controller) {}
  ui::ViewRef build(ui::Place& place) const override;

  app::AppController* controller;
};

// Opens the theme sheet over the place's Navigator.
void showThemeSheet(ui::Place& place, app::AppController& controller);

// The language tile's value: "auto" without a code, the native name of a code of the table,
// "English" for any other code.
std::string languageLabel(ui::Place& place, const std::optional<std::string>& code);
std::string themeModeLabel(ui::Place& place, app::ThemeMode mode);

// The id tile's value: a key over 10 characters as its first 8 and "…", else the whole key.
std::string shortDeviceId(std::string_view key);

// "v" and a version text up to its "+" (the build number stays out).
std::string appVersionText(std::string_view version);

// The build's version under the help category, centred and muted.
class AppVersionLabel : public ui::StatelessView {
 public:
  ui::ViewRef build(ui::Place& place) const override;
};

}  // namespace zivo::screens
