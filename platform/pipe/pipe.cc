/*
 * Wraps Linux AF_UNIX stream sockets as named pipes, with supporting pieces for servers that take
 * many clients. A Listener first takes an exclusive flock on "<path>.lock", then clears a stale
 * socket file, binds, and hands out Conns from Accept; an eventfd lets Close wake a blocked Accept
 * from any thread. Each accepted Conn records the boot-clock tick of its accept, which PeerProcess
 * uses to reject a reused pid on kernels without SO_PEERPIDFD. Flusher runs one thread that drains
 * and then closes answered Conns passed to Hold. LineBuffer is an anonymous mapping aligned to a
 * huge page.
 */
#include "platform/pipe/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#ifndef SO_PEERPIDFD
// Defined for system headers that lack the option, so the getsockopt call in PeerProcess still
// compiles; a kernel that does not know it fails that call with ENOPROTOOPT, which PeerProcess
// handles.
#define SO_PEERPIDFD 77
#endif

namespace zivo::platform::pipe {

const base::Error ErrClosed("pipe closed");

namespace {

// Send and receive buffer size that Accept asks for on each accepted socket.
constexpr int kBufferSize = 65536;

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL, which the zeroed sockaddr_un already holds;
  // on Linux sun_path is 108 bytes, so at most 107 are accepted. An embedded NUL would cut the
  // name short.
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

// Returns a connected blocking socket, or -1 with errno set by the step that failed.
int ConnectTo(const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int r;
  do {
    r = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // close may change errno; it is restored because Listen tests connect's errno for ECONNREFUSED
    // and ENOENT.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

Peer::Peer(Peer&& o) noexcept : pid_(o.pid_), uid_(o.uid_), gid_(o.gid_), pidfd_(o.pidfd_) {
  // The moved-from Peer gives up the pidfd, so only one of the two closes it.
  o.pidfd_ = -1;
}

Peer& Peer::operator=(Peer&& o) noexcept {
  if (this != &o) {
    // Closes the pidfd this Peer held before it takes the other's.
    if (pidfd_ >= 0)
      close(pidfd_);
    pid_ = o.pid_;
    uid_ = o.uid_;
    gid_ = o.gid_;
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
  // readlink does not add a NUL; a result that fills the whole buffer may be cut short, so it is
  // treated as too long.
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
  // A dialled Conn has accepted_ticks_ 0, so the pid-reuse fallback in PeerProcess always fails
  // for it.
  return std::unique_ptr<Conn>(new Conn(fd, 0));
}

Conn::~Conn() {
  close(fd_);
}

base::Result<size_t> Conn::Read(std::span<char> buf) {
  ssize_t n;
  do {
    // A return of 0 means end of input: the peer closed, or Shutdown or CloseRead was called on
    // this socket.
    n = recv(fd_, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return std::unexpected(base::FromErrno("read"));
  return static_cast<size_t>(n);
}

base::Result<size_t> Conn::ReadFor(std::span<char> buf, std::chrono::milliseconds limit) {
  pollfd p{.fd = fd_, .events = POLLIN};
  // A negative limit becomes 0, which only checks for data without waiting. When the time runs out
  // this returns 0, the same value as end of input.
  int r = Poll(&p, 1, static_cast<int>(std::max<int64_t>(limit.count(), 0)));
  if (r < 0)
    return std::unexpected(base::FromErrno("poll"));
  if (r == 0)
    return 0;
  return Read(buf);
}

base::Result<size_t> Conn::TryWrite(std::string_view data) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE.
    // MSG_DONTWAIT keeps this one call from blocking even though the socket itself is blocking.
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
    // Empty data returns 0 at once; otherwise TryWrite would keep returning 0 and this loop would
    // wait for POLLOUT forever.
    if (n > 0 || data.empty())
      return n;
    // Waits with no time limit until the socket has room, then tries again. A peer that has gone
    // away shows as POLLERR/POLLHUP, so the next TryWrite returns its error.
    pollfd p{.fd = fd_, .events = POLLOUT};
    if (Poll(&p, 1, -1) < 0)
      return std::unexpected(base::FromErrno("poll"));
  }
}

base::Result<void> Conn::Write(std::string_view data) {
  while (!data.empty()) {
    size_t n = ZIVO_TRY(WriteSome(data));
    // Each pass takes at least one byte, so the loop ends or fails.
    data.remove_prefix(n);
  }
  return {};
}

void Conn::Shutdown() {
  // Shutting down the socket (not closing the fd) wakes a recv blocked in another thread with 0
  // and leaves the descriptor valid for that thread.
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
  // A pid of 0 or less means the kernel recorded no peer process for this socket.
  if (cred.pid <= 0)
    return base::Fail("SO_PEERCRED: no peer process");
  int pidfd = -1;
  len = sizeof pidfd;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
    if (errno != ENOPROTOOPT)
      return std::unexpected(base::FromErrno("SO_PEERPIDFD"));
    // Kernels before 6.5 have no SO_PEERPIDFD: a pidfd opened now only names whoever has the pid
    // now. A process that started after the accept cannot be the one that connected before it.
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, cred.pid, 0));
    if (pidfd < 0)
      return std::unexpected(base::FromErrno("pidfd_open"));
    auto later = internal::StartedAfter(cred.pid, pidfd, accepted_ticks_);
    // The pidfd is kept only when the process is proven older than the accept. This fails when the
    // process started after it, when its start time could not be read, or when the Conn was
    // dialled (ticks 0), because then there is no accept time to compare against.
    if (!later || *later || accepted_ticks_ == 0) {
      close(pidfd);
      if (!later)
        return std::unexpected(later.error());
      return base::Fail("pid {} may have been reused", cred.pid);
    }
  }
  return Peer(cred.pid, cred.uid, cred.gid, pidfd);
}

base::Result<std::unique_ptr<Flusher>> Flusher::Start(size_t max_held,
                                                      std::chrono::milliseconds limit,
                                                      size_t bytes) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0)
    return std::unexpected(base::FromErrno("eventfd"));
  // The thread receives a raw pointer; the destructor joins the thread before any member is
  // destroyed, so the pointer stays valid for the whole of Loop.
  std::unique_ptr<Flusher> f(new Flusher(max_held, limit, bytes, wake));
  try {
    f->thread_ = std::thread([f = f.get()] { f->Loop(); });
  } catch (const std::system_error& e) {
    // Returning here destroys f; its thread_ is not joinable, so the destructor only sets stop_,
    // writes to the eventfd and closes it.
    return base::Fail("flusher thread: {}", e.what());
  }
  return f;
}

