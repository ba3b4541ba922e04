// Test doubles for whole tunnels in one process: an adapter whose packets the test writes and
// reads, binds joined by an in-memory wire that records every datagram, and two devices
// configured through the text configuration on one fake clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "awg/conn/std_net_bind.h"
#include "awg/device/device.h"
#include "awg/device/testdata/fixtures.h"
#include "awg/tun/tun.h"
#include "base/clock/fake_clock.h"

namespace awg::device::testing {

using Bytes = std::vector<uint8_t>;

// Polls `done` until it holds or the watchdog (real time) runs out; for states that other
// threads reach, never for a timer of the device, which a fake clock drives.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::seconds watchdog = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + watchdog;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// An IPv4 packet of `size` bytes (at least 20) from `src` to `dst` whose total-length field says
// `length` (the size when 0), carrying `seq` big-endian after the header when there is room.
inline Bytes Ipv4Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t size,
                        uint32_t seq = 0, size_t length = 0) {
  Bytes p(size, 0xa5);
  const size_t total = length ? length : size;
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  std::fill(p.begin() + 4, p.begin() + 12, 0);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  if (size >= 24) {
    for (int i = 0; i < 4; ++i)
      p[20 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  }
  return p;
}

// An IPv6 packet of `size` bytes (at least 40) whose payload-length field says `payload` (size -
// 40 when unset).
inline Bytes Ipv6Packet(std::array<uint8_t, 16> src, std::array<uint8_t, 16> dst, size_t size,
                        std::optional<uint16_t> payload = std::nullopt) {
  Bytes p(size, 0x5a);
  const uint16_t len = payload.value_or(static_cast<uint16_t>(size - 40));
  p[0] = 0x60;
  std::fill(p.begin() + 1, p.begin() + 4, 0);
  p[4] = static_cast<uint8_t>(len >> 8);
  p[5] = static_cast<uint8_t>(len);
  p[6] = 17;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  return p;
}

inline uint32_t SeqOf(const Bytes& p) {
  return p.size() < 24 ? 0 : uint32_t{p[20]} << 24 | uint32_t{p[21]} << 16 | p[22] << 8 | p[23];
}

// An adapter in memory: Read hands out what the test injected (one injected batch per read, cut
// to the room after the offset as a TUN device cuts), Write keeps what the device delivers.
class PacketTun final : public tun::Device {
 public:
  explicit PacketTun(int batchSize = 1, int mtu = 1420) : batch_(batchSize), mtu_(mtu) {}

  zivo::base::Result<int> Read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes,
                               size_t offset) override {
    std::unique_lock lock(mu_);
    ++reads_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
    if (inbox_.empty())
      return zivo::base::Fail(tun::kErrClosed);
    std::vector<Bytes> batch = std::move(inbox_.front());
    inbox_.pop_front();
    ++taken_;
    size_t n = std::min(batch.size(), buffers.size());
    for (size_t i = 0; i < n; ++i) {
      const size_t room = buffers[i].size() > offset ? buffers[i].size() - offset : 0;
      const size_t len = std::min(room, batch[i].size());
      std::copy_n(batch[i].begin(), len, buffers[i].begin() + static_cast<ptrdiff_t>(offset));
      sizes[i] = static_cast<int>(len);
    }
    return static_cast<int>(n);
  }
  tun::WriteResult Write(std::span<const std::span<const uint8_t>> buffers,
                         size_t offset) override {
    std::lock_guard lock(mu_);
    for (const auto& b : buffers)
      written_.emplace_back(b.begin() + static_cast<ptrdiff_t>(offset), b.end());
    cv_.notify_all();
    return {static_cast<int>(buffers.size()), std::nullopt};
  }
  zivo::base::Result<int> MTU() override { return mtu_; }
  zivo::base::BoundedQueue<tun::Event>& Events() override { return events_; }
  int BatchSize() override { return batch_; }
  zivo::base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    events_.Close();
    cv_.notify_all();
    return {};
  }

  // Packets the next reads return, `batch` of them per read.
  void Inject(std::vector<Bytes> packets, size_t batch = 1) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < packets.size(); i += batch) {
      const size_t end = std::min(packets.size(), i + batch);
      inbox_.emplace_back(std::make_move_iterator(packets.begin() + static_cast<ptrdiff_t>(i)),
                          std::make_move_iterator(packets.begin() + static_cast<ptrdiff_t>(end)));
    }
    cv_.notify_all();
  }
  void Inject(Bytes packet) { Inject(std::vector<Bytes>{std::move(packet)}); }

  // Blocks until everything injected has been read and the reader is back in Read, so that it
  // has handled every packet before it: false after the watchdog.
  bool AwaitIdle(std::chrono::seconds watchdog = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, watchdog, [&] { return inbox_.empty() && reads_ > taken_; });
  }
  // Blocks until `n` packets were written; false after the watchdog.
  bool AwaitWritten(size_t n, std::chrono::seconds watchdog = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, watchdog, [&] { return written_.size() >= n; });
  }
  std::vector<Bytes> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  const int batch_;
  const int mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<Bytes>> inbox_;
  std::vector<Bytes> written_;
  uint64_t reads_ = 0;  // Read calls
  uint64_t taken_ = 0;  // of which returned a batch
  bool closed_ = false;
  zivo::base::BoundedQueue<tun::Event> events_{10};
};

