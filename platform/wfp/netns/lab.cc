/*
 * Gives tests run in a namespace of their own the pieces they share: a veth link to send through,
 * a UDP send that reports its errno, a link's sent-packet count, per-process store folders, an
 * echo server for forked children, an echoed flow, and a process that holds a netlink port id.
 * MakePhys must run before sends are counted on phys0. StoreDir empties the shared folder on each
 * call, and a global test environment removes it after the last test.
 */
#include "platform/wfp/netns/lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/iphlp/netns/netns.h"

namespace zivo::platform::wfp::netns {

using zivo::platform::iphlp::netns::Shell;

void MakePhys() {
  // Only the kernel's initial namespace has the device-wide settings: never build links there.
  if (std::ifstream("/proc/sys/net/core/netdev_max_backlog").good()) {
    ADD_FAILURE() << "MakePhys outside a namespace of the test's own";
    return;
  }
  // Both settings are written before phys0 exists, so the new veth starts with IPv6 already off.
  for (const char* path : {"/proc/sys/net/ipv6/conf/default/disable_ipv6",
                           "/proc/sys/net/ipv6/conf/all/disable_ipv6"}) {
    std::ofstream(path) << "1\n";
  }
  // The commands are joined by &&, so the first one that fails stops the rest.
  Shell(
      "ip link add phys0 type veth peer name phys1 && ip link set phys1 up && "
      "ip addr add 192.0.2.2/24 dev phys0 && ip link set phys0 up && "
      "ip neigh replace 192.0.2.1 lladdr 02:00:00:00:00:01 dev phys0 nud permanent && "
      "ip neigh replace 192.0.2.9 lladdr 02:00:00:00:00:09 dev phys0 nud permanent && "
      "ip route add default via 192.0.2.1");
}

int SendUdp(const std::string& src, const std::string& dst, uint16_t port, uint32_t mark) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return errno;
  }
  int err = 0;
  // A failed SO_MARK only fails the test; the datagram still goes out, unmarked.
  if (mark != 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    ADD_FAILURE() << "SO_MARK: " << std::strerror(errno);
  if (!src.empty()) {
    sockaddr_in a{.sin_family = AF_INET};
    inet_pton(AF_INET, src.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      ADD_FAILURE() << "bind " << src << ": " << std::strerror(errno);
  }
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
  // Only sendto's errno is returned; bind and mark failures show up as test failures instead.
  if (sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 1)
    err = errno;
  close(fd);
  return err;
}

uint64_t TxPackets(const std::string& link) {
  std::ifstream in("/proc/net/dev");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string name = line.substr(0, colon);
    // /proc/net/dev pads link names on the left, so the spaces are trimmed before the name is
    // compared.
    name.erase(0, name.find_first_not_of(' '));
    if (name != link)
      continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t v = 0;
    // After the colon come eight receive counters, then transmit bytes and transmit packets, so
    // the tenth number read is the packets sent. For "phys0: 0 0 0 0 0 0 0 0 42 1 …" that is 1.
    for (int i = 0; i < 10; ++i)
      fields >> v;
    return v;
  }
  ADD_FAILURE() << "no link " << link << " in /proc/net/dev";
  return 0;
}

namespace {

const std::filesystem::path& StoreRoot() {
  // Built once per process, and the pid keeps the folders of separate test processes apart.
  static const std::filesystem::path root =
      std::filesystem::path(testing::TempDir()) / ("wfp-netns-" + std::to_string(getpid()));
  return root;
}
class RemoveStores final : public testing::Environment {
  // Calling it here fixes the path in the parent before any test forks a child.
  void SetUp() override { (void)StoreRoot(); }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal at teardown from throwing.
    std::filesystem::remove_all(StoreRoot(), ec);
  }
};
[[maybe_unused]] const testing::Environment* const kRemoveStores =
    testing::AddGlobalTestEnvironment(new RemoveStores);

}  // namespace

std::string StoreDir() {
  const std::filesystem::path& dir = StoreRoot();
  // This overload throws on failure; clearing here drops the previous test's store. The returned
  // path itself is not created.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return (dir / "zivo-wfp").string();
}

void ServeEcho(const char* addr, int ready) {
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(7)};
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 8))
    _exit(1);
  (void)!write(ready, "r", 1);
  std::vector<pollfd> fds = {{.fd = udp, .events = POLLIN}, {.fd = listener, .events = POLLIN}};
  for (;;) {
    // A failed poll, for example one interrupted by a signal, is simply retried; the -1 timeout
    // blocks until something arrives.
    if (poll(fds.data(), fds.size(), -1) < 0)
      continue;
    char buf[512];
    if ((fds[0].revents & POLLIN) != 0) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0)
        sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    if ((fds[1].revents & POLLIN) != 0) {
      // The new entry's revents starts at 0, so the loop below skips it until the next poll.
      if (const int c = accept(listener, nullptr, nullptr); c >= 0)
        fds.push_back({.fd = c, .events = POLLIN});
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0)
        continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of stream, a read error or a short write drops the connection. The i-- makes the entry
      // shifted into slot i the next one checked: erasing slot 2 of 4 brings the former slot 3 to
      // 2.
      if (n <= 0 || write(fds[i].fd, buf, static_cast<size_t>(n)) != n) {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<ptrdiff_t>(i--));
      }
    }
  }
}

int EchoedFlow(int type, const char* dst) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // With these timeouts, a missing echo makes recv fail after 2 s instead of blocking.
  timeval tv{.tv_sec = 2};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(7)};
  inet_pton(AF_INET, dst, &to.sin_addr);
  char buf[8];
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      send(fd, "ping", 4, 0) != 4 || recv(fd, buf, sizeof buf, 0) != 4) {
    close(fd);
    return -1;
  }
  // The socket stays open, and the caller must close it.
  return fd;
}

pid_t HoldPortId(pid_t port) {
  int ready[2];
  EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t parent = getpid();
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    // Gone with the test's process also when an assertion ends it early, which would otherwise
    // wait for this one's copy of its report pipe. Set after the change of account, which
    // clears it.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 ||
        prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
      _exit(1);
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    sockaddr_nl a{.nl_family = AF_NETLINK, .nl_pid = static_cast<uint32_t>(port)};
    bool bound = false;
    // Binding fails while another socket holds the id, so it is retried 200 times, 5 ms apart.
    for (int i = 0; i < 200 && !(bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
         ++i)
      usleep(5000);
    (void)!write(ready[1], bound ? "y" : "n", 1);
    if (!bound)
      _exit(1);
    // Waits until a signal ends it: the caller's SIGKILL, or the one set to arrive when the parent
    // dies.
    pause();
    _exit(0);
  }
  // Closing the parent's write end makes the read see end of file if the child exits without
  // writing; said then stays 0 and -1 is returned.
  close(ready[1]);
  char said = 0;
  EXPECT_EQ(read(ready[0], &said, 1), 1);
  close(ready[0]);
  EXPECT_EQ(said, 'y') << "another account could not hold port id " << port;
  return said == 'y' ? holder : -1;
}

}  // namespace zivo::platform::wfp::netns
