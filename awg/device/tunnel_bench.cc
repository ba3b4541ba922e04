// The whole data plane: two devices in this process over loopback UDP, with adapters in memory,
// 1420-byte packets one way for a bounded time. In the same run, the two baselines the figure is
// read against: plain UDP over loopback with the tunnel's datagram size (one sender and one
// receiver thread, through the same bind) and ChaCha20-Poly1305 sealing of 1420 bytes on one
// core. Prints figures and ratios; asserts nothing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "awg/conn/std_net_bind.h"
#include "awg/device/device.h"
#include "base/crypto/crypto.h"

namespace awg::device {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kPacketSize = 1420;
// Header and tag; 1420 bytes need no padding under an MTU of 1420.
constexpr size_t kDatagramSize = kPacketSize + kMessageTransportSize;
constexpr auto kWindow = 2s;

template <class T>
T Must(zivo::base::Result<T> r) {
  if (!r) {
    fmt::print(stderr, "tunnel bench: {}\n", r.error());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>)
    return std::move(*r);
}

double Gbps(uint64_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(took).count() / 1e9;
}

// The sending side's adapter: every read is one more 1420-byte IPv4 packet to B, until paused.
class SourceTun final : public tun::Device {
 public:
  SourceTun() {
    packet_.fill(0xa5);
    packet_[0] = 0x45;
    packet_[2] = kPacketSize >> 8;
    packet_[3] = kPacketSize & 0xff;
    packet_[9] = 17;
    const uint8_t src[] = {10, 10, 0, 1}, dst[] = {10, 10, 0, 2};
    std::copy(std::begin(src), std::end(src), packet_.begin() + 12);
    std::copy(std::begin(dst), std::end(dst), packet_.begin() + 16);
  }

  zivo::base::Result<int> Read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes,
                               size_t offset) override {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || running_; });
      if (closed_)
        return zivo::base::Fail(tun::kErrClosed);
    }
    std::copy(packet_.begin(), packet_.end(), buffers[0].begin() + static_cast<ptrdiff_t>(offset));
    sizes[0] = kPacketSize;
    return 1;
  }
  tun::WriteResult Write(std::span<const std::span<const uint8_t>> buffers, size_t) override {
    return {static_cast<int>(buffers.size()), std::nullopt};
  }
  zivo::base::Result<int> MTU() override { return 1420; }
  zivo::base::BoundedQueue<tun::Event>& Events() override { return events_; }
  int BatchSize() override { return 1; }
  zivo::base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    events_.Close();
    cv_.notify_all();
    return {};
  }

  void Run(bool on) {
    std::lock_guard lock(mu_);
    running_ = on;
    cv_.notify_all();
  }

 private:
  std::array<uint8_t, kPacketSize> packet_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool closed_ = false;
  zivo::base::BoundedQueue<tun::Event> events_{10};
};

// The receiving side's adapter: counts what the device delivers; its reads wait for Close.
class SinkTun final : public tun::Device {
 public:
  zivo::base::Result<int> Read(std::span<const std::span<uint8_t>>, std::span<int>,
                               size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return zivo::base::Fail(tun::kErrClosed);
  }
  tun::WriteResult Write(std::span<const std::span<const uint8_t>> buffers,
                         size_t offset) override {
    for (const auto& b : buffers)
      bytes.fetch_add(b.size() - offset, std::memory_order_relaxed);
    return {static_cast<int>(buffers.size()), std::nullopt};
  }
  zivo::base::Result<int> MTU() override { return 1420; }
  zivo::base::BoundedQueue<tun::Event>& Events() override { return events_; }
  int BatchSize() override { return 1; }
  zivo::base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    events_.Close();
    cv_.notify_all();
    return {};
  }

  std::atomic<uint64_t> bytes{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  zivo::base::BoundedQueue<tun::Event> events_{10};
};

// The port a device's bind took, from its get text.
uint16_t ListenPort(Device& dev) {
  auto text = dev.IpcGet();
  if (!text) {
    fmt::print(stderr, "tunnel bench: {}\n", text.error());
    std::abort();
  }
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("listen_port="))
      return static_cast<uint16_t>(std::stoi(line.substr(12)));
  }
  return 0;
}

void Configure(Device& dev, const std::string& text) {
  auto r = dev.IpcSet(text);
  if (!r) {
    fmt::print(stderr, "tunnel bench: {}\n", r.error());
    std::abort();
  }
}

