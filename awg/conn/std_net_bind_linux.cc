#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "awg/conn/internal.h"
#include "awg/conn/std_net_bind.h"
#include "base/format/format.h"
#include "platform/rio/segment_limits.h"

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
  // Whether the kernel takes UDP_SEGMENT sends here; cleared for good once it refused one.
  bool Gso() const { return gso_.load(std::memory_order_relaxed); }
  void SetGso(bool on) { gso_.store(on, std::memory_order_relaxed); }
  // Whether UDP_GRO is on: a receive may then bring several datagrams in one buffer.
  bool Gro() const { return gro_; }
  void SetGro(bool on) { gro_ = on; }
  // The datagram lengths refused as segments, per destination.
  zivo::platform::rio::SegmentLimits& Limits() { return limits_; }
  void Close() {
    if (closed_.exchange(true, std::memory_order_acq_rel))
      return;
    // An unbound-peer UDP socket answers ENOTCONN, and is shut down and woken all the same.
    shutdown(fd_, SHUT_RDWR);
  }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> gso_{false};
  bool gro_ = false;  // set before the socket is shared
  zivo::platform::rio::SegmentLimits limits_;
};

namespace {
int SystemSendMmsg(int fd, mmsghdr* msgs, unsigned n, int flags) {
  return sendmmsg(fd, msgs, n, flags);
}
std::atomic<SendMmsgFn> send_mmsg{SystemSendMmsg};
}  // namespace

void SetBuffers(int fd) {
  constexpr int kSocketBuffer = 7 << 20;
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
      setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
  }
}

void SetSendMmsgForTest(SendMmsgFn fn) {
  send_mmsg.store(fn != nullptr ? fn : SystemSendMmsg);
}

void PlanSend(std::span<const std::span<const std::uint8_t>> datagrams, bool gso,
              std::vector<SendGroup>& out, std::size_t segment_limit) {
  constexpr std::size_t kMinGsoRun = 3;
  constexpr std::size_t kMaxGsoSegments = 64;
  constexpr std::size_t kMaxGsoBytes = 65000;
  out.clear();
  std::size_t i = 0;
  while (i < datagrams.size()) {
    const std::size_t size = datagrams[i].size();
    std::size_t count = 1, bytes = size, full = 1;
    if (gso && size > 0 && size < segment_limit) {
      while (i + count < datagrams.size() && count < kMaxGsoSegments) {
        const std::size_t next = datagrams[i + count].size();
        if (next == 0 || next > size || bytes + next > kMaxGsoBytes ||
            (next < size && full < kMinGsoRun))
          break;
        ++count;
        bytes += next;
        if (next < size)
          break;  // only the last may be shorter
        ++full;
      }
      // A short run goes one datagram per message: the chains and junk of a handshake burst,
      // each of a length of its own, never leave as one segmented message.
      if (full < kMinGsoRun)
        count = 1;
    }
    out.push_back({.first = i,
                   .count = count,
                   .segment = count > 1 ? static_cast<std::uint16_t>(size) : std::uint16_t{0}});
    i += count;
  }
}

}  // namespace internal

namespace {

using internal::Socket;
using SocketPtr = std::shared_ptr<Socket>;

constexpr std::size_t kMaxBatch = StdNetBind::kBatchSize;
// UDP_GRO hands out up to 64 KiB per message; without it a datagram longer than a slot is cut
// and dropped, as one longer than the caller's buffer would be.
constexpr std::size_t kGroSlots = 32;
constexpr std::size_t kGroSlotSize = 65535;
constexpr std::size_t kPlainSlotSize = 4096;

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
  internal::SetBuffers(fd);
  const int on = 1;
  sock->SetGro(setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0);
  int segment = 0;
  socklen_t segment_len = sizeof segment;
  sock->SetGso(getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &segment, &segment_len) == 0);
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

