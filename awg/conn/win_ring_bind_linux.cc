#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "awg/conn/internal.h"
#include "awg/conn/std_net_bind.h"
#include "awg/conn/win_ring_bind.h"
#include "base/sync/rwmutex.h"

namespace awg::conn {

namespace rio = zivo::platform::rio;
using zivo::base::Errorf;
using zivo::base::Fail;
using zivo::base::FromErrno;
using zivo::base::IpAddr;

namespace {

constexpr std::uint32_t kSlots = 1024;
constexpr std::uint32_t kSlotSize = 2048;
constexpr std::uint32_t kAddrSize = WinRingEndpoint::kSize;
constexpr std::uint32_t kMaxData = kSlotSize - kAddrSize;  // 2016
constexpr std::uint32_t kRegionSize = kSlots * kSlotSize;  // 2 MiB
// Dequeue attempts before a receive arms the queue and blocks.
constexpr int kDequeueTries = 15;

const Error kErrNoData("multiple Read calls return no data or error");
const Error kErrShortBuffer("short buffer");
const Error kErrInvalidAddress("Attempt to access invalid address.", kErrorInvalidAddress);

// A spin-wait hint between dequeue attempts; no system call.
void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

namespace internal {

// One direction of one family.
struct Ring {
  std::unique_ptr<std::uint8_t[]> packets;  // kSlots slots of kSlotSize
  rio::BufferId id = nullptr;
  rio::CompletionQueue cq = nullptr;
  // One receiver or one sender at a time; guards what follows (Open and Close hold the bind's
  // lock for writing instead).
  std::mutex mu;
  std::vector<std::uint32_t> free;  // slots no request owns
  std::vector<bool> in_flight;      // per slot: a request owns it
  std::vector<rio::Completion> results;
  // A receive's failed completion that came with datagrams: the next receive answers it. On the
  // send ring: the failures of kinds not reported before, for the send in progress.
  std::optional<Error> deferred;
  // The send ring's kinds of failure (their errno) reported once already.
  std::vector<std::int32_t> reported;

  std::uint8_t* Slot(std::uint32_t slot) { return packets.get() + slot * kSlotSize; }
  rio::Buf Remote(std::uint32_t slot) const { return {id, slot * kSlotSize, kAddrSize}; }
  rio::Buf Data(std::uint32_t slot, std::uint32_t length) const {
    return {id, slot * kSlotSize + kAddrSize, length};
  }

  Result<void> Open(const winrio::Table& rio, rio::CompletionPort port) {
    packets = std::make_unique_for_overwrite<std::uint8_t[]>(kRegionSize);
    id = ZIVO_TRY(rio.RegisterPointer(packets.get(), kRegionSize));
    cq = ZIVO_TRY(rio.CreateIOCPCompletionQueue(kSlots, port));
    free.clear();
    for (std::uint32_t slot = kSlots; slot > 0; --slot)
      free.push_back(slot - 1);
    in_flight.assign(kSlots, false);
    results.resize(kSlots);
    reported.clear();
    return {};
  }

  // Runs on a half-opened ring too.
  void CloseAndZero(const winrio::Table& rio) {
    if (cq != nullptr)
      rio.CloseCompletionQueue(cq);
    cq = nullptr;
    if (id != nullptr)
      rio.DeregisterBuffer(id);
    id = nullptr;
    packets.reset();
    free.clear();
    in_flight.clear();
    deferred.reset();
  }

  // A free slot for a new request; a ring without one has broken its invariant.
  std::uint32_t Take() {
    if (free.empty())
      Abort("ring is full");
    const std::uint32_t slot = free.back();
    free.pop_back();
    in_flight[slot] = true;
    return slot;
  }
  // The slot of a request that was never posted.
  void Untake(std::uint32_t slot) {
    in_flight[slot] = false;
    free.push_back(slot);
  }
  // The slot whose request `c` completed, free again. Each request names its own slot, so
  // completions in any order free exactly the slots whose requests are done.
  std::uint32_t Release(const rio::Completion& c) {
    if (c.request_context == 0 || c.request_context > kSlots || !in_flight[c.request_context - 1])
      Abort("cq is corrupt");
    const auto slot = static_cast<std::uint32_t>(c.request_context - 1);
    Untake(slot);
    return slot;
  }
};

struct Family {
  int sock = -1;
  Ring rx;
  Ring tx;
  rio::RequestQueue rq;

