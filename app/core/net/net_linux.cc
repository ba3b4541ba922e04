/*
 * Implements the real network on Linux. GaiResolver answers from a hosts file when ZIVO_HOSTS_FILE
 * is set, and otherwise through glibc's getaddrinfo_a; glibc's notification thread posts each
 * answer back through a mutex-guarded Link, which the resolver clears when it is destroyed.
 * TcpConnector starts a nonblocking connect and waits for writability in the engine's watch table
 * while a delayed task runs out the limit; whichever reaches Attempt::Finish first sets the
 * result. UdpSocket binds a kernel-chosen IPv4 port and reads datagrams when its watch fires.
 * Shared ownership keeps every callback target alive until the engine or glibc lets go of it.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "app/core/net/net.h"
#include "base/fileio/fileio.h"
#include "base/setting/setting.h"

namespace zivo::app {
namespace {

using base::IpAddr;

// Only IPv4 and IPv6 addresses convert; any other family gives nullopt, and callers skip it.
std::optional<IpAddr> FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return IpAddr::V4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return IpAddr::V6(b);
  }
  return std::nullopt;
}

// Zeroes the whole storage first, so flow info, scope id and padding are zero, and returns the
// length that connect and sendto need: 16 for IPv4 and 28 for IPv6 on Linux.
socklen_t ToSockaddr(const IpAddr& addr, std::uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  const auto bytes = addr.Bytes();
  if (addr.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    // The port is stored in network byte order, so 443 becomes the bytes 0x01 0xBB.
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

// ZIVO_NET_LOOPBACK_ONLY=1 (read once) keeps a whole application that a test runs in the
// machine's own namespace off every other address: connects and datagrams elsewhere fail at
// once, and names are not looked up.
bool LoopbackOnly() {
  // Read at the first call only; a later change to the setting has no effect.
  static const bool set = [] { return base::Setting("ZIVO_NET_LOOPBACK_ONLY") == "1"; }();
  return set;
}

const char* HostsFile() {
  // An unset or empty setting means no hosts file. The path is read once, but the file itself is
  // read at each lookup.
  static const std::string path = [] { return base::Setting("ZIVO_HOSTS_FILE").value_or(""); }();
  return path.empty() ? nullptr : path.c_str();
}

// A watch whose callback holds `T` by shared ownership until the engine releases it.
template <class T>
std::uint64_t WatchShared(const zivo_io* io, int fd, zivo_io_event event,
                          const std::shared_ptr<T>& target) {
  // The engine gets a heap copy of the shared_ptr as the callback's context and runs the deleter
  // when it releases the watch, so the target lives at least that long even after its owner drops
  // it.
  return io->watch(
      io->context, fd, event, [](void* p) { (*static_cast<std::shared_ptr<T>*>(p))->Ready(); },
      new std::shared_ptr<T>(target), [](void* p) { delete static_cast<std::shared_ptr<T>*>(p); });
}

// What a lookup and glibc's notification thread share: the loop to post the completion to, gone
// once the resolver is.
struct Link {
  // Notify holds this while it posts, and the resolver's destructor holds it while clearing
  // `loop`. A Notify therefore either finishes its post before the clear or sees null.
  std::mutex mu;
  Loop* loop = nullptr;
};

struct GaiLookup {
  // Frees an answer that arrived but never went through Complete.
  ~GaiLookup() {
    if (cb.ar_result)
      freeaddrinfo(cb.ar_result);
  }
  // Kept here because cb.ar_name points into it for as long as glibc works on the request.
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  sigevent event{};
  std::shared_ptr<Link> link;
  Future<std::vector<IpAddr>> done;
  Family family = Family::any;
  // Passed to glibc as the notification value. Notify deletes it, or the limit's task does when
  // gai_cancel stops the request before it runs.
  std::shared_ptr<GaiLookup>* notified = nullptr;  // glibc's reference, until it notifies
};

void Complete(const std::shared_ptr<GaiLookup>& lookup) {
  std::vector<IpAddr> out;
  // Any error, cancellation included, leaves the list empty; entries of other address families are
  // skipped.
  if (gai_error(&lookup->cb) == 0)
    for (const addrinfo* ai = lookup->cb.ar_result; ai; ai = ai->ai_next)
      if (auto addr = FromSockaddr(ai->ai_addr))
        out.push_back(*addr);
  if (lookup->cb.ar_result)
    freeaddrinfo(std::exchange(lookup->cb.ar_result, nullptr));
  lookup->done.Set(std::move(out));
}

// On a thread of glibc's.
void Notify(sigval value) {
  auto* held = static_cast<std::shared_ptr<GaiLookup>*>(value.sival_ptr);
  // Moving out of glibc's holder and deleting the holder hands ownership to this thread; the
  // posted lambda's copy then keeps the lookup alive until Complete runs on the loop.
  std::shared_ptr<GaiLookup> lookup = std::move(*held);
  delete held;
  std::lock_guard lock(lookup->link->mu);
  // A null loop means the resolver is gone. The answer is dropped, and the lookup's destructor
  // frees ar_result when the last reference here ends.
  if (lookup->link->loop)
    lookup->link->loop->Post([lookup] { Complete(lookup); });
}

class GaiResolver final : public Resolver {
 public:
  // Completions post to the loop current at construction.
  GaiResolver() : link_(std::make_shared<Link>()) { link_->loop = &CurrentLoop(); }
  // After this clear, a Notify posts nothing; one that already holds the lock finishes its post
  // first.
  ~GaiResolver() override {
    std::lock_guard lock(link_->mu);
    link_->loop = nullptr;
  }

 protected:
  Task<std::vector<IpAddr>> Lookup(std::string host, Family family,
                                   std::chrono::nanoseconds limit) override {
    // A missing or unreadable hosts file reads as empty text, so every name then has no address.
    if (const char* hosts = HostsFile()) {
      auto bytes = base::ReadFile(hosts);
      const std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
      co_return HostsFileLookup(text, host, family);
    }
    // Literals were already answered by resolve, so this mode answers every remaining name with
    // nothing.
    if (LoopbackOnly())
      co_return std::vector<IpAddr>{};
    auto lookup = std::make_shared<GaiLookup>();
    lookup->host = std::move(host);
    lookup->family = family;
    lookup->link = link_;
    lookup->hints.ai_family = family == Family::v4   ? AF_INET
                              : family == Family::v6 ? AF_INET6
                                                     : AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
    lookup->cb.ar_name = lookup->host.c_str();
    lookup->cb.ar_request = &lookup->hints;
    // This extra reference keeps the lookup alive for glibc's thread even if both the coroutine
    // and the limit's task end first.
    lookup->notified = new std::shared_ptr<GaiLookup>(lookup);
    lookup->event.sigev_notify = SIGEV_THREAD;
    lookup->event.sigev_notify_function = Notify;
    lookup->event.sigev_value.sival_ptr = lookup->notified;
    gaicb* list[] = {&lookup->cb};
    // When submission fails glibc will not notify, so the reference meant for it is dropped here.
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &lookup->event) != 0) {
      delete lookup->notified;
      co_return std::vector<IpAddr>{};
    }
    CurrentLoop().PostDelayed(limit, [lookup] {
      if (lookup->done.IsSet())
        return;
      // Cancelled before it ran: glibc never notifies, so its reference is ours to drop. Running
      // or just done: the notification comes and frees the answer.
      if (gai_cancel(&lookup->cb) == EAI_CANCELED)
        delete lookup->notified;
      // The waiter sees an empty list, the same as for an unknown name.
      lookup->done.Set({});
    });
    co_return co_await lookup->done;
  }

 private:
  std::shared_ptr<Link> link_;
};

class TcpConnector final : public Connector {
 public:
  explicit TcpConnector(const zivo_io* io) : io_(io) {}

  Task<base::Result<void>> connect(IpAddr addr, std::uint16_t port,
                                   std::chrono::nanoseconds limit) override {
    // In loopback-only mode a non-loopback address fails before any socket is made.
    if (auto allowed = AllowedAddress(addr, "connect"); !allowed)
      co_return allowed;
    // Nonblocking, so connect returns at once; close-on-exec keeps the descriptor out of child
    // processes.
    const int fd =
        ::socket(addr.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
      co_return base::Fail(base::FromErrno("socket"));
    sockaddr_storage to;
    const socklen_t size = ToSockaddr(addr, port, to);
    // The connect can complete at once. The ping is then done, and the socket closes without
    // waiting.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), size) == 0) {
      ::close(fd);
      co_return base::Result<void>();
    }
    if (errno != EINPROGRESS) {
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      co_return base::Fail(base::FromErrno(err, "connect"));
    }
    // Shared by the watch's callback and the limit's task. Either may finish the attempt first,
    // and Finish ignores the later call.
    auto attempt = std::make_shared<Attempt>(io_, fd);
    attempt->watch = WatchShared(io_, fd, ZIVO_IO_WRITE, attempt);
    // Zero means the engine made no watch: the attempt fails at once and no limit task is posted.
    if (attempt->watch == 0)
      attempt->Finish(base::Fail("connect: cannot wait on the socket"));
    else
      CurrentLoop().PostDelayed(limit,
                                [attempt] { attempt->Finish(base::Fail("connect: timed out")); });
    co_return co_await attempt->done;
  }

 private:
  struct Attempt {
    Attempt(const zivo_io* io, int fd) : io(io), fd(fd) {}
    // Finish sets fd to -1, so only an attempt that was never finished closes its socket here.
    ~Attempt() {
      if (fd >= 0)  // the engine ended first
        ::close(fd);
    }
    // Writability after a nonblocking connect means the connect is over, and SO_ERROR tells
    // success from failure, for example ECONNREFUSED when nobody listens.
    void Ready() {
      int err = 0;
      socklen_t len = sizeof err;
      // If getsockopt itself fails, its own errno is reported instead.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
      Finish(err == 0 ? base::Result<void>() : base::Fail(base::FromErrno(err, "connect")));
    }
    // The first result wins. Unwatching comes before close, so the watch is gone before the
    // descriptor number can be reused.
    void Finish(base::Result<void> result) {
      if (done.IsSet())
        return;
      // A zero watch was never registered, so there is nothing to unwatch.
      if (watch)
        io->unwatch(io->context, std::exchange(watch, 0));
      ::close(std::exchange(fd, -1));
      done.Set(std::move(result));
    }
    const zivo_io* io;
    int fd;
    std::uint64_t watch = 0;
    Future<base::Result<void>> done;
  };

  const zivo_io* io_;
};

class UdpSocket final : public DatagramSocket {
 public:
  // The zeroed sockaddr_in binds INADDR_ANY with port 0, so the kernel picks the port. On bind
  // failure the socket is closed and the error is reported under "bind".
  static base::Result<std::unique_ptr<DatagramSocket>> Open(const zivo_io* io) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return base::Fail(base::FromErrno("socket"));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(base::FromErrno(err, "bind"));
    }
    // The constructor is private, so Open is the only way to make one.
    return std::unique_ptr<DatagramSocket>(new UdpSocket(io, fd));
  }
  ~UdpSocket() override {
    // The back pointer is cleared first, so a Ready the engine still delivers to the Receiver it
    // owns does nothing.
    if (receiver_) {
      receiver_->socket = nullptr;
      io_->unwatch(io_->context, watch_);
    }
    ::close(fd_);
  }

  base::Result<void> send(const IpAddr& to, std::uint16_t port,
                          std::span<const std::uint8_t> data) override {
    // In loopback-only mode the failure returns before anything is sent.
    ZIVO_TRY(AllowedAddress(to, "sendto"));
    sockaddr_storage addr;
    const socklen_t size = ToSockaddr(to, port, addr);
    // The socket is nonblocking, so a full send buffer fails under "sendto" instead of waiting.
    if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&addr), size) <
        0)
      return base::Fail(base::FromErrno("sendto"));
    return {};
  }

  // A later call replaces the callback but keeps the single watch; only the first call creates the
  // Receiver and registers for readability.
  void onDatagram(OnDatagram receive) override {
    on_datagram_ = std::move(receive);
    if (receiver_)
      return;
    receiver_ = std::make_shared<Receiver>();
    receiver_->socket = this;
    watch_ = WatchShared(io_, fd_, ZIVO_IO_READ, receiver_);
  }

 private:
  struct Receiver {
    // Reached from the engine through WatchShared; a null socket means the socket closed while the
    // engine still held this.
    void Ready() {
      if (socket)
        socket->ReadAll();
    }
    UdpSocket* socket = nullptr;  // cleared when the socket closes
  };

  UdpSocket(const zivo_io* io, int fd) : io_(io), fd_(fd) {}

  // At most 64 datagrams a round and 2048 bytes each; recvfrom drops the rest of a longer UDP
  // datagram.
  void ReadAll() {
    // Reads what is queued now; the watch runs again for what comes later.
    for (int i = 0; i < 64; ++i) {
      std::uint8_t buffer[2048];
      sockaddr_storage from;
      socklen_t size = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      // EAGAIN means the queue is empty; any other error also ends this round.
      if (n < 0)
        return;
      const std::optional<IpAddr> sender = FromSockaddr(reinterpret_cast<const sockaddr*>(&from));
      if (sender && on_datagram_) {
        auto receive = on_datagram_;  // the receiver may close the socket
        // This copy keeps the Receiver alive if the callback destroys the socket; a null socket
        // afterwards means this object is gone and none of its members may be touched.
        auto alive = receiver_;
        receive(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), *sender);
        if (!alive->socket)
          return;
      }
    }
  }

  const zivo_io* io_;
  int fd_;
  std::uint64_t watch_ = 0;
  std::shared_ptr<Receiver> receiver_;
  OnDatagram on_datagram_;
};

class RealNet final : public Network {
 public:
  // resolver_ is built here as well and captures the loop current now.
  explicit RealNet(const zivo_io* io) : io_(io), connector_(io) {}
  Resolver& resolver() override { return resolver_; }
  Connector& connector() override { return connector_; }
  base::Result<std::unique_ptr<DatagramSocket>> openUdp4() override { return UdpSocket::Open(io_); }

 private:
  const zivo_io* io_;
  // Destroying RealNet destroys this, which detaches pending lookups from the loop.
  GaiResolver resolver_;
  TcpConnector connector_;
};

}  // namespace

base::Result<void> AllowedAddress(const IpAddr& addr, std::string_view step) {
  if (LoopbackOnly() && !addr.IsLoopback())
    return base::Fail("{}: {} is not a loopback address (ZIVO_NET_LOOPBACK_ONLY)", step, addr);
  return {};
}

// Each call builds an independent network with its own resolver Link.
std::unique_ptr<Network> RealNetwork(const zivo_io* io) {
  return std::make_unique<RealNet>(io);
}

}  // namespace zivo::app
