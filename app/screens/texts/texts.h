// Every text the screens show, looked up by key in one constant table of 22 languages. A
// language without a text for a key falls back to English, and a key missing there too shows as
// itself, so a fault is visible on screen instead of an empty label. The table is compiled from
// lang/<code>.json at build time.
//
// The language reaches views as a ui::LocaleScope holding a code of the table (with the
// ui::DirectionScope of that language); `resolveAppLanguage` picks the code, `appLocaleScope`
// puts both scopes around a subtree. Everything here is pure apart from reading the scope.
#pragma once

#include <array>
#include <concepts>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "toolkit/ui/view.h"

namespace zivo::screens {

// One entry of a language's map.
struct AppText {
  std::string_view key;
  std::string_view text;
};

// One language of the table: its code and its texts, sorted by key (byte order).
struct AppTextLanguage {
  std::string_view code;
  std::span<const AppText> texts;
};

// The text table: en, ru, uk, es, pt, fr, de, it, pl, tr, id, vi, th, ar, fa, ur, hi, bn, zh, ja,
// ko, uz, in this order.
std::span<const AppTextLanguage> appTextTable();

// The texts of one language. The code is canonical (see `canonicalLanguage`); one outside the
// table is served by English.
struct AppTexts {
  std::string languageCode = "en";
};

// An entry of the list of the application's languages, which is also its list of supported
// locales (the language code alone).
struct AppLanguage {
  std::string_view code;
  std::string_view nativeName;
  std::string_view englishName;
};

// The languages ordered by English name.
inline constexpr std::array<AppLanguage, 22> kAppLanguages = {{
    {"ar", "العربية", "Arabic"},
    {"bn", "বাংলা", "Bengali"},
    {"zh", "中文", "Chinese"},
    {"en", "English", "English"},
    {"fr", "Français", "French"},
    {"de", "Deutsch", "German"},
    {"hi", "हिन्दी", "Hindi"},
    {"id", "Bahasa Indonesia", "Indonesian"},
    {"it", "Italiano", "Italian"},
    {"ja", "日本語", "Japanese"},
    {"ko", "한국어", "Korean"},
    {"fa", "فارسی", "Persian"},
    {"pl", "Polski", "Polish"},
    {"pt", "Português", "Portuguese"},
    {"ru", "Русский", "Russian"},
    {"es", "Español", "Spanish"},
    {"th", "ไทย", "Thai"},
    {"tr", "Türkçe", "Turkish"},
    {"uk", "Українська", "Ukrainian"},
    {"ur", "اردو", "Urdu"},
    {"uz", "Oʻzbekcha", "Uzbek"},
    {"vi", "Tiếng Việt", "Vietnamese"},
}};

// A value put in for a "{}": a text, or a whole number in decimal.
struct TextArg {
  TextArg(std::string_view text) : text(text) {}    // NOLINT: implicit, arguments read as values
  TextArg(const std::string& text) : text(text) {}  // NOLINT
  TextArg(const char* text) : text(text) {}         // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) TextArg(T n)
      : text(std::to_string(n)) {}  // NOLINT

  std::string text;
};

using TextArgs = std::initializer_list<TextArg>;

// The text of `key` in the language of `texts`, else in English, else the key itself. Each
// argument in turn replaces the first "{}" left in the text built so far: an argument beyond
// the placeholders changes nothing, a placeholder without one stays "{}", and an argument whose
// own text holds "{}" receives the next argument there.
std::string lookupAppText(const AppTexts& texts, std::string_view key,
                          std::span<const TextArg> args);
std::string lookupAppText(const AppTexts& texts, std::string_view key, TextArgs args = {});

// The texts of the nearest LocaleScope's language ("en" without one). The place depends on it.
AppTexts appLocaleOf(ui::Place& place);

// `lookupAppText` in the language of the place, or of a language code.
std::string localizedText(ui::Place& place, std::string_view key, TextArgs args = {});
std::string localizedText(std::string_view language, std::string_view key, TextArgs args = {});

// The name of the country `code` (any case) in the current language; `code` unchanged, in the
// case it came in, when the table has no name for it.
std::string countryName(ui::Place& place, std::string_view code);
std::string countryName(std::string_view language, std::string_view code);

// The language part of a locale name ("zh_TW", "pt-BR", "in") with deprecated codes replaced by
// their current ones ("in" → "id", "iw" → "he"), as ICU canonicalises it; "" for an empty name.
std::string canonicalLanguage(std::string_view locale);

// The localization delegate: it serves the locales whose canonical language is in the table.
struct AppTextsDelegate {
  static bool isSupported(std::string_view locale);
  // The texts of the locale's canonical code, at once.
  static AppTexts load(std::string_view locale);
  static bool shouldReload() { return false; }
};

// The language the screens show: `chosen` (the controller's `language`) when it is set, else the
// language of `systemLocale` (the app api's "ru_RU"; "" when the system has none). A locale of a
// language outside the table, "C" and "POSIX" give "en", never a language picked by its place in
// a list.
std::string resolveAppLanguage(const std::optional<std::string>& chosen,
                               std::string_view systemLocale);

// `child` under the LocaleScope of `language` and the DirectionScope that language runs in.
ui::ViewRef appLocaleScope(std::string language, ui::ViewRef child);

}  // namespace zivo::screens
