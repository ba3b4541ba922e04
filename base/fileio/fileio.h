// Small files that must survive a crash or a power cut: a reader, two writers and the folder they
// live in.
//
// Both writers go through "<path>.tmp": the temporary file is written, flushed to the disk, put in
// place, and the folder is flushed after it, so that after a power cut the final name holds either
// nothing (or the old content) or the whole new content, never an empty or torn file. Writers of
// the same path take turns on an exclusive lock of the temporary file, across threads and
// processes, so two of them never write into one temporary file; a call blocks while another
// writer of the same path is at work. A temporary file left behind by a crash is written over.
//
// Files are opened with O_NOFOLLOW and O_CLOEXEC: a symbolic link in the final position is an
// error, never followed. Errors are the system's, naming the call and the path ("open
// /x/device.key: Permission denied"), with errno as their code. Every function is safe to call
// from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace zivo::base {

// The whole content of the file at `path`. A missing file is an error that IsNotExist() tells.
Result<std::vector<uint8_t>> ReadFile(const std::string& path);

// Creates the file `path` with `data` and the permission bits `mode`, unless a file of that name
// exists: an existing file is never replaced, also when another process creates it at the same
// moment. True when this call put its file in place; false when `path` existed already, and then
// nothing of `data` was stored: the file that is there is the one to read.
Result<bool> CreateNewFile(const std::string& path, std::span<const uint8_t> data,
                           mode_t mode = 0600);

// Replaces the file `path` (or creates it) with `data` and the permission bits `mode` in one step:
// a reader sees the old content or the new, never a mix.
Result<void> ReplaceFile(const std::string& path, std::span<const uint8_t> data,
                         mode_t mode = 0600);

// Removes the temporary file "<path>.tmp" that a crash left behind, unless a writer of `path` is
// at work on it. Anything but a plain file of that name is left alone. True when one was removed;
// a missing one is no error.
Result<bool> RemoveStaleTemp(const std::string& path);

// Creates the folder `path` with `mode` (only its last element; the parent must exist). An
// existing entry of that name is success: SetDirAccess, called next, tells a folder from anything
// else. The error is the bare reason ("No such file or directory"), for the caller to name.
Result<void> MakeDir(const std::string& path, mode_t mode);

// Gives the folder `path` the owner, group and permission bits, through a descriptor opened with
// O_DIRECTORY|O_NOFOLLOW, so a symbolic link or a file put in its place is refused, not changed.
// The owner is changed only when it differs, so a process that is not root can apply its own.
Result<void> SetDirAccess(const std::string& path, uid_t owner, gid_t group, mode_t mode);

// True when `err` says that a file or folder does not exist.
bool IsNotExist(const Error& err);

}  // namespace zivo::base
