// Two awg-node processes in two network namespaces joined by a veth pair, all made by the test:
// ping and a 64 MiB TCP stream cross the obfuscated tunnel, and a packet socket on A's veth
// checks what the wire shows. Both ends are ours, so their agreement proves the data plane
// works, not the wire format; the wire checks here use OpenSSL's ChaCha20 directly.
//
// Needs root; skipped with the reason otherwise. Everything made is removed again, also when a
// check fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "awg/device/keys.h"
#include "base/crypto/crypto.h"
#include "base/random/random.h"

namespace awg::device {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr char kVethA[] = "10.250.0.1";
constexpr char kVethB[] = "10.250.0.2";
constexpr char kTunB[] = "10.251.0.2";
constexpr uint16_t kPortB = 51820;
constexpr uint16_t kStreamPort = 5001;
constexpr size_t kStreamBytes = size_t{64} << 20;
constexpr size_t kS1 = 16;
constexpr uint32_t kH1Lo = 100, kH1Hi = 200;
// I1 = <b 0xc0ffee><r 16><t>: 3 + 16 + 4 bytes.
constexpr size_t kI1Size = 23;

struct Ran {
  int status = -1;
  std::string out;
};

// A shell command in the test's own namespace, its standard output and exit status.
Ran Sh(const std::string& command) {
  Ran r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr)
    return r;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    r.out.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

void MustRun(const std::string& command) {
  Ran r = Sh(command + " 2>&1");
  ASSERT_EQ(r.status, 0) << command << ":\n" << r.out;
}

std::string AwgNode() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "awg-node").string();
}

// Moves the calling thread into the named namespace; sockets it makes afterwards live there.
bool EnterNetns(const std::string& name) {
  const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 15];
  }
  return s;
}

// One awg-node in a namespace, its configuration on standard input.
struct Node {
  pid_t pid = -1;
  std::string link;
  unsigned port = 0;
  std::string log;  // its standard error, for failure messages

