/*
 * Keeps one program per user by combining an exclusive flock on app.lock with a Unix stream socket
 * app.sock in a private per-user folder. InstanceFolder supplies the folder, and Acquire takes the
 * lock and, as holder, starts listening. A process that finds the lock taken calls WakeFirst to
 * send "show\n". The holder calls Serve whenever listen_fd becomes readable. The lock lasts as
 * long as the object, because the destructor's close releases it.
 */
#include "desktop/instance/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/setting/setting.h"

namespace zivo::desktop {

namespace {

base::Error Errno(std::string_view step) {
  const int code = errno;
  return base::Error(fmt::format("{}: {}", step, std::strerror(code)), code);
}

// A socket address for `path`; false when the path does not fit.
bool Address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // One byte stays free for the terminating zero the memset already wrote: a sun_path of N bytes
  // takes paths of at most N-1 bytes.
  if (path.size() >= sizeof addr.sun_path)
    return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

base::Result<std::string> InstanceFolder() {
  const std::optional<std::string> runtime = base::Setting("XDG_RUNTIME_DIR");
  const std::string folder = runtime ? *runtime + "/zivo" : "/tmp/zivo-" + std::to_string(getuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(Errno("mkdir " + folder));
  // In /tmp anyone may have made it first: only a real folder of our own is used.
  struct stat st;
  // lstat rather than stat, so a symlink planted at the path is seen as a link and refused instead
  // of being followed.
  if (lstat(folder.c_str(), &st) != 0)
    return base::Fail(Errno("lstat " + folder));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return base::Fail("{}: not a folder of this user", folder);
  // Only a folder that already existed with group or other bits needs this; one made above has
  // 0700 or less.
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0)
    return base::Fail(Errno("chmod " + folder));
  return folder;
}

std::unique_ptr<SingleInstance> SingleInstance::Acquire(const std::string& folder) {
  std::unique_ptr<SingleInstance> self(new SingleInstance);
  self->socket_path_ = folder + "/app.sock";
  const std::string lock_path = folder + "/app.lock";
  // O_NOFOLLOW makes open fail when app.lock is a symlink, which leaves the role kUnprotected;
  // only the lock on the file is used, never its content.
  self->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) {
    self->why_ = Errno("open " + lock_path).Text();
    return self;
  }
  // EWOULDBLOCK means another open of the file holds the lock, even one made in this same process.
  if (flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      self->role_ = Role::kSecond;
    else
      self->why_ = Errno("flock " + lock_path).Text();
    return self;
  }
  // The role stays kFirst even when a socket step below fails; such a holder has why_ set and
  // listen_fd_ -1, so Serve returns at once.
  self->role_ = Role::kFirst;
  sockaddr_un addr;
  if (!Address(self->socket_path_, addr)) {
    self->why_ = self->socket_path_ + ": path too long";
    return self;
  }
  // We hold the lock, so a socket left there is a dead holder's.
  unlink(self->socket_path_.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 8) != 0) {
    self->why_ = Errno("listen " + self->socket_path_).Text();
    if (fd >= 0)
      close(fd);
    return self;
  }
  self->listen_fd_ = fd;
  return self;
}

// Only a listening holder removes the socket path, so a second start going away never deletes the
// holder's socket.
SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0)
    close(lock_fd_);
}

bool SingleInstance::WakeFirst(int tries, std::chrono::milliseconds pause,
                               const std::function<void(std::chrono::milliseconds)>& sleep) {
  sockaddr_un addr;
  if (!Address(socket_path_, addr))
    return false;
  // The pause comes only between tries: 40 tries 250 ms apart wait 39 times, about 9.75 s. Zero or
  // fewer tries return false without connecting.
  for (int i = 0; i < tries; ++i) {
    if (i > 0) {
      if (sleep)
        sleep(pause);
      else
        std::this_thread::sleep_for(pause);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      continue;
    const bool sent = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                      send(fd, "show\n", 5, MSG_NOSIGNAL) == 5;
    close(fd);
    if (sent)
      return true;
  }
  return false;
}

void SingleInstance::Serve(const std::function<void()>& show) {
  if (listen_fd_ < 0)
    return;
  for (;;) {
    // The listening socket is non-blocking, so this drains every pending connection and returns on
    // the first accept failure, EAGAIN once nothing waits.
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      return;
    ucred cred{};
    socklen_t len = sizeof cred;
    bool shown = false;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid()) {
      // The peer writes right after connecting; a peer that says nothing is not waited for long.
      pollfd p{fd, POLLIN, 0};
      char buf[16] = {};
      if (poll(&p, 1, 200) == 1) {
        // At most 15 bytes are read; "show\n" and "showx" count, "sho" does not. Each counted
        // connection calls show once, after it is closed.
        const ssize_t n = read(fd, buf, sizeof buf - 1);
        shown = n >= 4 && std::string_view(buf, 4) == "show";
      }
    }
    close(fd);
    if (shown && show)
      show();
  }
}

}  // namespace zivo::desktop
