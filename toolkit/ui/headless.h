// Rendering without a display: one frame of a view tree into an image or a PNG file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "toolkit/ui/cairo_canvas.h"
#include "toolkit/ui/tree.h"

namespace zivo::ui {

// Paints the tree's last frame into `image`, which holds the frame before: the damaged areas
// are cleared to transparent and painted again. The painter of a tree that renders to an image.
void paintFrame(const ViewTree& tree, ImageSurface& image, BlurCache& blurs);

// Builds `view` on a screen of `size` at `ratio`, lays it out and paints one frame into a fresh
// (transparent) image. `inspect`, when given, sees the tree after painting. Fails when the fonts
// are not there (initFonts) or the image cannot be made.
base::Result<ImageSurface> renderToImage(const ViewRef& view, Size size, double ratio,
                                         const std::function<void(const ViewTree&)>& inspect = {});

// The same frame written to `path` as a PNG of round(size × ratio) pixels. The same tree gives
// the same bytes.
base::Result<void> renderToPng(const ViewRef& view, Size size, double ratio,
                               const std::string& path);

// The screen of a headless tool's command line: a size "WxH" in logical pixels (each above 0, at
// most 16384) and a device-pixel ratio above 0, at most 8. None for anything else.
std::optional<Size> parseScreenSize(std::string_view text);
std::optional<double> parsePixelRatio(std::string_view text);

}  // namespace zivo::ui
