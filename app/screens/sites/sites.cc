/*
 * Builds the split-tunnelling page and its add-domain dialog from the controller's site fields.
 * SplitTunnelPageState owns the filter flag, the normalised query, the search field's controller
 * and its focus, and ControllerBuilder rebuilds a SitesTab from them on each controller
 * notification. SitesTab lays out the mode bar, the filter row, the search field, the user's
 * domains and the preset groups; each row's tap or switch calls a controller site operation. The
 * add row pushes AddSiteDialog as a route, which asks the controller to add the typed text and
 * pops itself only when the controller accepts it. The free functions do the text work the list
 * relies on: normalising the query, matching an entry and picking a badge's first grapheme.
 */
#include "app/screens/sites/sites.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/screens/texts/texts.h"
#include "app/screens/theme/components.h"
#include "app/screens/theme/controller_view.h"
#include "app/screens/theme/format.h"
#include "app/screens/theme/theme.h"
#include "app/screens/theme/unicode.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

using namespace ui;

namespace {

// Shrinks the 52 by 32 switch to a 44.2 by 27.2 box.
constexpr double kSwitchScale = 0.85;
// Letter colour for badges whose fill has a relative luminance above 0.6.
constexpr Color kNearBlack = Color(0xDD000000u);

// Uses the root locale, so the result does not depend on the app's language; full mappings may
// change the length, and Cyrillic "СБ" becomes "сб".
std::string lowerCase(std::string_view text) {
  icu::UnicodeString u = unicode(text);
  u.toLower(icu::Locale::getRoot());
  return utf8(u);
}

// A switch at 0.85 of its size, hits scaled with it.
SizedArea smallSwitch(bool value, std::function<void(bool)> onChanged) {
  // FitBox with Fit::contain scales the full-size switch down into the fixed box.
  return SizedArea(52 * kSwitchScale, 32 * kSwitchScale,
                   FitBox(Fit::contain, Switch(value, std::move(onChanged))));
}

// The full-width ink frame of the preset and add rows.
InkWell clickableRow(Place& place, std::function<void()> onTap, ViewRef child) {
  return InkWell({.onTap = std::move(onTap), .content = themeOf(place).colors.onSurface},
                 Padding(DirectionalInsets::symmetric(12, 8), std::move(child)));
}

// The borrowed focus node drives both Focus and the ring, so a tap or Tab lights the same node.
// onChanged passes the raw text to tab.onSearch, which normalises it.
ViewRef searchField(Place& place, const SitesTab& tab) {
  const Theme& th = themeOf(place);
  const Color muted = mutedTextColor(place);
  TextStyle text{.size = 14.5, .color = th.colors.onSurface};
  TextStyle hint = text;
  hint.color = muted;
  TextFieldOptions options{.hint = localizedText(place, "search"), .onChanged = tab.onSearch};
  return keyed(
      "tvSearch",
      Focus(
          *tab.searchFocus,
          FocusRinged(*tab.searchFocus, FocusRing{.radii = Radii::all(12)},
                      Decorated({.fill = cardColor(place), .radii = Radii::all(12)},
                                Padding(Insets::symmetric(12, 12),
                                        Row({Icon("search", 20, muted), SizedArea(10, 0),
                                             Flexed(EditableText(*tab.search, *tab.searchFocus,
                                                                 {text, hint, th.colors.primary,
                                                                  th.colors.primary.atOpacity(30)},
                                                                 std::move(options)))}))))));
}

// field_ is seeded once from start.text. invalid_ is never reset, so the error stays while the
// user types until an Add succeeds and closes the dialog. closed_ makes every later add or close a
// no-op.
class AddSiteDialogState final : public State<AddSiteDialog> {
  void initState() override {
    // When start.add is set, the first add runs before the first frame, so the dialog first
    // appears already showing the error.
    field_.setText(view().start.text);
    if (view().start.add)
      add();
  }

