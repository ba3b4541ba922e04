#include "awg/replay/replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace awg::replay {
namespace {

// The receiver's limit: 2^64 - 2^13 - 1.
constexpr uint64_t kLimit = 18446744073709543423ull;

struct Step {
  uint64_t counter;
  bool want;
};

void Check(Filter& f, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + " counter " + std::to_string(steps[i].counter));
    EXPECT_EQ(f.ValidateCounter(steps[i].counter, kLimit), steps[i].want);
  }
}

TEST(Filter, Sequences) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"repeat", {{0, true}, {1, true}, {1, false}, {0, false}}},
      {"out of order within window", {{5, true}, {3, true}, {4, true}, {3, false}, {6, true}}},
      {"window edge", {{10000, true}, {1872, true}, {1872, false}, {1871, false}}},
      // 8292 has the ring position of 100 (one lap of 128 words later): its bit must be clear.
      {"far jump clears the whole ring",
       {{100, true}, {8342, true}, {8292, true}, {8292, false}, {213, false}, {214, true}}},
      {"advance by one word keeps the rest",
       {{100, true}, {200, true}, {100, false}, {128, true}, {128, false}}},
      {"limit", {{kLimit - 1, true}, {kLimit, false}, {UINT64_MAX, false}, {kLimit - 1, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Filter f;
    Check(f, c.steps);
  }
}

TEST(Filter, ResetStartsOver) {
  Filter f;
  Check(f, {{0, true}, {63, true}, {64, true}, {9000, true}});
  f.Reset();
  // Every counter is new again, including those whose words were not cleared by Reset itself.
  Check(f, {{0, true}, {0, false}, {63, true}, {64, true}, {9000, true}, {9000, false}});
}

}  // namespace
}  // namespace awg::replay
