/*
 * Draws the app's vector pictures. Country flags are built from rectangles, circles, lines and
 * rotated ovals sized in fractions of the canvas. The mascot head is drawn on a fixed 76-unit
 * design grid. FlagPainter::paint matches the code through a chain of comparisons that must name
 * the same countries as kFlags, since LocationIcon asks hasPaintedFlag, which reads kFlags,
 * whether to show a flag or a globe. pingLevel sorts a round trip into bands, which PingChip turns
 * into a colour and a count of lit bars.
 */
#include "app/screens/art/art.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <numbers>

#include "app/screens/theme/format.h"
#include "app/screens/theme/theme.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

using namespace ui;

namespace {

constexpr double kPi = std::numbers::pi;
// The countries with a drawing in FlagPainter::paint, by upper-case code. A code added here
// without a branch there would be promised a flag by hasPaintedFlag and then get the grey field.
constexpr std::array<std::string_view, 11> kFlags = {"FI", "LT", "NL", "DE", "GB", "EE",
                                                     "LV", "HK", "JP", "US", "SG"};

Paint fill(std::uint32_t rgb) {
  return Paint::fill(Color::rgb(rgb));
}

// n equal horizontal bands from the top; each a hair taller so no seam shows between them.
void stripes(Canvas& c, Size s, std::initializer_list<std::uint32_t> colours) {
  // With three colours on a 30x20 canvas, band i starts at 20·i/3 and is 20·(1/3 + 0.01) = 6.86667
  // tall. Each band therefore reaches 0.2 past the next band's top, and the next band, drawn
  // later, covers the overlap.
  const double n = static_cast<double>(colours.size());
  int i = 0;
  for (std::uint32_t colour : colours) {
    c.drawRect({0, s.height * i / n, s.width, s.height * (1 / n + 0.01)}, fill(colour));
    ++i;
  }
}

// (x, y, width, height) as fractions of the size.
void band(Canvas& c, Size s, double x, double y, double w, double h, std::uint32_t colour) {
  c.drawRect({s.width * x, s.height * y, s.width * w, s.height * h}, fill(colour));
}

// Direction of the k-th of five points spaced 72° apart, starting at -90°. With y growing
// downward, k = 0 points straight up, so the five points form an upright pentagon around whatever
// centre they are added to.
double angle(int k) {
  return k * 2 * kPi / 5 - kPi / 2;
}

// Layers in paint order: the blue field, then white diagonals 0.2 of the height wide, then
// narrower red ones over them, then the white cross, and last the red cross. Each layer covers the
// one before, so reordering the calls changes the flag.
void paintGB(Canvas& c, Size s) {
  const double w = s.width, h = s.height;
  band(c, s, 0, 0, 1, 1, 0x012169);
  for (auto [colour, width] : {std::pair{0xFFFFFFu, 0.2}, std::pair{0xC8102Eu, 0.07}}) {
    const Paint p = Paint::stroke(Color::rgb(colour), width * h);
    c.drawLine({0, 0}, {w, h}, p);
    c.drawLine({w, 0}, {0, h}, p);
  }
  band(c, s, 0, 0.33, 1, 0.34, 0xFFFFFF);
  band(c, s, 0.4, 0, 0.2, 1, 0xFFFFFF);
  band(c, s, 0, 0.4, 1, 0.2, 0xC8102E);
  band(c, s, 0.44, 0, 0.12, 1, 0xC8102E);
}

// Thirteen alternating stripes, red at even j, start 1/13 ≈ 0.0769 apart but are 0.0819 tall, so
// neighbours overlap. The blue canton covers 0.4 of the width and the top seven stripes (7/13 ≈
// 0.5385). A 4 by 5 grid of dots, spaced 0.08 across and 0.13 down, sits on the canton.
void paintUS(Canvas& c, Size s) {
  for (int j = 0; j < 13; ++j)
    band(c, s, 0, j / 13.0, 1, 0.0819231, j % 2 == 0 ? 0xB22234 : 0xFFFFFF);
  band(c, s, 0, 0, 0.4, 0.5384615, 0x3C3B6E);
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 5; ++col)
      c.drawCircle({(0.04 + 0.08 * col) * s.width, (0.07 + 0.13 * r) * s.height}, 0.022 * s.height,
                   fill(0xFFFFFF));
}

void paintHK(Canvas& c, Size s) {
  const double h = s.height;
  band(c, s, 0, 0, 1, 1, 0xDE2910);
  for (int k = 0; k < 5; ++k) {
    const double a = angle(k);
    // Each petal is centred 0.14 of the height from the middle along angle(k) and turned so its
    // long axis points outward. The translate and rotate happen inside this saver's scope, so each
    // petal starts from the canvas's own coordinates.
    CanvasSaver saver(c);
    c.translate(s.width / 2 + 0.14 * h * std::cos(a), h / 2 + 0.14 * h * std::sin(a));
    c.rotate(a + kPi / 2);
    c.drawOval({-0.08 * h, -0.15 * h, 0.16 * h, 0.3 * h}, fill(0xFFFFFF));
  }
}

