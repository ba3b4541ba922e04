#include "platform/rio/rio.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

namespace zivo::platform::rio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A UDP socket on the loopback address of one family.
class Udp {
 public:
  explicit Udp(int family) : family_(family) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    auto [ss, len] = Addr(0);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
    len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Udp() { close(fd_); }
  Udp(const Udp&) = delete;

  int fd() const { return fd_; }
  std::uint16_t Port() const { return port_; }

  void SendTo(std::uint16_t port, const Bytes& data) const {
    auto [ss, len] = Addr(port);
    ASSERT_EQ(sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
  }
  // A datagram waiting on the socket, or nothing.
  std::optional<Bytes> TryReceive() const {
    Bytes b(4096);
    const ssize_t n = recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
    if (n < 0)
      return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }

 private:
  std::pair<sockaddr_storage, socklen_t> Addr(std::uint16_t port) const {
    sockaddr_storage ss{};
    if (family_ == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return {ss, sizeof *sa};
    }
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    sa->sin6_addr = in6addr_loopback;
    return {ss, sizeof *sa};
  }

  int family_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// SOCKADDR_INET of a loopback address, written out byte by byte from its layout: family (host
// order, little-endian here), port in network order, then the IPv4 address at 4, or the flow
// information at 4 and the IPv6 address at 8; the rest zero.
std::array<std::uint8_t, 32> LoopbackSockaddrInet(int family, std::uint16_t port) {
  std::array<std::uint8_t, 32> a{};
  a[2] = static_cast<std::uint8_t>(port >> 8);
  a[3] = static_cast<std::uint8_t>(port);
  if (family == AF_INET) {
    a[0] = 2;
    a[4] = 127;
    a[7] = 1;
  } else {
    a[0] = 23;
    a[23] = 1;
  }
  return a;
}

// A registered region of 4 KiB, 0xAA throughout, a completion port, and a receive and a send
// queue of `size` requests for one socket.
class Rig {
 public:
  explicit Rig(int socket, std::uint32_t size = 8) : region_(4096, 0xaa) {
    id_ = *RegisterBuffer(region_.data(), static_cast<std::uint32_t>(region_.size()));
    port_ = *CreateCompletionPort();
    auto rx = CreateCompletionQueue(size, port_);
    auto tx = CreateCompletionQueue(size, port_);
    EXPECT_TRUE(rx.has_value() && tx.has_value());
    rx_ = rx.value_or(nullptr);
    tx_ = tx.value_or(nullptr);
    rq = *CreateRequestQueue(socket, rx_, tx_, 77);
  }
  ~Rig() {
    CloseCompletionQueue(rx_);
    CloseCompletionQueue(tx_);
    CloseCompletionPort(port_);
    DeregisterBuffer(id_);
  }
  Rig(const Rig&) = delete;

  // Waits for one completion and dequeues it.
  static Completion Next(CompletionQueue cq) {
    Completion c[1];
    std::uint32_t n = DequeueCompletion(cq, c);
    while (n == 0) {
      EXPECT_TRUE(Notify(cq).has_value());
      n = DequeueCompletion(cq, c);
    }
    EXPECT_EQ(n, 1u);
    return c[0];
  }
  void CloseReceiveQueue() {
    CloseCompletionQueue(rx_);
    rx_ = nullptr;
  }

  Buf At(std::uint32_t offset, std::uint32_t length) const { return {id_, offset, length}; }
  Bytes Region(std::size_t offset, std::size_t length) const {
    return Bytes(region_.begin() + offset, region_.begin() + offset + length);
  }
  const Bytes& Region() const { return region_; }
  void Write(std::size_t offset, std::span<const std::uint8_t> b) {
    std::memcpy(region_.data() + offset, b.data(), b.size());
  }
  CompletionPort Port() const { return port_; }

  RequestQueue rq;

 private:
  Bytes region_;
  BufferId id_ = nullptr;
  CompletionPort port_ = nullptr;
  CompletionQueue rx_ = nullptr;
  CompletionQueue tx_ = nullptr;
};

class RioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto probe = Probe(); !probe)
      GTEST_SKIP() << "no usable io_uring here: " << probe.error().Text();
  }
};

