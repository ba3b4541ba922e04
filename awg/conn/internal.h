// The parts of the binds that tests drive on their own: the standard bind's address parser and
// how its Open makes its pair of sockets (kept apart from the sockets, so that a test can walk
// its recovery paths), and NewWinRingBind with its inputs given.
#pragma once

#include <errno.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "awg/conn/std_net_bind.h"
#include "awg/conn/winrio.h"
#include "base/error/error.h"

namespace awg::conn::internal {

// Writes `what` as one line to standard error and aborts: a broken invariant of the ring bind.
[[noreturn]] void Abort(std::string_view what);

// 7 MiB receive and send buffers, past the system's limit where allowed (root), else as far as
// the limit goes; a smaller buffer only costs drops under load, so the results are ignored.
void SetBuffers(int fd);

// Gives socket `fd` the process mark, if one is set.
zivo::base::Result<void> ApplyProcessMark(int fd);

// NewWinRingBind with its setting (the value of ZIVO_AWG_BIND) and its calls given.
std::unique_ptr<Bind> NewWinRingBind(std::string_view setting,
                                     std::shared_ptr<const winrio::Table> rio);

// The numeric address and port of ParseEndpoint, the zone not yet checked.
zivo::base::Result<StdNetEndpoint> ParseAddrPort(std::string_view text);

// One message of a standard-bind send: `count` datagrams from index `first` on, sent as one
// UDP_SEGMENT message of `segment`-byte datagrams (the last may be shorter), or a lone datagram
// when `segment` is 0.
struct SendGroup {
  std::size_t first = 0;
  std::size_t count = 1;
  std::uint16_t segment = 0;
};

// Groups `datagrams` in order: with `gso`, runs of three or more non-empty datagrams of one size
// below `segment_limit`, then perhaps one shorter, up to the kernel's limits; every other
// datagram alone.
void PlanSend(std::span<const std::span<const std::uint8_t>> datagrams, bool gso,
              std::vector<SendGroup>& out, std::size_t segment_limit = SIZE_MAX);

// Room for one UDP_SEGMENT control message.
struct SegmentControl {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

// The standard bind's sendmmsg, for tests that make the kernel send part of a batch or refuse
// segmentation; null restores the system's. Set while no send runs.
using SendMmsgFn = int (*)(int fd, mmsghdr* msgs, unsigned n, int flags);
void SetSendMmsgForTest(SendMmsgFn fn);

// S is a socket handle that closes its socket when dropped; a default-made S is none.
template <class S>
struct SocketPair {
  S ipv4;
  S ipv6;
  std::uint16_t port = 0;
};

// `listen(family, port)` opens one socket of the family (AF_INET or AF_INET6) bound to the port
// and returns it with the port it got. IPv6 is asked for the port that IPv4 got. A family that
// the system lacks (EAFNOSUPPORT) is left out, and the call fails only when both lack it; with
// port 0, an IPv6 port already in use (EADDRINUSE) drops the IPv4 socket and starts again, at
// most 100 more times.
template <class S>
zivo::base::Result<SocketPair<S>> OpenPair(
    std::uint16_t port, const std::function<zivo::base::Result<std::pair<S, std::uint16_t>>(
                            int family, std::uint16_t port)>& listen) {
  constexpr int kMaxRetries = 100;
  for (int retries = 0;; ++retries) {
    SocketPair<S> pair{.port = port};
    bool have4 = false;
    auto r4 = listen(AF_INET, port);
    if (r4) {
      pair.ipv4 = std::move(r4->first);
      pair.port = r4->second;
      have4 = true;
    } else if (r4.error().Code() != EAFNOSUPPORT) {
      return zivo::base::Fail(r4.error());
    }
    auto r6 = listen(AF_INET6, pair.port);
    if (r6) {
      pair.ipv6 = std::move(r6->first);
      pair.port = r6->second;
      return pair;
    }
    const auto code = r6.error().Code();
    if (port == 0 && have4 && code == EADDRINUSE && retries < kMaxRetries)
      continue;
    if (code != EAFNOSUPPORT || !have4)
      return zivo::base::Fail(r6.error());
    return pair;
  }
}

}  // namespace awg::conn::internal
