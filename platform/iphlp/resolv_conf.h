// The resolver's file as the stand-in for the machine's DNS settings: Write puts servers into it
// and keeps what was there before it first wrote, Restore puts that back. Each change replaces the
// name in one step, so a resolver reading it sees the old file or the new, never a torn one; a file
// that is a mount point of its own (a container's or a network namespace's private file bound over
// the name) cannot be replaced and is written in place. A name that is a symbolic link to a file
// (resolvconf's, a network manager's) is followed: the file it points to gets the servers, and the
// link stays.
//
// Not thread-safe: the layer's DNS model serializes its use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/netaddr/netaddr.h"

namespace zivo::platform::iphlp::internal {

// "nameserver X" lines of `servers`, in order.
std::string ResolvConfText(const std::vector<base::IpAddr>& servers);

// An interface whose servers are in the file: its index and name, which together tell it from a
// later one that got the same index.
struct SavedLink {
  int64_t index = 0;
  std::string name;
  bool operator==(const SavedLink&) const = default;
};

class ResolvConf {
 public:
  // `saved`: the file that keeps what was there before on disk as well (0600, replaced in one
  // step), so that it survives this process; empty: in memory only.
  explicit ResolvConf(std::string path, std::string saved = "")
      : path_(std::move(path)), file_(path_), saved_(std::move(saved)) {}

  // The file becomes ResolvConfText(servers), the servers of `links`. The first Write (or the
  // first after a Restore) saves what the name held: a file (its content and permission bits; for
  // a link to a file, the file it points to), a symbolic link that leads nowhere (as a link), or
  // nothing; it is on disk before the file changes. The new file has the old one's permission
  // bits, or 0644, since every program resolving names reads it.
  base::Result<void> Write(const std::vector<base::IpAddr>& servers,
                           const std::vector<SavedLink>& links = {});
  // Puts back what the first Write found, removing the file when there was none, then the saved
  // state; nothing when nothing is held. On failure it stays held, so a later Restore tries again.
  base::Result<void> Restore();
  bool held() const { return held_; }
  // While held: when the file is no longer what Write made it (the system wrote its own servers
  // after a change of network), what is there now becomes what Restore puts back, on disk as well,
  // and the servers are written again. True when it did so.
  base::Result<bool> Reassert();
  // While held: whether the file is no longer what Write made it.
  bool Changed() const;
  // Lets the file be as it is now, another program's: nothing is held or saved any more, so
  // Restore does nothing, and the next Write starts again from what is there then.
  base::Result<void> Release();
  // The name, and the file the servers go to (the name, or the file its link points to).
  const std::string& path() const { return path_; }
  const std::string& file() const { return file_; }

 private:
  friend base::Result<bool> RestoreSaved(
      const std::string& saved,
      const std::function<bool(int64_t index, const std::string& name)>& exists);
  enum class Kind { kNone, kFile, kLink };

  base::Result<void> Save();
  base::Result<void> Keep(const std::vector<SavedLink>& links, bool force = false);

  std::string path_;
  std::string file_;     // while held: where the servers went
  std::string written_;  // while held: what Write put there
  std::string saved_;
  std::vector<SavedLink> kept_links_;
  bool held_ = false;
  Kind kind_ = Kind::kNone;
  std::vector<std::uint8_t> content_;
  mode_t mode_ = 0644;
  std::string link_;  // the target of a link
};

// What a process that died while its servers were in a resolver file left in `saved`: when none of
// the interfaces it names is there any more (`exists` says, by index and name), the file gets its
// old state back and `saved` goes. True when it was put back; false when there is no saved state
// or its tunnel is still there.
base::Result<bool> RestoreSaved(
    const std::string& saved,
    const std::function<bool(int64_t index, const std::string& name)>& exists);

// What `path` holds now, for a log line: its name, the link it is, and the servers it names.
std::string DescribeResolvConf(const std::string& path);

// Whether the resolver file `path` sends programs to the resolver daemon: it names the daemon's
// stub (127.0.0.53, .54). A daemon that runs while the file names other servers is not what
// programs ask, also where the file is the daemon's own list of the links' servers
// (/run/systemd/resolve/resolv.conf, which programs read to ask those servers themselves).
bool AsksTheDaemon(const std::string& path);

// Whether `path` is a mount point in this process's mount namespace (`mountinfo`: its table).
bool IsMountPoint(const std::string& path, const std::string& mountinfo = "/proc/self/mountinfo");

}  // namespace zivo::platform::iphlp::internal
