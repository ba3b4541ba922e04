// Between the UTF-8 the screens keep their texts in and the ICU strings their case rules,
// breaks and trims work on.
#pragma once

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zivo::screens {

inline icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// `language`'s locale writing its numbers in the digits 0-9, as the byte, rate and time figures
// are, so that a date beside them uses the same digits in every language.
inline icu::Locale figureLocale(std::string_view language) {
  return icu::Locale((std::string(language) + "@numbers=latn").c_str());
}

inline std::string utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace zivo::screens
