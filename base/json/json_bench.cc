// Writing strings: the service's log answer is 2000 lines of plain text in one array, so the
// writer's cost per byte of plain text is what counts; an escape-heavy text is beside it for
// the other end. Compare the bytes per second of the forms below.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json/json.h"

namespace zivo::base::json {
namespace {

std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i)
    lines.push_back("13:07:45.031 pipe: client " + std::to_string(40000 + i) +
                    " dropped: line longer than 4194304 bytes");
  return lines;
}

size_t Bytes(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& l : lines)
    n += l.size();
  return n;
}

void BM_WriteLogLines(benchmark::State& state) {
  const auto lines = LogLines();
  for (auto _ : state) {
    auto text = Write(lines);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(lines)));
}
BENCHMARK(BM_WriteLogLines);

// Every other byte escaped, with multi-byte UTF-8 between.
void BM_WriteEscapes(benchmark::State& state) {
  std::string s;
  while (s.size() < 64 << 10)
    s += "a\"b\\c\nd<e>f&g\x01h\xc3\xa9i\xe2\x80\xa8j\xff";
  for (auto _ : state) {
    auto text = Write(s);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_WriteEscapes);

// A log answer as a raw value: checked and copied.
void BM_WriteRawLogLines(benchmark::State& state) {
  const Raw raw{*Write(LogLines())};
  for (auto _ : state) {
    auto text = Write(raw);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.bytes.size()));
}
BENCHMARK(BM_WriteRawLogLines);

}  // namespace
}  // namespace zivo::base::json