  // Returns the bound port.
  Result<std::uint16_t> Open(const winrio::Table& rio, rio::CompletionPort port, int af,
                             std::uint16_t want) {
    const std::string_view net = af == AF_INET ? "listen udp4" : "listen udp6";
    sock = socket(af, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0)
      return Fail(Wrap(FromErrno("socket"), net));
    if (af == AF_INET6) {
      const int one = 1;
      if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
        return Fail(Wrap(FromErrno("setsockopt IPV6_V6ONLY"), net));
    }
    ZIVO_TRY_WRAP(ApplyProcessMark(sock), net);
    SetBuffers(sock);
    ZIVO_TRY_WRAP(rx.Open(rio, port), net);
    ZIVO_TRY_WRAP(tx.Open(rio, port), net);
    rq = ZIVO_TRY_WRAP(rio.CreateRequestQueue(sock, rx.cq, tx.cq, 0), net);

    sockaddr_storage ss{};
    socklen_t len;
    if (af == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(want);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(want);
      len = sizeof *sa;
    }
    if (bind(sock, reinterpret_cast<sockaddr*>(&ss), len) != 0)
      return Fail(Wrap(FromErrno("bind"), net));
    len = sizeof ss;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      return Fail(Wrap(FromErrno("getsockname"), net));
    // sin_port and sin6_port lie at the same offset.
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

  void CloseAndZero(const winrio::Table& rio) {
    rx.CloseAndZero(rio);
    tx.CloseAndZero(rio);
    rq = {};
    if (sock >= 0)
      close(sock);
    sock = -1;
  }

  // Posts a receive on a free slot of the receive ring; the caller holds rx.mu or the bind's
  // lock for writing.
  Result<void> InsertReceiveRequest(const winrio::Table& rio) {
    const std::uint32_t slot = rx.Take();
    auto posted = rio.ReceiveEx(rq, rx.Data(slot, kMaxData), rx.Remote(slot), slot + 1);
    if (!posted)
      rx.Untake(slot);
    return posted;
  }
  // Posts every free receive slot. A slot whose post failed stays free for the next call.
  Result<void> PostFreeReceives(const winrio::Table& rio) {
    while (!rx.free.empty())
      ZIVO_TRY(InsertReceiveRequest(rio));
    return {};
  }
};

struct RingBindState {
  explicit RingBindState(std::shared_ptr<const winrio::Table> table) : rio(std::move(table)) {}

  bool IsOpen() const { return is_open.load() == 1; }

  // Under the lock for writing; runs on a half-opened bind too.
  void CloseAndZero() {
    is_open.store(0);
    v4.CloseAndZero(*rio);
    v6.CloseAndZero(*rio);
    if (port != nullptr)
      rio->CloseCompletionPort(port);
    port = nullptr;
  }

  Result<int> Receive(Family& f, std::uint64_t gen,
                      std::span<const std::span<std::uint8_t>> buffers, std::span<int> sizes,
                      std::span<std::shared_ptr<Endpoint>> endpoints);
  // Posts one deferred send; under f.tx.mu.
  Result<void> SendOneLocked(Family& f, std::span<const std::uint8_t> datagram,
                             const WinRingEndpoint& to);
  // Frees the slots of every finished send and counts the failed ones; returns how many
  // finished; under f.tx.mu. A datagram whose send failed is gone: the first failure of each kind
  // is handed to the send in progress (f.tx.deferred), which returns it as the standard bind
  // returns its own, so that the device logs it once; the rest are counted.
  std::uint32_t ReapSends(Family& f) {
    const std::uint32_t n = winrio::DequeueCompletion(*rio, f.tx.cq, f.tx.results);
    for (std::uint32_t i = 0; i < n; ++i) {
      const rio::Completion& c = f.tx.results[i];
      f.tx.Release(c);
      if (c.status == 0)
        continue;
      send_failures.fetch_add(1, std::memory_order_relaxed);
      if (std::find(f.tx.reported.begin(), f.tx.reported.end(), c.status) != f.tx.reported.end())
        continue;
      f.tx.reported.push_back(c.status);
      Error failed = FromErrno(c.status, "sendmsg");
      f.tx.deferred = f.tx.deferred
                          ? zivo::base::Join({std::move(*f.tx.deferred), std::move(failed)})
                          : std::move(failed);
    }
    return n;
  }

