/*
 * Looks up display texts in the generated table. `findLanguage` scans the table by code, and
 * `findText` binary-searches one language's sorted entries. `lookupAppText` falls back from the
 * language to English and then to the key itself, and fills the "{}" placeholders. Locale names
 * are mapped to table codes by `tableCode`, which tries the exact code first and then ICU's
 * canonical language. The delegate, `resolveAppLanguage`, `localizedText` and `countryName` all
 * build on these lookups.
 */
#include "app/screens/texts/texts.h"

#include <unicode/locid.h>

#include <algorithm>

#include "toolkit/ui/scopes.h"

namespace zivo::screens {

namespace {

const AppTextLanguage* findLanguage(std::string_view code) {
  for (const AppTextLanguage& l : appTextTable())
    if (l.code == code)
      return &l;
  return nullptr;
}

std::optional<std::string_view> findText(const AppTextLanguage* language, std::string_view key) {
  if (!language)
    return std::nullopt;
  // Binary search is valid only because each language's entries are sorted by key in byte order,
  // which is how string_view compares.
  auto it = std::ranges::lower_bound(language->texts, key, {}, &AppText::key);
  if (it == language->texts.end() || it->key != key)
    return std::nullopt;
  return it->text;
}

// The code of the table that serves `language`; nullopt when none does.
std::optional<std::string_view> tableCode(std::string_view language) {
  if (const AppTextLanguage* l = findLanguage(language))
    return l->code;
  if (const AppTextLanguage* l = findLanguage(canonicalLanguage(language)))
    return l->code;
  return std::nullopt;
}

}  // namespace

std::string lookupAppText(const AppTexts& texts, std::string_view key,
                          std::span<const TextArg> args) {
  // A code outside the table yields a null language, and `findText` then reports nothing, which
  // leads to the English lookup.
  std::optional<std::string_view> found = findText(findLanguage(texts.languageCode), key);
  if (!found)
    found = findText(findLanguage("en"), key);
  std::string text(found.value_or(key));
  // Always the first "{}" of the text so far, so one inside an argument is the next one's place.
  for (const TextArg& arg : args) {
    // With "{} of {}" and arguments "{}" and "x", the first step leaves "{} of {}" unchanged, and
    // the second gives "x of {}".
    const std::size_t at = text.find("{}");
    if (at == std::string::npos)
      break;
    text.replace(at, 2, arg.text);
  }
  return text;
}

std::string lookupAppText(const AppTexts& texts, std::string_view key, TextArgs args) {
  return lookupAppText(texts, key, std::span(args.begin(), args.size()));
}

AppTexts appLocaleOf(ui::Place& place) {
  return AppTextsDelegate::load(ui::LocaleScope::of(place));
}

std::string localizedText(ui::Place& place, std::string_view key, TextArgs args) {
  return lookupAppText(appLocaleOf(place), key, args);
}

std::string localizedText(std::string_view language, std::string_view key, TextArgs args) {
  return lookupAppText(AppTextsDelegate::load(language), key, args);
}

std::string countryName(std::string_view language, std::string_view code) {
  std::string key = "country";
  // Uppercases ASCII letters only, so "de" looks up "countryDE".
  for (char c : code)
    key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  std::string text = localizedText(language, key);
  // Lookup returns the key itself when no language has it, which is how a missing name is
  // detected.
  return text == key ? std::string(code) : text;
}

std::string countryName(ui::Place& place, std::string_view code) {
  return countryName(appLocaleOf(place).languageCode, code);
}

std::string canonicalLanguage(std::string_view locale) {
  if (locale.empty())
    return "";
  const icu::Locale canonical = icu::Locale::createCanonical(std::string(locale).c_str());
  // An unparsable name gives "", which matches no table code.
  return canonical.isBogus() ? "" : canonical.getLanguage();
}

bool AppTextsDelegate::isSupported(std::string_view locale) {
  return tableCode(locale).has_value();
}

AppTexts AppTextsDelegate::load(std::string_view locale) {
  if (std::optional<std::string_view> code = tableCode(locale))
    return {std::string(*code)};
  // Outside the table this returns the canonical code anyway; lookups with it fall back to
  // English.
  return {canonicalLanguage(locale)};
}

std::string resolveAppLanguage(const std::optional<std::string>& chosen,
                               std::string_view systemLocale) {
  // An empty chosen language counts as unset, so the system locale decides.
  const std::string_view locale = chosen && !chosen->empty() ? *chosen : systemLocale;
  return AppTextsDelegate::isSupported(locale) ? AppTextsDelegate::load(locale).languageCode : "en";
}

ui::ViewRef appLocaleScope(std::string language, ui::ViewRef child) {
  const ui::TextDirection direction = ui::directionOfLanguage(language);
  return ui::LocaleScope(std::move(language), ui::DirectionScope(direction, std::move(child)));
}

}  // namespace zivo::screens
