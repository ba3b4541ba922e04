// The 21 translations, in the compiled table and in the components' label table, held to the
// rules every language keeps: English's keys exactly, real text in the language's own script,
// the placeholders of English, and no English copied in except where the language writes it so.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/screens/texts/texts.h"
#include "toolkit/ui/theme.h"

namespace zivo::screens {
namespace {

using Texts = std::map<std::string, std::string, std::less<>>;

struct Allowed {
  std::string_view key, reason;
};

struct Rules {
  std::string_view code;
  std::vector<UScriptCode> scripts;             // a text off the allow-list has a letter of one
  std::vector<Allowed> allowed;                 // keys whose text may equal English
  std::vector<std::string_view> misspelt = {};  // marks the language writes otherwise
};

// Uzbek's oʻ and gʻ take the turned comma (U+02BB), not an apostrophe or a quotation mark.
const std::vector<std::string_view> kUzbekMarks = {"o'", "g'", "O'", "G'", "o‘", "g‘", "O‘", "G‘"};

// Units and names written the same way in many languages.
constexpr Allowed kWifi{"usageWifi", "the standard's own name"};
constexpr Allowed kMs{"speedMs", "the SI symbol, written in Latin letters"};
constexpr Allowed kMbps{"speedMbps", "the unit's symbol, written in Latin letters"};
constexpr Allowed kPing{"speedPing", "the network word used as it is"};
constexpr Allowed kHongKong{"countryHK", "the city's own name in Latin letters"};
constexpr Allowed kEstonia{"countryEE", "the country's name is spelled so"};
constexpr Allowed kLatvia{"countryLV", "the country's name is spelled so"};
constexpr Allowed kSingapore{"countrySG", "the country's name is spelled so"};

const UScriptCode kArabic = USCRIPT_ARABIC, kCyrillic = USCRIPT_CYRILLIC, kLatin = USCRIPT_LATIN;

// What a Latin-script language writes as English does: the unit symbols, Wi-Fi and ping.
std::vector<Allowed> latinAnd(std::initializer_list<Allowed> more) {
  std::vector<Allowed> out = {kWifi, kMs, kMbps, kPing};
  out.insert(out.end(), more);
  return out;
}

constexpr std::string_view kDeLoan = "the loanword German software uses";

const std::vector<Rules>& allRules() {
  static const std::vector<Rules> rules = {
      {"ru", {kCyrillic}, {kWifi}},
      {"uk", {kCyrillic}, {kWifi}},
      {"es", {kLatin}, latinAnd({kEstonia, kHongKong})},
      {"pt",
       {kLatin},
       latinAnd({kHongKong,
                 {"sites", "the loanword Portuguese writes"},
                 {"speedDownload", "the word Brazilian speed tests show"}})},
      {"fr",
       {kLatin},
       latinAnd({kHongKong,
                 {"pause5", "\"minutes\" is the French word too"},
                 {"pause15", "\"minutes\" is the French word too"},
                 {"pcProtection", "the French word is spelled the same"},
                 {"sites", "the French word is spelled the same"}})},
      {"de",
       {kLatin},
       {kMs,
        kMbps,
        kPing,  // Wi-Fi is "WLAN" in German
        {"download", kDeLoan},
        {"speedDownload", kDeLoan},
        {"upload", kDeLoan},
        {"support", kDeLoan},
        {"auto", "German writes the short form so"},
        {"countryJP", "the German name is spelled the same"},
        {"pause", "the German word is spelled the same"}}},
      {"it",
       {kLatin},
       latinAnd({kEstonia,
                 kHongKong,
                 kSingapore,
                 {"account", "the loanword Italian software uses"},
                 {"pcHome", "the loanword Italian software uses"}})},
      {"pl", {kLatin}, latinAnd({kEstonia})},
      {"tr", {kLatin}, {kWifi, kMs, kPing, kHongKong}},  // Turkish writes "Mbit/sn"
      {"id", {kLatin}, latinAnd({kEstonia, kLatvia, kHongKong})},
      {"vi", {kLatin}, latinAnd({kEstonia, kLatvia, kSingapore})},
      {"th", {USCRIPT_THAI}, {kWifi, kMs, kMbps}},
      {"ar", {kArabic}, {kWifi}},
      {"fa", {kArabic}, {kWifi}},
      {"ur", {kArabic}, {kWifi}},
      {"hi", {USCRIPT_DEVANAGARI}, {kWifi, kMs, kMbps}},
      {"bn", {USCRIPT_BENGALI}, {kWifi}},
      {"zh", {USCRIPT_HAN}, {kWifi, kMbps}},
      {"ja", {USCRIPT_HIRAGANA, USCRIPT_KATAKANA, USCRIPT_HAN}, {kWifi, kMs, kMbps, kPing}},
      {"ko", {USCRIPT_HANGUL}, {kWifi, kMs, kMbps}},
      {"uz", {kLatin}, latinAnd({}), kUzbekMarks},
  };
  return rules;
}

std::vector<UChar32> codePoints(std::string_view s) {
  std::vector<UChar32> out;
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    out.push_back(c);
  }
  return out;
}

std::size_t placeholders(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = s.find("{}"); at != std::string_view::npos; at = s.find("{}", at + 2))
    ++n;
  return n;
}

