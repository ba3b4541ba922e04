#include <errno.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format/format.h"
#include "platform/wintun/offload.h"
#include "platform/wintun/wintun.h"

namespace zivo::platform::wintun {
namespace {

using base::Error;
using base::Fail;
using base::FromErrno;
using base::Result;

// linux/if.h has it but clashes with net/if.h, which has if_nametoindex.
constexpr unsigned kIffLowerUp = 1 << 16;

// The largest packet a TUN link carries.
constexpr std::size_t kMaxPacket = 65535;

constexpr std::size_t kHdr = offload::kVirtioNetHdrLen;

// The driver's logger, for the few things the link itself cannot report.
std::mutex logger_mu;
Logger& logger() {
  static Logger l;
  return l;
}
void Log(LoggerLevel level, std::string_view message) {
  std::lock_guard lock(logger_mu);
  if (logger())
    logger()(level, 0, message);
}

// A failure of a packet call that none of the Windows numbers describes: the Linux call and its
// errno text, carrying ERROR_GEN_FAILURE so that callers never mistake an errno for a Windows
// number.
Error OtherFailure(int err, std::string_view call) {
  return Error(FromErrno(err, call).Text(), kErrorGenFailure);
}

// rtnetlink in the caller's network namespace, one request at a time.
class RouteSocket {
 public:
  static Result<RouteSocket> Open() {
    mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (nl == nullptr)
      return Fail(FromErrno("netlink socket"));
    RouteSocket s(nl);
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0)
      return Fail(FromErrno("netlink bind"));
    return s;
  }
  RouteSocket(RouteSocket&& o) noexcept : nl_(std::exchange(o.nl_, nullptr)) {}
  RouteSocket& operator=(RouteSocket&&) = delete;
  ~RouteSocket() {
    if (nl_ != nullptr)
      mnl_socket_close(nl_);
  }

  // Sends `nlh` and runs `cb` on every answer until the kernel's acknowledgement or the end of a
  // dump; a kernel error comes back as its errno.
  Result<void> Exchange(nlmsghdr* nlh, mnl_cb_t cb, void* data) {
    nlh->nlmsg_seq = ++seq_;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0)
      return Fail(FromErrno("netlink send"));
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    const unsigned portid = mnl_socket_get_portid(nl_);
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return Fail(FromErrno("netlink receive"));
      }
      int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq_, portid, cb, data);
      if (r < 0)
        return Fail(FromErrno("netlink"));
      if (r == MNL_CB_STOP)
        return {};
    }
  }

 private:
  explicit RouteSocket(mnl_socket* nl) : nl_(nl) {}
  mnl_socket* nl_;
  unsigned seq_ = 0;
};

// RTM_NEWLINK on an existing link: `flags` under `change`, plus whatever `put` adds.
Result<void> ChangeLink(int ifindex, unsigned flags, unsigned change,
                        const std::function<void(nlmsghdr*)>& put, std::string_view step) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = ifindex;
  ifm->ifi_flags = flags;
  ifm->ifi_change = change;
  if (put)
    put(nlh);
  auto sock = RouteSocket::Open();
  if (!sock)
    return Fail(Wrap(sock.error(), step));
  auto r = sock->Exchange(nlh, nullptr, nullptr);
  if (!r)
    return Fail(Wrap(r.error(), step));
  return {};
}

class LinuxReadWaitEvent final : public ReadWaitEvent {
 public:
  LinuxReadWaitEvent(int tun_fd, int event_fd) : tun_fd_(tun_fd), event_fd_(event_fd) {}
  ~LinuxReadWaitEvent() override { close(event_fd_); }

  Result<void> Wait() override {
    pollfd fds[2] = {{.fd = tun_fd_, .events = POLLIN}, {.fd = event_fd_, .events = POLLIN}};
    // A deleted link wakes the poll with POLLERR; the next receive then reports it.
    while (poll(fds, 2, -1) < 0) {
      if (errno != EINTR)
        return Fail(FromErrno("poll"));
    }
    return {};
  }

