#include "platform/iphlp/resolv_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fileio/fileio.h"

namespace zivo::platform::iphlp::internal {
namespace {

constexpr mode_t kReadableByAll = 0644;

base::Result<void> Replace(const std::string& path, const std::string& text, mode_t mode) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return base::ReplaceFile(path, {p, text.size()}, mode);
}

// Puts a link to `target` in the place of `path` in one step: made beside it, then renamed over.
base::Result<void> ReplaceWithLink(const std::string& path, const std::string& target) {
  const std::string tmp = path + ".link.tmp";
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::FromErrno("unlink " + tmp));
  if (symlink(target.c_str(), tmp.c_str()) != 0)
    return base::Fail(base::FromErrno("symlink " + tmp));
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return base::Fail(base::FromErrno(err, "rename " + tmp + " " + path));
  }
  return {};
}

}  // namespace

std::string ResolvConfText(const std::vector<base::IpAddr>& servers) {
  std::string text;
  for (const base::IpAddr& s : servers)
    text += "nameserver " + s.ToString() + "\n";
  return text;
}

base::Result<void> ResolvConf::Save() {
  struct stat st {};
  if (lstat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return base::Fail(base::FromErrno("lstat " + path_));
    kind_ = Kind::kNone;
    mode_ = kReadableByAll;
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(path_.c_str(), target.data(), target.size());
    if (n < 0)
      return base::Fail(base::FromErrno("readlink " + path_));
    target.resize(static_cast<size_t>(n));
    kind_ = Kind::kLink;
    link_ = std::move(target);
    mode_ = kReadableByAll;
    return {};
  }
  if (!S_ISREG(st.st_mode))
    return base::Fail("{}: not a file", path_);
  content_ = ZIVO_TRY(base::ReadFile(path_));
  kind_ = Kind::kFile;
  mode_ = st.st_mode & 07777;
  return {};
}

base::Result<void> ResolvConf::Write(const std::vector<base::IpAddr>& servers) {
  if (!held_)
    ZIVO_TRY(Save());
  ZIVO_TRY(Replace(path_, ResolvConfText(servers), mode_));
  held_ = true;
  return {};
}

base::Result<void> ResolvConf::Restore() {
  if (!held_)
    return {};
  switch (kind_) {
    case Kind::kNone:
      if (unlink(path_.c_str()) != 0 && errno != ENOENT)
        return base::Fail(base::FromErrno("unlink " + path_));
      break;
    case Kind::kFile:
      ZIVO_TRY(base::ReplaceFile(path_, content_, mode_));
      break;
    case Kind::kLink:
      ZIVO_TRY(ReplaceWithLink(path_, link_));
      break;
  }
  held_ = false;
  content_.clear();
  link_.clear();
  return {};
}

}  // namespace zivo::platform::iphlp::internal