bool tagged(std::string_view s) {
  const std::size_t close = s.find(']');
  return s.starts_with('[') && close != std::string_view::npos && close > 1 && close < 8;
}

// What is wrong with `texts` as the translation `rules.code` of `en`, a line per fault, each
// naming the language and the key.
std::vector<std::string> faults(const Rules& rules, const Texts& en, const Texts& texts) {
  std::vector<std::string> out;
  const auto fault = [&](std::string_view key, std::string_view what) {
    out.push_back(std::string(rules.code) + " " + std::string(key) + ": " + std::string(what));
  };
  const auto allowed = [&](std::string_view key) {
    return std::ranges::any_of(rules.allowed, [&](const Allowed& a) { return a.key == key; });
  };
  for (const auto& [key, english] : en)
    if (!texts.contains(key))
      fault(key, "missing");
  for (const auto& [key, text] : texts) {
    const auto english = en.find(key);
    if (english == en.end()) {
      fault(key, "not an English key");
      continue;
    }
    const std::vector<UChar32> chars = codePoints(text);
    if (std::ranges::any_of(chars, [](UChar32 c) { return c < 0; }))
      fault(key, "not UTF-8");
    if (std::ranges::all_of(chars, [](UChar32 c) { return u_isUWhiteSpace(c); }))
      fault(key, "white space only");
    // Cc only: the zero-width non-joiner Persian spelling needs is a format character.
    if (std::ranges::any_of(chars, [](UChar32 c) { return u_charType(c) == U_CONTROL_CHAR; }))
      fault(key, "holds a control character");
    // Every figure the screens format is written in 0-9 (formatBytes, the clock, the times of
    // day), so a text that writes its own numbers in another digit system would set two systems
    // side by side: "15 minutes" picked, "14:45" read.
    if (std::ranges::any_of(chars, [](UChar32 c) {
          return u_charType(c) == U_DECIMAL_DIGIT_NUMBER && (c < '0' || c > '9');
        }))
      fault(key, "writes digits other than 0-9");
    if (placeholders(text) != placeholders(english->second))
      fault(key, "has " + std::to_string(placeholders(text)) + " \"{}\", English " +
                     std::to_string(placeholders(english->second)));
    if (text == key)
      fault(key, "the key itself");
    if (tagged(text))
      fault(key, "starts with a tag");
    for (std::string_view mark : rules.misspelt)
      if (text.find(mark) != std::string::npos)
        fault(key, "writes \"" + std::string(mark) + "\"");
    if (allowed(key)) {
      if (text != english->second)
        fault(key, "allow-listed, yet not the English text");
      continue;
    }
    if (text == english->second)
      fault(key, "the English text");
    const bool ownScript = std::ranges::any_of(chars, [&](UChar32 c) {
      UErrorCode error = U_ZERO_ERROR;
      return c >= 0 && u_isalpha(c) &&
             std::ranges::find(rules.scripts, uscript_getScript(c, &error)) != rules.scripts.end();
    });
    if (!ownScript)
      fault(key, "no letter of the language's script");
  }
  return out;
}

Texts languageTexts(std::string_view code) {
  Texts out;
  for (const AppTextLanguage& l : appTextTable())
    if (l.code == code)
      for (const AppText& t : l.texts)
        out.emplace(t.key, t.text);
  return out;
}

Texts componentLabels(std::string_view code) {
  Texts out;
  for (const ui::ComponentLabel& l : ui::componentLabelTable())
    if (l.language == code)
      out.emplace(l.id, l.text);
  return out;
}

const Rules& rulesOf(std::string_view code) {
  return *std::ranges::find(allRules(), code, &Rules::code);
}

