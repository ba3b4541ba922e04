/*
 * Measures AllowedIPs lookup speed for IPv4 and IPv6 tables built from 1, 1000 and 100000 random
 * prefix inserts spread over four owners. Each iteration probes the table with the next address
 * from a fixed ring of 1024 random addresses.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "awg/device/allowed_ips.h"

namespace awg::device {
namespace {

struct Owner {
  TrieEntries trieEntries;
};

// Lookups of random addresses in a table of state.range(0) random prefixes over 4 owners.
template <int L>
void BM_Lookup(benchmark::State& state) {
  // A fixed seed gives every run the same prefixes and probes, so timings compare.
  std::mt19937 rng(1);
  std::vector<std::shared_ptr<Owner>> owners;
  for (int i = 0; i < 4; ++i)
    owners.push_back(std::make_shared<Owner>());
  AllowedIPs<Owner> table;
  auto addr = [&] {
    std::array<uint8_t, 16> b;
    for (auto& x : b)
      x = static_cast<uint8_t>(rng());
    return L == 4 ? zivo::base::IpAddr::V4({b[0], b[1], b[2], b[3]}) : zivo::base::IpAddr::V6(b);
  };
  for (int i = 0; i < state.range(0); ++i)
    table.Insert(*zivo::base::IpPrefix::Make(addr(), static_cast<int>(rng() % (L * 8 + 1))),
                 owners[i % 4]);
  std::vector<std::array<uint8_t, L>> probes(1024);
  for (auto& p : probes)
    for (auto& x : p)
      x = static_cast<uint8_t>(rng());
  size_t i = 0;
  for (auto _ : state) {
    auto& p = probes[i++ % probes.size()];
    // DoNotOptimize keeps the unused lookup result from being optimized away.
    benchmark::DoNotOptimize(table.Lookup(std::span<const uint8_t, L>(p)));
  }
}
BENCHMARK(BM_Lookup<4>)->Arg(1)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Lookup<16>)->Arg(1)->Arg(1000)->Arg(100000);

}  // namespace
}  // namespace awg::device
