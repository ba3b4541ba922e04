/*
 * Draws the program's icon as ARGB pixels and stamps a status dot on it. ProgramIcon paints a
 * rounded square and a Z with the toolkit's canvas, then copies the surface out pixel by pixel.
 * MakeBadgeIcon starts from that image and blends a dot ringed in a dark colour into its lower
 * right corner, with the fill picked by DotColor from the state string.
 */
#include <algorithm>
#include <cmath>

#include "desktop/tray/tray_icon.h"
#include "toolkit/ui/cairo_canvas.h"
#include "toolkit/ui/path.h"

namespace zivo::desktop {

window::IconImage ProgramIcon(int size) {
  // Starts as size*size zero pixels, which are fully transparent; this buffer is returned as it is
  // when no surface can be drawn on.
  window::IconImage icon{size, std::vector<std::uint32_t>(static_cast<std::size_t>(size) * size, 0)};
  auto image = ui::ImageSurface::create({double(size), double(size)}, 1);
  if (!image || size <= 0)
    return icon;
  {
    // Scoped so the canvas is destroyed before the surface's pixels are read back below.
    ui::CairoCanvas canvas(*image);
    const double s = size;
    // A rounded square in the brand blue, lighter at the top, and a bold white Z that still
    // reads at 16 pixels.
    ui::Paint fill = ui::Paint::fill(ui::Color::rgb(0x2A5BD7));
    fill.gradient = ui::LinearGradient{{0, 0},
                                       {0, s},
                                       {{0, ui::Color::rgb(0x4C8DFF)}, {1, ui::Color::rgb(0x2A5BD7)}}};
    canvas.drawRRect(ui::RRect{ui::Rect{0, 0, s, s}, ui::Radii::all(s * 0.22)}, fill);
    ui::Path z;
    z.moveTo({s * 0.30, s * 0.30});
    z.lineTo({s * 0.70, s * 0.30});
    z.lineTo({s * 0.30, s * 0.70});
    z.lineTo({s * 0.70, s * 0.70});
    // The stroke is 12% of the size but at least 1.5 pixels: 1.92 at 16 pixels, 7.68 at 64.
    ui::Paint stroke = ui::Paint::stroke(ui::Color::rgb(0xFFFFFF), std::max(1.5, s * 0.12),
                                         ui::StrokeCap::round);
    stroke.join = ui::StrokeJoin::round;
    canvas.drawPath(z, stroke);
  }
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      icon.argb[static_cast<std::size_t>(y) * size + x] = image->pixel(x, y).argb();
  return icon;
}

std::uint32_t DotColor(const std::string& state) {
  if (state == "on")
    return 0x3DD68C;
  if (state == "connecting" || state == "paused")
    return 0xF5B731;
  if (state == "error")
    return 0xF0554B;
  return 0x8A8F98;
}

window::IconImage MakeBadgeIcon(const std::string& state, int size) {
  window::IconImage icon = ProgramIcon(size);
  const std::uint32_t dot = DotColor(state);
  constexpr std::uint32_t kRing = 0x14161A;  // RGB 20, 22, 26
  const double w = size, h = size;
  // The ring width r and dot radius d scale with the size. At size 32, r = 2 and d = 7.68, so the
  // centre lies at 32 - 7.68 - 2 = 22.32 on both axes.
  const double r = std::max(1.0, w * 0.0625);
  const double d = w * 0.24;
  const double cx = w - d - r, cy = h - d - r;
  auto channel = [](std::uint32_t rgb, int shift) { return double((rgb >> shift) & 0xFF); };
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double dist = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      // a is the coverage of the whole disc of radius r + d, and s that of the inner dot of radius
      // d. Each fades over one pixel at the edge; pixels outside the disc are left as they are.
      const double a = std::clamp(r + d - dist + 0.5, 0.0, 1.0);
      if (a <= 0)
        continue;
      const double s = std::clamp(d - dist + 0.5, 0.0, 1.0);
      std::uint32_t& px = icon.argb[static_cast<std::size_t>(y) * size + x];
      const double p = (px >> 24) / 255.0;
      // The badge is laid over the existing pixel at coverage a, and each colour is divided back
      // by the resulting alpha, so pixels stay straight rather than premultiplied.
      const double alpha = (1 - a) * p + a;
      std::uint32_t out = static_cast<std::uint32_t>(alpha * 255 + 0.5) << 24;
      for (int shift : {16, 8, 0}) {
        const double badge = s * channel(dot, shift) + (1 - s) * channel(kRing, shift);
        const double own = channel(px, shift);
        const double v = alpha == 0 ? 0 : (own * p * (1 - a) + badge * a) / alpha;
        out |= static_cast<std::uint32_t>(std::clamp(v, 0.0, 255.0)) << shift;
      }
      px = out;
    }
  }
  return icon;
}

}  // namespace zivo::desktop
