// The application's data as the engine hands it over: its assets, its key-value store and the
// user's locale. The host side fills the C tables of app_api.h; the views wrap the same tables
// for the application. UI thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "toolkit/engine/app_api.h"
#include "toolkit/prefs/prefs.h"

namespace zivo::toolkit::engine {

// The locale name of LC_ALL, else LC_MESSAGES, else LANG (the first one set and not empty),
// without its codeset and modifier: "ru_RU.UTF-8@x" gives "ru_RU". "" when none is set.
std::string LocaleFromEnvironment();

// The assets folder: ZIVO_APP_ASSETS when set, else `project_dir`.
std::string AssetsFolder(const std::string& project_dir);
// The bytes of `rel` under `folder`; an absolute path, an empty one or one with a ".." element is
// refused ("bad asset path \"../x\""), a missing file is an error naming it.
base::Result<std::string> ReadAsset(const std::string& folder, std::string_view rel);

// Host side: the tables over a folder and over a store that `open` makes on first use (so an
// application that never touches its store leaves the disk alone).
class AppData {
 public:
  using OpenStore = std::move_only_function<std::unique_ptr<prefs::FileStore>()>;
  AppData(std::string assets_folder, OpenStore open);
  AppData(const AppData&) = delete;
  AppData& operator=(const AppData&) = delete;
  ~AppData();

  const zivo_assets* assets() const { return &assets_; }
  const zivo_key_value_store* key_value_store() const { return &store_table_; }

  // Writes what the store still owes the disk (at the engine's end).
  void Flush();

 private:
  prefs::FileStore& Store();

  std::string folder_;
  OpenStore open_;
  std::unique_ptr<prefs::FileStore> store_;
  zivo_assets assets_;
  zivo_key_value_store store_table_;
};

// Application side: the store behind a zivo_key_value_store table.
class StoreView final : public prefs::KeyValueStore {
 public:
  explicit StoreView(const zivo_key_value_store* table) : table_(table) {}

  std::optional<prefs::Value> Get(std::string_view key) const override;
  void Set(std::string_view key, prefs::Value value) override;
  void Remove(std::string_view key) override;
  std::vector<std::string> Keys(std::string_view prefix) const override;

 private:
  const zivo_key_value_store* table_;
};

// Application side: one asset's bytes through a zivo_assets table.
base::Result<std::string> ReadAsset(const zivo_assets* table, std::string_view rel);

}  // namespace zivo::toolkit::engine
