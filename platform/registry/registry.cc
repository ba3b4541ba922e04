/*
 * Serves a registry-style tree of keys and typed values from JSON hive files: the machine's, the
 * current user's, and profiles' hives mounted from home folders by LoadHive. Each public call
 * takes mu_, resolves its path through find into a Place, and acts on the Place's kind. Ordinary
 * keys are read from the hive's JSON. The profile list is built from password-database accounts.
 * The Run key is mapped to .desktop files in an autostart folder. A change holds the hive's
 * WriteLock from Load(true) until Save has replaced the file, so concurrent writers do not lose
 * each other's changes. Key and value names match without regard to ASCII case.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "base/fileio/config_home.h"
#include "base/fileio/fileio.h"
#include "base/fileio/remove.h"
#include "base/format/format.h"
#include "base/json/json.h"
#include "base/setting/setting.h"

namespace zivo::platform::registry {

const base::Error kErrNotFound("The system cannot find the file specified.", 2);
const base::Error kErrAccessDenied("Access is denied.", 5);

namespace {

using base::Fail;
using base::Result;
using nlohmann::json;

using Parts = std::vector<std::string>;

// Compared part by part with EqualFold, so a path naming these parts in any case reaches the
// profile list.
constexpr std::array<std::string_view, 5> kProfileList = {"SOFTWARE", "Microsoft", "Windows NT",
                                                          "CurrentVersion", "ProfileList"};
constexpr std::array<std::string_view, 5> kRunKey = {"Software", "Microsoft", "Windows",
                                                     "CurrentVersion", "Run"};
constexpr std::string_view kProfileImagePath = "ProfileImagePath";

// Folds ASCII only; every other byte, including each byte of a UTF-8 sequence, compares as it is.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string LowerText(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

// Empty parts are dropped: "\\A\\\\B\\" and "A\\B" both give {"A", "B"}, and "" gives no parts,
// which names a hive's root.
Parts Split(std::string_view path) {
  Parts parts;
  while (!path.empty()) {
    const size_t sep = path.find('\\');
    if (sep != 0)
      parts.emplace_back(path.substr(0, sep));
    if (sep == path.npos)
      break;
    path.remove_prefix(sep + 1);
  }
  return parts;
}

template <size_t N>
bool HasPrefix(const Parts& parts, size_t from, const std::array<std::string_view, N>& prefix) {
  // A path shorter than the prefix cannot match.
  if (parts.size() - from < N)
    return false;
  for (size_t i = 0; i < N; ++i) {
    if (!EqualFold(parts[from + i], prefix[i]))
      return false;
  }
  return true;
}

// The member of the object `obj` whose name equals `name` without regard to case.
json::iterator FindFold(json& obj, std::string_view name) {
  // A member that is not an object (null, array, string) has no members, so end() is returned.
  if (!obj.is_object())
    return obj.end();
  // An exact match is tried first, so if both "Run" and "run" are present, the one spelled as
  // asked wins; otherwise the scan returns the first fold-match in the object's key order.
  if (auto it = obj.find(name); it != obj.end())
    return it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name))
      return it;
  }
  return obj.end();
}

// The member that FindFold finds, made under `name` when there is none: a change goes where the
// reading looked, never beside it in another case.
json& Member(json& obj, std::string_view name) {
  if (auto it = FindFold(obj, name); it != obj.end())
    return *it;
  // Only reached when no member matches in any case, so the new member takes `name` exactly as
  // given.
  return obj[std::string(name)];
}

// A key of a hive: {"keys": {name: key}, "values": {name: {"type": ..., "data": ...}}}.
json* Child(json& key, std::string_view name) {
  // A child that exists but is not an object counts as missing, so Walk never descends into data
  // or a value object.
  auto keys = FindFold(key, "keys");
  if (keys == key.end())
    return nullptr;
  auto it = FindFold(*keys, name);
  return it == keys->end() || !it->is_object() ? nullptr : &*it;
}

json* Walk(json& root, const Parts& parts, size_t from) {
  json* cur = &root;
  // From `from` == parts.size() the root itself is returned; the first missing part ends the walk
  // with nullptr.
  for (size_t i = from; i < parts.size() && cur != nullptr; ++i)
    cur = Child(*cur, parts[i]);
  return cur;
}

// The value `name` of the key at `parts`, with the key's value object it stands in.
struct FoundValue {
  json* values;
  json::iterator it;
};
// The value's containing object is returned alongside the iterator so that DeleteValue can erase
// the value through it.
Result<FoundValue> FindValue(json& root, const Parts& parts, std::string_view name) {
  json* key = Walk(root, parts, 0);
  if (key == nullptr)
    return Fail(kErrNotFound);
  auto values = FindFold(*key, "values");
  if (values == key->end())
    return Fail(kErrNotFound);
  auto v = FindFold(*values, name);
  if (v == values->end())
    return Fail(kErrNotFound);
  return FoundValue{.values = &*values, .it = v};
}

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kString:
      return "REG_SZ";
    case Type::kExpandString:
      return "REG_EXPAND_SZ";
    case Type::kDword:
      return "REG_DWORD";
  }
  // Reached only for a value outside the enumerators.
  return "REG_SZ";
}

json Encode(const Value& v) {
  if (v.type == Type::kDword)
    return {{"type", TypeName(v.type)}, {"data", v.dword}};
  return {{"type", TypeName(v.type)}, {"data", v.text}};
}

Result<Value> Decode(const json& j, std::string_view name) {
  auto bad = [&] { return Fail("registry value {}: unknown type or data", name); };
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string() || !j.contains("data"))
    return bad();
  const std::string& t = j["type"].get_ref<const std::string&>();
  const json& d = j["data"];
  // The JSON layer reads a whole number as signed when it fits.
  if (t == "REG_DWORD" && d.is_number_integer()) {
    // Only 0..4294967295 fits whichever way the number was read: data -1 or 4294967296 falls
    // through to bad().
    const bool fits = d.is_number_unsigned()
                          ? d.get<uint64_t>() <= UINT32_MAX
                          : d.get<int64_t>() >= 0 && d.get<int64_t>() <= int64_t{UINT32_MAX};
    if (fits)
      return Value::Dword(static_cast<uint32_t>(d.get<int64_t>()));
  }
  if (t == "REG_SZ" && d.is_string())
    return Value::String(d.get<std::string>());
  if (t == "REG_EXPAND_SZ" && d.is_string())
    return Value::ExpandString(d.get<std::string>());
  return bad();
}

std::vector<Account> PasswdAccounts() {
  std::vector<Account> out;
  setpwent();
  // Each entry's strings are kept in this 16384-byte buffer. The loop ends at the first nonzero
  // return or null result.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  while (getpwent_r(&pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    out.push_back({.uid = pw.pw_uid, .home = pw.pw_dir != nullptr ? pw.pw_dir : ""});
  endpwent();
  return out;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a home that is a link to a folder counts as a folder.
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The profiles the list shows: SID -> home, in account order.
std::vector<std::pair<std::string, std::string>> Profiles(const Options& o) {
  std::vector<std::pair<std::string, std::string>> out;
  // With no accounts callback, the list is empty.
  if (!o.accounts)
    return out;
  for (const auto& a : o.accounts()) {
    // Uid 0 is always listed; any other account needs a uid of at least 1000 and a home that is an
    // existing folder.
    if (a.uid != 0 && (a.uid < 1000 || !IsFolder(a.home)))
      continue;
    std::string sid = ProfileSID(a.uid);
    // When two accounts share a uid, the first one's home is kept.
    if (std::none_of(out.begin(), out.end(), [&](const auto& p) { return p.first == sid; }))
      out.emplace_back(std::move(sid), a.home);
  }
  return out;
}

// "/proc/self/fd/N/<name>": the file `name` in the folder that `dir` holds open, whatever its path
// names by now. fileio opens the last element with O_NOFOLLOW.
std::string InDir(const base::Dir& dir, std::string_view name) {
  return "/proc/self/fd/" + std::to_string(dir.fd()) + "/" + std::string(name);
}

std::string DesktopFile(std::string_view value_name) {
  // "MyApp" gives "myapp.desktop", so value names that differ only in case share one file.
  return LowerText(value_name) + ".desktop";
}

bool ValidFileName(std::string_view name) {
  // The two-character view makes NUL one of the rejected characters along with '/'.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == name.npos;
}

// The Exec line of a desktop entry's [Desktop Entry] group.
std::string ExecOf(std::string_view text) {
  // For "[Other]\nExec=a\n[Desktop Entry]\r\nExec=b\r\n" the result is "b": CRs are stripped, and
  // Exec lines of other groups are skipped. The result is empty when no Exec line is found.
  bool in_entry = false;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    // The min covers a last line with no trailing newline.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (!line.empty() && line.front() == '[')
      in_entry = line == "[Desktop Entry]";
    else if (in_entry && line.starts_with("Exec="))
      return std::string(line.substr(5));
  }
  return "";
}

}  // namespace

// One hive file: the machine's, the current user's, or a profile's reached through its held
// folder.
struct Registry::Hive {
  std::string file;                 // for messages
  std::string machine_dir;          // the machine hive's folder; empty for the others
  std::string user_config;          // the current user's config folder; empty for the others
  std::optional<base::Dir> folder;  // a profile's <home>/.config/zivo
  std::string home;                 // a profile's home
  uid_t owner = 0;                  // a profile's: what files written for it belong to
  gid_t group = 0;
  std::function<void(std::string_view)> log;

  // The kind is set by which field is filled: `folder` for a profile, `user_config` for the
  // current user, neither for the machine.
  bool profile() const { return folder.has_value(); }
  bool current_user() const { return !user_config.empty(); }

  // The hive file's path as this process opens it.
  std::string path() const {
    // A profile's file is reached through its held folder descriptor; the other two through their
    // paths.
    if (profile())
      return InDir(*folder, kHiveFile);
    if (current_user())
      return user_config + "/zivo/" + std::string(kHiveFile);
    return machine_dir + "/machine.json";
  }

  // The current user's config folder, made (0700) when missing.
  Result<base::Dir> MakeUserConfig() const {
    if (auto made = base::MakeDir(user_config, 0700); !made)
      return Fail(base::Wrap(made.error(), "mkdir " + user_config));
    return base::Dir::Open(user_config);
  }

  // The folder that holds autostart: <home>/.config of a profile, the current user's folder.
  Result<base::Dir> ConfigDir() const {
    if (current_user())
      return base::Dir::Open(user_config);
    auto home_dir = ZIVO_TRY(base::Dir::Open(home));
    return home_dir.OpenBelow(kRoamingAppData);
  }

  // The hive's content. A damaged hive of the machine or the current user is moved to
  // "<file>.damaged" (logged once) and read as a fresh one, so that it does not fail every later
  // change; a profile's is only reported, and does not mount. `locked`: the caller holds
  // LockWrites, without which nobody moves a hive file.
  Result<json> Load(bool locked) const {
    auto bytes = base::ReadFile(path());
    // A missing hive reads as an empty one and is not damage.
    if (!bytes && base::IsNotExist(bytes.error()))
      return json::object();
    std::optional<base::Error> damage;
    if (!bytes) {
      damage = base::Wrap(bytes.error(), "hive " + file);
    } else {
      // Through the JSON layer's depth bound: every change writes the hive back by recursion,
      // which a hive nested without bound would take past the stack.
      json j;
      const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      auto read = base::json::Read(text, j);
      if (read && j.is_object())
        return j;
      if (!read && read.error().Text().find("depth") != std::string::npos)
        damage = base::Error(fmt::format("hive {}: {}", file, read.error().Text()));
      else
        damage = base::Error(fmt::format("hive {}: not a JSON object", file));
    }
    // A profile's hive is never moved aside: the error stops it from mounting, or stops the
    // change.
    if (profile())
      return Fail(*damage);
    // The file is read again under the lock, so it is moved aside only if it is still damaged once
    // other writers are done with it.
    if (!locked) {
      auto held = ZIVO_TRY(LockWrites());
      return Load(true);
    }
    const std::string aside = path() + ".damaged";
    if (auto kept = KeepAside(aside); !kept)
      return Fail(base::Join({*damage, kept.error()}));
    if (log)
      log(fmt::format("registry: {}; kept as {}, starting afresh", damage->Text(), aside));
    return json::object();
  }

  // Moves the hive file to `aside`, over an earlier damaged copy of either kind (a file, or a
  // folder that stood in the hive's place).
  Result<void> KeepAside(const std::string& aside) const {
    // Both names are resolved in one open folder, so the rename stays within it; the slash is
    // always found because path() always contains one.
    const std::string from = path();
    const size_t slash = from.rfind('/');
    auto dir = ZIVO_TRY(base::Dir::Open(from.substr(0, slash)));
    const std::string name = aside.substr(aside.rfind('/') + 1);
    // A previous ".damaged" copy, whether a file or a folder, is cleared first; its absence is not
    // an error.
    if (auto gone = dir.RemoveAll(name); !gone && !base::IsNotExist(gone.error()))
      return Fail(gone.error());
    if (renameat(dir.fd(), from.c_str() + slash + 1, dir.fd(), name.c_str()) != 0)
      return Fail(base::FromErrno("rename " + file + " " + aside));
    return {};
  }

  Result<void> Save(const json& j) const {
    // Text that is not UTF-8 (a name or value given so) is written as U+FFFD, never thrown over.
    const std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The config folder and its zivo folder are made 0700 and the hive 0600, private to the user;
    // the machine's folder is made 0755 and its file 0644.
    if (current_user()) {
      ZIVO_TRY(MakeUserConfig());
      const std::string folder_path = user_config + "/zivo";
      if (auto made = base::MakeDir(folder_path, 0700); !made)
        return Fail(base::Wrap(made.error(), "mkdir " + folder_path));
      ZIVO_TRY_WRAP(base::ReplaceFile(path(), data, 0600), "hive " + file);
      return {};
    }
    if (!profile()) {
      if (auto made = base::MakeDir(machine_dir, 0755); !made)
        return Fail(base::Wrap(made.error(), "mkdir " + machine_dir));
      ZIVO_TRY_WRAP(base::ReplaceFile(path(), data, 0644), "hive " + file);
      return {};
    }
    ZIVO_TRY_WRAP(base::ReplaceFile(path(), data, 0600), "hive " + file);
    // Root's write replaces the file, so ownership is restored to the uid and gid the hive file
    // had when it was mounted.
    return KeepOwner(*folder, kHiveFile);
  }

  // Held from before a change reads the hive until its file is replaced, so that two processes
  // changing one hive never lose a change: an exclusive lock on the machine's lock file (root's
  // alone, 0600) or on the profile's folder. The profile's user can hold that one too, so the wait
  // is bounded.
  class WriteLock {
   public:
    explicit WriteLock(int fd, bool owned) : fd_(fd), owned_(owned) {}
    // The moved-from lock gets fd -1, so only one destructor unlocks and closes.
    WriteLock(WriteLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), owned_(o.owned_) {}
    WriteLock& operator=(WriteLock&&) = delete;
    ~WriteLock() {
      if (fd_ < 0)
        return;
      flock(fd_, LOCK_UN);
      // A profile's descriptor belongs to its base::Dir and is only unlocked, not closed.
      if (owned_)
        close(fd_);
    }

   private:
    int fd_;
    bool owned_;
  };

  Result<WriteLock> LockWrites() const {
    int fd;
    bool owned = false;
    std::string what;
    if (profile()) {
      fd = folder->fd();
      what = folder->path();
    } else if (current_user()) {
      // The user's own folder: the machine's lock file is root's and out of a user's reach.
      ZIVO_TRY(MakeUserConfig());
      what = user_config + "/zivo";
      if (auto made = base::MakeDir(what, 0700); !made)
        return Fail(base::Wrap(made.error(), "mkdir " + what));
      // flock works on a folder descriptor, so the folder itself serves as the lock and no lock
      // file is needed in it.
      fd = open(what.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0)
        return Fail(base::Wrap(base::FromErrno("open " + what), "hive " + file));
      owned = true;
    } else {
      if (auto made = base::MakeDir(machine_dir, 0755); !made)
        return Fail(base::Wrap(made.error(), "mkdir " + machine_dir));
      what = machine_dir + "/machine.lock";
      fd = open(what.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0)
        return Fail(base::Wrap(base::FromErrno("open " + what), "hive " + file));
      owned = true;
    }
    // Made before the wait, so each early return below still closes an owned descriptor.
    WriteLock held(fd, owned);
    constexpr auto kLimit = std::chrono::seconds(10);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    // Pauses grow 100, 200, 400, 800, 1600, 3200 µs, then stay at 5 ms until the 10 s deadline.
    auto pause = std::chrono::microseconds(100);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // A signal during flock retries at once without a pause.
      if (errno == EINTR)
        continue;
      if (errno != EWOULDBLOCK)
        return Fail(base::Wrap(base::FromErrno("flock " + what), "hive " + file));
      if (std::chrono::steady_clock::now() >= deadline)
        return Fail("hive {}: still locked by another writer after {}", file,
                    base::FormatDuration(kLimit));
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
    return held;
  }

  // Files root writes for a profile stay the user's.
  Result<void> KeepOwner(const base::Dir& dir, std::string_view name) const {
    const std::string n(name);
    // O_NOFOLLOW keeps a symlink put in the file's place from redirecting the chown.
    const int fd = openat(dir.fd(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return Fail(base::FromErrno("open " + dir.path() + "/" + n));
    struct stat st {};
    Result<void> r;
    if (fstat(fd, &st) != 0)
      r = Fail(base::FromErrno("stat " + dir.path() + "/" + n));
    else if ((st.st_uid != owner || st.st_gid != group) && fchown(fd, owner, group) != 0)
      r = Fail(base::FromErrno("chown " + dir.path() + "/" + n));
    close(fd);
    return r;
  }

  // The Run view's folder; a folder that does not open (a link among them) is a key that does not
  // open.
  Result<base::Dir> Autostart() const {
    // Any failure to open either folder maps to kErrNotFound, so callers see a missing key, not an
    // I/O error.
    auto config = ConfigDir();
    if (!config)
      return Fail(kErrNotFound);
    auto dir = config->OpenBelow("autostart");
    if (!dir)
      return Fail(kErrNotFound);
    return dir;
  }
};

// Where a path leads.
struct Registry::Place {
  // kKey is a key in a hive's JSON. kProfileList and kProfile are built from accounts. kRun is
  // backed by the autostart folder.
  enum Kind { kKey, kProfileList, kProfile, kRun };
  Kind kind = kKey;
  Hive* hive = nullptr;
  Parts parts;       // the key's path inside the hive
  std::string home;  // kProfile: the profile's home
};

std::string ProfileSID(uid_t uid) {
  // Uid 1000 gives "S-1-5-21-0-0-0-1000".
  return uid == 0 ? "S-1-5-18" : "S-1-5-21-0-0-0-" + std::to_string(uid);
}

// "%HOME%/x" expands HOME. With A unset, "a%A%b%HOME%" gives "a%A" and then goes on from
// "%b%HOME%": "%b" stays the same way, and HOME is expanded. An unmatched "%" stays as it is.
std::string ExpandEnvironment(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t open = text.find('%');
    const size_t close = open == text.npos ? text.npos : text.find('%', open + 1);
    if (close == text.npos) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, open));
    const std::string name(text.substr(open + 1, close - open - 1));
    // "%%" names nothing and is copied as it stands.
    const std::optional<std::string> v = name.empty() ? std::nullopt : base::Setting(name.c_str());
    if (v) {
      out.append(*v);
      text.remove_prefix(close + 1);
    } else {
      // Not a variable: the first "%" stays, and the second may open the next name.
      out.append(text.substr(open, close - open));
      text.remove_prefix(close);
    }
  }
  return out;
}

Options DefaultOptions() {
  // ZIVO_PROGRAMDATA, when set, replaces /var/lib as the parent of the machine's hive folder.
  const std::string root = base::Setting("ZIVO_PROGRAMDATA").value_or("/var/lib");
  return {.machine_dir = root + "/zivo-registry",
          .accounts = PasswdAccounts,
          .user_config = base::UserConfigHome(),
          .log = [](std::string_view line) {
            // A string_view need not end in NUL, so its length is passed with %.*s.
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
          }};
}

Registry::Registry(Options options) : options_(std::move(options)) {
  machine_ = std::make_unique<Hive>();
  machine_->machine_dir = options_.machine_dir;
  machine_->file = options_.machine_dir + "/machine.json";
  machine_->log = options_.log;
  // Without a user config folder, no current-user hive exists, and find reports kErrNotFound for
  // that root.
  if (!options_.user_config.empty()) {
    current_user_ = std::make_unique<Hive>();
    current_user_->user_config = options_.user_config;
    current_user_->file = options_.user_config + "/zivo/" + std::string(kHiveFile);
    current_user_->owner = geteuid();
    current_user_->group = getegid();
    current_user_->log = options_.log;
  }
}

// The machine's and current user's hive files and the current user's autostart files for
// `run_values` are passed to base::RemoveStaleTemp; mounted profiles' hives are not. Failures are
// only logged.
void Registry::RemoveStaleTemps(std::span<const std::string_view> run_values) {
  std::lock_guard lock(mu_);
  std::vector<std::string> files = {machine_->path()};
  if (current_user_) {
    files.push_back(current_user_->path());
    for (std::string_view name : run_values) {
      // Invalid names are skipped, since they could not name a file in the autostart folder.
      if (ValidFileName(name))
        files.push_back(options_.user_config + "/autostart/" + DesktopFile(name));
    }
  }
  for (const std::string& f : files) {
    if (auto removed = base::RemoveStaleTemp(f); !removed && options_.log)
      options_.log(fmt::format("registry: {}", removed.error().Text()));
  }
}

Registry::~Registry() = default;

// True only for a regular hive file in the hive folder below `home`; a symlink in its place does
// not count.
bool Registry::HasHive(const std::string& home) {
  auto dir = base::Dir::Open(home);
  if (!dir)
    return false;
  auto folder = dir->OpenBelow(kHiveFolder);
  if (!folder)
    return false;
  struct stat st {};
  return fstatat(folder->fd(), std::string(kHiveFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

Result<Registry::Place> Registry::find(Root root, std::string_view path) {
  Parts parts = Split(path);
  Place place;
  if (root == Root::kLocalMachine) {
    place.hive = machine_.get();
    // A path with one part beyond the list names a profile by its SID, in any case; a deeper path
    // is not found.
    if (HasPrefix(parts, 0, kProfileList)) {
      if (parts.size() == kProfileList.size()) {
        place.kind = Place::kProfileList;
        return place;
      }
      if (parts.size() > kProfileList.size() + 1)
        return Fail(kErrNotFound);
      for (auto& [sid, home] : Profiles(options_)) {
        if (EqualFold(sid, parts.back())) {
          place.kind = Place::kProfile;
          place.home = home;
          return place;
        }
      }
      return Fail(kErrNotFound);
    }
    place.parts = std::move(parts);
    return place;
  }
  // An exact Run path becomes the Run view; a longer path below it stays an ordinary key of the
  // hive.
  if (root == Root::kCurrentUser) {
    if (!current_user_)
      return Fail(kErrNotFound);
    place.hive = current_user_.get();
    if (parts.size() == kRunKey.size() && HasPrefix(parts, 0, kRunKey))
      place.kind = Place::kRun;
    place.parts = std::move(parts);
    return place;
  }
  // With any other root, the first part names a mounted hive, looked up in lower case; an empty
  // path names no hive.
  if (parts.empty())
    return Fail(kErrAccessDenied);
  auto it = users_.find(LowerText(parts.front()));
  if (it == users_.end())
    return Fail(kErrNotFound);
  place.hive = it->second.get();
  // The hive's name is dropped, so the rest is the path inside that hive.
  parts.erase(parts.begin());
  if (parts.size() == kRunKey.size() && HasPrefix(parts, 0, kRunKey))
    place.kind = Place::kRun;
  place.parts = std::move(parts);
  return place;
}

Result<void> Registry::OpenKey(Root root, std::string_view path) {
  std::lock_guard lock(mu_);
  auto place = ZIVO_TRY(find(root, path));
  switch (place.kind) {
    // The profile list and each profile always open.
    case Place::kProfileList:
    case Place::kProfile:
      return {};
    case Place::kRun:
      ZIVO_TRY(place.hive->Autostart());
      return {};
    case Place::kKey:
      break;
  }
  // An unlocked Load is enough here, since nothing is written back, except when a damaged hive is
  // moved aside, for which Load takes the lock itself.
  json j = ZIVO_TRY(place.hive->Load(false));
  if (Walk(j, place.parts, 0) == nullptr)
    return Fail(kErrNotFound);
  return {};
}

// Returns whether the key already existed; missing keys along the path are made too.
Result<bool> Registry::CreateKey(Root root, std::string_view path) {
  std::lock_guard lock(mu_);
  auto place = ZIVO_TRY(find(root, path));
  switch (place.kind) {
    case Place::kProfileList:
    case Place::kProfile:
      return true;
    case Place::kRun: {
      // An autostart folder that opens counts as an existing key.
      if (place.hive->Autostart())
        return true;
      auto config = ZIVO_TRY(place.hive->current_user() ? place.hive->MakeUserConfig()
                                                        : place.hive->ConfigDir());
      // A folder made meanwhile by someone else (EEXIST) also counts as made.
      if (mkdirat(config.fd(), "autostart", 0755) != 0 && errno != EEXIST)
        return Fail(base::FromErrno("mkdir " + config.path() + "/autostart"));
      // For a profile, root made the folder, so ownership is given to the user.
      ZIVO_TRY(place.hive->KeepOwner(config, "autostart"));
      return false;
    }
    case Place::kKey:
      break;
  }
  auto held = ZIVO_TRY(place.hive->LockWrites());
  json j = ZIVO_TRY(place.hive->Load(true));
  json* cur = &j;
  bool existed = true;
  for (const auto& part : place.parts) {
    if (json* next = Child(*cur, part)) {
      cur = next;
      continue;
    }
    existed = false;
    // A missing or non-object "keys" member is replaced by an empty object before the child is
    // added.
    json& keys = Member(*cur, "keys");
    if (!keys.is_object())
      keys = json::object();
    // Member reuses a fold-matching name, so a non-object member under the child's name is
    // overwritten in place instead of getting a second, differently cased member.
    cur = &(Member(keys, part) = json::object());
  }
  // Nothing is written when the whole path existed.
  if (!existed)
    ZIVO_TRY(place.hive->Save(j));
  return existed;
}

Result<std::vector<std::string>> Registry::SubKeys(Root root, std::string_view path) {
  std::lock_guard lock(mu_);
  auto place = ZIVO_TRY(find(root, path));
  std::vector<std::string> out;
  switch (place.kind) {
    case Place::kProfileList:
      for (auto& [sid, home] : Profiles(options_))
        out.push_back(sid);
      return out;
    case Place::kProfile:
      return out;
    case Place::kRun:
      // The Run view lists no subkeys, but the autostart folder must still open.
      if (!place.hive->Autostart())
        return Fail(kErrNotFound);
      return out;
    case Place::kKey:
      break;
  }
  json j = ZIVO_TRY(place.hive->Load(false));
  json* key = Walk(j, place.parts, 0);
  if (key == nullptr)
    return Fail(kErrNotFound);
  // Names are listed as stored, in the object's key order.
  if (auto keys = FindFold(*key, "keys"); keys != key->end() && keys->is_object()) {
    for (auto it = keys->begin(); it != keys->end(); ++it)
      out.push_back(it.key());
  }
  return out;
}

Result<Value> Registry::GetValue(Root root, std::string_view path, std::string_view name) {
  std::lock_guard lock(mu_);
  auto place = ZIVO_TRY(find(root, path));
  switch (place.kind) {
    case Place::kProfileList:
      return Fail(kErrNotFound);
    case Place::kProfile:
      // A profile has only ProfileImagePath, whose data is its home.
      if (!EqualFold(name, kProfileImagePath))
        return Fail(kErrNotFound);
      return Value::ExpandString(place.home);
    case Place::kRun: {
      auto dir = ZIVO_TRY(place.hive->Autostart());
      if (!ValidFileName(name))
        return Fail(kErrNotFound);
      // The value is the Exec line of the .desktop file named after the lower-cased value name;
      // empty when the file has none.
      auto bytes = base::ReadFile(InDir(dir, DesktopFile(name)));
      if (!bytes) {
        if (base::IsNotExist(bytes.error()))
          return Fail(kErrNotFound);
        return Fail(bytes.error());
      }
      return Value::String(
          ExecOf(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
    }
    case Place::kKey:
      break;
  }
  // A value with an unknown type or bad data fails in Decode with its name.
  json j = ZIVO_TRY(place.hive->Load(false));
  const FoundValue found = ZIVO_TRY(FindValue(j, place.parts, name));
  return Decode(*found.it, name);
}

Result<void> Registry::SetValue(Root root, std::string_view path, std::string_view name,
                                const Value& value) {
  std::lock_guard lock(mu_);
  auto place = ZIVO_TRY(find(root, path));
  switch (place.kind) {
    case Place::kProfileList:
    case Place::kProfile:
      return Fail(kErrAccessDenied);
    case Place::kRun: {
      auto dir = ZIVO_TRY(place.hive->Autostart());
      // Newlines, CRs and NULs are refused because they would break the single Exec line written
      // below; only text types can be stored.
      if (!ValidFileName(name) || value.type == Type::kDword ||
          value.text.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
        return Fail(kErrAccessDenied);
      }
      // The Name line keeps the value's case, while the file name is lower-cased.
      const std::string entry = "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
                                "\nExec=" + value.text + "\n";
      const std::string file = DesktopFile(name);
      ZIVO_TRY(base::ReplaceFile(
          InDir(dir, file), std::span(reinterpret_cast<const uint8_t*>(entry.data()), entry.size()),
          0644));
      // A profile's file belongs to its user even though root wrote it.
      return place.hive->KeepOwner(dir, file);
    }
    case Place::kKey:
      break;
  }
  auto held = ZIVO_TRY(place.hive->LockWrites());
  json j = ZIVO_TRY(place.hive->Load(true));
  json* key = Walk(j, place.parts, 0);
  // The key must already exist; SetValue does not create it.
  if (key == nullptr)
    return Fail(kErrNotFound);
  // A missing or non-object "values" member is replaced by an empty object.
  json& values = Member(*key, "values");
  if (!values.is_object())
    values = json::object();
  Member(values, name) = Encode(value);
  return place.hive->Save(j);
}

Result<void> Registry::DeleteValue(Root root, std::string_view path, std::string_view name) {
  std::lock_guard lock(mu_);
  auto place = ZIVO_TRY(find(root, path));
  switch (place.kind) {
    case Place::kProfileList:
    case Place::kProfile:
      return Fail(kErrAccessDenied);
    case Place::kRun: {
      auto dir = ZIVO_TRY(place.hive->Autostart());
      if (!ValidFileName(name))
        return Fail(kErrNotFound);
      const std::string file = DesktopFile(name);
      // Deleting a missing file returns kErrNotFound.
      if (unlinkat(dir.fd(), file.c_str(), 0) != 0) {
        if (errno == ENOENT)
          return Fail(kErrNotFound);
        return Fail(base::FromErrno("unlinkat " + dir.path() + "/" + file));
      }
      return {};
    }
    case Place::kKey:
      break;
  }
  auto held = ZIVO_TRY(place.hive->LockWrites());
  json j = ZIVO_TRY(place.hive->Load(true));
  // The value's iterator comes from this copy of the hive, which is then erased from and saved.
  const FoundValue found = ZIVO_TRY(FindValue(j, place.parts, name));
  found.values->erase(found.it);
  return place.hive->Save(j);
}

Result<void> Registry::DeleteTree(Root root, std::string_view path) {
  std::lock_guard lock(mu_);
  auto place = ZIVO_TRY(find(root, path));
  // Only ordinary keys can be deleted; the profile list and the Run view cannot.
  if (place.kind != Place::kKey)
    return Fail(kErrAccessDenied);
  auto held = ZIVO_TRY(place.hive->LockWrites());
  json j = ZIVO_TRY(place.hive->Load(true));
  // An empty path names the hive's root, which is emptied, not removed.
  if (place.parts.empty()) {
    j = json::object();
    return place.hive->Save(j);
  }
  // The key is erased from its parent's "keys", together with all its subkeys and values.
  Parts parent(place.parts.begin(), place.parts.end() - 1);
  json* key = Walk(j, parent, 0);
  if (key == nullptr)
    return Fail(kErrNotFound);
  auto keys = FindFold(*key, "keys");
  if (keys == key->end())
    return Fail(kErrNotFound);
  auto it = FindFold(*keys, place.parts.back());
  if (it == keys->end())
    return Fail(kErrNotFound);
  keys->erase(it);
  return place.hive->Save(j);
}

// Mounts the hive in `home`'s hive folder under the lower-cased `name`, as the first part of paths
// outside the machine and current-user roots.
Result<void> Registry::LoadHive(std::string_view name, const std::string& home) {
  std::lock_guard lock(mu_);
  const std::string key = LowerText(name);
  // A name with a backslash could not be reached, since find takes the first path part as the
  // hive's name.
  if (key.empty() || key.find('\\') != key.npos)
    return Fail(kErrAccessDenied);
  if (users_.contains(key))
    return Fail("hive {} is loaded already", name);
  auto home_dir = ZIVO_TRY(base::Dir::Open(home));
  auto folder = home_dir.OpenBelow(kHiveFolder);
  if (!folder) {
    if (base::IsNotExist(folder.error()))
      return Fail(kErrNotFound);
    return Fail(folder.error());
  }
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a symlink fail the regular-file test below.
  if (fstatat(folder->fd(), std::string(kHiveFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return Fail(kErrNotFound);
    return Fail(base::FromErrno("stat " + folder->path() + "/" + std::string(kHiveFile)));
  }
  if (!S_ISREG(st.st_mode))
    return Fail("hive {}/{}: not a file", folder->path(), kHiveFile);
  auto hive = std::make_unique<Hive>();
  hive->file = folder->path() + "/" + std::string(kHiveFile);
  hive->home = home;
  // Later saves give the file back to whoever owns it now, through KeepOwner.
  hive->owner = st.st_uid;
  hive->group = st.st_gid;
  hive->folder.emplace(std::move(*folder));
  // A hive that does not read does not mount, as a damaged hive file does not load.
  ZIVO_TRY(hive->Load(false));
  // The hive keeps its folder's descriptor, so later reads and writes use the folder opened here,
  // whatever its path names later.
  users_.emplace(key, std::move(hive));
  return {};
}

void Registry::UnloadHive(std::string_view name) {
  std::lock_guard lock(mu_);
  // Removing a name that is not mounted does nothing.
  users_.erase(LowerText(name));
}

}  // namespace zivo::platform::registry
