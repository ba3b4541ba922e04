/*
 * Checks the placement geometry with case tables, each case named by a string that SCOPED_TRACE
 * prints on failure. The expected numbers follow from the 1000 × 660 and 640 × 560 logical sizes.
 */
#include "toolkit/window/placement.h"

#include <gtest/gtest.h>

#include <vector>

namespace zivo::window {
namespace {

// DPI defaults to 96, like Monitor's own.
Monitor Screen(Box bounds, Box work, int dpi = 96) {
  return {bounds, work, dpi};
}

TEST(RestorePlacement, CentresCapsAndKeepsWithinTheWorkArea) {
  const Monitor hd = Screen({0, 0, 1920, 1080}, {0, 0, 1920, 1040});
  const Monitor right = Screen({1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, 192);
  // The 96-DPI box Create computes for a window made at 10, 10.
  const Box fresh{10, 10, 1010, 670};
  // At 192 DPI the window is 2000 × 1320, centred at 920, 420 on 3840 × 2160. On the 1920 × 1080
  // second monitor it is capped to 1920 × 1080 and moved to that monitor's top-left corner.
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    std::optional<std::pair<int, int>> saved;
    Placement want;
  } cases[] = {
      {"no saved point: centred at 96 DPI", {hd}, std::nullopt, {460, 190, 1000, 660, 96}},
      {"on the full screen", {Screen({0, 0, 1920, 1080}, {0, 0, 1920, 1080})}, std::nullopt,
       {460, 210, 1000, 660, 96}},
      {"192 DPI: twice the pixels, capped at the work area",
       {Screen({0, 0, 3840, 2160}, {0, 0, 3840, 2160}, 192)}, std::nullopt,
       {920, 420, 2000, 1320, 192}},
      {"saved point kept", {hd}, std::pair{100, 50}, {100, 50, 1000, 660, 96}},
      {"saved point on no monitor: centred", {hd}, std::pair{5000, 50}, {460, 190, 1000, 660, 96}},
      {"saved point partly outside: moved in", {hd}, std::pair{1500, 900}, {920, 380, 1000, 660, 96}},
      {"saved point on the second monitor takes its DPI", {hd, right}, std::pair{2000, 10},
       {1920, 0, 1920, 1080, 192}},
      {"a work area below the window: the window is the work area",
       {Screen({0, 0, 800, 600}, {0, 0, 800, 560})}, std::nullopt, {0, 0, 800, 560, 96}},
      {"negative coordinates", {Screen({-1920, 0, 0, 1080}, {-1920, 0, 0, 1080})}, std::pair{-1900, 20},
       {-1900, 20, 1000, 660, 96}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RestorePlacement(c.monitors, c.saved, fresh, {}), c.want);
  }
}

TEST(ClampToWorkArea, MovesAndShrinksIntoTheWorkAreaWithTheBorderMargin) {
  const std::vector<Monitor> one = {Screen({0, 0, 1920, 1080}, {0, 0, 1920, 1040})};
  // With margin 0 the window must lie inside work {0, 0, 1920, 1040}, so "off the right" moves
  // left to 1920 − 1000 = 920.
  struct Case {
    const char* name;
    int margin;
    Box in;
    Box want;
    bool changed;
  } cases[] = {
      {"inside", 0, {100, 100, 1100, 760}, {100, 100, 1100, 760}, false},
      {"off the right", 0, {1500, 100, 2500, 760}, {920, 100, 1920, 760}, true},
      {"off the bottom", 0, {100, 900, 1100, 1560}, {100, 380, 1100, 1040}, true},
      {"above the top", 0, {100, -50, 1100, 610}, {100, 0, 1100, 660}, true},
      {"off the left", 0, {-300, 100, 700, 760}, {0, 100, 1000, 760}, true},
      {"too big", 0, {0, 0, 3000, 2000}, {0, 0, 1920, 1040}, true},
      {"margin outside left and bottom, not on top", 8, {-20, -20, 980, 1100},
       {-8, 0, 992, 1048}, true},
      {"margin lets it be wider", 8, {-8, 0, 1928, 500}, {-8, 0, 1928, 500}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int x = c.in.left, y = c.in.top, w = c.in.width(), h = c.in.height();
    EXPECT_EQ(ClampToWorkArea(one, c.margin, x, y, w, h), c.changed);
    EXPECT_EQ((Box{x, y, x + w, y + h}), c.want);
  }
  // With no monitor the values stay 1, 2, 3, 4, whose sum is 10.
  int x = 1, y = 2, w = 3, h = 4;
  EXPECT_FALSE(ClampToWorkArea({}, 0, x, y, w, h)) << "no monitor: nothing changes";
  EXPECT_EQ(x + y + w + h, 10);
}

TEST(MinimumTrackSize, ScaledAndCappedAtTheWorkArea) {
  const Box small{0, 0, 600, 500};
  EXPECT_EQ(MinimumTrackSize(96, {}, nullptr), (std::pair{640, 560}));
  EXPECT_EQ(MinimumTrackSize(0, {}, nullptr), (std::pair{640, 560})) << "0 DPI counts as 96";
  // 144 DPI scales to 960 × 840; the frame adds 1 + 1 across and 30 + 1 down.
  EXPECT_EQ(MinimumTrackSize(144, {1, 30, 1, 1}, nullptr), (std::pair{962, 871}));
  EXPECT_EQ(MinimumTrackSize(96, {}, &small), (std::pair{600, 500}));
}

TEST(Dword, KeepsTheSignedValue) {
  // -8 keeps its two's-complement bits and reads back as -8.
  EXPECT_EQ(ToDword(-8), 0xFFFFFFF8u);
  EXPECT_EQ(FromDword(0xFFFFFFF8u), -8);
  EXPECT_EQ(FromDword(ToDword(460)), 460);
}

}  // namespace
}  // namespace zivo::window