  void add() {
    // After a close, a second Add press during the fade neither adds the text again nor pops.
    if (closed_)
      return;
    // A false return ("bank") keeps the dialog open and shows siteInvalid; a true return
    // ("bank.ru") closes it.
    if (view().controller->addCustomSite(field_.text()))
      close();
    else
      changed([this] { invalid_ = true; });
  }
  // Once: a second press while the dialog fades out would close the route under it.
  void close() {
    if (std::exchange(closed_, true))
      return;
    // Without a Navigator nothing pops, but closed_ stays true, so later presses do nothing.
    if (NavigatorHandle* nav = Navigator::of(place()))
      nav->pop();
  }

  ViewRef build(Place& place) override {
    const bool only = view().controller->sitesOnly;
    // An empty errorText shows no error. Enter in the field runs the same add as the Add button.
    TextFieldOptions options{.hint = "example.com",
                             .errorText = invalid_ ? localizedText(place, "siteInvalid") : "",
                             .autofocus = true,
                             .onSubmitted = [this](const std::string&) { add(); }};
    ViewRef content =
        Column({Text(localizedText(place, only ? "addSiteOnlyBody" : "addSiteBody"),
                     {.size = 13.5, .lineHeight = 1.35, .color = mutedTextColor(place)}),
                SizedArea(0, 12), keyed("siteField", TextField(field_, std::move(options)))},
               {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch});
    return AlertDialog(
        localizedText(place, "addOwnSite"), std::move(content),
        {keyed("siteCancel",
               TextButton(std::string(componentLabel(place, "cancel")), [this] { close(); })),
         keyed("siteAdd", FilledButton(localizedText(place, "add"), [this] { add(); }))});
  }

  TextEditingController field_;
  bool invalid_ = false;
  bool closed_ = false;
};

class SplitTunnelPageState final : public State<SplitTunnelPage> {
  ViewRef build(Place&) override {
    // The lambda reads state_ at every rebuild, so SitesTab always gets the current filter and
    // query by value.
    return ControllerBuilder(*view().controller, [this](Place&) -> ViewRef {
      return Padding(DirectionalInsets{16, 0, 16, 0},
                     SitesTab(
                         *view().controller, state_, search_, searchFocus_,
                         [this](bool on) { changed([&] { state_.showEnabledOnly = on; }); },
                         [this](const std::string& text) {
                           // Only the normalised form is stored; the field keeps the raw text the
                           // user typed.
                           changed([&] { state_.query = siteQuery(text); });
                         }));
    });
  }

  // Lives as long as the page, so the filter and query survive the controller's rebuilds.
  SitesTabState state_;
  TextEditingController search_;
  FocusNode searchFocus_;
};

}  // namespace

// Only ASCII whitespace is trimmed. Input made only of whitespace gives an empty query, which
// matches everything.
std::string siteQuery(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos)
    return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  // "  TUBE " gives first=2 and last=5, so substr(2, 4) is "TUBE", which becomes "tube".
  return lowerCase(text.substr(first, last - first + 1));
}

// The query must already be lower-cased, as siteQuery returns it.
bool siteMatches(std::string_view name, std::string_view domain, bool enabled, bool showEnabledOnly,
                 std::string_view query) {
  if (showEnabledOnly && !enabled)
    return false;
  if (query.empty())
    return true;
  // The name is lower-cased on every call, but the domain is searched as given.
  return lowerCase(name).find(query) != std::string::npos ||
         domain.find(query) != std::string_view::npos;
}

std::string presetLetter(std::string_view name, std::string_view language) {
  const icu::UnicodeString u = unicode(name);
  UErrorCode err = U_ZERO_ERROR;
  // A character-instance iterator splits at grapheme clusters, so a base letter stays with its
  // combining marks or skin-tone modifier.
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), err));
  // Returns an empty string when the iterator cannot be created or the name is empty.
  if (U_FAILURE(err) || u.isEmpty())
    return {};
  it->setText(u);
  it->first();
  const int32_t end = it->next();
  icu::UnicodeString letter =
      u.tempSubString(0, end == icu::BreakIterator::DONE ? u.length() : end);
  // Full case mapping in the app's language: "ß" becomes "SS", and "instagram" in "tr" gives "İ".
  return upperCase(utf8(letter), language);
}

