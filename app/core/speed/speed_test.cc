#include "app/core/speed/speed.h"

#include <gtest/gtest.h>

namespace zivo::app {
namespace {

// Feeds `bytesPerTick` every `tickMs` from `fromMs` until the meter says stop or `untilMs`;
// the time of the stop, none when it never came.
std::optional<std::int64_t> Stream(SpeedMeter& m, std::int64_t bytesPerTick, std::int64_t tickMs,
                                   std::int64_t fromMs = 0, std::int64_t untilMs = 20000) {
  for (std::int64_t ms = fromMs + tickMs; ms <= untilMs; ms += tickMs)
    if (m.addChunk(bytesPerTick, ms))
      return ms;
  return std::nullopt;
}

TEST(SpeedMeter, StopsWhenSteadyAtTheVolumeOrAtTheTime) {
  {
    SCOPED_TRACE("a steady 50 Mbps: 2 s of warm-up, 2.5 s of measuring");
    SpeedMeter m;
    auto stop = Stream(m, 50'000'000 / 8 / 100, 10);
    ASSERT_TRUE(stop);
    EXPECT_GE(*stop, 4500);
    EXPECT_LE(*stop, 4600);
    EXPECT_NEAR(m.finalRate(), 50, 0.5);
  }
  {
    SCOPED_TRACE("120 MiB in 5 s stops at the first chunk past 100 MiB");
    SpeedMeter m;
    const std::int64_t perTick = 120LL * 1024 * 1024 / 500;
    auto stop = Stream(m, perTick, 10);
    ASSERT_TRUE(stop);
    EXPECT_GE(m.totalBytes(), 100LL * 1024 * 1024);
    EXPECT_LT(m.totalBytes() - perTick, 100LL * 1024 * 1024);
  }
  {
    SCOPED_TRACE("a rate that keeps rising runs to 10 s");
    SpeedMeter m;
    std::optional<std::int64_t> stop;
    for (std::int64_t ms = 10; ms <= 20000 && !stop; ms += 10)
      if (m.addChunk(ms * 10, ms))
        stop = ms;
    EXPECT_EQ(stop, 10000);
  }
}

TEST(SpeedMeter, BytesBeforeTheWarmUpDoNotCount) {
  SpeedMeter m;
  // Silence, then a burst of 10 MB at 2.5 s: the first chunk at or after 2 s sets the marks.
  EXPECT_FALSE(m.addChunk(10'000'000, 2500));
  EXPECT_FALSE(m.addChunk(1'250'000, 3500));
  EXPECT_DOUBLE_EQ(m.finalRate(), 10.0);  // 1.25 MB in the second after the warm-up
  SpeedMeter early;
  early.addChunk(1'250'000, 1000);
  EXPECT_DOUBLE_EQ(early.finalRate(), 10.0);  // no warm-up yet: all bytes over all time
  EXPECT_DOUBLE_EQ(SpeedMeter().finalRate(), 0.0);
}

TEST(SpeedTexts, PingAddressAndFigure) {
  EXPECT_EQ(pingUrlFor("https://h:18443/speed/file.bin"), "https://h:18443/speed/ping.txt");
  EXPECT_EQ(pingUrlFor("https://h/speed/"), "https://h/speed/");
  for (auto [mbps, text] : {std::pair{9.96, "10.0"}, {10.4, "10"}, {0.04, "0.0"}, {123.6, "124"}})
    EXPECT_EQ(mbpsText(mbps), text) << mbps;
  EXPECT_EQ(mbpsText(std::nullopt), "–");
}

}  // namespace
}  // namespace zivo::app
