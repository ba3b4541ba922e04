// A connection made through the tunnel, sending, while the tunnel goes every way it can go: none
// of its frames reaches the physical link. The kill switch is on with LAN access off, the tunnel
// a real one to an awg-node peer with IPv6 on the link and in the tunnel; the server's end of the
// physical link counts every frame whose source is one of the tunnel's addresses. The kernel goes
// on sending from a tunnel address after the adapter, its routes or the address went (IPv6 even
// from a deleted address), by whatever route there is, as part of a flow the tables already let
// through: only rules that judge every packet keep those frames in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/iphlp/netns/netns.h"
#include "platform/wfp/nft.h"
#include "service/engine/awg.h"
#include "service/engine/awg_netns/node.h"
#include "service/svc/protect.h"

namespace zivo::svc {
namespace {

namespace fs = std::filesystem;
namespace wfp = platform::wfp;
using namespace std::chrono_literals;
using engine::netns::Eventually;
using engine::netns::Node;
using platform::iphlp::netns::PeerNamespace;
using platform::iphlp::netns::RunInNewNetns;
using platform::iphlp::netns::Shell;

constexpr uint16_t kPort = 7000;
// How long each way of going is watched: the flows send every 5 ms, and a lost segment is sent
// again within a second.
constexpr auto kWatch = 1500ms;

// The frames from the tunnel's addresses that arrived at the server's end of the physical link.
uint64_t Leaked(const PeerNamespace& server) {
  const std::string listed = server.Shell("nft list chain netdev probe in");
  uint64_t n = 0;
  for (size_t at = listed.find("packets "); at != std::string::npos;
       at = listed.find("packets ", at + 8))
    n += std::stoull(listed.substr(at + 8));
  return n;
}

// Runs `f` on a thread in `server`'s namespace.
void InServer(const PeerNamespace& server, const std::function<void()>& f) {
  std::thread t([&] {
    const int fd = open(fmt::format("/proc/{}/ns/net", server.pid()).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
    close(fd);
    f();
  });
  t.join();
}

// The server's tunnel addresses, 10.8.0.1 and fd00::1, port 7000.
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
std::vector<Endpoint> Endpoints() {
  std::vector<Endpoint> out(2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out[0].storage);
  *v4 = {.sin_family = AF_INET, .sin_port = htons(kPort)};
  inet_pton(AF_INET, "10.8.0.1", &v4->sin_addr);
  out[0].len = sizeof *v4;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out[1].storage);
  *v6 = {.sin6_family = AF_INET6, .sin6_port = htons(kPort)};
  inet_pton(AF_INET6, "fd00::1", &v6->sin6_addr);
  out[1].len = sizeof *v6;
  return out;
}

// TCP on the server's tunnel addresses, reading everything.
class Sink {
 public:
  explicit Sink(const PeerNamespace& server) {
    InServer(server, [this] {
      for (const Endpoint& e : Endpoints()) {
        const int fd = socket(e.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(fd, e.addr(), e.len), 0) << std::strerror(errno);
        ASSERT_EQ(listen(fd, 8), 0);
        listeners_.push_back(fd);
      }
    });
    for (int fd : listeners_)
      threads_.emplace_back([this, fd] { Serve(fd); });
  }
  ~Sink() {
    for (int fd : listeners_)
      shutdown(fd, SHUT_RDWR);
    for (std::thread& t : threads_)
      t.join();
    for (int fd : listeners_)
      close(fd);
  }
  uint64_t Received() const { return received_; }

 private:
  void Serve(int listener) {
    std::vector<std::thread> readers;
    for (;;) {
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        break;
      readers.emplace_back([this, c] {
        timeval tv{.tv_sec = 1};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[65536];
        for (;;) {
          const ssize_t n = read(c, buf, sizeof buf);
          if (n > 0)
            received_ += static_cast<uint64_t>(n);
          else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
          else if (stop_)
            break;
        }
        close(c);
      });
    }
    stop_ = true;
    for (std::thread& t : readers)
      t.join();
  }

