// Per-packet costs of the data plane's I/O stages, at batch 1 and at the Linux batch size, so that
// a change can be compared stage by stage: the binds sending and receiving datagrams over
// loopback, and the TUN adapter writing and reading packets in a network namespace of its own
// (as root; skipped otherwise). Each figure is time per packet ("per_packet").
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "awg/conn/std_net_bind.h"
#include "awg/conn/win_ring_bind.h"
#include "awg/conn/winrio.h"
#include "awg/tun/native_tun.h"
#include "platform/wintun/offload.h"

namespace awg::device {
namespace {

constexpr std::size_t kDatagram = 1312;  // a 1280-byte packet sealed
constexpr std::size_t kPacket = 1280;

void PerPacket(benchmark::State& state, std::int64_t batch) {
  state.counters["per_packet"] =
      benchmark::Counter(static_cast<double>(batch), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * batch);
}

// One Send of a batch, then receives until all of it is back. Args: bind (0 standard, 1 ring),
// batch.
void BM_BindSendReceive(benchmark::State& state) {
  const bool ring = state.range(0) != 0;
  const auto batch = static_cast<std::size_t>(state.range(1));
  if (ring && !conn::winrio::Real()->Initialize()) {
    state.SkipWithError("registered I/O is unavailable here");
    return;
  }
  auto make = [&]() -> std::unique_ptr<conn::Bind> {
    if (ring)
      return std::make_unique<conn::WinRingBind>(conn::winrio::Real());
    return std::make_unique<conn::StdNetBind>();
  };
  auto rx = make(), tx = make();
  auto opened = rx->Open(0);
  if (!opened || !tx->Open(0)) {
    state.SkipWithError("cannot open the binds");
    return;
  }
  auto to = tx->ParseEndpoint("127.0.0.1:" + std::to_string(opened->port));
  const std::vector<std::uint8_t> payload(kDatagram, 0x5a);
  const std::vector<std::span<const std::uint8_t>> datagrams(batch, payload);
  const std::size_t room = static_cast<std::size_t>(rx->BatchSize());
  std::vector<std::vector<std::uint8_t>> bufs(room, std::vector<std::uint8_t>(2016));
  std::vector<std::span<std::uint8_t>> views(bufs.begin(), bufs.end());
  std::vector<int> sizes(room);
  std::vector<std::shared_ptr<conn::Endpoint>> eps(room);
  for (auto _ : state) {
    if (!tx->Send(datagrams, **to)) {
      state.SkipWithError("send failed");
      break;
    }
    for (std::size_t got = 0; got < batch;) {
      auto n = opened->receive[0](std::span(views).first(std::min(room, batch)), sizes, eps);
      if (!n) {
        state.SkipWithError("receive failed");
        return;
      }
      got += static_cast<std::size_t>(*n);
    }
  }
  PerPacket(state, static_cast<std::int64_t>(batch));
}
BENCHMARK(BM_BindSendReceive)
    ->ArgNames({"ring", "batch"})
    ->ArgsProduct({{0, 1}, {1, 128}})
    ->UseRealTime();

// A TUN link at 10.77.0.1/24 in a namespace of its own, a UDP socket there bound to
// 10.77.0.1:9000 that is never read (what the adapter writes ends there) and one that sends to
// 10.77.0.2:9000, which the kernel routes into the adapter.
struct Link {
  std::unique_ptr<tun::NativeTun> tun;
  int sink = -1;
  int source = -1;
  std::string error;

