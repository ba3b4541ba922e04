// A view tree on the engine's view: the application's frames are the engine's frame callbacks,
// each frame paints only its damage into the engine's buffer and presents those areas, and a
// change of the view's size or ratio becomes the tree's screen. The host's input reaches the
// tree; the tree's timers run on the engine's clock and task runner, and its cursor, text-input
// area and clipboard go to the host. Every application of the toolkit draws through one.
//
// UI thread only, like the tree. The api must outlive the EngineView.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "toolkit/engine/app_api.h"
#include "toolkit/ui/cairo_canvas.h"
#include "toolkit/ui/frame_scheduler.h"
#include "toolkit/ui/host.h"
#include "toolkit/ui/tree.h"
#include "toolkit/window/clipboard.h"

namespace zivo::ui {

class EngineView {
 public:
  explicit EngineView(const zivo_app_api* api);
  ~EngineView();
  EngineView(const EngineView&) = delete;
  EngineView& operator=(const EngineView&) = delete;

  // Makes `view` the root; its first frame follows.
  void mount(ViewRef view) { tree_.mount(std::move(view)); }
  ViewTree& tree() { return tree_; }

 private:
  // The engine's frames at 60 Hz at most on the engine's clock: the engine runs a frame as soon
  // as one is asked, so an animation would otherwise spin as fast as the loop goes.
  class Frames final : public FrameScheduler {
   public:
    Frames(const zivo_frames* frames, TreeHost& host) : frames_(frames), host_(host) {}
    void requestFrame(FrameCallback cb) override;

   private:
    void schedule();

    const zivo_frames* frames_;
    TreeHost& host_;
    std::vector<FrameCallback> pending_;
    bool asked_ = false;  // a frame or the timer that asks for one is coming
    std::optional<base::SteadyTime> last_;
    TimerHandle wait_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  };

  // The engine's clock, runner and view table as the tree's host.
  class Host final : public TreeHost, public window::Clipboard {
   public:
    explicit Host(const zivo_app_api* api) : api_(api) {}
    base::SteadyTime now() const override;
    TimerHandle after(base::Duration delay, std::function<void()> fn) override;
    void setCursor(Cursor cursor) override;
    void setTextInput(std::optional<Rect> caret) override;
    window::Clipboard* clipboard() override;
    bool SetText(std::string_view text) override;
    std::string GetText() const override;

   private:
    const zivo_app_api* api_;
  };

  void resize(Screen screen);
  void makeImage();
  void paint(ViewTree& tree);
  void input(const zivo_input_event& e);

  const zivo_app_api* api_;
  Host host_;
  Frames frames_;
  ViewTree tree_;
  std::optional<ImageSurface> image_;  // the frame before, for painting only what changed
  BlurCache blurs_;
  std::shared_ptr<EngineView*> alive_;  // the size handler holds it weakly
};

}  // namespace zivo::ui
