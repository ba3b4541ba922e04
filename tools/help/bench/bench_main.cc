// The main of the benchmark programs on the benchmark library that have none of their own.
#include "tools/help/bench/bench.h"

int main(int argc, char** argv) {
  const std::string usage = zivo::tools::BenchmarkUsage(
      argv[0], {}, "Runs this package's micro-benchmarks and prints their times.\n");
  if (const int status = zivo::tools::BenchmarkCommandLine(argc, argv, usage); status >= 0)
    return status;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