  bool Start(const std::string& netns, const std::string& config) {
    log = "/tmp/zivo-awg-node-" + netns + ".log";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      return false;
    const std::string node = AwgNode();
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      execlp("ip", "ip", "netns", "exec", netns.c_str(), node.c_str(), "--config", "-", "--mtu",
             "1280", "--verbose", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    const bool written =
        write(in[1], config.data(), config.size()) == static_cast<ssize_t>(config.size());
    close(in[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (written && line.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1) {
      char buf[256];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0)
        break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    char name[64] = {};
    if (std::sscanf(line.c_str(), "ready %63s %u", name, &port) != 2)
      return false;
    link = name;
    return true;
  }

  // SIGTERM, then SIGKILL after 10 s; the exit status, -1 when it had to be killed.
  int Stop() {
    if (pid <= 0)
      return -1;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return -1;
  }

  std::string Log() const { return Sh("cat " + log + " 2>/dev/null").out; }
};

// The two namespaces and the veth pair between them, named uniquely for this run; the
// destructor stops the nodes and deletes the namespaces, which takes the veth pair with them.
struct Lab {
  Lab() {
    const auto tag =
        std::to_string(getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
    a = "zivo-tun-a-" + tag;
    b = "zivo-tun-b-" + tag;
    char veth[16];
    std::snprintf(veth, sizeof veth, "ztv%x", static_cast<unsigned>(getpid()) & 0xfffffff);
    vethA = std::string(veth) + "a";
    vethB = std::string(veth) + "b";
  }
  ~Lab() { Remove(); }

  void Make() {
    MustRun("ip netns add " + a);
    MustRun("ip netns add " + b);
    // Made inside A with its peer end placed in B: the test's own namespace never sees it.
    MustRun("ip -n " + a + " link add " + vethA + " type veth peer name " + vethB + " netns " + b);
    MustRun("ip -n " + a + " addr add " + kVethA + "/30 dev " + vethA);
    MustRun("ip -n " + b + " addr add " + kVethB + "/30 dev " + vethB);
    for (const auto& [ns, dev] : {std::pair{a, vethA}, std::pair{b, vethB}}) {
      MustRun("ip -n " + ns + " link set lo up");
      MustRun("ip -n " + ns + " link set " + dev + " up");
    }
  }

  void Remove() {
    for (Node* n : {&nodeA, &nodeB})
      n->Stop();
    for (const auto& ns : {a, b}) {
      Sh("ip netns del " + ns + " 2>/dev/null");
      std::filesystem::remove("/tmp/zivo-awg-node-" + ns + ".log");
    }
  }

  std::string a, b, vethA, vethB;
  Node nodeA, nodeB;
};

// What a packet socket on A's veth saw of the UDP datagrams between the nodes: direction, length
// and the first bytes of each payload.
struct Seen {
  bool fromA = false;
  size_t size = 0;
  std::array<uint8_t, 48> head{};
};

class Capture {
 public:
  // Starts capturing on `dev` in namespace `netns`; false when the socket cannot be made.
  bool Start(const std::string& netns, const std::string& dev) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::jthread([this, netns, dev, &ready](std::stop_token stop) {
      int fd = -1;
      if (EnterNetns(netns))
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_ALL);
      at.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
      const int room = 32 << 20;
      timeval tick{0, 100000};
      // Each frame behind a virtio-net header (raw sockets only), which tells a segmented send's
      // datagram size: the veth carries such a send as one frame, a wire as its datagrams.
      const int one = 1;
      const bool ok = fd >= 0 && at.sll_ifindex != 0 &&
                      setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) == 0 &&
                      bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) == 0 &&
                      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick) == 0;
      ready.set_value(ok);
      if (!ok) {
        if (fd >= 0)
          close(fd);
        return;
      }
      std::array<uint8_t, 65536> buf;
      while (!stop.stop_requested()) {
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        constexpr size_t kVnetHdr = 10, kEthernet = 14, kGsoUdpL4 = 5;
        if (n > static_cast<ssize_t>(kVnetHdr + kEthernet) &&
            from.sll_protocol == htons(ETH_P_IP)) {
          uint16_t segment = 0;
          if ((buf[1] & 0x7f) == kGsoUdpL4)
            std::memcpy(&segment, &buf[4], sizeof segment);
          Take(std::span(buf).subspan(kVnetHdr + kEthernet,
                                      static_cast<size_t>(n) - kVnetHdr - kEthernet),
               segment);
        }
      }
      tpacket_stats stats{};
      socklen_t slen = sizeof stats;
      getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &slen);
      drops_ = stats.tp_drops;
      close(fd);
    });
    return started.get();
  }
  std::vector<Seen> Stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Packets the socket had no room for; valid after Stop.
  unsigned Drops() const { return drops_; }

 private:
  // One IP frame; a segmented one (`segment` > 0) counts as the datagrams it carries.
  void Take(std::span<const uint8_t> ip, size_t segment) {
    if (ip.size() < 20 || ip[0] >> 4 != 4 || ip[9] != IPPROTO_UDP)
      return;
    const size_t ihl = size_t{ip[0] & 15u} * 4;
    if (ip.size() < ihl + 8)
      return;
    in_addr a{}, b{};
    inet_pton(AF_INET, kVethA, &a);
    inet_pton(AF_INET, kVethB, &b);
    const bool fromA =
        std::memcmp(ip.data() + 12, &a, 4) == 0 && std::memcmp(ip.data() + 16, &b, 4) == 0;
    const bool fromB =
        std::memcmp(ip.data() + 12, &b, 4) == 0 && std::memcmp(ip.data() + 16, &a, 4) == 0;
    if (!fromA && !fromB)
      return;
    std::span<const uint8_t> payload = ip.subspan(ihl + 8);
    std::lock_guard lock(mu_);
    do {
      const size_t n = segment > 0 ? std::min(segment, payload.size()) : payload.size();
      Seen s{fromA, n, {}};
      std::copy_n(payload.begin(), std::min(n, s.head.size()), s.head.begin());
      seen_.push_back(s);
      payload = payload.subspan(n);
    } while (!payload.empty());
  }

  std::jthread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  unsigned drops_ = 0;
};