namespace {

// focus_ holds one node per segment and persists across rebuilds, so focus survives a change of
// selection. It only grows; surplus nodes stay unused.
class SegmentedTabsState final : public State<SegmentedTabs> {
  ViewRef build(Place& place) override {
    const SegmentedTabs& v = view();
    const int count = static_cast<int>(v.labels.size());
    while (static_cast<int>(focus_.size()) < count)
      focus_.push_back(std::make_unique<FocusNode>());
    const bool rtl = DirectionScope::of(place) == TextDirection::rtl;
    const Color muted = mutedTextColor(place);
    std::vector<ViewRef> segments;
    for (int i = 0; i < count; ++i) {
      const bool on = i == v.selected;
      // The closure keeps its own callback rather than reading view() later.
      auto tap = v.onChanged;
      // Calls onChanged even for the segment already selected, then moves focus to the chosen
      // segment. Returning true marks the key as handled.
      const auto choose = [this, tap, count](int index) {
        if (index < 0 || index >= count)
          return false;
        if (tap)
          tap(index);
        focus_[index]->requestFocus();
        return true;
      };
      segments.push_back(Flexed(keyed(
          "segment" + std::to_string(i),
          Pressable({.onTap = [choose, i] { choose(i); },
                     .focus = focus_[i].get(),
                     .ring = FocusRing{.radii = Radii::all(9)},
                     .onKey =
                         [choose, i, count, rtl](const KeyEvent& e) {
                           // Arrows with a modifier, and key-up events, pass through unhandled.
                           if (!e.down || e.ctrl || e.alt || e.shift)
                             return false;
                           const int step = e.key == "ArrowRight"  ? 1
                                            : e.key == "ArrowLeft" ? -1
                                                                   : 0;
                           if (step == 0)
                             return false;
                           // Adding count keeps the sum non-negative before the modulo. With three
                           // segments and i=0 in ltr, ArrowLeft gives (0-1+3)%3=2. In rtl the step
                           // flips, so ArrowLeft gives 1.
                           return choose((i + (rtl ? -step : step) + count) % count);
                         }},
                    AnimatedDecorated(
                        {.decoration = {.fill = on ? kAccent : Color::transparent(),
                                        .radii = Radii::all(9)}},
                        Center(Text(
                            v.labels[i],
                            {.size = 14, .weight = 600, .color = on ? Color::rgb(0xFFFFFF) : muted},
                            {.maxLines = 1,
                             .ellipsis = true,
                             .softWrap = false,
                             .align = TextAlign::center})),
                        {.duration = std::chrono::milliseconds(180)})))));
    }
    // The bar is 40 px tall with a 3 px inset, and its segments split the width equally.
    return Decorated({.fill = cardColor(place), .radii = Radii::all(12)},
                     SizedArea(kInfinity, 40,
                               Padding(Insets::all(3), Row(std::move(segments),
                                                           {.crossAlign = CrossAlign::stretch}))));
  }

  std::vector<std::unique_ptr<FocusNode>> focus_;
};

}  // namespace

std::unique_ptr<StateBase> SegmentedTabs::createState() const {
  return std::make_unique<SegmentedTabsState>();
}

ViewRef FilterSwitchRow::build(Place& place) const {
  return Row({Flexed(Text(label, {.size = 14.5, .color = themeOf(place).colors.onSurface})),
              smallSwitch(value, onChanged)});
}

ViewRef SiteGroupSection::build(Place&) const {
  // 12 px of row padding, the 34 px badge and its 14 px gap.
  return GroupCard(rows, 60);
}

