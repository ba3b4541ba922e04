/*
 * Tests the app's text lookup from several sides: filling "{}" placeholders, country names,
 * choosing the app language and its direction, and the loading delegate's language codes. It also
 * checks that place-based lookups read the locale from a scope mounted through a ui::Tester, and
 * that the compiled table holds every listed language with non-empty texts. Source files under app
 * are scanned so every literal key passed to localizedText has an English text. Finally it runs
 * the text-table-gen program on JSON files in a temporary directory and checks its exit status,
 * its messages and the table it writes.
 */
#include "app/screens/texts/texts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "base/testing/build_tree.h"
#include "toolkit/ui/layout.h"
#include "toolkit/ui/scopes.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/theme.h"

namespace zivo::screens {
namespace {

// Reads in binary so UTF-8 bytes reach the caller unchanged.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TextsTest, Lookup) {
  struct Case {
    std::string language, key;
    std::vector<std::string> args;
    std::string want;
  };
  // An unknown language falls back to English, and an unknown key comes back as the key itself.
  // The "{}" marks are filled in order: a missing argument leaves "{}" and extra arguments are
  // dropped. Text brought in by an argument is filled too: with {"a{}b", "7"}, "{} servers"
  // becomes "a{}b servers" and then "a7b servers".
  const Case cases[] = {
      {"en", "getStarted", {}, "Get started"},
      {"sw", "getStarted", {}, "Get started"},  // so does one outside the table
      {"en", "noSuchKey", {}, "noSuchKey"},
      {"en", "pcServerCount", {"12"}, "12 servers"},
      {"en", "pcServerCount", {}, "{} servers"},
      {"en", "pcServerCount", {"3", "extra"}, "3 servers"},
      {"en", "pcServerCount", {"a{}b", "7"}, "a7b servers"},
      {"en", "reportSent", {"4F2A91"}, "Report sent. Your ID: 4F2A91"},
      {"in", "pausedUntil", {"14:30"}, "Dijeda sampai 14:30"},
      {"x{}{}", "x{}{}", {"1", "2", "3"}, "x12"},  // the key as text takes arguments too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + " " + c.key);
    // TextArg is built from each string; the calls after the loop show it also takes integers.
    const std::vector<TextArg> args(c.args.begin(), c.args.end());
    EXPECT_EQ(lookupAppText(AppTextsDelegate::load(c.language), c.key, args), c.want);
  }
  EXPECT_EQ(localizedText("en", "pcServerCount", {12}), "12 servers");
  // A negative integer keeps its sign, and the extra argument is ignored as in the table above.
  EXPECT_EQ(localizedText("en", "pcServerCount", {std::int64_t{-5}, "x"}), "-5 servers");
}

// Known codes match in any case. An unknown code comes back exactly as given, case included. An
// empty code stays empty.
TEST(TextsTest, CountryName) {
  const struct {
    std::string code, want;
  } cases[] = {
      {"de", "Germany"}, {"DE", "Germany"}, {"gb", "United Kingdom"},
      {"BR", "BR"},      {"br", "br"},      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(countryName("en", c.code), c.want);
  }
  EXPECT_EQ(countryName("ru", "de"), "Германия");
  EXPECT_EQ(countryName("ru", "br"), "br");
}

// A supported choice wins over the system locale, and an empty choice counts as none. An
// unsupported choice gives English rather than the system language ("xx" with ru_RU gives en). The
// system locale's region after "_" or "-" is dropped, and "C", "POSIX" and "" give English.
TEST(TextsTest, Locale) {
  const struct {
    std::optional<std::string> chosen;
    std::string system, want;
    ui::TextDirection direction;
  } cases[] = {
      {std::nullopt, "ru_RU", "ru", ui::TextDirection::ltr},
      {std::nullopt, "C", "en", ui::TextDirection::ltr},
      {std::nullopt, "POSIX", "en", ui::TextDirection::ltr},
      {std::nullopt, "", "en", ui::TextDirection::ltr},
      // Outside the table: English, not the list's first entry (Arabic).
      {std::nullopt, "sw_KE", "en", ui::TextDirection::ltr},
      {std::nullopt, "in_ID", "id", ui::TextDirection::ltr},
      {std::nullopt, "zh_TW", "zh", ui::TextDirection::ltr},
      {std::nullopt, "ar_EG", "ar", ui::TextDirection::rtl},
      {std::nullopt, "pt-BR", "pt", ui::TextDirection::ltr},
      {"de", "ar_EG", "de", ui::TextDirection::ltr},
      {"fa", "en_US", "fa", ui::TextDirection::rtl},
      {"", "uk_UA", "uk", ui::TextDirection::ltr},  // an empty choice is no choice
      {"xx", "ru_RU", "en", ui::TextDirection::ltr},
      {"in", "", "id", ui::TextDirection::ltr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen.value_or("none") + " / " + c.system);
    const std::string got = resolveAppLanguage(c.chosen, c.system);
    EXPECT_EQ(got, c.want);
    // Arabic and Persian are the right-to-left cases here.
    EXPECT_EQ(ui::directionOfLanguage(got), c.direction);
  }
}

// isSupported accepts "in" and "in_ID" as Indonesian. load maps "iw" to "he" even though it is
// unsupported, and keeps "sw" as it is.
TEST(TextsTest, Delegate) {
  const struct {
    std::string locale;
    bool supported;
    std::string code;
  } cases[] = {
      {"en", true, "en"}, {"in", true, "id"},  {"in_ID", true, "id"},
      {"uz", true, "uz"}, {"sw", false, "sw"}, {"iw", false, "he"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(AppTextsDelegate::isSupported(c.locale), c.supported);
    EXPECT_EQ(AppTextsDelegate::load(c.locale).languageCode, c.code);
  }
  // One supported locale per entry of the language list.
  for (const AppLanguage& l : kAppLanguages)
    EXPECT_TRUE(AppTextsDelegate::isSupported(l.code)) << l.code;
}

// Runs `f` with the place of a view mounted under `wrap`.
void withPlace(const std::function<ui::ViewRef(ui::ViewRef)>& wrap,
               const std::function<void(ui::Place&)>& f) {
  // The probe hands its build-time Place to `f`. Mounting it is what runs `f`, so the values `f`
  // captures by reference are set by the time withPlace returns.
  struct Probe : ui::StatelessView {
    std::function<void(ui::Place&)> f;
    ui::ViewRef build(ui::Place& place) const override {
      f(place);
      return ui::SizedArea(1, 1);
    }
  };
  Probe probe;
  probe.f = f;
  ui::Tester tester;
  tester.mount(wrap(probe));
}

TEST(TextsTest, PlaceReadsLocaleScope) {
  std::string text, country, label, code;
  ui::TextDirection direction = ui::TextDirection::ltr;
  // All four lookups read the same scope. An in_ID system locale resolves to Indonesian, and even
  // the toolkit's component label follows it.
  withPlace(
      [](ui::ViewRef child) { return appLocaleScope(resolveAppLanguage({}, "in_ID"), child); },
      [&](ui::Place& place) {
        code = appLocaleOf(place).languageCode;
        text = localizedText(place, "pcServerCount", {4});
        country = countryName(place, "jp");
        label = std::string(ui::componentLabel(place, "cancel"));
      });
  EXPECT_EQ(code, "id");
  EXPECT_EQ(text, "4 server");
  EXPECT_EQ(country, "Jepang");
  EXPECT_EQ(label, "Batal");

  // The locale scope also sets the direction scope: Arabic gives rtl.
  withPlace([](ui::ViewRef child) { return appLocaleScope("ar", child); },
            [&](ui::Place& place) { direction = ui::DirectionScope::of(place); });
  EXPECT_EQ(direction, ui::TextDirection::rtl);

  // With no locale scope above it, a place reads English.
  withPlace([](ui::ViewRef child) { return child; },
            [&](ui::Place& place) { code = appLocaleOf(place).languageCode; });
  EXPECT_EQ(code, "en");
}

TEST(TextsTest, Table) {
  const auto table = appTextTable();
  // English first, then one entry per translation, 22 in all.
  ASSERT_EQ(table.size(), 22u);
  EXPECT_EQ(table.front().code, "en");
  std::set<std::string_view> codes;
  for (const AppTextLanguage& l : table) {
    codes.insert(l.code);
    for (const AppText& t : l.texts)
      EXPECT_FALSE(t.text.empty()) << l.code << " " << t.key;
  }
  for (const AppLanguage& l : kAppLanguages)
    EXPECT_TRUE(codes.contains(l.code)) << l.code;

  // The texts the issue gives in its own words, and UTF-8 kept through the generator.
  const struct {
    std::string key, want;
  } texts[] = {
      {"siteInvalid", "Enter a site address, like example.com."},
      {"pcRestoreCodeBody",
       "This code moves this PC’s account to a new PC. Keep it somewhere safe."},
      {"trayHiddenText",
       "Zivo keeps working in the tray. To quit, right-click the Zivo icon there."},
      {"errNoInternet", "No internet on this computer. Check your network or Wi-Fi and try again."},
      {"restoreOwn", "That is this PC’s own code."},
      {"noAppsMatch", "No apps match your search"},
      {"launchFinding", "Finding the fastest tunnel…"},
      {"blockAdsTitle", "Block ads & trackers"},
  };
  // With no arguments the text comes back unchanged, so curly apostrophes and the ellipsis show
  // that UTF-8 survived generation.
  for (const auto& t : texts)
    EXPECT_EQ(localizedText("en", t.key), t.want) << t.key;
}

// Every key that the app's code passes to localizedText as a literal, with or without the place or
// language before it, has an English text.
TEST(TextsTest, LookedUpKeysAreInEnglish) {
  // Matches `localizedText(`, then an optional first argument without commas, parentheses or
  // quotes, then a string literal of letters and digits, and captures that literal. For
  // localizedText(place, "pcHome") it captures pcHome. Keys built at run time are not seen.
  const std::regex call(R"re(localizedText\(\s*(?:[^,()"]+,\s*)?"([A-Za-z0-9]+)")re");
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(zivo::build_tree::SourceDir() + "/app")) {
    const std::string ext = entry.path().extension();
    // Only .cc and .h files are read, and test sources are left out.
    if ((ext != ".cc" && ext != ".h") || entry.path().filename().string().ends_with("_test.cc"))
      continue;
    const std::string source = readFile(entry.path());
    for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
      const std::string key = (*it)[1];
      // A key with no text comes back unchanged, so a differing result means English has it.
      EXPECT_NE(localizedText("en", key), key) << entry.path() << ": " << key;
    }
  }
}