  const std::shared_ptr<const winrio::Table> rio;
  // Receives and sends hold it for reading, Open and the end of Close for writing.
  zivo::base::RwMutex mu;
  // 0 closed, 1 open, 2 closing; read without the lock.
  std::atomic<std::uint32_t> is_open{0};
  // Which Open the receive functions handed out belong to; under mu.
  std::uint64_t generation = 0;
  rio::CompletionPort port = nullptr;
  Family v4;
  Family v6;
  std::atomic<std::uint64_t> send_failures{0};
};

Result<int> RingBindState::Receive(Family& f, std::uint64_t gen,
                                   std::span<const std::span<std::uint8_t>> buffers,
                                   std::span<int> sizes,
                                   std::span<std::shared_ptr<Endpoint>> endpoints) {
  const std::size_t room = std::min(
      {buffers.size(), sizes.size(), endpoints.size(), std::size_t{WinRingBind::kBatchSize}});
  if (room == 0)
    return Fail(Error("receive: no buffer, size or endpoint slot"));
  std::shared_lock lock(mu);
  if (!IsOpen() || generation != gen)
    return Fail(kErrNetClosed);
  std::lock_guard ring(f.rx.mu);
  if (f.rx.deferred)
    return Fail(*std::exchange(f.rx.deferred, std::nullopt));
  ZIVO_TRY(f.PostFreeReceives(*rio));
  const std::span<rio::Completion> done(f.rx.results.data(), room);
  for (;;) {
    std::uint32_t n = 0;
    for (int i = 0; i < kDequeueTries; ++i) {
      n = winrio::DequeueCompletion(*rio, f.rx.cq, done);
      if (n != 0)
        break;
      if (!IsOpen())
        return Fail(kErrNetClosed);
      CpuRelax();
    }
    if (n == 0) {
      ZIVO_TRY(rio->Notify(f.rx.cq));
      if (!IsOpen())
        return Fail(kErrNetClosed);
      n = winrio::DequeueCompletion(*rio, f.rx.cq, done);
      if (n == 0)
        return Fail(kErrNoData);
    }
    // Every completion's slot is copied out before the slots are posted again.
    std::size_t out = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const rio::Completion& c = done[i];
      const std::uint32_t slot = f.rx.Release(c);
      if (c.status == rio::kWsaEMsgSize)
        continue;  // too long for a slot: dropped
      if (c.status != 0) {
        // Handed out after the datagrams before it, or now when there are none.
        if (!f.rx.deferred)
          f.rx.deferred = FromErrno(c.status, "recvmsg");
        continue;
      }
      const std::uint8_t* at = f.rx.Slot(slot);
      const std::size_t len = std::min<std::size_t>({c.bytes, kMaxData, buffers[out].size()});
      std::memcpy(buffers[out].data(), at + kAddrSize, len);
      sizes[out] = static_cast<int>(len);
      if (c.bytes == 0) {
        endpoints[out] = nullptr;
      } else {
        WinRingEndpoint::Raw raw;
        std::memcpy(raw.data(), at, kAddrSize);
        endpoints[out] = std::make_shared<WinRingEndpoint>(raw);
      }
      ++out;
    }
    // A failure to post shows at the next receive, which posts every free slot first.
    (void)f.PostFreeReceives(*rio);
    if (out > 0)
      return static_cast<int>(out);
    if (f.rx.deferred)
      return Fail(*std::exchange(f.rx.deferred, std::nullopt));
    if (!IsOpen())
      return Fail(kErrNetClosed);
  }
}

Result<void> RingBindState::SendOneLocked(Family& f, std::span<const std::uint8_t> datagram,
                                          const WinRingEndpoint& to) {
  if (!IsOpen())
    return Fail(kErrNetClosed);
  if (datagram.size() > kMaxData)
    return Fail(kErrShortBuffer);
  // Waiting hands the deferred sends to the kernel first, so their slots come back.
  if (f.tx.free.empty() && ReapSends(f) == 0) {
    ZIVO_TRY(rio->Notify(f.tx.cq));
    if (!IsOpen())
      return Fail(kErrNetClosed);
    if (ReapSends(f) == 0)
      return Fail(kErrNoData);
  }
  const std::uint32_t slot = f.tx.Take();
  std::uint8_t* at = f.tx.Slot(slot);
  std::memcpy(at, to.Bytes().data(), kAddrSize);
  std::memcpy(at + kAddrSize, datagram.data(), datagram.size());
  auto posted = rio->SendEx(f.rq, f.tx.Data(slot, static_cast<std::uint32_t>(datagram.size())),
                            f.tx.Remote(slot), slot + 1, rio::kMsgDefer);
  if (!posted)
    f.tx.Untake(slot);
  return posted;
}

}  // namespace internal

namespace {

using internal::Family;
using internal::RingBindState;

// Go's net.SplitHostPort, with its error texts.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport) {
  auto addr_err = [&](std::string_view why) {
    return Fail(Errorf("address {}: {}", hostport, why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const auto i = hostport.rfind(':');
  if (i == std::string_view::npos)
    return addr_err(kMissingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos)
      return addr_err("missing ']' in address");
    if (end + 1 == hostport.size())
      return addr_err(kMissingPort);
    if (end + 1 != i)
      return addr_err(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos)
      return addr_err(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos)
    return addr_err("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos)
    return addr_err("unexpected ']' in address");
  return std::pair{host, hostport.substr(i + 1)};
}

// A zone as a scope id: its decimal value, or the index of the interface of that name.
std::optional<std::uint32_t> ScopeId(std::string_view zone) {
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), id);
  if (ec == std::errc() && end == zone.data() + zone.size())
    return id;
  if (zone.find('\0') != std::string_view::npos)
    return std::nullopt;
  const unsigned index = if_nametoindex(std::string(zone).c_str());
  if (index == 0)
    return std::nullopt;
  return index;
}

void PutU16(WinRingEndpoint::Raw& raw, std::size_t at, std::uint16_t v) {
  std::memcpy(raw.data() + at, &v, sizeof v);
}

ReceiveFunc MakeReceiveFunc(std::shared_ptr<RingBindState> state, Family& family, std::uint64_t gen,
                            std::string name) {
  return ReceiveFunc(
      [state = std::move(state), f = &family, gen](std::span<const std::span<std::uint8_t>> buffers,
                                                   std::span<int> sizes,
                                                   std::span<std::shared_ptr<Endpoint>> endpoints) {
        return state->Receive(*f, gen, buffers, sizes, endpoints);
      },
      std::move(name));
}

}  // namespace

std::uint16_t WinRingEndpoint::Family() const {
  std::uint16_t family;
  std::memcpy(&family, raw_.data(), sizeof family);
  return family;
}

IpAddr WinRingEndpoint::DstIP() const {
  switch (Family()) {
    case rio::kAfInet: {
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), raw_.data() + 4, b.size());
      return IpAddr::V4(b);
    }
    case rio::kAfInet6: {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), raw_.data() + 8, b.size());
      return IpAddr::V6(b);
    }
    default:
      return IpAddr();
  }
}

