#include "app/screens/theme/glow.h"

#include <algorithm>
#include <cmath>

namespace zivo::screens {

using namespace ui;

void paintGlow(Canvas& c, Point centre, double radius, Color inner, double fadeFrom,
               double bottom) {
  const Paint glow{.gradient =
                       RadialGradient{centre, radius, {{0, inner}, {1, inner.atOpacity(0)}}}};
  if (centre.y + radius <= bottom || fadeFrom >= bottom) {
    c.drawCircle(centre, radius, glow);
    return;
  }
  // Whole pixels for the clip and the layer, so neither sends the drawing through a mask; the
  // layer holds only the band that fades.
  const double left = std::floor(centre.x - radius), right = std::ceil(centre.x + radius);
  const double seam = std::floor(fadeFrom), end = std::ceil(bottom);
  {
    CanvasSaver saver(c);
    c.clipRect(Rect::fromLTRB(left, std::floor(centre.y - radius), right, seam));
    c.drawCircle(centre, radius, glow);
  }
  const Rect band = Rect::fromLTRB(left, seam, right, end);
  CanvasSaver layer(c, band, 1);
  c.drawCircle(centre, radius, glow);
  // A smooth step from kept to gone, so the fade shows no edge of its own where it begins.
  const Color black = Color::rgb(0x000000);
  c.drawRect(band, Paint{.gradient = LinearGradient{{0, seam},
                                                    {0, bottom},
                                                    {{0, black},
                                                     {0.25, black.atOpacity(84.375)},
                                                     {0.5, black.atOpacity(50)},
                                                     {0.75, black.atOpacity(15.625)},
                                                     {1, black.atOpacity(0)}}},
                         .blend = BlendMode::dstIn});
}

}  // namespace zivo::screens
