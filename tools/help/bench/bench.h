// The command line of a benchmark program on the benchmark library, as every tool answers it:
// --help or -h prints the usage (and the library's options) on standard output, --version the
// build's version, both with exit status 0; a word that neither the program nor the library takes
// is refused with the usage on standard error, exit status 2. The library alone would print a
// help of its own that is no usage, and end a mistake with status 1.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "tools/help/help.h"

namespace zivo::tools {

// The library's options that the benchmark programs are run with, for their usage.
inline constexpr std::string_view kBenchmarkOptions =
    "  --benchmark_filter=REGEX      only the benchmarks whose name matches\n"
    "  --benchmark_list_tests        list the benchmarks, run none\n"
    "  --benchmark_repetitions=N     run each N times, with mean, median and deviation\n"
    "  --benchmark_min_time=Ts       run each for at least T seconds\n"
    "  --benchmark_format=console|json|csv, --benchmark_out=FILE, --benchmark_out_format=...\n"
    "  (the library's other --benchmark_* options and --v=N are taken as well)\n";

// The usage of a program named by `argv0` that takes the library's options and `words`.
inline std::string BenchmarkUsage(std::string_view argv0, std::string_view words = {},
                                  std::string_view about = {}) {
  const std::string_view name = argv0.substr(argv0.rfind('/') + 1);
  std::string usage = "usage: " + std::string(name);
  if (!words.empty())
    usage += " " + std::string(words);
  usage += " [--benchmark_OPTION=VALUE]...\n";
  usage += about;
  usage += "Options of the benchmark library:\n";
  usage += kBenchmarkOptions;
  return usage;
}

// Reads the command line: returns the exit status when the program is to end now (help, version
// or a mistake), or -1 once the library has taken its options and the benchmarks may run.
// Whatever words the program takes itself it reads first and leaves out of `argv`.
inline int BenchmarkCommandLine(int& argc, char** argv, const std::string& usage) {
  if (AnswerHelp(argc, argv, usage))
    return 0;
  benchmark::Initialize(&argc, argv);
  if (argc > 1) {
    std::string_view name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    std::fprintf(stderr, "%.*s: unknown word '%s'\n", static_cast<int>(name.size()), name.data(),
                 argv[1]);
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return 2;
  }
  return -1;
}

}  // namespace zivo::tools