std::vector<std::uint8_t> WinRingEndpoint::DstToBytes() const {
  std::vector<std::uint8_t> out;
  switch (Family()) {
    case rio::kAfInet:
      out.assign(raw_.begin() + 4, raw_.begin() + 8);
      break;
    case rio::kAfInet6:
      out.assign(raw_.begin() + 8, raw_.begin() + 24);
      break;
    default:
      return out;
  }
  // The port is stored in network order; the bytes take it low byte first.
  out.push_back(raw_[3]);
  out.push_back(raw_[2]);
  return out;
}

std::string WinRingEndpoint::DstToString() const {
  const unsigned port = (unsigned{raw_[2]} << 8) | raw_[3];
  switch (Family()) {
    case rio::kAfInet:
      return fmt::format("{}:{}", DstIP(), port);
    case rio::kAfInet6: {
      std::uint32_t scope;
      std::memcpy(&scope, raw_.data() + 24, sizeof scope);
      if (scope == 0)
        return fmt::format("[{}]:{}", DstIP(), port);
      return fmt::format("[{}%{}]:{}", DstIP(), scope, port);
    }
    default:
      return "";
  }
}

WinRingBind::WinRingBind(std::shared_ptr<const winrio::Table> rio)
    : state_(std::make_shared<RingBindState>(std::move(rio))) {}

WinRingBind::~WinRingBind() {
  Close();
}