ViewRef SitePresetRow::build(Place& place) const {
  const Theme& th = themeOf(place);
  const Color muted = mutedTextColor(place);
  ViewRef badge;
  if (preset) {
    const Color fill = Color::rgb(preset->color);
    // Picks the letter colour by contrast: fill 0xFFDD2D (about 0.73) gets kNearBlack, while
    // 0xF0A922 (about 0.47) gets white.
    badge = Decorated(
        {.fill = fill, .radii = Radii::all(9)},
        SizedArea(34, 34,
                  Center(Text(presetLetter(preset->name, LocaleScope::of(place)),
                              {.size = 17,
                               .weight = 800,
                               .color = relativeLuminance(fill) > 0.6 ? kNearBlack
                                                                      : Color::rgb(0xFFFFFF)}))));
  } else {
    // A user's domain has no preset, so it shows a globe on surfaceVariant.
    badge = Decorated({.fill = th.colors.surfaceVariant, .radii = Radii::all(9)},
                      SizedArea(34, 34, Center(Icon("public", 19, muted))));
  }
  std::vector<ViewRef> texts{Text(title,
                                  {.size = 14.5, .weight = 500, .color = th.colors.onSurface},
                                  {.maxLines = 1, .ellipsis = true, .softWrap = false})};
  // Custom domains pass no subtitle, so their rows have a single line.
  if (subtitle)
    texts.push_back(Text(*subtitle, {.size = 12, .color = muted},
                         {.maxLines = 1, .ellipsis = true, .softWrap = false}));
  std::vector<ViewRef> row{std::move(badge), SizedArea(14, 0),
                           Flexed(Column(std::move(texts), {.mainSize = MainSize::min,
                                                            .crossAlign = CrossAlign::start}))};
  // A null trailing view leaves the row without one.
  if (trailing)
    row.push_back(trailing);
  return Row(std::move(row));
}

std::unique_ptr<StateBase> AddSiteDialog::createState() const {
  return std::make_unique<AddSiteDialogState>();
}

void showAddSiteDialog(Place& place, app::AppController& controller, AddSiteDialog::Start start) {
  // Without a Navigator the dialog silently does not open.
  NavigatorHandle* nav = Navigator::of(place);
  if (!nav)
    return;
  // The route's builder keeps a pointer, so the controller must outlive the route. Each build
  // makes a new AddSiteDialog, but initState runs once per state, so start.add fires once.
  app::AppController* c = &controller;
  Route route = dialogRoute(
      [c, start = std::move(start)](Place&) -> ViewRef { return AddSiteDialog(*c, start); },
      "addSiteDialog");
  route.fill = cardColor(place);
  route.radii = Radii::all(20);
  nav->push(std::move(route));
}