void paintSG(Canvas& c, Size s) {
  const double w = s.width, h = s.height;
  // Red over white halves. A white disc and then a red one shifted 0.05 of the width to the right
  // leave a white crescent. Five small dots around (0.32w, 0.25h) make the stars.
  stripes(c, s, {0xEF3340, 0xFFFFFF});
  c.drawCircle({0.2 * w, 0.25 * h}, 0.17 * h, fill(0xFFFFFF));
  c.drawCircle({0.25 * w, 0.25 * h}, 0.16 * h, fill(0xEF3340));
  for (int k = 0; k < 5; ++k) {
    const double a = angle(k);
    c.drawCircle({0.32 * w + 0.09 * h * std::cos(a), 0.25 * h + 0.09 * h * std::sin(a)}, 0.03 * h,
                 fill(0xFFFFFF));
  }
}

}  // namespace

bool hasPaintedFlag(std::string_view code) {
  return std::find(kFlags.begin(), kFlags.end(), code) != kFlags.end();
}

// Any code not matched below, including lower-case or empty codes, ends in the grey field.
void FlagPainter::paint(Canvas& c, Size s) const {
  if (code == "FI") {
    band(c, s, 0, 0, 1, 1, 0xFFFFFF);
    band(c, s, 0.2777778, 0, 0.1666667, 1, 0x002F6C);
    band(c, s, 0, 0.3636364, 1, 0.2727273, 0x002F6C);
  } else if (code == "LT") {
    stripes(c, s, {0xFDB913, 0x006A44, 0xC1272D});
  } else if (code == "NL") {
    stripes(c, s, {0xAE1C28, 0xFFFFFF, 0x21468B});
  } else if (code == "DE") {
    stripes(c, s, {0x000000, 0xDD0000, 0xFFCE00});
  } else if (code == "EE") {
    stripes(c, s, {0x0072CE, 0x000000, 0xFFFFFF});
  } else if (code == "LV") {
    band(c, s, 0, 0, 1, 1, 0x9E3039);
    band(c, s, 0, 0.4, 1, 0.2, 0xFFFFFF);
  } else if (code == "JP") {
    band(c, s, 0, 0, 1, 1, 0xFFFFFF);
    c.drawCircle({s.width / 2, s.height / 2}, 0.3 * s.height, fill(0xBC002D));
  } else if (code == "GB") {
    paintGB(c, s);
  } else if (code == "US") {
    paintUS(c, s);
  } else if (code == "HK") {
    paintHK(c, s);
  } else if (code == "SG") {
    paintSG(c, s);
  } else {
    // The grey field is 1.01 of the width, so on a 30x20 canvas it is recorded as 30.3 wide.
    band(c, s, 0, 0, 1.01, 1, 0x9E9E9E);
  }
}

void MascotBadgePainter::paint(Canvas& c, Size s) const {
  // One design unit is width/76 pixels. `at` and `oval` shift design points by (-16, -17) before
  // scaling, so the eye at (46.5, 48) lands at (30.5, 31) on a 76-wide canvas and at (15.25, 15.5)
  // on a 38-wide one. The canvas height is never read.
  const double k = s.width / 76;
  const auto at = [k](double x, double y) { return Point{k * (x - 16), k * (y - 17)}; };
  const auto oval = [&](double cx, double cy, double w, double h) {
    return Rect{k * (cx - w / 2 - 16), k * (cy - h / 2 - 17), k * w, k * h};
  };
  const auto stroke = [k](std::uint32_t colour, double width) {
    return Paint::stroke(Color::rgb(colour), width * k, StrokeCap::round);
  };
  Path head;
  head.moveTo(at(30, 77))
      .lineTo(at(30, 54))
      .arcTo(24 * k, 26 * k, 0, false, true, at(78, 54))
      .lineTo(at(78, 77))
      .close();
  // Draw order sets what covers what: head and muzzle first, then eyes, whiskers and nose on top,
  // then the ledge across the head's base at y 77, then paws and claws lying over the ledge.
  c.drawPath(head, fill(0x1B1D21));
  c.drawOval(oval(54, 57, 30, 25), fill(0x30343A));
  for (double x : {46.5, 61.5})
    c.drawCircle(at(x, 48), 2.4 * k, Paint::fill(kMascotEyes));
  const Paint whisker = stroke(0x9AA0A8, 1.1);
  c.drawLine(at(47, 59), at(35, 57), whisker);
  c.drawLine(at(47, 61.5), at(35, 64), whisker);
  c.drawLine(at(61, 59), at(73, 57), whisker);
  c.drawLine(at(61, 61.5), at(73, 64), whisker);
  c.drawOval(oval(54, 59.5, 12.4, 8.8), Paint::fill(kMascotPink));
  const Point ledgeFrom = at(19.5, 77), ledgeTo = at(88.5, 82);
  c.drawRRect({Rect::fromLTRB(ledgeFrom.x, ledgeFrom.y, ledgeTo.x, ledgeTo.y), Radii::all(2.5 * k)},
              fill(0x1B1D21));
  const Paint claw = stroke(0xE9E1D3, 1.5);
  for (double x : {39.0, 69.0}) {
    const Point from = at(x - 8.5, 70.7), to = at(x + 8.5, 82.3);
    c.drawOval(Rect::fromLTRB(from.x, from.y, to.x, to.y), Paint::fill(kMascotPink));
    c.drawLine(at(x - 4, 72.5), at(x - 4.5, 69.5), claw);
    c.drawLine(at(x, 71.5), at(x, 68.5), claw);
    c.drawLine(at(x + 4, 72.5), at(x + 4.5, 69.5), claw);
  }
}