Result<Bind::Opened> WinRingBind::Open(std::uint16_t port) {
  RingBindState& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.is_open.load() != 0)
    return Fail(kErrBindAlreadyOpen);
  auto opened = [&]() -> Result<Opened> {
    const winrio::Table& rio = *s.rio;
    s.port = ZIVO_TRY(rio.CreateCompletionPort());
    const std::uint16_t port4 = ZIVO_TRY(s.v4.Open(rio, s.port, AF_INET, port));
    const std::uint16_t port6 = ZIVO_TRY(s.v6.Open(rio, s.port, AF_INET6, port4));
    for (std::uint32_t i = 0; i < kSlots; ++i) {
      ZIVO_TRY(s.v4.InsertReceiveRequest(rio));
      ZIVO_TRY(s.v6.InsertReceiveRequest(rio));
    }
    const std::uint64_t gen = ++s.generation;
    s.is_open.store(1);
    Opened out{.port = port6};
    out.receive.push_back(MakeReceiveFunc(state_, s.v4, gen, "v4"));
    out.receive.push_back(MakeReceiveFunc(state_, s.v6, gen, "v6"));
    return out;
  }();
  if (!opened)
    s.CloseAndZero();
  return opened;
}

std::uint64_t WinRingBind::SendFailures() const {
  return state_->send_failures.load(std::memory_order_relaxed);
}

Result<void> WinRingBind::Close() {
  RingBindState& s = *state_;
  {
    std::shared_lock lock(s.mu);
    std::uint32_t open = 1;
    if (!s.is_open.compare_exchange_strong(open, 2))
      return {};
    s.rio->PostCompletion(s.port);
  }
  std::unique_lock lock(s.mu);
  s.CloseAndZero();
  return {};
}

Result<std::shared_ptr<Endpoint>> WinRingBind::ParseEndpoint(std::string_view text) {
  const auto [host, port_text] = ZIVO_TRY(SplitHostPort(text));
  auto addr = IpAddr::Parse(host);
  std::uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (!addr || port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size())
    return Fail(kErrInvalidAddress);

  WinRingEndpoint::Raw raw{};
  raw[2] = static_cast<std::uint8_t>(port >> 8);
  raw[3] = static_cast<std::uint8_t>(port);
  const auto bytes = addr->Bytes();
  if (addr->Is4()) {
    PutU16(raw, 0, rio::kAfInet);
    std::memcpy(raw.data() + 4, bytes.data(), 4);
  } else {
    PutU16(raw, 0, rio::kAfInet6);
    std::memcpy(raw.data() + 8, bytes.data(), 16);
    if (!addr->Zone().empty()) {
      const auto scope = ScopeId(addr->Zone());
      if (!scope)
        return Fail(kErrInvalidAddress);
      std::memcpy(raw.data() + 24, &*scope, sizeof *scope);
    }
  }
  return std::make_shared<WinRingEndpoint>(raw);
}

Result<void> WinRingBind::Send(std::span<const std::span<const std::uint8_t>> datagrams,
                               const Endpoint& endpoint) {
  const auto* to = dynamic_cast<const WinRingEndpoint*>(&endpoint);
  if (to == nullptr)
    return Fail(kErrWrongEndpointType);
  RingBindState& s = *state_;
  std::shared_lock lock(s.mu);
  Family* f = to->Family() == rio::kAfInet    ? &s.v4
              : to->Family() == rio::kAfInet6 ? &s.v6
                                              : nullptr;
  if (f == nullptr || datagrams.empty())
    return {};
  if (!s.IsOpen())
    return Fail(kErrNetClosed);
  // The batch enters the kernel in one call; what was posted before a failure still goes.
  std::lock_guard ring(f->tx.mu);
  s.ReapSends(*f);
  Result<void> sent;
  for (const auto& datagram : datagrams) {
    sent = s.SendOneLocked(*f, datagram, *to);
    if (!sent)
      break;
  }
  auto committed = s.rio->CommitSends(f->rq);
  if (!sent)
    return sent;
  if (!committed)
    return committed;
  if (f->tx.deferred)
    return Fail(*std::exchange(f->tx.deferred, std::nullopt));
  return {};
}

namespace internal {

std::unique_ptr<Bind> NewWinRingBind(std::string_view setting,
                                     std::shared_ptr<const winrio::Table> rio) {
  if (setting != "std" && rio->Initialize())
    return std::make_unique<WinRingBind>(std::move(rio));
  return NewStdNetBind();
}

}  // namespace internal

std::unique_ptr<Bind> NewWinRingBind() {
  static const std::string setting = [] {
    const char* v = std::getenv("ZIVO_AWG_BIND");
    return std::string(v != nullptr ? v : "auto");
  }();
  return internal::NewWinRingBind(setting, winrio::Real());
}

}  // namespace awg::conn
