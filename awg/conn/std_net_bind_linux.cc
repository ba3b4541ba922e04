#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "awg/conn/internal.h"
#include "awg/conn/std_net_bind.h"
#include "base/format/format.h"

namespace awg::conn {

using zivo::base::Fail;
using zivo::base::FromErrno;
using zivo::base::IpAddr;

namespace internal {

// A socket shared by the bind, its receive function and the sends in flight; the last of them
// closes the descriptor. Close only marks it and shuts it down: on Linux closing a descriptor
// does not wake a recvmsg blocked on it, a shutdown does.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(fd_); }

  int fd() const { return fd_; }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  void Close() {
    if (closed_.exchange(true, std::memory_order_acq_rel))
      return;
    // An unbound-peer UDP socket answers ENOTCONN, and is shut down and woken all the same.
    shutdown(fd_, SHUT_RDWR);
  }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace internal

namespace {

using internal::Socket;
using SocketPtr = std::shared_ptr<Socket>;

constexpr int kSocketBuffer = 7 << 20;
constexpr std::size_t kMaxBatch = 128;

// Raises the buffers past the system's limit where allowed (root), else as far as the limit goes;
// a smaller buffer only costs drops under load, so the results are ignored.
void SetBuffers(int fd) {
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
      setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
  }
}

Result<std::pair<SocketPtr, std::uint16_t>> Listen(int family, std::uint16_t port) {
  const std::string_view net = family == AF_INET ? "listen udp4" : "listen udp6";
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0)
    return Fail(Wrap(FromErrno("socket"), net));
  auto sock = std::make_shared<Socket>(fd);
  if (family == AF_INET6) {
    const int one = 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
      return Fail(Wrap(FromErrno("setsockopt IPV6_V6ONLY"), net));
  }
  if (auto marked = internal::ApplyProcessMark(fd); !marked)
    return Fail(Wrap(marked.error(), net));
  SetBuffers(fd);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    len = sizeof *sa;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Fail(Wrap(FromErrno("bind"), net));
  len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Fail(Wrap(FromErrno("getsockname"), net));
  // sin_port and sin6_port lie at the same offset.
  const std::uint16_t bound = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::pair{std::move(sock), bound};
}

std::shared_ptr<Endpoint> EndpointOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &sa.sin_addr, 4);
    return std::make_shared<StdNetEndpoint>(IpAddr::V4(b), ntohs(sa.sin_port));
  }
  const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), &sa.sin6_addr, 16);
  std::string zone;
  if (sa.sin6_scope_id != 0) {
    char name[IF_NAMESIZE];
    zone = if_indextoname(sa.sin6_scope_id, name) != nullptr ? std::string(name)
                                                             : std::to_string(sa.sin6_scope_id);
  }
  return std::make_shared<StdNetEndpoint>(IpAddr::V6(b, std::move(zone)), ntohs(sa.sin6_port));
}

Result<int> Receive(Socket& sock, std::span<const std::span<std::uint8_t>> buffers,
                    std::span<int> sizes, std::span<std::shared_ptr<Endpoint>> endpoints) {
  if (buffers.empty() || sizes.empty() || endpoints.empty())
    return Fail(Error("receive: no buffer, size or endpoint slot"));
  for (;;) {
    if (sock.Closed())
      return Fail(kErrNetClosed);
    sockaddr_storage ss{};
    iovec iov{.iov_base = buffers[0].data(), .iov_len = buffers[0].size()};
    msghdr msg{.msg_name = &ss, .msg_namelen = sizeof ss, .msg_iov = &iov, .msg_iovlen = 1};
    const ssize_t n = recvmsg(sock.fd(), &msg, 0);
    // A shut-down socket reads as an empty datagram or an error; either way it is closed.
    if (sock.Closed())
      return Fail(kErrNetClosed);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Fail(FromErrno("recvmsg"));
    }
    // Longer than the buffer: the kernel cut it, and a cut datagram is no datagram.
    if (msg.msg_flags & MSG_TRUNC)
      continue;
    sizes[0] = static_cast<int>(n);
    endpoints[0] = n == 0 ? nullptr : EndpointOf(ss);
    return 1;
  }
}