  void Set() override {
    // The counter is never read, so the event stays signalled, as a manual-reset event does.
    const std::uint64_t one = 1;
    while (write(event_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  int tun_fd_;
  int event_fd_;
};

class LinuxSession final : public Session {
 public:
  LinuxSession(int tun_fd, int event_fd)
      : tun_fd_(tun_fd),
        event_(tun_fd, event_fd),
        receive_(kHdr + kMaxPacket + 1),
        scratch_(offload::kScratchSize) {}

  ReadWaitEvent& GetReadWaitEvent() override { return event_; }

  Result<std::span<const std::uint8_t>> ReceivePacket() override {
    if (next_ < pending_.size())
      return std::span<const std::uint8_t>(pending_[next_++]);
    pending_.clear();
    next_ = 0;
    for (;;) {
      ssize_t n = read(tun_fd_, receive_.data(), receive_.size());
      if (n < 0) {
        switch (errno) {
          case EINTR:
            continue;
          case EAGAIN:
            return Fail(WindowsError(kErrorNoMoreItems));
          case EBADFD:  // the link was deleted under the descriptor
            return Fail(WindowsError(kErrorHandleEof));
          default:
            return Fail(OtherFailure(errno, "read"));
        }
      }
      if (static_cast<std::size_t>(n) <= kHdr)
        continue;  // no packet behind the header
      const auto hdr = offload::DecodeHdr(std::span(receive_).first<kHdr>());
      const std::span<std::uint8_t> packet(receive_.data() + kHdr, static_cast<size_t>(n) - kHdr);
      if (auto split = offload::Split(hdr, packet, scratch_, pending_); !split) {
        Log(LoggerLevel::kInfo,
            fmt::format("Dropped a packet read from the link: {}", split.error()));
        continue;
      }
      next_ = 1;
      return std::span<const std::uint8_t>(pending_[0]);
    }
  }

  void ReleaseReceivePacket(std::span<const std::uint8_t>) override {}

  Result<std::span<std::uint8_t>> AllocateSendPacket(std::uint32_t size) override {
    if (size > kMaxPacket) {
      return Fail(
          Error(fmt::format("a packet of {} bytes exceeds the {}-byte limit", size, kMaxPacket),
                kErrorInvalidParameter));
    }
    // Each writing thread fills its own buffer, so writers never wait for each other. The
    // packet's header goes in front of it, all zero: no offload.
    std::vector<std::uint8_t>& buffer = SendBuffer();
    return std::span<std::uint8_t>(buffer.data() + kHdr, size);
  }

  Result<void> SendPacket(std::span<std::uint8_t> packet) override {
    return Written(write(tun_fd_, packet.data() - kHdr, packet.size() + kHdr));
  }

  SendOutcome SendPackets(std::span<const std::span<const std::uint8_t>> packets) override {
    thread_local std::vector<offload::Write> plan;
    offload::PlanWrites(packets, plan);
    SendOutcome out;
    for (const auto& w : plan) {
      const auto run = packets.subspan(w.first, w.last - w.first + 1);
      if (run.size() > 1) {
        std::vector<std::uint8_t>& buffer = SendBuffer();
        const std::size_t n = offload::Coalesce(run, buffer);
        auto sent = Written(write(tun_fd_, buffer.data(), n));
        // A kernel that refuses the super-packet (EINVAL) still takes its segments one by one.
        if (sent || sent.error().Code() != kErrorGenFailure) {
          if (!sent && sent.error().Code() != kErrorBufferOverflow) {
            out.error = sent.error();
            return out;
          }
          out.handled += run.size();
          continue;
        }
      }
      for (const auto packet : run) {
        auto sent = SendOne(packet);
        if (!sent && sent.error().Code() != kErrorBufferOverflow) {
          out.error = sent.error();
          return out;
        }
        ++out.handled;
      }
    }
    return out;
  }

 private:
  static std::vector<std::uint8_t>& SendBuffer() {
    thread_local std::vector<std::uint8_t> buffer(kHdr + kMaxPacket);
    return buffer;
  }

  Result<void> SendOne(std::span<const std::uint8_t> packet) {
    if (packet.size() > kMaxPacket) {
      return Fail(Error(
          fmt::format("a packet of {} bytes exceeds the {}-byte limit", packet.size(), kMaxPacket),
          kErrorInvalidParameter));
    }
    static const std::uint8_t zero[kHdr] = {};
    iovec iov[2] = {
        {.iov_base = const_cast<std::uint8_t*>(zero), .iov_len = kHdr},
        {.iov_base = const_cast<std::uint8_t*>(packet.data()), .iov_len = packet.size()}};
    return Written(writev(tun_fd_, iov, 2));
  }

  // What a write's result means to the caller, errno read right after it.
  static Result<void> Written(ssize_t r) {
    if (r >= 0)
      return {};
    switch (errno) {
      case EAGAIN:
      case ENOBUFS:
        return Fail(WindowsError(kErrorBufferOverflow));
      case EBADFD:
        return Fail(WindowsError(kErrorHandleEof));
      default:
        return Fail(OtherFailure(errno, "write"));
    }
  }

  int tun_fd_;  // owned by the adapter
  LinuxReadWaitEvent event_;
  // One header and one byte over the largest packet: nothing is ever cut.
  std::vector<std::uint8_t> receive_;
  std::vector<std::uint8_t> scratch_;  // the segments of the last super-packet read
  std::vector<std::span<std::uint8_t>> pending_;
  std::size_t next_ = 0;
};

class LinuxAdapter final : public Adapter {
 public:
  LinuxAdapter(int fd, int ifindex, std::string tunnel_type, std::optional<Guid> guid)
      : fd_(fd), ifindex_(ifindex), tunnel_type_(std::move(tunnel_type)), guid_(guid) {}
  // The link is not persistent: it goes with its last descriptor.
  ~LinuxAdapter() override { close(fd_); }

  Result<std::unique_ptr<Session>> StartSession(std::uint32_t) override {
    int fl = fcntl(fd_, F_GETFL);
    if (fl < 0 || fcntl(fd_, F_SETFL, fl | O_NONBLOCK) < 0)
      return Fail(FromErrno("fcntl O_NONBLOCK"));
    ZIVO_TRY(ChangeLink(ifindex_, IFF_UP, IFF_UP, nullptr, "set link up"));
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0)
      return Fail(FromErrno("eventfd"));
    return std::make_unique<LinuxSession>(fd_, efd);
  }

  Luid GetAdapterLUID() override { return static_cast<Luid>(ifindex_); }

  Result<void> SetMTU(int mtu) override {
    return ChangeLink(
        ifindex_, 0, 0,
        [mtu](nlmsghdr* nlh) { mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<std::uint32_t>(mtu)); },
        "set link MTU");
  }

 private:
  int fd_;
  int ifindex_;
  std::string tunnel_type_;
  std::optional<Guid> guid_;
};

// TCP segmentation both ways and UDP's where the kernel has it (6.2 on); a kernel without any
// offload still hands out whole packets behind a header that says so.
void SetOffloads(int fd) {
  constexpr unsigned kTcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  constexpr unsigned kUsoBits = 0x20 | 0x40;  // TUN_F_USO4, TUN_F_USO6
  if (ioctl(fd, TUNSETOFFLOAD, kTcp | kUsoBits) == 0)
    return;
  if (ioctl(fd, TUNSETOFFLOAD, kTcp) == 0)
    return;
  (void)ioctl(fd, TUNSETOFFLOAD, 0u);
}

class LinuxDriver final : public Driver {
 public:
  Result<std::unique_ptr<Adapter>> CreateAdapter(std::string_view name,
                                                 std::string_view tunnel_type,
                                                 const std::optional<Guid>& guid) override {
    if (name.empty())
      return Fail(Error("adapter name is empty", kErrorInvalidParameter));
    const std::string ifname = AdapterName(name);
    // O_CLOEXEC: a child that inherited the descriptor would keep the link alive.
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
      return Fail(FromErrno("open /dev/net/tun"));
    ifreq ifr{};
    // IFF_TUN_EXCL: never attach to a leftover persistent link of the same name.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | IFF_VNET_HDR;
    std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
      Error err = FromErrno("TUNSETIFF");
      close(fd);
      return Fail(std::move(err));
    }
    SetOffloads(fd);
    auto adapter = std::make_unique<LinuxAdapter>(
        fd, static_cast<int>(if_nametoindex(ifr.ifr_name)), std::string(tunnel_type), guid);
    if (adapter->GetAdapterLUID() == 0)
      return Fail(FromErrno("if_nametoindex"));
    // The alias carries the name whatever it maps to, so that the alias always finds the link.
    const std::string alias(name);
    ZIVO_TRY(ChangeLink(
        static_cast<int>(adapter->GetAdapterLUID()), 0, 0,
        [&alias](nlmsghdr* nlh) { mnl_attr_put_strz(nlh, IFLA_IFALIAS, alias.c_str()); },
        "set link alias"));
    return std::unique_ptr<Adapter>(std::move(adapter));
  }

