/*
 * Builds the views for choosing a server: the wide home page's side panel with a filter field and
 * one row per visible server, a selector card that pushes a full-page server list, and that list's
 * option rows. Each screen reads the AppController's servers, pings, choice and connection state
 * inside a ControllerBuilder and sends taps to pickLocation or selectServer. Refreshes and
 * connections go through the controller's choicePorts, optional callbacks run only when set. The
 * filter folds the query and the searched names by the root locale's case rules, so matching does
 * not depend on the window's language.
 */
#include "app/screens/locations/locations.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <utility>
#include <vector>

#include "app/screens/art/art.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/components.h"
#include "app/screens/theme/controller_view.h"
#include "app/screens/theme/format.h"
#include "app/screens/theme/theme.h"
#include "app/screens/theme/unicode.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

using namespace ui;
using app::AppController;
using app::ConnState;
using app::ServerEntry;

namespace {

// Lower-cased by the root locale's rules, so "Ä" and "Д" fold as well as "A".
std::string lower(std::string_view text, bool trim) {
  // Only the query is trimmed; names are searched as they stand, where a match anywhere inside is
  // enough.
  icu::UnicodeString u = unicode(text);
  if (trim)
    u.trim();
  // Root rules fold every text the same way whatever the window's language, so a query and a name
  // lowered here compare byte for byte.
  u.toLower(icu::Locale::getRoot());
  return utf8(u);
}

// Nothing without a server or without an entry for its id in the controller's pings.
std::optional<std::int64_t> pingOf(const AppController& c, const std::optional<ServerEntry>& s) {
  if (!s)
    return std::nullopt;
  auto it = c.pings.find(s->id);
  return it == c.pings.end() ? std::nullopt : it->second;
}

// The choicePorts are optional callbacks; an unset one is skipped rather than called.
void run(const std::function<void()>& port) {
  if (port)
    port();
}

// "Automatic selection", and " · " and the name of the server it takes when there is one.
std::string automaticSubtitle(Place& place, const std::optional<ServerEntry>& server) {
  std::string text = localizedText(place, "automaticSelection");
  if (server)
    text += " · " + server->name;
  return text;
}

TextStyle style(double size, int weight, Color color, double letterSpacing = 0) {
  return {.size = size, .weight = weight, .letterSpacing = letterSpacing, .color = color};
}

// One line cut with an ellipsis, or up to two wrapped lines and then cut.
constexpr TextOptions kOneLine{.maxLines = 1, .ellipsis = true, .softWrap = false};
constexpr TextOptions kTwoLines{.maxLines = 2, .ellipsis = true};

}  // namespace

// Trims and lowers the typed text once, e.g. "  Berlin " becomes "berlin", so
// locationMatchesFilter can take it as it is.
std::string locationFilterQuery(std::string_view text) {
  return lower(text, true);
}

// The query must come from locationFilterQuery, since only the server's side is lowered here. An
// empty query matches every server; otherwise a substring of the name or of the country's name in
// `language` is enough.
bool locationMatchesFilter(std::string_view language, const ServerEntry& server,
                           std::string_view query) {
  if (query.empty())
    return true;
  if (lower(server.name, false).find(query) != std::string::npos)
    return true;
  return lower(countryName(language, server.country), false).find(query) != std::string::npos;
}

void pickLocation(AppController& c, const std::string& id, bool connect) {
  // A pick while connecting changes nothing.
  if (c.state == ConnState::connecting)
    return;
  // A paused tunnel: disconnected, with a time it stays paused until.
  const bool paused = c.state == ConnState::disconnected && c.pausedUntil.has_value();
  std::optional<ServerEntry> pausedOn;
  // The server the pause was on is read before selectServer changes the choice: the current one,
  // else the best.
  if (paused && connect)
    pausedOn = c.currentServer ? c.currentServer : c.bestServer();
  c.selectServer(id);
  // Without connect, or when already connected, the selection itself is the result.
  if (!connect || c.state == ConnState::connected)
    return;
  if (paused) {
    const std::optional<ServerEntry> after = c.bestServer();
    // Resuming onto another server: paused on A while the pick's best is B, the tried list is
    // cleared and startConnection runs with no server. The same server, or no pause, goes through
    // connectPressed.
    if (after && pausedOn && after->id != pausedOn->id) {
      c.triedServers.clear();
      if (c.choicePorts.startConnection)
        c.choicePorts.startConnection(std::nullopt);
      return;
    }
  }
  run(c.choicePorts.connectPressed);
}