// The generator refuses what is not a flat map of non-empty texts, naming the file and the key.
TEST(TextsTest, GeneratorRefusesBadFiles) {
  // The process id in the name keeps concurrent runs from sharing files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("text-table-gen-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string en = (dir / "en.json").string();
  // The accepted cases show four things: an empty translation is written as {}; keys come out
  // sorted ("b", "a" gives a then b); non-ASCII bytes become octal escapes; and a quote,
  // backslash, "?" and newline are escaped. Each refused case gives the file name, then the key
  // where there is one.
  const struct {
    std::string en, other, want;  // `want` empty: accepted, with the table holding `table`
    std::string table;
  } cases[] = {
      {R"({"a": "A"})", R"({})", "", "{\"en\", k_en},\n    {\"ru\", {}}"},
      {R"({"b": "B", "a": "A"})", R"({"b": "Б"})", "", "{\"a\", \"A\"},\n    {\"b\", \"B\"}"},
      {R"({"b": "B", "a": "A"})", R"({"b": "Б"})", "", R"({"b", "\320\221"})"},
      {R"({"q": "\"a\\b?\n"})", R"({})", "", R"({"q", "\"a\\b\077\012"})"},
      {R"({"a": 1})", R"({})", "en.json: key \"a\": the text must be a non-empty string, not 1"},
      {R"({"a": ""})", R"({})", "en.json: key \"a\": the text must be a non-empty string"},
      {R"({"a": null})", R"({})", "en.json: key \"a\""},
      {R"({"a": {"b": "c"}})", R"({})", "en.json: key \"a\""},
      {R"({"a": ["x"]})", R"({})", "en.json: key \"a\""},
      {R"({"a": "A"})", R"({"a": true})", "ru.json: key \"a\""},
      {R"({"a": "A", "a": "B"})", R"({})", "en.json: key \"a\": given twice"},
      {R"({"a": "A"})", R"({"b": "B"})", "ru.json: key \"b\": not in"},
      {R"(["a"])", R"({})", "en.json: not an object"},
      {R"({"a": "A")", R"({})", "en.json: not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.en + " / " + c.other);
    // Truncating both files keeps each case free of the previous case's content.
    std::ofstream(en, std::ios::trunc) << c.en;
    std::ofstream(dir / "ru.json", std::ios::trunc) << c.other;
    // The output file comes first, then English, then the other language. stderr is merged into
    // the pipe so error messages are captured.
    const std::string command = std::string(zivo::build_tree::Program("text-table-gen")) + " " +
                                (dir / "out.cc").string() + " " + en + " " +
                                (dir / "ru.json").string() + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[512];
    // fread returns 0 at end of output, which ends the loop.
    while (std::size_t n = fread(buf, 1, sizeof buf, p))
      output.append(buf, n);
    // pclose returns a wait status: success is checked as status 0, and refusal as exit code 1
    // through WEXITSTATUS.
    const int status = pclose(p);
    if (c.want.empty()) {
      EXPECT_EQ(status, 0) << output;
      const std::string table = readFile(dir / "out.cc");
      EXPECT_NE(table.find(c.table), std::string::npos) << table;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_NE(output.find(c.want), std::string::npos) << output;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zivo::screens
