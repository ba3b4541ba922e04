#include "base/fileio/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/fileio/fileio.h"

namespace zivo::base {
namespace {

// An entry that changes kind under us (a folder swapped for a link, a file put back into a folder
// being emptied) is tried again; each retry means another writer acted in between.
constexpr int kMaxAttempts = 16;

std::string Join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/')
    out.push_back('/');
  out.append(name);
  return out;
}

Error Sys(int err, std::string_view call, const std::string& path) {
  return FromErrno(err, std::string(call) + " " + path);
}

Result<std::vector<std::string>> ListFd(int fd, const std::string& path) {
  // A description of its own: a DIR stream moves the offset of the descriptor it reads.
  const int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0)
    return Fail(Sys(errno, "open", path));
  DIR* d = fdopendir(own);
  if (d == nullptr) {
    const int err = errno;
    close(own);
    return Fail(Sys(err, "fdopendir", path));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr)
      break;
    std::string_view n = e->d_name;
    if (n != "." && n != "..")
      names.emplace_back(n);
  }
  const int err = errno;
  closedir(d);
  if (err != 0)
    return Fail(Sys(err, "readdir", path));
  return names;
}

Result<void> RemoveAt(int dfd, std::string_view name, const std::string& dir_path);

// Removes everything inside the folder open as `fd`; the first error wins, the rest is still
// tried.
Result<void> Empty(int fd, const std::string& path) {
  auto names = ListFd(fd, path);
  if (!names)
    return Fail(names.error());
  std::optional<Error> first;
  for (const auto& n : *names) {
    if (auto r = RemoveAt(fd, n, path); !r && !IsNotExist(r.error()) && !first)
      first = r.error();
  }
  if (first)
    return Fail(*first);
  return {};
}

Result<void> RemoveAt(int dfd, std::string_view name_view, const std::string& dir_path) {
  const std::string name(name_view);
  const std::string path = Join(dir_path, name);
  std::optional<Error> inner;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // Files and links go with a plain unlink, which never follows.
    if (unlinkat(dfd, name.c_str(), 0) == 0)
      return {};
    int err = errno;
    if (err != EISDIR)
      return Fail(Sys(err, "unlinkat", path));
    const int child = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      err = errno;
      if (err == ELOOP || err == ENOTDIR)
        continue;  // it became a link or a file: unlink that
      return Fail(Sys(err, "open", path));
    }
    auto emptied = Empty(child, path);
    close(child);
    if (!emptied && !inner)
      inner = emptied.error();
    if (unlinkat(dfd, name.c_str(), AT_REMOVEDIR) == 0)
      break;
    err = errno;
    if (err == ENOENT)
      break;
    if (err == ENOTEMPTY && !inner)
      continue;  // something was put in meanwhile
    return Fail(inner ? *inner : Sys(err, "unlinkat", path));
  }
  if (inner)
    return Fail(*inner);
  return {};
}

}  // namespace

Result<Dir> Dir::Open(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return Fail(Sys(errno, "open", path));
  return Dir(fd, path);
}

Dir::Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0)
    close(fd_);
}

Result<Dir> Dir::OpenBelow(std::string_view rel) const {
  int cur = fd_;
  std::string path = path_;
  bool own = false;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string part(rel.substr(0, slash));
    rel.remove_prefix(slash == rel.npos ? rel.size() : slash + 1);
    if (part.empty() || part == ".")
      continue;
    path = Join(path, part);
    int next = -1;
    int err = EACCES;  // ".." would climb out of the folder the caller trusts
    if (part != "..") {
      next = openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      err = errno;
    }
    if (own)
      close(cur);
    if (next < 0)
      return Fail(Sys(err, "open", path));
    cur = next;
    own = true;
  }
  if (!own) {
    cur = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cur < 0)
      return Fail(Sys(errno, "open", path));
  }
  return Dir(cur, path);
}

Result<std::vector<std::string>> Dir::List() const {
  return ListFd(fd_, path_);
}

Result<void> Dir::RemoveAll(std::string_view name) const {
  return RemoveAt(fd_, name, path_);
}

Result<void> Dir::RemoveEmpty(std::string_view name) const {
  const std::string n(name);
  if (unlinkat(fd_, n.c_str(), AT_REMOVEDIR) != 0)
    return Fail(Sys(errno, "unlinkat", Join(path_, n)));
  return {};
}

}  // namespace zivo::base
