#include "platform/iphlp/resolv_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "base/base64/base64.h"
#include "base/fileio/fileio.h"
#include "base/format/format.h"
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

// The saved state's file. JSON text carries only UTF-8, and a path is any bytes: `file` and
// `link` are for the reader's eyes (a byte that is not UTF-8 shows as U+FFFD), the base64 of the
// bytes beside them is what counts. States of older writers have only the text.
struct SavedState {
  std::string file;
  std::string file64;
  std::string kind;  // "none", "file", "link"
  int64_t mode = kReadableByAll;
  std::string content;  // base64
  std::string link;
  std::string link64;
  std::vector<SavedLink> links;
  std::string written;  // what the servers' writer put there; empty in older states
};
constexpr auto JsonFields(base::json::Tag<SavedState>) {
  using base::json::Field;
  return base::json::Fields(Field("file", &SavedState::file), Field("file64", &SavedState::file64),
                            Field("kind", &SavedState::kind), Field("mode", &SavedState::mode),
                            Field("content", &SavedState::content),
                            Field("link", &SavedState::link), Field("link64", &SavedState::link64),
                            Field("links", &SavedState::links),
                            Field("written", &SavedState::written));
}

std::string Base64Of(const std::string& bytes) {
  return base::Base64Encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The path a saved state names: its bytes, or the text of an older state, which the writer made
// U+FFFD of every byte that was not UTF-8: such a name is not the one saved, and nothing is
// put back to it.
base::Result<std::string> SavedPath(const std::string& text, const std::string& bytes,
                                    std::string_view what) {
  if (!bytes.empty()) {
    const std::vector<std::uint8_t> raw = ZIVO_TRY_WRAP(base::Base64Decode(bytes), what);
    return std::string(raw.begin(), raw.end());
  }
  if (text.find("\xef\xbf\xbd") != std::string::npos)
    return base::Fail("{}: {} may not be the name saved", what, base::Quote(text));
  return text;
}

base::Result<void> Replace(const std::string& path, const std::string& text, mode_t mode) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return base::ReplaceFile(path, {p, text.size()}, mode);
}

// A bound file cannot be renamed over: it gets the text in place. Readers may then see it short for
// a moment, which is what the system's own writers of such a file do too.
base::Result<void> WriteInPlace(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return base::Fail(base::FromErrno("open " + path));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return base::Fail(base::FromErrno(err, "write " + path));
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    const int err = errno;
    close(fd);
    return base::Fail(base::FromErrno(err, "fsync " + path));
  }
  close(fd);
  return {};
}

base::Result<void> Put(const std::string& path, const std::string& text, mode_t mode) {
  if (IsMountPoint(path))
    return WriteInPlace(path, text);
  return Replace(path, text, mode);
}

// The file a name stands for: the name itself, or the regular file its link leads to.
std::string Follow(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
    return path;
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), free);
  if (!real || stat(real.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return path;
  return real.get();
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
  const std::string file = Follow(path_);
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return base::Fail(base::FromErrno("lstat " + file));
    file_ = file;
    kind_ = Kind::kNone;
    mode_ = kReadableByAll;
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(file.c_str(), target.data(), target.size());
    if (n < 0)
      return base::Fail(base::FromErrno("readlink " + file));
    target.resize(static_cast<size_t>(n));
    file_ = file;
    kind_ = Kind::kLink;
    link_ = std::move(target);
    mode_ = kReadableByAll;
    return {};
  }
  if (!S_ISREG(st.st_mode))
    return base::Fail("{}: not a file", file);
  content_ = ZIVO_TRY(base::ReadFile(file));
  file_ = file;
  kind_ = Kind::kFile;
  mode_ = st.st_mode & 07777;
  return {};
}

base::Result<void> ResolvConf::Keep(const std::vector<SavedLink>& links, bool force) {
  if (saved_.empty() || (held_ && !force && links == kept_links_))
    return {};
  SavedState st{.file = file_,
                .file64 = Base64Of(file_),
                .kind = kind_ == Kind::kFile   ? "file"
                        : kind_ == Kind::kLink ? "link"
                                               : "none",
                .mode = mode_,
                .content = base::Base64Encode(content_),
                .link = link_,
                .link64 = link_.empty() ? "" : Base64Of(link_),
                .links = links,
                .written = written_};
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
  const std::string text = ResolvConfText(servers);
  std::string before = std::exchange(written_, text);
  if (auto kept = Keep(links, text != before); !kept) {
    written_ = std::move(before);
    return kept;
  }
  ZIVO_TRY(Put(file_, text, mode_));
  held_ = true;
  return {};
}

