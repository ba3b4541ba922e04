// The Bind contract, run over both binds on loopback.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "awg/conn/internal.h"
#include "awg/conn/std_net_bind.h"
#include "awg/conn/win_ring_bind.h"
#include "awg/conn/winrio.h"

namespace awg::conn {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBuffer = 2016;

// A plain UDP socket on the loopback address of one family, for the other side of a test.
class Udp {
 public:
  explicit Udp(int family, std::uint16_t port = 0, bool v6only = true) : family_(family) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    if (family == AF_INET6) {
      const int on = v6only ? 1 : 0;
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    auto [sa, len] = Addr(port, /*any=*/port != 0);
    bind_errno_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0 ? 0 : errno;
    len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  }
  Udp(Udp&& o) noexcept : family_(o.family_), fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  ~Udp() {
    if (fd_ >= 0)
      close(fd_);
  }

  int BindErrno() const { return bind_errno_; }
  std::uint16_t Port() const { return port_; }
  std::string Loopback() const { return family_ == AF_INET ? "127.0.0.1" : "[::1]"; }

  void SendTo(std::uint16_t port, const Bytes& data) {
    auto [sa, len] = Addr(port, false);
    ASSERT_EQ(sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), len),
              static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
  }

  // The source ports of every datagram waiting.
  std::vector<std::uint16_t> DrainSourcePorts() {
    std::vector<std::uint16_t> ports;
    for (;;) {
      char buf[64];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      if (recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len) <
          0)
        return ports;
      ports.push_back(ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port));
    }
  }

 private:
  std::pair<sockaddr_storage, socklen_t> Addr(std::uint16_t port, bool any) const {
    sockaddr_storage ss{};
    if (family_ == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      sa->sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
      return {ss, sizeof *sa};
    }
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    sa->sin6_addr = any ? in6addr_any : in6addr_loopback;
    return {ss, sizeof *sa};
  }

  int family_;
  int fd_ = -1;
  int bind_errno_ = 0;
  std::uint16_t port_ = 0;
};

struct Received {
  Result<int> n = 0;
  int size = -1;
  Bytes data;
  std::shared_ptr<Endpoint> endpoint;
};

Received ReceiveOne(const ReceiveFunc& fn, std::atomic<pid_t>* tid = nullptr) {
  if (tid != nullptr)
    tid->store(static_cast<pid_t>(syscall(SYS_gettid)));
  Bytes buf(kBuffer);
  std::span<std::uint8_t> bufs[1] = {buf};
  int sizes[1] = {-1};
  std::shared_ptr<Endpoint> eps[1];
  Received r;
  r.n = fn(bufs, sizes, eps);
  r.size = sizes[0];
  if (r.size >= 0)
    r.data.assign(buf.begin(), buf.begin() + r.size);
  r.endpoint = eps[0];
  return r;
}

// Waits until thread `tid` sleeps in system call `nr`, as the kernel reports it.
void AwaitSyscall(pid_t tid, long nr) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (;;) {
    long now = -1;
    std::ifstream(path) >> now;
    if (now == nr)
      return;
    std::this_thread::yield();
  }
}

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

Result<void> SendAll(Bind& bind, const std::vector<Bytes>& datagrams, const std::string& to) {
  auto ep = ZIVO_TRY(bind.ParseEndpoint(to));
  std::vector<std::span<const std::uint8_t>> spans(datagrams.begin(), datagrams.end());
  return bind.Send(spans, *ep);
}

// What sets one bind apart from the other where the contract leaves room.
struct Kind {
  std::string name;
  std::function<std::unique_ptr<Bind>()> make;
  // The system call a receive with nothing to read sleeps in.
  long blocking_syscall;
  // What a send on a closed bind fails with.
  std::string closed_send;
  // Whether a send reports the kernel's refusal (the ring bind does not wait for its sends).
  bool send_reports_failure;
  // Whether a burst arrives in order (the ring bind's receives may complete in any order).
  bool keeps_order;
  // An endpoint made by the other bind.
  std::function<std::shared_ptr<Endpoint>()> foreign;
};

void PrintTo(const Kind& kind, std::ostream* os) {
  *os << kind.name;
}

