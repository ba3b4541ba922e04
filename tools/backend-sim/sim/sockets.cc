/*
 * Builds IPv4 sockets for the simulator. Address turns a host and port into a sockaddr_in. Bound
 * opens a non-blocking, close-on-exec socket and binds it there. Blackhole makes a stream listener
 * on that address and connects to it three times from its own side. Every descriptor Blackhole
 * opens is appended to the caller's vector, which must close them.
 */
#include "tools/backend-sim/sim/sockets.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zivo::tools::sim::internal {

sockaddr_in Address(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

base::Result<int> Bound(int type, const std::string& host, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return base::Fail(base::FromErrno("socket"));
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = Address(host, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // errno is saved first because close may overwrite it before the error is built.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::FromErrno(err, fmt::format("bind {}:{}", host, port)));
  }
  return fd;
}

base::Result<void> Blackhole(const std::string& host, int port, std::vector<int>& owned) {
  const int fd = ZIVO_TRY(Bound(SOCK_STREAM, host, port));
  // Recorded before listen, so the caller still closes the listener when listen fails.
  owned.push_back(fd);
  // A backlog of 0 holds one connection; ours fill it, so later SYNs are dropped.
  if (::listen(fd, 0) != 0)
    return base::Fail(base::FromErrno("listen"));
  sockaddr_in a{};
  socklen_t size = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);  // port 0 took one
  for (int i = 0; i < 3; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    owned.push_back(filler);
  }
  return {};
}

}  // namespace zivo::tools::sim::internal
