// The application's per-user key-value store: typed values under text keys, kept in memory and
// written to one JSON file without the caller waiting for it.
//
// A value is a bool, a 64-bit integer, a double, a text or a list of texts. A get of another type
// than the one stored is absent, so a double never reads as an integer or the other way round
// (that is why a whole double is written "4.0"). Set and Remove change the memory at once; the
// file follows once per loop turn: the first change after a write asks `post` for a task, and that
// task writes everything as it then stands through base::ReplaceFile, so a burst of changes in one
// turn costs one write. Flush writes at once when a change is pending.
//
// A file that is not one JSON object, or holds an entry of any other type (which the writer never
// makes), is moved aside to "<path>.damaged", over an earlier copy of either kind, and the store
// starts empty. A failed write is logged and
// the memory keeps the new values; the next change tries again. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zivo::toolkit::prefs {

using Value = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>>;

// What the application sees of a store, wherever it lives.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  virtual std::optional<Value> Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, Value value) = 0;
  virtual void Remove(std::string_view key) = 0;
  // Every key that begins with `prefix`, in byte order.
  virtual std::vector<std::string> Keys(std::string_view prefix) const = 0;

  std::optional<bool> GetBool(std::string_view key) const { return As<bool>(key); }
  std::optional<std::int64_t> GetInt(std::string_view key) const { return As<std::int64_t>(key); }
  std::optional<double> GetDouble(std::string_view key) const { return As<double>(key); }
  std::optional<std::string> GetString(std::string_view key) const { return As<std::string>(key); }
  std::optional<std::vector<std::string>> GetStringList(std::string_view key) const {
    return As<std::vector<std::string>>(key);
  }

 private:
  template <class T>
  std::optional<T> As(std::string_view key) const {
    std::optional<Value> v = Get(key);
    if (!v || !std::holds_alternative<T>(*v))
      return std::nullopt;
    return std::get<T>(std::move(*v));
  }
};

// "$ZIVO_CONFIG_HOME/Welo Solutions/Zivo VPN/prefs.json", ZIVO_CONFIG_HOME defaulting to
// "$HOME/.config": the folder that the service's clean-up removes for every profile.
std::string DefaultPath();

class FileStore final : public KeyValueStore {
 public:
  using Post = std::function<void(std::function<void()> task)>;
  using Log = std::function<void(const std::string& line)>;

  // Reads `path` (a missing file is an empty store) and creates its two last folders with mode
  // 0700 when they are missing; the file is written with mode 0600. An empty `path` keeps the
  // store in memory only. `post` queues a task for a later loop turn.
  static std::unique_ptr<FileStore> Open(std::string path, Post post, Log log);
  ~FileStore() override;

  std::optional<Value> Get(std::string_view key) const override;
  void Set(std::string_view key, Value value) override;
  void Remove(std::string_view key) override;
  std::vector<std::string> Keys(std::string_view prefix) const override;

  // Writes now when a change is pending.
  void Flush();

  // The file's text for the values (one JSON object, keys in byte order).
  static std::string Encode(const std::map<std::string, Value, std::less<>>& values);

 private:
  FileStore(std::string path, Post post, Log log);
  void Changed();
  void Write();

  std::string path_;
  Post post_;
  Log log_;
  std::map<std::string, Value, std::less<>> values_;
  bool dirty_ = false;
  bool write_queued_ = false;
  // Cleared when the store goes, so a queued write that outlives it does nothing.
  std::shared_ptr<FileStore*> self_;
};

}  // namespace zivo::toolkit::prefs