std::vector<Kind> Kinds() {
  return {
      {"std", [] { return std::make_unique<StdNetBind>(); }, SYS_recvmmsg,
       "address family not supported by protocol", true, true,
       [] { return *WinRingBind(winrio::Real()).ParseEndpoint("127.0.0.1:9"); }},
      {"ring", [] { return std::make_unique<WinRingBind>(winrio::Real()); }, SYS_io_uring_enter,
       "use of closed network connection", false, false,
       [] { return *StdNetBind().ParseEndpoint("127.0.0.1:9"); }},
  };
}

class BindTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam().name == "ring" && !winrio::Real()->Initialize())
      GTEST_SKIP() << "registered I/O is unavailable here";
    bind_ = GetParam().make();
    auto opened = bind_->Open(0);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    opened_ = std::move(*opened);
    ASSERT_EQ(opened_.receive.size(), 2u);
    ASSERT_NE(opened_.port, 0);
  }

  struct Family {
    int af;
    std::string loopback;
    const ReceiveFunc* receive;
  };
  std::vector<Family> Families() const {
    return {{AF_INET, "127.0.0.1", &opened_.receive[0]}, {AF_INET6, "[::1]", &opened_.receive[1]}};
  }
  std::string To(const Family& f) const { return f.loopback + ":" + std::to_string(opened_.port); }

  std::unique_ptr<Bind> bind_;
  Bind::Opened opened_;
};

TEST_P(BindTest, OpenGivesOnePortToBothFamilies) {
  EXPECT_EQ(opened_.receive[0].PrettyName(), "v4");
  EXPECT_EQ(opened_.receive[1].PrettyName(), "v6");
  EXPECT_EQ(bind_->BatchSize(), 128);
  EXPECT_TRUE(bind_->SetMark(7).has_value());
  for (const auto& f : Families()) {
    SCOPED_TRACE(f.loopback);
    Udp peer(f.af);
    peer.SendTo(opened_.port, {1, 2, 3});
    peer.SendTo(opened_.port, {4});
    auto first = ReceiveOne(*f.receive);
    auto second = ReceiveOne(*f.receive);
    ASSERT_TRUE(first.n.has_value()) << first.n.error().Text();
    ASSERT_TRUE(second.n.has_value()) << second.n.error().Text();
    EXPECT_EQ(*first.n, 1);
    if (first.data != Bytes{1, 2, 3})
      std::swap(first, second);
    EXPECT_EQ(first.data, (Bytes{1, 2, 3}));
    EXPECT_EQ(second.data, (Bytes{4}));
    ASSERT_NE(first.endpoint, nullptr);
    EXPECT_EQ(first.endpoint->DstToString(), peer.Loopback() + ":" + std::to_string(peer.Port()));
    // Every datagram brings its own endpoint object: a peer tells "the same object" by identity.
    EXPECT_NE(first.endpoint, second.endpoint);
    EXPECT_EQ(first.endpoint->DstToString(), second.endpoint->DstToString());
    // The endpoint of a received datagram is one the bind sends to.
    const Bytes reply = {5, 6};
    std::span<const std::uint8_t> spans[1] = {reply};
    ASSERT_TRUE(bind_->Send(spans, *first.endpoint).has_value());
  }
}

TEST_P(BindTest, DatagramLongerThanTheBufferIsDropped) {
  StdNetBind tx;
  ASSERT_TRUE(tx.Open(0).has_value());
  const Bytes overlong = Pattern(kBuffer + 1, 1);
  const Bytes whole = Pattern(kBuffer, 2);
  for (const auto& f : Families()) {
    SCOPED_TRACE(f.loopback);
    ASSERT_TRUE(SendAll(tx, {overlong}, To(f)).has_value());
    ASSERT_TRUE(SendAll(tx, {whole}, To(f)).has_value());
    auto r = ReceiveOne(*f.receive);
    ASSERT_TRUE(r.n.has_value()) << r.n.error().Text();
    EXPECT_EQ(r.size, static_cast<int>(kBuffer));
    EXPECT_EQ(r.data, whole);
    // An empty datagram has a size and no endpoint.
    ASSERT_TRUE(SendAll(tx, {{}}, To(f)).has_value());
    auto empty = ReceiveOne(*f.receive);
    ASSERT_TRUE(empty.n.has_value());
    EXPECT_EQ(*empty.n, 1);
    EXPECT_EQ(empty.size, 0);
    EXPECT_EQ(empty.endpoint, nullptr);
  }
}

