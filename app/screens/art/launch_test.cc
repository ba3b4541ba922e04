#include "app/screens/art/launch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "toolkit/ui/cairo_canvas.h"
#include "toolkit/ui/recording_canvas.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {
namespace {

using namespace std::chrono_literals;

// A frame 300 wide (one unit a pixel) and 165 high: ground at 128.7, holes at 111.7, their
// centres at 55 (left), 245 (right) and 150 (middle).
std::vector<std::string> frame(double progress, bool dark = false, ui::Size size = {300, 165}) {
  ui::RecordingCanvas c;
  PopInScenePainter{progress, dark}.paint(c, size);
  return c.lines();
}

int count(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines)
    n += l.find(part) != std::string::npos;
  return n;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(PopInProgress, RisesStaysAndSinks) {
  struct Row {
    double t, start, end;
    bool stay;
    double want;
  };
  for (const Row& r : {
           Row{0.0, 0.02, 0.32, false, 0},
           Row{0.02, 0.02, 0.32, false, 0},       // the rise starts from 0
           Row{0.1, 0.02, 0.32, false, 1},        // up after 0.07
           Row{0.32, 0.02, 0.32, false, 0},       // down at the end
           Row{0.5, 0.02, 0.32, false, 0},        // and after it
           Row{0.285, 0.02, 0.32, false, 0.315},  // half-way down the ease-in
           Row{1.0, 0.58, 1.0, true, 1},          // one that stays never sinks
           Row{0.5, 0.58, 1.0, true, 0},
       }) {
    EXPECT_NEAR(popInProgress(r.t, r.start, r.end, r.stay), r.want, 0.02)
        << r.t << " in " << r.start << ".." << r.end;
  }
  // The ease-out-back overshoots on the way up, by about a tenth; one that sinks later is held
  // at 1 by its fall.
  EXPECT_EQ(popInProgress(0.065, 0.02, 0.32, false), 1);
  const double peak = popInProgress(0.625, 0.58, 1, true);
  EXPECT_GT(peak, 1.05);
  EXPECT_LT(peak, 1.11);
}

TEST(PopInScenePainter, FramesAtTheRunsMoments) {
  const std::string body = "radii 16,16,0,0 fill #FF2C2F35";
  const std::string eye = "#FFF4EFE6";
  struct Row {
    double progress;
    int figures, dotEyes, arcEyes;
    std::vector<std::string> lines;  // that the frame holds
  };
  const std::vector<Row> rows = {
      {0,
       0,
       0,
       0,
       {"rrect 5,128.7 290x4 radii 2 fill #FF6E5238", "oval 38,106.7 34x10 fill #FF1A1410",
        "oval 228,106.7 34x10 fill #FF1A1410", "oval 133,106.7 34x10 fill #FF1A1410",
        "arc 38,106.7 34x10 start 0 sweep 3.14159 stroke 3.5 #FF8A6A4C"}},
      {0.02, 0, 0, 0, {}},
      // Full rise: the top at the hole line + 4 - 40, clipped above the hole line.
      {0.1, 1, 2, 0, {"clipRect 0,0 300x111.7", "rrect 39,75.7 32x52 " + body}},
      {0.5, 1, 2, 0, {"rrect 229,75.7 32x52 " + body}},
      {0.59, 2, 4, 0, {}},
      {0.7, 1, 2, 0, {}},
      // s = 0.4: glow at 0.12 of 70 * 0.76, eyes still dots.
      {0.76,
       1,
       2,
       0,
       {"circle 150,105.7 53.2 fill radial 150,105.7 53.2 [#1F2EBD7A@0 #002EBD7A@1]"}},
      // s comes out a hair above 0.5 here.
      {0.775, 1, 0, 2, {}},
      {0.8, 1, 0, 2, {}},
      {1,
       1,
       0,
       2,
       {"circle 150,105.7 70 fill radial 150,105.7 70 [#4D2EBD7A@0 #002EBD7A@1]",
        "circle 176,62.7 9 fill #FF2EBD7A",
        "path M172,62.7 L175,65.7 L180.5,59.2 stroke 2 #FFFFFFFF cap=round join=round"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.progress);
    const std::vector<std::string> lines = frame(r.progress);
    EXPECT_EQ(count(lines, body), r.figures);
    EXPECT_EQ(count(lines, "circle") - count(lines, "radial") - count(lines, "#FF2EBD7A"),
              r.dotEyes);
    EXPECT_EQ(count(lines, "arc") - 3 /* the rims */, r.arcEyes);
    EXPECT_EQ(count(lines, eye), r.dotEyes + r.arcEyes);
    // The glow, in two pieces once it reaches past the frame's bottom and fades there.
    EXPECT_EQ(count(lines, "radial") > 0, r.progress > 0.7);
    EXPECT_EQ(count(lines, "#FF2EBD7A"), r.progress > 0.7 ? 1 : 0) << "the badge";
    for (const std::string& l : r.lines)
      EXPECT_TRUE(has(lines, l)) << l;
  }
  // The badge at s = 0.4 is the ease-out-back's value of 0.4.
  EXPECT_TRUE(has(frame(0.76), "circle 176,62.7 " +
                                   std::string(fmt::format("{:g}", 9 * ui::kEaseOutBack(0.4))) +
                                   " fill #FF2EBD7A"));
}

TEST(PopInScenePainter, DarkChangesOnlySoilAndGround) {
  for (double p : {0.0, 0.5, 1.0}) {
    std::string light, dark;
    for (std::string l : frame(p))
      light += l + "\n";
    for (std::string l : frame(p, true))
      dark += l + "\n";
    for (auto [from, to] : {std::pair{"#FF8A6A4C", "#FF6A533E"}, {"#FF6E5238", "#FF4E3C2C"}})
      for (std::size_t at; (at = light.find(from)) != std::string::npos;)
        light.replace(at, 9, to);
    EXPECT_EQ(light, dark) << p;
  }
}

// Grown, the glow reaches past the bottom of the 0.55 × W box; it fades out inside it, so the
// box's last row shows nothing of it.
TEST(PopInScenePainter, GlowFadesOutInsideItsBox) {
  const ui::Size size{300, 165};
  auto image = ui::ImageSurface::create(size, 1);
  ASSERT_TRUE(image.has_value());
  {
    ui::CairoCanvas c(*image);
    PopInScenePainter{1, true}.paint(c, size);
  }
  int most = 0;
  for (int x = 0; x < image->width(); ++x)
    most = std::max<int>(most, image->pixel(x, image->height() - 1).alpha());
  EXPECT_LE(most, 1);
}

TEST(PopInScenePainter, NoWidthPaintsNothing) {
  EXPECT_TRUE(frame(0.5, false, {0, 100}).empty());
  EXPECT_NE(PopInScenePainter{0.5}.version(), (PopInScenePainter{0.5, true}.version()));
  EXPECT_NE(PopInScenePainter{0.5}.version(), PopInScenePainter{0.6}.version());
  EXPECT_EQ(PopInScenePainter{0.5}.version(), PopInScenePainter{0.5}.version());
}

class Host : public ui::StatefulView {
 public:
  Host(bool shown, int* done) : shown(shown), done(done) {}
  std::unique_ptr<ui::StateBase> createState() const override;
  bool shown;
  int* done;
};

class HostState : public ui::State<Host> {
  ui::ViewRef build(ui::Place&) override {
    int* done = view().done;
    if (!view().shown)
      return ui::SizedArea(10, 10);
    return ui::Center(LaunchAnimation(300, [done] { ++*done; }));
  }
};

std::unique_ptr<ui::StateBase> Host::createState() const {
  return std::make_unique<HostState>();
}

TEST(LaunchAnimation, EndsOnceAfterItsRunAndNeverWhenCutShort) {
  ui::Tester t({400, 300});
  int done = 0;
  t.mount(Host(true, &done));
  auto box = t.rectOf(ui::Tester::findType<ui::Painted>());
  ASSERT_TRUE(box.has_value()) << box.error().Text();
  EXPECT_EQ(box->width, 300);
  EXPECT_EQ(box->height, 165);
  t.pump(1899ms);
  EXPECT_EQ(done, 0);
  t.pump(1ms);
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(t.settle());
  EXPECT_EQ(done, 1);

  ui::Tester cut({400, 300});
  int early = 0;
  cut.mount(Host(true, &early));
  cut.pump(1000ms);
  cut.mount(Host(false, &early));
  cut.pump(2000ms);
  EXPECT_TRUE(cut.settle());
  EXPECT_EQ(early, 0);
}

}  // namespace
}  // namespace zivo::screens
