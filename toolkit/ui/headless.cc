/*
 * Renders one frame of a view tree without a display. renderToImage loads the fonts, makes the
 * image, and builds a ViewTree whose scheduler only stores frame requests. It installs paintFrame
 * as the tree's painter, mounts the view and draws the frame directly; renderToPng writes that
 * image to a file. parseScreenSize and parsePixelRatio accept the command-line forms and give none
 * for malformed or out-of-range text.
 */
#include "toolkit/ui/headless.h"

#include <cstdlib>
#include <string>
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

// The image still holds the previous frame, so each damaged area is cleared first; otherwise
// translucent pixels would be drawn over the old ones.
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
  // The tree is declared after image and blurs, so it is destroyed first and its painter never
  // outlives what it captures by reference.
  ViewTree tree(frames, Screen{size, ratio, {}});
  tree.setPainter([&](ViewTree& t) { paintFrame(t, image, blurs); });
  tree.mount(view);
  // The frame is drawn here, at a default SteadyTime, rather than through the scheduler.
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

namespace {

std::optional<double> parseNumber(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "" fails (end stays at the start), and so does "12px" (end
  // points at 'p'); "1.5" gives 1.5.
  if (end == text.c_str() || *end)
    return std::nullopt;
  return v;
}

}  // namespace

std::optional<Size> parseScreenSize(std::string_view text) {
  const size_t x = text.find('x');
  if (x == std::string_view::npos)
    return std::nullopt;
  const std::optional<double> w = parseNumber(std::string(text.substr(0, x)));
  const std::optional<double> h = parseNumber(std::string(text.substr(x + 1)));
  // The negated comparisons also reject NaN. For example, "800x600" gives {800, 600}, while
  // "0x600", "800x" and "20000x10" give none.
  if (!w || !h || !(*w > 0) || !(*h > 0) || *w > 16384 || *h > 16384)
    return std::nullopt;
  return Size{*w, *h};
}

std::optional<double> parsePixelRatio(std::string_view text) {
  const std::optional<double> r = parseNumber(std::string(text));
  // The accepted range is (0, 8]: "2" passes, while "0", "9" and "nan" fail.
  if (!r || !(*r > 0) || *r > 8)
    return std::nullopt;
  return r;
}

}  // namespace zivo::ui