TEST_P(BindTest, BurstArrivesWhole) {
  StdNetBind tx;
  ASSERT_TRUE(tx.Open(0).has_value());
  std::vector<Bytes> burst;
  for (int i = 0; i < 200; ++i)
    burst.push_back(Pattern(64 + i, static_cast<std::uint8_t>(i)));
  for (const auto& f : Families()) {
    SCOPED_TRACE(f.loopback);
    auto sent = SendAll(tx, burst, To(f));
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    // Received in batches: one call hands out whatever already waits.
    std::vector<Bytes> got;
    std::vector<Bytes> bufs(static_cast<std::size_t>(bind_->BatchSize()), Bytes(kBuffer));
    std::vector<std::span<std::uint8_t>> views(bufs.begin(), bufs.end());
    std::vector<int> sizes(bufs.size());
    std::vector<std::shared_ptr<Endpoint>> eps(bufs.size());
    int calls = 0;
    while (got.size() < burst.size()) {
      auto n = (*f.receive)(views, sizes, eps);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      ++calls;
      for (int i = 0; i < *n; ++i)
        got.emplace_back(bufs[i].begin(), bufs[i].begin() + sizes[i]);
    }
    EXPECT_LT(calls, static_cast<int>(burst.size()));
    if (!GetParam().keeps_order) {
      std::sort(got.begin(), got.end(),
                [](const Bytes& a, const Bytes& b) { return a.size() < b.size(); });
    }
    EXPECT_EQ(got, burst);
  }
}

TEST_P(BindTest, CloseEndsABlockedReceive) {
  for (const auto& f : Families()) {
    SCOPED_TRACE(f.loopback);
    auto opened = bind_->Open(0);
    if (!opened) {
      ASSERT_TRUE(opened.error().Is(kErrBindAlreadyOpen));
    } else {
      opened_ = std::move(*opened);
    }
    const ReceiveFunc& fn = f.af == AF_INET ? opened_.receive[0] : opened_.receive[1];
    std::atomic<pid_t> tid{0};
    Received r;
    std::thread receiver([&] { r = ReceiveOne(fn, &tid); });
    while (tid.load() == 0)
      std::this_thread::yield();
    AwaitSyscall(tid.load(), GetParam().blocking_syscall);
    EXPECT_TRUE(bind_->Close().has_value());
    receiver.join();
    ASSERT_FALSE(r.n.has_value());
    EXPECT_EQ(r.n.error().Text(), "use of closed network connection");
    EXPECT_TRUE(r.n.error().Is(kErrNetClosed));

    // Closed for good: receives, sends, a second Close.
    EXPECT_TRUE(ReceiveOne(fn).n.error().Is(kErrNetClosed));
    auto sent = SendAll(*bind_, {{1}}, To(f));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Text(), GetParam().closed_send);
    EXPECT_TRUE(bind_->Close().has_value());
  }
}

TEST_P(BindTest, ReceiveFunctionsOfAnEarlierOpenStayClosed) {
  const ReceiveFunc old = opened_.receive[0];
  ASSERT_TRUE(bind_->Close().has_value());
  auto again = bind_->Open(0);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_TRUE(ReceiveOne(old).n.error().Is(kErrNetClosed));
  Udp peer(AF_INET);
  peer.SendTo(again->port, {3});
  EXPECT_EQ(ReceiveOne(again->receive[0]).data, Bytes{3});
}

TEST_P(BindTest, OpenWhileOpenFailsAndKeepsTheSockets) {
  auto again = bind_->Open(0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "bind is already open");
  Udp peer(AF_INET);
  peer.SendTo(opened_.port, {9});
  auto r = ReceiveOne(opened_.receive[0]);
  ASSERT_TRUE(r.n.has_value()) << r.n.error().Text();
  EXPECT_EQ(r.data, Bytes{9});
}

// io_uring cancels what a thread submitted when that thread ends; the receives posted by Open
// must outlive the thread that called it.
TEST_P(BindTest, OpenOnAThreadThatEndsKeepsReceiving) {
  ASSERT_TRUE(bind_->Close().has_value());
  Result<Bind::Opened> opened = Bind::Opened{};
  std::thread([&] { opened = bind_->Open(0); }).join();
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  for (int af : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(af);
    Udp peer(af);
    peer.SendTo(opened->port, {7, 7});
    auto r = ReceiveOne(opened->receive[af == AF_INET ? 0 : 1]);
    ASSERT_TRUE(r.n.has_value()) << r.n.error().Text();
    EXPECT_EQ(r.data, (Bytes{7, 7}));
  }
}

