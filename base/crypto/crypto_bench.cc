// Sealing one transport packet: is a context kept per key and thread worth it over setting one
// up per call? Compare the figures of the three forms below; and the composed form, with its key
// set once too, against the first (sealing and opening, 1420 and 64 bytes). And the header mask's
// first keystream block: the library's stream started per nonce, against ours for 1, 8 and 64
// nonces at once (items_per_second counts blocks). And the composed form against the library's
// combined cipher run as one stream, the figure `openssl speed` gives, as a ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <memory>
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

// Both forms with their key set once, under one loop: sealing, or opening a fresh copy of a
// sealed packet (as the receive path's buffers are). ChaChaPoly is the library's combined cipher.
template <class Aead>
void BM_SealOrOpenReused(benchmark::State& state) {
  const size_t packet = static_cast<size_t>(state.range(0));
  const bool open = state.range(1) != 0;
  auto aead = Aead::Create(kKey);
  if (!aead)
    return state.SkipWithError(aead.error().Text().c_str());
  std::vector<uint8_t> sealed(packet + kTagSize), buf(sealed.size());
  if (!aead->Seal(CounterNonce(0), sealed, packet))
    return state.SkipWithError("seal failed");
  uint64_t counter = 0;
  for (auto _ : state) {
    if (open) {
      buf = sealed;
      auto n = aead->Open(CounterNonce(0), buf);
      benchmark::DoNotOptimize(n);
    } else {
      auto n = aead->Seal(CounterNonce(counter++), buf, packet);
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet));
}
BENCHMARK_TEMPLATE(BM_SealOrOpenReused, ChaChaPoly)
    ->ArgNames({"bytes", "open"})
    ->ArgsProduct({{1420, 64}, {0, 1}});
BENCHMARK_TEMPLATE(BM_SealOrOpenReused, ChaChaPolyComposed)
    ->ArgNames({"bytes", "open"})
    ->ArgsProduct({{1420, 64}, {0, 1}});

// The composed form's seal (or open, of a fresh copy of a sealed packet each time, as the receive
// path's buffers are) against the library's combined cipher fed the same sizes as one endless
// stream, which is what `openssl speed -evp chacha20-poly1305` measures: no nonce, key or tag per
// message. The two take turns of a few hundred messages under one loop, so that a busy machine
// slows both alike; the counter `ratio` is the composed form's speed over the stream's.
void BM_ComposedVsStream(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const size_t packet = static_cast<size_t>(state.range(0));
  const bool open = state.range(1) != 0;
  auto aead = ChaChaPolyComposed::Create(kKey);
  if (!aead)
    return state.SkipWithError(aead.error().Text().c_str());
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> stream(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
  const Nonce12 nonce{};
  if (!cipher || !stream ||
      EVP_CipherInit_ex2(stream.get(), cipher.get(), kKey.data(), nonce.data(), open ? 0 : 1,
                         nullptr) != 1)
    return state.SkipWithError("the library's ChaCha20-Poly1305");
  std::vector<uint8_t> sealed(packet + kTagSize), buf(sealed.size()), other(sealed.size());
  if (!aead->Seal(CounterNonce(0), sealed, packet))
    return state.SkipWithError("seal failed");
  constexpr int kTurn = 256;
  Clock::duration composed{}, library{};
  uint64_t counter = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kTurn; ++i) {
      if (open) {
        std::copy(sealed.begin(), sealed.end(), buf.begin());
        if (!aead->Open(CounterNonce(0), buf))
          return state.SkipWithError("open failed");
      } else if (!aead->Seal(CounterNonce(counter++), buf, packet)) {
        return state.SkipWithError("seal failed");
      }
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kTurn; ++i) {
      int out = 0;
      if (EVP_CipherUpdate(stream.get(), other.data(), &out, other.data(),
                           static_cast<int>(packet)) != 1)
        return state.SkipWithError("the library's update failed");
    }
    auto t2 = Clock::now();
    composed += t1 - t0;
    library += t2 - t1;
    benchmark::DoNotOptimize(buf.data());
    benchmark::DoNotOptimize(other.data());
  }
  state.counters["ratio"] = std::chrono::duration<double>(library).count() /
                            std::chrono::duration<double>(composed).count();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTurn * packet));
}
BENCHMARK(BM_ComposedVsStream)->ArgNames({"bytes", "open"})->ArgsProduct({{1420, 64}, {0, 1}});

void BM_FirstBlockLibrary(benchmark::State& state) {
  auto stream = ChaCha20::Create();
  if (!stream)
    return state.SkipWithError(stream.error().Text().c_str());
  Nonce12 nonce{};
  std::array<uint8_t, 64> block{};
  for (auto _ : state) {
    ++nonce[0];
    if (!stream->Start(kKey, nonce, 0) || !stream->Xor(block))
      return state.SkipWithError("ChaCha20 failed");
    benchmark::DoNotOptimize(block);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FirstBlockLibrary);

void BM_FirstBlocksShort(benchmark::State& state) {
  ShortChaCha20 stream;
  stream.SetKey(kKey);
  std::vector<Nonce12> nonces(static_cast<size_t>(state.range(0)));
  std::vector<ShortChaCha20::Block> blocks(nonces.size());
  for (auto _ : state) {
    ++nonces[0][0];
    stream.FirstBlocks(nonces, blocks);
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * nonces.size()));
}
BENCHMARK(BM_FirstBlocksShort)->ArgName("nonces")->Arg(1)->Arg(8)->Arg(64);

}  // namespace
}  // namespace zivo::base
