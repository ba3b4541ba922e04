/*
 * Loads, holds and saves the per-user preference map. Open builds the store, creates missing
 * folders, clears a leftover temporary file and parses the JSON. It then takes every member
 * through FromJson, or moves the file aside with KeepAside and starts empty. Set and Remove change
 * values_ and call Changed, which marks the store dirty and posts at most one write at a time. The
 * posted task reaches the store through the shared self_ pointer, which the destructor nulls.
 * Write encodes the whole map with Encode and replaces the file.
 */
#include "toolkit/prefs/prefs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/fileio/fileio.h"
#include "base/fileio/remove.h"
#include "base/setting/setting.h"

namespace zivo::toolkit::prefs {

namespace {

// "/a/b" gives "/a"; "b" gives ""; "/b" also gives "", so a root parent and no parent both read as
// empty.
std::string Parent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::optional<Value> FromJson(const nlohmann::json& j) {
  if (j.is_boolean())
    return Value(j.get<bool>());
  // The parser stores non-negative integers as unsigned, so they take the next branch; one above
  // INT64_MAX, such as 2^63, is refused rather than wrapped.
  if (j.is_number_integer() && !j.is_number_unsigned())
    return Value(j.get<std::int64_t>());
  if (j.is_number_unsigned()) {
    if (j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return Value(static_cast<std::int64_t>(j.get<std::uint64_t>()));
  }
  if (j.is_number_float()) {
    // The writer has no form for these: nlohmann writes them as null.
    if (!std::isfinite(j.get<double>()))
      return std::nullopt;
    return Value(j.get<double>());
  }
  if (j.is_string())
    return Value(j.get<std::string>());
  // Only lists of texts are accepted; a single item of another type makes the whole entry
  // unreadable.
  if (j.is_array()) {
    std::vector<std::string> list;
    for (const auto& item : j) {
      if (!item.is_string())
        return std::nullopt;
      list.push_back(item.get<std::string>());
    }
    return Value(std::move(list));
  }
  // Null and objects end here.
  return std::nullopt;
}

// Moves `path` to `aside`, over an earlier damaged copy of either kind.
base::Result<void> KeepAside(const std::string& path, const std::string& aside) {
  // Opens the folder (or "." when the path has none) and clears the aside name whether it is a
  // file or a folder, so the rename does not meet an older copy; a name already absent is not an
  // error.
  const std::string folder = Parent(path);
  auto dir = ZIVO_TRY(base::Dir::Open(folder.empty() ? "." : folder));
  const std::string name = aside.substr(aside.rfind('/') + 1);
  if (auto gone = dir.RemoveAll(name); !gone && !base::IsNotExist(gone.error()))
    return std::unexpected(gone.error());
  if (std::rename(path.c_str(), aside.c_str()) != 0)
    return std::unexpected(base::FromErrno("rename " + aside));
  return {};
}

}  // namespace

// An explicit config home wins, then HOME's ".config", else a ".config" relative to the working
// folder.
std::string DefaultPath() {
  std::string home;
  if (auto set = base::Setting("ZIVO_CONFIG_HOME"))
    home = *set;
  else if (auto h = base::Setting("HOME"))
    home = *h + "/.config";
  else
    home = ".config";
  return home + "/Welo Solutions/Zivo VPN/prefs.json";
}

FileStore::FileStore(std::string path, Post post, Log log)
    : path_(std::move(path)),
      post_(std::move(post)),
      log_(std::move(log)),
      self_(std::make_shared<FileStore*>(this)) {}

// Nulling the shared pointee makes a write task still queued find no store and do nothing.
FileStore::~FileStore() {
  *self_ = nullptr;
}

std::unique_ptr<FileStore> FileStore::Open(std::string path, Post post, Log log) {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<FileStore> store(new FileStore(std::move(path), std::move(post), std::move(log)));
  // With no path nothing is read or written; Changed returns early too.
  if (store->path_.empty())
    return store;
  const std::string folder = Parent(store->path_);
  const std::string vendor = Parent(folder);
  // Folders are made parents first, e.g. for "/h/.config/v/p/prefs.json": "/h/.config", then
  // "/h/.config/v", then "/h/.config/v/p"; their results are discarded.
  if (!vendor.empty()) {
    if (const std::string top = Parent(vendor); !top.empty())
      (void)base::MakeDir(top, 0700);
    (void)base::MakeDir(vendor, 0700);
  }
  if (!folder.empty())
    (void)base::MakeDir(folder, 0700);
  // A write killed midway leaves its temporary file; the store itself is whole either way.
  if (auto removed = base::RemoveStaleTemp(store->path_); !removed)
    store->log_(fmt::format("prefs: {}", removed.error().Text()));

  auto bytes = base::ReadFile(store->path_);
  // A missing file is an ordinary empty start and is not logged.
  if (!bytes) {
    if (!base::IsNotExist(bytes.error()))
      store->log_(fmt::format("prefs: {}", bytes.error().Text()));
    return store;
  }
  // With exceptions off, bad input parses to a discarded value, which is not an object, so intact
  // starts false.
  const nlohmann::json doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  // A member the writer has no form for (an object, a mixed list, a number past int64) makes the
  // file as damaged as one that does not parse: taking the rest would drop it silently at the next
  // write, while the copy kept aside still holds it.
  std::map<std::string, Value, std::less<>> values;
  // Members are gathered in a local map and taken only when every one converts.
  bool intact = doc.is_object();
  if (intact) {
    for (const auto& [key, item] : doc.items()) {
      std::optional<Value> v = FromJson(item);
      if (!v) {
        intact = false;
        break;
      }
      values.emplace(key, std::move(*v));
    }
  }
  if (!intact) {
    const std::string aside = store->path_ + ".damaged";
    // A failed move is logged, yet the store still starts empty.
    if (auto kept = KeepAside(store->path_, aside); !kept)
      store->log_(kept.error().Text());
    store->log_(fmt::format("prefs: {} is damaged, kept as {}", store->path_, aside));
    return store;
  }
  store->values_ = std::move(values);
  return store;
}

std::optional<Value> FileStore::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end())
    return std::nullopt;
  return it->second;
}

