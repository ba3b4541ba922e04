// A split tunnel of many scattered blocks, from the list to the nftables text: the rules built
// (the complement of the blocks and its filters), the whole dynamic set written through a store
// of its own with the text rendered, and the text alone. Each family runs for 5,000 and 20,000
// blocks: "per-block ratio" is the time per block at 20,000 over that at 5,000, about 1 for work
// that grows as n log n and about 4 for work that grows as n squared. The first run of a size
// pays for the fresh memory it touches; each size runs for two seconds or more (the dynamic set
// twice), the figures are the means.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "platform/wfp/nft.h"
#include "service/firewall/firewall.h"
#include "tools/help/bench/bench.h"

namespace zivo::firewall {
namespace {

namespace wfp = platform::wfp;
namespace fs = std::filesystem;

// `n` distinct /24 blocks spread over the unicast space, the same ones in every run.
std::vector<base::IpPrefix> Scattered(size_t n) {
  std::set<uint32_t> picked;
  uint64_t x = 0x9e3779b97f4a7c15ull;
  while (picked.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const auto a = static_cast<uint32_t>(x >> 32) & 0xFFFFFF00u;
    if ((a >> 24) >= 1 && (a >> 24) < 224)
      picked.insert(a);
  }
  std::vector<base::IpPrefix> out;
  for (uint32_t a : picked) {
    out.push_back(*base::IpPrefix::Make(
        base::IpAddr::V4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                          static_cast<uint8_t>(a >> 8), 0}),
        24));
  }
  return out;
}

Rules SplitTunnel(size_t blocks) {
  return {.Tunnel = {*base::IpPrefix::Parse("10.7.0.2/32")},
          .Outside = Outside4(Scattered(blocks)),
          .Apps = {"/proc/self/exe"},
          .LAN = true};
}

// Renders every set it is given to text, as the Linux renderer does before it loads it.
class TextRenderer final : public wfp::Renderer {
 public:
  base::Result<void> Apply(std::span<const wfp::Filter> filters) override {
    size += wfp::RenderNft(filters, [](std::string_view) { return wfp::AppIdentity{}; }).size();
    return {};
  }
  size_t size = 0;
};

// Seconds per block of each family at each size, for the ratios printed at the end.
std::map<std::string, std::map<size_t, double>>& PerBlock() {
  static std::map<std::string, std::map<size_t, double>> m;
  return m;
}

template <class F>
void Timed(benchmark::State& state, const std::string& family, F work) {
  const auto blocks = static_cast<size_t>(state.range(0));
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    work(blocks, state);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  PerBlock()[family][blocks] = total / static_cast<double>(state.iterations()) / blocks;
  state.counters["blocks"] = static_cast<double>(blocks);
}

void BM_BuildRules(benchmark::State& state) {
  Timed(state, "BuildRules", [](size_t blocks, benchmark::State& s) {
    const std::vector<Spec> specs = SplitTunnel(blocks).Build();
    s.counters["filters"] = static_cast<double>(specs.size());
    benchmark::DoNotOptimize(specs.data());
  });
}
BENCHMARK(BM_BuildRules)->Arg(5000)->Arg(20000)->MinTime(2)->Unit(benchmark::kMillisecond);

// What a connect waits for: the set built, added, committed (rendered and stored) and removed.
void BM_DynamicSetOnOff(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("rules-bench-{}", getpid());
  fs::remove_all(dir);
  auto renderer = std::make_shared<TextRenderer>();
  const wfp::Options platform{.dir = dir.string(), .renderer = renderer};
  Timed(state, "DynamicSetOnOff", [&](size_t blocks, benchmark::State& s) {
    Firewall fw({}, platform);
    if (auto on = fw.On(SplitTunnel(blocks)); !on)
      s.SkipWithError(on.error().Text().c_str());
    fw.Off();
  });
  state.counters["text_bytes"] = static_cast<double>(renderer->size) / state.iterations() / 2;
  fs::remove_all(dir);
}
BENCHMARK(BM_DynamicSetOnOff)->Arg(5000)->Arg(20000)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_RenderText(benchmark::State& state) {
  std::vector<wfp::Filter> filters;
  const auto blocks = static_cast<size_t>(state.range(0));
  for (const Spec& spec : SplitTunnel(blocks).Build()) {
    wfp::Filter f{.display = {"Zivo: " + spec.Name, ""},
                  .layer = spec.Layer == In4 ? wfp::Layer::kAleAuthRecvAcceptV4
                                             : wfp::Layer::kAleAuthConnectV4};
    for (const Cond& c : spec.Conds) {
      if (c.Prefix && c.Prefix->Addr().Is4()) {
        const auto b = c.Prefix->Addr().Bytes();
        const uint32_t a =
            (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        const int bits = c.Prefix->Bits();
        f.conditions.push_back(
            {.field = wfp::Field::kIpRemoteAddress,
             .value =
                 wfp::V4AddrMask{.addr = a, .mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits)}});
      }
    }
    if (spec.Layer == Out4 || spec.Layer == In4)
      filters.push_back(std::move(f));
  }
  Timed(state, "RenderText", [&](size_t, benchmark::State&) {
    auto text = wfp::RenderNft(filters, [](std::string_view) { return wfp::AppIdentity{}; });
    benchmark::DoNotOptimize(text.data());
  });
}
BENCHMARK(BM_RenderText)->Arg(5000)->Arg(20000)->MinTime(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zivo::firewall

int main(int argc, char** argv) {
  const std::string usage = zivo::tools::BenchmarkUsage(
      argv[0], {},
      "The kill switch's rules for split tunnels of 5,000 and 20,000 blocked ranges: built,\n"
      "added and rendered, then each family's per-block ratio 20000/5000.\n");
  if (const int status = zivo::tools::BenchmarkCommandLine(argc, argv, usage); status >= 0)
    return status;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [family, sizes] : zivo::firewall::PerBlock()) {
    auto small = sizes.find(5000);
    auto large = sizes.find(20000);
    if (small == sizes.end() || large == sizes.end())
      continue;
    std::printf("%s: 20000 blocks %.1f ms, per-block ratio 20000/5000 %.2f\n", family.c_str(),
                large->second * 20000 * 1e3, large->second / small->second);
  }
  return 0;
}
