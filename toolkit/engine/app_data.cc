/*
 * Serves an application's assets and key-value store across the C tables of app_api.h. AppData
 * fills the tables with lambdas that find it again through their context pointer, and opens its
 * file store only on first use. StoreView and the table-based ReadAsset call back through those
 * tables, collecting each answer in a local passed as user_data, which works because every
 * callback runs before its call returns. WithCValue lends a C view of a prefs value for one call,
 * and FromC copies one back.
 */
#include "toolkit/engine/app_data.h"

#include <cstdlib>
#include <vector>

#include "base/fileio/fileio.h"
#include "base/format/format.h"
#include "base/setting/setting.h"

namespace zivo::toolkit::engine {

std::string LocaleFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> v = base::Setting(name);
    if (!v)
      continue;
    std::string locale = std::move(*v);
    // When there is no '.' or '@', find_first_of gives npos and the whole name is kept;
    // "ru_RU.UTF-8@x" stops at index 5 and gives "ru_RU".
    locale = locale.substr(0, locale.find_first_of(".@"));
    return locale;
  }
  return "";
}

std::string AssetsFolder(const std::string& project_dir) {
  return base::Setting("ZIVO_APP_ASSETS").value_or(project_dir);
}

base::Result<std::string> ReadAsset(const std::string& folder, std::string_view rel) {
  // A NUL inside would cut the path short once it becomes a C string, so it is refused along with
  // empty and absolute paths.
  bool ok = !rel.empty() && rel.front() != '/' && rel.find('\0') == std::string_view::npos;
  // Checks each '/'-separated element, the last one included: because start may equal the size,
  // "a/.." reaches start 2, finds no '/', clamps end to 4 and sees "..".
  for (std::size_t start = 0; ok && start <= rel.size();) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    ok = rel.substr(start, end - start) != "..";
    start = end + 1;
  }
  if (!ok)
    return base::Fail("bad asset path {}", base::Quote(rel));
  auto bytes = base::ReadFile(folder + "/" + std::string(rel));
  if (!bytes)
    return base::Fail("asset {}: {}", base::Quote(rel), bytes.error().Text());
  return std::string(bytes->begin(), bytes->end());
}

namespace {

// Calls `out` with `value` in its C form.
void WithCValue(const prefs::Value& value, const auto& out) {
  // The pointer vectors live in this frame, so the list's borrowed pointers stay valid until `out`
  // returns; text pointers borrow from `value` itself.
  zivo_pref_value c{};
  std::vector<const char*> items;
  std::vector<std::size_t> sizes;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          c.type = ZIVO_PREF_BOOL;
          c.boolean = v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          c.type = ZIVO_PREF_INT;
          c.integer = v;
        } else if constexpr (std::is_same_v<T, double>) {
          c.type = ZIVO_PREF_DOUBLE;
          c.real = v;
        } else if constexpr (std::is_same_v<T, std::string>) {
          c.type = ZIVO_PREF_STRING;
          c.text = v.data();
          c.text_size = v.size();
        } else {
          c.type = ZIVO_PREF_STRING_LIST;
          for (const std::string& s : v) {
            items.push_back(s.data());
            sizes.push_back(s.size());
          }
          c.items = items.data();
          c.item_sizes = sizes.data();
          c.item_count = items.size();
        }
      },
      value);
  out(&c);
}

// ZIVO_PREF_ABSENT, or a type outside the enum, yields no value; strings are copied with their
// sizes, so embedded NULs survive.
std::optional<prefs::Value> FromC(const zivo_pref_value* c) {
  switch (c->type) {
    case ZIVO_PREF_BOOL:
      return prefs::Value(c->boolean);
    case ZIVO_PREF_INT:
      return prefs::Value(c->integer);
    case ZIVO_PREF_DOUBLE:
      return prefs::Value(c->real);
    case ZIVO_PREF_STRING:
      return prefs::Value(std::string(c->text, c->text_size));
    case ZIVO_PREF_STRING_LIST: {
      std::vector<std::string> list;
      for (std::size_t i = 0; i < c->item_count; ++i)
        list.emplace_back(c->items[i], c->item_sizes[i]);
      return prefs::Value(std::move(list));
    }
    case ZIVO_PREF_ABSENT:
      break;
  }
  return std::nullopt;
}

// Each table's context is this AppData's `this`; with copying deleted and no move declared, the
// object cannot be moved, so the pointer stays good for its whole life.
AppData& Of(void* context) {
  return *static_cast<AppData*>(context);
}

}  // namespace

