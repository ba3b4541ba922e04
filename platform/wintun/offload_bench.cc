// What the TUN link's offloads cost per packet: the checksum sum over a tunnel-sized segment,
// and splitting a TCP super-packet as the link hands one out under a bulk stream (64 KiB of
// 1228-byte segments, the lab's MTU of 1280).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/wintun/offload.h"

namespace zivo::platform::wintun::offload {
namespace {

void BM_Sum(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (auto _ : state)
    benchmark::DoNotOptimize(Sum(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sum)->Arg(1240)->Arg(65535);

void BM_SplitTcpSuperPacket(benchmark::State& state) {
  constexpr std::size_t kHeaders = 40, kMss = 1228, kSegments = 53;
  std::vector<std::uint8_t> packet(kHeaders + kMss * kSegments);
  for (std::size_t i = kHeaders; i < packet.size(); ++i)
    packet[i] = static_cast<std::uint8_t>(i * 131 + 7);
  packet[0] = 0x45;
  packet[6] = 0x40;  // DF
  packet[8] = 64;
  packet[9] = 6;  // TCP
  packet[20 + 12] = 5 << 4;
  packet[20 + 13] = 0x18;  // ACK, PSH
  const VirtioNetHdr hdr{.flags = kFlagNeedsCsum,
                         .gso_type = kGsoTcpV4,
                         .hdr_len = kHeaders,
                         .gso_size = kMss,
                         .csum_start = 20,
                         .csum_offset = 16};
  std::vector<std::uint8_t> scratch(kScratchSize);
  std::vector<std::span<std::uint8_t>> out;
  for (auto _ : state) {
    if (!Split(hdr, packet, scratch, out) || out.size() != kSegments)
      state.SkipWithError("split failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
  state.counters["ns/segment"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSegments),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SplitTcpSuperPacket);

}  // namespace
}  // namespace zivo::platform::wintun::offload