namespace {

// A subtitle of parts joined by " · " ("Automatic selection", a server's name, "in use"): a part
// that does not fit after the others starts a line of its own, so the ellipsis never takes a
// server's name while a generic word stands before it.
ViewRef subtitleParts(std::string_view text, const TextStyle& style, const TextOptions& lines) {
  static constexpr std::string_view kSeparator = " · ";
  std::vector<ViewRef> parts;
  // Splits at each " · ": "Automatic selection · Berlin" gives the parts "Automatic selection ·"
  // and "Berlin"; a text without the separator yields one part.
  for (size_t from = 0;;) {
    const size_t at = text.find(kSeparator, from);
    const bool last = at == std::string_view::npos;
    std::string part(text.substr(from, last ? std::string_view::npos : at - from));
    // A part that wraps keeps its dot beside its last word.
    if (!last)
      part += lines.maxLines > 1 ? "\u00A0·" : " ·";
    parts.push_back(Text(std::move(part), style, lines));
    if (last)
      break;
    from = at + kSeparator.size();
  }
  // A single part needs no Wrap around it.
  if (parts.size() == 1)
    return parts.front();
  // A space of the subtitle's size between the parts of a line.
  return Wrap(std::move(parts), {.spacing = style.size * 0.28});
}

// Keeps the row and its connect button as two focus stops and rebuilds only when the focus enters
// or leaves the pair, which decides whether the button shows.
class LocationRowState final : public State<LocationRow> {
  void initState() override {
    const auto follow = [this] {
      // Moving from the row to its button keeps focusWithin true, so no rebuild follows.
      if (focusWithin_ != focusWithin())
        changed([this] { focusWithin_ = focusWithin(); });
    };
    rowSub_ = row_.listen(follow);
    connectSub_ = connect_.listen(follow);
  }
  // Callbacks queued for after a frame check alive_ and do nothing once the state is gone.
  void dispose() override {
    *alive_ = false;
    rowSub_.cancel();
    connectSub_.cancel();
  }
  bool focusWithin() const { return row_.hasFocus() || connect_.hasFocus(); }

  ViewRef build(Place&) override {
    // The row's own tap selects; the connect button has its own tap and focus node.
    auto onTap = view().onTap;
    return Pressable({.onTap = onTap, .focus = &row_, .ring = FocusRing{.radii = Radii::all(11)}},
                     [this](const PressState& s) { return content(s.hovered); });
  }

