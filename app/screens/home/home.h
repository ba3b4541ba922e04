// The desktop home page: where the connection stands and where the user connects, disconnects,
// resumes and pauses. A status column (notices, state chip, headline, the connection scene, the
// connect button, the live statistics, the error and a way to report it) and, on a wide page,
// the locations panel beside it.
//
// The page rebuilds on every change of the controller; only the statistics row follows the
// controller's one-second tick. UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/core/controller/controller.h"
#include "toolkit/ui/color.h"
#include "toolkit/ui/geometry.h"
#include "toolkit/ui/notifier.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// From this width the page is wide: the locations panel stands beside the status column.
inline constexpr double kHomeWideFrom = 700;

// The shell's first page. The controller is borrowed and outlives the view.
class HomeScreen : public ui::StatelessView {
 public:
  explicit HomeScreen(app::AppController& controller) : controller(&controller) {}
  ui::ViewRef build(ui::Place& place) const override;

  app::AppController* controller;
};

// The page: its own focus node takes the keyboard focus when it is mounted; Enter (held or not)
// presses connect unless the tunnel is connecting, and on a wide page Ctrl+F moves the focus into
// the locations filter. A focused text field takes Enter first.
class DesktopHomePage : public ui::StatefulView {
 public:
  explicit DesktopHomePage(app::AppController& controller) : controller(&controller) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::AppController* controller;
};

// What the scene leaves room for in the status column.
struct SceneRoom {
  bool compact = false;
  bool notice = false;  // a notice card or the update banner
  // The notice card: its title, up to three lines and the status link need more than the banner,
  // or the statistics fall below the window's edge.
  bool noticeCard = false;
  bool connected = false;
  int messages = 0;  // the error text, the report button, the stage hint
};

// The connection scene's width in a status panel of `panel`: the smaller of the width less the
// insets and what the height leaves after the column's fixed parts, then at most 520 and at
// least 150 (150 wins on a tiny panel).
double homeSceneWidth(ui::Size panel, const SceneRoom& room);

// The status column, centred in the panel and scrolling when it does not fit; `tick` (borrowed,
// none for a still picture) rebuilds the statistics row alone.
class DesktopStatusPanel : public ui::StatelessView {
 public:
  DesktopStatusPanel(app::AppController& controller, bool compact,
                     ui::Notifier<std::int64_t>* tick = nullptr)
      : controller(&controller), compact(compact), tick(tick) {}
  ui::ViewRef build(ui::Place& place) const override;

  app::AppController* controller;
  bool compact;
  ui::Notifier<std::int64_t>* tick;
};

// The pill of the state: a dot and a text, tinted green while connected.
class StateChip : public ui::StatelessView {
 public:
  StateChip(ui::Color dot, std::string text, bool connected)
      : dot(dot), text(std::move(text)), connected(connected) {}
  ui::ViewRef build(ui::Place& place) const override;

  ui::Color dot;
  std::string text;
  bool connected;
};

// One figure of the statistics row; the value always reads left to right.
class DesktopStatTile : public ui::StatelessView {
 public:
  DesktopStatTile(std::string icon, std::string label, std::string value, bool active)
      : icon(std::move(icon)), label(std::move(label)), value(std::move(value)), active(active) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::string icon, label, value;
  bool active;
};

// The 300 × 56 button: resume, disconnect or connect by the state; a spinner that takes no taps
// (nor keys) while connecting.
class DesktopConnectButton : public ui::StatefulView {
 public:
  explicit DesktopConnectButton(app::AppController& controller) : controller(&controller) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::AppController* controller;
};

// The sheet of the three pause lengths (keys "pause5", "pause15", "pause60"); a choice closes it
// and asks the service to pause. The page learns of the pause from the service's state events.
void showPauseSheet(ui::Place& place, app::AppController& controller);

}  // namespace zivo::screens
