#include "desktop/pipe/log.h"

#include <cstdint>
#include <cstdio>

namespace zivo::desktop {

std::string ValidUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      out += text[i++];
      continue;
    }
    // The lead byte fixes how many bytes follow and the range of the first of them, which rules
    // out overlong forms, surrogates and code points above U+10FFFF.
    int need;
    std::uint8_t lower = 0x80, upper = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      if (b == 0xe0)
        lower = 0xa0;
      if (b == 0xed)
        upper = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      if (b == 0xf0)
        lower = 0x90;
      if (b == 0xf4)
        upper = 0x8f;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool whole = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= text.size()) {
        whole = false;
        break;
      }
      const auto c = static_cast<std::uint8_t>(text[j]);
      if (c < lower || c > upper) {
        whole = false;
        break;
      }
      lower = 0x80;
      upper = 0xbf;
    }
    if (whole)
      out.append(text.substr(i, j - i));
    else
      out += kReplacement;  // the byte that broke the sequence starts the next one
    i = j;
  }
  return out;
}

std::string LogText(std::string_view text) {
  std::string line = "[zivo] ";
  line += ValidUtf8(text);
  line += '\n';
  return line;
}

void LogLine(std::string_view text) {
  const std::string line = LogText(text);
  // Standard error is unbuffered and its lock keeps the line whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zivo::desktop
