#include "base/fileio/fileio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace zivo::base {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class Placement { kNeverReplace, kReplace };

// A writer that finds the temporary file changed under it starts over; each start over means
// another writer finished in between, so running out of them takes a flood of writers.
constexpr int kMaxAttempts = 100;

Error Sys(std::string_view call, const std::string& path) {
  return FromErrno(errno, std::string(call) + " " + path);
}

struct Split {
  std::string dir;
  std::string name;
};

Split SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

Result<void> WriteAll(int fd, std::span<const uint8_t> data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Fail(Sys("write", path));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Fills the locked temporary file and flushes it.
Result<void> Fill(int fd, std::span<const uint8_t> data, mode_t mode, const std::string& path) {
  // The mode is set again because a temporary file left by a crash keeps the mode it was made with.
  if (fchmod(fd, mode) != 0)
    return Fail(Sys("chmod", path));
  if (ftruncate(fd, 0) != 0)
    return Fail(Sys("truncate", path));
  ZIVO_TRY(WriteAll(fd, data, path));
  if (fsync(fd) != 0)
    return Fail(Sys("fsync", path));
  return {};
}

// True when `path` was put in place; false when `kNeverReplace` found a file there.
Result<bool> Write(const std::string& path, std::span<const uint8_t> data, mode_t mode,
                   Placement placement) {
  const Split split = SplitPath(path);
  if (split.name.empty())
    return Fail(FromErrno(EISDIR, "open " + path));
  const std::string tmp = split.name + ".tmp";
  const std::string tmp_path = path + ".tmp";

  Fd dir(open(split.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return Fail(Sys("open", split.dir));

  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Fd fd(openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0)
      return Fail(Sys("open", tmp_path));
    while (flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR)
        return Fail(Sys("flock", tmp_path));
    }
    // Under the lock, the file must still be the one the name stands for: a writer that held the
    // lock before has linked or renamed it away, and writing into it would change a final file.
    struct stat held {};
    struct stat named {};
    if (fstat(fd.get(), &held) != 0)
      return Fail(Sys("stat", tmp_path));
    if (fstatat(dir.get(), tmp.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT)
        continue;
      return Fail(Sys("stat", tmp_path));
    }
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
      continue;
    auto drop_tmp = [&] { unlinkat(dir.get(), tmp.c_str(), 0); };
    if (held.st_nlink != 1) {
      // A crash between the link and the unlink left the temporary name on a final file.
      drop_tmp();
      continue;
    }

    if (placement == Placement::kNeverReplace) {
      struct stat st {};
      if (fstatat(dir.get(), split.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        drop_tmp();
        return false;
      }
      if (errno != ENOENT)
        return Fail(Sys("stat", path));
    }

    if (auto filled = Fill(fd.get(), data, mode, tmp_path); !filled) {
      drop_tmp();
      return Fail(filled.error());
    }

    if (placement == Placement::kNeverReplace) {
      // A link fails when the name exists, so a file that appeared meanwhile stays as it is.
      if (linkat(dir.get(), tmp.c_str(), dir.get(), split.name.c_str(), 0) != 0) {
        const int err = errno;
        drop_tmp();
        if (err == EEXIST)
          return false;
        return Fail(FromErrno(err, "link " + tmp_path + " " + path));
      }
      // The file is in place; a temporary name left on it is cleared by the next writer.
      drop_tmp();
    } else if (renameat(dir.get(), tmp.c_str(), dir.get(), split.name.c_str()) != 0) {
      const int err = errno;
      drop_tmp();
      return Fail(FromErrno(err, "rename " + tmp_path + " " + path));
    }
    if (fsync(dir.get()) != 0)
      return Fail(Sys("fsync", split.dir));
    return true;
  }
  return Fail("write {}: the temporary file keeps changing", path);
}

}  // namespace

Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return Fail(Sys("open", path));
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Fail(Sys("read", path));
    }
    if (n == 0)
      return out;
    out.insert(out.end(), buf, buf + n);
  }
}

Result<bool> CreateNewFile(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  return Write(path, data, mode, Placement::kNeverReplace);
}

Result<void> ReplaceFile(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  ZIVO_TRY(Write(path, data, mode, Placement::kReplace));
  return {};
}

Result<bool> RemoveStaleTemp(const std::string& path) {
  const Split split = SplitPath(path);
  const std::string tmp = split.name + ".tmp";
  const std::string tmp_path = path + ".tmp";
  Fd dir(open(split.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT)
      return false;
    return Fail(Sys("open", split.dir));
  }
  Fd fd(openat(dir.get(), tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ELOOP)
      return false;
    return Fail(Sys("open", tmp_path));
  }
  struct stat held {};
  if (fstat(fd.get(), &held) != 0)
    return Fail(Sys("stat", tmp_path));
  if (!S_ISREG(held.st_mode))
    return false;
  // A writer holds the lock from opening the temporary file until it is renamed away.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR)
      return false;
    return Fail(Sys("flock", tmp_path));
  }
  // Under the lock the name must still be this file; a writer waiting for the lock finds the name
  // gone and starts over with a new one.
  struct stat named {};
  if (fstatat(dir.get(), tmp.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return false;
    return Fail(Sys("stat", tmp_path));
  }
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return false;
  if (unlinkat(dir.get(), tmp.c_str(), 0) != 0) {
    if (errno == ENOENT)
      return false;
    return Fail(Sys("unlink", tmp_path));
  }
  return true;
}

Result<void> MakeDir(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST)
    return {};
  const int err = errno;
  char buf[256];
  return Fail(Error(strerror_r(err, buf, sizeof buf), err));
}

Result<void> SetDirAccess(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return Fail(Sys("open", path));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0)
    return Fail(Sys("stat", path));
  if ((st.st_uid != owner || st.st_gid != group) && fchown(fd.get(), owner, group) != 0)
    return Fail(Sys("chown", path));
  if (fchmod(fd.get(), mode) != 0)
    return Fail(Sys("chmod", path));
  return {};
}

bool IsNotExist(const Error& err) {
  return err.Code() == ENOENT;
}

}  // namespace zivo::base
