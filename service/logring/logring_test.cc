/*
 * Checks the ring against a fake clock fixed at a known instant: the time-of-day stamp, the wrap
 * at kLines lines and the cutting of long messages.
 */
#include "service/logring/logring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/clock/fake_clock.h"

namespace zivo::logring {
namespace {

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With TZ set to UTC, the local time of day that the ring prints equals the clock's UTC time,
    // so the expected stamps hold on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 2023-11-14T22:13:20Z plus 31 ms.
  base::FakeClock clock_{base::FakeClock::kDefaultStart + std::chrono::milliseconds(31)};
};

TEST_F(RingTest, StampsLinesWithTheTimeOfDay) {
  Ring ring(clock_);
  EXPECT_TRUE(ring.Lines().empty());
  ring.Printf("service {} starting (pid {})", "0.7.3+48", 42);
  // Two hours and one millisecond after 22:13:20.031 passes midnight, so the stamp reads
  // 00:13:20.032: only the time of day is kept.
  clock_.Advance(std::chrono::hours(2) + std::chrono::milliseconds(1));
  ring.Print("second");
  EXPECT_EQ(ring.Lines(), (std::vector<std::string>{
                              "22:13:20.031 service 0.7.3+48 starting (pid 42)",
                              "00:13:20.032 second",
                          }));
}

TEST_F(RingTest, WrapsAtTwoThousandLines) {
  // The cases are one short of full, exactly full, one past full and twice round; with n = 2001
  // the kept lines are 2 to 2001.
  for (size_t n : {size_t{1999}, size_t{2000}, size_t{2001}, size_t{4001}}) {
    SCOPED_TRACE(n);
    Ring r(clock_);
    for (size_t i = 1; i <= n; ++i)
      r.Printf("{}", i);
    auto lines = r.Lines();
    const size_t kept = std::min(n, Ring::kLines);
    ASSERT_EQ(lines.size(), kept);
    EXPECT_EQ(lines.front(), fmt::format("22:13:20.031 {}", n - kept + 1));
    EXPECT_EQ(lines.back(), fmt::format("22:13:20.031 {}", n));
  }
}

TEST_F(RingTest, CutsLongMessagesOnACharacterBoundaryWithAMark) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      {std::string(Ring::kMaxMessage, 'a'), std::string(Ring::kMaxMessage, 'a')},
      {std::string(Ring::kMaxMessage + 1000, 'a'),
       std::string(Ring::kMaxMessage, 'a') + " ... (1000 bytes cut)"},
      // The cut would fall inside the euro sign: it goes whole.
      {std::string(Ring::kMaxMessage - 1, 'a') + euro + "b",
       std::string(Ring::kMaxMessage - 1, 'a') + " ... (4 bytes cut)"},
  };
  // In the last case the byte limit falls inside the three-byte sign, so the whole sign and the
  // final b go: 3 + 1 = 4 bytes cut.
  for (const auto& c : cases) {
    Ring ring(clock_);
    ring.Print(c.message);
    EXPECT_EQ(ring.Lines(), std::vector<std::string>{"22:13:20.031 " + c.want});
  }
}

}  // namespace
}  // namespace zivo::logring