Flusher::~Flusher() {
  {
    // stop_ is set under the lock before the wake, so Loop either sees it at its next check or is
    // woken from poll to see it.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  // Loop owns the held connections in a local vector, so they close when Loop returns. Anything
  // still in incoming_ closes when the members are destroyed.
  if (thread_.joinable())
    thread_.join();
  close(wake_fd_);
}

bool Flusher::Hold(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lock(mu_);
    // held_ also counts entries still in incoming_, so the max_held_ bound holds before the loop
    // has taken them. Example: with max_held 2 and two already held, the third Hold returns false.
    if (stop_ || held_ >= max_held_)
      return false;  // `conn` closes here
    ++held_;
    incoming_.push_back({std::move(conn), std::chrono::steady_clock::now() + limit_});
  }
  // Wakes Loop's poll so it takes the new entry and its deadline into account without waiting for
  // the current timeout.
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  return true;
}

size_t Flusher::Held() {
  std::lock_guard lock(mu_);
  return held_;
}

void Flusher::Loop() {
  std::vector<Entry> held;
  std::vector<pollfd> fds;
  std::array<char, 4096> buf;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_)
        break;
      for (auto& e : incoming_)
        held.push_back(std::move(e));
      incoming_.clear();
    }
    const auto now = std::chrono::steady_clock::now();
    // With nothing held, the wait is capped at one hour; the eventfd wakes the loop earlier when
    // something arrives or the Flusher goes.
    auto next = now + std::chrono::hours(1);
    for (const auto& e : held)
      next = std::min(next, e.deadline);
    // fds[0] is always the eventfd, and fds[i + 1] is held[i]; the order holds because held does
    // not change between here and the scan below.
    fds.assign(1, {.fd = wake_fd_, .events = POLLIN});
    for (const auto& e : held)
      fds.push_back({.fd = e.conn->fd_, .events = POLLIN});
    // Rounded up, so the poll does not wake just before a deadline and spin until it passes.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    // A poll error skips the scan and goes back to the stop check and the wait.
    if (Poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0))) < 0)
      continue;
    if (fds[0].revents != 0) {
      uint64_t n;
      (void)!read(wake_fd_, &n, sizeof n);
    }
    const auto after = std::chrono::steady_clock::now();
    size_t gone = 0;
    for (size_t i = 0; i < held.size(); ++i) {
      Entry& e = held[i];
      // An entry past its deadline is closed without being read.
      bool done = after >= e.deadline;
      if (!done && fds[i + 1].revents != 0) {
        // A held entry always has read < bytes_, so want is at least 1 when bytes_ > 0. Example:
        // with bytes_ 8 and a peer that sends 10 bytes, want is 8, recv takes 8, and the entry is
        // done.
        const size_t want = std::min(buf.size(), bytes_ - e.read);
        const ssize_t n = recv(e.conn->fd_, buf.data(), want, MSG_DONTWAIT);
        if (n > 0)
          e.read += static_cast<size_t>(n);
        // Done on the peer's end of input, on any error other than EAGAIN or EINTR, or once bytes_
        // have been read. EAGAIN or EINTR leave the entry for the next round.
        done = (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || e.read >= bytes_);
      }
      if (done) {
        // The connection is closed here, before held_ is lowered under the lock, so a peer can see
        // end of input while Held still counts it.
        e.conn.reset();
        ++gone;
      }
    }
    std::erase_if(held, [](const Entry& e) { return e.conn == nullptr; });
    if (gone > 0) {
      std::lock_guard lock(mu_);
      held_ -= gone;
    }
  }
}