// The message type of an initiation datagram, unmasked with the header-protection keystream
// (ChaCha20, the datagram's first 12 bytes as nonce, counter 0) over the type field at S1.
uint32_t InitiationType(const Seen& s, const zivo::base::Key32& key) {
  zivo::base::Nonce12 nonce;
  std::copy_n(s.head.begin(), nonce.size(), nonce.begin());
  std::array<uint8_t, 4> type;
  std::copy_n(s.head.begin() + kS1, 4, type.begin());
  EXPECT_TRUE(zivo::base::ChaCha20Xor(key, nonce, 0, type).has_value());
  return uint32_t{type[0]} | uint32_t{type[1]} << 8 | uint32_t{type[2]} << 16 |
         uint32_t{type[3]} << 24;
}

// Sends kStreamBytes from A's namespace to B's over TCP through the tunnel; the SHA-256 of what
// each end saw, and the byte count B received.
struct Stream {
  std::optional<zivo::base::Digest32> sent, received;
  size_t receivedBytes = 0;
  std::string error;
};

Stream RunStream(const Lab& lab) {
  Stream result;
  std::mutex mu;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    if (result.error.empty())
      result.error = what + ": " + std::strerror(errno);
  };
  const timeval patience{60, 0};
  std::promise<void> listening;
  auto isListening = listening.get_future();

  std::thread server([&] {
    int ls = -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kStreamPort);
    inet_pton(AF_INET, kTunB, &at.sin_addr);
    const int one = 1;
    if (!EnterNetns(lab.b) || (ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0 ||
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(ls, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(ls, 1) != 0) {
      fail("listen");
      listening.set_value();
      return;
    }
    listening.set_value();
    pollfd p{ls, POLLIN, 0};
    const int c = poll(&p, 1, 60000) == 1 ? accept4(ls, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(ls);
    if (c < 0)
      return fail("accept");
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    auto hasher = zivo::base::Hasher::Sha256();
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      const ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n < 0) {
        fail("recv");
        break;
      }
      if (n == 0) {
        result.received = *hasher->Final();
        break;
      }
      result.receivedBytes += static_cast<size_t>(n);
      (void)hasher->Update(std::span(buf).first(static_cast<size_t>(n)));
    }
    close(c);
  });

  std::thread client([&] {
    isListening.wait();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kStreamPort);
    inet_pton(AF_INET, kTunB, &to.sin_addr);
    int c = -1;
    if (!EnterNetns(lab.a) || (c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0)
      return fail("socket");
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    if (connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(c);
      return fail("connect");
    }
    auto hasher = zivo::base::Hasher::Sha256();
    zivo::base::Xoshiro256 gen(0x5eed);
    std::vector<uint8_t> chunk(1 << 16);
    for (size_t sent = 0; sent < kStreamBytes; sent += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        const uint64_t v = gen.Uint64();
        std::memcpy(chunk.data() + i, &v, 8);
      }
      (void)hasher->Update(chunk);
      for (size_t off = 0; off < chunk.size();) {
        const ssize_t n = send(c, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          close(c);
          return fail("send");
        }
        off += static_cast<size_t>(n);
      }
    }
    result.sent = *hasher->Final();
    shutdown(c, SHUT_WR);
    char byte;
    (void)recv(c, &byte, 1, 0);  // the server's close
    close(c);
  });
  client.join();
  server.join();
  return result;
}

