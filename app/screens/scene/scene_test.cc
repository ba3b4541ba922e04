/*
 * Checks the painter by its drawing commands and pixels, and the live view by its controllers'
 * values on the tester's clock. Painter tests paint into a recording canvas and compare whole
 * command lines or parts of lines, or paint into a Cairo image and read alpha at chosen pixels.
 * VisualTest mounts a ConnectionVisual that borrows the fixture's two notifiers, mounts again with
 * new inputs to reach the view's update, and reads the mounted LiveScene's frame after pumping the
 * clock. The durations asserted here follow visual.cc: level runs of 950 ms per level unit clamped
 * to 250–2200 ms, a 280 ms wait before a server change and a 50 ms idle tick.
 */
#include "app/screens/scene/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "toolkit/ui/cairo_canvas.h"
#include "toolkit/ui/recording_canvas.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {
namespace {

using namespace std::chrono_literals;
using app::ConnState;
using ui::Tester;

// 240 wide, so u = 1: cx 120, ground 148, hole 118.
constexpr ui::Size kUnit{240, 200};

// Paints at the unit size by default, so the coordinates match the hand-worked numbers in the
// tests below; the recorded text holds one command per line, which has() relies on.
std::string recorded(const ConnectionScenePainter& p, ui::Size size = kUnit) {
  ui::RecordingCanvas c;
  p.paint(c, size);
  return c.text();
}

// Wrapping both sides in newlines makes this a whole-line match, so "rrect 95" alone would not
// match a longer rrect line, while mentions() below matches any part of the text.
bool has(const std::string& text, const std::string& line) {
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

bool mentions(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ConnectionScenePainter, NothingWithoutArea) {
  // Zero width, zero height and negative width all count as no area, so nothing at all is
  // recorded, even for a connected frame.
  for (const ui::Size s : {ui::Size{0, 405}, ui::Size{520, 0}, ui::Size{-10, 405}})
    EXPECT_EQ(recorded({.level = 2, .state = ConnState::connected}, s), "")
        << s.width << "x" << s.height;
}

// Positions worked out by hand from the unit lengths; a row fails on the first line it misses.
TEST(ConnectionScenePainter, WhatEachStateShows) {
  // Lines shared by several rows: body is the figure standing out of the hole at phase 0.25, smile
  // is the arc the connecting and error rows must not have, and tunnel is a prefix used only as a
  // part that must be absent.
  const std::string body = "rrect 95,53.6 50x82 radii 25,25,12,12 fill #FF2C2F35";
  const std::string smile = "arc 115.5,88.6 9x6 start 0.35 sweep 2.44159 stroke 1.6 #FF1A1410";
  const std::string tunnel = "path M120,122 Q122,172 148,172 L224,172 stroke 15 #42";
  const std::string clodFlying = "circle 163.2,79.9577 2.24 fill #946E5238";
  struct Row {
    const char* name;
    ConnectionScenePainter p;
    std::vector<std::string> lines;   // present, whole
    std::vector<std::string> absent;  // parts no line has
  };
  const Row rows[] = {
      {"disconnected: out of the hole, breathing and smiling",
       {.phase = 0.25},
       {"circle 120,118 100 fill radial 120,118 100 [#38F0A922@0 #00F0A922@1]",
        "rrect 10,148 220x5 radii 3 fill #FF6E5238",
        "arc 52,110 136x76 start 3.14159 sweep 3.14159 fill #FF8A6A4C",
        "oval 93,110.5 54x15 fill #FF1A1410", "clipRect 0,0 240x118", body,
        "circle 111.5,75.6 2.4 fill #FFF4EFE6", smile + " cap=round", "translate 124,54.6",
        "translate 99,105.6", "rotate -0.35",
        "arc 93,110.5 54x15 start 0 sweep 3.14159 stroke 5 #FF8A6A4C"},
       {tunnel, "#946E5238", "saveLayer"}},
      {"connecting: sunk to the crown, shaking, eyes shut, dirt flying",
       {.level = 0.6, .phase = 0.3, .state = ConnState::connecting},
       {"rrect 93.5734,100 50x82 radii 25,25,12,12 fill #FF2C2F35",
        "line 107.573,122 112.573,123 stroke 1.8 #FFF4EFE6 cap=round", clodFlying,
        "circle 83.3,68.1541 2.44 fill #AA8A6A4C"},
       {"sweep 2.44159", tunnel}},
      {"connected: the tunnel with four dots and no figure",
       {.level = 2, .phase = 0.25, .state = ConnState::connected},
       {"circle 120,118 100 fill radial 120,118 100 [#382EBD7A@0 #002EBD7A@1]",
        "path M120,122 Q122,172 148,172 L224,172 stroke 15 #422EBD7A cap=round",
        "circle 224,172 8.5 fill #FF1A1410", "circle 154.231,172 2.6 fill #E52EBD7A",
        "circle 120,122 2.6 fill #002EBD7A"},
       {"clipRect", "rrect 95"}},
      {"error: worried eyes and brows, no smile",
       {.phase = 0.25, .state = ConnState::error},
       {body, "circle 111.5,76.6 2.2 fill #FFF4EFE6",
        "line 108,71.6 115,69.1 stroke 1.6 #FFF4EFE6 cap=round"},
       {"sweep 2.44159", "2.4 fill #FFF4EFE6"}},
      {"disconnecting at 1.5: the runner crawls back to the hole, no dots",
       {.level = 1.5, .phase = 0.25, .levelAnimating = true},
       {"path M120,122 Q122,172 148,172 L224,172 stroke 15 #42F0A922 cap=round",
        "clipRect 0,153 240x47", "translate 154.231,173.2", "rotate 3.14159", "scale 1,-1",
        "oval -13,-7 26x14 fill #FF2C2F35"},
       {"2.6 fill", "rrect 95"}},
      {"connecting at 1.5: the runner heads for the end, half strength tunnel",
       {.level = 1.5, .phase = 0.25, .state = ConnState::connected, .levelAnimating = true},
       {"translate 154.231,173.2", "oval -13,-7 26x14 fill #FF2C2F35"},
       {"rotate 3.14159", "2.6 fill"}},
      {"server change: two faded mounds in a masked layer, the hopper facing left",
       {.phase = 0.25, .pulse = 0.5, .direction = -1, .state = ConnState::connected},
       {"saveLayer 2,110 236x38 opacity 1", "saveLayer all opacity 0.7",
        "arc 127,110 136x76 start 3.14159 sweep 3.14159 fill #FF8A6A4C",
        "arc -23,110 136x76 start 3.14159 sweep 3.14159 fill #FF8A6A4C",
        "rect -2,-4 244x208 fill linear 2,0 238,0 [#00000000@0.1 #FF000000@0.35 "
        "#FF000000@0.65 #00000000@0.9] dstIn",
        "translate 98,134", "scale -1,1", "translate 11.2,-13.2",
        "path M-10.4,0 L-10.4,-9 L-5.2,-3.6 L0,-12 L5.2,-3.6 L10.4,-9 L10.4,0 Z fill #FFF5C542"},
       {tunnel, "clipRect"}},
      {"server change starting: the old mound in place, the new one 150u aside at 0.4",
       {.pulse = 0.001, .state = ConnState::connected},
       {"saveLayer all opacity 0.999999",
        "arc 51.9997,110 136x76 start 3.14159 sweep 3.14159 fill #FF8A6A4C",
        "saveLayer all opacity 0.400001",
        "arc 202,110 136x76 start 3.14159 sweep 3.14159 fill #FF8A6A4C", "translate 120,134"},
       {}},
  };
  // Each row is painted once at u = 1; a missing line is reported with the row's name and the
  // whole recording, so a failure shows what was drawn instead.
  for (const Row& r : rows) {
    const std::string text = recorded(r.p);
    for (const std::string& l : r.lines)
      EXPECT_TRUE(has(text, l)) << r.name << "\nmissing: " << l << "\n" << text;
    // The glow comes first and fades out below the ground in a layer of its own; what must be
    // absent is absent from the rest, from the ground strip on.
    const std::string scene = text.substr(text.find("rrect 10,148 220x5"));
    for (const std::string& a : r.absent)
      EXPECT_FALSE(mentions(scene, a)) << r.name << "\nunexpected: " << a << "\n" << text;
  }
}

// The dark theme changes the fill of the mound and of the ground strip, while the figure's body
// keeps the same fill as in the light theme.
TEST(ConnectionScenePainter, DarkSoilAndTheSameFigure) {
  const std::string light = recorded({.phase = 0.25});
  const std::string dark = recorded({.phase = 0.25, .darkTheme = true});
  EXPECT_TRUE(has(dark, "arc 52,110 136x76 start 3.14159 sweep 3.14159 fill #FF6A533E"));
  EXPECT_TRUE(has(dark, "rrect 10,148 220x5 radii 3 fill #FF4E3C2C"));
  EXPECT_TRUE(has(dark, "rrect 95,53.6 50x82 radii 25,25,12,12 fill #FF2C2F35"));
  EXPECT_NE(light, dark);
}

// The glow reaches past the bottom of the view's box (0.78 × the width); what the box shows of
// it fades out, so its last row holds nothing that would end in a straight edge.
TEST(ConnectionScenePainter, GlowFadesOutInsideItsBox) {
  for (ConnState state : {ConnState::disconnected, ConnState::connected}) {
    // Height 0.78 × 240 = 187.2, the view's own box, painted with the dark theme, so the last
    // image row read below is the box's bottom.
    const ui::Size size{240, 0.78 * 240};
    auto image = ui::ImageSurface::create(size, 1);
    ASSERT_TRUE(image.has_value());
    {
      ui::CairoCanvas c(*image);
      ConnectionScenePainter{.level = levelForState(state), .state = state, .darkTheme = true}
          .paint(c, size);
    }
    // Highest alpha along the bottom row; allowing 1 of 255 leaves room for a rounding remainder
    // of the fade.
    int most = 0;
    for (int x = 0; x < image->width(); ++x)
      most = std::max<int>(most, image->pixel(x, image->height() - 1).alpha());
    EXPECT_LE(most, 1) << static_cast<int>(state);
  }
}

// Where the ground line falls inside a pixel row, that row under the mound is wholly covered:
// no pale hairline of the background between the mound and the ground strip.
TEST(ConnectionScenePainter, NoSeamBetweenTheMoundAndTheGround) {
  // Sizes and ratios chosen so the ground line lands partway into a pixel row: at 300×234 and
  // ratio 1, u = 1.25 and groundY = 0.74 × 234 = 173.16, a fraction of 0.16; at 437×341 and 1.25
  // it is 252.34 × 1.25 = 315.425.
  struct Row {
    ui::Size size;
    double ratio;
  } rows[] = {{{300, 234}, 1}, {{520, 405}, 1}, {{520, 405}, 2}, {{437, 341}, 1.25}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.size.width << "x" << r.size.height << "@" << r.ratio);
    auto image = ui::ImageSurface::create(r.size, r.ratio);
    ASSERT_TRUE(image.has_value());
    {
      ui::CairoCanvas c(*image);
      ConnectionScenePainter{.phase = 0.25}.paint(c, r.size);
    }
    const SceneUnits g = SceneUnits::of(r.size);
    // The device row holding the ground line; the assert below requires it to fall well inside the
    // row, since a line on a whole-pixel edge leaves no partly covered row to test.
    const int y = static_cast<int>(std::floor(g.groundY * r.ratio));
    ASSERT_GT(g.groundY * r.ratio - y, 0.05) << "the line falls inside a row";
    int least = 255;
    // Scans 50u either side of the centre in device pixels, inside the mound's 136u width, so
    // every pixel checked lies under the mound.
    for (int x = static_cast<int>((g.cx - 50 * g.u) * r.ratio); x < (g.cx + 50 * g.u) * r.ratio;
         ++x)
      least = std::min<int>(least, image->pixel(x, y).alpha());
    EXPECT_EQ(least, 255);
  }
}

// --- the view on the tester's clock ---

struct Inputs {
  // The inputs that differ between mounts; the defaults are no server and index 0.
  ConnState state = ConnState::disconnected;
  std::optional<std::string> id;
  int index = 0;
};

class VisualTest : public ::testing::Test {
 public:
  // A second show gives the mounted visual new inputs, which the server-change and state-change
  // tests rely on; pageShown drives an outer TickerSwitch, the same muting a page that is not
  // shown gives.
  void show(Inputs in, bool pageShown = true) {
    t().mount(ui::TickerSwitch(
        pageShown, ui::Center(ConnectionVisual(in.state, 240, in.id, in.index, &active, &life))));
  }
  // Reads the values the live painter would paint now, through the single Painted node's LiveScene
  // target.
  ConnectionScenePainter now() const {
    auto found = t().one(Tester::findType<ui::Painted>());
    EXPECT_TRUE(found.has_value());
    const auto* live = found->as<ui::Painted>()->painter.target<internal::LiveScene>();
    EXPECT_NE(live, nullptr);
    return live->frame();
  }
  // Frames as a window gives them, every 16 ms.
  void run(base::Duration d) {
    // Pumps in 16 ms steps with a shorter last step, so 1350 ms is 84 full frames and one of 6 ms.
    for (base::Duration spent{}; spent < d; spent += 16ms)
      t().pump(std::min<base::Duration>(16ms, d - spent));
  }
  bool looping() {
    // The phase moves from one frame to the next.
    const double before = now().phase;
    t().pump(16ms);
    return now().phase != before;
  }
  // Nothing asked of the clock or the frames.
  ::testing::AssertionResult still() const {
    // Both checks are needed: a muted scene must leave neither a timer, such as the idle tick or
    // the wait before a server change, nor a frame request from a running controller.
    if (t().clock().PendingTimers() == 0 && !t().tree().frameRequested())
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << t().clock().PendingTimers() << " timers, frame " << t().tree().frameRequested();
  }