  std::vector<int> listeners_;
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> received_ = 0;
  std::atomic<bool> stop_ = false;
};

// A TCP connection through the tunnel to each of the server's tunnel addresses, sending 1000
// bytes every 5 ms until it is destroyed, whatever becomes of the tunnel.
class Flows {
 public:
  Flows() {
    for (const Endpoint& e : Endpoints()) {
      const int fd = socket(e.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(connect(fd, e.addr(), e.len), 0) << std::strerror(errno);
      fcntl(fd, F_SETFL, O_NONBLOCK);
      fds_.push_back(fd);
    }
    sender_ = std::thread([this] {
      const std::string chunk(1000, 'x');
      while (!stop_) {
        for (int fd : fds_)
          (void)send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Flows() {
    stop_ = true;
    sender_.join();
    // No goodbye on any link: the flows just end here.
    for (int fd : fds_) {
      linger l{.l_onoff = 1, .l_linger = 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(fd);
    }
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_ = false;
  std::thread sender_;
};

std::unique_ptr<protect> KillSwitchOn(const fs::path& dir) {
  auto p = newProtect(dir.string(), "/nonexistent/Zivo", {},
                      {.dir = (dir / "zivo-wfp").string(), .renderer = wfp::NftRenderer({})});
  p->start();
  EXPECT_TRUE(p->setKillSwitch(true));
  EXPECT_TRUE(p->setLanAccess(false));
  return p;
}

TEST(TunnelLeakNetns, AFlowThroughTheTunnelNeverReachesThePhysicalLinkAfterTheTunnel) {
  RunInNewNetns(
      [] {
        PeerNamespace server;
        ASSERT_TRUE(server.ok());
        const base::Key32 key = engine::netns::NewKey();
        Node node;
        engine::AwgConfig cfg;
        ASSERT_TRUE(engine::netns::StartNode(server, node, key, cfg, true))
            << "awg-node did not start";
        const engine::Port port = engine::netns::PortOf(51820);
        cfg.Ports = {port};
        server.Shell(
            "nft add table netdev probe && "
            "nft add chain netdev probe in \"{ type filter hook ingress device phys1 priority 0; "
            "}\" && nft add rule netdev probe in ip saddr 10.8.0.2 counter && "
            "nft add rule netdev probe in ip6 saddr fd00::2 counter");
        const fs::path dir = fs::path(testing::TempDir()) / fmt::format("leak-{}", getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
        const auto guarded = std::make_shared<const engine::AwgConfig>(cfg);

        // The service, killed while connected: a process of its own, started before any thread
        // of this one.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t service = fork();
        ASSERT_GE(service, 0);
        if (service == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          close(ready[0]);
          auto p = KillSwitchOn(dir);
          auto awg = engine::NewAWG({});
          const bool up = p->On(guarded) && awg->Up(key, cfg, port);
          (void)!write(ready[1], up ? "u" : "f", 1);
          for (;;)
            pause();
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        ASSERT_EQ(c, 'u') << "the service's tunnel did not come up";

        Sink sink(server);
        struct Way {
          const char* what;
          // Takes the tunnel down its way, with the flows open and sending.
          std::function<void(protect&, engine::AwgTransport&)> go;
        };
        engine::AwgConfig next = cfg;
        next.Ports[0].Address = {*base::IpPrefix::Parse("10.9.0.2/32"),
                                 *base::IpPrefix::Parse("fd09::2/128")};
        const auto switched = std::make_shared<const engine::AwgConfig>(next);
        // The tunnel manager's order: the transports close, then the dynamic set goes; a new
        // connect run puts its sets in force before it brings the next tunnel up.
        const Way ways[] = {
            {"disconnect",
             [](protect& p, engine::AwgTransport& awg) {
               awg.Close();
               p.Off();
             }},
            {"pause",
             [](protect& p, engine::AwgTransport& awg) {
               awg.Close();
               p.Off();
               EXPECT_TRUE(p.allowInternet());
             }},
            {"server switch",
             [&](protect& p, engine::AwgTransport& awg) {
               awg.Close();
               EXPECT_TRUE(p.On(switched));
               EXPECT_TRUE(awg.Up(key, next, next.Ports[0]));
             }},
            {"routes gone, address kept",
             [](protect&, engine::AwgTransport&) {
               Shell(
                   "ip route del 0.0.0.0/1 dev Zivo && ip route del 128.0.0.0/1 dev Zivo && "
                   "ip -6 route del ::/1 dev Zivo && ip -6 route del 8000::/1 dev Zivo");
             }},
        };

        // Watches the flows for kWatch after `go`; they sent through the tunnel before.
        auto watch = [&](const char* what, const std::function<void()>& go) {
          SCOPED_TRACE(what);
          Flows flows;
          const uint64_t sent = sink.Received();
          ASSERT_TRUE(Eventually([&] { return sink.Received() > sent + 20000; }))
              << "no data through the tunnel";
          const uint64_t before = Leaked(server);
          go();
          std::this_thread::sleep_for(kWatch);
          EXPECT_EQ(Leaked(server) - before, 0u) << "frames of the flows on the physical link";
        };

        {
          SCOPED_TRACE("the service killed, then started again");
          Flows flows;
          ASSERT_TRUE(Eventually([&] { return sink.Received() > 20000; }))
              << "no data through the tunnel";
          const uint64_t before = Leaked(server);
          kill(service, SIGKILL);
          waitpid(service, nullptr, 0);
          std::this_thread::sleep_for(kWatch);
          EXPECT_EQ(Leaked(server) - before, 0u) << "frames of the flows on the physical link";
          // Its kill switch comes back with what it wrote, the dead one's dynamic set dropped.
          auto again = KillSwitchOn(dir);
          std::this_thread::sleep_for(kWatch);
          EXPECT_EQ(Leaked(server) - before, 0u) << "after the service started again";
        }

        auto p = KillSwitchOn(dir);
        auto awg = engine::NewAWG({});
        for (const Way& way : ways) {
          ASSERT_TRUE(p->On(guarded));
          ASSERT_TRUE(awg->Up(key, cfg, port));
          watch(way.what, [&] { way.go(*p, *awg); });
          awg->Close();
          p->Off();
        }
        EXPECT_TRUE(p->setKillSwitch(false));
        fs::remove_all(dir);
      },
      180);
}

// A service of its own process, driven by one byte at a time: '0'..'9' connects to tunnel n of
// `tunnels` (a server switch when a tunnel is up: the transport closes, the next connect run puts
// its sets in force, then its tunnel comes up), 'd' disconnects, 'p' pauses. It answers each with
// 'u' or 'f'. Forked before the test makes any thread; it waits for its first byte before it
// touches anything.
class Service {
 public:
  Service(const fs::path& dir, const base::Key32& key,
          const std::vector<std::shared_ptr<const engine::AwgConfig>>& tunnels) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0)
      return;
    pid_ = fork();
    if (pid_ != 0) {
      close(to[0]);
      close(from[1]);
      to_ = to[1];
      from_ = from[0];
      return;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(to[1]);
    close(from[0]);
    char c = 0;
    if (read(to[0], &c, 1) != 1)
      _exit(0);
    auto p = KillSwitchOn(dir);
    auto awg = engine::NewAWG({});
    bool up = false;
    do {
      bool ok = true;
      if (c >= '0' && c <= '9') {
        const auto& cfg = tunnels.at(static_cast<size_t>(c - '0'));
        if (up)
          awg->Close();
        ok = p->On(cfg) && awg->Up(key, *cfg, cfg->Ports[0]);
        up = true;
      } else {
        awg->Close();
        p->Off();
        up = false;
        ok = c == 'd' || p->allowInternet();
      }
      (void)!write(from[1], ok ? "u" : "f", 1);
    } while (read(to[0], &c, 1) == 1);
    _exit(0);
  }
  ~Service() {
    Kill();
    close(to_);
    close(from_);
  }
  bool Do(char command) {
    char answer = 0;
    return write(to_, &command, 1) == 1 && read(from_, &answer, 1) == 1 && answer == 'u';
  }
  void Kill() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

TEST(TunnelLeakNetns, TheFlowsOfTheFirstTunnelStayInAfterThreeServerSwitches) {
  RunInNewNetns(
      [] {
        PeerNamespace server;
        ASSERT_TRUE(server.ok());
        const base::Key32 key = engine::netns::NewKey();
        Node node;
        engine::AwgConfig cfg;
        ASSERT_TRUE(engine::netns::StartNode(server, node, key, cfg, true))
            << "awg-node did not start";
        cfg.Ports = {engine::netns::PortOf(51820)};
        // Every server gives a tunnel address of its own; the node takes only the first's, so
        // the first tunnel's flows reach it through each of the later tunnels too.
        std::vector<std::shared_ptr<const engine::AwgConfig>> tunnels = {
            std::make_shared<const engine::AwgConfig>(cfg)};
        for (const char* n : {"9", "10", "11"}) {
          engine::AwgConfig next = cfg;
          next.Ports[0].Address = {*base::IpPrefix::Parse(fmt::format("10.{}.0.2/32", n)),
                                   *base::IpPrefix::Parse(fmt::format("fd{}::2/128", n))};
          tunnels.push_back(std::make_shared<const engine::AwgConfig>(next));
        }
        server.Shell(
            "nft add table netdev probe && "
            "nft add chain netdev probe in \"{ type filter hook ingress device phys1 priority 0; "
            "}\" && nft add rule netdev probe in ip saddr 10.8.0.2 counter && "
            "nft add rule netdev probe in ip6 saddr fd00::2 counter");
        const fs::path root = fs::path(testing::TempDir()) / fmt::format("switches-{}", getpid());
        fs::remove_all(root);
        struct Way {
          const char* what;
          char command;  // 0: SIGKILL
          bool damage;   // the store does not read when the service starts again
        };
        const Way ways[] = {{"disconnect", 'd', false},
                            {"pause", 'p', false},
                            {"SIGKILL", 0, false},
                            {"SIGKILL, the store unreadable", 0, true}};
        std::vector<fs::path> dirs;
        std::vector<std::unique_ptr<Service>> services;
        for (size_t i = 0; i < std::size(ways); ++i) {
          dirs.push_back(root / std::to_string(i));
          fs::create_directories(dirs.back());
          services.push_back(std::make_unique<Service>(dirs.back(), key, tunnels));
        }

        Sink sink(server);
        for (size_t i = 0; i < std::size(ways); ++i) {
          const Way& way = ways[i];
          SCOPED_TRACE(way.what);
          Service& service = *services[i];
          ASSERT_TRUE(service.Do('0')) << "the first tunnel did not come up";
          {
            Flows flows;
            const uint64_t sent = sink.Received();
            ASSERT_TRUE(Eventually([&] { return sink.Received() > sent + 20000; }))
                << "no data through the tunnel";
            const uint64_t before = Leaked(server);
            for (char next : {'1', '2', '3'}) {
              ASSERT_TRUE(service.Do(next)) << "switch to tunnel " << next;
              std::this_thread::sleep_for(300ms);
            }
            EXPECT_EQ(Leaked(server) - before, 0u) << "frames of the flows during the switches";
            if (way.command != 0) {
              ASSERT_TRUE(service.Do(way.command));
            } else {
              service.Kill();
            }
            std::this_thread::sleep_for(kWatch);
            EXPECT_EQ(Leaked(server) - before, 0u) << "frames of the flows on the physical link";
            if (way.damage)
              std::ofstream(dirs[i] / "zivo-wfp" / "state.json") << "{";
            // Started again, the kill switch comes back with what the dead one wrote.
            auto again = KillSwitchOn(dirs[i]);
            std::this_thread::sleep_for(kWatch);
            EXPECT_EQ(Leaked(server) - before, 0u) << "after the service started again";
            // A connect and a disconnect of the service started again write each rule of the
            // binding once.
            ASSERT_TRUE(again->On(tunnels[0]));
            again->Off();
            const std::string chain = Shell("nft list chain inet zivo packet");
            std::vector<std::string> rules;
            for (size_t at = 0, end; (end = chain.find('\n', at)) != std::string::npos;
                 at = end + 1) {
              if (chain.find("Zivo: tunnel", at) < end)
                rules.push_back(chain.substr(at, end - at));
            }
            std::sort(rules.begin(), rules.end());
            EXPECT_FALSE(rules.empty()) << chain;
            EXPECT_EQ(std::adjacent_find(rules.begin(), rules.end()), rules.end()) << chain;
            EXPECT_TRUE(again->setKillSwitch(false));
          }
          service.Kill();
        }
        fs::remove_all(root);
      },
      180);
}

}  // namespace
}  // namespace zivo::svc