TEST(TunnelNetns, PingAndATcpStreamCrossTheObfuscatedTunnel) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to make network namespaces and a veth pair";
  ASSERT_EQ(Sh("command -v ping").status, 0) << "ping not found: scripts/bootstrap installs it";
  ASSERT_TRUE(std::filesystem::exists(AwgNode())) << AwgNode();

  auto keyA = *NewPrivateKey(zivo::base::Secure());
  auto keyB = *NewPrivateKey(zivo::base::Secure());
  zivo::base::Key32 protection;
  ASSERT_TRUE(zivo::base::Secure().Fill(protection.Mutable()).has_value());
  const std::string obfuscation =
      "s1=16\ns2=24\ns3=20\ns4=32\n"
      "h1=100-200\nh2=300-400\nh3=500-600\nh4=700-800000\n"
      "jc=3\njmin=40\njmax=80\n"
      "i1=<b 0xc0ffee><r 16><t>\n"
      "header_protection_key=" +
      Hex(protection) +
      "\n"
      "content_padding_addition=0-32\n";
  const std::string configA = "private_key=" + keyA.ToHex() + "\n" + obfuscation +
                              "public_key=" + keyB.PublicKey()->ToHex() + "\n" +
                              "endpoint=" + kVethB + ":" + std::to_string(kPortB) + "\n" +
                              "persistent_keepalive_interval=25\n"
                              "allowed_ip=10.251.0.2/32\n";
  const std::string configB =
      "private_key=" + keyB.ToHex() + "\n" + "listen_port=" + std::to_string(kPortB) + "\n" +
      obfuscation + "public_key=" + keyA.PublicKey()->ToHex() + "\n" + "allowed_ip=10.251.0.1/32\n";

  Lab lab;
  lab.Make();
  if (HasFatalFailure())
    return;
  Capture capture;
  ASSERT_TRUE(capture.Start(lab.a, lab.vethA));
  ASSERT_TRUE(lab.nodeB.Start(lab.b, configB)) << lab.nodeB.Log();
  EXPECT_EQ(lab.nodeB.port, kPortB);
  ASSERT_TRUE(lab.nodeA.Start(lab.a, configA)) << lab.nodeA.Log();
  MustRun("ip -n " + lab.a + " addr add 10.251.0.1/24 dev " + lab.nodeA.link);
  MustRun("ip -n " + lab.b + " addr add 10.251.0.2/24 dev " + lab.nodeB.link);

  const Ran ping = Sh("ip netns exec " + lab.a + " ping -c 5 -W 2 10.251.0.2 2>&1");
  EXPECT_NE(ping.out.find(" 0% packet loss"), std::string::npos) << ping.out;

  const Stream stream = RunStream(lab);
  EXPECT_EQ(stream.error, "");
  EXPECT_EQ(stream.receivedBytes, kStreamBytes);
  ASSERT_TRUE(stream.sent && stream.received);
  EXPECT_EQ(Hex(*stream.sent), Hex(*stream.received));

  const std::vector<Seen> seen = capture.Stop();
  size_t initiations = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    const Seen& s = seen[i];
    const uint32_t raw = uint32_t{s.head[0]} | uint32_t{s.head[1]} << 8 |
                         uint32_t{s.head[2]} << 16 | uint32_t{s.head[3]} << 24;
    EXPECT_TRUE(s.size < 4 || raw < 1 || raw > 4) << "datagram " << i << " reads as kind " << raw;
    if (!s.fromA || s.size != kS1 + 148)
      continue;
    const uint32_t type = InitiationType(s, protection);
    if (type < kH1Lo || type > kH1Hi)
      continue;
    ++initiations;
    SCOPED_TRACE("initiation at datagram " + std::to_string(i));
    std::vector<const Seen*> before;
    for (size_t j = i; j-- > 0 && before.size() < 4;) {
      if (seen[j].fromA)
        before.insert(before.begin(), &seen[j]);
    }
    ASSERT_EQ(before.size(), 4u);
    EXPECT_EQ(before[0]->size, kI1Size);
    EXPECT_EQ(Hex(std::span(before[0]->head).first(3)), "c0ffee");
    for (size_t j = 1; j < 4; ++j) {
      EXPECT_GE(before[j]->size, 40u);
      EXPECT_LT(before[j]->size, 80u);
    }
  }
  EXPECT_GE(initiations, 1u);
  EXPECT_EQ(capture.Drops(), 0u) << "the wire checks saw only part of the traffic";
  EXPECT_GT(seen.size(), kStreamBytes / 1280);

  EXPECT_EQ(lab.nodeA.Stop(), 0) << lab.nodeA.Log();
  EXPECT_EQ(lab.nodeB.Stop(), 0) << lab.nodeB.Log();
  lab.Remove();
  const std::string left = Sh("ip netns list").out;
  EXPECT_EQ(left.find(lab.a), std::string::npos) << left;
  EXPECT_EQ(left.find(lab.b), std::string::npos) << left;
  EXPECT_NE(Sh("ip link show " + lab.vethA + " 2>/dev/null").status, 0);
  EXPECT_NE(Sh("ip link show " + lab.vethB + " 2>/dev/null").status, 0);
}

TEST(TunnelNetns, AFailingSetExitsOneWithTheIpcError) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to make a network namespace";
  const Ran r = Sh("printf 'h1=100-200\\nh2=150\\n' | unshare -n " + AwgNode() +
                   " --config - 2>&1 >/dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("IPC error -22: failed to merge with device: headers must not overlap\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace awg::device
