// The choice of location on the desktop: the LocationsPanel that stands at the end of the home
// page when the window is wide, its LocationRow entries, the compact ServerSelectorRow the
// narrow page shows instead, and the ServerListPage that row opens with its ServerOptionRow
// entries. Every pick goes through the controller's selectServer.
//
// The views read the controller and write none of its fields themselves; the panel and the list
// page rebuild on each of its notifications (a burst of them is one build in the next frame).
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/controller/controller.h"
#include "app/core/records/records.h"
#include "toolkit/ui/focus.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// The filter's query: `text` without the white space around it, lower-cased.
std::string locationFilterQuery(std::string_view text);

// Whether `server` is listed for `query` (a locationFilterQuery): every server for an empty one,
// else one whose lower-cased name, or else whose country label in `language`, contains it.
bool locationMatchesFilter(std::string_view language, const app::ServerEntry& server,
                           std::string_view query);

// The panel's handler of a pick of `id` (a server id or "auto"): nothing while connecting, else
// selectServer, then with `connect` and not connected the connect action. While paused, a
// connect to another server than the paused one starts a connection to it (a connect ends the
// service's pause); the same server resumes.
void pickLocation(app::AppController& controller, const std::string& id, bool connect = false);

// The panel: a header with the count and the refresh of pings, the filter field (bound to
// `filterFocus`, which the home page focuses on Ctrl+F) and the list of locations. Both are
// borrowed and outlive the view. After its first frame, and only if still shown, it asks for
// the refresh of the server list, the hints and the pings.
class LocationsPanel : public ui::StatefulView {
 public:
  LocationsPanel(app::AppController& controller, ui::FocusNode& filterFocus)
      : controller(&controller), filterFocus(&filterFocus) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::AppController* controller;
  ui::FocusNode* filterFocus;
  // The filter's text when the panel is made, for pictures of a filtered list; empty otherwise.
  std::string initialFilter;
};

// One location of the panel, or the fastest row (no server: the bolt). The whole row takes taps
// and the keyboard focus; while hovered or focused, and not the row in use, a button ("Connect",
// or "Switch" while connected; keyed "pcLocConnect") replaces the ping. The button is the next
// stop of Tab after its row and takes Enter and Space too.
class LocationRow : public ui::StatefulView {
 public:
  std::unique_ptr<ui::StateBase> createState() const override;

  std::optional<app::ServerEntry> server;
  std::string title;
  std::string subtitle;
  std::optional<std::int64_t> ping;
  bool selected = false;
  bool inUse = false;
  bool isConnected = false;
  std::function<void()> onTap;
  std::function<void()> onConnect;
};

// The narrow home page's row of the current choice; a tap opens the ServerListPage unless the
// tunnel is connecting. The controller is borrowed; the page around it rebuilds it.
class ServerSelectorRow : public ui::StatelessView {
 public:
  explicit ServerSelectorRow(app::AppController& controller) : controller(&controller) {}
  ui::ViewRef build(ui::Place& place) const override;

  app::AppController* controller;
};

// The full page of locations pushed by the selector row: the fastest option, then every visible
// server; a tap picks it and closes the page. Asks for a refresh when it is made.
class ServerListPage : public ui::StatefulView {
 public:
  explicit ServerListPage(app::AppController& controller) : controller(&controller) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::AppController* controller;
};

// One option of the list page: a card with the icon, texts, ping and a check circle.
class ServerOptionRow : public ui::StatelessView {
 public:
  ui::ViewRef build(ui::Place& place) const override;

  std::optional<app::ServerEntry> server;
  bool selected = false;
  std::string title;
  std::string subtitle;
  std::optional<std::int64_t> ping;
  std::function<void()> onTap;
};

// Gallery scenes: the panel in the home page's 300-px column with `filter` typed ("" for the
// whole list; "germ" finds by country name; "zzz" finds nothing), and the list page.
ui::ViewRef locationsScene(app::AppController& controller, std::string filter = {});
ui::ViewRef serverListScene(app::AppController& controller);

}  // namespace zivo::screens