TEST_P(BindTest, SendPicksTheSocketByTheEndpointsFamily) {
  auto tx = GetParam().make();
  ASSERT_TRUE(tx->Open(0).has_value());
  // An IPv4-mapped address is IPv6 to the bind, and its IPv6-only socket cannot reach it.
  auto mapped = SendAll(*tx, {{1}}, "[::ffff:127.0.0.1]:" + std::to_string(opened_.port));
  if (GetParam().send_reports_failure) {
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().Code(), ENETUNREACH) << mapped.error().Text();
  }
  auto plain = SendAll(*tx, {{2}}, "127.0.0.1:" + std::to_string(opened_.port));
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(ReceiveOne(opened_.receive[0]).data, Bytes{2});

  class Foreign final : public Endpoint {
    void ClearSrc() override {}
    zivo::base::IpAddr DstIP() const override { return {}; }
    std::vector<std::uint8_t> DstToBytes() const override { return {}; }
    std::string DstToString() const override { return ""; }
  };
  const Bytes one = {1};
  std::span<const std::uint8_t> spans[1] = {one};
  for (const std::shared_ptr<Endpoint>& ep :
       {std::shared_ptr<Endpoint>(std::make_shared<Foreign>()), GetParam().foreign()}) {
    auto wrong = tx->Send(spans, *ep);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().Text(), "endpoint type does not correspond with bind type");
  }
}

TEST_P(BindTest, TakenIPv6PortFailsAndLeavesNothingOpen) {
  ASSERT_TRUE(bind_->Close().has_value());
  Udp taken(AF_INET6, 0, /*v6only=*/true);
  // The same number on 0.0.0.0 is free, since the taker is IPv6 only.
  const std::uint16_t port = taken.Port();
  auto opened = bind_->Open(port);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Text(), "listen udp6: bind: Address already in use");
  Udp after(AF_INET, port);
  EXPECT_EQ(after.BindErrno(), 0) << "the IPv4 socket of the failed Open still holds the port";
  // A failed Open leaves the bind closed, so it can be opened again.
  auto retry = bind_->Open(0);
  EXPECT_TRUE(retry.has_value()) << retry.error().Text();
}

// A send that picked its socket before Close must not write through a descriptor number that
// Close freed and another socket got: every datagram at the sink comes from the bind's port, and
// the racing send fails with the closed error, not with EBADF.
TEST_P(BindTest, SendRacingCloseNeverWritesIntoAnotherDescriptor) {
  Udp sink(AF_INET);
  const std::string to = "127.0.0.1:" + std::to_string(sink.Port());
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    auto bind = GetParam().make();
    auto opened = bind->Open(0);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    auto ep = bind->ParseEndpoint(to);
    ASSERT_TRUE(ep.has_value());
    std::atomic<int> sends{0};
    std::atomic<bool> closed{false};
    std::atomic<int> sending{2};
    std::vector<std::optional<Error>> last(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        // Long bursts, so that Close lands inside one: it then spans several system calls.
        const Bytes payload = {1, 2, 3, 4};
        const std::vector<std::span<const std::uint8_t>> spans(1000, payload);
        for (;;) {
          auto r = bind->Send(spans, **ep);
          if (!r) {
            last[i] = r.error();
            break;
          }
          sends.fetch_add(1);
        }
        sending.fetch_sub(1);
      });
    }
    // Takes whatever descriptor number Close frees, as fast as it can, while the sends go on.
    threads.emplace_back([&] {
      std::vector<Udp> held;
      while (!closed.load())
        std::this_thread::yield();
      while (sending.load() > 0 && held.size() < 64)
        held.emplace_back(AF_INET);
    });
    while (sends.load() < 1)
      std::this_thread::yield();
    closed.store(true);
    ASSERT_TRUE(bind->Close().has_value());
    for (auto& t : threads)
      t.join();
    for (const auto& err : last) {
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(err->Is(kErrNetClosed) ||
                  err->Text() == "address family not supported by protocol")
          << err->Text();
    }
    for (std::uint16_t from : sink.DrainSourcePorts())
      ASSERT_EQ(from, opened->port);
  }
}

