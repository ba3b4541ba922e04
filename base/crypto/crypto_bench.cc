// Sealing one transport packet: is a context kept per key and thread worth it over setting one
// up per call? Compare the figures of the three forms below.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/crypto/crypto.h"

namespace zivo::base {
namespace {

constexpr size_t kPacket = 1420;

const Bytes32 kKey = [] {
  Bytes32 k{};
  for (size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<uint8_t>(i);
  return k;
}();

// One context for the key, reused for every packet.
void BM_SealReusedContext(benchmark::State& state) {
  auto aead = ChaChaPoly::Create(kKey);
  if (!aead)
    return state.SkipWithError(aead.error().Text().c_str());
  std::vector<uint8_t> buf(kPacket + kTagSize);
  uint64_t counter = 0;
  for (auto _ : state) {
    auto n = aead->Seal(CounterNonce(counter++), buf, kPacket);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_SealReusedContext);

// One context per thread, given the packet's key each time (a worker serving many peers).
void BM_SealRekeyedContext(benchmark::State& state) {
  auto aead = ChaChaPoly::Create(kKey);
  if (!aead)
    return state.SkipWithError(aead.error().Text().c_str());
  std::vector<uint8_t> buf(kPacket + kTagSize);
  uint64_t counter = 0;
  for (auto _ : state) {
    auto ok = aead->SetKey(kKey);
    auto n = aead->Seal(CounterNonce(counter++), buf, kPacket);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_SealRekeyedContext);

// A context made and freed for each packet.
void BM_SealSetUpPerCall(benchmark::State& state) {
  std::vector<uint8_t> buf(kPacket + kTagSize);
  uint64_t counter = 0;
  for (auto _ : state) {
    auto n = ChaChaPolySeal(kKey, CounterNonce(counter++), buf, kPacket);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_SealSetUpPerCall);

}  // namespace
}  // namespace zivo::base