TEST_F(RioTest, ReceiveFillsTheDataAndTheSockaddrInet) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Udp sock(family), peer(family);
    Rig rig(sock.fd());
    ASSERT_TRUE(ReceiveEx(rig.rq, rig.At(32, 2016), rig.At(0, 32), 5).has_value());
    peer.SendTo(sock.Port(), {1, 2, 3, 4, 5});
    const Completion c = Rig::Next(rig.rq.receive);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.bytes, 5u);
    EXPECT_EQ(c.socket_context, 77u);
    EXPECT_EQ(c.request_context, 5u);
    EXPECT_EQ(rig.Region(32, 6), (Bytes{1, 2, 3, 4, 5, 0xaa}));
    const auto want = LoopbackSockaddrInet(family, peer.Port());
    EXPECT_EQ(rig.Region(0, 32), Bytes(want.begin(), want.end()));
  }
}

TEST_F(RioTest, DatagramOverTheDataBufferCompletesWithMsgSize) {
  Udp sock(AF_INET), peer(AF_INET);
  Rig rig(sock.fd());
  ASSERT_TRUE(ReceiveEx(rig.rq, rig.At(32, 2016), rig.At(0, 32), 1).has_value());
  peer.SendTo(sock.Port(), Bytes(2017, 7));
  const Completion over = Rig::Next(rig.rq.receive);
  EXPECT_EQ(over.status, kWsaEMsgSize);
  EXPECT_EQ(over.bytes, 2016u);
  ASSERT_TRUE(ReceiveEx(rig.rq, rig.At(32, 2016), rig.At(0, 32), 2).has_value());
  peer.SendTo(sock.Port(), Bytes(2016, 8));
  const Completion whole = Rig::Next(rig.rq.receive);
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(whole.bytes, 2016u);
}

TEST_F(RioTest, SendGoesToTheSockaddrInet) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Udp sock(family), peer(family);
    Rig rig(sock.fd());
    rig.Write(0, LoopbackSockaddrInet(family, peer.Port()));
    rig.Write(32, Bytes{'h', 'e', 'l', 'l', 'o'});
    ASSERT_TRUE(SendEx(rig.rq, rig.At(32, 5), rig.At(0, 32), 9, 0).has_value());
    const Completion c = Rig::Next(rig.rq.send);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.bytes, 5u);
    EXPECT_EQ(c.request_context, 9u);
    EXPECT_EQ(peer.TryReceive(), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  }
}

TEST_F(RioTest, DeferredSendsWaitForTheCommitAndGoInOrder) {
  Udp sock(AF_INET), peer(AF_INET);
  Rig rig(sock.fd());
  rig.Write(0, LoopbackSockaddrInet(AF_INET, peer.Port()));
  rig.Write(32, Bytes{1, 2, 3});
  ASSERT_TRUE(SendEx(rig.rq, rig.At(32, 1), rig.At(0, 32), 1, kMsgDefer).has_value());
  ASSERT_TRUE(SendEx(rig.rq, rig.At(33, 2), rig.At(0, 32), 2, kMsgDefer).has_value());
  Completion none[1];
  EXPECT_EQ(DequeueCompletion(rig.rq.send, none), 0u);
  EXPECT_EQ(peer.TryReceive(), std::nullopt);
  ASSERT_TRUE(CommitSends(rig.rq).has_value());
  EXPECT_EQ(Rig::Next(rig.rq.send).request_context, 1u);
  EXPECT_EQ(Rig::Next(rig.rq.send).request_context, 2u);
  EXPECT_EQ(peer.TryReceive(), (Bytes{1}));
  EXPECT_EQ(peer.TryReceive(), (Bytes{2, 3}));
  EXPECT_TRUE(CommitSends(rig.rq).has_value());  // nothing deferred
}

TEST_F(RioTest, WaitingOnDeferredSendsHandsThemToTheKernel) {
  Udp sock(AF_INET), peer(AF_INET);
  Rig rig(sock.fd());
  rig.Write(0, LoopbackSockaddrInet(AF_INET, peer.Port()));
  rig.Write(32, Bytes{4});
  ASSERT_TRUE(SendEx(rig.rq, rig.At(32, 1), rig.At(0, 32), 7, kMsgDefer).has_value());
  EXPECT_EQ(Rig::Next(rig.rq.send).request_context, 7u);
  EXPECT_EQ(peer.TryReceive(), (Bytes{4}));
}

