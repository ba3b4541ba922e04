#include "toolkit/ui/headless.h"

#include <vector>

#include "toolkit/ui/fonts.h"

namespace zivo::ui {

namespace {

// Frames run when the renderer says so: once.
class ManualFrames final : public FrameScheduler {
 public:
  void requestFrame(FrameCallback cb) override { pending_.push_back(std::move(cb)); }

 private:
  std::vector<FrameCallback> pending_;
};

}  // namespace

void paintFrame(const ViewTree& tree, ImageSurface& image, BlurCache& blurs) {
  for (const Rect& r : tree.damage())
    image.clear(Color::transparent(), r);
  CairoCanvas canvas(image, &blurs);
  tree.paintDamage(canvas);
}

base::Result<ImageSurface> renderToImage(const ViewRef& view, Size size, double ratio,
                                         const std::function<void(const ViewTree&)>& inspect) {
  ZIVO_TRY_WRAP(initFonts(), "render");
  ImageSurface image = ZIVO_TRY_WRAP(ImageSurface::create(size, ratio), "render");
  ManualFrames frames;
  BlurCache blurs;
  ViewTree tree(frames, Screen{size, ratio, {}});
  tree.setPainter([&](ViewTree& t) { paintFrame(t, image, blurs); });
  tree.mount(view);
  tree.drawFrame(base::SteadyTime{});
  if (inspect)
    inspect(tree);
  return image;
}

base::Result<void> renderToPng(const ViewRef& view, Size size, double ratio,
                               const std::string& path) {
  const ImageSurface image = ZIVO_TRY(renderToImage(view, size, ratio));
  return image.writePng(path);
}

}  // namespace zivo::ui