ReceiveFunc MakeReceiveFunc(SocketPtr sock, std::string name) {
  return ReceiveFunc(
      [sock = std::move(sock)](std::span<const std::span<std::uint8_t>> buffers,
                               std::span<int> sizes,
                               std::span<std::shared_ptr<Endpoint>> endpoints) {
        return Receive(*sock, buffers, sizes, endpoints);
      },
      std::move(name));
}

}  // namespace

StdNetBind::~StdNetBind() {
  Close();
}

Result<Bind::Opened> StdNetBind::Open(std::uint16_t port) {
  std::lock_guard lock(mu_);
  if (ipv4_ || ipv6_)
    return Fail(kErrBindAlreadyOpen);
  auto pair = ZIVO_TRY(internal::OpenPair<SocketPtr>(port, Listen));
  Opened out{.port = pair.port};
  if (pair.ipv4)
    out.receive.push_back(MakeReceiveFunc(pair.ipv4, "v4"));
  if (pair.ipv6)
    out.receive.push_back(MakeReceiveFunc(pair.ipv6, "v6"));
  ipv4_ = std::move(pair.ipv4);
  ipv6_ = std::move(pair.ipv6);
  return out;
}

Result<void> StdNetBind::Close() {
  SocketPtr v4, v6;
  {
    std::lock_guard lock(mu_);
    v4 = std::move(ipv4_);
    v6 = std::move(ipv6_);
  }
  if (v4)
    v4->Close();
  if (v6)
    v6->Close();
  return {};
}

Result<std::shared_ptr<Endpoint>> StdNetBind::ParseEndpoint(std::string_view text) {
  auto ep = ZIVO_TRY(internal::ParseAddrPort(text));
  const std::string zone(ep.Addr().Zone());
  const bool numeric = !zone.empty() && std::all_of(zone.begin(), zone.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
  if (!zone.empty() && !numeric && if_nametoindex(zone.c_str()) == 0)
    return Fail("invalid zone {} in {}: no such interface", zivo::base::Quote(zone),
                zivo::base::Quote(text));
  return std::make_shared<StdNetEndpoint>(std::move(ep));
}

Result<void> StdNetBind::Send(std::span<const std::span<const std::uint8_t>> datagrams,
                              const Endpoint& endpoint) {
  const auto* ep = dynamic_cast<const StdNetEndpoint*>(&endpoint);
  if (ep == nullptr)
    return Fail(kErrWrongEndpointType);
  const IpAddr& addr = ep->Addr();
  SocketPtr sock;
  {
    std::lock_guard lock(mu_);
    sock = addr.Is6() ? ipv6_ : ipv4_;
  }
  if (!sock)
    return Fail(Error("address family not supported by protocol", EAFNOSUPPORT));

  sockaddr_storage ss{};
  socklen_t len;
  if (addr.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(ep->Port());
    std::memcpy(&sa->sin_addr, addr.Bytes().data(), 4);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(ep->Port());
    std::memcpy(&sa->sin6_addr, addr.Bytes().data(), 16);
    len = sizeof *sa;
  }

  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iovs;
  std::size_t done = 0;
  while (done < datagrams.size()) {
    const std::size_t n = std::min(kMaxBatch, datagrams.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      const auto d = datagrams[done + i];
      iovs[i] = iovec{.iov_base = const_cast<std::uint8_t*>(d.data()), .iov_len = d.size()};
      msgs[i] =
          mmsghdr{.msg_hdr = msghdr{
                      .msg_name = &ss, .msg_namelen = len, .msg_iov = &iovs[i], .msg_iovlen = 1}};
    }
    if (sock->Closed())
      return Fail(kErrNetClosed);
    const int sent = sendmmsg(sock->fd(), msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      if (sock->Closed())
        return Fail(kErrNetClosed);
      return Fail(FromErrno("sendmmsg"));
    }
    done += static_cast<std::size_t>(sent);
  }
  return {};
}

std::unique_ptr<Bind> NewStdNetBind() {
  return std::make_unique<StdNetBind>();
}

}  // namespace awg::conn