base::Result<uint64_t> RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return std::unexpected(base::FromErrno("getrlimit"));
  // The call is made only when the soft limit differs from the hard limit; otherwise the current
  // limit is returned unchanged.
  if (lim.rlim_cur != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
      return std::unexpected(base::FromErrno("setrlimit"));
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

namespace internal {

uint64_t BootTicks() {
  timespec t{};
  // CLOCK_BOOTTIME keeps counting through suspend, so it stays comparable to /proc start times.
  clock_gettime(CLOCK_BOOTTIME, &t);
  // Counts in units of sysconf(_SC_CLK_TCK). Example: 12.5 s since boot with hz 100 gives 12 * 100
  // + 500000000 * 100 / 1e9 = 1250 ticks.
  const auto hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(t.tv_sec) * hz +
         static_cast<uint64_t>(t.tv_nsec) * hz / 1'000'000'000;
}

base::Result<bool> StartedAfter(pid_t pid, int pidfd, uint64_t ticks) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  std::stringstream text;
  // A file that could not be opened yields empty text, so no ")" is found and the call fails as an
  // exited process.
  text << in.rdbuf();
  const std::string stat = text.str();
  // The name in parentheses may hold blanks and parentheses; the fields follow the last ")".
  const size_t close_paren = stat.rfind(')');
  if (!in || close_paren == stat.npos)
    return base::Fail("read {}: process exited", path);
  std::istringstream fields(stat.substr(close_paren + 1));
  std::string field;
  // The state is field 3, the start time field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  uint64_t start = 0;
  try {
    start = std::stoull(field);
  } catch (const std::exception&) {
    return base::Fail("read {}: no start time", path);
  }
  // The file was read by pid: it is the pidfd's process only if that one still lives.
  pollfd p{.fd = pidfd, .events = POLLIN};
  // Both readable (exited) and an error count as failure, so a start time is returned only while
  // the pidfd's process provably lives.
  if (Poll(&p, 1, 0) != 0)
    return base::Fail("process exited");
  // Strictly later: a process that started in the same tick as the accept counts as older.
  return start > ticks;
}

}  // namespace internal

