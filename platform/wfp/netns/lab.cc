#include "platform/wfp/netns/lab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/iphlp/netns/netns.h"

namespace zivo::platform::wfp::netns {

using zivo::platform::iphlp::netns::Shell;

void MakePhys() {
  // Only the kernel's initial namespace has the device-wide settings: never build links there.
  if (std::ifstream("/proc/sys/net/core/netdev_max_backlog").good()) {
    ADD_FAILURE() << "MakePhys outside a namespace of the test's own";
    return;
  }
  for (const char* path : {"/proc/sys/net/ipv6/conf/default/disable_ipv6",
                           "/proc/sys/net/ipv6/conf/all/disable_ipv6"}) {
    std::ofstream(path) << "1\n";
  }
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
    name.erase(0, name.find_first_not_of(' '));
    if (name != link)
      continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i)
      fields >> v;
    return v;
  }
  ADD_FAILURE() << "no link " << link << " in /proc/net/dev";
  return 0;
}

}  // namespace zivo::platform::wfp::netns