// One socket's receive side: recvmmsg into slots of its own, each slot one datagram or, with
// UDP_GRO, a run of equal datagrams; what the caller's buffers cannot take yet waits for the next
// call. Belongs to one receiving thread at a time.
class Receiver {
 public:
  explicit Receiver(SocketPtr sock)
      : sock_(std::move(sock)),
        slots_(sock_->Gro() ? kGroSlots : kMaxBatch),
        slot_size_(sock_->Gro() ? kGroSlotSize : kPlainSlotSize),
        storage_(slots_ * slot_size_),
        msgs_(slots_),
        iovs_(slots_),
        names_(slots_),
        controls_(slots_) {}

  Result<int> operator()(std::span<const std::span<std::uint8_t>> buffers, std::span<int> sizes,
                         std::span<std::shared_ptr<Endpoint>> endpoints) {
    const std::size_t room = std::min({buffers.size(), sizes.size(), endpoints.size()});
    if (room == 0)
      return Fail(Error("receive: no buffer, size or endpoint slot"));
    for (;;) {
      if (sock_->Closed())
        return Fail(kErrNetClosed);
      if (const std::size_t n = HandOut(buffers, sizes, endpoints, room); n > 0)
        return static_cast<int>(n);
      ZIVO_TRY(ReceiveMore());
    }
  }

 private:
  // Blocks for the first message and takes what else is already queued.
  Result<void> ReceiveMore() {
    for (std::size_t i = 0; i < slots_; ++i) {
      iovs_[i] = iovec{.iov_base = storage_.data() + i * slot_size_, .iov_len = slot_size_};
      msgs_[i] = mmsghdr{.msg_hdr = msghdr{.msg_name = &names_[i],
                                           .msg_namelen = sizeof names_[i],
                                           .msg_iov = &iovs_[i],
                                           .msg_iovlen = 1,
                                           .msg_control = controls_[i].bytes,
                                           .msg_controllen = sizeof controls_[i].bytes}};
    }
    for (;;) {
      const int n = recvmmsg(sock_->fd(), msgs_.data(), static_cast<unsigned>(slots_),
                             MSG_WAITFORONE, nullptr);
      // A shut-down socket reads as an empty datagram or an error; either way it is closed.
      if (sock_->Closed())
        return Fail(kErrNetClosed);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return Fail(FromErrno("recvmmsg"));
      }
      count_ = static_cast<std::size_t>(n);
      msg_ = 0;
      offset_ = 0;
      return {};
    }
  }

  // The segment size of message `i`: the kernel's UDP_GRO figure, else the whole message.
  std::size_t SegmentSize(std::size_t i) const {
    const msghdr& h = msgs_[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0)
          return static_cast<std::size_t>(size);
      }
    }
    return msgs_[i].msg_len;
  }

  std::size_t HandOut(std::span<const std::span<std::uint8_t>> buffers, std::span<int> sizes,
                      std::span<std::shared_ptr<Endpoint>> endpoints, std::size_t room) {
    std::size_t n = 0;
    while (n < room && msg_ < count_) {
      const std::size_t len = msgs_[msg_].msg_len;
      // Longer than the slot: the kernel cut it, and a cut datagram is no datagram.
      if (msgs_[msg_].msg_hdr.msg_flags & MSG_TRUNC) {
        ++msg_;
        continue;
      }
      if (len == 0) {
        sizes[n] = 0;
        endpoints[n++] = nullptr;
        ++msg_;
        continue;
      }
      // The datagrams of one message share their source's endpoint object.
      if (offset_ == 0)
        source_ = EndpointOf(names_[msg_]);
      const std::size_t piece = std::min(SegmentSize(msg_), len - offset_);
      const std::uint8_t* from = storage_.data() + msg_ * slot_size_ + offset_;
      if (piece <= buffers[n].size()) {
        std::memcpy(buffers[n].data(), from, piece);
        sizes[n] = static_cast<int>(piece);
        endpoints[n++] = source_;
      }
      offset_ += piece;
      if (offset_ >= len) {
        ++msg_;
        offset_ = 0;
        source_.reset();
      }
    }
    return n;
  }

  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
  };

  SocketPtr sock_;
  const std::size_t slots_;
  const std::size_t slot_size_;
  std::vector<std::uint8_t> storage_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> names_;
  std::vector<Control> controls_;
  // The messages of the last recvmmsg, the next one to hand out and how far into it.
  std::size_t count_ = 0;
  std::size_t msg_ = 0;
  std::size_t offset_ = 0;
  std::shared_ptr<Endpoint> source_;
};