TEST(TranslationsTest, EveryLanguageKeepsTheRules) {
  std::vector<std::string_view> codes;
  for (const AppTextLanguage& l : appTextTable())
    if (l.code != "en")
      codes.push_back(l.code);
  ASSERT_EQ(codes.size(), allRules().size());
  const Texts en = languageTexts("en"), enLabels = componentLabels("en");
  for (std::string_view code : codes) {
    SCOPED_TRACE(code);
    ASSERT_NE(std::ranges::find(allRules(), code, &Rules::code), allRules().end());
    for (const std::string& f : faults(rulesOf(code), en, languageTexts(code)))
      ADD_FAILURE() << f;
    for (const std::string& f : faults(rulesOf(code), enLabels, componentLabels(code)))
      ADD_FAILURE() << "label " << f;
  }
}

// The program runs on Linux: no text of any language names another system, and the start at
// login says what happens here, that the program starts when the user signs in.
TEST(TranslationsTest, StartAtLoginSaysWhatIsTrueHere) {
  const std::map<std::string_view, std::string_view> signIn = {
      {"en", "sign"},       {"de", "Anmeldung"},    {"ru", "вход"}, {"fa", "ورود"},
      {"ja", "サインイン"}, {"ar", "تسجيل الدخول"}, {"zh", "登录"}, {"th", "ลงชื่อเข้าใช้"}};
  for (const AppTextLanguage& l : appTextTable()) {
    SCOPED_TRACE(l.code);
    for (const AppText& t : l.texts)
      EXPECT_EQ(t.text.find("Windows"), std::string_view::npos) << t.key << ": " << t.text;
    if (const auto it = signIn.find(l.code); it != signIn.end()) {
      const Texts texts = languageTexts(l.code);
      for (const char* key : {"pcStartsWithWindows", "pcAutostart"})
        EXPECT_NE(texts.at(key).find(it->second), std::string::npos) << key;
    }
  }
}

// Each broken edit of a real translation is caught and names the language and the key.
TEST(TranslationsTest, FaultsNameLanguageAndKey) {
  const Texts en = languageTexts("en");
  using Edit = void (*)(Texts&);
  const struct {
    std::string code;
    Edit edit;
    std::string want;
  } cases[] = {
      {"de", [](Texts& t) { t.erase("pcHome"); }, "de pcHome: missing"},
      {"de", [](Texts& t) { t["pcServerCount"] = "Server"; }, "de pcServerCount: has 0"},
      {"de", [](Texts& t) { t["pcServerCount"] = "{} {} Server"; }, "de pcServerCount: has 2"},
      {"de", [](Texts& t) { t["connectBtn"] = "Connect"; }, "de connectBtn: the English text"},
      {"de", [](Texts& t) { t["pcHome"] = " \u00a0\u3000"; }, "de pcHome: white space only"},
      {"de", [](Texts& t) { t["pcHome"] = "pcHome"; }, "de pcHome: the key itself"},
      {"de", [](Texts& t) { t["pcHome"] = "[de] Home"; }, "de pcHome: starts with a tag"},
      {"de", [](Texts& t) { t["pcHome"] = "Start\x07"; }, "de pcHome: holds a control"},
      {"de", [](Texts& t) { t["pcNew"] = "Neu"; }, "de pcNew: not an English key"},
      {"de", [](Texts& t) { t["usageWifi"] = "Wi-Fi"; }, "de usageWifi: the English text"},
      {"ru", [](Texts& t) { t["pcHome"] = "Glavnaya"; }, "ru pcHome: no letter of"},
      {"uk", [](Texts& t) { t["pcHome"] = "홈"; }, "uk pcHome: no letter of"},
      {"ja", [](Texts& t) { t["pcHome"] = "홈"; }, "ja pcHome: no letter of"},
      {"uz", [](Texts& t) { t["pcHome"] = "Бош саҳифа"; }, "uz pcHome: no letter of"},
      {"uz", [](Texts& t) { t["pcHome"] = "Bosh sahifa o'rni"; }, "uz pcHome: writes"},
      {"uz", [](Texts& t) { t["pcHome"] = "Bosh sahifa o‘rni"; }, "uz pcHome: writes"},
      {"ar", [](Texts& t) { t["pcHome"] = "Zivo"; }, "ar pcHome: no letter of"},
      {"fa", [](Texts& t) { t["pause15"] = "۱۵ دقیقه"; }, "fa pause15: writes digits other"},
      {"bn", [](Texts& t) { t["pause5"] = "৫ মিনিট"; }, "bn pause5: writes digits other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Texts texts = languageTexts(c.code);
    ASSERT_TRUE(faults(rulesOf(c.code), en, texts).empty());
    c.edit(texts);
    const std::vector<std::string> got = faults(rulesOf(c.code), en, texts);
    EXPECT_TRUE(std::ranges::any_of(got, [&](const std::string& f) {
      return f.starts_with(c.want);
    })) << ::testing::PrintToString(got);
  }
}

}  // namespace
}  // namespace zivo::screens
