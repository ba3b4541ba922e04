// The split-tunnelling page: the mode (bypass or only these sites), a filter and a search over
// the user's own domains and the two built-in preset groups, and the dialog that adds a domain.
// Every choice goes through the controller's site operations, which store it and notify; the
// page rebuilds on each notification. Nothing here touches the running tunnel.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/controller/controller.h"
#include "app/core/routes/presets.h"
#include "toolkit/ui/color.h"
#include "toolkit/ui/focus.h"
#include "toolkit/ui/text_field.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// The search text as the list compares it: trimmed and lower-cased.
std::string siteQuery(std::string_view text);
// Whether an entry shows: off entries hide while `showEnabledOnly`; an empty query shows every
// other one; else the lower-cased name or, failing that, the domain must contain the query.
bool siteMatches(std::string_view name, std::string_view domain, bool enabled, bool showEnabledOnly,
                 std::string_view query);
// A preset badge's letter: the name's first grapheme, upper-cased by the rules of `language`.
std::string presetLetter(std::string_view name, std::string_view language);

// A bar of equal segments, the selected one amber; a tap on a segment (keyed "segment" + index),
// or Enter or Space while it has the focus, calls onChanged with its index, also when it is
// selected already. Each segment is a stop of Tab; the arrow keys choose the neighbour in reading
// order and take the focus with them.
class SegmentedTabs : public ui::StatefulView {
 public:
  SegmentedTabs(std::vector<std::string> labels, int selected, std::function<void(int)> onChanged)
      : labels(std::move(labels)), selected(selected), onChanged(std::move(onChanged)) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  std::vector<std::string> labels;
  int selected;
  std::function<void(int)> onChanged;
};

// A label taking the free width and a small switch.
class FilterSwitchRow : public ui::StatelessView {
 public:
  FilterSwitchRow(std::string label, bool value, std::function<void(bool)> onChanged)
      : label(std::move(label)), value(value), onChanged(std::move(onChanged)) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::string label;
  bool value;
  std::function<void(bool)> onChanged;
};

// One card of rows, dividers starting where the rows' texts begin.
class SiteGroupSection : public ui::StatelessView {
 public:
  explicit SiteGroupSection(std::vector<ui::ViewRef> rows) : rows(std::move(rows)) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::vector<ui::ViewRef> rows;
};

// A site's row: the preset's lettered badge (a globe for a user's domain, `preset` none), the
// title and subtitle, then `trailing`. `preset` is borrowed from the preset table.
class SitePresetRow : public ui::StatelessView {
 public:
  SitePresetRow(std::string title, std::optional<std::string> subtitle,
                const app::SitePreset* preset, ui::ViewRef trailing)
      : title(std::move(title)),
        subtitle(std::move(subtitle)),
        preset(preset),
        trailing(std::move(trailing)) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::string title;
  std::optional<std::string> subtitle;
  const app::SitePreset* preset;
  ui::ViewRef trailing;
};

// The modal dialog that adds a domain: the field keyed "siteField", Cancel ("siteCancel") and
// Add ("siteAdd"). An input the controller refuses keeps the dialog open with "siteInvalid".
struct AddSiteDialogStart {
  std::string text;  // the field's text when the dialog opens (empty in the app)
  bool add = false;  // run Add once at once (the gallery's picture of the error)
};

class AddSiteDialog : public ui::StatefulView {
 public:
  using Start = AddSiteDialogStart;
  explicit AddSiteDialog(app::AppController& controller, Start start = {})
      : controller(&controller), start(std::move(start)) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::AppController* controller;
  Start start;
};

// Opens AddSiteDialog over the place's Navigator.
void showAddSiteDialog(ui::Place& place, app::AppController& controller,
                       AddSiteDialog::Start start = {});

// The sites list, built by SplitTunnelPage from the controller and the page's state. The search
// field is keyed "tvSearch", the filter's switch "showEnabledSites", a preset's row "site_" + id
// and its switch "siteSwitch_" + id, the add row "addSite", a domain's remove button
// "removeSite_" + domain. The controller, the field's controller and its focus are borrowed.
struct SitesTabState {
  bool showEnabledOnly = false;
  std::string query;
};

class SitesTab : public ui::StatelessView {
 public:
  SitesTab(app::AppController& controller, SitesTabState state, ui::TextEditingController& search,
           ui::FocusNode& searchFocus, std::function<void(bool)> onShowEnabledOnly,
           std::function<void(const std::string&)> onSearch)
      : controller(&controller),
        state(std::move(state)),
        search(&search),
        searchFocus(&searchFocus),
        onShowEnabledOnly(std::move(onShowEnabledOnly)),
        onSearch(std::move(onSearch)) {}
  ui::ViewRef build(ui::Place& place) const override;

  app::AppController* controller;
  SitesTabState state;
  ui::TextEditingController* search;
  ui::FocusNode* searchFocus;
  std::function<void(bool)> onShowEnabledOnly;
  std::function<void(const std::string&)> onSearch;
};

// The page body. Its filter and search live as long as the page; `controller` must outlive it.
class SplitTunnelPage : public ui::StatefulView {
 public:
  explicit SplitTunnelPage(app::AppController& controller) : controller(&controller) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::AppController* controller;
};

}  // namespace zivo::screens