  // Replaces the tester and drops the mounted visual; the notifiers are fixture members and keep
  // their last values, so rows that change them reset them first.
  void fresh() { tester_ = std::make_unique<Tester>(ui::Size{400, 400}); }
  Tester& t() const { return *tester_; }

  // Borrowed by every mounted visual; they start active and resumed.
  ui::Notifier<bool> active{true};
  ui::Notifier<LifecycleState> life{LifecycleState::resumed};
  // Declared after the notifiers, so it is destroyed first and the mounted view never outlives
  // what it borrows.
  std::unique_ptr<Tester> tester_ = std::make_unique<Tester>(ui::Size{400, 400});
};

// Created connected, the level controller starts at 2 with no run, and the driver picks the slow
// repeating loop over the idle timer, so the phase moves on frames with no timer pending.
TEST_F(VisualTest, CreatedConnectedStandsAtOnce) {
  show({.state = ConnState::connected, .id = "a"});
  const ConnectionScenePainter p = now();
  EXPECT_EQ(p.level, 2);
  EXPECT_FALSE(p.levelAnimating);
  EXPECT_TRUE(looping());
  EXPECT_EQ(t().clock().PendingTimers(), 0u) << "no idle timer while the dots flow";
}

TEST_F(VisualTest, LevelRunsLastByDistance) {
  struct Row {
    ConnState from, to;
    double fromLevel;
    int ms;
  };
  // Each duration is 950 ms per level unit, clamped to 250–2200: a distance of 0.6 gives 570 ms,
  // 1.4 gives 1330 and 2 gives 1900.
  for (const Row& r : {Row{ConnState::disconnected, ConnState::connecting, 0, 570},
                       Row{ConnState::connecting, ConnState::connected, 0.6, 1330},
                       Row{ConnState::connected, ConnState::disconnected, 2, 1900},
                       Row{ConnState::connected, ConnState::error, 2, 1900},
                       Row{ConnState::error, ConnState::connected, 0, 1900}}) {
    fresh();
    const std::string trace =
        std::string(app::Name(r.from)) + " to " + std::string(app::Name(r.to));
    show({.state = r.from});
    // Three seconds lets any earlier run end, so the level stands at the old state's level before
    // the change.
    t().pump(3s);
    ASSERT_EQ(now().level, r.fromLevel) << trace;
    show({.state = r.to});
    // Two ms short of the duration the level still runs; 4 ms more is past the end, where the
    // level sits exactly on its target.
    t().pump(std::chrono::milliseconds(r.ms - 2));
    EXPECT_TRUE(now().levelAnimating) << trace;
    t().pump(4ms);
    EXPECT_FALSE(now().levelAnimating) << trace;
    EXPECT_EQ(now().level, levelForState(r.to)) << trace;
  }
}

TEST_F(VisualTest, ServerChangeWaitsThenRunsWithTheIndexDirection) {
  struct Row {
    const char* name;
    Inputs before, after;
    bool pulses;
    int direction;
  };
  // Direction is -1 only when the new index is smaller, and an unlisted server's -1 is smaller
  // than any listed index. A change needs an id on both sides that differs, so an id that appears,
  // one that goes, or the same id with a new index shows no change and keeps direction 1.
  const Row rows[] = {
      {"a later server", {ConnState::connected, "a", 2}, {ConnState::connected, "b", 5}, true, 1},
      {"an earlier server",
       {ConnState::connected, "a", 2},
       {ConnState::connected, "b", 1},
       true,
       -1},
      {"an unlisted server",
       {ConnState::disconnected, "a", 0},
       {ConnState::disconnected, "b", -1},
       true,
       -1},
      {"a server appears", {ConnState::connected, {}, 0}, {ConnState::connected, "b", 3}, false, 1},
      {"the server goes", {ConnState::connected, "a", 3}, {ConnState::connected, {}, 0}, false, 1},
      {"the same server", {ConnState::connected, "a", 3}, {ConnState::connected, "a", 1}, false, 1},
  };
  for (const Row& r : rows) {
    fresh();
    show(r.before);
    t().pump(3s);
    show(r.after);
    const ConnectionScenePainter p = now();
    EXPECT_EQ(p.direction, r.direction) << r.name;
    if (!r.pulses) {
      EXPECT_EQ(p.pulse, 0) << r.name;
      EXPECT_EQ(p.level, levelForState(r.after.state)) << r.name;
      continue;
    }
    EXPECT_EQ(p.level, 0) << r.name << ": the level starts again from 0";
    // Right after the update the pulse waits at 0.001, already strictly between 0 and 1 so the
    // frame shows the change, and the level has been dropped to 0.
    EXPECT_EQ(p.pulse, 0.001) << r.name;
    // 278 ms is just short of the 280 ms delay; the next 4 ms fires the timer that starts the
    // pulse, and the following frame moves it.
    t().pump(278ms);
    EXPECT_EQ(now().pulse, 0.001) << r.name << ": still waiting";
    t().pump(4ms);
    t().pump(16ms);
    EXPECT_GT(now().pulse, 0.001) << r.name;
    EXPECT_LT(now().pulse, 1) << r.name;
  }
}

// The change from a to b is under way after 316 ms; a state change to connecting arriving then is
// held back, so the level stays at 0 and does not run.
TEST_F(VisualTest, StateChangeDuringTransitionWaitsForItsEnd) {
  show({ConnState::connected, "a", 0});
  t().pump(1s);
  show({ConnState::connected, "b", 1});
  t().pump(300ms);
  t().pump(16ms);
  show({ConnState::connecting, "b", 1});
  t().pump(16ms);
  EXPECT_EQ(now().level, 0);
  EXPECT_FALSE(now().levelAnimating) << "not animated while the change is shown";
  EXPECT_GT(now().pulse, 0);
  // Past the 1100 ms pulse: on completion the pulse resets to 0 and the level runs from 0 to
  // connecting's 0.6, which takes 570 ms, so it has arrived 600 ms later.
  t().pump(1100ms);
  t().pump(16ms);
  const ConnectionScenePainter p = now();
  EXPECT_EQ(p.pulse, 0);
  EXPECT_TRUE(p.levelAnimating) << "the level goes to the state of the moment";
  t().pump(600ms);
  EXPECT_DOUBLE_EQ(now().level, 0.6);
}

// Disconnected and settled, the scene is at rest, so the 50 ms idle timer is its only pending
// work.
TEST_F(VisualTest, AtRestATimerMovesThePhaseWithoutFrames) {
  show({.state = ConnState::disconnected});
  t().pump(16ms);
  ASSERT_TRUE(t().settle());
  EXPECT_FALSE(t().tree().frameRequested());
  EXPECT_EQ(t().clock().PendingTimers(), 1u);
  const double base = now().phase;
  const int frames = t().frames();
  t().pump(50ms);
  t().pump(50ms);
  // Two ticks, two frames: each tick sets the loop's value, the repaint listenable repaints the
  // picture, and nothing asks for frames in between.
  EXPECT_EQ(t().frames(), frames + 2) << "one repaint per tick and nothing between";
  const ui::Rect box = *t().rectOf(Tester::findType<ui::Painted>());
  ASSERT_EQ(t().tree().damage().size(), 1u);
  // The damage is the picture's box rounded outward to whole pixels, so nothing else on the page
  // is painted again.
  const ui::Rect d = t().tree().damage()[0];
  EXPECT_EQ(d, ui::Rect::fromLTRB(std::floor(box.left()), std::floor(box.top()),
                                  std::ceil(box.right()), std::ceil(box.bottom())))
      << "only the picture is painted again";
  // The count starts where the timer started: the phase moves 100 ms of 1.4 s.
  EXPECT_NEAR(now().phase, std::fmod(base + 100.0 / 1400, 1.0), 1e-9);
  // Between ticks nothing asks for a frame.
  t().pump(20ms);
  EXPECT_FALSE(t().tree().frameRequested());
}

// Each row mutes in its own way: the window going inactive, the app hidden or paused, or the outer
// switch of show turned off. The rows cover a running loop (connected, connecting) and the idle
// timer (disconnected, error).
TEST_F(VisualTest, NothingRunsWhileTheWindowOrAppIsAway) {
  struct Row {
    const char* name;
    ConnState state;
    std::function<void(VisualTest&, bool away)> set;
  };
  const Row rows[] = {
      {"window inactive, connected", ConnState::connected,
       [](VisualTest& v, bool away) { v.active.set(!away); }},
      {"window inactive, at rest", ConnState::disconnected,
       [](VisualTest& v, bool away) { v.active.set(!away); }},
      {"app hidden, connecting", ConnState::connecting,
       [](VisualTest& v, bool away) {
         v.life.set(away ? LifecycleState::hidden : LifecycleState::resumed);
       }},
      {"app paused, at rest", ConnState::error,
       [](VisualTest& v, bool away) {
         v.life.set(away ? LifecycleState::paused : LifecycleState::resumed);
       }},
      {"page not shown, connected", ConnState::connected,
       [](VisualTest& v, bool away) { v.show({.state = ConnState::connected}, !away); }},
  };
  for (const Row& r : rows) {
    fresh();
    // Back to active and resumed before each mount, whatever the row before left behind.
    active.set(true);
    life.set(LifecycleState::resumed);
    show({.state = r.state});
    t().pump(1s);
    // An odd offset, so muting falls between idle ticks and frames rather than on one.
    t().pump(37ms);
    r.set(*this, true);
    t().pump(16ms);
    t().pump(16ms);  // the frame the last tick asked for
    const double frozen = now().phase;
    EXPECT_TRUE(still()) << r.name;
    t().pump(5s);
    EXPECT_EQ(now().phase, frozen) << r.name;
    EXPECT_TRUE(still()) << r.name;
    r.set(*this, false);
    // Resuming restores the phase where it stood; only the time after resuming moves it on.
    t().pump();
    EXPECT_EQ(now().phase, frozen) << r.name << ": resumes where it stood";
    t().pump(100ms);
    t().pump(16ms);
    EXPECT_NE(now().phase, frozen) << r.name;
  }
}

// Connected and then disconnected at once starts a 1900 ms run from 2 to 0; 500 ms in, the window
// goes inactive and the level holds part way.
TEST_F(VisualTest, AnInactiveWindowHoldsALevelRunWhereItStood) {
  show({.state = ConnState::connected});
  show({.state = ConnState::disconnected});
  t().pump(500ms);
  active.set(false);
  t().pump();
  const double held = now().level;
  EXPECT_GT(held, 0);
  EXPECT_LT(held, 2);
  t().pump(5s);
  EXPECT_TRUE(still());
  EXPECT_EQ(now().level, held);
  active.set(true);
  t().pump();
  // The run resumes where it stood: 500 + 1350 ms is still short of 1900, and 80 ms more ends it
  // at 0.
  run(1350ms);
  EXPECT_TRUE(now().levelAnimating) << "1.9 s of running in all";
  run(80ms);
  EXPECT_EQ(now().level, 0);
  EXPECT_FALSE(now().levelAnimating);
}

// The 280 ms wait fires while muted, so startPulse only marks the pulse as waiting and leaves
// nothing pending; the pulse starts once the switch lets tickers run again.
TEST_F(VisualTest, AServerChangeWhileAwayStartsWhenBack) {
  show({ConnState::connected, "a", 0});
  t().pump(1s);
  active.set(false);
  t().pump();
  show({ConnState::connected, "b", 1});
  t().pump(1s);
  EXPECT_TRUE(still());
  EXPECT_EQ(now().pulse, 0.001);
  active.set(true);
  t().pump();
  run(100ms);
  EXPECT_GT(now().pulse, 0.001);
}

TEST_F(VisualTest, RemovalCancelsItsTimers) {
  struct Row {
    Inputs in;
    base::Duration wait;  // till the idle timer, or within the 280 ms before a server change
  };
  // Two timers to catch: the idle timer, present once the 1900 ms run from 2 down to 0 has ended,
  // and the 280 ms wait before a server change. Mounting another view disposes the scene, which
  // must cancel both.
  for (const auto& [in, wait] :
       {Row{{.state = ConnState::disconnected}, 3s}, Row{{ConnState::connected, "b", 1}, 16ms}}) {
    fresh();
    show({ConnState::connected, "a", 0});
    t().pump(1s);
    show(in);
    run(wait);
    ASSERT_GT(t().clock().PendingTimers(), 0u);
    t().mount(ui::SizedArea(10, 10));
    EXPECT_EQ(t().clock().PendingTimers(), 0u) << app::Name(in.state);
  }
}

// A visual mounted without notifiers counts as active and resumed; the dark theme above it reaches
// the painter through build.
TEST_F(VisualTest, ConnectedThemeAndSize) {
  show({.state = ConnState::connected});
  const ui::Rect box = *t().rectOf(Tester::findType<ui::Painted>());
  EXPECT_EQ(box.width, 240);
  EXPECT_DOUBLE_EQ(box.height, 0.78 * 240);
  t().mount(ui::ThemeScope<ui::Theme>(
      std::make_shared<const ui::Theme>(ui::Theme::make(ui::Brightness::dark)),
      ui::Center(ConnectionVisual(ConnState::connected, 240))));
  EXPECT_TRUE(now().darkTheme);
}

}  // namespace
}  // namespace zivo::screens
