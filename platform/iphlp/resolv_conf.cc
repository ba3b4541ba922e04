#include "platform/iphlp/resolv_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/base64/base64.h"
#include "base/fileio/fileio.h"
#include "base/json/json.h"

namespace zivo::platform::iphlp::internal {
namespace {

constexpr mode_t kReadableByAll = 0644;

}  // namespace

constexpr auto JsonFields(base::json::Tag<SavedLink>) {
  using base::json::Field;
  return base::json::Fields(Field("index", &SavedLink::index), Field("name", &SavedLink::name));
}

namespace {

// The saved state's file.
struct SavedState {
  std::string file;
  std::string kind;  // "none", "file", "link"
  int64_t mode = kReadableByAll;
  std::string content;  // base64
  std::string link;
  std::vector<SavedLink> links;
};
constexpr auto JsonFields(base::json::Tag<SavedState>) {
  using base::json::Field;
  return base::json::Fields(Field("file", &SavedState::file), Field("kind", &SavedState::kind),
                            Field("mode", &SavedState::mode),
                            Field("content", &SavedState::content),
                            Field("link", &SavedState::link), Field("links", &SavedState::links));
}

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

base::Result<void> ResolvConf::Keep(const std::vector<SavedLink>& links) {
  if (saved_.empty() || (held_ && links == kept_links_))
    return {};
  SavedState st{.file = path_,
                .kind = kind_ == Kind::kFile   ? "file"
                        : kind_ == Kind::kLink ? "link"
                                               : "none",
                .mode = mode_,
                .content = base::Base64Encode(content_),
                .link = link_,
                .links = links};
  const std::string text = ZIVO_TRY(base::json::Write(st));
  const std::string dir = saved_.substr(0, saved_.rfind('/'));
  if (!dir.empty())
    ZIVO_TRY(base::MakeDir(dir, 0700));
  ZIVO_TRY(Replace(saved_, text, 0600));
  kept_links_ = links;
  return {};
}

base::Result<void> ResolvConf::Write(const std::vector<base::IpAddr>& servers,
                                     const std::vector<SavedLink>& links) {
  if (!held_)
    ZIVO_TRY(Save());
  ZIVO_TRY(Keep(links));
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
  kept_links_.clear();
  if (!saved_.empty() && unlink(saved_.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::FromErrno("unlink " + saved_));
  return {};
}

base::Result<bool> RestoreSaved(
    const std::string& saved,
    const std::function<bool(int64_t index, const std::string& name)>& exists) {
  auto data = base::ReadFile(saved);
  if (!data) {
    if (base::IsNotExist(data.error()))
      return false;
    return base::Fail(data.error());
  }
  SavedState st;
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  if (auto read = base::json::Read(text, st); !read)
    return base::Fail(base::Wrap(read.error(), "read " + saved));
  for (const SavedLink& l : st.links) {
    if (exists(l.index, l.name))
      return false;
  }
  ResolvConf conf(st.file, saved);
  conf.held_ = true;
  conf.mode_ = static_cast<mode_t>(st.mode) & 07777;
  if (st.kind == "file") {
    conf.kind_ = ResolvConf::Kind::kFile;
    conf.content_ = ZIVO_TRY(base::Base64Decode(st.content));
  } else if (st.kind == "link") {
    conf.kind_ = ResolvConf::Kind::kLink;
    conf.link_ = st.link;
  } else if (st.kind == "none") {
    conf.kind_ = ResolvConf::Kind::kNone;
  } else {
    return base::Fail("read {}: unknown kind {}", saved, st.kind);
  }
  ZIVO_TRY(conf.Restore());
  return true;
}

}  // namespace zivo::platform::iphlp::internal
