/*
 * Checks Below's bounds and lack of bias on Xoshiro256, that equal seeds give equal draws, that
 * RandomOverride swaps and restores the process-wide sources even when nested, and that the system
 * sources work across threads. All but the system test use fixed seeds, so their draws repeat on
 * every run; the system test checks only that values differ.
 */
#include "base/random/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace zivo::base {
namespace {

TEST(FastRandom, BelowEdgesAndRange) {
  Xoshiro256 gen(1);
  // Below(0) is specified to return 0, and Below(1) has only 0 in its range, so both must answer 0
  // on every call.
  EXPECT_EQ(gen.Below(0), 0u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(gen.Below(1), 0u);

  struct Case {
    uint64_t n;
  } cases[] = {{2}, {3}, {7}, {1000}, {uint64_t{1} << 32}, {~uint64_t{0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    for (int i = 0; i < 10000; ++i)
      ASSERT_LT(gen.Below(c.n), c.n);
  }

  // Small ranges are covered whole.
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i)
    seen.insert(gen.Below(7));
  EXPECT_EQ(seen.size(), 7u);
}

// With n just above 2/3 of 2^64, x mod n would land in the lower half of [0, n) three times out of
// four; the unbiased draw lands there half the time. The seed is fixed, so this never flakes.
TEST(FastRandom, BelowHasNoModuloBias) {
  Xoshiro256 gen(2024);
  const uint64_t n = 0xAAAAAAAAAAAAAAABull;
  int low = 0;
  const int draws = 100000;
  for (int i = 0; i < draws; ++i)
    low += gen.Below(n) < n / 2;
  EXPECT_NEAR(static_cast<double>(low) / draws, 0.5, 0.01);

  // Each of the six values is expected 10000 times; the count's standard deviation is about 91
  // (the square root of 60000 * 1/6 * 5/6), so 400 allows more than four of them.
  std::array<int, 6> counts{};
  for (int i = 0; i < 60000; ++i)
    ++counts[gen.Below(6)];
  for (int c : counts)
    EXPECT_NEAR(c, 10000, 400);
}

TEST(SeededRandom, SameSeedSameSequence) {
  SeededRandom a(99), b(99), c(100);
  std::array<uint8_t, 37> ba{}, bb{}, bc{};
  ASSERT_TRUE(a.Fill(ba));
  ASSERT_TRUE(b.Fill(bb));
  ASSERT_TRUE(c.Fill(bc));
  EXPECT_EQ(ba, bb);
  EXPECT_NE(ba, bc);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(a.Uint64(), b.Uint64());
    // The two objects stay in step through mixed Uint64 and Below calls only because both receive
    // the same sequence of calls.
    ASSERT_EQ(a.Below(1000), b.Below(1000));
  }

  Xoshiro256 x(5), y(5);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(x.Uint32(), y.Uint32());
}

TEST(RandomOverride, ReplacesAndRestoresTheProcessSources) {
  SecureRandom* system_secure = &Secure();
  FastRandom* system_fast = &Fast();
  {
    SeededRandom seeded(3);
    RandomOverride use(&seeded, &seeded);
    EXPECT_EQ(&Secure(), &seeded);
    EXPECT_EQ(&Fast(), &seeded);
    SeededRandom expect(3);
    // This matches a fresh SeededRandom(3) only because nothing drew from seeded before this line.
    EXPECT_EQ(Fast().Uint64(), expect.Uint64());
    {
      SeededRandom inner(4);
      // The null secure source leaves the outer override's seeded object in place for Secure().
      RandomOverride only_fast(nullptr, &inner);
      EXPECT_EQ(&Secure(), &seeded);
      EXPECT_EQ(&Fast(), &inner);
    }
    EXPECT_EQ(&Fast(), &seeded);
  }
  EXPECT_EQ(&Secure(), system_secure);
  EXPECT_EQ(&Fast(), system_fast);
}

TEST(SystemSources, FillAndDrawFromSeveralThreads) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(Secure().Fill(a));
  ASSERT_TRUE(Secure().Fill(b));
  EXPECT_NE(a, b);  // equal with probability 2^-512
  EXPECT_TRUE(Secure().Fill({}));

  // Each thread has its own generator, seeded apart.
  std::vector<uint64_t> firsts(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < firsts.size(); ++i) {
    // The index is captured by value and each thread writes only its own slot, so the vector needs
    // no lock.
    threads.emplace_back([&firsts, i] {
      firsts[i] = Fast().Uint64();
      for (int k = 0; k < 1000; ++k)
        (void)Fast().Below(10);
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(std::set<uint64_t>(firsts.begin(), firsts.end()).size(), firsts.size());
}

}  // namespace
}  // namespace zivo::base