TEST(StdNetBindPlan, GroupsRunsOfOneSizeOnly) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
    bool gso;
    std::vector<std::array<std::size_t, 3>> want;  // first, count, segment
    std::size_t segment_limit = SIZE_MAX;
  };
  const std::vector<Case> cases = {
      {"equal", {100, 100, 100}, true, {{0, 3, 100}}},
      {"last shorter", {100, 100, 100, 40}, true, {{0, 4, 100}}},
      {"shorter ends the run",
       {100, 100, 100, 40, 100, 100, 100},
       true,
       {{0, 4, 100}, {4, 3, 100}}},
      {"longer starts a new one", {40, 100, 100, 100}, true, {{0, 1, 0}, {1, 3, 100}}},
      {"all different", {10, 20, 30}, true, {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}}},
      {"empty stands alone", {100, 0, 100, 100, 100}, true, {{0, 1, 0}, {1, 1, 0}, {2, 3, 100}}},
      // A handshake burst: a chain and junk of lengths of their own, the initiation.
      {"burst",
       {51, 70, 70, 44, 164},
       true,
       {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}}},
      {"two and a shorter one stay apart", {100, 100, 40}, true, {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}}},
      {"without GSO", {100, 100, 100}, false, {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}}},
      {"64 segments at most", std::vector<std::size_t>(65, 10), true, {{0, 64, 10}, {64, 1, 0}}},
      {"65000 bytes at most",
       std::vector<std::size_t>(50, 1400),
       true,
       {{0, 46, 1400}, {46, 4, 1400}}},
      // Lengths refused as segments on the way (limit 1000).
      {"at the limit alone", {1000, 1000, 1000}, true, {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}}, 1000},
      {"below it grouped", {999, 999, 999}, true, {{0, 3, 999}}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> datagrams;
    for (auto n : c.sizes)
      datagrams.emplace_back(n, 1);
    std::vector<std::span<const std::uint8_t>> spans(datagrams.begin(), datagrams.end());
    std::vector<internal::SendGroup> groups;
    internal::PlanSend(spans, c.gso, groups, c.segment_limit);
    std::vector<std::array<std::size_t, 3>> got;
    for (const auto& g : groups)
      got.push_back({g.first, g.count, g.segment});
    EXPECT_EQ(got, c.want);
  }
}

// Stand-ins for the kernel's sendmmsg: one message per call, or every segmented message refused
// as a device without checksum offload refuses it.
std::atomic<int> send_calls{0};
int OneAtATime(int fd, mmsghdr* msgs, unsigned n, int flags) {
  send_calls.fetch_add(1);
  return sendmmsg(fd, msgs, std::min(n, 1u), flags);
}
int RefuseSegments(int fd, mmsghdr* msgs, unsigned n, int flags) {
  send_calls.fetch_add(1);
  for (unsigned i = 0; i < n; ++i) {
    if (msgs[i].msg_hdr.msg_controllen != 0) {
      if (i == 0) {
        errno = EIO;
        return -1;
      }
      n = i;
    }
  }
  return sendmmsg(fd, msgs, n, flags);
}

// The kernel on a path narrower than 1000-byte datagrams: it refuses a segmented message of
// longer segments whole (EMSGSIZE), and sends one datagram alone, fragmenting it on the way.
std::atomic<int> long_segment_tries{0};
int NarrowPath(int fd, mmsghdr* msgs, unsigned n, int flags) {
  for (unsigned i = 0; i < n; ++i) {
    const msghdr& h = msgs[i].msg_hdr;
    std::uint16_t segment = 0;
    if (h.msg_controllen != 0)
      std::memcpy(&segment, CMSG_DATA(CMSG_FIRSTHDR(&h)), sizeof segment);
    if (segment > 1000) {
      long_segment_tries.fetch_add(1);
      if (i == 0) {
        errno = EMSGSIZE;
        return -1;
      }
      n = i;
    }
  }
  return sendmmsg(fd, msgs, n, flags);
}

// Every datagram of `want` arriving through `receive`, in order.
void ExpectArrivals(const ReceiveFunc& receive, const std::vector<Bytes>& want) {
  std::vector<Bytes> got;
  std::vector<Bytes> bufs(StdNetBind::kBatchSize, Bytes(kBuffer));
  std::vector<std::span<std::uint8_t>> views(bufs.begin(), bufs.end());
  std::vector<int> sizes(bufs.size());
  std::vector<std::shared_ptr<Endpoint>> eps(bufs.size());
  while (got.size() < want.size()) {
    auto n = receive(views, sizes, eps);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    for (int i = 0; i < *n; ++i)
      got.emplace_back(bufs[i].begin(), bufs[i].begin() + sizes[i]);
  }
  EXPECT_EQ(got, want);
}