bool ResolvConf::Changed() const {
  if (!held_)
    return false;
  if (Follow(path_) != file_)
    return true;
  struct stat st {};
  if (lstat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return true;
  auto now = base::ReadFile(file_);
  return !now || std::string(now->begin(), now->end()) != written_;
}

base::Result<void> ResolvConf::Release() {
  if (!held_)
    return {};
  held_ = false;
  written_.clear();
  content_.clear();
  link_.clear();
  kept_links_.clear();
  if (!saved_.empty() && unlink(saved_.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::FromErrno("unlink " + saved_));
  return {};
}

base::Result<bool> ResolvConf::Reassert() {
  if (!Changed())
    return false;
  if (Follow(path_) != file_ && kind_ == Kind::kFile && file_ != path_) {
    // The name's link leads to another file now: the one it led to gets its own content back.
    // Where the name was the file itself, the system put its own link in its place (a resolver
    // manager taking over), and that link is followed, as at the first Write.
    (void)Put(file_, std::string(content_.begin(), content_.end()), mode_);
  }
  ZIVO_TRY(Save());
  ZIVO_TRY(Keep(kept_links_, true));
  ZIVO_TRY(Put(file_, written_, mode_));
  return true;
}

base::Result<void> ResolvConf::Restore() {
  if (!held_)
    return {};
  switch (kind_) {
    case Kind::kNone:
      if (unlink(file_.c_str()) != 0 && errno != ENOENT)
        return base::Fail(base::FromErrno("unlink " + file_));
      break;
    case Kind::kFile:
      ZIVO_TRY(Put(file_, std::string(content_.begin(), content_.end()), mode_));
      break;
    case Kind::kLink:
      ZIVO_TRY(ReplaceWithLink(file_, link_));
      break;
  }
  return Release();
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
  auto file = SavedPath(st.file, st.file64, "file");
  auto link = SavedPath(st.link, st.link64, "link");
  if (!file || !link) {
    // It cannot be put back, now or later; the error says where it was.
    if (unlink(saved.c_str()) != 0 && errno != ENOENT)
      return base::Fail(base::FromErrno("unlink " + saved));
    return base::Fail(base::Wrap(!file ? file.error() : link.error(), "read " + saved));
  }
  ResolvConf conf(*file, saved);
  if (!st.written.empty()) {
    // Written over by the system since (a network that came after the crash): that stays.
    auto now = base::ReadFile(*file);
    if (!now || std::string(now->begin(), now->end()) != st.written) {
      if (unlink(saved.c_str()) != 0 && errno != ENOENT)
        return base::Fail(base::FromErrno("unlink " + saved));
      return true;
    }
  }
  conf.held_ = true;
  conf.mode_ = static_cast<mode_t>(st.mode) & 07777;
  if (st.kind == "file") {
    conf.kind_ = ResolvConf::Kind::kFile;
    conf.content_ = ZIVO_TRY(base::Base64Decode(st.content));
  } else if (st.kind == "link") {
    conf.kind_ = ResolvConf::Kind::kLink;
    conf.link_ = *link;
  } else if (st.kind == "none") {
    conf.kind_ = ResolvConf::Kind::kNone;
  } else {
    return base::Fail("read {}: unknown kind {}", saved, st.kind);
  }
  ZIVO_TRY(conf.Restore());
  return true;
}

std::string DescribeResolvConf(const std::string& path) {
  std::string out = base::Quote(path);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return out + " is gone";
  if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<size_t>(n) : 0);
    out += " (a link to " + base::Quote(target) + ")";
  }
  std::ifstream in(path);
  if (!in)
    return out + " leads nowhere";
  std::string servers;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, server;
    if (words >> key >> server && key == "nameserver")
      servers += (servers.empty() ? "" : ", ") + server;
  }
  return out + (servers.empty() ? " holds no nameserver" : " holds nameserver " + servers);
}

bool AsksTheDaemon(const std::string& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, server;
    if (words >> key >> server && key == "nameserver" &&
        (server == "127.0.0.53" || server == "127.0.0.54"))
      return true;
  }
  return false;
}

bool IsMountPoint(const std::string& path, const std::string& mountinfo) {
  std::ifstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    // Fields are parted by one space each; the kernel escapes only space, tab, line feed and
    // backslash in a name, as a backslash and three octal digits, so any other byte (\r, \v,
    // \f) stands as it is.
    std::string_view rest = line;
    for (int i = 0; i < 4 && !rest.empty(); ++i) {
      const size_t space = rest.find(' ');
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    const std::string_view field = rest.substr(0, rest.find(' '));
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string point;
    for (size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
          octal(field[i + 3])) {
        point += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                   (field[i + 3] - '0'));
        i += 3;
      } else {
        point += field[i];
      }
    }
    if (!field.empty() && point == path)
      return true;
  }
  return false;
}

}  // namespace zivo::platform::iphlp::internal
