// Folders held by descriptor, and removal that never follows a symbolic link.
//
// Root removing a folder that a user can write to must not be redirected by a link the user
// planted in it: every step here acts on a descriptor of the folder it opened (openat, unlinkat),
// each folder below is opened with O_NOFOLLOW|O_DIRECTORY, and an entry that is a link (or turns
// into one while the removal runs) is removed as itself, never what it points to.
//
// Errors are the system's, naming the call and the path ("unlinkat /x/Zivo/a: Permission
// denied"), with errno as their code; IsNotExist (fileio.h) tells a missing entry. A Dir may be
// used from any thread; calls do not hold any lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace zivo::base {

class Dir {
 public:
  // Opens the folder `path`. Its leading elements resolve as usual (the caller trusts them), the
  // last must be a folder itself, not a link to one.
  static Result<Dir> Open(const std::string& path);

  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  ~Dir();

  // Opens `rel` ("a/b") below this folder one element at a time, each with O_NOFOLLOW: a link
  // anywhere along it is an error, never followed.
  Result<Dir> OpenBelow(std::string_view rel) const;

  // The names in the folder, "." and ".." left out, in the order the system lists them.
  Result<std::vector<std::string>> List() const;

  // Removes the entry `name` with everything inside it. Folders are emptied through descriptors;
  // a link is removed as itself. Every entry inside is tried; the first error is returned.
  Result<void> RemoveAll(std::string_view name) const;
  // Removes the folder `name` when it is empty (ENOTEMPTY otherwise).
  Result<void> RemoveEmpty(std::string_view name) const;

  int fd() const { return fd_; }
  // The path the folder was opened by, for messages.
  const std::string& path() const { return path_; }

 private:
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace zivo::base