void FileStore::Set(std::string_view key, Value value) {
  values_.insert_or_assign(std::string(key), std::move(value));
  Changed();
}

// Removing an absent key changes nothing and queues no write.
void FileStore::Remove(std::string_view key) {
  auto it = values_.find(key);
  if (it == values_.end())
    return;
  values_.erase(it);
  Changed();
}

// lower_bound lands on the first key not below prefix; keys sharing the prefix are contiguous in
// byte order, so the loop stops at the first that does not match. Prefix "v." over
// {"a","v.x","v.y","w"} gives "v.x","v.y"; an empty prefix gives every key.
std::vector<std::string> FileStore::Keys(std::string_view prefix) const {
  std::vector<std::string> keys;
  for (auto it = values_.lower_bound(prefix);
       it != values_.end() && std::string_view(it->first).starts_with(prefix); ++it)
    keys.push_back(it->first);
  return keys;
}

void FileStore::Flush() {
  if (dirty_)
    Write();
}

void FileStore::Changed() {
  if (path_.empty())
    return;
  dirty_ = true;
  // While a write is queued, further changes only set dirty_; with no post function, changes wait
  // for Flush.
  if (write_queued_ || !post_)
    return;
  write_queued_ = true;
  post_([self = self_] {
    if (FileStore* store = *self) {
      // Cleared before Flush, so a change made after this task runs queues a new write.
      store->write_queued_ = false;
      store->Flush();
    }
  });
}

// The variant's active type picks the JSON kind, so a double stays a float number and an int64 an
// integer.
std::string FileStore::Encode(const std::map<std::string, Value, std::less<>>& values) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [key, value] : values)
    std::visit([&](const auto& v) { doc[key] = v; }, value);
  // A text that is not UTF-8 is written with U+FFFD rather than failing the whole file.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void FileStore::Write() {
  // Cleared before writing: a failed write leaves the new values in memory, but not dirty, until
  // the next change.
  dirty_ = false;
  const std::string text = Encode(values_);
  auto done = base::ReplaceFile(
      path_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
  if (!done)
    log_(fmt::format("prefs: write {}: {}", path_, done.error().Text()));
}

}  // namespace zivo::toolkit::prefs