AppData::AppData(std::string assets_folder, OpenStore open)
    : folder_(std::move(assets_folder)), open_(std::move(open)) {
  assets_ = zivo_assets{
      .struct_size = sizeof(zivo_assets),
      .context = this,
      .read =
          [](void* context, const char* path, zivo_asset_fn done, void* user_data) {
            auto bytes = ReadAsset(Of(context).folder_, path);
            if (bytes) {
              done(user_data, true, reinterpret_cast<const std::uint8_t*>(bytes->data()),
                   bytes->size());
            } else {
              // On failure the error text goes out through the data pointer with ok false; `why`
              // lives until `done` returns.
              const std::string why = bytes.error().Text();
              done(user_data, false, reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
            }
          },
  };
  store_table_ = zivo_key_value_store{
      .struct_size = sizeof(zivo_key_value_store),
      .context = this,
      .get =
          [](void* context, const char* key, zivo_pref_fn out, void* user_data) {
            std::optional<prefs::Value> v = Of(context).Store().Get(key);
            if (!v) {
              // Zero-filled, so its type is ZIVO_PREF_ABSENT, the first enumerator.
              zivo_pref_value absent{};
              out(user_data, &absent);
              return;
            }
            WithCValue(*v, [&](const zivo_pref_value* c) { out(user_data, c); });
          },
      .set =
          [](void* context, const char* key, const zivo_pref_value* value) {
            // An ABSENT value, which FromC turns into nothing, removes the key instead of storing
            // it.
            if (std::optional<prefs::Value> v = FromC(value))
              Of(context).Store().Set(key, std::move(*v));
            else
              Of(context).Store().Remove(key);
          },
      .remove = [](void* context, const char* key) { Of(context).Store().Remove(key); },
      .keys =
          [](void* context, const char* prefix, zivo_key_fn each, void* user_data) {
            for (const std::string& k : Of(context).Store().Keys(prefix))
              each(user_data, k.data(), k.size());
          },
  };
}

// Flush does nothing when the store was never opened, so an unused store leaves the disk alone.
AppData::~AppData() {
  Flush();
}

prefs::FileStore& AppData::Store() {
  if (!store_)
    store_ = open_();
  return *store_;
}

void AppData::Flush() {
  if (store_)
    store_->Flush();
}

std::optional<prefs::Value> StoreView::Get(std::string_view key) const {
  std::optional<prefs::Value> got;
  // Copied so the key has the NUL terminator the C call needs; a string_view need not have one.
  const std::string k(key);
  table_->get(
      table_->context, k.c_str(),
      [](void* user_data, const zivo_pref_value* value) {
        *static_cast<std::optional<prefs::Value>*>(user_data) = FromC(value);
      },
      &got);
  return got;
}

void StoreView::Set(std::string_view key, prefs::Value value) {
  const std::string k(key);
  WithCValue(value, [&](const zivo_pref_value* c) { table_->set(table_->context, k.c_str(), c); });
}

void StoreView::Remove(std::string_view key) {
  const std::string k(key);
  table_->remove(table_->context, k.c_str());
}

std::vector<std::string> StoreView::Keys(std::string_view prefix) const {
  std::vector<std::string> keys;
  const std::string p(prefix);
  table_->keys(
      table_->context, p.c_str(),
      [](void* user_data, const char* key, std::size_t size) {
        static_cast<std::vector<std::string>*>(user_data)->emplace_back(key, size);
      },
      &keys);
  return keys;
}

base::Result<std::string> ReadAsset(const zivo_assets* table, std::string_view rel) {
  struct Out {
    bool ok = false;
    std::string bytes;
  } out;
  const std::string path(rel);
  // `out` is a local, so this relies on `done` running before `read` returns.
  table->read(
      table->context, path.c_str(),
      [](void* user_data, bool ok, const std::uint8_t* data, std::size_t size) {
        auto* o = static_cast<Out*>(user_data);
        o->ok = ok;
        o->bytes.assign(reinterpret_cast<const char*>(data), size);
      },
      &out);
  // On failure the bytes are the error's text; if the callback never ran, ok stays false and the
  // message is empty.
  if (!out.ok)
    return base::Fail(base::Error(std::move(out.bytes)));
  return std::move(out.bytes);
}

}  // namespace zivo::toolkit::engine