ViewRef FlagBadge::build(Place&) const {
  const std::string upper = upperCase(code, {});
  // Three by two: a width of 30 gives a 30x20 flag.
  const Size size{width, width * 2 / 3};
  return Semantics(
      upper, RoundClip(Radii::all(3),
                       Painted([p = FlagPainter{upper}](Canvas& c, Size s) { p.paint(c, s); }, size,
                               nullptr, std::hash<std::string>{}(upper))));
}

ViewRef LocationIcon::build(Place&) const {
  ViewRef glyph;
  if (!server) {
    glyph = Icon("bolt_rounded", 0.58 * size, kAccent);
  } else if (const std::string code = upperCase(server->country, {}); hasPaintedFlag(code)) {
    glyph = FlagBadge(code, 0.63 * size);
  } else {
    // Unlike the other two glyphs, the globe has a fixed size of 20 and does not follow `size`.
    glyph = Icon("public", 20, kAccent);
  }
  return Decorated({.fill = kAccent.atOpacity(14), .radii = Radii::all(0.32 * size)},
                   SizedArea(size, size, Center(std::move(glyph))));
}

PingLevel pingLevel(std::optional<std::int64_t> ms) {
  // Bands: no value is none, up to 99 ms is good, 100 to 249 is fair, and 250 and above is poor.
  // The sign is not checked, so a negative time counts as good.
  if (!ms)
    return PingLevel::none;
  if (*ms <= 99)
    return PingLevel::good;
  if (*ms <= 249)
    return PingLevel::fair;
  return PingLevel::poor;
}

ViewRef PingChip::build(Place& place) const {
  const Theme& th = themeOf(place);
  const PingLevel level = pingLevel(ms);
  Color colour = mutedTextColor(place);
  int lit = 0;
  switch (level) {
    case PingLevel::none:
      break;
    case PingLevel::good:
      colour = kConnectedGreen, lit = 3;
      break;
    case PingLevel::fair:
      colour = kAccent, lit = 2;
      break;
    case PingLevel::poor:
      colour = th.colors.error, lit = 1;
      break;
  }
  const Color faint = dividerColor(place);
  Painted bars(
      [=](Canvas& c, Size) {
        // Bar j is 3.5 wide at x = 5j and 5 + 3.5j tall (5, 8.5, 12). Its top is at 12 - h, so all
        // three rest on the bottom of the 15x12 area. The first `lit` bars take the level's colour
        // and the rest the divider colour.
        for (int j = 0; j < 3; ++j) {
          const double h = 5 + 3.5 * j;
          c.drawRRect({{j * 5.0, 12 - h, 3.5, h}, Radii::all(1.5)},
                      Paint::fill(j < lit ? colour : faint));
        }
      },
      {15, 12});
  // With no value the text is a dash, and the switch above leaves it in the muted colour with no
  // bar lit.
  const std::string text = ms ? std::to_string(*ms) + " ms" : "—";
  return Row({keyed("bars", bars), SizedArea(5, 0),
              Text(text, {.size = 12.5, .weight = 600, .color = colour},
                   {.maxLines = 1, .softWrap = false, .direction = TextDirection::ltr})},
             {.mainSize = MainSize::min});
}

ViewRef AppLogo::build(Place&) const {
  // The fourth argument is a constant 1 here, whereas FlagBadge passes a hash of its code.
  return Decorated({.fill = kAccent, .radii = Radii::all(0.28 * size)},
                   Painted([](Canvas& c, Size s) { MascotBadgePainter{}.paint(c, s); },
                           {size, size}, nullptr, 1));
}

}  // namespace zivo::screens
