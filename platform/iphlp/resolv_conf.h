// The resolver's file as the stand-in for the machine's DNS settings: Write puts servers into it
// and keeps what was there before it first wrote, Restore puts that back. Each change replaces the
// name in one step, so a resolver reading it sees the old file or the new, never a torn one.
//
// Not thread-safe: the layer's DNS model serializes its use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/netaddr/netaddr.h"

namespace zivo::platform::iphlp::internal {

// "nameserver X" lines of `servers`, in order.
std::string ResolvConfText(const std::vector<base::IpAddr>& servers);

class ResolvConf {
 public:
  explicit ResolvConf(std::string path) : path_(std::move(path)) {}

  // The file becomes ResolvConfText(servers). The first Write (or the first after a Restore)
  // saves what the name held: a file (its content and permission bits), a symbolic link (as a
  // link, not what it points to), or nothing. The new file has the old one's permission bits, or
  // 0644, since every program resolving names reads it.
  base::Result<void> Write(const std::vector<base::IpAddr>& servers);
  // Puts back what the first Write found, removing the file when there was none; nothing when
  // nothing is held. On failure it stays held, so a later Restore tries again.
  base::Result<void> Restore();
  bool held() const { return held_; }

 private:
  enum class Kind { kNone, kFile, kLink };

  base::Result<void> Save();

  std::string path_;
  bool held_ = false;
  Kind kind_ = Kind::kNone;
  std::vector<std::uint8_t> content_;
  mode_t mode_ = 0644;
  std::string link_;  // the target of a link
};

}  // namespace zivo::platform::iphlp::internal
