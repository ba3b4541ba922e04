// How the tools answer a request for help or for their version: on standard output with exit
// status 0, as GNU programs do, while a mistake prints the usage on standard error with exit
// status 2.
#pragma once

#include <cstdio>
#include <string_view>

namespace zivo::tools {

// True when the only argument is "--version": the build's version has then been printed on
// standard output.
inline bool AnswerVersion(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "--version")
    return false;
  std::puts(ZIVO_VERSION);
  return true;
}

// True when the only argument is "--help" or "-h", or "--version" (AnswerVersion): `usage`, or the
// version, has then been printed on standard output.
inline bool AnswerHelp(int argc, char** argv, std::string_view usage) {
  if (AnswerVersion(argc, argv))
    return true;
  if (argc != 2)
    return false;
  const std::string_view arg = argv[1];
  if (arg != "--help" && arg != "-h")
    return false;
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  return true;
}

// For a program that takes no words: true when there is a word, which, being neither a request for
// help nor for the version, has then been refused with `usage` on standard error (exit status 2).
inline bool RefuseAnyWord(int argc, char** argv, std::string_view usage) {
  if (argc < 2)
    return false;
  std::string_view name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  std::fprintf(stderr, "%.*s: unknown word '%s' (it takes none)\n", static_cast<int>(name.size()),
               name.data(), argv[1]);
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return true;
}

// For a program that takes up to `most` counts: true when every word is a count (decimal digits);
// otherwise the first other word has been refused with `usage` on standard error (exit status 2).
inline bool AllCounts(int argc, char** argv, int most, std::string_view usage) {
  std::string_view name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    const bool count = !word.empty() && word.size() <= 9 &&
                       word.find_first_not_of("0123456789") == std::string_view::npos;
    if (count && i <= most)
      continue;
    std::fprintf(stderr, "%.*s: %s '%s'\n", static_cast<int>(name.size()), name.data(),
                 count ? "one count too many" : "not a count", argv[i]);
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return false;
  }
  return true;
}

}  // namespace zivo::tools
