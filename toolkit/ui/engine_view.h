// A view tree on the engine's view: the application's frames are the engine's frame callbacks,
// each frame is painted into the engine's buffer and presented, and a change of the view's size
// or ratio becomes the tree's screen. Every application of the toolkit draws through one.
//
// UI thread only, like the tree. The api must outlive the EngineView.
#pragma once

#include <memory>
#include <optional>

#include "toolkit/engine/app_api.h"
#include "toolkit/ui/cairo_canvas.h"
#include "toolkit/ui/frame_scheduler.h"
#include "toolkit/ui/tree.h"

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
  class Frames final : public FrameScheduler {
   public:
    explicit Frames(const zivo_frames* frames) : frames_(frames) {}
    void requestFrame(FrameCallback cb) override;

   private:
    const zivo_frames* frames_;
  };

  void resize(Screen screen);
  void paint(ViewTree& tree);

  const zivo_app_api* api_;
  Frames frames_;
  ViewTree tree_;
  std::optional<ImageSurface> image_;  // the frame before, for painting only what changed
  BlurCache blurs_;
  std::shared_ptr<EngineView*> alive_;  // the size handler holds it weakly
};

}  // namespace zivo::ui