class WireBind;

// The network between WireBinds: a send to a bind's address is delivered to it, with a new
// source endpoint object per datagram as a real receive makes. Every send is recorded; while
// held, datagrams wait in order for Release.
class Wire {
 public:
  struct Datagram {
    std::string from, to;
    Bytes bytes;
  };
  struct SendCall {
    std::string from, to;
    std::vector<Bytes> datagrams;
  };

  void Attach(const std::string& address, WireBind* bind) {
    std::lock_guard lock(mu_);
    binds_[address] = bind;
  }
  void Detach(const std::string& address) {
    std::lock_guard lock(mu_);
    binds_.erase(address);
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
  }
  // Delivers the held datagrams in order and stops holding.
  void Release();
  void Send(const std::string& from, const std::string& to,
            std::span<const std::span<const uint8_t>> datagrams);
  std::vector<SendCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Datagram> Sent(const std::string& from) {
    std::lock_guard lock(mu_);
    std::vector<Datagram> out;
    for (const auto& c : calls_) {
      if (c.from == from) {
        for (const auto& d : c.datagrams)
          out.push_back({c.from, c.to, d});
      }
    }
    return out;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Keep no record of the sends (long runs).
  void SetRecording(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
  }

 private:
  void Deliver(const Datagram& d);

  std::mutex mu_;
  std::map<std::string, WireBind*> binds_;
  std::vector<SendCall> calls_;
  std::deque<Datagram> held_;
  bool hold_ = false;
  bool recording_ = true;
};

// A bind on a Wire at one address ("10.0.0.1:51820"): its one receive function ("v4") returns
// the datagrams delivered to it, or an error the test queued.
class WireBind final : public conn::Bind {
 public:
  WireBind(Wire& wire, std::string ip, uint16_t port, int batch = 1)
      : wire_(wire), ip_(std::move(ip)), port_(port), batch_(batch) {
    wire_.Attach(Address(), this);
  }
  ~WireBind() override { wire_.Detach(Address()); }

  std::string Address() const { return ip_ + ":" + std::to_string(port_); }

  int BatchSize() override { return batch_; }
  zivo::base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    open_ = false;
    inbox_.clear();
    cv_.notify_all();
    return {};
  }
  zivo::base::Result<Opened> Open(uint16_t) override {
    std::lock_guard lock(mu_);
    if (open_)
      return zivo::base::Fail(conn::kErrBindAlreadyOpen);
    open_ = true;
    const uint64_t gen = ++generation_;
    Opened opened;
    opened.port = port_;
    opened.receive.emplace_back(
        [this, gen](std::span<const std::span<uint8_t>> buffers, std::span<int> sizes,
                    std::span<std::shared_ptr<conn::Endpoint>> endpoints)
            -> zivo::base::Result<int> { return Receive(gen, buffers, sizes, endpoints); },
        "v4");
    return opened;
  }
  zivo::base::Result<std::shared_ptr<conn::Endpoint>> ParseEndpoint(
      std::string_view text) override {
    return parser_.ParseEndpoint(text);
  }
  zivo::base::Result<void> Send(std::span<const std::span<const uint8_t>> datagrams,
                                const conn::Endpoint& endpoint) override {
    wire_.Send(Address(), endpoint.DstToString(), datagrams);
    return {};
  }
  zivo::base::Result<void> SetMark(uint32_t) override { return {}; }

