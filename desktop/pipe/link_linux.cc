/*
 * Implements the link functions on Linux: nonblocking Unix stream sockets, an eventfd as the stop
 * event, poll for every wait and CLOCK_BOOTTIME for ticks. WaitAndRead and SendAll wait only
 * through poll and then do a nonblocking call, so a spurious wakeup or a signal loops back instead
 * of blocking.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/pipe/link.h"

namespace zivo::desktop::internal {

base::Result<int> Dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the terminating NUL, which the zero-filled addr supplies.
  if (path.size() >= sizeof addr.sun_path)
    return base::Fail(base::FromErrno(ENAMETOOLONG, "connect"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return base::Fail(base::FromErrno("socket"));
  // Because the socket is nonblocking, a full listen queue makes connect fail with EAGAIN instead
  // of waiting, and the client treats that as "busy".
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::FromErrno(err, "connect"));
  }
  return fd;
}

base::Result<int> MakeStopEvent() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return base::Fail(base::FromErrno("eventfd"));
  return fd;
}

void SetStopEvent(int fd) {
  const std::uint64_t one = 1;
  // Never read, so it stays readable; a full counter (impossible here) would be readable too.
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

ReadStatus WaitAndRead(int fd, int stop_fd, std::span<char> buf, std::size_t& got) {
  for (;;) {
    // The stop event comes first and is checked first, so it wins when both are ready.
    pollfd fds[2] = {{.fd = stop_fd, .events = POLLIN}, {.fd = fd, .events = POLLIN}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return ReadStatus::kFailed;
    }
    if (fds[0].revents != 0)
      return ReadStatus::kStopped;
    if (fds[1].revents == 0)
      continue;
    // MSG_DONTWAIT means a wakeup that finds no data gets EAGAIN and polls again, instead of
    // blocking where the stop event cannot reach it.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return ReadStatus::kData;
    }
    if (n == 0)
      return ReadStatus::kEnd;
    if (errno != EINTR && errno != EAGAIN)
      return ReadStatus::kFailed;
  }
}

WriteOutcome SendAll(int fd, std::string_view data, std::chrono::milliseconds limit) {
  using Steady = std::chrono::steady_clock;
  // One deadline covers every wait together, not each wait on its own.
  const Steady::time_point deadline = Steady::now() + limit;
  WriteOutcome out;
  while (out.sent < data.size()) {
    const ssize_t n =
        ::send(fd, data.data() + out.sent, data.size() - out.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno != EAGAIN)
      return out;
    // Rounded up, so 0.4 ms left becomes a 1 ms poll rather than an early give-up; with a zero
    // limit the first EAGAIN returns what was sent.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0)
      return out;
    pollfd p{.fd = fd, .events = POLLOUT};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
      return out;
  }
  out.complete = true;
  return out;
}

void ShutdownBoth(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}

void Close(int fd) {
  ::close(fd);
}

std::uint64_t BootTicks() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  // For example, 5 s and 250000000 ns give 5250.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace zivo::desktop::internal