  ViewRef content(bool hovered) {
    Place& place = this->place();
    const LocationRow& v = view();
    const Color onSurface = themeOf(place).colors.onSurface;
    const Color muted = mutedTextColor(place);
    Decoration d{.radii = Radii::all(11)};
    // Selected wins over hovered for the fill; only a selected row gets the accent border.
    if (v.selected)
      d.fill = kAccent.atOpacity(13);
    else if (hovered)
      d.fill = onSurface.atOpacity(5);
    if (v.selected)
      d.border = Border::all({kAccent, 1.5});

    std::string subtitle = v.subtitle;
    Color subtitleColor = muted;
    // A row in use appends its "in use" part and turns the whole subtitle green.
    if (v.inUse) {
      subtitle += " · " + localizedText(place, "pcInUse");
      subtitleColor = kConnectedGreen;
    }
    ViewRef trailing;
    const auto connectLook = [&] {
      return Decorated({.fill = kAccent, .radii = Radii::all(8)},
                       Padding(Insets::symmetric(12, 7),
                               Text(localizedText(place, v.isConnected ? "pcSwitch" : "connectBtn"),
                                    style(12, 700, Color::rgb(0xFFFFFF)), kOneLine)));
    };
    // The fastest row, the one of three texts: its ping and its button share one slot as wide as
    // the wider of them, the other one held unseen, and its texts wrap rather than being cut.
    // They keep their width, so the row its height, at rest, hovered and focused.
    const bool steady = !v.server;
    const auto unseen = [steady](ViewRef look) {
      // Other rows get an empty area, so their slot is as wide as the item shown.
      return steady ? Opacity(0, NoHits(std::move(look))) : ViewRef(SizedArea(0, 0));
    };
    // The button is a stop of Tab after its row, so it stays while either has the focus.
    if ((hovered || focusWithin_) && !v.inUse) {
      trailing = Stack({unseen(PingChip(v.ping)),
                        keyed("pcLocConnect", Pressable({.onTap = v.onConnect,
                                                         .focus = &connect_,
                                                         .ring = FocusRing{.radii = Radii::all(8)}},
                                                        connectLook()))},
                       {.alignment = {1, 0}});
    } else {
      // An in-use row shows only its ping, hovered or not.
      trailing =
          v.inUse
              ? ViewRef(PingChip(v.ping))
              : ViewRef(Stack({unseen(connectLook()), PingChip(v.ping)}, {.alignment = {1, 0}}));
      // The button went with the focus on it (its row is in use now): the row takes it back.
      if (connect_.hasFocus())
        place.afterFrame([this, alive = alive_] {
          // Checked after the frame, once the rebuild has detached the button; the alive flag
          // guards a state disposed meanwhile.
          if (*alive && !connect_.attached())
            row_.requestFocus();
        });
    }
    // The fastest row wraps its title and subtitle to two lines; server rows stay on one.
    return AnimatedDecorated(
        {.decoration = d, .padding = Insets::symmetric(10, 8)},
        Row({LocationIcon(v.server, 32), SizedArea(11, {}),
             Flexed(
                 Column({Text(v.title, style(13.5, 600, onSurface), steady ? kTwoLines : kOneLine),
                         subtitleParts(subtitle, style(11.5, 400, subtitleColor),
                                       steady ? kTwoLines : kOneLine)},
                        {.mainSize = MainSize::min, .crossAlign = CrossAlign::start})),
             SizedArea(6, {}), std::move(trailing)}));
  }

  // row_ is the row's focus node, connect_ the button's; both feed focusWithin_.
  FocusNode row_, connect_;
  Subscription rowSub_, connectSub_;
  bool focusWithin_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<StateBase> LocationRow::createState() const {
  return std::make_unique<LocationRowState>();
}

namespace {

// Owns the filter text; the filter's focus node belongs to the view and can change between builds.
// Text changes and focus changes each rebuild the panel.
class LocationsPanelState final : public State<LocationsPanel> {
  void initState() override {
    // initialFilter is read only here; later views with another filter do not reset the text.
    filter_.setText(view().initialFilter);
    listen();
    filterSub_ = filter_.listen([this] { changed(); });
    // The first frame shows the stored list at once; the refresh may take a while.
    place().afterFrame([this, alive = alive_] {
      if (*alive)
        run(view().controller->choicePorts.refreshHintsAndDirectApps);
    });
  }
  void didUpdate(const LocationsPanel& old) override {
    // A new focus node gets a fresh subscription; the same node keeps the old one.
    if (old.filterFocus != view().filterFocus)
      listen();
  }
  void dispose() override {
    *alive_ = false;
    filterSub_.cancel();
    focusSub_.cancel();
  }
  void listen() {
    focusSub_ = view().filterFocus->listen([this] { changed(); });
  }

  ViewRef build(Place&) override {
    return ControllerBuilder(*view().controller, [this](Place& place) { return content(place); });
  }

