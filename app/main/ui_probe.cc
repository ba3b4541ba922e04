#include "app/main/ui_probe.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace zivo::app {
namespace {

// A request is a key or a text of the window: far below this. Longer is not a probe talking.
constexpr std::size_t kMaxRequest = 4096;

// The watch's callback data: which descriptor of which server.
struct Target {
  UiProbeServer* server;
  int fd;
};

}  // namespace

base::Result<std::unique_ptr<UiProbeServer>> UiProbeServer::Listen(const zivo_io* io,
                                                                   std::string path,
                                                                   Answer answer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return base::Fail("ui probe: socket path of {} bytes", path.size());
  std::memcpy(addr.sun_path, path.data(), path.size());
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return base::Fail("ui probe: {} exists and is not a socket", path);
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return base::Fail("ui probe: socket: {}", std::strerror(errno));
  // The window's texts are the user's: the socket is made without rights for anyone else.
  const mode_t old = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::umask(old);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    const int e = bound != 0 ? err : errno;
    ::close(fd);
    return base::Fail("ui probe: listen on {}: {}", path, std::strerror(e));
  }
  std::unique_ptr<UiProbeServer> server(
      new UiProbeServer(io, std::move(path), fd, std::move(answer)));
  server->listen_watch_ = server->WatchRead(fd);
  if (server->listen_watch_ == 0)
    return base::Fail("ui probe: the engine does not watch descriptors");
  return server;
}

UiProbeServer::UiProbeServer(const zivo_io* io, std::string path, int fd, Answer answer)
    : io_(io), path_(std::move(path)), listen_fd_(fd), answer_(std::move(answer)) {}

UiProbeServer::~UiProbeServer() {
  while (!clients_.empty())
    Drop(clients_.begin()->first);
  if (listen_watch_)
    io_->unwatch(io_->context, listen_watch_);
  ::close(listen_fd_);
  ::unlink(path_.c_str());
}

std::uint64_t UiProbeServer::WatchRead(int fd) {
  return io_->watch(
      io_->context, fd, ZIVO_IO_READ,
      [](void* p) {
        const auto* t = static_cast<Target*>(p);
        t->server->Ready(t->fd);
      },
      new Target{this, fd}, [](void* p) { delete static_cast<Target*>(p); });
}

void UiProbeServer::Ready(int fd) {
  if (fd == listen_fd_)
    Accept();
  else
    Read(fd);
}

void UiProbeServer::Accept() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
      return;  // none left (or a client gone before it was taken)
    const std::uint64_t watch = WatchRead(fd);
    if (watch == 0) {
      ::close(fd);
      continue;
    }
    clients_[fd].watch = watch;
  }
}

void UiProbeServer::Read(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end())
    return;
  char buf[1024];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    Drop(fd);
    return;
  }
  if (n < 0)
    return;
  std::string& pending = it->second.pending;
  pending.append(buf, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view request(pending.data() + start, nl - start);
    if (request.ends_with('\r'))
      request.remove_suffix(1);
    const std::string line = answer_(request) + '\n';
    // Answers are short lines: one that does not fit the socket's buffer means the client
    // stopped reading, and it is let go rather than waited for.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      Drop(fd);
      return;
    }
  }
  pending.erase(0, start);
  if (pending.size() > kMaxRequest)
    Drop(fd);
}

void UiProbeServer::Drop(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end())
    return;
  io_->unwatch(io_->context, it->second.watch);
  ::close(fd);
  clients_.erase(it);
}

}  // namespace zivo::app
