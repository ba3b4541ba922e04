// Named pipes as AF_UNIX stream sockets: "\\.\pipe\NAME" is a socket file in a folder.
//
// A Listener owns its socket file for its whole life: it holds an flock on "<path>.lock" so that
// two servers cannot take turns unlinking each other's socket, and it unlinks the socket when it
// is closed. A Conn is one connected stream; its Peer names the process at the other end.
//
// Threads: Accept, Read and Write block; Close (of a Listener) and Shutdown (of a Conn) may be
// called from any thread at any time and wake every call blocked on that object. One reader and
// one writer may use a Conn at the same time.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "platform/acl/acl.h"

namespace zivo::platform::pipe {

// What Accept returns once the listener is closed.
extern const base::Error ErrClosed;

// The process at the other end of a connection, as it was when it connected.
class Peer {
 public:
  Peer(Peer&&) noexcept;
  Peer& operator=(Peer&&) noexcept;
  ~Peer();

  pid_t pid() const { return pid_; }
  // The effective user and group of the process when it called connect(). The kernel fixes them
  // then: a later exec of a set-group-id program, or a descriptor handed on, does not change them.
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // The full path of the peer's executable, as the kernel names it (/proc/<pid>/exe). Fails with
  // "process exited" when the process that connected is gone, so a reused pid cannot answer for
  // it.
  base::Result<std::string> Image() const;

 private:
  friend class Conn;
  Peer(pid_t pid, uid_t uid, gid_t gid, int pidfd)
      : pid_(pid), uid_(uid), gid_(gid), pidfd_(pidfd) {}

  pid_t pid_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int pidfd_ = -1;  // refers to the connecting process itself
};

class Conn {
 public:
  friend class Flusher;

  // Connects to the socket at `path`.
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& path);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Blocks until bytes arrive; 0 at the end of input (also after Shutdown).
  base::Result<size_t> Read(std::span<char> buf);
  // As Read, waiting at most `limit`; 0 also when the time ran out.
  base::Result<size_t> ReadFor(std::span<char> buf, std::chrono::milliseconds limit);
  // Blocks until the socket takes at least one byte of `data`; returns how many it took.
  base::Result<size_t> WriteSome(std::string_view data);
  // As WriteSome, but never waits: 0 when the socket takes nothing now.
  base::Result<size_t> TryWrite(std::string_view data);
  // Writes all of `data`, blocking while the peer does not read.
  base::Result<void> Write(std::string_view data);

  // Ends both directions: blocked and later reads return 0, writes fail.
  void Shutdown();
  // Ends this side's output: the peer reads the end of input; reading here goes on.
  void CloseWrite();
  // Ends this side's input: blocked and later reads return 0; writing goes on.
  void CloseRead();

  // Who connected: SO_PEERCRED, and the process by SO_PEERPIDFD. Where the kernel has no
  // SO_PEERPIDFD the pid is opened now, and a process that started after the connection was
  // accepted holds a reused pid: that fails with "pid <pid> may have been reused".
  base::Result<Peer> PeerProcess() const;

 private:
  friend class Listener;
  Conn(int fd, uint64_t accepted_ticks) : fd_(fd), accepted_ticks_(accepted_ticks) {}

  int fd_;
  uint64_t accepted_ticks_;  // clock ticks since boot when Accept returned it; 0 when dialled
};

// The buffer of one long line: mapped on its own, of a fixed capacity, and unmapped when it goes.
// Where the system has transparent huge pages the mapping takes them, so that filling it costs a
// page fault per 2 MiB rather than per 4 KiB; only what is written takes memory.
class LineBuffer {
 public:
  // Fails when the system has no memory to map.
  static base::Result<std::unique_ptr<LineBuffer>> Map(size_t capacity);

  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer();

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  // Where the next bytes go; Grow(n) takes in the first n of them.
  std::span<char> spare() { return {data_ + size_, capacity_ - size_}; }
  void Grow(size_t n) { size_ += n; }
  // Appends what fits of `bytes`; returns how many it took.
  size_t Append(std::string_view bytes);
  // Drops bytes from the end, down to `size` bytes.
  void Truncate(size_t size) { size_ = std::min(size, size_); }
  // Overwrites what was written.
  void Wipe();

 private:
  LineBuffer(void* map, size_t map_size, char* data, size_t capacity)
      : map_(map), map_size_(map_size), data_(data), capacity_(capacity) {}

  void* const map_;
  const size_t map_size_;
  char* const data_;
  const size_t capacity_;
  size_t size_ = 0;
};

// Closes answered connections a little later, so that their peers can read the answer first:
// each one's input is read and dropped until the peer closes, `limit` passes or `bytes` were
// read. One thread serves them all, and at most `max_held` are held at once: a connection beyond
// that is closed at once.
class Flusher {
 public:
  // Fails when the thread cannot be started.
  static base::Result<std::unique_ptr<Flusher>> Start(size_t max_held,
                                                      std::chrono::milliseconds limit,
                                                      size_t bytes);

  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  // Closes what it holds.
  ~Flusher();

  // Takes `conn` for its flush; false when it was closed at once.
  bool Hold(std::unique_ptr<Conn> conn);
  // How many are held now.
  size_t Held();

 private:
  struct Entry {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point deadline;
    size_t read = 0;
  };
  Flusher(size_t max_held, std::chrono::milliseconds limit, size_t bytes, int wake_fd)
      : max_held_(max_held), limit_(limit), bytes_(bytes), wake_fd_(wake_fd) {}
  void Loop();

  const size_t max_held_;
  const std::chrono::milliseconds limit_;
  const size_t bytes_;
  const int wake_fd_;  // eventfd: a connection came, or the flusher goes
  std::mutex mu_;
  std::vector<Entry> incoming_;  // guarded by mu_
  size_t held_ = 0;              // guarded by mu_: incoming_ and those the loop holds
  bool stop_ = false;            // guarded by mu_
  std::thread thread_;
};

// Raises this process's soft limit of open descriptors to its hard limit: every connection costs
// one, and the default soft limit (1024) is reached by one local flood. Returns the new limit.
base::Result<uint64_t> RaiseDescriptorLimit();

namespace internal {
// Whether the process of `pidfd` (at `pid`) started later than `ticks` clock ticks after boot.
base::Result<bool> StartedAfter(pid_t pid, int pidfd, uint64_t ticks);
// The clock ticks since boot now, on the clock /proc/<pid>/stat counts a start in.
uint64_t BootTicks();
}  // namespace internal

class Listener {
 public:
  // Takes `path`: locks "<path>.lock" (held until the listener is destroyed), then looks at what
  // is at `path`. A socket with a live server behind it fails with "pipe in use"; a stale socket
  // is unlinked; anything that is not a socket is left alone and fails. Then binds, gives the
  // socket the owner and mode of `sec`, and listens.
  static base::Result<std::unique_ptr<Listener>> Listen(const std::string& path,
                                                        const acl::Security& sec);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Blocks until a client connects. Fails with ErrClosed once Close was called; other errors
  // concern one connection only.
  base::Result<std::unique_ptr<Conn>> Accept();

  // Wakes Accept, stops taking clients and unlinks the socket file. Idempotent.
  void Close();

  const std::string& path() const { return path_; }

 private:
  Listener(std::string path, int fd, int lock_fd, int wake_fd)
      : path_(std::move(path)), fd_(fd), lock_fd_(lock_fd), wake_fd_(wake_fd) {}

  const std::string path_;
  const int fd_;
  const int lock_fd_;
  const int wake_fd_;  // eventfd: readable once closed
  std::once_flag close_once_;
};

}  // namespace zivo::platform::pipe