  // A datagram as if it came from `from` ("10.9.9.9:1"), behind what was delivered before.
  void Inject(const Bytes& datagram, const std::string& from) {
    auto ep = parser_.ParseEndpoint(from);
    ASSERT_TRUE(ep.has_value());
    std::lock_guard lock(mu_);
    if (!open_)
      return;
    inbox_.push_back({datagram, *ep});
    cv_.notify_all();
  }
  // The next receive calls fail with these errors, one each, before any datagram is returned.
  void FailReceives(std::vector<zivo::base::Error> errors) {
    std::lock_guard lock(mu_);
    for (auto& e : errors)
      errors_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Receive calls made so far (the one waiting now included).
  uint64_t Receives() {
    std::lock_guard lock(mu_);
    return receives_;
  }
  // Blocks until every delivered datagram was taken and the receive routine is back for more,
  // so that it has handled them all: false after the watchdog.
  bool AwaitIdle(std::chrono::seconds watchdog = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, watchdog,
                        [&] { return inbox_.empty() && errors_.empty() && waiting_; });
  }

 private:
  friend class Wire;
  struct Pending {
    Bytes bytes;
    std::shared_ptr<conn::Endpoint> from;
  };

  zivo::base::Result<int> Receive(uint64_t gen, std::span<const std::span<uint8_t>> buffers,
                                  std::span<int> sizes,
                                  std::span<std::shared_ptr<conn::Endpoint>> endpoints) {
    std::unique_lock lock(mu_);
    ++receives_;
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock,
             [&] { return generation_ != gen || !open_ || !inbox_.empty() || !errors_.empty(); });
    waiting_ = false;
    if (!errors_.empty()) {
      zivo::base::Error err = std::move(errors_.front());
      errors_.pop_front();
      return zivo::base::Fail(std::move(err));
    }
    if (generation_ != gen || !open_)
      return zivo::base::Fail(conn::kErrNetClosed);
    // What waits already, up to the batch, as a receive of a batching bind hands it out.
    const size_t room = std::min<size_t>(static_cast<size_t>(batch_), buffers.size());
    size_t taken = 0;
    while (taken < room && !inbox_.empty()) {
      Pending p = std::move(inbox_.front());
      inbox_.pop_front();
      const size_t n = std::min(p.bytes.size(), buffers[taken].size());
      std::copy_n(p.bytes.begin(), n, buffers[taken].begin());
      sizes[taken] = static_cast<int>(n);
      endpoints[taken++] = std::move(p.from);
    }
    return static_cast<int>(taken);
  }

  void DeliverFrom(const std::string& from, const Bytes& bytes) {
    auto ep = parser_.ParseEndpoint(from);
    if (!ep)
      return;
    std::lock_guard lock(mu_);
    if (!open_)
      return;
    inbox_.push_back({bytes, *ep});
    cv_.notify_all();
  }

  Wire& wire_;
  const std::string ip_;
  const uint16_t port_;
  const int batch_;
  conn::StdNetBind parser_;  // never opened: its endpoints and their texts
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> inbox_;
  std::deque<zivo::base::Error> errors_;
  bool open_ = false;
  bool waiting_ = false;
  uint64_t generation_ = 0;
  uint64_t receives_ = 0;
};

inline void Wire::Send(const std::string& from, const std::string& to,
                       std::span<const std::span<const uint8_t>> datagrams) {
  std::vector<Datagram> now;
  {
    std::lock_guard lock(mu_);
    SendCall call{from, to, {}};
    for (const auto& d : datagrams) {
      Datagram dg{from, to, Bytes(d.begin(), d.end())};
      if (recording_)
        call.datagrams.push_back(dg.bytes);
      if (hold_)
        held_.push_back(std::move(dg));
      else
        now.push_back(std::move(dg));
    }
    if (recording_)
      calls_.push_back(std::move(call));
  }
  for (const auto& d : now)
    Deliver(d);
}

inline void Wire::Release() {
  std::deque<Datagram> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
    hold_ = false;
  }
  for (const auto& d : held)
    Deliver(d);
}

inline void Wire::Deliver(const Datagram& d) {
  WireBind* to = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = binds_.find(d.to);
    if (it != binds_.end())
      to = it->second;
  }
  if (to)
    to->DeliverFrom(d.from, d.bytes);
}