base::Result<std::unique_ptr<LineBuffer>> LineBuffer::Map(size_t capacity) {
  // A huge page must start on a boundary of its size: one page more than asked is mapped, and the
  // data starts at the first boundary inside.
  constexpr size_t kHuge = 2 << 20;
  // Rounds capacity up to whole huge pages, and map_size adds one more so an aligned block of
  // `whole` bytes always fits. Example: capacity 3 MiB gives whole 4 MiB and map_size 6 MiB; data
  // begins at most 2 MiB - 1 bytes after map, so data + 4 MiB stays inside.
  const size_t whole = (capacity + kHuge - 1) / kHuge * kHuge;
  const size_t map_size = whole + kHuge;
  void* map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED)
    return std::unexpected(base::FromErrno("mmap"));
  const auto at = reinterpret_cast<uintptr_t>(map);
  // Rounds the mapping's start up to the next 2 MiB boundary; a start that is already aligned
  // stays where it is.
  char* data = reinterpret_cast<char*>((at + kHuge - 1) / kHuge * kHuge);
  // Without huge pages (or with them switched off) the buffer still works, a page at a time.
  (void)madvise(data, whole, MADV_HUGEPAGE);
  return std::unique_ptr<LineBuffer>(new LineBuffer(map, map_size, data, capacity));
}

LineBuffer::~LineBuffer() {
  // Unmaps the whole mapping from its own start, not from the aligned data_.
  munmap(map_, map_size_);
}

size_t LineBuffer::Append(std::string_view bytes) {
  // Copies only what fits. Example: capacity 10 with 8 bytes used and 5 offered copies 2 and
  // returns 2.
  const size_t n = std::min(bytes.size(), capacity_ - size_);
  std::memcpy(data_ + size_, bytes.data(), n);
  size_ += n;
  return n;
}

void LineBuffer::Wipe() {
  // explicit_bzero is not removed by the optimizer as a dead store. Only the written bytes are
  // cleared, and size_ is left as it was.
  explicit_bzero(data_, size_);
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path,
                                                         const acl::Security& sec) {
  auto addr = ZIVO_TRY(Address(path));
  const std::string lock_path = path + ".lock";
  // O_NOFOLLOW makes the open fail when the lock path is a symlink, so the lock is never taken on
  // a file elsewhere.
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0)
    return std::unexpected(base::FromErrno("open " + lock_path));
  // Every failure after this point closes the lock file, which drops the flock, and also closes
  // the socket when one is passed in.
  auto fail = [&](base::Error e, int fd = -1) -> std::unexpected<base::Error> {
    if (fd >= 0)
      close(fd);
    close(lock_fd);
    return std::unexpected(std::move(e));
  };
  // The lock is taken before the path is inspected, so two Listen calls cannot both find the
  // socket stale and unlink each other's socket.
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return fail(base::Errorf("{}: pipe in use", path));
    return fail(base::FromErrno("flock " + lock_path));
  }

  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail(base::Errorf("{}: exists and is not a socket", path));
    // A socket whose server holds no lock still accepts connections, so the probe refuses it as in
    // use.
    int probe = ConnectTo(addr);
    if (probe >= 0) {
      close(probe);
      return fail(base::Errorf("{}: pipe in use", path));
    }
    // ECONNREFUSED means nobody listens, so the file is stale; ENOENT means it vanished after
    // lstat. Any other error stops Listen.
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
  // From bind on, each failure unlinks the socket file this call created.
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
    // The eventfd is checked first and is never drained, so once Close has run, every Accept
    // returns ErrClosed, even with clients waiting.
    pollfd p[2] = {{.fd = wake_fd_, .events = POLLIN}, {.fd = fd_, .events = POLLIN}};
    if (Poll(p, 2, -1) < 0)
      return std::unexpected(base::FromErrno("poll"));
    if (p[0].revents != 0)
      return std::unexpected(ErrClosed);
    // Only the listening socket is left to report; nothing ready there means poll returned for no
    // client, so the loop waits again.
    if (p[1].revents == 0)
      continue;
    // The accepted socket does not inherit the listener's O_NONBLOCK, so Read and Write on the
    // Conn block.
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Another accept may have raced us to the client, or the client gave up.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
        continue;
      return std::unexpected(base::FromErrno("accept"));
    }
    int size = kBufferSize;
    // Failures of these calls are ignored; the socket then keeps the system's default sizes.
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(c, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The accept tick lets PeerProcess tell whether a pid it opens later belongs to a process that
    // started after this accept.
    return std::unique_ptr<Conn>(new Conn(c, internal::BootTicks()));
  }
}

void Listener::Close() {
  // call_once lets Close run from the destructor and from any thread while doing its work only
  // once.
  std::call_once(close_once_, [this] {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    unlink(path_.c_str());
    // A successor may take the name as soon as our socket file is gone.
    flock(lock_fd_, LOCK_UN);
  });
}

}  // namespace zivo::platform::pipe