// Bytes per second through the tunnel A → B over a window, after the handshake.
double TunnelGbps() {
  auto source = std::make_shared<SourceTun>();
  auto sink = std::make_shared<SinkTun>();
  auto a = NewDevice(source, std::make_shared<conn::StdNetBind>(), {});
  auto b = NewDevice(sink, std::make_shared<conn::StdNetBind>(), {});
  auto keyA = Must(NewPrivateKey(zivo::base::Secure()));
  auto keyB = Must(NewPrivateKey(zivo::base::Secure()));
  Configure(*b, "private_key=" + keyB.ToHex() + "\npublic_key=" + Must(keyA.PublicKey()).ToHex() +
                    "\nallowed_ip=10.10.0.1/32\n");
  Must(b->Up());
  Configure(*a, "private_key=" + keyA.ToHex() + "\npublic_key=" + Must(keyB.PublicKey()).ToHex() +
                    "\nendpoint=127.0.0.1:" + std::to_string(ListenPort(*b)) +
                    "\nallowed_ip=10.10.0.2/32\n");
  Must(a->Up());

  source->Run(true);
  const auto handshake = Clock::now() + 10s;
  while (sink->bytes.load() == 0 && Clock::now() < handshake)
    std::this_thread::sleep_for(1ms);
  const uint64_t before = sink->bytes.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(kWindow);
  const uint64_t bytes = sink->bytes.load() - before;
  const auto took = Clock::now() - start;
  source->Run(false);
  a->Close();
  b->Close();
  return Gbps(bytes, took);
}

// Plain UDP over loopback through the same bind: one thread sends datagrams of the tunnel's size
// one per call as the sequential sender does, one receives.
double PlainUdpGbps() {
  conn::StdNetBind tx, rx;
  Must(tx.Open(0));
  auto opened = Must(rx.Open(0));
  auto to = Must(rx.ParseEndpoint("127.0.0.1:" + std::to_string(opened.port)));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::jthread receiver([&] {
    MessageBuffer buf;
    std::span<uint8_t> bufs[] = {buf};
    int sizes[1];
    std::shared_ptr<conn::Endpoint> eps[1];
    while (opened.receive[0](bufs, sizes, eps))
      received.fetch_add(static_cast<uint64_t>(sizes[0]), std::memory_order_relaxed);
  });
  std::jthread sender([&] {
    std::array<uint8_t, kDatagramSize> datagram{};
    const std::span<const uint8_t> one[] = {datagram};
    while (!stop.load(std::memory_order_relaxed))
      (void)tx.Send(one, *to);
  });
  std::this_thread::sleep_for(200ms);
  const uint64_t before = received.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(kWindow);
  const uint64_t bytes = received.load() - before;
  const auto took = Clock::now() - start;
  stop = true;
  sender.join();
  (void)rx.Close();
  receiver.join();
  (void)tx.Close();
  return Gbps(bytes, took);
}

// ChaCha20-Poly1305 sealing of 1420 bytes in place on this thread, in the form the data plane uses.
double SealGbps() {
  zivo::base::Key32 key;
  Must(zivo::base::Secure().Fill(key.Mutable()));
  auto aead = Must(zivo::base::ChaChaPolyComposed::Create(key));
  std::array<uint8_t, kPacketSize + zivo::base::kTagSize> buf{};
  uint64_t counter = 0, bytes = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < kWindow) {
    for (int i = 0; i < 256; ++i) {
      Must(aead.Seal(zivo::base::CounterNonce(counter++), buf, kPacketSize));
      bytes += kPacketSize;
    }
  }
  return Gbps(bytes, Clock::now() - start);
}

void BM_Tunnel(benchmark::State& state) {
  double tunnel = 0, udp = 0, seal = 0;
  for (auto _ : state) {
    tunnel = TunnelGbps();
    udp = PlainUdpGbps();
    seal = SealGbps();
  }
  state.counters["tunnel_Gbps"] = tunnel;
  state.counters["udp_Gbps"] = udp;
  state.counters["seal_Gbps"] = seal;
  state.counters["tunnel_per_udp"] = tunnel / udp;
  state.counters["tunnel_per_seal"] = tunnel / seal;
  state.SetLabel(fmt::format(
      "tunnel {:.2f} Gbit/s; plain UDP {:.2f} Gbit/s (x{:.2f}); one-core seal {:.2f} Gbit/s "
      "(x{:.2f}); {} cores",
      tunnel, udp, tunnel / udp, seal, tunnel / seal, std::thread::hardware_concurrency()));
}
BENCHMARK(BM_Tunnel)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace awg::device
