// The desktop program's diagnostics: one line each on standard error (the place of the debugger
// output), prefixed "[zivo] ".
#pragma once

#include <string>
#include <string_view>

namespace zivo::desktop {

// `text` as valid UTF-8: each maximal ill-formed subsequence becomes one U+FFFD.
std::string ValidUtf8(std::string_view text);

// "[zivo] " + ValidUtf8(text) + "\n".
std::string LogText(std::string_view text);

// Writes LogText(text) to standard error, whole. Thread-safe.
void LogLine(std::string_view text);

}  // namespace zivo::desktop
