#include "platform/pipe/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace zivo::platform::pipe {

const base::Error ErrClosed("pipe closed");

namespace {

constexpr int kBufferSize = 65536;

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != path.npos) {
    return base::Fail("socket path {}: not usable (at most {} bytes, no NUL)", path,
                      sizeof addr.sun_path - 1);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Retries on EINTR; poll's own timeout is not restarted, which only shortens a wait.
int Poll(pollfd* fds, nfds_t n, int timeout_ms) {
  int r;
  do {
    r = poll(fds, n, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r;
}

int ConnectTo(const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int r;
  do {
    r = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

Peer::Peer(Peer&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_) {
  o.pidfd_ = -1;
}

Peer& Peer::operator=(Peer&& o) noexcept {
  if (this != &o) {
    if (pidfd_ >= 0)
      close(pidfd_);
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    o.pidfd_ = -1;
  }
  return *this;
}

Peer::~Peer() {
  if (pidfd_ >= 0)
    close(pidfd_);
}

base::Result<std::string> Peer::Image() const {
  const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0)
    return std::unexpected(base::FromErrno("readlink " + link));
  if (static_cast<size_t>(n) >= buf.size())
    return base::Fail("readlink {}: path too long", link);
  buf.resize(static_cast<size_t>(n));
  // The link was read by pid; only if the process that connected still lives is that pid still
  // its own. A pidfd becomes readable when its process exits.
  if (pidfd_ >= 0) {
    pollfd p{.fd = pidfd_, .events = POLLIN};
    int r = Poll(&p, 1, 0);
    if (r < 0)
      return std::unexpected(base::FromErrno("poll pidfd"));
    if (r > 0)
      return base::Fail("process exited");
  }
  return buf;
}

base::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& path) {
  auto addr = ZIVO_TRY(Address(path));
  int fd = ConnectTo(addr);
  if (fd < 0)
    return std::unexpected(base::FromErrno("connect " + path));
  return std::unique_ptr<Conn>(new Conn(fd));
}

Conn::~Conn() {
  close(fd_);
}

base::Result<size_t> Conn::Read(std::span<char> buf) {
  ssize_t n;
  do {
    n = recv(fd_, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return std::unexpected(base::FromErrno("read"));
  return static_cast<size_t>(n);
}

base::Result<size_t> Conn::ReadFor(std::span<char> buf, std::chrono::milliseconds limit) {
  pollfd p{.fd = fd_, .events = POLLIN};
  int r = Poll(&p, 1, static_cast<int>(std::max<int64_t>(limit.count(), 0)));
  if (r < 0)
    return std::unexpected(base::FromErrno("poll"));
  if (r == 0)
    return 0;
  return Read(buf);
}

base::Result<size_t> Conn::TryWrite(std::string_view data) {
  for (;;) {
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0)
      return static_cast<size_t>(n);
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN)
      return 0;
    return std::unexpected(base::FromErrno("write"));
  }
}

base::Result<size_t> Conn::WriteSome(std::string_view data) {
  for (;;) {
    size_t n = ZIVO_TRY(TryWrite(data));
    if (n > 0 || data.empty())
      return n;
    pollfd p{.fd = fd_, .events = POLLOUT};
    if (Poll(&p, 1, -1) < 0)
      return std::unexpected(base::FromErrno("poll"));
  }
}

base::Result<void> Conn::Write(std::string_view data) {
  while (!data.empty()) {
    size_t n = ZIVO_TRY(WriteSome(data));
    data.remove_prefix(n);
  }
  return {};
}

void Conn::Shutdown() {
  shutdown(fd_, SHUT_RDWR);
}

void Conn::CloseWrite() {
  shutdown(fd_, SHUT_WR);
}

void Conn::CloseRead() {
  shutdown(fd_, SHUT_RD);
}

base::Result<Peer> Conn::PeerProcess() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(base::FromErrno("SO_PEERCRED"));
  }
  if (cred.pid <= 0)
    return base::Fail("SO_PEERCRED: no peer process");
  int pidfd = -1;
  len = sizeof pidfd;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
    if (errno != ENOPROTOOPT)
      return std::unexpected(base::FromErrno("SO_PEERPIDFD"));
    // FIXME: kernels before 6.5 have no SO_PEERPIDFD; a pidfd opened now only proves that some
    // process has this pid now, so a pid reused between connect and this call goes unnoticed.
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, cred.pid, 0));
    if (pidfd < 0)
      return std::unexpected(base::FromErrno("pidfd_open"));
  }
  return Peer(cred.pid, pidfd);
}