// A run the kernel refuses for its length goes again datagram by datagram and arrives whole; the
// runs of that length after it go one by one at once, and shorter runs still leave segmented.
TEST(StdNetBindBatch, RunsRefusedForTheirLengthGoOneByOneAndArrive) {
  StdNetBind rx, tx;
  auto opened = rx.Open(0);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  ASSERT_TRUE(tx.Open(0).has_value());
  struct Step {
    std::string what;
    std::size_t length;
    int long_tries;  // segmented messages of long segments the kernel was asked to send
  };
  const std::vector<Step> steps = {
      {"refused", 1400, 1},
      {"remembered", 1400, 0},
      {"remembered for longer ones", 1450, 0},
      {"shorter ones still segmented", 600, 0},
  };
  internal::SetSendMmsgForTest(NarrowPath);
  for (const auto& [af, loopback] : {std::pair{0, "127.0.0.1"}, std::pair{1, "[::1]"}}) {
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(loopback) + " " + step.what);
      std::vector<Bytes> batch;
      for (int i = 0; i < 8; ++i)
        batch.push_back(Pattern(step.length, static_cast<std::uint8_t>(i)));
      long_segment_tries = 0;
      auto sent = SendAll(tx, batch, std::string(loopback) + ":" + std::to_string(opened->port));
      ASSERT_TRUE(sent.has_value()) << sent.error().Text();
      EXPECT_EQ(long_segment_tries.load(), step.long_tries);
      ExpectArrivals(opened->receive[static_cast<std::size_t>(af)], batch);
    }
  }
  internal::SetSendMmsgForTest(nullptr);
}

// Obfuscated datagrams differ in length: runs of equal ones travel segmented and coalesced, the
// rest one per message, and every datagram arrives with its own bytes, in order.
TEST(StdNetBindBatch, MixedLengthsArriveByteIdentical) {
  struct Case {
    std::string name;
    internal::SendMmsgFn send;
  };
  const std::vector<Case> cases = {
      {"kernel", nullptr},
      {"partial sends", OneAtATime},
      {"segmentation refused", RefuseSegments},
  };
  std::vector<Bytes> batch;
  for (int i = 0; i < 300; ++i) {
    // Runs of 1200-byte datagrams broken by junk of its own length and a short last one.
    const std::size_t n = i % 50 == 49 ? 64 + i : i % 50 == 48 ? 700 : 1200;
    batch.push_back(Pattern(n, static_cast<std::uint8_t>(i)));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StdNetBind rx, tx;
    auto opened = rx.Open(0);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    auto tx_opened = tx.Open(0);
    ASSERT_TRUE(tx_opened.has_value());
    const std::string from_port = ":" + std::to_string(tx_opened->port);
    for (const auto& [af, loopback] : {std::pair{0, "127.0.0.1"}, std::pair{1, "[::1]"}}) {
      SCOPED_TRACE(loopback);
      internal::SetSendMmsgForTest(c.send);
      send_calls = 0;
      auto sent = SendAll(tx, batch, std::string(loopback) + ":" + std::to_string(opened->port));
      internal::SetSendMmsgForTest(nullptr);
      ASSERT_TRUE(sent.has_value()) << sent.error().Text();
      if (c.send == OneAtATime) {
        EXPECT_GT(send_calls.load(), 1);
      }
      std::vector<Bytes> got;
      std::vector<Bytes> bufs(StdNetBind::kBatchSize, Bytes(kBuffer));
      std::vector<std::span<std::uint8_t>> views(bufs.begin(), bufs.end());
      std::vector<int> sizes(bufs.size());
      std::vector<std::shared_ptr<Endpoint>> eps(bufs.size());
      while (got.size() < batch.size()) {
        auto n = opened->receive[static_cast<std::size_t>(af)](views, sizes, eps);
        ASSERT_TRUE(n.has_value()) << n.error().Text();
        ASSERT_GE(*n, 1);
        for (int i = 0; i < *n; ++i) {
          ASSERT_NE(eps[i], nullptr);
          EXPECT_TRUE(eps[i]->DstToString().ends_with(from_port)) << eps[i]->DstToString();
          got.emplace_back(bufs[i].begin(), bufs[i].begin() + sizes[i]);
        }
      }
      EXPECT_EQ(got, batch);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Binds, BindTest, ::testing::ValuesIn(Kinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace awg::conn