ReceiveFunc MakeReceiveFunc(SocketPtr sock, std::string name) {
  auto receiver = std::make_shared<Receiver>(std::move(sock));
  return ReceiveFunc(
      [receiver](std::span<const std::span<std::uint8_t>> buffers, std::span<int> sizes,
                 std::span<std::shared_ptr<Endpoint>> endpoints) {
        return (*receiver)(buffers, sizes, endpoints);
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
  const std::span<const std::uint8_t> to = addr.Bytes();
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

  thread_local std::vector<internal::SendGroup> groups;
  thread_local std::vector<mmsghdr> msgs;
  thread_local std::vector<iovec> iovs;
  thread_local std::vector<internal::SegmentControl> controls;
  std::size_t done = 0;
  while (done < datagrams.size()) {
    const auto rest = datagrams.subspan(done);
    internal::PlanSend(rest, sock->Gso(), groups, sock->Limits().Limit(to));
    msgs.resize(groups.size());
    iovs.resize(rest.size());
    controls.resize(groups.size());
    for (std::size_t i = 0; i < rest.size(); ++i)
      iovs[i] =
          iovec{.iov_base = const_cast<std::uint8_t*>(rest[i].data()), .iov_len = rest[i].size()};
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const auto& group = groups[g];
      msghdr h{.msg_name = &ss,
               .msg_namelen = len,
               .msg_iov = &iovs[group.first],
               .msg_iovlen = group.count};
      if (group.segment != 0) {
        cmsghdr* c = reinterpret_cast<cmsghdr*>(controls[g].bytes);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::memcpy(CMSG_DATA(c), &group.segment, sizeof group.segment);
        h.msg_control = controls[g].bytes;
        h.msg_controllen = sizeof controls[g].bytes;
      }
      msgs[g] = mmsghdr{.msg_hdr = h};
    }
    if (sock->Closed())
      return Fail(kErrNetClosed);
    std::size_t sent_groups = 0;
    while (sent_groups < groups.size()) {
      const int sent = internal::send_mmsg.load()(
          sock->fd(), msgs.data() + sent_groups, static_cast<unsigned>(groups.size() - sent_groups),
          MSG_NOSIGNAL);
      if (sent < 0) {
        const int err = errno;
        if (err == EINTR)
          continue;
        if (sock->Closed())
          return Fail(kErrNetClosed);
        // A device without checksum offload refuses segmentation (EIO); the same datagrams
        // then go one per message, and the socket does not try again.
        if (groups[sent_groups].segment != 0 &&
            (err == EIO || err == EINVAL || err == EOPNOTSUPP)) {
          sock->SetGso(false);
          break;
        }
        // A datagram longer than the route takes whole: alone, the kernel fragments it. Runs of
        // that length to that address go one per message from now on.
        if (groups[sent_groups].segment != 0 && err == EMSGSIZE) {
          sock->Limits().Refused(to, groups[sent_groups].segment);
          break;
        }
        return Fail(FromErrno(err, "sendmmsg"));
      }
      for (int i = 0; i < sent; ++i)
        done += groups[sent_groups + static_cast<std::size_t>(i)].count;
      sent_groups += static_cast<std::size_t>(sent);
    }
  }
  return {};
}

std::unique_ptr<Bind> NewStdNetBind() {
  return std::make_unique<StdNetBind>();
}

}  // namespace awg::conn
