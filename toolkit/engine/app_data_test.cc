/*
 * Tests three behaviours through their results. LocaleFromEnvironment should take the first
 * non-empty value among LC_ALL, LC_MESSAGES and LANG, without its codeset or modifier. An
 * application entry run by the Engine should reach its assets and key-value store, with the store
 * flushed to the prefs file when the engine goes. ReadAsset should refuse absolute, empty and
 * dot-dot paths before it touches the disk. EnvVar sets or unsets a variable for one scope and
 * then restores it, so no row leaks into the next row or into other tests.
 */
#include "toolkit/engine/app_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/clock/fake_clock.h"
#include "toolkit/engine/engine.h"

namespace zivo::toolkit::engine {
namespace {

namespace fs = std::filesystem;

// Restores one environment variable when it goes.
class EnvVar {
 public:
  // The old value is saved before it is overwritten. A null `value` unsets the variable, which is
  // how a row stands for an absent variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // Puts back the saved value, or unsets the variable when none was saved, so a variable that was
  // absent before stays absent.
  ~EnvVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppData, LocaleDropsCodesetAndModifierAndFollowsTheOrder) {
  struct Row {
    const char* all;
    const char* messages;
    const char* lang;
    const char* want;
  };
  // In the second row LC_ALL is set but empty, so the expected value comes from LC_MESSAGES:
  // "de_DE.UTF-8" is cut at the dot to "de_DE". The last row expects an empty string when none of
  // the three is set.
  for (const Row& row : {Row{"ru_RU.UTF-8@x", "de_DE", "fr_FR", "ru_RU"},
                         Row{"", "de_DE.UTF-8", "fr_FR", "de_DE"},
                         Row{nullptr, nullptr, "tr_TR@euro", "tr_TR"},
                         Row{nullptr, nullptr, "C", "C"},
                         Row{nullptr, nullptr, nullptr, ""}}) {
    SCOPED_TRACE(row.want);
    EnvVar a("LC_ALL", row.all), m("LC_MESSAGES", row.messages), l("LANG", row.lang);
    EXPECT_EQ(LocaleFromEnvironment(), row.want);
  }
}

// The entry that Engine::Start runs. Each observation is stored under its own key, so one read of
// the flushed file checks them all: "refused" holds the error text for a dot-dot path, and
// "missing" holds whether a nonexistent asset produced a value.
void ReadThroughTheApi(const zivo_app_api* api, int, const char* const*) {
  StoreView store(api->key_value_store);
  store.Set("n", std::int64_t{7});
  store.Set("l", std::vector<std::string>{"a", "b"});
  store.Set("asset", *ReadAsset(api->assets, "assets/x.json"));
  store.Set("refused", ReadAsset(api->assets, "assets/../x.json").error().Text());
  store.Set("missing", ReadAsset(api->assets, "assets/none").has_value());
}

TEST(AppData, TheApplicationReachesItsAssetsAndStoreAndTheEngineFlushesAtItsEnd) {
  const fs::path root = fs::temp_directory_path() / ("app-data-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "project/assets");
  std::ofstream(root / "project/assets/x.json") << "[1]";
  // Unsets ZIVO_APP_ASSETS for this test, so a value from the environment cannot take part.
  EnvVar assets("ZIVO_APP_ASSETS", nullptr);
  base::FakeClock clock;
  // Only root/project was created, so the conf directories on this path do not exist beforehand.
  const std::string prefs = (root / "conf/Welo Solutions/Zivo VPN/prefs.json").string();
  {
    auto engine = Engine::Start(ReadThroughTheApi, {.clock = &clock,
                                                    .assets_dir = (root / "project").string(),
                                                    .prefs_path = prefs});
    engine->io().run_one();  // the entry only: its write is still queued
  }
  std::ifstream in(prefs);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The keys appear sorted, not in the order ReadThroughTheApi set them.
  EXPECT_EQ(text,
            R"({"asset":"[1]","l":["a","b"],"missing":false,"n":7,)"
            R"("refused":"bad asset path \"assets/../x.json\""})");
  fs::remove_all(root);
}

TEST(AppData, AssetPaths) {
  struct Row {
    const char* path;
    bool ok;
  };
  for (const Row& row : {Row{"assets/a", true}, Row{"/etc/passwd", false}, Row{"..", false},
                         Row{"a/../b", false}, Row{"a/..b", true}, Row{"", false}}) {
    SCOPED_TRACE(row.path);
    auto got = ReadAsset(std::string("/nonexistent"), row.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text().starts_with("bad asset path"), !row.ok);
  }
}

}  // namespace
}  // namespace zivo::toolkit::engine
