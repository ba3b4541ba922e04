/*
 * Turns the state, server and menu labels the application sends into a TrayView (badge icons,
 * tooltip, menu) and hands it to a TrayBackend; the backend's events come back through command_ as
 * named commands. The constructor wires the backend's events before the first AddIcon, and added_
 * records whether the backend took the icon. A refused icon is offered again by the next
 * SetTrayStatus or ShowBalloon, and a shell restart adds it anew. View is rebuilt in full on every
 * refresh from state_, server_ and labels_. ModelTray::Add is defined here too.
 */
#include "desktop/tray/tray_icon.h"

#include "base/format/format.h"

namespace zivo::desktop {

namespace {

// The shell's fields, in UTF-16 units.
constexpr std::size_t kTipUnits = 127;
constexpr std::size_t kBalloonTitleUnits = 63;
constexpr std::size_t kBalloonTextUnits = 255;
// The sizes the icon is drawn at: the small icon at 100 %, 150 % and 200 %.
constexpr int kIconSizes[] = {16, 24, 32};

constexpr const char* kDot = " \xc2\xb7 ";  // space, U+00B7, space

// The separators after the status line and before "Open", apart from every command's id.
constexpr int kStatusSeparator = 6;
constexpr int kOpenSeparator = 7;

}  // namespace

// Every call is counted, refused ones too, so tests can count retries; a refused Add leaves the
// view and shown() as they were.
bool ModelTray::Add(const TrayView& view) {
  ++adds_;
  if (refuse_)
    return false;
  shown_ = true;
  view_ = view;
  return true;
}

TrayIcon::TrayIcon(TrayBackend& backend, TrayCommandCallback command)
    : backend_(backend), command_(std::move(command)) {
  // The lambdas capture this, so the destructor clears the events again; otherwise the backend
  // would keep callbacks into a destroyed icon.
  backend_.SetEvents({
      .menu = [this](int id) { RunMenuItem(id); },
      .activate = [this] { command_("open", 0); },
      .shell_restarted =
          [this] {
            added_ = false;
            AddIcon();
          },
  });
  AddIcon();
}

TrayIcon::~TrayIcon() {
  RemoveIcon();
  backend_.SetEvents({});
}

void TrayIcon::AddIcon() {
  // The first view carries the bare tip; the refresh that follows gives the full one.
  TrayView view = View();
  // The backend gets the bare tip with its first Add; RefreshIcon then sends the full tooltip
  // through Update.
  view.tooltip = "Zivo";
  added_ = backend_.Add(view);
  if (added_)
    RefreshIcon();
}

void TrayIcon::RefreshIcon() {
  if (added_)
    backend_.Update(View());
}

void TrayIcon::SetTrayStatus(std::string state, std::string server,
                             std::map<std::string, std::string> labels) {
  // The state picks the menu's items and the badge's dot, so an empty one is kept as "off".
  state_ = state.empty() ? "off" : std::move(state);
  server_ = std::move(server);
  labels_ = std::move(labels);
  // An icon the backend refused is offered again here; in the tests a refused constructor plus
  // this call make two Adds.
  if (!added_)
    AddIcon();
  RefreshIcon();
}

void TrayIcon::ShowBalloon(const std::string& title, const std::string& text) {
  if (!added_)
    AddIcon();
  // The title is cut to 63 UTF-16 units and the text to 255.
  backend_.Notify(base::CutUtf16(title, kBalloonTitleUnits),
                  base::CutUtf16(text, kBalloonTextUnits));
}

void TrayIcon::RemoveIcon() {
  if (!added_)
    return;
  backend_.Remove();
  added_ = false;
}

std::string TrayIcon::TrayLabel(const std::string& key, const std::string& fallback) const {
  auto it = labels_.find(key);
  // A key that is there but empty also gets the fallback: {"quit", ""} still shows "Quit".
  return it != labels_.end() && !it->second.empty() ? base::ToValidUtf8(it->second) : fallback;
}

std::string TrayIcon::Tooltip() const {
  // With no "status" label the tip keeps its trailing dot: "Zivo · ".
  std::string tip = std::string("Zivo") + kDot + TrayLabel("status", "");
  if (!server_.empty())
    tip += kDot + server_;
  return base::CutUtf16(tip, kTipUnits);
}

std::vector<TrayMenuItem> TrayIcon::Menu() const {
  // The status line (id 1) is disabled, so it only shows text; without a label it reads "Zivo".
  std::string status = TrayLabel("status", "Zivo");
  if (!server_.empty())
    status += kDot + base::ToValidUtf8(server_);
  std::vector<TrayMenuItem> menu;
  menu.push_back({.id = 1, .label = status, .enabled = false});
  menu.push_back(TrayMenuItem::Separator(kStatusSeparator));
  const TrayMenuItem connect{.id = 2, .label = TrayLabel("connect", "Connect")};
  const TrayMenuItem disconnect{.id = 3, .label = TrayLabel("disconnect", "Disconnect")};
  // "on" and "connecting" offer Disconnect only, "paused" offers both, and any other state ("off",
  // "error", unknown) offers Connect.
  if (state_ == "on" || state_ == "connecting") {
    menu.push_back(disconnect);
  } else if (state_ == "paused") {
    menu.push_back(connect);
    menu.push_back(disconnect);
  } else {
    menu.push_back(connect);
  }
  // The Pause submenu only appears while "on"; its ids 105, 115 and 160 become 5, 15 and 60
  // minutes in RunMenuItem.
  if (state_ == "on") {
    menu.push_back({.id = 100,
                    .label = TrayLabel("pause", "Pause"),
                    .children = {{.id = 105, .label = TrayLabel("pause5", "5 min")},
                                 {.id = 115, .label = TrayLabel("pause15", "15 min")},
                                 {.id = 160, .label = TrayLabel("pause60", "1 hour")}}});
  }
  menu.push_back(TrayMenuItem::Separator(kOpenSeparator));
  menu.push_back({.id = 4, .label = TrayLabel("open", "Open Zivo"), .is_default = true});
  menu.push_back({.id = 5, .label = TrayLabel("quit", "Quit")});
  return menu;
}

void TrayIcon::RunMenuItem(int id) {
  switch (id) {
    case 2:
      return command_("connect", 0);
    case 3:
      return command_("disconnect", 0);
    case 4:
      return command_("open", 0);
    case 5:
      return command_("quit", 0);
    case 105:
      return command_("pause", 5);
    case 115:
      return command_("pause", 15);
    case 160:
      return command_("pause", 60);
    // The status line (1), the Pause parent (100), the separators (6, 7) and unknown ids run
    // nothing.
    default:
      return;
  }
}

TrayView TrayIcon::View() const {
  TrayView view;
  // One badge per size: 16, 24 and 32 pixels.
  for (int size : kIconSizes)
    view.icons.push_back(MakeBadgeIcon(state_, size));
  view.tooltip = Tooltip();
  view.menu = Menu();
  return view;
}

}  // namespace zivo::desktop