  ~Link() {
    if (sink >= 0)
      close(sink);
    if (source >= 0)
      close(source);
  }
};

std::unique_ptr<Link> MakeLink() {
  auto link = std::make_unique<Link>();
  // A thread of its own enters the namespace, so the benchmark's thread stays where it was; the
  // descriptors it makes keep working from anywhere.
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      link->error = "unshare: needs root";
      return;
    }
    auto t = tun::CreateTUNWithRequestedGUID("zivo-bench", std::nullopt, 1420);
    if (!t) {
      link->error = t.error().Text();
      return;
    }
    link->tun = std::move(*t);
    if (std::system("ip addr add 10.77.0.1/24 dev zivo-bench && ip link set lo up") != 0) {
      link->error = "ip addr add failed";
      return;
    }
    sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(9000)};
    inet_pton(AF_INET, "10.77.0.1", &sa.sin_addr);
    link->sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(link->sink, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (bind(link->sink, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      link->error = "bind the sink";
    link->source = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(9000)};
    inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
    if (connect(link->source, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      link->error = "connect the source";
  }).join();
  return link;
}

std::uint16_t Checksum(const std::uint8_t* p, std::size_t n, std::uint64_t sum = 0) {
  namespace offload = zivo::platform::wintun::offload;
  return static_cast<std::uint16_t>(~offload::Fold(offload::Sum({p, n}, sum)));
}

// Packet k of a batch from 10.77.0.2 to 10.77.0.1: UDP to the sink, or a TCP segment of one flow
// (consecutive ones coalesce).
std::vector<std::uint8_t> Packet(bool tcp, std::size_t k) {
  std::vector<std::uint8_t> p(kPacket, 0x33);
  std::fill_n(p.begin(), 40, 0);
  p[0] = 0x45;
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xff;
  p[4] = static_cast<std::uint8_t>(k >> 8);
  p[5] = static_cast<std::uint8_t>(k);
  p[6] = 0x40;
  p[8] = 64;
  p[9] = tcp ? 6 : 17;
  p[10] = p[11] = 0;
  const std::uint8_t src[4] = {10, 77, 0, 2}, dst[4] = {10, 77, 0, 1};
  std::copy_n(src, 4, &p[12]);
  std::copy_n(dst, 4, &p[16]);
  const std::uint16_t ipc = Checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(ipc >> 8);
  p[11] = static_cast<std::uint8_t>(ipc);
  p[20] = 0x9c;
  p[21] = 0x41;  // 40001
  p[22] = 0x23;
  p[23] = 0x28;  // 9000
  if (tcp) {
    const std::uint32_t seq = static_cast<std::uint32_t>(k * (kPacket - 40));
    for (int i = 0; i < 4; ++i)
      p[24 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    std::fill_n(&p[28], 4, 0);
    p[32] = 0x50;
    p[33] = 0x10;  // ACK
    p[34] = 0xff;
    p[35] = 0xff;
    p[36] = p[37] = p[38] = p[39] = 0;
  } else {
    p[24] = static_cast<std::uint8_t>((kPacket - 20) >> 8);
    p[25] = static_cast<std::uint8_t>(kPacket - 20);
    p[26] = p[27] = 0;
  }
  // The pseudo header: both addresses, the protocol and the transport length.
  const std::uint32_t pseudo =
      (10u << 8 | 77u) * 2 + 2 + 1 + p[9] + static_cast<std::uint32_t>(kPacket - 20);
  const std::uint16_t c = Checksum(&p[20], kPacket - 20, pseudo);
  const std::size_t field = tcp ? 36 : 26;
  p[field] = static_cast<std::uint8_t>(c >> 8);
  p[field + 1] = static_cast<std::uint8_t>(c);
  return p;
}

// Writes of a batch of packets into the adapter, behind the device's 16-byte head room. Args:
// tcp (0: UDP packets, 1: TCP segments of one flow), batch.
void BM_AdapterWrite(benchmark::State& state) {
  const bool tcp = state.range(0) != 0;
  const auto batch = static_cast<std::size_t>(state.range(1));
  auto link = MakeLink();
  if (!link->error.empty()) {
    state.SkipWithError(link->error.c_str());
    return;
  }
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t k = 0; k < batch; ++k) {
    auto p = Packet(tcp, k);
    p.insert(p.begin(), 16, 0);
    packets.push_back(std::move(p));
  }
  const std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  for (auto _ : state) {
    auto w = link->tun->Write(views, 16);
    if (w.error) {
      state.SkipWithError(w.error->Text().c_str());
      break;
    }
  }
  PerPacket(state, static_cast<std::int64_t>(batch));
}
BENCHMARK(BM_AdapterWrite)->ArgNames({"tcp", "batch"})->ArgsProduct({{0, 1}, {1, 128}});

// The kernel sends a batch of 1280-byte packets into the adapter (one UDP_SEGMENT send at batch
// > 1, which the adapter gets as one super-packet where the kernel offloads UDP segmentation);
// the adapter's reads take them. Args: batch.
void BM_AdapterRead(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  auto link = MakeLink();
  if (!link->error.empty()) {
    state.SkipWithError(link->error.c_str());
    return;
  }
  const std::size_t payload = kPacket - 28;
  std::vector<std::uint8_t> data(payload * batch, 0x44);
  if (batch > 1) {
    const int seg = static_cast<int>(payload);
    setsockopt(link->source, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg);
  }
  std::vector<std::vector<std::uint8_t>> bufs(batch, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> views(bufs.begin(), bufs.end());
  std::vector<int> sizes(batch);
  for (auto _ : state) {
    const std::size_t per_send = batch > 1 ? std::min<std::size_t>(batch, 40) : 1;
    for (std::size_t sent = 0; sent < batch; sent += per_send) {
      const std::size_t n = std::min(per_send, batch - sent) * payload;
      if (send(link->source, data.data(), n, 0) < 0) {
        state.SkipWithError("send into the adapter failed");
        return;
      }
    }
    for (std::size_t got = 0; got < batch;) {
      auto n = link->tun->Read(views, sizes, 16);
      if (!n) {
        state.SkipWithError(n.error().Text().c_str());
        return;
      }
      // IPv6 router solicitations and the like are counted too: rare, and the cost is the same.
      got += static_cast<std::size_t>(*n);
    }
  }
  PerPacket(state, static_cast<std::int64_t>(batch));
}
BENCHMARK(BM_AdapterRead)->ArgName("batch")->Arg(1)->Arg(128)->UseRealTime();

}  // namespace
}  // namespace awg::device
