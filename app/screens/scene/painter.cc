/*
 * Paints the connection scene in units of a 240th of the width: a glow over the hole, a ground
 * strip, and a mound with a hole the mascot rises from, plus a tunnel and a runner along it as the
 * level climbs. The painter's level drives the stages. From 0 to 1 the figure sinks into the hole,
 * from 0.7 to 1 the tunnel fades in, from 1 to 2 the runner travels the tunnel, and near 2 dots
 * flow through it. While pulse lies strictly between 0 and 1, paint instead slides two bare mounds
 * past each other under a mask that fades the sides, with a hopping mascot in front. phase drives
 * every looping motion.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "app/screens/scene/scene.h"
#include "app/screens/theme/glow.h"
#include "app/screens/theme/theme.h"
#include "toolkit/ui/curves.h"
#include "toolkit/ui/path.h"

namespace zivo::screens {

using namespace ui;
using app::ConnState;

namespace {

constexpr double kPi = std::numbers::pi;

constexpr Color kClaws = Color::rgb(0xE9E1D3);
constexpr Color kCrown = Color::rgb(0xF5C542);
constexpr Color kCrownBand = Color::rgb(0xD9A21B);
constexpr Color kJewel = Color::rgb(0xE5484D);
constexpr Color kBlack = Color::rgb(0x000000);

// Opacities replace the colour's own.
Color at(Color c, double opacity) {
  return c.atOpacity(opacity * 100);
}

double clamp01(double v) {
  return std::clamp(v, 0.0, 1.0);
}

Paint roundStroke(Color c, double width) {
  return Paint::stroke(c, width, StrokeCap::round);
}

Color accentFor(ConnState s) {
  // Green only when connected; every other state uses the accent.
  return s == ConnState::connected ? kConnectedGreen : kAccent;
}
Color soilFor(bool dark) {
  return Color::rgb(dark ? 0x6A533E : 0x8A6A4C);
}
Color darkSoilFor(bool dark) {
  return Color::rgb(dark ? 0x4E3C2C : 0x6E5238);
}

// Down from the hole, bending into the straight run under the ground.
Path tunnelPath(const SceneUnits& g, double x) {
  // Starts 4u under the hole's centre, curves down to a floor 24u below the ground 28u to the
  // right, then runs straight on to 104u right of x. At u = 1 it ends at (x + 104, groundY + 24),
  // where the exit hole is drawn.
  const double u = g.u, floor = g.groundY + 24 * u;
  Path p;
  p.moveTo({x, g.holeY + 4 * u});
  p.quadTo({x + 2 * u, floor}, {x + 28 * u, floor});
  p.lineTo({x + 104 * u, floor});
  return p;
}

}  // namespace

// The level each state settles at. At 0 the figure stands out of the hole, at 0.6 it is part-way
// down with no tunnel, and at 2 the figure is gone and the tunnel fully shown; error looks like
// disconnected.
double levelForState(ConnState state) {
  switch (state) {
    case ConnState::connecting:
      return 0.6;
    case ConnState::connected:
      return 2.0;
    case ConnState::disconnected:
    case ConnState::error:
      break;
  }
  return 0;
}

SceneUnits SceneUnits::of(Size size) {
  SceneUnits g;
  g.width = size.width;
  g.height = size.height;
  // A 300 by 300 box gives u = 1.25, ground at 222 and the hole 37.5 above it at 184.5; every
  // length below scales with u.
  g.u = size.width / 240;
  g.cx = size.width / 2;
  g.groundY = 0.74 * size.height;
  g.holeY = g.groundY - 30 * g.u;
  return g;
}

void ConnectionScenePainter::paint(Canvas& c, Size size) const {
  // The negated tests also turn away NaN sizes.
  if (!(size.width > 0) || !(size.height > 0))
    return;
  const SceneUnits g = SceneUnits::of(size);
  const double u = g.u, cx = g.cx;
  const Color accent = accentFor(state);

  // The glow reaches 100u below the hole, past the box's bottom: it fades out under the ground.
  paintGlow(c, {cx, g.holeY}, 100 * u, at(accent, 0.22), g.groundY, g.height);
  c.drawRRect(
      {Rect::fromLTRB(cx - 110 * u, g.groundY, cx + 110 * u, g.groundY + 5 * u), Radii::all(3 * u)},
      Paint::fill(darkSoilFor(darkTheme)));

  // A pulse of 0, of 1, outside them or NaN shows the plain scene; only a pulse strictly between
  // them plays the change.
  if (!(pulse > 0 && pulse < 1)) {
    paintDigScene(c, g, cx, false);
    return;
  }

  // The server change: the old mound slides out, the new one in, both faded out towards the
  // sides by a mask over the layer, and the runner between them in front.
  const double e = kEaseInOut(pulse);
  const Rect r = Rect::fromLTRB(cx - 118 * u, 0, cx + 118 * u, g.height);
  {
    // The layer needs only the band the bare mounds stand in (nothing of them is drawn above
    // their top or below the ground), on whole pixels: a clip off the pixel grid sends every
    // drawing in it through a mask, and a layer of the whole height costs a fresh image of
    // megabytes per frame at ratio 2. The mask is clear at R's edges, so the picture is the
    // same but for rounding.
    CanvasSaver layer(c,
                      Rect::fromLTRB(std::floor(r.left()), std::floor(g.groundY - 38 * u),
                                     std::ceil(r.right()), std::ceil(g.groundY)),
                      1);
    // With e = 0.5 and direction 1, the old mound is 75u left and the new one 75u right, both at
    // opacity 0.7. At e = 1 the new one sits in the centre at full opacity and the old one is 150u
    // away at 0.4. Both are bare, so only mounds and holes show.
    paintFaded(c, 1 - 0.6 * e, [&] { paintDigScene(c, g, cx - direction * e * 150 * u, true); });
    paintFaded(c, 0.4 + 0.6 * e,
               [&] { paintDigScene(c, g, cx + direction * (1 - e) * 150 * u, true); });
    // dstIn keeps the layer only where the mask is opaque: clear over the outer tenth on each
    // side, ramping up to full between 35% and 65% of R's width.
    c.drawRect(
        r.inflated(4 * u),
        Paint{.gradient =
                  LinearGradient{
                      {r.left(), 0},
                      {r.right(), 0},
                      {{0.1, at(kBlack, 0)}, {0.35, kBlack}, {0.65, kBlack}, {0.9, at(kBlack, 0)}}},
              .blend = BlendMode::dstIn});
  }
  // The hopper stands at the centre at both ends of the change and swings 22u towards the
  // direction at halfway; its distance e·150u sets the stride.
  paintHopper(c, g, cx + direction * std::sin(kPi * e) * 22 * u, g.groundY, e * 150 * u);
}

void ConnectionScenePainter::paintDigScene(Canvas& c, const SceneUnits& g, double x,
                                           bool bare) const {
  const double u = g.u, gY = g.groundY, hY = g.holeY;
  // Bare mounds skip the tunnel and keep the figure fully down (rise 1), which also skips drawing
  // it. At level 0.85 the tunnel is half shown.
  const double tunnel = bare ? 0 : clamp01((level - 0.7) / 0.3);
  const double rise = bare ? 1 : clamp01(level);
  // Digging while connecting, or while the level is still moving below 1, that is, while the
  // figure is still going down.
  const bool digging = state == ConnState::connecting || (levelAnimating && level < 1);
  const Color accent = accentFor(state), soil = soilFor(darkTheme),
              darkSoil = darkSoilFor(darkTheme);

  if (tunnel > 0) {
    const Path path = tunnelPath(g, x);
    c.drawPath(path, roundStroke(at(accent, 0.26 * tunnel), 15 * u));
    c.drawCircle({x + 104 * u, gY + 24 * u}, 8.5 * u, Paint::fill(at(kMascotHole, tunnel)));
    if (state == ConnState::connected && level > 1.95) {
      const PathMeasure measure(path);
      for (int i = 0; i < 4; ++i) {
        // Four dots a quarter of the path apart move along it with phase and fade at both ends
        // through sin(πm).
        const double m = std::fmod(i / 4.0 + phase, 1.0);
        c.drawCircle(measure.at(m * measure.length()).point, 2.6 * u,
                     Paint::fill(at(accent, std::sin(kPi * m) * 0.9 * tunnel)));
      }
    }
  }

  // The mound stands on the ground strip. Where the ground line falls inside a pixel, the two
  // shapes' anti-aliased edges would each cover only their part of that row and let the
  // background through between them: a strip of ground under the mound fills the row first.
  c.drawRect(Rect::fromLTRB(x - 64 * u, gY - 1, x + 64 * u, gY + 1), Paint::fill(darkSoil));
  // The upper half of a 136u by 76u ellipse centred on the ground line.
  c.drawArc(Rect::around({x, gY}, 136 * u, 76 * u), kPi, kPi, false, Paint::fill(soil));
  static constexpr std::array<std::array<double, 2>, 6> kClods = {
      {{-40, -10}, {-22, -24}, {30, -16}, {46, -6}, {8, -8}, {-52, -3}}};
  for (const auto& [a, b] : kClods)
    c.drawCircle({x + a * u, gY + b * u}, 2.2 * u, Paint::fill(darkSoil));
  const Rect hole = Rect::around({x, hY}, 54 * u, 15 * u);
  c.drawOval(hole, Paint::fill(kMascotHole));

  // The clip keeps only what lies above the hole's centre, so the figure sinks into the hole. At
  // rise 0 its top is 66u above that centre; at rise 1 it is 14u below, wholly clipped away.
  if (rise < 1) {
    CanvasSaver saver(c);
    c.clipRect(Rect::fromLTRB(0, 0, g.width, hY));
    const double shake = digging ? std::sin(12 * kPi * phase) * 1.5 * u : 0;
    // Breathes only at rest with the figure up, neither digging nor animating.
    const double breath =
        !levelAnimating && rise < 0.05 && !digging ? std::sin(2 * kPi * phase) * 1.6 * u : 0;
    paintRisingFigure(c, g, x + shake, hY - 66 * u + 80 * u * rise + breath, digging);
  }

  // The lower rim is drawn after the figure, so the hole's front edge covers the figure's bottom.
  c.drawArc(hole, 0, kPi, false, Paint::stroke(soil, 5 * u));

  // The runner shows only between levels 1 and 2, at fraction level − 1 along the tunnel, clipped
  // below the ground strip's lower edge.
  if (!bare && level > 1 && level < 2) {
    CanvasSaver saver(c);
    c.clipRect(Rect::fromLTRB(0, gY + 5 * u, g.width, g.height));
    paintTunnelRunner(c, g, x, level - 1);
  }

  if (digging && rise < 0.95) {
    for (int i = 0; i < 8; ++i) {
      // Eight clods thrown at twice phase's speed on alternating sides, to heights of 40, 50 or
      // 60u, shrinking from 3.2u to 1.6u and fading to 0.3 of their colour as they fly.
      const double m = std::fmod(i / 8.0 + 2 * phase, 1.0);
      const int k = i % 3;
      const double s = i % 2 == 1 ? -1 : 1;
      c.drawCircle({x + s * (52 * m + 12) * u, hY - std::sin(kPi * m) * (10 * k + 40) * u},
                   (3.2 - 1.6 * m) * u, Paint::fill(at(k != 0 ? soil : darkSoil, 1 - 0.7 * m)));
    }
  }
}

void ConnectionScenePainter::paintRisingFigure(Canvas& c, const SceneUnits& g, double x, double y,
                                               bool digging) const {
  const double u = g.u;
  c.drawRRect({Rect::fromLTRB(x - 25 * u, y, x + 25 * u, y + 82 * u),
               Radii{25 * u, 25 * u, 12 * u, 12 * u}},
              Paint::fill(kMascotFur));
  c.drawOval(Rect::around({x, y + 30 * u}, 30 * u, 26 * u), Paint::fill(kMascotFace));

  const double e = y + 22 * u;
  // Squinting lines while digging, dots under sloped brows on error, plain dots otherwise; the
  // smile below needs the same case as the plain dots.
  if (digging) {
    const Paint p = roundStroke(kMascotEyes, 1.8 * u);
    c.drawLine({x - 11 * u, e}, {x - 6 * u, e + u}, p);
    c.drawLine({x + 11 * u, e}, {x + 6 * u, e + u}, p);
  } else if (state == ConnState::error) {
    c.drawCircle({x - 8.5 * u, e + u}, 2.2 * u, Paint::fill(kMascotEyes));
    c.drawCircle({x + 8.5 * u, e + u}, 2.2 * u, Paint::fill(kMascotEyes));
    const Paint p = roundStroke(kMascotEyes, 1.6 * u);
    c.drawLine({x - 12 * u, e - 4 * u}, {x - 5 * u, e - 6.5 * u}, p);
    c.drawLine({x + 12 * u, e - 4 * u}, {x + 5 * u, e - 6.5 * u}, p);
  } else {
    c.drawCircle({x - 8.5 * u, e}, 2.4 * u, Paint::fill(kMascotEyes));
    c.drawCircle({x + 8.5 * u, e}, 2.4 * u, Paint::fill(kMascotEyes));
  }

  c.drawOval(Rect::around({x, y + 33 * u}, 13 * u, 9 * u), Paint::fill(kMascotPink));
  const Paint whisker = roundStroke(kMascotWhiskers, 1.1 * u);
  for (const double k : {-2.0, 2.0}) {
    c.drawLine({x - 8 * u, y + 33 * u + k * u}, {x - 22 * u, y + 33 * u + 2.2 * k * u}, whisker);
    c.drawLine({x + 8 * u, y + 33 * u + k * u}, {x + 22 * u, y + 33 * u + 2.2 * k * u}, whisker);
  }
  if (!digging && state != ConnState::error)
    c.drawArc(Rect::around({x, y + 38 * u}, 9 * u, 6 * u), 0.35, kPi - 0.7, false,
              roundStroke(kMascotHole, 1.6 * u));

  paintCrown(c, u, {x, y});

  const double wave = std::sin(6 * kPi * phase);
  // One paw on each side. While digging they move opposite ways (s times the wave) and turn with
  // it, three cycles per unit of phase.
  for (const double s : {-1.0, 1.0}) {
    const double lift = digging ? s * wave * 6 * u : 0;
    const double turn = digging ? 0.4 * wave : 0;
    CanvasSaver saver(c);
    c.translate(x + 21 * u * s, y + 52 * u - lift);
    c.rotate(0.35 * s + turn);
    c.drawOval(Rect::around({0, 0}, 17 * u, 12 * u), Paint::fill(kMascotPink));
    const Paint claw = roundStroke(kClaws, 1.6 * u);
    for (const double k : {-4.5, 0.0, 4.5})
      c.drawLine({k * u, -5 * u}, {1.1 * k * u, -9 * u}, claw);
  }
}

// Static and scaled by v rather than u, so the hopper can draw it at 0.8u. It sits 4v right of and
// 1v below the given point, tilted 0.12 radians, with a 26v base and a middle point 15v high.
void ConnectionScenePainter::paintCrown(Canvas& c, double v, Point at) {
  CanvasSaver saver(c);
  c.translate(at.x + 4 * v, at.y + v);
  c.rotate(0.12);
  Path crown;
  crown.moveTo({-13 * v, 0})
      .lineTo({-13 * v, -11.25 * v})
      .lineTo({-6.5 * v, -4.5 * v})
      .lineTo({0, -15 * v})
      .lineTo({6.5 * v, -4.5 * v})
      .lineTo({13 * v, -11.25 * v})
      .lineTo({13 * v, 0})
      .close();
  c.drawPath(crown, Paint::fill(kCrown));
  c.drawRect(Rect::fromLTRB(-13 * v, -3.5 * v, 13 * v, 0), Paint::fill(kCrownBand));
  for (const Point tip : {Point{-13 * v, -11.25 * v}, Point{0, -15 * v}, Point{13 * v, -11.25 * v}})
    c.drawCircle(tip, 2 * v, Paint::fill(kCrown));
  c.drawCircle({0, -1.8 * v}, 1.6 * v, Paint::fill(kJewel));
}

void ConnectionScenePainter::paintTunnelRunner(Canvas& c, const SceneUnits& g, double x,
                                               double p) const {
  const double u = g.u;
  const PathMeasure measure(tunnelPath(g, x));
  const PathPosition where = measure.at(p * measure.length());
  // o fades the runner in over the first 8% of the tunnel and out over the last 12%, where f also
  // shrinks it to 0.75. At p = 0.94, tail is 0.5, so o is 0.5 and f is 0.875.
  const double tail = clamp01((1 - p) / 0.12);
  const double o = std::min(clamp01(p / 0.08), tail);
  const double f = 0.75 + 0.25 * tail;
  const double b = std::sin(10 * kPi * phase);

  CanvasSaver saver(c);
  c.translate(where.point.x, where.point.y + 1.2 * b * u);
  c.rotate(where.angle());
  if (state != ConnState::connected) {
    // Back towards the hole, still upright.
    c.rotate(kPi);
    c.scale(1, -1);
  }
  c.scale(f, f);
  c.drawOval(Rect::around({0, 0}, 26 * u, 14 * u), Paint::fill(at(kMascotFur, o)));
  c.drawOval(Rect::around({13 * u, 0.5 * u}, 6.5 * u, 4.8 * u), Paint::fill(at(kMascotPink, o)));
  c.drawCircle({6.5 * u, -2.8 * u}, 1.3 * u, Paint::fill(at(kMascotEyes, o)));
  c.drawOval(Rect::around({(5 + 2.5 * b) * u, 6.5 * u}, 6 * u, 3.4 * u),
             Paint::fill(at(kMascotPink, o)));
  c.drawOval(Rect::around({(-6 - 2.5 * b) * u, 6.5 * u}, 6 * u, 3.4 * u),
             Paint::fill(at(kMascotPink, o)));
}

void ConnectionScenePainter::paintHopper(Canvas& c, const SceneUnits& g, double x, double y,
                                         double d) const {
  const double u = g.u;
  const double s = std::sin(2 * kPi * d / (30 * u));  // one stride every 30u
  CanvasSaver saver(c);
  // Lifts up to 3u twice per 30u stride, since |s| peaks twice in each cycle.
  c.translate(x, y - 14 * u - 3 * u * std::fabs(s));
  // Mirrored when moving left, so it faces the way it goes.
  if (direction == -1)
    c.scale(-1, 1);
  // The back leg is drawn first and the front leg last, after body and face, so one leg lies
  // behind the body and the other in front.
  c.drawOval(Rect::around({(-12 - 5 * s) * u, 11 * u}, 11 * u, 6 * u), Paint::fill(kMascotPink));
  c.drawOval(Rect::around({0, 0}, 52 * u, 28 * u), Paint::fill(kMascotFur));
  c.drawOval(Rect::around({14 * u, -u}, 20 * u, 16 * u), Paint::fill(kMascotFace));
  c.drawOval(Rect::around({27 * u, u}, 11 * u, 8 * u), Paint::fill(kMascotPink));
  c.drawCircle({15 * u, -6 * u}, 2.2 * u, Paint::fill(kMascotEyes));
  c.drawOval(Rect::around({(12 + 5 * s) * u, 11 * u}, 11 * u, 6 * u), Paint::fill(kMascotPink));
  // The crown is placed in the already moved and mirrored space, so it follows the hop and the
  // turn.
  c.translate(-2 * u, -u);
  paintCrown(c, 0.8 * u, {8 * u, -14 * u});
}

}  // namespace zivo::screens
