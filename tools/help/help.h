// How the tools answer a request for help: the usage on standard output and exit status 0, as
// GNU programs do, while a mistake prints it on standard error with exit status 2.
#pragma once

#include <cstdio>
#include <string_view>

namespace zivo::tools {

// True when the only argument is "--help" or "-h"; `usage` has then been printed on standard
// output.
inline bool AnswerHelp(int argc, char** argv, std::string_view usage) {
  if (argc != 2 || (std::string_view(argv[1]) != "--help" && std::string_view(argv[1]) != "-h"))
    return false;
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  return true;
}

}  // namespace zivo::tools
