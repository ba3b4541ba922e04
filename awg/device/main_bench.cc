// awg-bench's entry: the benchmark library's own flags, and with --help first a line per
// benchmark family saying what it measures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view kFamilies[][2] = {
    {"BM_Lookup", "allowed-IPs lookup of a random address among N prefixes (IPv4 <4>, IPv6 <16>)"},
    {"BM_Classify", "classifying one received datagram (padding, header, protected or not)"},
    {"BM_HeaderKeystream", "the 16-byte header mask of one protected transport datagram"},
    {"BM_SealTransport", "sealing one transport datagram of N bytes, per datagram, 1-4 threads"},
    {"BM_OpenTransport", "opening one transport datagram of N bytes, per datagram"},
    {"BM_PoolsRoundTrip", "one packet's element and buffer out of the pools and back"},
    {"BM_InOrderHandover", "batches of one packet through the in-order hand-over, N workers"},
    {"BM_BindSendReceive", "a bind's send and receive over loopback, per datagram, batch 1 or 128"},
    {"BM_AdapterWrite", "the TUN adapter's write, per packet, UDP or TCP of one flow (root)"},
    {"BM_AdapterRead", "the TUN adapter's read of what the kernel sends into it, per packet (root)"},
    {"BM_Tunnel", "two devices over loopback UDP: tunnel rate against UDP and the AEAD"},
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("awg-bench: the data plane's stage benchmarks. Families:\n");
      for (const auto& [name, what] : kFamilies)
        std::printf("  %-20.*s %.*s\n", static_cast<int>(name.size()), name.data(),
                    static_cast<int>(what.size()), what.data());
      std::printf("\n");
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
