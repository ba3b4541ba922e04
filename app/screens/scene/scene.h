// The animated picture of the connection: a mound with a hole from which the crowned mascot looks
// while the tunnel is off, digs down while connecting, crawls through the tunnel under the ground
// and leaves flowing dots there while the connection stands; on a change of server it runs from
// the old mound to a new one sliding in from the side.
//
// ConnectionScenePainter draws one frame from seven values and keeps nothing between frames;
// ConnectionVisual owns the three animations behind those values and decides when they run. At
// rest the phase moves 20 times a second from a timer, not on every frame, and nothing moves
// while the window is inactive, the app hidden or the view's place mutes its tickers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/controller/controller.h"
#include "toolkit/ui/animation.h"
#include "toolkit/ui/canvas.h"
#include "toolkit/ui/notifier.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// How far the picture goes for a state: disconnected 0, connecting 0.6, connected 2, error 0.
double levelForState(app::ConnState state);

// The application's life-cycle state as the host reports it ("resumed", "inactive", "hidden",
// "paused", "detached"); anything unknown reads as resumed.
enum class LifecycleState { resumed, inactive, hidden, paused, detached };
LifecycleState lifecycleStateNamed(std::string_view name);

// The lengths of one frame: u = W / 240 is the unit of every length, the ground line is at
// 0.74 H and the hole's centre 30u above it.
struct SceneUnits {
  double width = 0, height = 0;
  double u = 0, cx = 0, groundY = 0, holeY = 0;
  static SceneUnits of(ui::Size size);
};

struct ConnectionScenePainter {
  double level = 0;  // 0 to 2
  double phase = 0;  // 0 to 1
  double pulse = 0;  // 0 to 1: a server change being shown while strictly between
  int direction = 1;
  app::ConnState state = app::ConnState::disconnected;
  bool levelAnimating = false;
  bool darkTheme = false;

  // Nothing when the size has no area.
  void paint(ui::Canvas& canvas, ui::Size size) const;
  // Every frame is drawn anew.
  bool shouldRepaint(const ConnectionScenePainter&) const { return true; }

  // The steps of a frame; `x` is a mound's centre.
  void paintDigScene(ui::Canvas& c, const SceneUnits& g, double x, bool bare) const;
  void paintRisingFigure(ui::Canvas& c, const SceneUnits& g, double x, double top,
                         bool digging) const;
  static void paintCrown(ui::Canvas& c, double unit, ui::Point at);
  void paintTunnelRunner(ui::Canvas& c, const SceneUnits& g, double x, double progress) const;
  void paintHopper(ui::Canvas& c, const SceneUnits& g, double x, double groundY,
                   double distance) const;
  // `draw` inside a layer at `opacity`; nothing at all when it is not above 0.01.
  template <class Draw>
  static void paintFaded(ui::Canvas& c, double opacity, Draw&& draw) {
    if (opacity <= 0.01)
      return;
    ui::CanvasSaver layer(c, std::nullopt, opacity);
    draw();
  }
};

// The view: `size` wide and 0.78 × `size` high. `serverId` is the server in use or about to be
// (none when there is none); `serverIndex` its place in the visible server list (0 without a
// server, -1 when it is not listed). `windowActive` (the desktop window is shown and in the
// foreground) and `lifecycle` are borrowed and must outlive the view; none counts as active and
// resumed.
class ConnectionVisual : public ui::StatefulView {
 public:
  ConnectionVisual(app::ConnState state, double size, std::optional<std::string> serverId = {},
                   int serverIndex = 0, ui::Notifier<bool>* windowActive = nullptr,
                   ui::Notifier<LifecycleState>* lifecycle = nullptr)
      : state(state),
        size(size),
        serverId(std::move(serverId)),
        serverIndex(serverIndex),
        windowActive(windowActive),
        lifecycle(lifecycle) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::ConnState state;
  double size;
  std::optional<std::string> serverId;
  int serverIndex;
  ui::Notifier<bool>* windowActive;
  ui::Notifier<LifecycleState>* lifecycle;
};

// A still frame of the scene, for galleries and pictures: `state` at `level` (its own level when
// none) and `phase`, with a server change shown at `pulse` when it is strictly between 0 and 1.
struct SceneMoment {
  std::optional<double> level;
  double phase = 0.25;
  double pulse = 0;
  int direction = 1;
  bool levelAnimating = false;
};
ui::ViewRef connectionSceneAt(app::ConnState state, double size, SceneMoment moment = {});

namespace internal {

// The painter of a mounted visual: the animations' values read when the frame is painted. Tests
// reach it through the ui::Painted node's painter.
struct LiveScene {
  const ui::AnimationController* level;
  const ui::AnimationController* loop;
  const ui::AnimationController* pulse;
  int direction;
  app::ConnState state;
  bool darkTheme;

  ConnectionScenePainter frame() const;
  void operator()(ui::Canvas& c, ui::Size size) const { frame().paint(c, size); }
};

}  // namespace internal

}  // namespace zivo::screens
