// Round trips of 1280-byte datagrams on loopback through each bind: one in flight at a time, and
// 64 in flight.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "awg/conn/std_net_bind.h"
#include "awg/conn/win_ring_bind.h"
#include "awg/conn/winrio.h"

namespace awg::conn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// true gives the ring bind over winrio::Real(), false a StdNetBind; the echo and the sender are
// always the same kind.
std::unique_ptr<Bind> Make(bool ring) {
  if (ring)
    return std::make_unique<WinRingBind>(winrio::Real());
  return std::make_unique<StdNetBind>();
}

// A bind that sends every IPv4 datagram back where it came from, until closed.
class Echo {
 public:
  // If Open fails, port_ stays 0 and no thread starts, which RoundTrips takes as its cue to skip.
  // Only receive[0], the IPv4 function, is served.
  explicit Echo(bool ring) : bind_(Make(ring)) {
    auto opened = bind_->Open(0);
    if (!opened)
      return;
    port_ = opened->port;
    thread_ = std::thread([this, receive = opened->receive[0]] {
      Bytes buf(2016);
      std::span<std::uint8_t> bufs[1] = {buf};
      int sizes[1];
      std::shared_ptr<Endpoint> eps[1];
      while (receive(bufs, sizes, eps)) {
        // An empty datagram arrives with no endpoint, so there is nowhere to send it back.
        if (eps[0] == nullptr)
          continue;
        std::span<const std::uint8_t> out[1] = {{buf.data(), static_cast<std::size_t>(sizes[0])}};
        bind_->Send(out, *eps[0]);
      }
    });
  }
  ~Echo() {
    // Close comes before the join: the thread may be blocked in a receive that only the close
    // ends, after which its loop stops on the failed receive.
    bind_->Close();
    if (thread_.joinable())
      thread_.join();
  }
  std::uint16_t Port() const { return port_; }

 private:
  std::unique_ptr<Bind> bind_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void RoundTrips(benchmark::State& state, bool ring, int window) {
  if (ring && !winrio::Real()->Initialize()) {
    state.SkipWithError("registered I/O is unavailable here");
    return;
  }
  Echo echo(ring);
  auto bind = Make(ring);
  auto opened = bind->Open(0);
  // A zero echo port means the echo's own Open failed.
  if (!opened || echo.Port() == 0) {
    state.SkipWithError("open failed");
    return;
  }
  auto to = *bind->ParseEndpoint("127.0.0.1:" + std::to_string(echo.Port()));
  const Bytes payload(1280, 0x5a);
  std::span<const std::uint8_t> out[1] = {payload};
  Bytes buf(2016);
  std::span<std::uint8_t> bufs[1] = {buf};
  int sizes[1];
  std::shared_ptr<Endpoint> eps[1];
  // Priming with `window` sends keeps that many datagrams in flight: each iteration takes one echo
  // back and sends one more, so 16 stay out throughout for a window of 16.
  for (int i = 0; i < window; ++i)
    bind->Send(out, *to);
  for (auto _ : state) {
    if (!opened->receive[0](bufs, sizes, eps)) {
      state.SkipWithError("receive failed");
      break;
    }
    bind->Send(out, *to);
  }
  // One item per round trip. The byte count covers one direction only, 1280 per iteration.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
  bind->Close();
}

// Wall time, since most of each round trip is spent waiting on the echo thread and the kernel.
BENCHMARK_CAPTURE(RoundTrips, std_1, false, 1)->UseRealTime();
BENCHMARK_CAPTURE(RoundTrips, ring_1, true, 1)->UseRealTime();
BENCHMARK_CAPTURE(RoundTrips, std_16, false, 16)->UseRealTime();
BENCHMARK_CAPTURE(RoundTrips, ring_16, true, 16)->UseRealTime();

}  // namespace
}  // namespace awg::conn
