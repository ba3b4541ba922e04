// The gallery's scenes: each package of screens adds its own with a function of its file, so
// the program's entry only runs them. A scene gives the view it shows at its moment; the gallery
// mounts it, pumps it on the fake clock and writes the PNG.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/controller/controller.h"
#include "base/clock/fake_clock.h"
#include "base/error/error.h"
#include "toolkit/engine/channels.h"
#include "toolkit/prefs/prefs.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/view.h"

namespace zivo::gallery {

// What the desktop program answers and tells during a scene.
struct HostTable {
  std::map<std::string, toolkit::engine::ChannelValue> answers;
  std::vector<std::string> states;
};

// The host of an idle, disconnected desktop: the table every scene starts from.
HostTable idleHost();

// Time passing in the scene: frames of at most 16 ms with the engine's due tasks between them.
class Pump {
 public:
  virtual ~Pump() = default;
  virtual void advance(base::Duration d) = 0;
  // Frames until none is asked for, two seconds at most.
  virtual void settle() = 0;
};

struct SceneContext {
  app::AppController& controller;
  HostTable& host;  // changes before the view is made reach the scene's first calls
  toolkit::prefs::KeyValueStore& store;
  base::FakeClock& clock;
  // The PNG's size in logical pixels; a scene may change it.
  ui::Size size;
  double ratio;
  // The controller's start-up, for scenes that mount the whole app.
  std::function<app::Task<void>()> startUp;
};

struct Scene {
  enum class Mount {
    inFrame,  // start-up has run; the view is shown in the app's frame (theme, texts, overlays)
    whole,    // the view is the whole app (VpnApp), mounted before start-up runs
  };
  std::string_view name;
  std::function<base::Result<ui::ViewRef>(SceneContext&)> view;
  Mount mount = Mount::inFrame;
  // Brings the mounted scene to its moment; by default it settles.
  std::function<void(SceneContext&, ui::Tester&, Pump&)> moment;
};

using Scenes = std::vector<Scene>;

// `child` on the page background of the scene's theme.
ui::ViewRef OnPage(ui::ViewRef child);

// `child`, and `open` run with its place once, after the first frame, as a tap would: for the
// dialogs and sheets a scene shows.
ui::ViewRef OpenAfterFrame(ui::ViewRef child, std::function<void(ui::Place&)> open);

// Each file of scenes adds its own, in the order the gallery writes them.
void addBaseScenes(Scenes& out);      // launch, intro, components, flags, texts
void addScreenScenes(Scenes& out);    // locations, usage, sites, connection visual
void addShellScenes(Scenes& out);     // the desktop shell and the service banner
void addHomeScenes(Scenes& out);      // the home page and its pause sheet
void addSettingsScenes(Scenes& out);  // the settings page, language page and theme sheet
void addAccountScenes(Scenes& out);   // report, move-account, restore-code, legal pages
void addFocusScenes(Scenes& out);     // the keyboard focus on controls reached by Tab

}  // namespace zivo::gallery
