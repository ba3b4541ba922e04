#include "app/screens/theme/glow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "toolkit/ui/cairo_canvas.h"

namespace zivo::screens {
namespace {

using ui::Color;

// A glow of radius 50 around (60, 40) in a box 120 wide and `height` high, at ratio 1.
ui::ImageSurface glowIn(double height, bool faded) {
  auto image = ui::ImageSurface::create({120, height}, 1);
  EXPECT_TRUE(image.has_value());
  {
    ui::CairoCanvas c(*image);
    c.clipRect(ui::Rect::fromLTRB(0, 0, 120, height));
    const Color inner = Color::rgb(0x2EBD7A).atOpacity(30);
    if (faded)
      paintGlow(c, {60, 40}, 50, inner, 60, height);
    else
      c.drawCircle({60, 40}, 50,
                   ui::Paint{.gradient = ui::RadialGradient{
                                 {60, 40}, 50, {{0, inner}, {1, inner.atOpacity(0)}}}});
  }
  return std::move(*image);
}

int maxAlphaOfRow(const ui::ImageSurface& image, int y) {
  int most = 0;
  for (int x = 0; x < image.width(); ++x)
    most = std::max<int>(most, image.pixel(x, y).alpha());
  return most;
}

TEST(Glow, FadesOutAboveTheBottomItWouldBeCutAt) {
  // The disc reaches 90; the box ends at 75, where the plain disc still shows a line of colour.
  const ui::ImageSurface plain = glowIn(75, false), faded = glowIn(75, true);
  ASSERT_GT(maxAlphaOfRow(plain, 74), 8);
  EXPECT_LE(maxAlphaOfRow(faded, 74), 1);
  // Above the fade it is the plain disc; inside the fade, weaker row by row, without a step: the
  // fade takes at most a few levels a row, where the cut took more than eight at once.
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 120; x += 7)
      ASSERT_LE(std::abs(plain.pixel(x, y).alpha() - faded.pixel(x, y).alpha()), 1)
          << x << "," << y;
  for (int y = 60; y < 75; ++y) {
    EXPECT_LE(faded.pixel(60, y).alpha(), plain.pixel(60, y).alpha() + 1) << y;
    EXPECT_LE(std::abs(faded.pixel(60, y).alpha() - faded.pixel(60, y - 1).alpha()), 6) << y;
  }
}

TEST(Glow, ADiscThatFitsIsPaintedPlain) {
  const ui::ImageSurface plain = glowIn(100, false), faded = glowIn(100, true);
  for (int y = 0; y < 100; y += 3)
    for (int x = 0; x < 120; x += 3)
      ASSERT_EQ(plain.pixel(x, y), faded.pixel(x, y)) << x << "," << y;
}

}  // namespace
}  // namespace zivo::screens