// The message kind of a datagram sent without paddings or header protection: its first four
// bytes, little-endian.
inline uint32_t PlainType(const Bytes& d) {
  return d.size() < 4
             ? 0
             : uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
}
inline uint32_t PlainReceiver(const Bytes& d) {
  return uint32_t{d[4]} | uint32_t{d[5]} << 8 | uint32_t{d[6]} << 16 | uint32_t{d[7]} << 24;
}
inline uint64_t PlainCounter(const Bytes& d) {
  uint64_t c = 0;
  for (int i = 7; i >= 0; --i)
    c = c << 8 | d[8 + static_cast<size_t>(i)];
  return c;
}

inline size_t CountLines(LogLines& log, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : log.Lines())
    n += l.find(needle) != std::string::npos;
  return n;
}

// One device of a tunnel with its adapter and bind.
struct Node {
  Node(Wire& wire, zivo::base::FakeClock& clock, std::string ip, int workers, int tunBatch,
       int bindBatch, DeviceOptions::CryptoPlace place)
      : tun(std::make_shared<PacketTun>(tunBatch)),
        bind(std::make_shared<WireBind>(wire, std::move(ip), 51820, bindBatch)),
        dev(NewDevice(tun, bind, log.Make(),
                      {.clock = &clock, .workers = workers, .cryptoPlace = place})) {}

  LogLines log;
  std::shared_ptr<PacketTun> tun;
  std::shared_ptr<WireBind> bind;
  std::unique_ptr<Device> dev;
  std::shared_ptr<Peer> peer;  // its one peer
};

// Two devices A (10.0.0.1, tunnel 10.10.0.1, fd00::1) and B (10.0.0.2, tunnel 10.10.0.2,
// fd00::2) on one wire and one fake clock, each the other's peer; A knows B's endpoint, B learns
// A's. `settings` is applied to both devices before they come up.
struct Tunnel {
  struct Options {
    std::string settings;
    int workers = 2;
    int tunBatch = 1;
    int bindBatch = 1;
    bool up = true;
    // The workers, whatever the machine: the tests that care name the place.
    DeviceOptions::CryptoPlace cryptoPlace = DeviceOptions::CryptoPlace::kWorkers;
  };

  explicit Tunnel(const Options& o)
      : a(wire, clock, "10.0.0.1", o.workers, o.tunBatch, o.bindBatch, o.cryptoPlace),
        b(wire, clock, "10.0.0.2", o.workers, o.tunBatch, o.bindBatch, o.cryptoPlace) {
    Configure(a, std::string(kat::kInitiatorStatic), std::string(kat::kResponderPublic),
              "endpoint=10.0.0.2:51820\nallowed_ip=10.10.0.2/32\nallowed_ip=fd00::2/128\n",
              o.settings);
    Configure(b, std::string(kat::kResponderStatic), std::string(kat::kInitiatorPublic),
              "allowed_ip=10.10.0.1/32\nallowed_ip=fd00::1/128\n", o.settings);
    if (o.up) {
      EXPECT_TRUE(a.dev->Up().has_value());
      EXPECT_TRUE(b.dev->Up().has_value());
    }
  }
  Tunnel() : Tunnel(Options{}) {}
  ~Tunnel() {
    a.dev->Close();
    b.dev->Close();
  }

  static void Configure(Node& n, const std::string& key, const std::string& peer,
                        const std::string& peerLines, const std::string& settings) {
    auto r = n.dev->IpcSet("private_key=" + key + "\n" + settings + "public_key=" + peer + "\n" +
                           peerLines);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    n.peer = n.dev->LookupPeer(KeyOf<NoisePublicKey>(peer));
    EXPECT_NE(n.peer, nullptr);
  }

  // A packet of A to B and one of B to A.
  static Bytes AtoB(size_t size, uint32_t seq = 0) {
    return Ipv4Packet({10, 10, 0, 1}, {10, 10, 0, 2}, size, seq);
  }
  static Bytes BtoA(size_t size, uint32_t seq = 0) {
    return Ipv4Packet({10, 10, 0, 2}, {10, 10, 0, 1}, size, seq);
  }

  // Sends one packet from A and waits for it at B: the handshake is done afterwards.
  bool Connect() {
    const size_t before = b.tun->Written().size();
    a.tun->Inject(AtoB(100, 0xc0));
    return b.tun->AwaitWritten(before + 1);
  }

  zivo::base::FakeClock clock{kStart};
  Wire wire;
  Node a, b;
};

}  // namespace awg::device::testing