  ViewRef content(Place& place) {
    AppController& c = *view().controller;
    const Theme& th = themeOf(place);
    const Color muted = mutedTextColor(place);
    const std::string language = appLocaleOf(place).languageCode;
    // The query is folded from the field's text at each build.
    const std::string query = locationFilterQuery(filter_.text());
    const bool connected = c.state == ConnState::connected;
    const bool automatic = c.usesAutoChoice();

    ViewRef slot;
    // While pinging, a spinner takes the refresh button's 32 by 32 slot, so the header keeps its
    // layout.
    if (c.pinging)
      slot = Center(ProgressRing(std::nullopt, 18, 2, kAccent));
    else
      slot = keyed("pcLocRefresh",
                   IconButton("refresh_rounded", [&c] { run(c.choicePorts.pingAllServers); },
                              {.tooltip = localizedText(place, "pcRefreshPings"),
                               .compact = true,
                               .iconSize = 18}));
    // The count is of all visible servers, not of those the filter matches.
    ViewRef header = Row({Flexed(Text(localizedText(place, "pcLocations"),
                                      style(16, 700, th.colors.onSurface), kOneLine)),
                          Text(localizedText(place, "pcServerCount", {c.visibleServers.size()}),
                               style(12, 400, muted), kOneLine),
                          SizedArea(2, {}), SizedArea(32, 32, std::move(slot))});

    std::vector<ViewRef> items;
    // The fastest row and the "all locations" heading stand only above an unfiltered list.
    if (query.empty()) {
      const std::optional<ServerEntry> best = c.bestServer();
      LocationRow fastest;
      fastest.title = localizedText(place, "fastestServer");
      fastest.subtitle = automaticSubtitle(place, best);
      fastest.ping = pingOf(c, best);
      fastest.selected = automatic;
      // In automatic mode the fastest row is the one in use when connected.
      fastest.inUse = automatic && connected;
      fastest.isConnected = connected;
      fastest.onTap = [&c] { pickLocation(c, "auto"); };
      fastest.onConnect = [&c] { pickLocation(c, "auto", true); };
      items.push_back(keyed("pcLocAuto", std::move(fastest)));
      items.push_back(Padding(DirectionalInsets{10, 14, 10, 6},
                              Text(upperCase(localizedText(place, "pcAllLocations"), language),
                                   style(10.5, 600, muted, 0.8), kOneLine)));
    }
    // Only a connection on a chosen server marks a server row in use; in automatic mode the
    // fastest row carries it instead, so no two rows show in use.
    const std::optional<ServerEntry> current =
        connected && !automatic ? c.currentOrBestServer() : std::nullopt;
    bool matched = false;
    for (const ServerEntry& s : c.visibleServers) {
      if (!locationMatchesFilter(language, s, query))
        continue;
      matched = true;
      LocationRow row;
      row.server = s;
      row.title = s.name;
      row.subtitle = countryName(language, s.country);
      row.ping = pingOf(c, s);
      // A server row is selected only outside automatic mode, by id.
      row.selected = !automatic && c.chosenServer == s.id;
      row.inUse = current && current->id == s.id;
      row.isConnected = connected;
      // Each callback holds its own copy of the id; the controller is captured by reference and
      // must outlive the rows.
      row.onTap = [&c, id = s.id] { pickLocation(c, id); };
      row.onConnect = [&c, id = s.id] { pickLocation(c, id, true); };
      items.push_back(keyed("pcLoc_" + s.id, std::move(row)));
    }
    // The no-match line appears only under a query that matched nothing.
    if (!query.empty() && !matched)
      items.push_back(Padding(Insets::symmetric(10, 16),
                              Text(localizedText(place, "pcNoMatch"), style(13, 400, muted))));

    return Padding(
        DirectionalInsets{16, 18, 16, 0},
        Column(
            {header, SizedArea({}, 10), filterField(place, query), SizedArea({}, 10),
             Flexed(keyed("pcLocList", ScrollView(Column(std::move(items),
                                                         {.mainSize = MainSize::min,
                                                          .crossAlign = CrossAlign::stretch}))))},
            {.crossAlign = CrossAlign::stretch}));
  }

  ViewRef filterField(Place& place, const std::string& query) {
    FocusNode& focus = *view().filterFocus;
    const Color muted = mutedTextColor(place);
    const TextStyle text = style(13.5, 400, themeOf(place).colors.onSurface);
    TextStyle hint = text;
    hint.color = muted;
    const Decoration d{.fill = cardColor(place), .radii = Radii::all(10)};
    std::vector<ViewRef> row{
        Icon("search_rounded", 18, muted), SizedArea(8, {}),
        Flexed(EditableText(filter_, focus, {text, hint, kAccent, kAccent.atOpacity(30)},
                            {.hint = localizedText(place, "pcFilterHint")}))};
    // The clear button is added only while a query stands.
    if (!query.empty()) {
      row.push_back(SizedArea(2, {}));
      // The button goes with the text: the field takes the focus, so typing goes on there.
      row.push_back(keyed("pcLocFilterClear",
                          Pressable({.onTap =
                                         [this, &focus] {
                                           filter_.setText("");
                                           focus.requestFocus();
                                         },
                                     .ring = FocusRing{.circle = true}},
                                    SizedArea(24, 24, Center(Icon("close_rounded", 16, muted))))));
    }
    // The ring shows while the field holds the focus; focus changes reach the panel through its
    // focus subscription and rebuild it.
    return keyed(
        "pcLocFilter",
        Focus(focus, FocusRingLayer(place, FocusRing{.radii = d.radii}, focus.hasFocus(),
                                    Decorated(d, SizedArea({}, 36,
                                                           Padding(Insets::symmetric(10, 0),
                                                                   Row(std::move(row))))))));
  }