ViewRef SitesTab::build(Place& place) const {
  app::AppController& c = *controller;
  const Theme& th = themeOf(place);
  const Color muted = mutedTextColor(place);
  const bool only = c.sitesOnly;
  std::vector<ViewRef> list;
  list.push_back(SizedArea(0, 12));
  list.push_back(
      SegmentedTabs({localizedText(place, "modeBypass"), localizedText(place, "modeOnlySites")},
                    only ? 1 : 0, [&c](int index) { c.setSitesOnly(index == 1); }));
  list.push_back(SizedArea(0, 10));
  list.push_back(Text(localizedText(place, only ? "sitesOnlyHint" : "sitesHint"),
                      {.size = 13, .lineHeight = 1.4, .color = muted}));
  list.push_back(SizedArea(0, 6));
  list.push_back(
      keyed("showEnabledSites", FilterSwitchRow(localizedText(place, "showEnabledSites"),
                                                state.showEnabledOnly, onShowEnabledOnly)));
  list.push_back(SizedArea(0, 6));
  list.push_back(searchField(place, *this));

  // Set only by a shown domain or a non-empty preset group; the add row alone does not count.
  bool any = false;
  // The add row always heads the user's card, whatever the filter or query.
  std::vector<ViewRef> own{keyed(
      "addSite", clickableRow(
                     place, [&c, &place] { showAddSiteDialog(place, c); },
                     Row({IconBox("add_link"), SizedArea(14, 0),
                          Flexed(Text(localizedText(place, "addOwnSite"),
                                      {.size = 14.5, .weight = 600, .color = th.colors.onSurface})),
                          Icon("chevron_right", 20, muted)})))};
  const std::string removeLabel = localizedText(place, "remove");
  std::vector<std::string> shownSites;
  // A domain is passed as both name and domain, and as enabled, so it survives the enabled-only
  // filter and matches case-insensitively through the lower-cased name.
  for (const std::string& domain : c.customSites)
    if (siteMatches(domain, domain, true, state.showEnabledOnly, state.query))
      shownSites.push_back(domain);
  for (std::size_t i = 0; i < shownSites.size(); ++i) {
    const std::string& domain = shownSites[i];
    any = true;
    // The row that takes the removed one's place: the one after it, else the one before, else the
    // add row.
    const std::string heir = i + 1 < shownSites.size() ? "removeSite_" + shownSites[i + 1]
                             : i > 0                   ? "removeSite_" + shownSites[i - 1]
                                                       : "addSite";
    const std::string key = "removeSite_" + domain;
    own.push_back(Padding(
        DirectionalInsets{12, 4, 4, 4},
        SitePresetRow(
            domain, std::nullopt, nullptr,
            keyed(key, IconButton("close",
                                  [&c, &place, domain, key, heir] {
                                    // By keyboard, the focus stays where the user was rather
                                    // than going with the row.
                                    const bool focused = focusIsInKeyed(place, key);
                                    c.removeCustomSite(domain);
                                    if (focused)
                                      place.afterFrame(
                                          [&place, heir] { (void)focusKeyed(place, heir); });
                                  },
                                  {.tooltip = removeLabel, .iconSize = 20, .color = muted})))));
  }
  // The "yourSites" header and card always show, even with only the add row.
  list.push_back(SectionHeader(localizedText(place, "yourSites")));
  list.push_back(SiteGroupSection(std::move(own)));

  // Popular comes first, then local; each group is a pass over the preset table in table order.
  for (const auto& [group, header] : {std::pair{app::SiteGroup::popular, "popularSites"},
                                      std::pair{app::SiteGroup::local, "localSites"}}) {
    std::vector<ViewRef> rows;
    for (const app::SitePreset& p : app::sitePresets()) {
      const bool on = c.enabledSites.contains(p.id);
      if (p.group != group ||
          !siteMatches(p.name, p.domains.front(), on, state.showEnabledOnly, state.query))
        continue;
      const std::string id = p.id;
      rows.push_back(
          keyed("site_" + id,
                clickableRow(
                    place, [&c, id, on] { c.setSitePresetEnabled(id, !on); },
                    SitePresetRow(p.name, p.domains.front(), &p,
                                  keyed("siteSwitch_" + id, smallSwitch(on, [&c, id](bool v) {
                                          c.setSitePresetEnabled(id, v);
                                        }))))));
    }
    // A group with no matching rows shows no header either.
    if (rows.empty())
      continue;
    any = true;
    list.push_back(SectionHeader(localizedText(place, header)));
    list.push_back(SiteGroupSection(std::move(rows)));
  }
  // With the filter on, "noSitesEnabled" shows; otherwise "noAppsMatch".
  if (!any)
    list.push_back(Padding(
        Insets{0, 24, 0, 0},
        Center(Text(localizedText(place, state.showEnabledOnly ? "noSitesEnabled" : "noAppsMatch"),
                    {.size = 14, .color = muted}, {.align = TextAlign::center}))));

  // The column is top-centred and at most kReadingWidth wide, with 12 px below.
  ViewRef column = Align(
      Alignment::topCenter(),
      Limits({0, kReadingWidth, 0, kInfinity},
             Padding(Insets{0, 0, 0, 12},
                     Column(std::move(list),
                            {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch}))));
  // keepGutter reserves the scrollbar's gutter, so a search that ends scrolling leaves the column
  // in place in both directions.
  return keyed("sitesScroll", ScrollView(std::move(column), {.keepGutter = true}));
}

std::unique_ptr<StateBase> SplitTunnelPage::createState() const {
  return std::make_unique<SplitTunnelPageState>();
}

}  // namespace zivo::screens