  void SetLogger(Logger l) override {
    std::lock_guard lock(logger_mu);
    logger() = std::move(l);
  }
  Result<void> DeleteDriver() override { return {}; }
};

struct AliasSearch {
  std::string_view alias;
  std::optional<AdapterInfo> found;
};

int ParseLinkAttr(const nlattr* attr, void* data) {
  auto** tb = static_cast<const nlattr**>(data);
  int type = mnl_attr_get_type(attr);
  if ((type == IFLA_IFNAME || type == IFLA_IFALIAS) &&
      mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0)
    tb[type] = attr;
  return MNL_CB_OK;
}

int MatchLinkAlias(const nlmsghdr* nlh, void* data) {
  auto* search = static_cast<AliasSearch*>(data);
  const nlattr* tb[IFLA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(ifinfomsg), ParseLinkAttr, tb);
  if (search->found || tb[IFLA_IFALIAS] == nullptr || tb[IFLA_IFNAME] == nullptr)
    return MNL_CB_OK;
  if (mnl_attr_get_str(tb[IFLA_IFALIAS]) != search->alias)
    return MNL_CB_OK;
  const auto* ifm = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  search->found = AdapterInfo{
      .luid = static_cast<Luid>(ifm->ifi_index),
      .name = mnl_attr_get_str(tb[IFLA_IFNAME]),
      .up = (ifm->ifi_flags & (IFF_UP | kIffLowerUp)) == (IFF_UP | kIffLowerUp),
  };
  return MNL_CB_OK;
}

}  // namespace

