// Both binds over a veth pair narrower than their datagrams, between two namespaces the test
// makes: the kernel refuses a run of them as one segmented message (EMSGSIZE), and the same
// datagrams sent one by one are fragmented and arrive.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "awg/conn/conn.h"
#include "awg/conn/std_net_bind.h"
#include "awg/conn/win_ring_bind.h"
#include "awg/conn/winrio.h"
#include "platform/iphlp/netns/netns.h"

namespace awg::conn {
namespace {

namespace netns = zivo::platform::iphlp::netns;
using Bytes = std::vector<std::uint8_t>;

constexpr int kMtu = 1360;
// With its 28 bytes of headers one datagram is longer than the link.
constexpr std::size_t kDatagram = 1400;
constexpr std::uint16_t kPort = 40400;

// A UDP socket bound to `port` in the namespace of process `pid`.
int SocketIn(pid_t pid, std::uint16_t port) {
  const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there =
      open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(own, 0);
  EXPECT_GE(there, 0);
  EXPECT_EQ(setns(there, CLONE_NEWNET), 0) << std::strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {INADDR_ANY}};
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  EXPECT_EQ(setns(own, CLONE_NEWNET), 0) << std::strerror(errno);
  close(own);
  close(there);
  return fd;
}

// The datagrams arriving at `fd` until `n` came or a second passed without one.
std::vector<Bytes> Arrivals(int fd, std::size_t n) {
  std::vector<Bytes> got;
  while (got.size() < n) {
    pollfd p{.fd = fd, .events = POLLIN};
    if (poll(&p, 1, 1000) != 1)
      break;
    Bytes b(65536);
    const ssize_t len = recv(fd, b.data(), b.size(), 0);
    if (len < 0)
      break;
    b.resize(static_cast<std::size_t>(len));
    got.push_back(std::move(b));
  }
  return got;
}

TEST(NarrowLink, RefusedSegmentedSendsGoDatagramByDatagramAndArrive) {
  netns::RunInNewNetns([] {
    netns::PeerNamespace peer;
    ASSERT_TRUE(peer.ok());
    const std::string mtu = std::to_string(kMtu);
    netns::Shell("ip link add va type veth peer name vb && ip link set vb netns " +
                 std::to_string(peer.pid()) +
                 " && ip addr add 10.77.0.1/24 dev va && ip link set va mtu " + mtu + " up");
    peer.Shell("ip addr add 10.77.0.2/24 dev vb && ip link set vb mtu " + mtu + " up");

    const std::vector<std::pair<std::string, std::function<std::unique_ptr<Bind>()>>> kinds = {
        {"std", [] { return std::make_unique<StdNetBind>(); }},
        {"ring", [] { return std::make_unique<WinRingBind>(winrio::Real()); }},
    };
    for (const auto& [name, make] : kinds) {
      SCOPED_TRACE(name);
      if (name == "ring" && !winrio::Real()->Initialize())
        continue;
      const int sink = SocketIn(peer.pid(), kPort);
      auto bind = make();
      ASSERT_TRUE(bind->Open(0).has_value());
      auto to = bind->ParseEndpoint("10.77.0.2:" + std::to_string(kPort));
      ASSERT_TRUE(to.has_value());
      // The second batch finds segmentation off for that length already.
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<Bytes> batch;
        for (int i = 0; i < 8; ++i)
          batch.emplace_back(kDatagram, static_cast<std::uint8_t>(round * 16 + i));
        std::vector<std::span<const std::uint8_t>> spans(batch.begin(), batch.end());
        auto sent = bind->Send(spans, **to);
        ASSERT_TRUE(sent.has_value()) << sent.error().Text();
        EXPECT_EQ(Arrivals(sink, batch.size()), batch);
      }
      if (auto* ring = dynamic_cast<WinRingBind*>(bind.get())) {
        // Reaped by the next send, which reports nothing.
        const Bytes small(100, 0xee);
        const std::span<const std::uint8_t> one[] = {small};
        EXPECT_TRUE(bind->Send(one, **to).has_value());
        EXPECT_EQ(Arrivals(sink, 1).size(), 1u);
        EXPECT_EQ(ring->SendFailures(), 0u);
      }
      close(sink);
    }
  });
}

}  // namespace
}  // namespace awg::conn
