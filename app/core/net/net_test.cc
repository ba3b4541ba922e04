#include "app/core/net/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>

#include "app/core/async/test_loop.h"
#include "toolkit/engine/io_watches.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;
using base::IpAddr;

// Real sockets on loopback, on the loop's fake clock: readiness comes from the kernel, limits
// pass when the test advances the clock.
class RealNetTest : public ::testing::Test {
 protected:
  RealNetTest() : watches_(loop_.io(), loop_.runner()), net_(RealNetwork(watches_.table())) {}

  // Runs the loop until `done` holds, waiting on the reactor; a watchdog of 5 s.
  template <class Pred>
  bool RunUntil(Pred done, int turns = 500) {
    // Held so that a turn waits for glibc's completion, which is not an Asio operation.
    auto work = asio::make_work_guard(loop_.io());
    for (int i = 0; i < turns && !done(); ++i) {
      loop_.io().restart();
      loop_.io().run_one_for(10ms);
      loop_.Drain();
    }
    return done();
  }

  // A TCP listener on 127.0.0.1; its port.
  int Listen(int backlog, std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    fds_.push_back(fd);
    return fd;
  }
  ~RealNetTest() override {
    for (int fd : fds_)
      close(fd);
  }

  TestLoop loop_;
  toolkit::engine::IoWatches watches_;
  std::unique_ptr<Network> net_;
  std::vector<int> fds_;
};

TEST_F(RealNetTest, ConnectOutcomes) {
  std::uint16_t open_port = 0, full_port = 0, closed_port = 0;
  Listen(8, open_port);
  // Linux keeps backlog + 1 connections waiting; with those taken a SYN is dropped, so the next
  // connect never completes.
  const int full = Listen(0, full_port);
  (void)full;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(full_port);
  for (int i = 0; i < 2; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fds_.push_back(c);
  }
  usleep(50'000);
  {
    // A port that was just free.
    const int fd = Listen(1, closed_port);
    close(fd);
    fds_.pop_back();
  }
  struct Case {
    const char* trace;
    std::uint16_t port;
    std::string error;  // "" for success
  } cases[] = {
      {"a listener accepts", open_port, ""},
      {"nobody listens", closed_port, "connect: Connection refused"},
      {"the backlog is full", full_port, "connect: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    std::optional<base::Result<void>> out;
    spawn([](Connector& tcp, std::uint16_t port,
             std::optional<base::Result<void>>& out) -> Task<void> {
      out = co_await tcp.connect(*IpAddr::Parse("127.0.0.1"), port, 3s);
    }(net_->connector(), c.port, out));
    RunUntil([&] { return out.has_value(); }, 20);
    if (!out) {
      loop_.Advance(3s);
      RunUntil([&] { return out.has_value(); });
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->has_value() ? "" : out->error().Text(), c.error);
  }
}

TEST_F(RealNetTest, UdpRoundTripAndCloseInsideTheReceiver) {
  auto a = net_->openUdp4();
  auto b = net_->openUdp4();
  ASSERT_TRUE(a && b);
  // b's port, from a datagram that b sends to a.
  std::optional<IpAddr> from_b;
  std::vector<std::string> got;
  (*a)->onDatagram([&](std::span<const std::uint8_t> d, const IpAddr& from) {
    got.emplace_back(d.begin(), d.end());
    from_b = from;
    a->reset();  // closes inside its own receiver
  });
  sockaddr_in self{};
  socklen_t len = sizeof self;
  // The socket's port is not part of the interface: learn it through a reply.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&here), sizeof here);
  getsockname(probe, reinterpret_cast<sockaddr*>(&self), &len);
  fds_.push_back(probe);
  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE((*a)->send(*IpAddr::Parse("127.0.0.1"), ntohs(self.sin_port), hello));
  char buf[16];
  sockaddr_in src{};
  len = sizeof src;
  ASSERT_EQ(recvfrom(probe, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len), 2);
  sendto(probe, "one", 3, 0, reinterpret_cast<sockaddr*>(&src), len);
  sendto(probe, "two", 3, 0, reinterpret_cast<sockaddr*>(&src), len);
  RunUntil([&] { return !got.empty(); });
  RunUntil([] { return false; }, 5);
  EXPECT_EQ(got, std::vector<std::string>{"one"});
  EXPECT_EQ(from_b, IpAddr::Parse("127.0.0.1").value());
}

TEST_F(RealNetTest, ResolverAnswersLiteralsItselfAndLooksUpNames) {
  struct Case {
    std::string host;
    Family family;
    std::vector<std::string> want;
  } cases[] = {
      {"192.0.2.7", Family::any, {"192.0.2.7"}},    {"192.0.2.7", Family::v6, {}},
      {"2001:db8::1", Family::v6, {"2001:db8::1"}}, {"", Family::any, {}},
      {"localhost", Family::v4, {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::optional<std::vector<IpAddr>> out;
    spawn([](Resolver& r, Case c, std::optional<std::vector<IpAddr>>& out) -> Task<void> {
      out = co_await r.resolve(c.host, c.family, 2s);
    }(net_->resolver(), c, out));
    RunUntil([&] { return out.has_value(); });
    ASSERT_TRUE(out.has_value());
    std::vector<std::string> texts;
    for (const IpAddr& a : *out)
      texts.push_back(a.ToString());
    EXPECT_EQ(texts, c.want);
  }
}

TEST_F(RealNetTest, ALookupOutlivedByItsResolverTouchesNothing) {
  bool ended = false;
  spawn([](Resolver& r, bool& ended) -> Task<void> {
    co_await r.resolve("localhost", Family::v4, 2s);
    ended = true;
  }(net_->resolver(), ended));
  net_.reset();
  usleep(100'000);  // glibc's notification comes and finds no loop
  loop_.Advance(2s);
  RunUntil([] { return false; }, 5);
  EXPECT_TRUE(ended) << "the limit's task still ends it";
}

}  // namespace
}  // namespace zivo::app