  TextEditingController filter_;
  Subscription filterSub_, focusSub_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<StateBase> LocationsPanel::createState() const {
  return std::make_unique<LocationsPanelState>();
}

// In automatic mode the title is the fastest-server text and the icon gets no server; otherwise
// the current or best server names the row. With neither, title and subtitle stay empty and no
// ping chip shows.
ViewRef ServerSelectorRow::build(Place& place) const {
  AppController& c = *controller;
  const Color muted = mutedTextColor(place);
  const bool automatic = c.usesAutoChoice();
  const std::optional<ServerEntry> server = c.currentOrBestServer();
  std::string title, subtitle;
  if (automatic) {
    title = localizedText(place, "fastestServer");
    subtitle = automaticSubtitle(place, server);
  } else if (server) {
    title = server->name;
    subtitle = countryName(place, server->country);
  }
  std::vector<ViewRef> row{
      LocationIcon(automatic ? std::nullopt : server, 38), SizedArea(12, {}),
      Flexed(Column({Text(title, style(15, 600, themeOf(place).colors.onSurface), kOneLine),
                     Text(subtitle, style(12.5, 400, muted), kOneLine)},
                    {.mainSize = MainSize::min, .crossAlign = CrossAlign::start}))};
  if (server)
    row.push_back(PingChip(pingOf(c, server)));
  row.push_back(Icon("chevron_right_rounded", 22, muted));
  // The navigator may be missing; then, as while connecting, a tap does nothing.
  NavigatorHandle* nav = Navigator::of(place);
  return AppCard(
      Row(std::move(row)),
      {.padding = DirectionalInsets::symmetric(14, 12), .onTap = [&c, nav] {
         if (c.state == ConnState::connecting || !nav)
           return;
         nav->push(pageRoute([&c](Place&) -> ViewRef { return ServerListPage(c); }, "serverList"));
       }});
}

// Selected shows a filled check, unselected an outlined ring of the same 20 by 20 size, so the
// rows line up; only a selected card gets the accent border.
ViewRef ServerOptionRow::build(Place& place) const {
  const Color muted = mutedTextColor(place);
  ViewRef indicator =
      selected
          ? ViewRef(Decorated(
                {.fill = kAccent, .circle = true},
                SizedArea(20, 20, Center(Icon("check_rounded", 14, Color::rgb(0xFFFFFF))))))
          : ViewRef(Decorated(
                {.border = Border::all({themeOf(place).colors.outlineVariant, 2}), .circle = true},
                SizedArea(20, 20)));
  return AppCard(
      Row({LocationIcon(server, 38), SizedArea(12, {}),
           Flexed(Column({Text(title, style(15, 600, themeOf(place).colors.onSurface), kOneLine),
                          Text(subtitle, style(12.5, 400, muted), kOneLine)},
                         {.mainSize = MainSize::min, .crossAlign = CrossAlign::start})),
           PingChip(ping), SizedArea(10, {}), std::move(indicator)}),
      {.padding = DirectionalInsets::symmetric(14, 12),
       .onTap = onTap,
       .border = selected ? std::optional<Color>(kAccent) : std::nullopt});
}

namespace {

// Asks for fresh hints at once, where the panel waits for its first frame.
class ServerListPageState final : public State<ServerListPage> {
  void initState() override { run(view().controller->choicePorts.refreshHintsAndDirectApps); }

  ViewRef build(Place&) override {
    return ControllerBuilder(*view().controller, [this](Place& place) { return content(place); });
  }

