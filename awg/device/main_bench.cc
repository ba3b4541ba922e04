// awg-bench's entry: the benchmark library's own flags, and with --help first a line per
// benchmark family saying what it measures.
//
// Run with no filter it ends with the data plane's seal and open set against `openssl speed`'s
// ChaCha20-Poly1305 on the same processor in the same run; --vs-openssl runs only that.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "awg/device/keypair.h"
#include "base/random/random.h"
#include "tools/help/bench/bench.h"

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
    {"BM_AdapterRead",
     "the TUN adapter's read of what the kernel sends into it, per packet (root)"},
    {"BM_Tunnel", "two devices over loopback UDP: tunnel rate against UDP and the AEAD"},
};

// Bytes per second of `openssl speed` for one packet size, or 0 when it gives no figure.
double OpensslSpeed(size_t bytes, bool decrypt) {
  const std::string cmd = "openssl speed -evp chacha20-poly1305 -seconds 1 -bytes " +
                          std::to_string(bytes) + (decrypt ? " -decrypt" : "") + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr)
    return 0;
  double rate = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // "ChaCha20-Poly1305  1975004.13k": thousands of bytes per second.
    double k = 0;
    if (std::strncmp(line, "ChaCha20-Poly1305", 17) == 0 && std::sscanf(line + 17, "%lfk", &k) == 1)
      rate = k * 1000;
  }
  pclose(f);
  return rate;
}

// This thread's processor time: `openssl speed` divides by its user time too, so that a busy
// machine (which stretches the wall time of both) does not tilt the ratio.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Bytes per processor second of the data plane's own seal (or open) of one packet, for about a
// second of it. An open takes a fresh copy of the sealed packet each time, as the receive path's
// buffers are.
double DataPlaneSpeed(size_t bytes, bool open) {
  zivo::base::Bytes32 key;
  if (!zivo::base::Secure().Fill(key))
    return 0;
  auto aead = awg::device::TransportAead::Create(key);
  if (!aead)
    return 0;
  std::vector<uint8_t> sealed(bytes + zivo::base::kTagSize), work(sealed.size());
  if (!aead->Seal(0, sealed, bytes))
    return 0;
  const double start = ThreadSeconds();
  double elapsed = 0;
  uint64_t n = 0;
  for (; elapsed < 1; n += 256, elapsed = ThreadSeconds() - start) {
    for (int i = 0; i < 256; ++i) {
      bool ok;
      if (open) {
        std::memcpy(work.data(), sealed.data(), sealed.size());
        ok = aead->Open(0, work).has_value();
      } else {
        ok = aead->Seal(n + i, work, bytes).has_value();
      }
      if (!ok)
        return 0;
    }
  }
  return static_cast<double>(n * bytes) / elapsed;
}

// Pinned to the processor it is on, so that `openssl speed` (which inherits the mask) runs on the
// same one; two rounds, interleaved, the better of each side.
int VsOpenssl() {
  const int cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (cpu < 0 || sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("awg-bench: sched_setaffinity");
    return 1;
  }
  int status = 0;
  for (size_t bytes : {1420, 64}) {
    for (bool open : {false, true}) {
      double ours = 0, theirs = 0;
      for (int round = 0; round < 2; ++round) {
        ours = std::max(ours, DataPlaneSpeed(bytes, open));
        theirs = std::max(theirs, OpensslSpeed(bytes, open));
      }
      if (ours == 0 || theirs == 0) {
        std::fprintf(stderr, "awg-bench: no figure for %s of %zu B (openssl speed: %s)\n",
                     open ? "open" : "seal", bytes, theirs == 0 ? "none" : "ok");
        status = 1;
        continue;
      }
      std::printf(
          "%s/openssl %.3f   %4zu B: data plane %.3f GB/s, openssl speed %.3f GB/s, CPU %d\n",
          open ? "open" : "seal", ours / theirs, bytes, ours / 1e9, theirs / 1e9, cpu);
      std::fflush(stdout);
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string about = "The data plane's stage benchmarks. Families:\n";
  for (const auto& [name, what] : kFamilies)
    about += fmt::format("  {:<20} {}\n", name, what);
  about +=
      "Unfiltered, it ends with lines seal/openssl R and open/openssl R (1420 and 64 B):\n"
      "the data plane's seal and open against `openssl speed -evp chacha20-poly1305` on the\n"
      "same processor; --vs-openssl prints only those.\n";
  const std::string usage = zivo::tools::BenchmarkUsage(argv[0], "[--vs-openssl]", about);
  if (argc == 2 && std::string_view(argv[1]) == "--vs-openssl")
    return VsOpenssl();
  bool filtered = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--benchmark_filter") || arg.starts_with("--benchmark_list_tests"))
      filtered = true;
  }
  if (const int status = zivo::tools::BenchmarkCommandLine(argc, argv, usage); status >= 0)
    return status;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return filtered ? 0 : VsOpenssl();
}
