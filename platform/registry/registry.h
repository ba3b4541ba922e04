// The registry, as the service's install and clean-up and the desktop program use it: keys under
// HKEY_LOCAL_MACHINE, HKEY_USERS and HKEY_CURRENT_USER, string, expandable-string and DWORD values,
// deletion of values and whole trees, and hives loaded under HKEY_USERS.
//
// Linux forms:
//  - A hive is a JSON file, replaced whole at every change (fileio's ReplaceFile), so a reader
//    sees it before or after a change, never half of one.
//  - HKEY_LOCAL_MACHINE is <machine dir>/machine.json; the folder is "$ZIVO_PROGRAMDATA/
//    zivo-registry" (default /var/lib), made at the first change.
//  - Its key SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList is a view over the local
//    accounts, which cannot be changed: an account with uid >= 1000 whose home is a folder is
//    "S-1-5-21-0-0-0-<uid>", root is "S-1-5-18", each with "ProfileImagePath" (expandable) = home.
//  - A profile's hive is <home>/.config/zivo/registry.json; HKEY_USERS holds only the hives that
//    LoadHive mounted. In a profile's hive the key Software\Microsoft\Windows\CurrentVersion\Run
//    is a view onto <home>/.config/autostart: its value "Zivo" is the file zivo.desktop there
//    (the lower-case name and ".desktop"), whose Exec line is the value's text.
//  - HKEY_CURRENT_USER is the running user's hive in the desktop program's folder
//    ($ZIVO_CONFIG_HOME, by default <home>/.config, so the profile hive that the clean-up loads),
//    with the same Run view onto the folder's autostart.
//  - Everything below a profile's home is reached one folder at a time without following a link
//    (base::Dir), because the user owns those folders and root acts on them; files written into
//    them keep the owner of the hive file.
//
//  - A hive file of the machine or the current user that is not a JSON object (torn by a disk
//    fault, a folder in its place) or nests deeper than the JSON layer reads (base/json) is moved
//    to "<file>.damaged" at its next use, over an earlier damaged copy of either kind, logged once,
//    and the hive starts afresh; a profile's damaged hive is an error and does not mount.
//
// Paths are "\"-separated; key and value names, and a key's members "keys" and "values", match
// without regard to ASCII case and keep the case they were made with: a change writes through the
// member the reading found. Errors the callers act on are the sentinels below (Is()).
//
// One Registry may be used from any thread: a lock serializes its calls. A change holds an
// exclusive lock of its hive from reading it to replacing it, so changes of several processes to
// one hive run one after another and none is lost; a lock another process holds is waited for
// 10 s at most ("hive X: still locked by another writer after 10s").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace zivo::platform::registry {

// A key or value that is not there (ERROR_FILE_NOT_FOUND, code 2).
extern const base::Error kErrNotFound;
// A change to a view that cannot be changed (ERROR_ACCESS_DENIED, code 5).
extern const base::Error kErrAccessDenied;

enum class Root { kLocalMachine, kUsers, kCurrentUser };

enum class Type : uint32_t { kString = 1, kExpandString = 2, kDword = 4 };

struct Value {
  Type type = Type::kString;
  std::string text;    // kString, kExpandString
  uint32_t dword = 0;  // kDword

  static Value String(std::string s) { return {.type = Type::kString, .text = std::move(s)}; }
  static Value ExpandString(std::string s) {
    return {.type = Type::kExpandString, .text = std::move(s)};
  }
  static Value Dword(uint32_t v) { return {.type = Type::kDword, .dword = v}; }
  bool operator==(const Value&) const = default;
};

// A local account as the profile list sees it.
struct Account {
  uid_t uid = 0;
  std::string home;
};

struct Options {
  std::string machine_dir;
  // The accounts of this machine, asked at every read of the profile list.
  std::function<std::vector<Account>()> accounts;
  // HKEY_CURRENT_USER's folder: the hive <it>/zivo/registry.json (the folder 0700, the file 0600,
  // both made at the first change), its Run key the view onto <it>/autostart. Empty: the root
  // holds no key.
  std::string user_config;
  // Hears of a hive kept aside as damaged and of the clean-up's failures; none: silence.
  std::function<void(std::string_view)> log;
};

// "$ZIVO_PROGRAMDATA/zivo-registry" and base::UserConfigHome() (both read now), the accounts of
// the password database, and standard error for the log.
Options DefaultOptions();

// The profile list's name of an account: "S-1-5-18" for root, else "S-1-5-21-0-0-0-<uid>".
std::string ProfileSID(uid_t uid);

// `text` with each %NAME% replaced by the environment variable NAME; a name that is not set, and
// a lone "%", stay as they are.
std::string ExpandEnvironment(std::string_view text);

class Registry {
 public:
  explicit Registry(Options options = DefaultOptions());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // None when the key exists; kErrNotFound otherwise.
  base::Result<void> OpenKey(Root root, std::string_view path);
  // Makes the key and its missing parents; true when it existed already.
  base::Result<bool> CreateKey(Root root, std::string_view path);
  // The names of the key's subkeys.
  base::Result<std::vector<std::string>> SubKeys(Root root, std::string_view path);

  base::Result<Value> GetValue(Root root, std::string_view path, std::string_view name);
  // The key must exist.
  base::Result<void> SetValue(Root root, std::string_view path, std::string_view name,
                              const Value& value);
  // kErrNotFound when the key or the value is not there.
  base::Result<void> DeleteValue(Root root, std::string_view path, std::string_view name);
  // Deletes the key with everything below it; kErrNotFound when it is not there. The Run view's
  // files are not touched by the deletion of a key above it.
  base::Result<void> DeleteTree(Root root, std::string_view path);

  // Mounts the hive of the profile whose folder is `home` as HKEY_USERS\<name>. kErrNotFound when
  // the profile has no hive file; an error when `name` is mounted already.
  base::Result<void> LoadHive(std::string_view name, const std::string& home);
  // Unmounts it; nothing when it is not mounted.
  void UnloadHive(std::string_view name);

  // Whether the profile at `home` has a hive file (no link followed below `home`).
  static bool HasHive(const std::string& home);

  // At a program's start: removes the temporary files that a crash left beside the machine's
  // hive, the current user's and the current user's Run values `run_values`. Failures are logged.
  void RemoveStaleTemps(std::span<const std::string_view> run_values = {});

 private:
  struct Hive;
  struct Place;

  // With mu_ held.
  base::Result<Place> find(Root root, std::string_view path);

  const Options options_;
  std::mutex mu_;
  std::unique_ptr<Hive> machine_;
  std::unique_ptr<Hive> current_user_;  // none without Options::user_config
  std::map<std::string, std::unique_ptr<Hive>, std::less<>> users_;  // key: lower-case name
};

// Where a profile keeps the desktop program's files, relative to its home. The program and the
// clean-up use the same places.
inline constexpr std::string_view kHiveFolder = ".config/zivo";
inline constexpr std::string_view kHiveFile = "registry.json";
inline constexpr std::string_view kAutostartFolder = ".config/autostart";
inline constexpr std::string_view kRoamingAppData = ".config";     // "AppData\Roaming"
inline constexpr std::string_view kLocalAppData = ".local/share";  // "AppData\Local"

}  // namespace zivo::platform::registry