// Deferred sends of the given lengths, filled with their index, committed together; returns the
// reads a UDP_GRO receiver needs for them, each read's bytes, and checks every completion.
std::vector<Bytes> SendTogether(Rig& rig, const Udp& peer,
                                const std::vector<std::uint32_t>& lengths, int family = AF_INET) {
  rig.Write(0, LoopbackSockaddrInet(family, peer.Port()));
  std::uint32_t at = 32;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] > 0)
      rig.Write(at, Bytes(lengths[i], static_cast<std::uint8_t>(i)));
    EXPECT_TRUE(SendEx(rig.rq, rig.At(at, lengths[i]), rig.At(0, 32), i + 1, kMsgDefer));
    at += lengths[i];
  }
  EXPECT_TRUE(CommitSends(rig.rq).has_value());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const Completion c = Rig::Next(rig.rq.send);
    EXPECT_EQ(c.status, 0) << std::strerror(c.status);
    EXPECT_EQ(c.request_context, i + 1);
    EXPECT_EQ(c.bytes, lengths[i]);
  }
  std::vector<Bytes> reads;
  while (auto b = peer.TryReceive())
    reads.push_back(*b);
  return reads;
}

// A receiver with UDP_GRO takes a segmented message whole in one read, so the reads show which
// sends went as one.
TEST_F(RioTest, RunsOfEqualSendsLeaveAsOneSegmentedMessage) {
  Udp peer(AF_INET);
  const int one = 1;
  ASSERT_EQ(setsockopt(peer.fd(), SOL_UDP, UDP_GRO, &one, sizeof one), 0) << std::strerror(errno);
  struct Case {
    std::string what;
    std::vector<std::uint32_t> lengths;
    std::vector<std::size_t> reads;  // each read's length
  };
  const std::vector<Case> cases = {
      {"a run and a shorter last", {100, 100, 100, 100, 40}, {440}},
      {"two and a shorter: alone", {100, 100, 40}, {100, 100, 40}},
      {"lengths of their own", {30, 31, 32, 33}, {30, 31, 32, 33}},
      {"a longer one ends the run", {50, 50, 50, 60, 60, 60}, {150, 180}},
      {"an empty datagram alone", {20, 20, 20, 0, 20}, {60, 0, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Udp sock(AF_INET);
    Rig rig(sock.fd(), 8);
    const auto reads = SendTogether(rig, peer, c.lengths);
    ASSERT_EQ(reads.size(), c.reads.size());
    Bytes all, want;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      EXPECT_EQ(reads[i].size(), c.reads[i]) << "read " << i;
      all.insert(all.end(), reads[i].begin(), reads[i].end());
    }
    for (std::size_t i = 0; i < c.lengths.size(); ++i)
      want.insert(want.end(), c.lengths[i], static_cast<std::uint8_t>(i));
    EXPECT_EQ(all, want);
  }
}

// Without UDP checksums the kernel refuses segmentation (EINVAL): the sends go again one by one,
// and so do the ones after them.
TEST_F(RioTest, RefusedSegmentationSendsEachDatagramAlone) {
  Udp sock(AF_INET), peer(AF_INET);
  const int one = 1;
  ASSERT_EQ(setsockopt(sock.fd(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  ASSERT_EQ(setsockopt(peer.fd(), SOL_UDP, UDP_GRO, &one, sizeof one), 0);
  Rig rig(sock.fd(), 8);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto reads = SendTogether(rig, peer, {64, 64, 64, 64});
    ASSERT_EQ(reads.size(), 4u);
    for (std::size_t i = 0; i < reads.size(); ++i)
      EXPECT_EQ(reads[i], Bytes(64, static_cast<std::uint8_t>(i)));
  }
}

// A run of datagrams that with their headers are longer than the route's MTU (here the socket's
// IPV6_MTU) is refused as one segmented message (EMSGSIZE): its sends go again alone, which the
// kernel fragments, and so do later runs of that length; a shorter run still leaves segmented.
TEST_F(RioTest, RunsLongerThanTheRouteGoAloneAndArrive) {
  Udp sock(AF_INET6), peer(AF_INET6);
  const int mtu = 1280, one = 1;
  ASSERT_EQ(setsockopt(sock.fd(), IPPROTO_IPV6, IPV6_MTU, &mtu, sizeof mtu), 0);
  ASSERT_EQ(setsockopt(peer.fd(), SOL_UDP, UDP_GRO, &one, sizeof one), 0);
  Rig rig(sock.fd(), 8);
  struct Case {
    std::string what;
    std::vector<std::uint32_t> lengths;
    std::vector<std::size_t> reads;
  };
  const std::vector<Case> cases = {
      {"refused", {1300, 1300, 1300}, {1300, 1300, 1300}},
      {"remembered", {1300, 1300, 1300}, {1300, 1300, 1300}},
      {"shorter", {1000, 1000, 1000}, {3000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reads = SendTogether(rig, peer, c.lengths, AF_INET6);
    ASSERT_EQ(reads.size(), c.reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
      EXPECT_EQ(reads[i].size(), c.reads[i]) << "read " << i;
      if (c.reads.size() == c.lengths.size()) {
        EXPECT_EQ(reads[i], Bytes(c.lengths[i], static_cast<std::uint8_t>(i)));
      }
    }
  }
}

TEST_F(RioTest, RefusesWhatItCannotPost) {
  Udp sock(AF_INET);
  Rig rig(sock.fd(), 2);
  auto linux_family = LoopbackSockaddrInet(AF_INET6, 9);
  linux_family[0] = AF_INET6;  // 10: Linux's number, not SOCKADDR_INET's
  rig.Write(64, linux_family);
  struct Case {
    std::string what;
    base::Result<void> got;
    int code;
  };
  const std::vector<Case> cases = {
      {"data beyond the region", ReceiveEx(rig.rq, rig.At(4000, 2016), rig.At(0, 32), 0), EINVAL},
      {"remote too small for IPv6", ReceiveEx(rig.rq, rig.At(32, 16), rig.At(0, 16), 0), EINVAL},
      {"a Linux family", SendEx(rig.rq, rig.At(32, 4), rig.At(64, 32), 0, 0), EAFNOSUPPORT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().Code(), c.code) << c.got.error().Text();
  }
  ASSERT_TRUE(ReceiveEx(rig.rq, rig.At(32, 16), rig.At(0, 32), 1).has_value());
  ASSERT_TRUE(ReceiveEx(rig.rq, rig.At(96, 16), rig.At(64, 32), 2).has_value());
  auto full = ReceiveEx(rig.rq, rig.At(160, 16), rig.At(128, 32), 3);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Code(), ENOBUFS);
}

TEST_F(RioTest, APostWakesEveryQueueOfThePortForGood) {
  Udp sock(AF_INET);
  Rig rig(sock.fd());
  std::thread rx([&] { EXPECT_TRUE(Notify(rig.rq.receive).has_value()); });
  std::thread tx([&] { EXPECT_TRUE(Notify(rig.rq.send).has_value()); });
  PostCompletion(rig.Port());
  rx.join();
  tx.join();
  EXPECT_TRUE(Notify(rig.rq.receive).has_value());
  Completion c[1];
  EXPECT_EQ(DequeueCompletion(rig.rq.receive, c), 0u) << "the wake-up is no completion";
}

// io_uring cancels what a thread submitted when that thread exits; registered I/O does not. The
// receive enters the kernel from the thread that dequeues, the wake's poll from the one that made
// the queue.
TEST_F(RioTest, RequestsAndTheWakeOutliveTheThreadThatPostedThem) {
  Udp sock(AF_INET), peer(AF_INET);
  std::unique_ptr<Rig> rig;
  std::thread([&] {
    rig = std::make_unique<Rig>(sock.fd());
    ASSERT_TRUE(ReceiveEx(rig->rq, rig->At(32, 2016), rig->At(0, 32), 3).has_value());
    Completion none[1];
    EXPECT_EQ(DequeueCompletion(rig->rq.receive, none), 0u);
  }).join();
  peer.SendTo(sock.Port(), {4, 2});
  const Completion c = Rig::Next(rig->rq.receive);
  EXPECT_EQ(c.status, 0) << std::strerror(c.status);
  EXPECT_EQ(c.request_context, 3u);
  EXPECT_EQ(rig->Region(32, 2), (Bytes{4, 2}));

  std::thread waiter([&] { EXPECT_TRUE(Notify(rig->rq.send).has_value()); });
  PostCompletion(rig->Port());
  waiter.join();
}

TEST_F(RioTest, CloseLeavesNoRequestThatCouldStillWrite) {
  Udp sock(AF_INET), peer(AF_INET);
  Rig rig(sock.fd());
  for (std::uint32_t i = 0; i < 8; ++i)
    ASSERT_TRUE(ReceiveEx(rig.rq, rig.At(512 * i + 32, 256), rig.At(512 * i, 32), i).has_value());
  Completion none[1];
  ASSERT_EQ(DequeueCompletion(rig.rq.receive, none), 0u);  // now some are in the kernel
  rig.CloseReceiveQueue();
  // Loopback queues the datagram during sendto: it stays on the socket for a plain read, and the
  // region stays untouched.
  peer.SendTo(sock.Port(), {1, 2, 3});
  EXPECT_EQ(sock.TryReceive(), (Bytes{1, 2, 3}));
  EXPECT_EQ(rig.Region(), Bytes(4096, 0xaa));
}

}  // namespace
}  // namespace zivo::platform::rio