base::Result<std::unique_ptr<LineBuffer>> LineBuffer::Map(size_t capacity) {
  // A huge page must start on a boundary of its size: one page more than asked is mapped, and the
  // data starts at the first boundary inside.
  constexpr size_t kHuge = 2 << 20;
  const size_t whole = (capacity + kHuge - 1) / kHuge * kHuge;
  const size_t map_size = whole + kHuge;
  void* map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED)
    return std::unexpected(base::FromErrno("mmap"));
  const auto at = reinterpret_cast<uintptr_t>(map);
  char* data = reinterpret_cast<char*>((at + kHuge - 1) / kHuge * kHuge);
  // Without huge pages (or with them switched off) the buffer still works, a page at a time.
  (void)madvise(data, whole, MADV_HUGEPAGE);
  return std::unique_ptr<LineBuffer>(new LineBuffer(map, map_size, data, capacity));
}

LineBuffer::~LineBuffer() {
  munmap(map_, map_size_);
}

size_t LineBuffer::Append(std::string_view bytes) {
  const size_t n = std::min(bytes.size(), capacity_ - size_);
  std::memcpy(data_ + size_, bytes.data(), n);
  size_ += n;
  return n;
}

void LineBuffer::Wipe() {
  explicit_bzero(data_, size_);
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path,
                                                         const acl::Security& sec) {
  auto addr = ZIVO_TRY(Address(path));
  const std::string lock_path = path + ".lock";
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0)
    return std::unexpected(base::FromErrno("open " + lock_path));
  auto fail = [&](base::Error e, int fd = -1) -> std::unexpected<base::Error> {
    if (fd >= 0)
      close(fd);
    close(lock_fd);
    return std::unexpected(std::move(e));
  };
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return fail(base::Errorf("{}: pipe in use", path));
    return fail(base::FromErrno("flock " + lock_path));
  }

  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail(base::Errorf("{}: exists and is not a socket", path));
    int probe = ConnectTo(addr);
    if (probe >= 0) {
      close(probe);
      return fail(base::Errorf("{}: pipe in use", path));
    }
    if (errno != ECONNREFUSED && errno != ENOENT) {
      return fail(base::FromErrno("connect " + path));
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(base::FromErrno("unlink " + path));
    }
  } else if (errno != ENOENT) {
    return fail(base::FromErrno("stat " + path));
  }

  // Non-blocking, so that a client that gives up between poll and accept cannot block Accept.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return fail(base::FromErrno("socket"));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(base::FromErrno("bind " + path), fd);
  }
  if (auto r = acl::Apply(path, sec); !r) {
    unlink(path.c_str());
    return fail(r.error(), fd);
  }
  if (listen(fd, SOMAXCONN) != 0) {
    unlink(path.c_str());
    return fail(base::FromErrno("listen " + path), fd);
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    unlink(path.c_str());
    return fail(base::FromErrno("eventfd"), fd);
  }
  return std::unique_ptr<Listener>(new Listener(path, fd, lock_fd, wake));
}

Listener::~Listener() {
  Close();
  close(fd_);
  close(wake_fd_);
  close(lock_fd_);
}

base::Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    pollfd p[2] = {{.fd = wake_fd_, .events = POLLIN}, {.fd = fd_, .events = POLLIN}};
    if (Poll(p, 2, -1) < 0)
      return std::unexpected(base::FromErrno("poll"));
    if (p[0].revents != 0)
      return std::unexpected(ErrClosed);
    if (p[1].revents == 0)
      continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Another accept may have raced us to the client, or the client gave up.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
        continue;
      return std::unexpected(base::FromErrno("accept"));
    }
    int size = kBufferSize;
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(c, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return std::unique_ptr<Conn>(new Conn(c));
  }
}

void Listener::Close() {
  std::call_once(close_once_, [this] {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    unlink(path_.c_str());
    // A successor may take the name as soon as our socket file is gone.
    flock(lock_fd_, LOCK_UN);
  });
}

}  // namespace zivo::platform::pipe