Driver& NativeDriver() {
  static LinuxDriver driver;
  return driver;
}

Error WindowsError(int code) {
  switch (code) {
    case kErrorInvalidData:
      return Error("The data is invalid.", code);
    case kErrorGenFailure:
      return Error("A device attached to the system is not functioning.", code);
    case kErrorHandleEof:
      return Error("Reached the end of the file.", code);
    case kErrorInvalidParameter:
      return Error("The parameter is incorrect.", code);
    case kErrorBufferOverflow:
      return Error("The file name is too long.", code);
    case kErrorNoMoreItems:
      return Error("No more data is available.", code);
  }
  return Error(fmt::format("Windows error {}", code), code);
}

std::string AdapterName(std::string_view name) {
  std::string out(name.substr(0, IFNAMSIZ - 1));
  for (char& c : out) {
    // What the kernel's dev_valid_name refuses; its isspace also counts 0xa0.
    const auto b = static_cast<unsigned char>(c);
    if (b == '/' || b == ':' || b == ' ' || (b >= '\t' && b <= '\r') || b == 0xa0)
      c = '-';
  }
  if (out == "." || out == "..")
    out.assign(out.size(), '-');
  return out;
}

Result<AdapterInfo> FindAdapterByAlias(std::string_view alias) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  auto sock = ZIVO_TRY_WRAP(RouteSocket::Open(), "list links");
  AliasSearch search{.alias = alias};
  ZIVO_TRY_WRAP(sock.Exchange(nlh, MatchLinkAlias, &search), "list links");
  if (!search.found)
    return Fail("no adapter with alias {}", base::Quote(alias));
  return *search.found;
}

}  // namespace zivo::platform::wintun