  ViewRef content(Place& place) {
    AppController& c = *view().controller;
    NavigatorHandle* nav = Navigator::of(place);
    // Builds one callback per id: it selects the server and pops the page, or only selects without
    // a navigator; no connection is started here.
    const auto pick = [&c, nav](std::string id) {
      return [&c, nav, id = std::move(id)] {
        c.selectServer(id);
        if (nav)
          nav->pop();
      };
    };
    const bool automatic = c.usesAutoChoice();
    const std::optional<ServerEntry> best = c.bestServer();
    std::vector<ViewRef> items;
    ServerOptionRow fastest;
    fastest.selected = automatic;
    fastest.title = localizedText(place, "fastestServer");
    fastest.subtitle = automaticSubtitle(place, best);
    fastest.ping = pingOf(c, best);
    // The fastest option is always first; server options follow in visibleServers order, each 10
    // px below the one before.
    fastest.onTap = pick("auto");
    items.push_back(keyed("pcOptAuto", std::move(fastest)));
    for (const ServerEntry& s : c.visibleServers) {
      ServerOptionRow option;
      option.server = s;
      option.selected = !automatic && c.chosenServer == s.id;
      option.title = s.name;
      option.subtitle = countryName(place, s.country);
      option.ping = pingOf(c, s);
      option.onTap = pick(s.id);
      items.push_back(
          Padding(DirectionalInsets{0, 10, 0, 0}, keyed("pcOpt_" + s.id, std::move(option))));
    }
    ViewRef action;
    if (c.pinging)
      action = Center(SizedArea(20, 20, ProgressRing(std::nullopt, 20, 2, kAccent)));
    else
      action = keyed("pcListRefresh",
                     IconButton("refresh_rounded", [&c] { run(c.choicePorts.pingAllServers); }));
    return Decorated({.fill = themeOf(place).colors.surface},
                     Column({AppBar(localizedText(place, "chooseServer"), {std::move(action)}),
                             Flexed(ScrollView(Padding(
                                 Insets::symmetric(16, 12),
                                 Column(std::move(items), {.mainSize = MainSize::min,
                                                           .crossAlign = CrossAlign::stretch}))))},
                            {.crossAlign = CrossAlign::stretch}));
  }
};

}  // namespace

std::unique_ptr<StateBase> ServerListPage::createState() const {
  return std::make_unique<ServerListPageState>();
}

namespace {

// The end of a wide home page: the panel in its 300-px column, filled a shade off the page and
// with a line on the side that faces the status column.
class LocationsScene final : public StatefulView {
 public:
  LocationsScene(AppController& controller, std::string filter)
      : controller(&controller), filter(std::move(filter)) {}
  std::unique_ptr<StateBase> createState() const override;

  AppController* controller;
  std::string filter;
};

// Owns the focus node handed to the panel, so the filter keeps its focus for as long as this state
// lives.
class LocationsSceneState final : public State<LocationsScene> {
  ViewRef build(Place& place) override {
    const Theme& th = themeOf(place);
    const bool dark = th.brightness == Brightness::dark;
    LocationsPanel panel(*view().controller, focus_);
    panel.initialFilter = view().filter;
    // A flexible space pushes the 300-px column to the end; its black overlay is stronger in a
    // dark theme (8) than in a light one (2), and its line sits on the start side.
    return Decorated(
        {.fill = th.colors.surface},
        Row({FlexSpace(),
             SizedArea(300, kInfinity,
                       Decorated({.fill = Color::rgb(0x000000).atOpacity(dark ? 8 : 2),
                                  .border = Border::onStart({th.colors.outlineVariant, 1})},
                                 std::move(panel)))},
            {.crossAlign = CrossAlign::stretch}));
  }
  FocusNode focus_;
};

std::unique_ptr<StateBase> LocationsScene::createState() const {
  return std::make_unique<LocationsSceneState>();
}

}  // namespace

// Wraps the scene so callers need not see its type; the filter only seeds the panel's field when
// the panel is first built.
ViewRef locationsScene(AppController& controller, std::string filter) {
  return LocationsScene(controller, std::move(filter));
}

ViewRef serverListScene(AppController& controller) {
  return ServerListPage(controller);
}

}  // namespace zivo::screens
